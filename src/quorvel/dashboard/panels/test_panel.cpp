// ModelTestPanel: tests one registered model on one split of a workspace
// data set in four tabs (performance, reliability, robustness, resilience)
// and registers the tabs' latest results in the workspace's test suite.
//
// The reliability, robustness and resilience tabs each draw the PSI
// distance chart of the test's two sample groups (DistributionShift) with
// a linked density chart: a click on a bar redraws the placeholder beside
// it, and registration reads the last clicked feature back from the chart
// server's record under the tab's event id. Each drawing step runs inside
// its own output area (view_ops::draw_in): an error there shows as its
// text in that area and the update goes on with the next area. An update
// that fails (a refused setting, a test that raises) reaches the panel
// base, which shows its error in place of the tab's output.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/base.hpp"
#include "quorvel/dashboard/panels/model_panel_ops.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <cmath>
#include <string>

namespace quorvel::dashboard::panels::test_panel {

// Defines the Python class of a model-testing panel and the change handlers of its tab list and
// selectors. Loading a model also creates the test suite `ts` on the current data set; a tab's
// update runs its tests on `ts`, draws the output areas and stores a copy of the result in the
// tab's record. Three of the tabs share draw_shift, which also leaves a shift object and an event
// id on the panel for registration to read. A change of data set renews settings, splits and
// models first, then loads the selected model, and recomputes the tabs last.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.test_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::one;
using namespace model_panel_ops;

// `global` finds names that QV_MODULE binds at the end of the file, such as TestSuite or
// DistributionShift; a name used here has to be bound there.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
using view_ops::vistrel_plot;

constexpr view_ops::Handler handler{self_module};

// ---- settings ----

// The Worst Ratio's field: a share of the samples strictly between 0 and 1
// (at either end one of the two groups the distance chart compares is
// empty), so its ends are refused too ("exclusive", read by the panel base).
py::dict share_bounds() {
    py::dict info = bounds(0.1, 0, 1);
    info["exclusive"] = py::bool_(true);
    return info;
}

// Builds a dictionary of tab, then setting, then description. The keys are the ones the update
// functions ask for through view_ops::setting, so a renamed key has to change in both places, and
// in connect_dataset where it is listed. The task type decides the metrics, and its list must hold
// at least one, as the first is the default.
py::dict default_settings(py::handle info) {
    py::object task = item(info, "task_type"), target = item(info, "target_name"), features = item(info, "feature_names");
    py::list metrics = metric_list(task);
    py::object str = builtin("str"), flt = builtin("float"), integer = builtin("int");
    py::object first_metric = metrics[0];

    py::dict performance;
    performance["metric"] = spec(first_metric, str, metrics, "Metric");
    performance["residual_feature"] = spec(target, str, prefixed(target, features), "X-Axis:");

    py::dict reliability;
    reliability["alpha"] = spec(py::str("0.9"), flt, bounds(0.1, 0, 1), "Expected Coverage");
    // Expected Coverage is disabled for classification tasks. connect_dataset sets this flag again
    // by the same rule when the data set changes.
    reliability["alpha"]["disabled"] = py::bool_(equals(task, "Classification"));
    reliability["threshold"] = spec(py::str("0.1"), flt, share_bounds(), "Worst Ratio");

    py::dict robustness;
    robustness["perturb_features"] = spec(py::str("All Features"), str, prefixed(py::str("All Features"), features),
                                          "Perturb Features");
    robustness["perturb_method"] = spec(py::str("quantile"), str, texts({"normal", "quantile"}), "Perturb Method");
    robustness["noise_levels"] = spec(py::str("0.1"), flt, bounds(0.1, 0, 10), "Noise Level");
    robustness["threshold"] = spec(py::str("0.1"), flt, share_bounds(), "Worst Ratio");
    robustness["metric"] = spec(first_metric, str, metrics, "Metric");
    robustness["random_state"] = spec(py::str("0"), integer, bounds(1, 0, 10000), "Random State");

    py::list ratios;
    // Formatting to one decimal gives the texts "0.1" to "0.9". Without it, 3 * 0.1 would appear
    // as 0.30000000000000004, and that value would not equal the 0.3 which update_resilience gets
    // when it parses the text.
    for (int i = 1; i <= 9; ++i) ratios.append(py::str("{:.1f}").attr("format")(i * 0.1));
    py::list resilience_methods = texts({"worst-sample", "worst-cluster", "outer-sample", "hard-sample"});
    py::dict resilience;
    resilience["method"] = spec(py::str("worst-sample"), str, resilience_methods, "Method");
    // Kept as text because it is picked from the list above; update_resilience turns it into a
    // number for its lookup.
    resilience["alpha"] = spec(py::str("0.1"), str, ratios, "Worst Ratio");
    resilience["metric"] = spec(first_metric, str, metrics, "Metric");

    py::dict settings;
    settings["performance"] = performance;
    settings["reliability"] = reliability;
    settings["robustness"] = robustness;
    settings["resilience"] = resilience;
    return settings;
}

// ---- the model ----

void load_model(py::handle self) {
    // Looks up the version of the selected name in `related_models`, loads that model and builds a
    // new test suite from it and the current `ds`. Both callers skip this step when nothing is
    // selected, and get_model_select has to have run before it.
    py::object name = self.attr("target_model_select").attr("v_model");
    py::object related = self.attr("related_models");
    if (!contains(related, name))
        qv::raise(PyExc_ValueError, "Select Model: " + std::string(py::repr(name)) +
                                        " is not a model registered on this data set; choose one of " +
                                        std::string(py::repr(self.attr("model_list"))) + ".");
    py::object model = self.attr("model_zoo").attr("load_registered_model")("name"_a = name, "version"_a = item(related, name));
    // The name is rewritten before the model goes to the suite, so the suite receives it with its
    // registered name.
    model.attr("name") = registered_name(model.attr("name"));
    self.attr("target_model") = model;
    self.attr("ts") = global("TestSuite")(self.attr("ds"), "model"_a = model);
}

// ---- construction ----

void construct(qv::Args& a) {
    // Each step feeds the next: the data-set list gives the name that get_model_select relates to,
    // that call fills `model_list`, and load_model then reads the selector's value. The preferred
    // split at the start is "test".
    py::object self = a.self();
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "overflow_y"_a = "visible", "param_dict"_a = a["param_dict"]);
    self.attr("get_dataset_select")("splitted"_a = true);
    self.attr("data_select") = self.attr("get_data_select")("default"_a = "test");
    py::list datasets = self.attr("dataset_list");
    // With no data sets an empty text is passed in place of a name, since indexing the empty list
    // would raise.
    py::object relate = py::len(datasets) > 0 ? py::object(datasets[0]) : py::object(py::str(""));
    self.attr("get_model_select")("relate_data"_a = relate);
    py::list models = self.attr("model_list");
    // With no related model the selector starts at None and load_model is skipped, so this
    // constructor then sets neither `target_model` nor `ts`.
    py::object first = py::len(models) > 0 ? py::object(models[0]) : py::object(py::none());
    self.attr("target_model_select") = v("Select")("class_"_a = "my-2", "required"_a = true, "dense"_a = true,
                                                   "outlined"_a = true, "hide_details"_a = true,
                                                   "label"_a = "Select Model", "items"_a = models, "v_model"_a = first);
    if (!first.is_none()) load_model(self);
    // Default settings are built just when the caller passed None; a catalogue handed in is left
    // as it is.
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
    self.attr("performance_output") = output();
    // For "reliability" this creates reliability_output, reliability_output2, reliability_output3,
    // reliability_dist_shift and reliability_event_id. The attribute names are put together in the
    // same way in three_cards, draw_shift and take_clicked_feature. An event id of None means that
    // no distance chart has been made yet.
    for (const char* tab : {"reliability", "robustness", "resilience"}) {
        std::string base = std::string(tab) + "_output";
        for (const char* suffix : {"", "2", "3"}) self.attr((base + suffix).c_str()) = output();
        self.attr((std::string(tab) + "_dist_shift").c_str()) = py::none();
        self.attr((std::string(tab) + "_event_id").c_str()) = py::none();
    }
    // The table widget is made once; updates replace its rows and headers, so the card that holds
    // it stays valid.
    self.attr("performance_table") = global("QuorvelSimpleTable")("style_"_a = "width: 100%; align-items: center; display: grid;");
}

// ---- shared tab steps ----

using view_ops::split;

// The tab's one Row of cards, stored once its update has returned.
void build_tab(py::handle self, const char* tab, const py::list& cards) {
    // The panel functions call this after their update. An update that raises therefore leaves
    // output_area empty, and the next opening of the tab tries again.
    py::object record = view_ops::tab_record(self, tab);
    record["output_area"] = one(v("Row")("children"_a = cards));
}

bool tab_built(py::handle self, const char* tab) { return py::len(item(view_ops::tab_record(self, tab), "output_area")) > 0; }

// The first two cards hold the distance chart and the density chart at the default card width; the
// third spans all 12 grid columns for the test's own chart. The cards hold the output widgets
// themselves, so a later update redraws them without new cards.
py::list three_cards(py::handle self, const std::string& tab) {
    py::list cards;
    py::object card = self.attr("display_card");
    cards.append(card(self.attr((tab + "_output").c_str()), "padding_y"_a = false));
    cards.append(card(self.attr((tab + "_output2").c_str()), "padding_y"_a = false));
    cards.append(card(self.attr((tab + "_output3").c_str()), "lg"_a = 12, "padding_x"_a = true, "padding_y"_a = false));
    return cards;
}

// {"height": flex_height(cols=2, rows=2), "width": flex_width(**width_kw)}.
py::dict chart_size(py::handle self, const py::dict& width_kw) {
    py::dict size;
    // The height is the one for two columns and two rows whatever the width. Callers choose just
    // the width: cols=2 for the density chart, and an empty dictionary for flex_width's defaults.
    size["height"] = self.attr("flex_height")("cols"_a = 2, "rows"_a = 2);
    size["width"] = qv::call_kw(self.attr("flex_width"), width_kw);
    return size;
}

// A pixel width in figure units of 100 pixels; a text width ("99%") as it is.
py::object figure_units(py::handle width) {
    // A pixel width of 450 becomes 4.5. Text is returned first because a percentage cannot be
    // turned into a number.
    if (py::isinstance<py::str>(width)) return py::reinterpret_borrow<py::object>(width);
    return qv::as_float(width) / py::float_(100.0);
}

// The clock reading makes a new id for each drawing: at a reading of 12.5 the id is
// "distribution_shift12.5". A fresh id keeps a new pair of charts from being linked to an earlier
// drawing.
py::object chart_id() {
    return py::str("distribution_shift") + py::str(py::repr(qv::import("time").attr("time")()));
}

// The error text draw_in left in `area` ("" when there is none).
std::string shown_error(py::handle area) {
    // Looks at the last output alone, which is where an error text ends up. An output without a
    // "text" entry, such as a chart, gives the empty string.
    py::tuple outputs = py::tuple(area.attr("outputs"));
    if (py::len(outputs) == 0) return "";
    py::object last = outputs[py::len(outputs) - 1];
    if (!contains(last, "text")) return "";
    return std::string(py::str(py::str(item(last, "text")).attr("strip")()));
}

void set_overflow_hidden(py::handle document) {
    // A missing style and a style of None are both replaced by a new dictionary; an existing one
    // keeps its other entries.
    if (!contains(document, "style") || item(document, "style").is_none()) document["style"] = py::dict();
    item(document, "style")["overflow"] = py::str("hidden");
}

// Steps a distance tab shares once its test result R is in and its own
// chart S sized: the distance chart over `data_info`, the placeholder with
// the first feature's density chart, S, and the stored copy of R.
void draw_shift(py::handle self, const std::string& tab, py::handle result, py::handle summary, py::handle data_info) {
    // Kept on the panel because take_clicked_feature later picks another feature's density chart
    // from this same object.
    py::object shift = global("DistributionShift")(self.attr("ts"));
    self.attr((tab + "_dist_shift").c_str()) = shift;
    // One id goes to the distance chart, the placeholder figure and the density chart. It ties
    // them together, so a click on a bar finds the figure to redraw; different ids would break
    // that link.
    py::object id = chart_id();
    py::object width = figure_units(self.attr("flex_width")("cols"_a = 2));
    // The distance chart and the placeholder take their size in figure units, so 300 pixels become
    // 3.0. The density document below takes the pixel sizes of chart_size instead.
    py::object height = qv::as_float(self.attr("flex_height")("cols"_a = 2, "rows"_a = 2)) / py::float_(100.0);
    py::tuple size = py::make_tuple(width, height);
    py::dict info;
    info["figsize"] = size;
    info["link_id"] = id;
    py::object distance = shift.attr("distribution_shift")("data_info"_a = data_info, "distance_metric"_a = "PSI",
                                                           "link_id"_a = id, "additional_info"_a = info,
                                                           "figsize"_a = size);
    py::object document = distance.attr("options");
    // The server files clicks under this id, and registration asks for them by it.
    self.attr((tab + "_event_id").c_str()) = item(item(document, "event"), "event_id");

    view_ops::draw_in(self.attr((tab + "_output").c_str()), [&]() -> py::object {
        set_overflow_hidden(document);
        return vistrel_plot(document);
    });
    // Doubles as a flag: draw_in keeps an exception inside its area, so the code after it can tell
    // a failed pick just by this variable still being None.
    py::object density = py::none();
    view_ops::draw_in(self.attr((tab + "_output2").c_str()), [&]() -> py::object {
        // The empty figure with the shared id is shown before the density chart that is drawn into
        // it.
        qv::import_from("vistrel", "Figure")("chart_id"_a = id, "figsize"_a = size).attr("show")();
        py::object first = item(item(distance.attr("value"), "features"), 0);
        density = item(item(shift.attr("options_all"), "density"), first);
        py::dict width_kw("cols"_a = 2);
        density["figsize"] = chart_size(self, width_kw);
        density["link_id"] = id;
        set_overflow_hidden(density);
        return vistrel_plot(density);
    });
    view_ops::draw_in(self.attr((tab + "_output3").c_str()), [&]() -> py::object { return vistrel_plot(summary); });
    // Tested after the third area is drawn, so the test's own chart appears even when the density
    // pick failed. The raise comes before the record is written, which keeps the previous result.
    // An error after the pick, while plotting for instance, shows its text but does not stop the
    // result from being stored.
    if (density.is_none())
        qv::raise(PyExc_RuntimeError, "The " + tab + " tab could not pick the first feature's density chart (" +
                                          shown_error(self.attr((tab + "_output2").c_str())) +
                                          "); its previous result is kept.");
    // The stored copy carries three charts under fixed keys in place of the test's single chart.
    // take_clicked_feature replaces the entry "distribution_shift" by that key.
    py::dict options;
    options["summary"] = summary;
    options["distance"] = document;
    options["distribution_shift"] = density;
    py::object stored = base::copy_result(result);
    stored.attr("options") = options;
    view_ops::tab_record(self, tab.c_str())["latest_result"] = stored;
}

// The test's own chart, sized for one column across the page.
py::object sized_summary(py::handle self, py::handle result) {
    // The empty dictionary leaves the width to flex_width's defaults, as this chart stands in a
    // full-width card.
    py::object summary = result.attr("options");
    summary["figsize"] = chart_size(self, py::dict());
    return summary;
}

// The Worst Ratio of a distance tab, a share of the samples above 0 and
// below 1: at 0 or 1 (or beyond) one of the two groups the distance chart
// compares is empty, so the value is refused before the test runs.
py::object worst_ratio(py::handle self, const char* tab) {
    // The number is used for the check alone; the setting is returned as it was read. With 0.1 the
    // check passes, while 0, 1 and 1.5 are refused.
    py::object ratio = view_ops::setting(self, tab, "threshold");
    double share = qv::as_float(ratio).cast<double>();
    // The finite test is needed for NaN, which compares false with both bounds and would otherwise
    // pass.
    if (!std::isfinite(share) || share <= 0 || share >= 1)
        qv::raise(PyExc_ValueError, "Worst Ratio: " + view_ops::repr_text(ratio) +
                                        " is not taken; enter a number above 0.0 and below 1.0 in the settings.");
    return ratio;
}

// ---- performance ----

void update_performance(py::handle self) {
    py::object ts = self.attr("ts");
    py::object accuracy = ts.attr("diagnose_accuracy_table")("test_dataset"_a = split(self));
    // Moves the row labels into a first column called "index", so that they are part of the row
    // values sent to the widget.
    py::object table = accuracy.attr("table").attr("rename_axis")("index").attr("reset_index")();
    py::object rows = table.attr("round")(6).attr("values").attr("tolist")();
    py::object widget = self.attr("performance_table");
    widget.attr("desserts") = rows;
    // The label column gets a blank heading, so the loop starts at 1: columns index, A, B give the
    // headers "", A, B. The count has to match the row length, which includes the labels.
    py::list headers = one(py::str(""));
    py::list columns = builtin("list")(table.attr("columns"));
    for (py::ssize_t i = 1; i < static_cast<py::ssize_t>(py::len(columns)); ++i) headers.append(columns[i]);
    widget.attr("headers") = headers;

    // Set inside the drawing step, so that an error of the analysis shows in the output area, and
    // read afterwards as the sign of success. The accuracy table above has been renewed by then,
    // whether or not the analysis works.
    py::object residual = py::none();
    view_ops::draw_in(self.attr("performance_output"), [&]() -> py::object {
        residual = ts.attr("diagnose_residual_analysis")("features"_a = view_ops::setting(self, "performance", "residual_feature"),
                                                         "dataset"_a = split(self));
        return vistrel_plot(sized_summary(self, residual));
    });
    if (residual.is_none())
        qv::raise(PyExc_RuntimeError, "The residual analysis failed (" + shown_error(self.attr("performance_output")) +
                                          "); the performance tab keeps its previous result.");
    // The stored table has full precision: round(6) returned a new table for display and left this
    // one as it was.
    py::object stored = base::copy_result(residual);
    stored.attr("table") = table;
    view_ops::tab_record(self, "performance")["latest_result"] = stored;
}

void performance_panel(py::handle self) {
    // A built tab is left as it is; renewing its content is the job of the update function. The
    // update runs before build_tab so that a failure leaves the tab unbuilt.
    if (tab_built(self, "performance")) return;
    py::object card = self.attr("display_card");
    py::list cards;
    cards.append(card(self.attr("performance_table"), "lg"_a = 12, "padding_y"_a = false));
    cards.append(card(self.attr("performance_output"), "lg"_a = 12, "padding_x"_a = true, "padding_y"_a = false));
    update_performance(self);
    build_tab(self, "performance", cards);
}

// ---- reliability ----

void update_reliability(py::handle self) {
    // The arguments are evaluated before the call, so a refused Worst Ratio raises without running
    // the test. The test takes the miscoverage, not the coverage: the default Expected Coverage of
    // 0.9 becomes an alpha of 0.1.
    py::object result = self.attr("ts").attr("diagnose_reliability")(
        "train_dataset"_a = split(self), "test_dataset"_a = split(self),
        "width_threshold"_a = worst_ratio(self, "reliability"),
        "alpha"_a = miscoverage(view_ops::setting(self, "reliability", "alpha")));
    py::object summary = sized_summary(self, result);
    // This test has its data_info directly under the result's value, while the robustness and
    // resilience results have one for each level or ratio.
    draw_shift(self, "reliability", result, summary, item(result.attr("value"), "data_info"));
}

// Follows the same order as the other tabs: guard, cards, update, then build_tab. The cards can be
// made first because they refer to output widgets that exist since construction.
void reliability_panel(py::handle self) {
    if (tab_built(self, "reliability")) return;
    py::list cards = three_cards(self, "reliability");
    update_reliability(self);
    build_tab(self, "reliability", cards);
}

// ---- robustness ----

void update_robustness(py::handle self) {
    const char* tab = "robustness";
    // Runs one test over several noise levels derived from the single Noise Level setting; the
    // summary chart covers the whole result, while the distance chart shows one level.
    py::object result = self.attr("ts").attr("diagnose_robustness")(
        "dataset"_a = split(self), "threshold"_a = worst_ratio(self, tab),
        "perturb_features"_a = view_ops::setting(self, tab, "perturb_features"),
        "perturb_method"_a = view_ops::setting(self, tab, "perturb_method"),
        "noise_levels"_a = noise_levels(view_ops::setting(self, tab, "noise_levels")),
        "metric"_a = view_ops::setting(self, tab, "metric"),
        "random_state"_a = view_ops::setting(self, tab, "random_state"));
    py::object summary = sized_summary(self, result);
    py::object value = result.attr("value");
    // The result's value is keyed by noise level, and the first key is taken by position. No
    // number has to be matched, unlike in update_resilience.
    py::object first_level = item(builtin("list")(value), 0);
    draw_shift(self, tab, result, summary, item(item(value, first_level), "data_info"));
}

void robustness_panel(py::handle self) {
    if (tab_built(self, "robustness")) return;
    py::list cards = three_cards(self, "robustness");
    update_robustness(self);
    build_tab(self, "robustness", cards);
}

// ---- resilience ----

void update_resilience(py::handle self) {
    const char* tab = "resilience";
    // The Worst Ratio is not passed to the test. The result holds an entry for each of several
    // fractions, and the setting picks the one whose samples the distance chart compares.
    py::object result = self.attr("ts").attr("diagnose_resilience")("dataset"_a = split(self),
                                                                    "method"_a = view_ops::setting(self, tab, "method"),
                                                                    "metric"_a = view_ops::setting(self, tab, "metric"));
    py::object summary = sized_summary(self, result);
    py::object ratio = view_ops::setting(self, tab, "alpha");
    py::object value = result.attr("value");
    // The text is parsed to a float because the result's keys are numbers: "0.3" has to equal a
    // key exactly.
    py::object key = builtin("float")(ratio);
    // A ratio without an entry is refused before anything is drawn, and the message lists the keys
    // that the result does have.
    if (!contains(value, key))
        qv::raise(PyExc_ValueError, "Worst Ratio: " + std::string(py::repr(ratio)) +
                                        " is not a fraction the resilience test reports (it reports " +
                                        std::string(py::repr(builtin("list")(value))) + "); choose one of those.");
    // Just this entry goes to the distance chart, so a new Worst Ratio changes the compared
    // samples while `summary` still shows the whole test.
    draw_shift(self, tab, result, summary, item(item(value, key), "data_info"));
}

void resilience_panel(py::handle self) {
    if (tab_built(self, "resilience")) return;
    py::list cards = three_cards(self, "resilience");
    update_resilience(self);
    build_tab(self, "resilience", cards);
}

// ---- registration ----

// The tab's stored result with the density chart of the feature last
// clicked on its distance chart, when the chart server recorded one.
void take_clicked_feature(py::handle self, const std::string& tab) {
    // Works on a copy and writes it to the record as the last step, so a failed lookup in between
    // leaves the record's entry in place.
    py::object record = view_ops::tab_record(self, tab.c_str());
    py::object copy = base::copy_result(item(record, "latest_result"));
    py::object event_id = self.attr((tab + "_event_id").c_str());
    // Without a drawn distance chart or a stored result there is nothing to adapt. The same holds
    // below when no click was recorded: the density chart of the first feature then stays in the
    // result.
    if (event_id.is_none() || copy.is_none()) return;
    py::object clicks = qv::import_from("vistrel.render.local_server.utils", "get_resource")(event_id);
    if (!contains(clicks, "selected")) return;
    py::object feature = item(clicks, "selected");
    // The density charts are kept by feature name, so the clicked name is the key. The object is
    // the one that draw_shift stored for the tab's latest distance chart.
    py::object chart = item(item(self.attr((tab + "_dist_shift").c_str()).attr("options_all"), "density"), feature);
    py::object inputs = copy.attr("inputs");
    // A result may carry no inputs, so a dictionary is made before the feature is noted in it.
    if (inputs.is_none()) {
        inputs = py::dict();
        copy.attr("inputs") = inputs;
    }
    inputs["feature"] = feature;
    copy.attr("options")["distribution_shift"] = chart;
    record["latest_result"] = copy;
}

void register_test(py::handle self) {
    // The performance tab is left out because it has no distance chart to click. This runs before
    // register_test_general so that the registered results already carry the clicked features.
    for (const char* tab : {"resilience", "reliability", "robustness"}) take_clicked_feature(self, tab);
    self.attr("register_test_general")();
}

// ---- the selectors ----

void connect_model(py::handle self) {
    // Loading comes first because the tabs are computed with the `ts` that load_model creates.
    // connect_dataset ends with this same step.
    if (!self.attr("target_model_select").attr("v_model").is_none()) load_model(self);
    self.attr("initialize_panel")();
}

void connect_dataset(py::handle self, py::handle data) {
    // When the lookup gives no registered name, nothing is loaded and the settings are renewed
    // from the present `ds`.
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    py::object ds = self.attr("ds");
    // Read after the load, as the metrics, target and features must belong to the new set. A
    // change from regression to classification, for example, replaces the metric choices in three
    // tabs.
    py::list metrics = metric_list(ds.attr("task_type"));
    bool classification = equals(ds.attr("task_type"), "Classification");
    py::object target = ds.attr("target_feature_name");
    py::object features = ds.attr("feature_names");
    // Renews the settings whose choices depend on the data set. Thresholds, methods and noise
    // levels have fixed choices or bounds, so they are not listed here; a new setting built from
    // features or metrics has to be added.
    set_choices(self, "performance", "metric", metrics, metrics[0]);
    set_choices(self, "performance", "residual_feature", prefixed(target, features), target);
    set_choices(self, "robustness", "metric", metrics, metrics[0]);
    set_choices(self, "robustness", "perturb_features", prefixed(py::str("All Features"), features), py::str("All Features"));
    set_choices(self, "resilience", "metric", metrics, metrics[0]);
    item(item(self.attr("param_dict"), "reliability"), "alpha")["disabled"] = py::bool_(classification);
    // The catalogue is complete before sort_out_param runs, and the setting widgets are refreshed
    // after it, so they show the new choices.
    self.attr("sort_out_param")();
    for (const char* tab : {"performance", "robustness", "resilience", "reliability"})
        self.attr("refresh_setting_widgets")(tab);
    refill_splits(self);
    // Renews `model_list` for the new data set. This has to come before the model is loaded,
    // because load_model refuses a name that is not among the related models.
    self.attr("get_model_select")("relate_data"_a = name);
    py::list models = self.attr("model_list");
    py::object selector = self.attr("target_model_select");
    selector.attr("items") = models;
    // Takes the first related model, or None when the list is empty; connect_model then skips the
    // loading.
    selector.attr("v_model") = py::len(models) > 0 ? py::object(models[0]) : py::object(py::none());
    connect_model(self);
}

py::object show_panel(py::handle self) {
    // The bound method register_test is handed over as the action for registration, so the
    // drawer's button runs it on this panel.
    py::object container = view_ops::register_container(global, self, self.attr("register_test"));
    py::list selectors = view_ops::widgets(self, {"dataset_select", "data_select", "target_model_select"});
    py::object drawer = self.attr("navigator")("title"_a = "Model Test", "tab_area"_a = true, "select_list"_a = selectors,
                                               "custom_widgets"_a = one(container));
    self.attr("panel_template")(drawer);
    self.attr("initialize_panel")();
    // Attached after the first initialize_panel, so values set during the build do not start a
    // second computation. Left is the panel's widget attribute, right the handler's name in
    // define_handlers.
    view_ops::on_change(handler, self,
                        {{"selected_item", "_switch_btn"}, {"dataset_select", "_connect_dataset"},
                         {"data_select", "_connect_data"}, {"target_model_select", "_connect_model"}});
    return self.attr("whole_panel");
}

// The base class is imported from Python at run time and supplies what the functions above call on
// `self` without defining it here, such as display_card, flex_width and initialize_panel.
void define_panel(qv::Module& m) {
    py::object base_class = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("ModelTestPanel", py::make_tuple(base_class), "Panel for testing model");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get whole model test panel");
    c.method("register_test", "self", [](qv::Args& a) { register_test(a.self()); },
             "Registers every tab's latest result in the workspace's test suite; a distance tab's result carries "
             "the density chart of the feature last clicked on its distance chart (its inputs name it under "
             "\"feature\").");
    c.method("_performance_panel", "self", [](qv::Args& a) { performance_panel(a.self()); },
             "Builds the accuracy table and residual chart cards and runs the first update, unless built.");
    c.method("_update_performance", "self", [](qv::Args& a) { update_performance(a.self()); },
             "Scores the model on 'train' and the selected split and draws the residuals against the X-Axis.");
    c.method("_reliability_panel", "self", [](qv::Args& a) { reliability_panel(a.self()); },
             "Builds the tab's three cards and runs the first update, unless built.");
    c.method("_update_reliability", "self", [](qv::Args& a) { update_reliability(a.self()); },
             "Runs the reliability test on the selected split (alpha = 1 - Expected Coverage, exactly) and draws "
             "its distance, density and reliability charts.");
    c.method("_robustness_panel", "self", [](qv::Args& a) { robustness_panel(a.self()); },
             "Builds the tab's three cards and runs the first update, unless built.");
    c.method("_update_robustness", "self", [](qv::Args& a) { update_robustness(a.self()); },
             "Runs the robustness test at the noise levels x, 2x, 3x, 4x (exact decimals of Noise Level x) and "
             "draws its distance, density and summary charts.");
    c.method("_resilience_panel", "self", [](qv::Args& a) { resilience_panel(a.self()); },
             "Builds the tab's three cards and runs the first update, unless built.");
    c.method("_update_resilience", "self", [](qv::Args& a) { update_resilience(a.self()); },
             "Runs the resilience test and draws the distance chart of the Worst Ratio's samples, its density "
             "chart and the test's chart.");
    c.build(m);
}

// The handlers take the panel as their first argument and keep no state of their own.
// _connect_model has defaults for the other three, so it can be called with the panel alone.
void define_handlers(qv::Module& m) {
    m.def("_switch_btn", "panel, widget, event, data",
          [](qv::Args& a) { a["panel"].attr("switch_tab_general")(a["data"]); },
          "The tab list's change handler: opens the chosen tab.");
    m.def("_connect_dataset", "panel, widget, event, data", [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's change handler: loads the set, resets every setting to its new default, "
          "refills the split and model selectors, loads the first related model and recomputes every tab.");
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { a["panel"].attr("initialize_panel")(); },
          "The split selector's change handler: recomputes every tab on the chosen split.");
    m.def("_connect_model", "panel, widget=None, event=None, data=None", [](qv::Args& a) { connect_model(a["panel"]); },
          "The model selector's change handler: loads the chosen model (none chosen keeps the previous one) and "
          "recomputes every tab.");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The model test panel: performance, reliability, robustness and resilience of one registered model.");
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.bind_from("quorvel.dashboard.panels.component", "register_btn_popup");
    m.bind_from("quorvel.dashboard.panels.component", "custom_widgets_container");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelSimpleTable");
    m.bind_from("quorvel.dashboard.utils.distribution_shift", "DistributionShift");
    // The class LocalTestSuite is bound under the shorter name TestSuite, which is the name
    // load_model looks up.
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    m.bind_from("quorvel.utils.constants", "REGRESSION_METRICS");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION_METRICS");
    define_handlers(m);
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::test_panel
