// ModelComparePanel: compares the registered models chosen in the model
// multi-select on one split of a workspace data set, in four tabs
// (performance, reliability, robustness, resilience), and registers the
// tabs' latest results in the workspace's test suite.
//
// A tab stores its comparison result as soon as the comparison returns, and
// then edits that result's chart documents for display (size, label
// rotation, legend): the edits write the same values on every run, so a
// cached result answered again by the suite reads the same. Each update
// runs inside its output area (view_ops::draw_in): an error there shows as
// its text in the area and the tab keeps its previous result.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/model_panel_ops.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::compare_panel {

// Runs one model comparison per tab through the test suite held in ts and draws the returned chart
// documents. The constructor makes the selectors, suite, settings and output widgets; show_panel
// assembles the page, starts the first build and then attaches the change handlers. A change of
// data set reloads the data, rewrites settings and continues as a change of models, which replaces
// the suite before the tabs are rebuilt. The update functions read the split, settings and suite
// from the panel when they run, so these must be current before initialize_panel is called.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.compare_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::one;
using namespace model_panel_ops;

constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
using view_ops::vistrel_plot;

constexpr view_ops::Handler handler{self_module};

// ---- settings ----

py::dict default_settings(py::handle info) {
    py::object task = item(info, "task_type"), features = item(info, "feature_names");
    py::list metrics = metric_list(task);
    py::object str = builtin("str"), flt = builtin("float"), integer = builtin("int");
    // The first metric for the task type is the starting choice, so metric_list must return at
    // least one entry: indexing an empty list raises IndexError.
    py::object first_metric = metrics[0];

    py::dict performance;
    performance["metric"] = spec(first_metric, str, metrics, "Metric");
    py::dict reliability;
    // Numeric defaults are held as text next to their Python type, here "0.9" with float.
    // update_reliability converts this coverage into the rate the suite takes: 0.9 becomes alpha
    // 0.1.
    reliability["alpha"] = spec(py::str("0.9"), flt, bounds(0.1, 0, 1), "Expected Coverage");
    // The setting stays present for classification and is merely disabled. connect_dataset sets
    // the same flag again when another data set is loaded, so the two conditions must agree.
    reliability["alpha"]["disabled"] = py::bool_(equals(task, "Classification"));
    py::dict robustness;
    robustness["perturb_features"] = spec(py::str("All Features"), str, prefixed(py::str("All Features"), features),
                                          "Perturb Features");
    robustness["perturb_method"] = spec(py::str("quantile"), str, texts({"normal", "quantile"}), "Perturb Method");
    robustness["noise_levels"] = spec(py::str("0.1"), flt, bounds(0.1, 0, 10), "Noise Level");
    robustness["metric"] = spec(first_metric, str, metrics, "Metric");
    robustness["random_state"] = spec(py::str("0"), integer, bounds(1, 0, 10000), "Random State");
    py::dict resilience;
    resilience["method"] = spec(py::str("worst-sample"), str,
                                texts({"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}), "Method");
    resilience["metric"] = spec(first_metric, str, metrics, "Metric");

    // These four keys are also the tab keys in construct, and the update functions use them to
    // find their settings and tab records. A renamed tab must be changed in all of these places.
    py::dict settings;
    settings["performance"] = performance;
    settings["reliability"] = reliability;
    settings["robustness"] = robustness;
    settings["resilience"] = resilience;
    return settings;
}

// Builds a new suite over the panel's present ds and models. connect_model assigns a new models
// list, which an existing suite would not see, so it calls this again after the change.
py::object suite(py::handle self) { return global("TestSuite")(self.attr("ds"), "models"_a = self.attr("models")); }

// The order matters: the base constructor runs first, the model selector is given the first data
// set, and the suite reads ds and models, which must both be set by then.
void construct(qv::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "overflow_y"_a = "visible", "param_dict"_a = a["param_dict"]);
    self.attr("get_dataset_select")("splitted"_a = true);
    self.attr("data_select") = self.attr("get_data_select")("default"_a = "test");
    py::list datasets = self.attr("dataset_list");
    py::object relate = py::len(datasets) > 0 ? py::object(datasets[0]) : py::object(py::str(""));
    self.attr("get_model_select")("relate_data"_a = relate);
    self.attr("ts") = suite(self);
    // A caller's param_dict has already gone to the base constructor, so the defaults are built
    // only when none was given; sort_out_param is likewise called here only for the defaults.
    if (a["param_dict"].is_none()) {
        self.attr("param_dict") = default_settings(self.attr("experiment").attr("get_dataset_info")());
        self.attr("sort_out_param")();
    }
    py::dict tabs;
    tabs["performance"] = tab_entry(self, "Performance", "performance", "mdi-chart-bar");
    tabs["reliability"] = tab_entry(self, "Reliability", "reliability", "mdi-sticker-check-outline");
    tabs["robustness"] = tab_entry(self, "Robustness", "robustness", "mdi-clipboard-list-outline");
    tabs["resilience"] = tab_entry(self, "Resilience", "resilience", "mdi-file-search-outline");
    self.attr("switch_dict") = tabs;
    py::object output = qv::import("ipywidgets").attr("Output");
    for (const char* name :
         {"performance_output", "reliability_output", "reliability_output2", "robustness_output", "resilience_output"})
        self.attr(name) = output();
}

// ---- shared tab steps ----

using view_ops::split;

// An empty output_area means the tab still has to be built. The panel functions fill it as their
// last step, after the first update, so a build broken off by an exception is tried again at the
// next call.
bool tab_built(py::handle self, const char* tab) { return py::len(item(view_ops::tab_record(self, tab), "output_area")) > 0; }

void store(py::handle self, const char* tab, py::handle result) {
    view_ops::tab_record(self, tab)["latest_result"] = result;
}

// cols is the number of charts side by side: 1 for the single-chart tabs, 2 for reliability.
// Height and width must use the same value to fit the card.
py::dict size_of(py::handle self, int cols) {
    py::dict size;
    size["height"] = self.attr("flex_height")("cols"_a = cols);
    size["width"] = self.attr("flex_width")("cols"_a = cols);
    return size;
}

// A one-card tab: its area across the page with side padding.
template <class Update>
void one_card_panel(py::handle self, const char* tab, const char* area, Update&& update) {
    // A built tab returns here without comparing again. Otherwise the card is made around the
    // output widget first, and update then draws into that same widget, so the card shows the
    // chart without being rebuilt.
    if (tab_built(self, tab)) return;
    py::list cards = one(self.attr("display_card")(self.attr(area), "lg"_a = 12, "padding_x"_a = true));
    update(self);
    view_ops::tab_record(self, tab)["output_area"] = one(v("Row")("children"_a = cards));
}

// ---- the tabs ----

void update_performance(py::handle self) {
    view_ops::draw_in(self.attr("performance_output"), [&]() -> py::object {
        py::object result = self.attr("ts").attr("compare_accuracy_table")("test_dataset"_a = split(self));
        store(self, "performance", result);
        // The result holds one chart per metric, so the Metric setting picks a chart here and is
        // not passed to the comparison. In the robustness and resilience tabs the metric is an
        // argument instead, and options is itself the chart.
        py::object chart = item(result.attr("options"), view_ops::setting(self, "performance", "metric"));
        chart["figsize"] = size_of(self, 1);
        return vistrel_plot(chart);
    });
}

// Edits the document in place. It must have a legend and an xAxis sequence whose first entry has
// an axisLabel; further x axes keep their label rotation.
void legend_off_labels_turned(py::handle document) {
    qv::item(document, "legend")["show"] = py::bool_(false);
    item(item(item(document, "xAxis"), 0), "axisLabel")["rotate"] = py::int_(45);
}

void update_reliability(py::handle self) {
    view_ops::draw_in(self.attr("reliability_output"), [&]() -> py::object {
        py::object result = self.attr("ts").attr("compare_reliability")(
            "train_dataset"_a = split(self), "test_dataset"_a = split(self),
            "alpha"_a = miscoverage(view_ops::setting(self, "reliability", "alpha")));
        store(self, "reliability", result);
        py::object width = item(result.attr("options"), "width");
        width["figsize"] = size_of(self, 2);
        legend_off_labels_turned(width);
        return vistrel_plot(width);
    });
    // The second chart comes from the stored result, so the comparison runs once for both areas.
    // If the first area failed before storing, this one redraws the coverage of the previous
    // result, or reports that there is none yet.
    view_ops::draw_in(self.attr("reliability_output2"), [&]() -> py::object {
        py::object stored = item(view_ops::tab_record(self, "reliability"), "latest_result");
        if (stored.is_none())
            qv::raise(PyExc_RuntimeError, "No reliability comparison has returned yet; its error is shown beside.");
        py::object coverage = item(stored.attr("options"), "coverage");
        legend_off_labels_turned(coverage);
        coverage["figsize"] = size_of(self, 2);
        return vistrel_plot(coverage);
    });
}

void update_robustness(py::handle self) {
    const char* tab = "robustness";
    view_ops::draw_in(self.attr("robustness_output"), [&]() -> py::object {
        // The Noise Level text is expanded to four levels, so "0.1" is compared at 0.1, 0.2, 0.3
        // and 0.4. The remaining settings are passed on as they are stored.
        py::object result = self.attr("ts").attr("compare_robustness")(
            "dataset"_a = split(self), "perturb_features"_a = view_ops::setting(self, tab, "perturb_features"),
            "perturb_method"_a = view_ops::setting(self, tab, "perturb_method"),
            "noise_levels"_a = noise_levels(view_ops::setting(self, tab, "noise_levels")),
            "metric"_a = view_ops::setting(self, tab, "metric"),
            "random_state"_a = view_ops::setting(self, tab, "random_state"));
        store(self, tab, result);
        py::object chart = result.attr("options");
        chart["figsize"] = size_of(self, 1);
        return vistrel_plot(chart);
    });
}

void update_resilience(py::handle self) {
    const char* tab = "resilience";
    view_ops::draw_in(self.attr("resilience_output"), [&]() -> py::object {
        py::object result = self.attr("ts").attr("compare_resilience")("dataset"_a = split(self),
                                                                       "method"_a = view_ops::setting(self, tab, "method"),
                                                                       "metric"_a = view_ops::setting(self, tab, "metric"));
        store(self, tab, result);
        py::object chart = result.attr("options");
        chart["figsize"] = size_of(self, 1);
        return vistrel_plot(chart);
    });
}

// Has the same steps as one_card_panel but with two cards in the row. One call of
// update_reliability fills both output areas, so it must not be called once per card.
void reliability_panel(py::handle self) {
    if (tab_built(self, "reliability")) return;
    py::object card = self.attr("display_card");
    py::list cards = one(card(self.attr("reliability_output")));
    cards.append(card(self.attr("reliability_output2")));
    update_reliability(self);
    view_ops::tab_record(self, "reliability")["output_area"] = one(v("Row")("children"_a = cards));
}

// ---- the selectors ----

void connect_model(py::handle self, py::handle selected) {
    // A cleared selector may deliver None, which counts as an empty choice. Any other value is
    // copied into a list, because it is walked here and passed on to get_loading_error below.
    py::list chosen = selected.is_none() ? py::list() : py::list(builtin("list")(selected));
    py::object related = self.attr("related_models");
    py::list models;
    // The new models gather in a local list. An unknown name or a failed load therefore leaves
    // through the exception with the panel's models and suite unchanged, even if earlier names
    // were already loaded.
    for (py::handle name : chosen) {
        if (!contains(related, name))
            qv::raise(PyExc_ValueError, "Select Model: " + std::string(py::repr(name)) +
                                            " is not a model registered on this data set; choose among " +
                                            std::string(py::repr(self.attr("model_list"))) + ".");
        py::object model =
            self.attr("model_zoo").attr("load_registered_model")("name"_a = name, "version"_a = item(related, name));
        models.append(model);
    }
    // The names are set after the whole choice has loaded and before the suite is built, so the
    // suite receives the models with their registered names.
    for (py::handle model : models) model.attr("name") = registered_name(model.attr("name"));
    self.attr("models") = models;
    py::list alerts = self.attr("get_loading_error")("model_selected"_a = chosen);
    // No alerts means the models are usable: the suite must be replaced before initialize_panel,
    // since the updates compare through ts. With alerts the main area shows them instead, and ts
    // keeps comparing the earlier models although self.models already holds the new list.
    if (py::len(alerts) == 0) {
        self.attr("ts") = suite(self);
        self.attr("initialize_panel")();
        return;
    }
    view_ops::main_area(self).attr("children") = alerts;
}

void connect_dataset(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    // A None name skips the load, and the rest then works on the data set already held. ds is read
    // after this step so that the metrics and features below come from the newly loaded set.
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    py::object ds = self.attr("ds");
    py::list metrics = metric_list(ds.attr("task_type"));
    bool classification = equals(ds.attr("task_type"), "Classification");
    set_choices(self, "performance", "metric", metrics, metrics[0]);
    set_choices(self, "robustness", "metric", metrics, metrics[0]);
    set_choices(self, "robustness", "perturb_features", prefixed(py::str("All Features"), ds.attr("feature_names")),
                py::str("All Features"));
    set_choices(self, "resilience", "metric", metrics, metrics[0]);
    item(item(self.attr("param_dict"), "reliability"), "alpha")["disabled"] = py::bool_(classification);
    // Runs after the last edit of param_dict and before the setting widgets are refreshed, so both
    // steps work from the new choices rather than those of the previous data set.
    self.attr("sort_out_param")();
    for (const char* tab : {"performance", "robustness", "resilience", "reliability"})
        self.attr("refresh_setting_widgets")(tab);
    refill_splits(self);
    self.attr("get_model_select")("relate_data"_a = name);
    // Follows the same path as a choice made by the user. connect_model builds the suite on the
    // new ds and ends in initialize_panel, so no separate redraw is needed here.
    connect_model(self, self.attr("model_select").attr("v_models"));
}

py::object show_panel(py::handle self) {
    py::object container = view_ops::register_container(global, self, self.attr("register_test_general"));
    py::list selectors = view_ops::widgets(self, {"dataset_select", "data_select", "model_select"});
    py::object drawer = self.attr("navigator")("title"_a = "Model Comparison", "tab_area"_a = true,
                                               "select_list"_a = selectors, "custom_widgets"_a = one(container));
    self.attr("panel_template")(drawer);
    self.attr("initialize_panel")();
    // Attached after the first build, so widget changes made while the page is put together do not
    // reach these handlers. Each pair names a panel attribute and a module function from
    // define_handlers; the spellings must match.
    view_ops::on_change(handler, self,
                        {{"selected_item", "_switch_btn"}, {"dataset_select", "_connect_dataset"},
                         {"data_select", "_connect_data"}, {"model_select", "_connect_model"}});
    return self.attr("whole_panel");
}

void define_panel(qv::Module& m) {
    py::object base_class = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("ModelComparePanel", py::make_tuple(base_class), "Panel for comparing models");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.method("_performance_panel", "self",
             [](qv::Args& a) { one_card_panel(a.self(), "performance", "performance_output", update_performance); },
             "Builds the tab's card and runs the first comparison, unless built.");
    c.method("_reliability_panel", "self", [](qv::Args& a) { reliability_panel(a.self()); },
             "Builds the tab's two cards and runs the first comparison, unless built.");
    c.method("_robustness_panel", "self",
             [](qv::Args& a) { one_card_panel(a.self(), "robustness", "robustness_output", update_robustness); },
             "Builds the tab's card and runs the first comparison, unless built.");
    c.method("_resilience_panel", "self",
             [](qv::Args& a) { one_card_panel(a.self(), "resilience", "resilience_output", update_resilience); },
             "Builds the tab's card and runs the first comparison, unless built.");
    c.method("_update_performance", "self", [](qv::Args& a) { update_performance(a.self()); },
             "Compares the models' scores on 'train' and the selected split and draws the Metric's chart.");
    c.method("_update_reliability", "self", [](qv::Args& a) { update_reliability(a.self()); },
             "Compares the models' interval widths and coverages (alpha = 1 - Expected Coverage, exactly).");
    c.method("_update_robustness", "self", [](qv::Args& a) { update_robustness(a.self()); },
             "Compares the models under perturbation at x, 2x, 3x, 4x (exact decimals of Noise Level x).");
    c.method("_update_resilience", "self", [](qv::Args& a) { update_resilience(a.self()); },
             "Compares the models' scores on their worst samples.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Get whole model comparison panel");
    c.build(m);
}

void define_handlers(qv::Module& m) {
    m.def("_switch_btn", "panel, widget, event, data",
          [](qv::Args& a) { a["panel"].attr("switch_tab_general")(a["data"]); },
          "The tab list's change handler: opens the chosen tab.");
    m.def("_connect_dataset", "panel, widget, event, data", [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's change handler: loads the set, resets every setting to its new default, "
          "refills the split and model selectors and compares the first three related models.");
    // Needs no reload and no new suite: the updates ask for the selected split when they run, so
    // rebuilding the tabs is enough.
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { a["panel"].attr("initialize_panel")(); },
          "The split selector's change handler: recomputes every tab on the chosen split.");
    m.def("_connect_model", "panel, widget, event, data", [](qv::Args& a) { connect_model(a["panel"], a["data"]); },
          "The model selector's change handler: loads the chosen models and recomputes every tab, or shows "
          "the loading alerts (the previous comparison suite stays).");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The model compare panel: performance, reliability, robustness and resilience of several models.");
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.bind_from("quorvel.dashboard.panels.component", "register_btn_popup");
    m.bind_from("quorvel.dashboard.panels.component", "custom_widgets_container");
    // suite() looks the class up under the name TestSuite, so this alias must stay in step with
    // it.
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    m.bind_from("quorvel.utils.constants", "REGRESSION_METRICS");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION_METRICS");
    define_handlers(m);
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::compare_panel
