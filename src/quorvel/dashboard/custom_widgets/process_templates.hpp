// The Vue templates of the data processing widgets (custom_widgets/process):
// the shared shape of the four feature option menus with what each member
// fills in, the split-and-sample dialog and the data processing form. Only
// process.cpp includes this file.
#pragma once

#include <string>
#include <vector>

namespace quorvel::dashboard::custom_widgets::process {

// flag and call name front-end data and handlers, not C++ symbols. With flag "all" and call
// "select_all_features", the box binds v-model to all and its change event runs
// select_all_features(all).
struct MenuCheckbox {
    std::string label, flag, call, extra;  // extra: further attributes (v-if, class)
};

// What one option menu puts into the shared menu shape.
struct MenuTemplate {
    // The *_look() functions fill this struct by position, and nearly every field is a string, so
    // swapping two fields here still compiles but puts text in the wrong attribute. Change the
    // order here and in all four initialisers together.
    std::string label, icon, title, select_label;
    // method is used twice, as the select's v-model and as the argument of method_call, so the
    // handler receives the chosen method.
    std::string methods, method, method_call;  // method list trait, method trait, its change handler
    // Must hold complete v-col elements ending in a newline, because it is pasted inside the v-row
    // right after a method column 6 units wide. One column of 6 or two of 3 fill the 12-unit row;
    // an empty string leaves the method column alone.
    std::string parameter_columns;             // markup after the method column
    std::vector<MenuCheckbox> checkboxes;
    // picked is bound to a multiple combobox whose items are feature names, so it holds a list of
    // names rather than feature objects. A combobox also accepts typed text, so picked_call can be
    // handed a name that is not in features.
    std::string picked, picked_call, box_label;
    // A JavaScript expression placed inside a double-quoted attribute, so its own string literals
    // need single quotes.
    std::string set_disabled;                  // expression disabling Set
    std::string block_condition;               // non-empty: the targets show only while it holds
};

// Values are joined in without escaping. A double quote in label, flag or call would end its
// attribute early; extra is different, as it brings whole attributes with their own quotes.
inline std::string checkbox_markup(const MenuCheckbox& box) {
    return "          <v-checkbox v-model=\"" + box.flag + "\" label=\"" + box.label + "\" hide-details " + box.extra +
           " @change=\"" + box.call + "(" + box.flag + ")\"></v-checkbox>\n";
}

// Builds the menu by alternating fixed markup with the fields of t. The front end must also supply
// names that are written in directly for every menu: show, features (objects with a name) and
// set(). The activator's listeners sit on the icon alone, so clicking the label does not open the
// menu, and the icon is disabled while features is empty.
inline std::string menu_template(const MenuTemplate& t) {
    std::string boxes;
    // Boxes appear in vector order, all above the "or" line and the combobox.
    for (const MenuCheckbox& box : t.checkboxes) boxes += checkbox_markup(box);
    // The opening and closing div test the same condition, so they come as a pair or not at all.
    // Changing one test alone would leave the markup unbalanced. The div encloses the checkboxes,
    // the "or" line and the combobox, but not the method row or the Set button.
    std::string open_block = t.block_condition.empty() ? "" : "        <div v-if=\"" + t.block_condition + "\">\n";
    std::string close_block = t.block_condition.empty() ? "" : "        </div>\n";
    // The tpl delimiter is required: the markup contains a parenthesis followed by a quote, as in
    // set()", which would end a raw string without a delimiter.
    return R"tpl(<template>
  <v-menu v-model="show" :close-on-content-click="false" max-width="500" offset-y left>
    <template v-slot:activator="{ on, attrs }">
      <span>)tpl" + t.label + R"tpl( <v-icon dense v-bind="attrs" v-on="on" :color="features.length > 0 ? 'blue' : undefined" :disabled="features.length === 0">)tpl" +
           t.icon + R"tpl(</v-icon></span>
    </template>
    <v-card width="500">
      <v-card-title class="text-h5 lighten-2">)tpl" + t.title + R"tpl(</v-card-title>
      <v-card-text>
        <v-row class="p-0 m-0">
          <v-col md="6" sm="12">
            <v-select label=")tpl" + t.select_label + "\" v-model=\"" + t.method + "\" :items=\"" + t.methods +
           "\" outlined dense hide-details @change=\"" + t.method_call + "(" + t.method + R"tpl()"></v-select>
          </v-col>
)tpl" + t.parameter_columns + R"tpl(        </v-row>
)tpl" + open_block + boxes +
           R"tpl(          <p style="margin-top: 10px; margin-bottom: 10px">or</p>
          <v-combobox v-model=")tpl" + t.picked + R"tpl(" :items="features.map(f => f.name)" label=")tpl" +
           t.box_label + R"tpl(" clearable multiple dense outlined persistent-hint small-chips hide-details @change=")tpl" +
           t.picked_call + "(" + t.picked + R"tpl()"></v-combobox>
)tpl" + close_block + R"tpl(      </v-card-text>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn color="primary" :disabled=")tpl" + t.set_disabled + R"tpl(" @click="set()">Set</v-btn>
      </v-card-actions>
    </v-card>
  </v-menu>
</template>)tpl";
}

inline MenuTemplate imputation_look() {
    // Mean and Median need numbers, so this condition takes away the boxes that would include
    // categorical features and leaves only the numerical one. v-if removes just the box; the flag
    // behind it keeps its value and still counts in the Set expression.
    const std::string not_mean = "v-if=\"impute_method !== 'Mean' && impute_method !== 'Median'\" class=\"ma-0\"";
    // Set is disabled in two cases: Constant without a value, or no target at all. With Constant,
    // an empty const_val and all ticked, the first part is true and Set stays disabled. A typed 0
    // arrives as the text '0', which is truthy and so counts as a value. The last field hides the
    // targets until a method is chosen.
    return {"Imputation", "mdi-basket-fill", "Imputation", "Imputation Method",
            "impute_methods", "impute_method", "select_impute_method",
            R"tpl(          <v-col md="6" sm="12">
            <v-text-field v-if="impute_method === 'Constant'" v-model="const_val" placeholder="Value" outlined dense hide-details></v-text-field>
          </v-col>
)tpl",
            {{"Apply to all features", "all", "select_all_features", not_mean},
             {"Apply to all numerical features", "numerical_only", "select_numerical_features", "class=\"ma-0\""},
             {"Apply to all categorical features", "categorical_only", "select_categorical_features", not_mean}},
            "impute_features", "select_impute_features", "Apply To Selected Features",
            "(impute_method === 'Constant' && !const_val) || (!all && !numerical_only && !categorical_only && "
            "(!impute_features || impute_features.length === 0))",
            "impute_method"};
}

inline MenuTemplate binning_look() {
    // The flag all covers numerical features only here, as its label says; the handler has to
    // apply that limit, since the markup passes just the flag. The Bins field shows for every
    // method and has no number modifier, so an edited value arrives as text. Set does not depend
    // on it.
    return {"Binning", "mdi-chart-histogram", "Binning Settings", "Binning Method",
            "binning_methods", "binning_method", "select_method",
            R"tpl(          <v-col md="6" sm="12">
            <v-text-field label="Bins" v-model="number_bins" placeholder="Value" outlined dense hide-details></v-text-field>
          </v-col>
)tpl",
            {{"Apply to all numerical features", "all", "select_all_features", ""}},
            "selected_features", "select_features", "Apply To Features",
            "!all && (!selected_features || selected_features.length === 0)", ""};
}

// The bounds bind as numbers, so the integer traits receive numbers; a
// non-integer is refused by the trait.
inline MenuTemplate scaling_look() {
    // The v-if is on the text fields, not their columns, so the row keeps its layout when the
    // method is not Minmax. The number modifier turns a typed "12" into 12 but leaves text it
    // cannot parse, such as an emptied field, as a string. Any one target enables Set: with both
    // flags false and an empty list all three parts hold and it is disabled. The null test comes
    // before length so that a null list does not raise an error.
    return {"Scaling", "mdi-tune-vertical", "Scaling Settings", "Scaling Method",
            "scaling_methods", "scaling_method", "select_method",
            R"tpl(          <v-col md="3" sm="12">
            <v-text-field v-if="scaling_method === 'Minmax'" label="Min" v-model.number="scale_min" placeholder="scale_min" outlined dense hide-details></v-text-field>
          </v-col>
          <v-col md="3" sm="12">
            <v-text-field v-if="scaling_method === 'Minmax'" label="Max" v-model.number="scale_max" placeholder="scale_max" outlined dense hide-details></v-text-field>
          </v-col>
)tpl",
            {{"Apply to all features", "all", "select_all_features", ""},
             {"Apply to all numerical features", "numerical_only", "select_all_numerical_features", ""}},
            "selected_features", "select_features", "Apply To Features",
            "!all && !numerical_only && (!selected_features || selected_features.length === 0)", ""};
}

inline MenuTemplate encoding_look() {
    // Encoding has no parameters, hence the empty parameter_columns, which must stay as a
    // placeholder to keep the later fields in position. Here all stands for all categorical
    // features.
    return {"Encoding", "mdi-clipboard-list-outline", "Encoding Settings", "Encoding Method",
            "encoding_methods", "encoding_method", "select_method", "",
            {{"Apply to all categorical features", "all", "select_all_features", ""}},
            "selected_features", "select_features", "Apply To Features",
            "!all && (!selected_features || selected_features.length === 0)", ""};
}

inline std::string split_dialog_template() {
    // The activator button has two click effects: the listeners from on open the dialog, and
    // process() runs as well, before anything is chosen inside. Unticking sample or split only
    // disables the fields beside it; their values remain, so split_func() has to look at the two
    // flags itself. The ratio and random state fields bind without a number modifier and deliver
    // text once edited. The dataset name is permanently disabled, so it can only be filled from
    // outside the template.
    return R"tpl(<template>
  <v-dialog v-model="dialog" width="800">
    <template v-slot:activator="{ on, attrs }">
      <v-btn color="primary" text outlined class="mb-2" v-bind="attrs" v-on="on" :disabled="disabled" @click="process()">
        <v-icon dense>mdi-tune-vertical</v-icon>
        Process and register
      </v-btn>
    </template>
    <v-card>
      <v-card-title class="text-h5 grey lighten-2">Process and Register</v-card-title>
      <div style="padding: 16px 24px;">
        <h3>Subsampling</h3>
        <v-row align="center">
          <v-col cols="12" md="2">
            <v-checkbox v-model="sample" style="margin-top: 0px; padding-top: 0px;"></v-checkbox>
          </v-col>
          <v-col cols="12" md="3">
            <v-select label="Sampling Method" v-model="sample_method" :items="sample_methods" :disabled="!sample" dense outlined></v-select>
          </v-col>
          <v-col cols="12" md="3">
            <v-text-field v-if="sample_method === 'Random'" label="Sample Ratio" v-model="sample_ratio" :disabled="!sample" dense outlined></v-text-field>
          </v-col>
          <v-col cols="12" md="3">
            <v-text-field label="Random State" v-model="sample_random_state" :disabled="!sample" dense outlined></v-text-field>
          </v-col>
        </v-row>
        <v-divider></v-divider>
        <br/>
        <h3>Train-Test Split</h3>
        <v-row align="center">
          <v-col cols="12" md="2">
            <v-checkbox v-model="split" style="margin-top: 0px; padding-top: 0px;"></v-checkbox>
          </v-col>
          <v-col cols="12" md="3">
            <v-text-field label="Test Ratio" v-model="split_ratio" :disabled="!split" dense outlined></v-text-field>
          </v-col>
          <v-col cols="12" md="3">
            <v-text-field label="Random State" v-model="split_random_state" :disabled="!split" dense outlined></v-text-field>
          </v-col>
        </v-row>
        <v-divider></v-divider>
        <br/>
        <h3>Register</h3>
        <br/>
        <v-text-field label="Register Dataset Name" v-model="register_name" disabled dense outlined hide-details></v-text-field>
      </div>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn color="primary" @click="split_func()">Run</v-btn>
      </v-card-actions>
    </v-card>
  </v-dialog>
</template>)tpl";
}

// The form. The feature table shows five rows a page; its header box is the
// form's own (select_all), since the table's box selects only the page
// shown, and the note under the table says how many features are selected.
inline std::string form_template() {
    // The header slots only render if headers has columns with the values imputation, binning,
    // encoding and scaling. Rows are keyed by name, so names must be unique for selection to work.
    // The header box compares counts: of 12 rows, 5 selected shows it indeterminate, 12 ticked and
    // 0 empty. Its input passes the new state to select_all. The status alerts form a separate
    // v-if chain outside the row test, so they also appear without rows; at most one shows, and
    // any other status shows none. Clearing the sample weight calls set_sample_weight with an
    // empty value.
    return R"tpl(<template>
  <v-card style="padding: 5px;">
    <v-container>
      <div v-if="used_rows && used_rows.length > 0">
        <h3>Task Setting</h3>
        <v-row>
          <v-col cols="12" md="4">
            <v-select label="Set Target Feature" v-model="target_feature" :items="target_features" dense outlined @change="set_target"></v-select>
          </v-col>
          <v-col cols="12" md="4">
            <v-select label="Set Task Type" v-model="task_type" :items="task_types" dense outlined></v-select>
          </v-col>
          <v-col cols="12" md="4">
            <v-select label="Set Sample Weight" v-model="sample_weight" :items="sample_weights" dense outlined clearable @change="set_sample_weight"></v-select>
          </v-col>
        </v-row>
        <v-divider></v-divider>
        <br/>
        <v-data-table :headers="headers" :items="used_rows" item-key="name" :items-per-page="5" show-select
            v-model="selected" class="elevation-1" @input="select_features">
          <template v-slot:header.data-table-select>
            <v-simple-checkbox :value="used_rows.length > 0 && selected.length >= used_rows.length"
                :indeterminate="selected.length > 0 && selected.length < used_rows.length"
                @input="select_all($event)"></v-simple-checkbox>
          </template>
          <template v-slot:header.imputation="{ header }">
            <jupyter-widget :widget="impute_widget"></jupyter-widget>
          </template>
          <template v-slot:header.binning="{ header }">
            <jupyter-widget :widget="binning_widget"></jupyter-widget>
          </template>
          <template v-slot:header.encoding="{ header }">
            <jupyter-widget :widget="encoding_widget"></jupyter-widget>
          </template>
          <template v-slot:header.scaling="{ header }">
            <jupyter-widget :widget="scaling_widget"></jupyter-widget>
          </template>
          <template v-slot:item.type="{ item }">
            <v-menu offset-y>
              <template v-slot:activator="{ on, attrs }">
                <div v-bind="attrs" v-on="on" style="display: flex; align-items: center;">
                  <span>{{ item.type }}</span>
                  <v-icon size="22">mdi-menu-down</v-icon>
                </div>
              </template>
              <v-list>
                <v-list-item link @click="change_to_numerical(item)">
                  <v-list-item-title>numerical</v-list-item-title>
                </v-list-item>
                <v-list-item link @click="change_to_categorical(item)">
                  <v-list-item-title>categorical</v-list-item-title>
                </v-list-item>
              </v-list>
            </v-menu>
          </template>
        </v-data-table>
        <p class="mt-2 mb-0 text-caption selection-note">{{ selection_note }}</p>
        <v-row justify="center">
          <jupyter-widget :widget="other_setting_widget"></jupyter-widget>
        </v-row>
      </div>
      <h4 v-else style="text-align: center;">Plese select dataset to get started. Or cannot find any valid features in the selected datasets.</h4>
      <v-alert v-if="status === 'processing'" dense type="info">
        Processing dataset...
        <v-progress-circular indeterminate color="white" :size="20" style="margin-left: 10px;"></v-progress-circular>
      </v-alert>
      <v-alert v-else-if="status === 'success'" dense type="success">Processing done.<span v-if="msg"> {{ msg }}</span></v-alert>
      <v-alert v-else-if="status === 'fail'" dense type="error">Processing failed.<span v-if="msg"> {{ msg }}</span></v-alert>
    </v-container>
  </v-card>
</template>)tpl";
}

}  // namespace quorvel::dashboard::custom_widgets::process
