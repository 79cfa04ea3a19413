// EDA2DPanel: two features of one split of a workspace's data set charted
// against each other by the two-feature worker (a scatter with a smoother for
// two numerical features, a box chart for a numerical and a categorical one,
// a bar chart of shares for two categorical ones), optionally coloured by a
// third feature, from a random sample of the rows.
//
// The settings that apply only to two numerical features ("Color",
// "Sampling Method", "Sampling Proportion", "Smoother Order", positions 2 to
// 5 of the settings container) are hidden for other pairs and keep their
// values. A chart that cannot be drawn shows its error in the chart area and
// leaves the latest result as it was (view_ops::draw_in).
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::eda2d_panel {

// Names this module for the lookups made through `global` and for QV_MODULE at the end, so the
// handlers and classes are found under one and the same module name.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.eda2d_panel"};

namespace {

namespace kit = custom_widgets::kit;
using qv::contains;
using qv::equals;
using qv::item;

using view_ops::builtin;
using view_ops::one;
using view_ops::texts;
using view_ops::tab_record;

constexpr view_ops::Global global{self_module};
using view_ops::repr_text;
using view_ops::partial;

// ---- settings ----

py::dict feature_setting(py::handle default_, py::list info, const char* label) {
    // `info` is stored as passed, not copied, so a caller that uses one list for several settings
    // must hand over a separate list each time, as default_param_dict does.
    return py::dict("default"_a = default_, "type"_a = builtin("str"), "info"_a = info, "label"_a = label);
}

// Builds a new list on each call, so the colour choices can grow by "None" without changing the
// list of names. For names a and b the result is None, a, b, where "None" is text and not Python's
// None.
py::list with_none(py::handle names) {
    py::list out = one(py::str("None"));
    for (py::handle name : names) out.append(name);
    return out;
}

// The six settings in their widget order; the three feature entries from
// `names`, the other three fresh copies of the module's fixed ones.
py::dict default_param_dict(py::handle names) {
    // Copies `names` into a list first, because it is measured, indexed from both ends and walked
    // again below. For features a, b, c the defaults are x = a and y = c. With a single feature
    // both axes start on it, and with no features both defaults are the empty text.
    py::list all = builtin("list")(names);
    py::object first = py::len(all) > 0 ? py::object(all[0]) : py::object(py::str(""));
    py::object last = py::len(all) > 0 ? py::object(all[py::len(all) - 1]) : py::object(py::str(""));
    py::dict eda2d;
    eda2d["feature_x"] = feature_setting(first, builtin("list")(all), "Coordinate-X");
    eda2d["feature_y"] = feature_setting(last, builtin("list")(all), "Coordinate-Y");
    eda2d["feature_color"] = feature_setting(py::str("None"), with_none(all), "Color");
    // The `control` entry ties sample_size to the choice "Random". The defaults of the sampling
    // and smoother settings are kept as text ("0.01", "2") beside the Python type they stand for.
    eda2d["sample_method"] =
        py::dict("default"_a = "Random", "type"_a = builtin("str"), "info"_a = texts({"Random", "None"}),
                 "label"_a = "Sampling Method", "control"_a = py::dict("sample_size"_a = texts({"Random"})));
    eda2d["sample_size"] =
        py::dict("default"_a = "0.01", "type"_a = builtin("float"),
                 "info"_a = py::dict("step"_a = 0.01, "min"_a = 0, "max"_a = 1), "label"_a = "Sampling Proportion");
    eda2d["smoother_order"] = py::dict("default"_a = "2", "type"_a = builtin("int"), "info"_a = texts({"1", "2", "3"}),
                                       "label"_a = "Smoother Order");
    return py::dict("eda2d"_a = eda2d);
}

// Returns the dictionary stored inside param_dict and not a copy, so reset_feature_settings
// changes the panel's own specifications by writing into it. `current` below reads one setting's
// value instead.
py::object settings(py::handle self) { return item(self.attr("param_dict"), "eda2d"); }
py::object current(py::handle self, const char* key) { return view_ops::setting(self, "eda2d", key); }

// ---- visibility ----

py::object feature_type(py::handle ds, py::handle feature, const char* setting) {
    // The names and types are parallel lists: the position of a feature in the first selects its
    // type in the second. Membership is tested before `index` so that an unknown name gives an
    // error that names the setting and the valid choices.
    py::list names = builtin("list")(ds.attr("all_feature_names"));
    if (!contains(names, feature))
        qv::raise(PyExc_ValueError, std::string(setting) + " " + repr_text(feature) +
                                        " is not a feature of the data set; choose one of " + repr_text(names) + ".");
    return item(ds.attr("all_feature_types"), names.attr("index")(feature));
}

// With no table loaded the answer is false, which keeps the numerical-only settings hidden instead
// of raising an error. The Y feature is looked up only when X is numerical, so for a categorical X
// an unknown Y name is not reported here.
bool both_numerical(py::handle self) {
    py::object ds = self.attr("ds");
    if (ds.attr("data").is_none()) return false;
    if (!equals(feature_type(ds, current(self, "feature_x"), "Coordinate-X"), "numerical")) return false;
    return equals(feature_type(ds, current(self, "feature_y"), "Coordinate-Y"), "numerical");
}

// Finds the widgets by position and not by name, so the order of the entries in default_param_dict
// must match the positions used here. It also needs whole_panel, so it can run only after the
// panel template has been filled.
void hide_widgets(py::handle self) {
    py::object drawer = item(self.attr("whole_panel").attr("children"), 0);
    py::object container = item(drawer.attr("children"), self.attr("param_loc"));
    py::list widgets = builtin("list")(container.attr("children"));
    // The loop below reads up to position 5, so six widgets are the least that will do. Checking
    // first turns a wrong param_dict into a clear message before any widget has been shown or
    // hidden.
    if (py::len(widgets) < 6)
        qv::raise(PyExc_ValueError, "_hide_widgets: the settings area holds " + std::to_string(py::len(widgets)) +
                                        " widgets; param_dict['eda2d'] must hold the six settings feature_x, "
                                        "feature_y, feature_color, sample_method, sample_size, smoother_order.");
    bool show = both_numerical(self);
    // Positions 0 and 1 are the two coordinate settings and stay visible for every pair. Both ends
    // of the range count, so four widgets are switched.
    for (long position = 2; position <= 5; ++position) {
        if (show) kit::show(widgets[position]);
        else kit::hide(widgets[position]);
    }
}

// ---- the chart ----

py::dict run_keywords(py::handle self) {
    // The row count is the whole data set's, not the chosen split's.
    py::int_ rows(py::len(self.attr("ds").attr("data")));
    // The method and size settings are turned into worker arguments together with the row count,
    // and the returned pair is used below in place of the raw settings.
    auto [method, size] = view_ops::sample_arguments(current(self, "sample_method"), current(self, "sample_size"), rows);
    return py::dict("feature_x"_a = current(self, "feature_x"), "feature_y"_a = current(self, "feature_y"),
                    "dataset"_a = self.attr("data_select").attr("v_model"), "sample_size"_a = size,
                    "sample_method"_a = method, "smoother_order"_a = current(self, "smoother_order"),
                    "feature_color"_a = current(self, "feature_color"));
}

// Changes the option document in place, so it must run before the document is plotted. The same
// document stays inside the result that update_eda records.
void size_chart(py::handle self, py::handle options) {
    item(options, "style")["overflow"] = "hidden";
    options["figsize"] = view_ops::figsize(self, py::dict());
    py::object scale = item(options, "visualMap");
    // A chart whose visualMap is None has no colour scale to size, so only the overflow style and
    // the figure size are set for it. Otherwise the scale's height follows from the panel height
    // and the top margin of the grid.
    if (scale.is_none()) return;
    py::object itemheight = qv::import("vistrel.plot.utils").attr("get_itemheight");
    scale["itemHeight"] = itemheight("top"_a = item(item(options, "grid"), "top"), "bottom"_a = "20%",
                                     "height"_a = self.attr("flex_height")(), "with_title"_a = true);
}

// The visibility step comes first and outside draw_in, so an unknown feature name raises from here
// and no chart is attempted. Gathering the keywords, running the worker, sizing and plotting all
// happen inside draw_in, so a failure in any of them yields None and the recorded result is kept.
void update_eda(py::handle self) {
    self.attr("_hide_widgets")();
    py::object drawn = view_ops::draw_in(self.attr("eda2d_out"), [&]() -> py::object {
        py::object result = qv::call_kw(self.attr("eda_api").attr("run"), run_keywords(self));
        py::object options = result.attr("options");
        size_chart(self, options);
        view_ops::vistrel_plot(options);
        return result;
    });
    if (!drawn.is_none()) tab_record(self, "eda2d")["latest_result"] = drawn;
}

// A filled output_area marks the tab as built, and later calls then return without drawing. The
// row is stored before the first chart is drawn, so the layout stays in place even if that drawing
// fails.
void eda_tab(py::handle self) {
    py::object record = tab_record(self, "eda2d");
    if (py::len(item(record, "output_area")) > 0) return;
    py::object card = self.attr("display_card")(self.attr("eda2d_out"), "lg"_a = 12, "padding_x"_a = true);
    record["output_area"] = one(qv::import("ipyvuetify").attr("Row")("children"_a = one(card)));
    self.attr("_update_eda")();
}

// ---- handlers ----

void reset_feature_settings(py::handle self) {
    // Changes only the three settings that depend on feature names. The sampling and smoother
    // entries keep their specifications, since their choices do not depend on the data set. The
    // colour default goes back to "None" because the old colour feature may not exist in the new
    // set.
    py::list names = builtin("list")(self.attr("ds").attr("all_feature_names"));
    py::object spec = settings(self);
    py::object first = py::len(names) > 0 ? py::object(names[0]) : py::object(py::str(""));
    py::object last = py::len(names) > 0 ? py::object(names[py::len(names) - 1]) : py::object(py::str(""));
    item(spec, "feature_x")["default"] = first;
    item(spec, "feature_x")["info"] = builtin("list")(names);
    item(spec, "feature_y")["default"] = last;
    item(spec, "feature_y")["info"] = builtin("list")(names);
    item(spec, "feature_color")["default"] = "None";
    item(spec, "feature_color")["info"] = with_none(names);
}

// The order matters: the data set is loaded before its splits and features are read, and the
// specifications are renewed before the widgets are rebuilt from them. When the chosen entry has
// no registered name, nothing is loaded and the rest runs on the current data set.
void connect_dataset(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    py::object ds = self.attr("ds"), select = self.attr("data_select");
    select.attr("items") = ds.attr("get_data_list")();
    // Chooses the first split of the loaded set, since the split selected before may not be among
    // the new ones.
    select.attr("v_model") = item(ds.attr("get_data_list")(), 0);
    py::list buttons = view_ops::register_and_type_buttons(global, self);
    reset_feature_settings(self);
    py::object drawer = item(self.attr("whole_panel").attr("children"), 0);
    // Replaces the children of the existing row in the drawer's last entry, so the drawer itself
    // and its other parts stay as they are.
    item(item(drawer.attr("children"), -1).attr("children"), 0).attr("children") = buttons;
    self.attr("sort_out_param")();
    self.attr("refresh_setting_widgets")("eda2d");
    // The worker is built around a data set object, so a new one is made after loading and before
    // initialize_panel, ready for any chart drawn from there.
    self.attr("eda_api") = global("EDA2D")(ds);
    self.attr("initialize_panel")();
    select.attr("on_event")("change", self.attr("_split_handler"));  // the same handler: registered once
    // The setting widgets were refreshed above, so their visibility has to be set again for the
    // new default pair.
    self.attr("_hide_widgets")();
}

// The widget's name carries the feature to retype and `data` the chosen type. Redrawing through
// _update_eda also checks the visibility again, which is needed because the new type can turn a
// numerical pair into a mixed one or back.
void change_type(py::handle self, py::handle widget, py::handle data) {
    self.attr("ds").attr("set_feature_type")(py::str(widget.attr("name")), py::str(data));
    self.attr("_update_eda")();
}

// The template must be filled before _hide_widgets, which searches whole_panel. The change
// handlers are attached last, so they cannot fire while the panel is being set up.
py::object show_panel(py::handle self) {
    py::object container = global("custom_widgets_container")(view_ops::register_and_type_buttons(global, self));
    py::list selectors = view_ops::widgets(self, {"dataset_select", "data_select"});
    py::object nav = self.attr("navigator")("title"_a = "EDA 2D Charts", "select_list"_a = selectors,
                                            "custom_widgets"_a = one(container));
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
    self.attr("_hide_widgets")();
    // Kept on the panel because connect_dataset passes this very object to on_event again. A new
    // partial made there would be a different handler.
    self.attr("_split_handler") = partial(global("_connect_data"), self);
    self.attr("dataset_select").attr("on_event")("change", partial(global("_connect_dataset"), self));
    self.attr("data_select").attr("on_event")("change", self.attr("_split_handler"));
    return self.attr("whole_panel");
}

// ---- construction ----

void construct(qv::Args& a) {
    py::object self = a.self(), param_dict = a["param_dict"];
    // Accepts a real bool only: 0, 1 or None raise a TypeError. The check runs before the base
    // constructor, so a bad value leaves no half-built panel.
    if (!py::isinstance<py::bool_>(a["data_select_disable"]))
        qv::raise(PyExc_TypeError, "EDA2DPanel: data_select_disable takes True or False (it is " +
                                       repr_text(a["data_select_disable"]) + ").");
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = param_dict);
    self.attr("get_dataset_select")();
    self.attr("data_select") = self.attr("get_data_select")();
    // A param_dict given by the caller goes to the base constructor and is used as it stands. Only
    // without one are the defaults built, and they need the experiment that the base constructor
    // has set up.
    if (param_dict.is_none()) {
        py::object names = item(self.attr("experiment").attr("get_dataset_info")(), "all_feature_names");
        self.attr("param_dict") = default_param_dict(names);
        self.attr("sort_out_param")();
    }
    self.attr("eda_api") = global("EDA2D")(self.attr("ds"));
    // The empty output_area tells eda_tab that the tab is not built yet, and latest_result stays
    // None until a chart has been drawn successfully.
    self.attr("switch_dict") = py::dict(
        "eda2d"_a = py::dict("panel_func"_a = self.attr("_eda_panel"), "update_func"_a = self.attr("_update_eda"),
                             "output_area"_a = py::list(), "latest_result"_a = py::none(), "display_name"_a = "EDA2D"));
    self.attr("eda2d_out") = qv::import("ipywidgets").attr("Output")();
}

void define_panel(qv::Module& m) {
    qv::ClassBuilder c = m.cls("EDA2DPanel",
                               py::make_tuple(qv::import_from("quorvel.dashboard.panels.base", "BasePanel")),
                               "Panel for 2D EDA");
    c.method("__init__", "self, experiment, data_select_disable: bool = False, param_dict: dict = None", construct);
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Get whole EDA 2D visualization panel");
    c.method("_eda_panel", "self", [](qv::Args& a) { eda_tab(a.self()); },
             "The tab's layout, built once, and its first chart.");
    c.method("_update_eda", "self", [](qv::Args& a) { update_eda(a.self()); },
             "Draws the chart for the current settings and records it as the tab's latest result.");
    c.method("_hide_widgets", "self", [](qv::Args& a) { hide_widgets(a.self()); },
             "Shows the colour, sampling and smoother settings for two numerical features, hides them otherwise.");
    c.build(m);
}

}  // namespace

// The names bound here are the ones `global` looks up while the panel runs, so a binding and its
// text key must stay equal. The handlers are plain module functions that take the panel first,
// which lets show_panel fix that argument with `partial`.
QV_MODULE(self_module.name) {
    m.doc("EDA2DPanel, the dashboard panel that charts two features of a data split against each other.");
    for (const char* name : {"type_change_radio", "register_btn_popup", "custom_widgets_container"})
        m.bind_from("quorvel.dashboard.panels.component", name);
    m.bind_from("quorvel.data.exploration.eda2d", "EDA2D");
    m.def("_change_type", "panel, widget, event, data",
          [](qv::Args& a) { change_type(a["panel"], a["widget"], a["data"]); },
          "The type dialog's handler: retypes the feature and redraws the chart.");
    m.def("_connect_dataset", "panel, widget, event, data",
          [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's handler: reloads the data set and rebuilds settings, worker and chart.");
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { a["panel"].attr("_update_eda")(); },
          "The split selector's handler: redraws the chart.");
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::eda2d_panel
