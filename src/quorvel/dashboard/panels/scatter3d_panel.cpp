// Scatter3DPanel: one 3-D scatter of three features of a registered data
// set, optionally coloured by a fourth, drawn from a random share of the
// rows. One tab ("eda3d") without a tab list; the drawer also holds the
// Register button and the variable-type dialog, whose changes are made on
// the workspace's own data set and so hold for every panel of it.
//
// The chart is drawn inside `eda3d_out`; a failed draw shows its error
// there and keeps the previous result for registration.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::scatter3d_panel {

// Defines the Python class of a dashboard panel and the three module-level handlers behind its
// widgets. The constructor prepares the selectors, the chart runner `eda_api`, the settings
// catalogue and a tab record that names the methods which build and redraw the tab. Showing the
// panel builds the drawer and draws; a redraw reads the current settings, runs the chart on the
// chosen split and puts its result in the tab record. `ds`, `eda_api` and `param_dict` are shared
// state that belongs together, so a change of data set renews all three before it draws again.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.scatter3d_panel"};

namespace {

using qv::item;
using view_ops::builtin;
using view_ops::one;
using view_ops::setting;
using view_ops::tab_record;

// Names looked up through `global`, such as EDA3D or get_itemheight, are bound on the Python
// module in QV_MODULE below, so a new name needs a binding there too.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};

py::dict spec(py::object default_, py::object type, py::object info, const char* label) {
    py::dict s;
    s["default"] = std::move(default_);
    s["type"] = std::move(type);
    s["info"] = std::move(info);
    s["label"] = py::str(label);
    return s;
}

// Copies the names into a fresh list and refuses an empty one, because the callers index the first
// and last name without a check of their own. `where` opens the error text, so the user sees which
// step failed.
py::list names_of(py::handle feature_names, const char* where) {
    py::list names = builtin("list")(feature_names);
    if (py::len(names) == 0)
        qv::raise(PyExc_ValueError, std::string(where) +
                                        ": the data set has no features to plot; load a data set with at least "
                                        "one feature into the workspace.");
    return names;
}

// For names a and b the choices are "None", a, b. The first entry is the text "None", not Python's
// None, and it matches the default that is set for feature_color.
py::list colour_choices(const py::list& names) {
    py::list choices = one(py::str("None"));
    for (py::handle name : names) choices.append(name);
    return choices;
}

// The second name, or the only one when there is one.
py::object second(const py::list& names) { return names[py::len(names) > 1 ? 1 : 0]; }

// The axes start at the first, second and last name: with a, b, c, d they are a, b and d; with a
// and b they are a, b and b; with one name all three show it. The same rule is repeated in
// renew_feature_settings, so change both together.
py::dict catalogue(py::handle feature_names) {
    py::list names = names_of(feature_names, "Scatter3DPanel");
    py::object str = builtin("str");
    py::dict tab;
    // Each axis gets its own copy of the list, so replacing or editing the choices of one axis
    // does not alter the others.
    tab["feature_x"] = spec(names[0], str, builtin("list")(names), "Coordinate-X");
    tab["feature_y"] = spec(second(names), str, builtin("list")(names), "Coordinate-Y");
    tab["feature_z"] = spec(names[py::len(names) - 1], str, builtin("list")(names), "Coordinate-Z");
    tab["feature_color"] = spec(py::str("None"), str, colour_choices(names), "Color");
    py::list methods = one(py::str("Random"));
    methods.append(py::str("None"));
    py::dict method = spec(py::str("Random"), str, methods, "Sampling Method");
    // Names "Random" as the sampling method that sample_size goes with; "None" is left out of the
    // list.
    method["control"] = py::dict("sample_size"_a = one(py::str("Random")));
    tab["sample_method"] = method;
    tab["sample_size"] = spec(py::str("0.01"), builtin("float"),
                              py::dict("step"_a = 0.01, "min"_a = 0, "max"_a = 1), "Sampling Proportion");
    py::dict tabs;
    tabs["eda3d"] = tab;
    return tabs;
}

// The base constructor runs first, as the selector calls after it are made on the initialised
// panel. EDA3D takes `ds`, so it is created after the data-set selector step.
void construct(qv::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = a["param_dict"]);
    self.attr("get_dataset_select")();
    self.attr("data_select") = self.attr("get_data_select")();
    self.attr("eda_api") = global("EDA3D")(self.attr("ds"));
    // A catalogue handed in by the caller is kept as it is, even an empty one; the default is
    // built just for None.
    if (a["param_dict"].is_none()) {
        self.attr("param_dict") =
            catalogue(item(self.attr("experiment").attr("get_dataset_info")(), "all_feature_names"));
        self.attr("sort_out_param")();
    }
    // The two functions are looked up on the instance here, so a subclass that overrides them is
    // honoured. The empty output_area means "not built yet", which eda_panel tests, and
    // latest_result stays None until a draw succeeds.
    py::dict record;
    record["panel_func"] = self.attr("_eda_panel");
    record["update_func"] = self.attr("_update_eda");
    record["output_area"] = py::list();
    record["latest_result"] = py::none();
    record["display_name"] = py::str("EDA3D");
    py::dict tabs;
    tabs["eda3d"] = record;
    self.attr("switch_dict") = tabs;
    self.attr("eda3d_out") = global("widgets").attr("Output")();
}

// ---- the chart ----

py::object table_rows(py::handle self) {
    py::object data = self.attr("ds").attr("data");
    if (data.is_none())
        qv::raise(PyExc_ValueError, "The data set holds no data; register a data set in the workspace and choose it.");
    return item(data.attr("shape"), 0);
}

// Runs the chart with the current settings, adjusts its options document and plots it. It is meant
// to run inside draw_in, so an exception from any step ends up as text in the output area.
py::object draw_chart(py::handle self) {
    // The row count goes along with the method and the proportion; a data set without data raises
    // here, before the chart is run.
    auto [method, size] = view_ops::sample_arguments(setting(self, "eda3d", "sample_method"),
                                                     setting(self, "eda3d", "sample_size"), table_rows(self));
    py::object result = self.attr("eda_api").attr("run")(
        "feature_x"_a = setting(self, "eda3d", "feature_x"), "feature_y"_a = setting(self, "eda3d", "feature_y"),
        "feature_z"_a = setting(self, "eda3d", "feature_z"), "dataset"_a = self.attr("data_select").attr("v_model"),
        "sample_method"_a = method, "sample_size"_a = size, "feature_color"_a = setting(self, "eda3d", "feature_color"));
    py::object document = result.attr("options");
    document["figsize"] = view_ops::figsize(self, py::dict());
    item(document, "style")["overflow"] = "hidden";
    // The document may have no visualMap, hence the lookup with get. When there is one, its height
    // is worked out from the same top margin as the 3-D grid and from the panel's current height.
    py::object visual_map = document.attr("get")("visualMap");
    if (!visual_map.is_none())
        visual_map["itemHeight"] =
            global("get_itemheight")("top"_a = item(item(document, "grid3D"), "top"), "bottom"_a = "20%",
                                     "height"_a = self.attr("flex_height")(), "with_title"_a = true);
    global("vistrel_plot")(document);
    return result;
}

// A None from draw_in marks a failed draw, and the record is then left alone.
void update_eda(py::handle self) {
    py::object drawn = view_ops::draw_in(self.attr("eda3d_out"), [&] { return draw_chart(self); });
    if (!drawn.is_none()) tab_record(self, "eda3d")["latest_result"] = drawn;
}

// The card holds the `eda3d_out` widget itself, so later redraws show up in it without a rebuild.
// output_area is stored last: if the update raises, the tab still counts as unbuilt and the next
// call tries again.
void eda_panel(py::handle self) {
    py::object record = tab_record(self, "eda3d");
    if (py::len(item(record, "output_area")) > 0) return;
    py::object card = self.attr("display_card")(self.attr("eda3d_out"), "lg"_a = 12, "padding_x"_a = true);
    py::object whole = v("Row")("children"_a = one(card));
    self.attr("_update_eda")();
    record["output_area"] = one(whole);
}

// ---- showing and the handlers ----

constexpr view_ops::Handler handler{self_module};

// Edits the existing catalogue in place and touches just the feature settings; the sampling
// settings are not changed here. Each key is tested first because `param_dict` may come from the
// caller and lack some of them.
void renew_feature_settings(py::handle self) {
    py::object catalogue = self.attr("param_dict");
    if (!qv::contains(catalogue, "eda3d")) return;
    py::object tab = item(catalogue, "eda3d");
    py::list names = names_of(self.attr("ds").attr("all_feature_names"), "connect_dataset");
    struct Axis {
        const char* key;
        py::object default_;
    };
    for (const Axis& axis : {Axis{"feature_x", names[0]}, Axis{"feature_y", second(names)},
                             Axis{"feature_z", names[py::len(names) - 1]}}) {
        if (!qv::contains(tab, axis.key)) continue;
        item(tab, axis.key)["default"] = axis.default_;
        item(tab, axis.key)["info"] = builtin("list")(names);
    }
    if (qv::contains(tab, "feature_color")) {
        item(tab, "feature_color")["default"] = py::str("None");
        item(tab, "feature_color")["info"] = colour_choices(names);
    }
}

// The order matters: the set is loaded first, since the splits, buttons, feature names and EDA3D
// are all taken from the panel's data set afterwards. If no registered name is found, nothing is
// loaded and the remaining steps run on the present `ds`.
void connect_dataset(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    py::object splits = self.attr("data_select");
    splits.attr("items") = self.attr("ds").attr("get_data_list")();
    // The old choice may not exist in the new set, so the selector goes to the first split of the
    // new list.
    splits.attr("v_model") = item(self.attr("ds").attr("get_data_list")(), 0);
    py::list buttons = view_ops::register_and_type_buttons(global, self);
    renew_feature_settings(self);
    py::object drawer = item(self.attr("whole_panel").attr("children"), 0);
    // These fixed positions have to lead to the container that show_panel gave the navigator as
    // its custom widget. A change to the drawer's layout needs the indexes changed as well.
    item(item(drawer.attr("children"), -1).attr("children"), 0).attr("children") = buttons;
    self.attr("sort_out_param")();
    self.attr("refresh_setting_widgets")("eda3d");
    // The old runner was built on the previous data set, so it is replaced before initialize_panel
    // draws.
    self.attr("eda_api") = global("EDA3D")(self.attr("ds"));
    self.attr("initialize_panel")();
}

// The change handlers are attached after the first initialize_panel, so values set during the
// build do not reach them. The pairs match a widget attribute of the panel with a handler name
// from define_handlers, and the two must stay in step.
py::object show_panel(py::handle self) {
    py::object container = global("custom_widgets_container")(view_ops::register_and_type_buttons(global, self));
    py::list selects = view_ops::widgets(self, {"dataset_select", "data_select"});
    py::object drawer = self.attr("navigator")("title"_a = "EDA 3D Scatter", "select_list"_a = selects,
                                               "custom_widgets"_a = one(container));
    self.attr("panel_template")(drawer);
    self.attr("initialize_panel")();
    view_ops::on_change(handler, self, {{"dataset_select", "_connect_dataset"}, {"data_select", "_connect_data"}});
    return self.attr("whole_panel");
}

void define_panel(qv::Module& m) {
    py::object base = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("Scatter3DPanel", py::make_tuple(base), "Panel for 3-D scatter plots of three features");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.method("_eda_panel", "self", [](qv::Args& a) { eda_panel(a.self()); },
             "Builds the tab (a full-width card of eda3d_out) and draws the chart, unless it is built.");
    c.method("_update_eda", "self", [](qv::Args& a) { update_eda(a.self()); },
             "Draws the scatter of the current settings and split into eda3d_out and keeps its result; a failed "
             "draw shows its error there and keeps the previous result.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Get whole EDA 3D scatter panel");
    c.build(m);
}

// The handlers share one signature, in which `data` is the new value. They call the panel's
// methods by attribute, so an override in a subclass takes effect.
void define_handlers(qv::Module& m) {
    m.def("_change_type", "panel, widget, event, data",
          [](qv::Args& a) {
              py::object panel = a["panel"];
              // The widget's name is the feature's name. The type is set before the redraw because
              // the chart is drawn from this same data set.
              panel.attr("ds").attr("set_feature_type")(py::str(a["widget"].attr("name")), py::str(a["data"]));
              panel.attr("_update_eda")();
          },
          "The variable-type dialog's handler: sets the feature's type on the data set and redraws.");
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { a["panel"].attr("_update_eda")(); },
          "The split selector's change handler: redraws on the chosen split.");
    m.def("_connect_dataset", "panel, widget, event, data",
          [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's change handler: loads the chosen set, renews the drawer's buttons and the "
          "feature settings, resets every setting and draws again.");
}

}  // namespace

// Besides the names used directly above, this binds the ones for the drawer's buttons, since
// register_and_type_buttons is handed this module's `global`.
QV_MODULE(self_module.name) {
    m.doc("The three-feature scatter panel: a 3-D scatter of three features of one data set.");
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("widgets", py::reinterpret_borrow<py::object>(qv::import("ipywidgets")));
    m.bind_from("quorvel.data.exploration.eda3d", "EDA3D");
    m.bind_from("vistrel.render.utils", "vistrel_plot");
    m.bind_from("vistrel.plot.utils", "get_itemheight");
    m.bind_from("quorvel.dashboard.panels.component", "register_btn_popup");
    m.bind_from("quorvel.dashboard.panels.component", "custom_widgets_container");
    m.bind_from("quorvel.dashboard.panels.component", "type_change_radio");
    define_handlers(m);
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::scatter3d_panel
