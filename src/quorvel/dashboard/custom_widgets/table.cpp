// The dashboard's eight table widgets: read-only and row-selectable simple
// tables, the two data-set lists, the model tables with a parameter dialog
// and a register or delete button per row, and the paged tuning-result and
// leaderboard tables. Rows, items and parameter tables travel to the front
// end with every NaN or infinite number as null (kit::json_safe).
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"

#include <string>

namespace quorvel::dashboard::custom_widgets::table {

// Assembles eight ipyvuetify template classes at import, each from shared trait groups, click
// wiring and a Vue template string that is partly glued from common pieces. The simple tables draw
// `desserts`, where a row is a list of cells in header order; the paged tables draw `items`, where
// a row is an object keyed by column. Changing a trait in Python redraws the table, and a click
// travels back through a `vue_` method to a callback or a `handle_` attribute. Template and traits
// must agree by name, since a template can read only what its class defines.
constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets.table"};

namespace {

const char* const kSimpleTableTemplate = R"tpl(<template>
  <v-simple-table :dense="dense" :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          <th class="text-left" v-for="header in headers">{{ header }}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="row in desserts">
          <td v-for="value in row">{{ value }}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>)tpl";

// A click sends just the row's zero-based index; the template does not move the mark itself. The
// mark follows `selected_idx`, so it moves when Python changes that trait.
const char* const kRowSelectableTemplate = R"tpl(<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          <th class="text-left" v-for="header in headers">{{ header }}</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="(row, idx) in desserts" @click="click_row(idx)" :class="{ selected: idx === selected_idx }">
          <td v-for="value in row" class="simple-row" style="height: 40px !important">{{ value }}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>)tpl";

// Vuetify fills the slot `item.delete` for the column whose header value is "delete", so the icon
// appears only if `headers` lists such a column. `delete_item(item)` reaches `vue_delete_item`.
const char* const kDeleteSlot = R"tpl(
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" @click="delete_item(item)">mdi-delete</v-icon>
    </template>)tpl";

// `selected` is bound one way, so ticking a row does not write the trait; the event is handed to
// Python instead. It fires on unticking too, and carries the row as `item` and the new state as
// `value`. Rows are told apart by `name`, which therefore has to be unique.
std::string select_dataset_template() {
    return std::string(R"tpl(<template>
  <v-data-table
      :headers="headers"
      :items="items"
      :items-per-page="5"
      :class="class_"
      :style="style_"
      show-select
      single-select
      item-key="name"
      :value="selected"
      @item-selected="select_dataset($event)"
  >)tpl") + kDeleteSlot +
           R"tpl(
  </v-data-table>
</template>)tpl";
}

std::string dataset_template() {
    return std::string(R"tpl(<template>
  <v-data-table
      :headers="headers"
      :items="items"
      :items-per-page="5"
      :class="class_"
      :style="style_"
      item-key="name"
  >)tpl") + kDeleteSlot +
           R"tpl(
  </v-data-table>
</template>)tpl";
}

// The parameter dialog of a row, finding its parameter table in
// item_to_edit under `key` (a template expression). A row whose name has no
// entry shows the dialog with an empty table.
std::string parameter_dialog(const std::string& key) {
    // With the key "item[0]" this gives `item_to_edit[item[0]]`, so a row starting with "GLM"
    // looks up the entry "GLM". The key is spliced in verbatim and must be valid inside the row's
    // scope.
    std::string entry = "item_to_edit[" + key + "]";
    // An entry is an object with `headers` and `desserts`, the latter a list of rows. The
    // conditional around each loop is needed because reading `.headers` of a missing entry would
    // fail the rendering of the table.
    return R"tpl(<v-dialog width="500px">
            <template v-slot:activator="{ on, attrs }">
              <v-btn v-bind="attrs" v-on="on" icon class="mx-2">
                <v-icon color="blue">mdi-file-document-box-search-outline</v-icon>
              </v-btn>
            </template>
            <v-card>
              <v-card-title class="text-h5 grey lighten-2" style="padding-left: 10px">Model Parameters:</v-card-title>
              <v-divider></v-divider>
              <v-simple-table :class="class_" :style="style_">
                <template v-slot:default>
                  <thead>
                    <tr>
                      <th class="text-left" v-for="header in ()tpl" +
           entry + R"tpl( ? )tpl" + entry + R"tpl(.headers : [])">{{ header }}</th>
                    </tr>
                  </thead>
                  <tbody>
                    <tr v-for="param_row in ()tpl" +
           entry + R"tpl( ? )tpl" + entry + R"tpl(.desserts : [])">
                      <td v-for="value in param_row">{{ value }}</td>
                    </tr>
                  </tbody>
                </template>
              </v-simple-table>
            </v-card>
          </v-dialog>)tpl";
}

// The two model tables: one row per model (its name in the first cell), a
// parameter dialog, then `last_head` with the row's button.
std::string model_table_template(const char* last_head, const char* button) {
    // The template adds the last two columns itself, so `headers` names only the value cells: two
    // headers give a table of four columns. `button` lands inside the row loop, which is why it
    // can refer to `item`.
    return std::string(R"tpl(<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead>
        <tr>
          <th class="text-left" v-for="header in headers">{{ header }}</th>
          <th>Parameters</th>
          <th>)tpl") +
           last_head + R"tpl(</th>
        </tr>
      </thead>
      <tbody>
        <tr v-for="item in desserts">
          <td v-for="value in item">{{ value }}</td>
          <td>
          )tpl" + parameter_dialog("item[0]") +
           R"tpl(
          </td>
          <td>
            )tpl" + button +
           R"tpl(
          </td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>)tpl";
}

// `disable_click` belongs to the widget, not to a row, so it disables the buttons of all rows
// together. The click sends the whole row as a list of cells.
const char* const kRegisterButton =
    R"tpl(<v-btn icon :disabled="disable_click" class="mx-0" @click="click_btn(item)"><v-icon color="blue">mdi-file-edit-outline</v-icon></v-btn>)tpl";
// Has no disabled binding because the class that uses it defines no `disable_click` trait.
const char* const kDeleteButton =
    R"tpl(<v-btn icon class="mx-0" @click="click_btn(item)"><v-icon color="red">mdi-delete</v-icon></v-btn>)tpl";

// Leaves `v-data-table` and `template` open, so whoever appends slots must also close both. With
// `sort_metric` "AUC" and `sort_asc` true, the highest AUC comes first.
const char* const kSortedDataTableHead = R"tpl(<template>
  <v-data-table
      :headers="headers"
      :items="items"
      :items-per-page="5"
      :class="class_"
      :style="style_"
      :sort-desc="sort_asc"
      :sort-by="sort_metric"
  >)tpl";

std::string register_data_template() {
    return std::string(kSortedDataTableHead) + R"tpl(
    <template v-slot:item.register="{ item }">
      <v-icon color="blue" :disabled="disable_btn" @click="click_btn(item)">mdi-file-edit-outline</v-icon>
    </template>
  </v-data-table>
</template>)tpl";
}

// Rows are objects here, so the dialog finds its entry by the `Model` field instead of by the
// first cell. The delete icon calls `click_btn`, not the `delete_item` of the data-set lists, so
// its click arrives at `vue_click_btn`.
std::string registered_data_template() {
    return std::string(kSortedDataTableHead) + R"tpl(
    <template v-slot:item.param="{ item }">
          )tpl" + parameter_dialog("item.Model") +
           R"tpl(
    </template>
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" :disabled="disable_btn" @click="click_btn(item)">mdi-delete</v-icon>
    </template>
  </v-data-table>
</template>)tpl";
}

py::tuple template_base() { return py::make_tuple(kit::vuetify_template()); }

// Looks the function up at once, while a class is being defined, so the name must already exist in
// the module.
py::object module_fn(const char* name) { return self_module().attr(name); }
// Rows, items and parameter tables: JSON-safe on the way to the front end.
py::object safe_list() { return kit::with_to_json(kit::list(), module_fn("_json_safe")); }
// Lets `items` be None as well as a list, unlike `desserts`.
py::object safe_list_or_none() { return kit::with_to_json(kit::list_or_none(), module_fn("_json_safe")); }
py::object safe_dict() { return kit::with_to_json(kit::dict(), module_fn("_json_safe")); }

// Leaves out `class_` and `style_`, which the templates read, so a class using this group also
// needs `look`.
void simple_rows(qv::ClassBuilder& c) {
    c.attr("v_model", kit::list()).attr("selected", kit::list()).attr("headers", kit::list()).attr("desserts", safe_list());
}
// Already includes `class_` and `style_`, so its users do not call `look`.
void data_rows(qv::ClassBuilder& c) {
    c.attr("headers", kit::list())
        .attr("items", safe_list_or_none())
        .attr("item", kit::any())
        .attr("title", kit::text("Datasets"))
        .attr("class_", kit::text(""))
        .attr("style_", kit::text(""));
}
void look(qv::ClassBuilder& c) { c.attr("class_", kit::text("")).attr("style_", kit::text("")); }

void define_simple_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelSimpleTable", template_base(), "A read-only table of rows.");
    simple_rows(c);
    c.attr("dense", kit::flag(false));
    look(c);
    kit::add_template(c, self_module, kSimpleTableTemplate);
    c.build(m);
}

void define_row_selectable_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelRowSelectableTable", template_base(),
                               "A read-only table whose rows report clicks; the row at `selected_idx` is marked.");
    simple_rows(c);
    // Starting at 0 marks the first row before any click; a value outside the rows, such as -1,
    // marks none.
    c.attr("selected_idx", kit::integer(0));
    look(c);
    // Both calls name the method that the template's `click_row(idx)` reaches, so a rename has to
    // change the template and these two lines together.
    kit::add_idle_handler(c, "vue_click_row");
    kit::add_on_click(c, self_module, "vue_click_row");
    kit::add_template(c, self_module, kRowSelectableTemplate);
    c.build(m);
}

// `item_to_edit` maps a model's name to its parameter table. The dialog's inner table also binds
// `class_` and `style_`, so the look set here applies there too.
void model_table_state(qv::ClassBuilder& c) {
    simple_rows(c);
    c.attr("open_edit_dialog", kit::flag(false)).attr("item_to_edit", safe_dict());
    look(c);
}
void click_btn_hide_show(qv::ClassBuilder& c) {
    kit::add_idle_handler(c, "vue_click_btn");
    kit::add_on_click(c, self_module, "vue_click_btn");
    // Works through the class binding of the template: "my-2" becomes "my-2 d-none", Vuetify's
    // class for no display, and `show` turns it back into "my-2". Other classes the owner set
    // survive.
    c.method("hide", "self", [](qv::Args& a) { kit::hide(a.self()); }, "Hides the table: adds ' d-none' to class_.");
    c.method(
        "show", "self", [](qv::Args& a) { kit::show(a.self()); }, "Shows the table: removes every ' d-none'.");
}

void define_register_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelRegisterTable", template_base(),
                               "Trained models: per row a parameter dialog and a register button.");
    model_table_state(c);
    c.attr("disable_click", kit::flag(false));
    click_btn_hide_show(c);
    kit::add_template(c, self_module, model_table_template("Register", kRegisterButton));
    c.build(m);
}

void define_registered_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelRegisteredTable", template_base(),
                               "Registered models: per row a parameter dialog and a delete button.");
    model_table_state(c);
    click_btn_hide_show(c);
    kit::add_template(c, self_module, model_table_template("Delete", kDeleteButton));
    c.build(m);
}

void define_select_dataset_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelSelectDatasetTable", template_base(),
                               "A paged data-set list with single selection and a delete icon per row.");
    data_rows(c);
    // Holds row objects, not names or indexes; the table matches them to its rows by `name`.
    c.attr("selected", kit::list());
    // Both start as None and need a callable before the first tick or delete click. The selection
    // handler gets the event object, not the bare row.
    c.attr("handle_delete_item", py::none()).attr("handle_select_dataset_func", py::none());
    kit::add_forwarder(c, "vue_select_dataset", "ds", "handle_select_dataset_func");
    kit::add_forwarder(c, "vue_delete_item", "item", "handle_delete_item");
    kit::add_template(c, self_module, select_dataset_template());
    c.build(m);
}

void define_dataset_table(qv::Module& m) {
    qv::ClassBuilder c =
        m.cls("QuorvelDatasetTable", template_base(), "A paged data-set list with a delete icon per row.");
    data_rows(c);
    c.attr("handle_delete_item", py::none());
    kit::add_forwarder(c, "vue_delete_item", "item", "handle_delete_item");
    kit::add_template(c, self_module, dataset_template());
    c.build(m);
}

// `disable_btn` is one flag for the icons of all rows. A class using this group must not add
// `data_rows` again, since it is included.
void sorted_data_state(qv::ClassBuilder& c) {
    data_rows(c);
    c.attr("sort_metric", kit::text("")).attr("sort_asc", kit::flag(true)).attr("disable_btn", kit::flag(false));
}

void define_register_data_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelRegisterDataTable", template_base(),
                               "Tuning results in a paged, sorted data table with a register icon per row. "
                               "`sort_asc` feeds the table's descending-sort flag (true sorts descending).");
    sorted_data_state(c);
    // Wired directly instead of through `click_btn_hide_show`, so this class gets no `hide` or
    // `show` method.
    kit::add_idle_handler(c, "vue_click_btn");
    kit::add_on_click(c, self_module, "vue_click_btn");
    kit::add_template(c, self_module, register_data_template());
    c.build(m);
}

void define_registered_data_table(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelRegisteredDataTable", template_base(),
                               "The registered-model leaderboard: a paged, sorted data table with a parameter "
                               "dialog and a delete icon per row.");
    sorted_data_state(c);
    // Needed by the parameter dialog in this template; the keys must equal the rows' `Model`
    // values.
    c.attr("open_edit_dialog", kit::flag(false)).attr("item_to_edit", safe_dict());
    kit::add_idle_handler(c, "vue_click_btn");
    kit::add_on_click(c, self_module, "vue_click_btn");
    kit::add_template(c, self_module, registered_data_template());
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("traitlets", py::reinterpret_borrow<py::object>(qv::import("traitlets")));
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    kit::define_relays(m);
    // Has to come before the class definitions, which fetch it by name for their serialized
    // traits. The unused `widget` parameter is there because ipywidgets passes the widget as
    // second argument.
    m.def(
        "_json_safe", "value, widget=None", [](qv::Args& a) { return kit::json_safe(a["value"]); },
        "The JSON form of rows and parameter tables: NaN and infinite numbers as None.");
    // The classes do not refer to one another, so their order is free.
    define_simple_table(m);
    define_row_selectable_table(m);
    define_register_table(m);
    define_registered_table(m);
    define_select_dataset_table(m);
    define_dataset_table(m);
    define_register_data_table(m);
    define_registered_data_table(m);
}

}  // namespace quorvel::dashboard::custom_widgets::table
