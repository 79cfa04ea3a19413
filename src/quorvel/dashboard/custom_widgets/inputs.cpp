// The dashboard's four small input widgets: a numeric text field, a range
// slider with a number field at each end, a chip combobox and a combobox that
// shows its choices as short grey texts. Each is a template widget with one
// change handler slot (kit.hpp).
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"

namespace quorvel::dashboard::custom_widgets::inputs {

// Builds four ipyvuetify template widget classes while the Python module is being imported. Each
// define_ function lists the synced traits that its Vue template binds by name, then passes the
// class builder to finish, which adds the change slot and the template and builds the class. At
// run time an edit travels from the browser into the value trait, and the template then calls
// change_func with that value. This lands in the class's do-nothing handler until on_event stores
// a relay on the instance. Trait names and template bindings have to be changed together, since
// they are matched by text alone.
constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets.inputs"};

namespace {

// The number field's markup is one v-text-field with no enclosing template block.
const char* const kNumberFieldTemplate = R"tpl(<v-text-field
    :label="label"
    :class="class_"
    :style="style_"
    :outlined="outlined"
    :dense="dense"
    :hide-details="hide_details"
    :disabled="disabled"
    :min="min"
    :max="max"
    :step="step"
    type="number"
    v-model="v_model"
    @change="change_func(v_model)"
></v-text-field>)tpl";

// The slider binds the whole v_model list while each end field binds one element of it, so
// position 0 is the lower handle and position 1 the upper.
const char* const kRangeSliderTemplate = R"tpl(<template>
  <v-range-slider
      :label="label"
      :class="class_"
      :style="style_"
      :hide-details="hide_details"
      :dense="dense"
      :disabled="disabled"
      :max="max"
      :min="min"
      :step="step"
      v-model="v_model"
      @change="change_func(v_model)"
  >
    <template v-slot:prepend>
      <v-text-field
          v-model="v_model[0]"
          density="compact"
          style="width: 70px"
          type="number"
          variant="outlined"
          :step="step"
          hide-details
          single-line
      ></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field
          v-model="v_model[1]"
          style="width: 70px"
          type="number"
          :step="step"
          variant="outlined"
          hide-details
          single-line
      ></v-text-field>
    </template>
  </v-range-slider>
</template>)tpl";

// The selection slot is rendered once per chosen item and uses the index to limit what is drawn.
// With max_display 6 and 8 items chosen, indexes 0 to 5 become chips, index 6 becomes "(+2
// others)" and index 7 draws nothing.
const char* const kChipSelectTemplate = R"tpl(<template>
  <v-combobox
      v-model="v_model"
      :items="items"
      :label="label"
      :class="class_"
      :outlined="outlined"
      :dense="dense"
      :hide-details="hide_details"
      :disabled="disabled"
      variant="solo"
      chips
      clearable
      multiple
      @change="change_func(v_model)"
  >
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <v-chip
          v-if="index < max_display"
          v-bind="attrs"
          :model-value="selected"
          color="primary"
          small
          closable
          @click="select"
      ><strong>{{ item }}</strong>&nbsp;</v-chip>
      <span
          v-if="index === max_display"
          class="text-grey text-caption align-self-center"
      >(+{{ v_model.length - max_display }} others)</span>
    </template>
  </v-combobox>
</template>)tpl";

// The first two spans exclude each other on the length of the item's text. With max_text_length 8,
// "category" has exactly 8 characters and is shown whole, while "temperature" becomes
// "temperat...". String(item) gives numbers a length too. The third span appears once, at index
// max_display, and counts the items left out.
const char* const kMultiSelectTemplate = R"tpl(<template>
  <v-combobox
      @change="change_func(v_models)"
      v-model="v_models"
      :items="items"
      :label="label"
      :class="class_"
      :outlined="outlined"
      :dense="dense"
      :disabled="disabled"
      :hide-details="hide_details"
      variant="solo"
      clearable="clearable"
      multiple
  >
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <container>
        <span
            v-if="index < max_display && String(item).length > max_text_length"
            class="text-grey text-caption align-self-center"
        >&nbsp;{{ String(item).slice(0, max_text_length) }}...&nbsp;</span>
        <span
            v-if="index < max_display && String(item).length <= max_text_length"
            class="text-grey text-caption align-self-center"
        >&nbsp;{{ item }}&nbsp;</span>
        <span
            v-if="index === max_display"
            class="text-grey text-caption align-self-center"
        >(+{{ v_models.length - max_display }})</span>
      </container>
    </template>
  </v-combobox>
</template>)tpl";

// A function rather than a namespace-level constant, because fetching VuetifyTemplate imports a
// Python package and so needs a running interpreter.
py::tuple template_base() { return py::make_tuple(kit::vuetify_template()); }

// Call this last: build turns the collected attributes into the class, so traits must already be
// on the builder. The change slot's lambdas keep a reference to the module object passed here,
// which is valid because self_module lives at namespace scope for the whole program.
void finish(qv::ClassBuilder& c, qv::Module& m, const char* template_text) {
    kit::add_change_slot(c, self_module);
    kit::add_template(c, self_module, template_text);
    c.build(m);
}

// min and max start as None, so the field has no bounds until the owner sets them. v_model is a
// Unicode trait, so an owner assigns text such as "0.5" and converts what it reads back.
void define_number_field(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelNumberField", template_base(),
                               "A single-line numeric text field; its value `v_model` is the text it shows.");
    c.attr("label", kit::text(""))
        .attr("v_model", kit::text(""))
        .attr("min", kit::any())
        .attr("max", kit::any())
        .attr("step", kit::real(0.1))
        .attr("outlined", kit::flag(true))
        .attr("dense", kit::flag(true))
        .attr("hide_details", kit::flag(true))
        .attr("class_", kit::text(""))
        .attr("style_", kit::text(""))
        .attr("disabled", kit::flag(false));
    finish(c, m, kNumberFieldTemplate);
}

// v_model starts as an empty list, whereas the template reads positions 0 and 1, so the owner
// supplies a pair such as [0.2, 0.8] lying between min and max.
void define_range_slider(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelRangeSlider", template_base(),
                               "A two-handled slider with a numeric field at each end; `v_model` is [lower, upper].");
    c.attr("label", kit::text(""))
        .attr("v_model", kit::list())
        .attr("min", kit::real(0.0))
        .attr("max", kit::real(1.0))
        .attr("step", kit::real(0.1))
        .attr("hide_details", kit::flag(true))
        .attr("dense", kit::flag(true))
        .attr("class_", kit::text(""))
        .attr("style_", kit::text(""))
        .attr("disabled", kit::flag(false));
    finish(c, m, kRangeSliderTemplate);
}

// v_model may be None, meaning nothing chosen yet. The template reads v_model.length just inside
// the span for index max_display, which needs chosen items to exist.
void define_chip_select(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelChipSelect", template_base(),
                               "A multiple-choice combobox showing up to `max_display` chosen items as chips.");
    c.attr("label", kit::text(""))
        .attr("v_model", kit::any())
        .attr("items", kit::list())
        .attr("max_display", kit::integer(6))
        .attr("hide_details", kit::flag(true))
        .attr("dense", kit::flag(true))
        .attr("outlined", kit::flag(true))
        .attr("class_", kit::text(""))
        .attr("style_", kit::text(""))
        .attr("disabled", kit::flag(false));
    finish(c, m, kChipSelectTemplate);
}

// The value trait here is v_models, not v_model as in the other three widgets, so code that
// handles these widgets alike must allow for the difference.
void define_multi_select(qv::Module& m) {
    qv::ClassBuilder c = m.cls("QuorvelMultiSelect", template_base(),
                               "A multiple-choice combobox showing chosen items as grey texts cut to "
                               "`max_text_length` characters; its value is `v_models`.");
    c.attr("label", kit::text(""))
        .attr("v_models", kit::any())
        .attr("items", kit::list())
        .attr("max_display", kit::integer(6))
        .attr("hide_details", kit::flag(true))
        .attr("max_text_length", kit::integer(8))
        .attr("dense", kit::flag(true))
        .attr("outlined", kit::flag(true))
        .attr("clearable", kit::flag(true))
        .attr("class_", kit::text(""))
        .attr("style_", kit::text(""))
        .attr("disabled", kit::flag(false));
    finish(c, m, kMultiSelectTemplate);
}

}  // namespace

// The relay functions have to be defined in this module, since on_event and clean_event look them
// up by name on it when they are called.
QV_MODULE(self_module.name) {
    m.set("traitlets", py::reinterpret_borrow<py::object>(qv::import("traitlets")));
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    kit::define_relays(m);
    define_number_field(m);
    define_range_slider(m);
    define_chip_select(m);
    define_multi_select(m);
}

}  // namespace quorvel::dashboard::custom_widgets::inputs
