// WeaknessSlicingPanel: the dashboard panel that looks for the weak segments
// of a target model on one split data set of the workspace, optionally
// against comparison models. The drawer holds the data-set, split, target and
// comparison selectors, the slicing settings and a register button; the one
// tab ("diagnose") runs the panel's WeaknessSlicing runner, lists the first
// ten segments in a row-selectable table and draws the chart of the chosen
// row (the marginal chart alone, the multi-model chart with comparisons).
//
// The split "train" with the weakness type "Overfit" is refused with an
// alert, which stays in the left card until a run gets past the refusal.
// Other errors are not caught here: a settings change that fails (Max Num of
// Bins 0, a cleared field) has its error shown by the panel base in place
// of the tab's output; one of a tab switch reaches the widget framework, and
// the panel base never leaves its running card up after one.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::weakness_slicing_panel {

// The accessors `global` and `handler` below keep a reference to this constant, not a copy, so it
// must stay at namespace scope and be declared before them.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.weakness_slicing_panel"};

namespace {

using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::one;
using view_ops::texts;

constexpr view_ops::Global global{self_module};
constexpr view_ops::Handler handler{self_module};
py::object ipython_display(const char* name) { return qv::import_from("IPython.display", name); }
using view_ops::repr_text;
using view_ops::partial;
py::object metric_list(const char* name) { return qv::import_from("quorvel.utils.constants", name); }

// Returns the live record inside switch_dict, not a copy, so a write through it, such as
// show_related's "latest_result", changes the panel's own tab record.
py::object tab(py::handle self) { return item(self.attr("switch_dict"), "diagnose"); }
// Reads the converted "output" of a setting, never its "default". default_param_dict writes no
// "output", so sort_out_param has to run after a catalogue is built or changed and before this is
// called.
py::object setting(py::handle self, const char* key) {
    return item(item(item(self.attr("param_dict"), "diagnose"), key), "output");
}

// "Clear `out` and show `widget` in it."
void show_in(py::handle out, py::handle widget) {
    // Both calls run while `out` is entered, so the clearing and the widget land in that area and
    // not in whatever output is current. An error of either reaches the caller.
    view_ops::inside(out, [&] {
        ipython_display("clear_output")();
        return ipython_display("display")(widget);
    });
}

// ---- settings and models ----

py::object metrics_for(py::handle task_type) {
    // Any task type other than exactly "Classification" gets the regression metrics.
    return metric_list(equals(task_type, "Classification") ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS");
}

// Builds the settings under the same key, "diagnose", that the tab has in switch_dict; tab() and
// setting() both rely on it. The numeric defaults are texts ("5", "0") with their type named
// beside them, and update_diagnose needs the converted values.
py::dict default_param_dict(py::handle metrics) {
    py::object str = builtin("str"), integer = builtin("int");
    py::dict diagnose;
    diagnose["weakness_type"] =
        py::dict("default"_a = "Performance", "type"_a = str,
                 "info"_a = texts({"Performance", "Overfit", "Reliability", "Robustness"}), "label"_a = "Weakness Type");
    diagnose["slice_method"] = py::dict("default"_a = "Uniform", "type"_a = str,
                                        "info"_a = texts({"Uniform", "Quantile", "Auto-XGB1"}), "label"_a = "Slice Method");
    diagnose["n_bins"] = py::dict("default"_a = "5", "type"_a = integer,
                                  "info"_a = py::dict("step"_a = 1, "min"_a = 1, "max"_a = 100),  // a slicing needs a bin
                                  "label"_a = "Max Num of Bins");
    // The first entry of `metrics` is the default. "info" holds the constants module's own list,
    // not a copy, so editing it in place would change the list for its other users too.
    diagnose["metric"] = py::dict("default"_a = item(metrics, 0), "type"_a = str, "info"_a = metrics, "label"_a = "Metric");
    diagnose["random_state"] = py::dict("default"_a = "0", "type"_a = integer,
                                        "info"_a = py::dict("step"_a = 1, "min"_a = 0, "max"_a = 10000),
                                        "label"_a = "Random State");
    return py::dict("diagnose"_a = diagnose);
}

// The registered name: the zoo's "<name>-<version>" without its last piece.
void strip_version(py::handle model) {
    // Only the piece after the last hyphen goes, so hyphens inside a name survive: "my-model-3"
    // splits into "my", "model", "3" and becomes "my-model". Run it once per loaded model: a
    // second run would cut "my-model" to "my", and a name without a hyphen would end up empty.
    py::list pieces = py::str(model.attr("name")).attr("split")("-");
    pieces.attr("pop")();
    model.attr("name") = py::str("-").attr("join")(pieces);
}

// Looks up the version of `name` in related_models and loads exactly that one. An unknown name
// raises ValueError before the zoo is asked.
py::object load_model(py::handle self, py::handle name) {
    py::object related = self.attr("related_models");
    if (!qv::contains(related, name))
        qv::raise(PyExc_ValueError, "The model " + repr_text(name) +
                                        " has no version registered for this data set; choose one of " +
                                        repr_text(builtin("list")(related)) + ".");
    py::object model =
        self.attr("model_zoo").attr("load_registered_model")("name"_a = name, "version"_a = item(related, name));
    // The selectors list names without a version, and names_but and connect_model compare by
    // equality, so the version must be gone before the model is handed out.
    strip_version(model);
    return model;
}

// Returns a new list in the same order and leaves `names` untouched; an `excluded` that equals no
// entry removes nothing.
py::list names_but(py::handle names, py::handle excluded) {
    py::list out;
    for (py::handle name : names)
        if (!equals(name, excluded)) out.append(name);
    return out;
}

// Loads the chosen target and builds its runner.
void load_target(py::handle self, py::handle name) {
    // The target is stored first because the runner on the next line is built from it. The runner
    // is also tied to the panel's current `ds`, so after a change of data set this must run again,
    // once the new set is loaded.
    self.attr("target_model") = load_model(self, name);
    self.attr("segmented_analysis") = global("WeaknessSlicing")("dataset"_a = self.attr("ds"),
                                                                "model"_a = self.attr("target_model"));
}

// Removes the attributes instead of setting them to None, so the panel looks as if it never had a
// target. The hasattr test lets it run on a panel built without models, where deleting would raise
// AttributeError.
void drop_target(py::handle self) {
    for (const char* name : {"target_model", "segmented_analysis"})
        if (py::hasattr(self, name)) py::delattr(self, name);
}

// ---- the diagnosis tab ----

py::object refusal_alert() {
    // Dismissing the alert in the browser does not reset `_refused`; update_diagnose does that on
    // its next run past the refusal.
    return qv::import("ipyvuetify").attr("Alert")("children"_a = one(py::str("Overfit does not support data \"train\"")),
                                                   "type"_a = "error", "dense"_a = true, "dismissible"_a = true);
}

// `data` is a row position in the table, either from a click or the 0 passed by update_diagnose.
// The grid lists the head of the same table in the same order, so the position fits both.
void show_related(py::handle self, py::handle data) {
    py::object grid = self.attr("data_grid");
    // Set here as well as by a click, so that a direct call also marks the row whose chart is
    // drawn.
    grid.attr("selected_idx") = data;
    py::object table = self.attr("segmented_analysis").attr("result").attr("table");
    py::object row = table.attr("iloc")[data];
    py::tuple figsize = py::make_tuple(self.attr("flex_width")("cols"_a = 2), self.attr("flex_height")("cols"_a = 2));
    py::object runner = self.attr("segmented_analysis");
    // The segment id is the row's index label, not its position: if the row at position 0 is
    // labelled 4, segment 4 is drawn. int() turns a numpy label into a plain Python integer.
    py::object feature = item(row, "Feature"), segment_id = builtin("int")(row.attr("name"));
    bool compare = py::len(self.attr("compared_model")) > 0;
    py::object result = runner.attr(compare ? "plot_compare_marginal" : "plot_marginal")(
        "feature"_a = feature, "segment_id"_a = segment_id, "figsize"_a = figsize);
    // Stored once the chart is built but before it is drawn. If building fails, the earlier result
    // and the earlier chart both stay.
    tab(self)["latest_result"] = result;
    view_ops::inside(self.attr("diagnose_out2"), [&] {
        ipython_display("clear_output")();
        return view_ops::vistrel_plot(result.attr("options"));
    });
}

// Gives one list of cell values per row, in column order, to match the headers taken from the same
// rounded table. Fewer than ten rows give a shorter list, and an empty table gives an empty one.
py::list first_rows(py::handle rounded) {
    py::list rows;
    py::object head = rounded.attr("head")(10);
    for (py::handle values : head.attr("values").attr("tolist")()) rows.append(values);
    return rows;
}

// Checks for the refused combination, runs the slicing, puts a new grid in the first area and
// leaves the second to show_related. Past the refusal it needs a runner, which exists only while a
// target is loaded.
void update_diagnose(py::handle self) {
    py::object split = self.attr("data_select").attr("v_model");
    py::object weakness = py::str(setting(self, "weakness_type")).attr("lower")();
    // The setting is lower-cased first, so "Overfit" is compared as "overfit". Returning here
    // leaves the runner, the previous grid and the latest result untouched, while `_refused` tells
    // diagnose_panel not to draw that old grid over the alert.
    if (equals(split, "train") && equals(weakness, "overfit")) {
        show_in(self.attr("diagnose_out"), refusal_alert());
        view_ops::clear(self.attr("diagnose_out2"));
        self.attr("_refused") = true;
        return;
    }
    py::object runner = self.attr("segmented_analysis");
    // Mind the two metric arguments: "metric" receives the weakness type, such as "performance",
    // while the metric chosen in the drawer goes in as "performance_metric".
    runner.attr("slicing_diagnose")("compared_models"_a = self.attr("compared_model"), "dataset"_a = split,
                                    "features"_a = py::none(),
                                    "method"_a = py::str(setting(self, "slice_method")).attr("lower")(),
                                    "bins"_a = setting(self, "n_bins"), "metric"_a = weakness,
                                    "performance_metric"_a = setting(self, "metric"));
    py::object table = runner.attr("result").attr("table");
    // Rounding yields a separate table for display; show_related reads the runner's unrounded one.
    py::object rounded = table.attr("round")(4);
    py::object grid = qv::import_from("quorvel.dashboard.custom_widgets", "QuorvelRowSelectableTable")(
        "headers"_a = builtin("list")(rounded.attr("columns")), "desserts"_a = first_rows(rounded), "selected_idx"_a = 0);
    self.attr("data_grid") = grid;
    // Reset only after the slicing has succeeded and the new grid exists. If the slicing raises
    // after a refused run, the flag stays set and the alert is not replaced by an older grid.
    self.attr("_refused") = false;
    // The grid is new at each run, so its click handler has to be connected each time. The partial
    // supplies the panel as first argument and the click supplies the row.
    grid.attr("on_click")(partial(global("_show_related"), self));
    show_in(self.attr("diagnose_out"), grid);
    // An empty table still shows its headers, but show_related must not run, because taking row 0
    // of it would raise IndexError.
    if (py::len(table) == 0) {
        view_ops::clear(self.attr("diagnose_out2"));  // no segment to draw
        return;
    }
    show_related(self, py::int_(0));
}

// An empty "output_area" marks the first call, which lays out both cards and runs the diagnosis.
// Later calls run no diagnosis and just put the current grid back into the first card.
void diagnose_panel(py::handle self) {
    py::object record = tab(self);
    if (py::len(item(record, "output_area")) == 0) {
        py::list cards;
        cards.append(self.attr("display_card")(self.attr("diagnose_out")));
        cards.append(self.attr("display_card")(self.attr("diagnose_out2")));
        py::object row = qv::import("ipyvuetify").attr("Row")("children"_a = cards);
        // Called through the Python attribute, so a subclass's override is the one used. The
        // layout is stored only after it returns, so a first diagnosis that fails is tried again
        // at the next call.
        self.attr("_update_diagnose")();
        record["output_area"] = one(row);
    }
    // A refused update keeps its alert; before any table it stays too.
    if (qv::truthy(builtin("getattr")(self, "_refused", false))) return;
    if (!py::hasattr(self, "data_grid")) return;
    show_in(self.attr("diagnose_out"), self.attr("data_grid"));
}

// ---- selectors ----

void connect_model(py::handle self, py::handle data) {
    // Reloads the chosen models, and the target if there is one, then either runs the panel or
    // shows the loading alerts. `data` may be None, which counts as no models chosen.
    py::list models;
    for (py::handle name : builtin("list")(data.is_none() ? py::list() : py::reinterpret_borrow<py::object>(data)))
        models.append(load_model(self, name));
    self.attr("models") = models;
    py::object target_name = self.attr("target_model_select").attr("v_model");
    py::list compared;
    if (!target_name.is_none()) {
        self.attr("target_model") = load_model(self, target_name);
        py::object plain = self.attr("target_model").attr("name");
        // A target also picked for comparison is left out: with "A" as target and "A", "B" chosen,
        // `models` holds both but `compared_model` only "B". Both sides have lost their version by
        // now, so the names can be compared.
        for (py::handle m : models)
            if (!equals(m.attr("name"), plain)) compared.append(m);
    }
    self.attr("compared_model") = compared;
    // Alerts take the place of the main area and the panel is not run, which keeps a panel without
    // a target from reaching the slicing.
    py::list alerts = self.attr("get_loading_error")();
    if (alerts.empty()) {
        self.attr("initialize_panel")();
        return;
    }
    view_ops::main_area(self).attr("children") = alerts;
}

// Reads the selector itself, not the event's data. A cleared selector returns early and leaves the
// present target and runner in use.
void connect_target_model(py::handle self) {
    py::object name = self.attr("target_model_select").attr("v_model");
    if (name.is_none()) return;
    load_target(self, name);
    py::object select = self.attr("model_select");
    // The new target is taken out of the choices and the old selection is emptied, so a model is
    // not compared with itself. The comparison selector keeps its choice in `v_models`, the target
    // selector in `v_model`.
    select.attr("items") = names_but(self.attr("model_list"), self.attr("target_model").attr("name"));
    select.attr("v_models") = py::list();
    self.attr("compared_model") = py::list();
    self.attr("initialize_panel")();
}

// The steps depend on each other: the data set is loaded before its task type picks the metrics,
// and the model list is read after get_model_select has run for the new name. When no registered
// name is found, the data set already loaded stays.
void connect_dataset(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    py::object metrics = metrics_for(self.attr("ds").attr("task_type"));
    py::object spec = item(item(self.attr("param_dict"), "diagnose"), "metric");
    // `spec` is the live entry of param_dict. Its old metric may not suit the new task type, so
    // choices and default are both replaced, then converted by sort_out_param before the widgets
    // are refreshed.
    spec["info"] = metrics;
    spec["default"] = item(metrics, 0);
    self.attr("sort_out_param")();
    self.attr("refresh_setting_widgets")("diagnose");
    self.attr("get_model_select")("relate_data"_a = name);
    py::list names = builtin("list")(self.attr("model_list"));
    py::object target_select = self.attr("target_model_select");
    // The old choice is emptied before the items change, so the selector does not keep a model of
    // the previous data set.
    target_select.attr("v_model") = py::list();
    target_select.attr("items") = names;
    py::object select = self.attr("model_select");
    if (names.empty()) {
        // No model for this data set: no target, no runner; the loading
        // check then reports "No related model is registered".
        target_select.attr("v_model") = py::none();
        drop_target(self);
        select.attr("items") = py::list();
        select.attr("v_models") = py::list();
    } else {
        target_select.attr("v_model") = names[0];
        load_target(self, names[0]);
        // Takes the second and third names as comparison models: from "A", "B", "C", "D" the
        // target is "A" and the comparison is "B" and "C". A single name gives an empty list.
        select.attr("v_models") = names[py::slice(1, 3, 1)];
    }
    // Called directly to load the comparison models, check for loading errors and run the panel,
    // the same path a user's own choice takes.
    connect_model(self, select.attr("v_models"));
}

py::object show_panel(py::handle self) {
    py::object container = view_ops::register_container(global, self, self.attr("register_test_general"));
    py::list selectors =
        view_ops::widgets(self, {"dataset_select", "data_select", "target_model_select", "model_select"});
    py::object nav = self.attr("navigator")("title"_a = "Model Weakness", "select_list"_a = selectors,
                                            "custom_widgets"_a = one(container));
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
    // Connected last, after the first run. Each handler is looked up by name at this point, so
    // these names must match those defined in the module body letter for letter,
    // "_connet_target_model" included.
    view_ops::on_change(handler, self,
                        {{"dataset_select", "_connect_dataset"}, {"data_select", "_connect_data"},
                         {"model_select", "_connect_model"}, {"target_model_select", "_connet_target_model"}});
    return self.attr("whole_panel");
}

// ---- construction ----

void construct(qv::Args& a) {
    // Both argument checks come before the base constructor, so a wrong type raises before any
    // widget is built. The bool test is strict: 0 and 1 are refused too.
    py::object self = a.self(), param_dict = a["param_dict"];
    if (!py::isinstance<py::bool_>(a["data_select_disable"]))
        qv::raise(PyExc_TypeError, "WeaknessSlicingPanel: data_select_disable takes True or False (it is " +
                                       repr_text(a["data_select_disable"]) + ").");
    if (!param_dict.is_none() && !py::isinstance<py::dict>(param_dict))
        qv::raise(PyExc_TypeError, "WeaknessSlicingPanel: param_dict takes a settings dict or None (it is " +
                                       qv::type_name(param_dict) + ").");
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "overflow_y"_a = "visible", "param_dict"_a = param_dict);
    self.attr("get_dataset_select")("splitted"_a = true);
    self.attr("data_select") = self.attr("get_data_select")("default"_a = "test", "exclude"_a = one(py::str("main")));
    py::list datasets = builtin("list")(self.attr("dataset_list"));
    py::object relate = datasets.empty() ? py::object(py::str("")) : py::object(datasets[0]);
    self.attr("get_model_select")("relate_data"_a = relate);
    // A catalogue passed in is not filled up here, so it must hold under "diagnose" each setting
    // that update_diagnose reads.
    if (param_dict.is_none()) {
        py::object task = item(self.attr("experiment").attr("get_dataset_info")(), "task_type");
        self.attr("param_dict") = default_param_dict(metrics_for(task));
        self.attr("sort_out_param")();
    }
    py::list names = builtin("list")(self.attr("model_list"));
    py::object target = names.empty() ? py::object(py::none()) : py::object(names[0]);
    self.attr("target_model_select") = qv::import("ipyvuetify").attr("Select")(
        "class_"_a = "my-2", "required"_a = true, "dense"_a = true, "outlined"_a = true, "v_model"_a = target,
        "hide_details"_a = true, "label"_a = "Select Target Model", "items"_a = names);
    py::object select = self.attr("model_select");
    select.attr("label") = "Select Comparison Models";
    // With the first model as target, the comparison choices are the remaining names, and none is
    // selected at the start.
    select.attr("items") = names_but(names, target);
    select.attr("v_models") = py::list();
    self.attr("compared_model") = py::list();
    // Without a model the panel has neither `target_model` nor `segmented_analysis`, the same
    // state drop_target restores.
    if (!target.is_none()) load_target(self, target);
    // The two functions are taken from `self`, so overrides in a subclass are used. The empty
    // "output_area" is what makes diagnose_panel build the layout on its first call.
    self.attr("switch_dict") = py::dict(
        "diagnose"_a = py::dict("panel_func"_a = self.attr("_diagnose_panel"),
                                "update_func"_a = self.attr("_update_diagnose"), "output_area"_a = py::list(),
                                "display_name"_a = "Weakness", "latest_result"_a = py::none()));
    py::object output = qv::import("ipywidgets").attr("Output");
    // Two separate areas, so that a click on a row can redraw the chart without touching the
    // table.
    self.attr("diagnose_out") = output();
    self.attr("diagnose_out2") = output();
}

void define_panel(qv::Module& m) {
    qv::ClassBuilder c = m.cls("WeaknessSlicingPanel",
                               py::make_tuple(qv::import_from("quorvel.dashboard.panels.base", "BasePanel")),
                               "Panel for testing model weakness");
    c.method("__init__", "self, experiment, data_select_disable: bool = False, param_dict: dict = None", construct);
    c.method("_diagnose_panel", "self", [](qv::Args& a) { diagnose_panel(a.self()); },
             "The tab's layout, built once with its first diagnosis; shows the current segment table again.");
    c.method("_update_diagnose", "self", [](qv::Args& a) { update_diagnose(a.self()); },
             "Runs the slicing diagnosis with the tab's settings, lists the first ten segments and draws the first.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Get the whole weakness slicing panel");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("WeaknessSlicingPanel, the dashboard panel of the weakness slicing diagnosis.");
    // These two names and WeaknessSlicing below are looked up through `global` when a panel is
    // built or shown, the first two by view_ops::register_container, so the module must bind them
    // under exactly these names.
    for (const char* name : {"register_btn_popup", "custom_widgets_container"})
        m.bind_from("quorvel.dashboard.panels.component", name);
    m.bind_from("quorvel.dashboard.utils.weakness_slicing", "WeaknessSlicing");
    // The panel comes first here and in the handlers below because functools.partial fills it in;
    // the widget then supplies the remaining arguments.
    m.def("_show_related", "panel, data", [](qv::Args& a) { show_related(a["panel"], a["data"]); },
          "The table's row handler: draws the chart of the clicked row's segment and keeps it as latest result.");
    m.def("_connect_dataset", "panel, widget, event, data", [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's handler: loads the set, resets the settings, target and comparison models.");
    // The new split needs no storing: update_diagnose reads it from the selector.
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { a["panel"].attr("initialize_panel")(); },
          "The split selector's handler: runs the tab again.");
    m.def("_connet_target_model", "panel, widget, event, data", [](qv::Args& a) { connect_target_model(a["panel"]); },
          "The target selector's handler: loads the target, rebuilds the runner, clears the comparison models.");
    m.def("_connect_model", "panel, widget, event, data", [](qv::Args& a) { connect_model(a["panel"], a["data"]); },
          "The comparison selector's handler: loads the chosen models and runs the tab again.");
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::weakness_slicing_panel
