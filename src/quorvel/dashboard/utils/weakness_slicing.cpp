// WeaknessSlicing: the worker behind the weakness slicing panel. It binds one
// data set and one target model, runs one of four slicing tests
// ("performance", "overfit", "reliability", "robustness") through its own
// test suite, optionally compares further models on the same slices feature
// by feature, and keeps the settings and results of its last run. From them
// it draws the marginal chart of a segment (alone or against a second
// feature), the multi-model chart of a segment and the distribution shift
// between a segment and the other rows of its split, whose bars open the
// two-feature drill-down chart (`plot_2d`, run on the chart server's thread).
//
// Stored results are deep-copied before a chart is edited, so the suite's
// cache keeps its own documents. Every use of a test suite holds the
// process's work lock, as chart call-backs and the explainability views do
// (its wait releases the GIL), so a click
// served on the chart server's thread never runs a suite, its caches and
// models at the same time as the notebook's thread.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/base.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"
#include "quorvel/dashboard/utils/click_input.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"

#include <string>

namespace quorvel::dashboard::utils::weakness_slicing {

// Construction builds one test suite and two tables keyed by weakness type: the suite operation to
// run and the split keyword it takes. `slicing_diagnose` picks from both, runs the test, then
// stores its settings and `result`; with further models it also fills `compare_results`. The chart
// methods read that stored state, so a run has to come first: they find a segment's row in the
// result table, take its label and look that label up among the bars of a copied chart. The
// two-feature view runs the suite again with the stored settings. The click path takes its
// settings from the record passed with the click, but still reads the segment label from the
// runner's current result.
constexpr qv::ThisModule self_module{"quorvel.dashboard.utils.weakness_slicing"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;

// Opaque colour of marked bars, also used for the overlay in `plot_marginal`.
constexpr const char* kHighlight = "#ff7f0e";
// The same orange with an alpha byte: b3 is 179 of 255, about 70 percent opaque, so the left bars
// show through the overlay of the click chart.
constexpr const char* kOverlayClick = "#ff7f0eb3";
// Limits the drawn bars of the distribution shift chart; the returned value still holds the
// distances that are not drawn.
constexpr int kShownBars = 10;

using panels::view_ops::builtin;
using panels::view_ops::repr_text;
using panels::base::copy_result;
using panels::view_ops::locked;

// ---- weakness types ----

struct Kind {
    const char* type;       // weakness type
    const char* single;     // single-model operation of the suite
    const char* compare;    // comparison operation
    // Either a keyword name that is passed on as it stands, or "test_train_dataset", which
    // `put_split` turns into two keywords.
    const char* split_key;  // value of dataset_keys
};

// The table drives both the checks and the dispatch: `type` is the key of `ts_func` and
// `dataset_keys`, and `single` and `compare` are looked up by name on a suite. The row order is
// also the order in which an error message lists the choices.
constexpr Kind kKinds[] = {
    {"performance", "diagnose_slicing_accuracy", "compare_slicing_accuracy", "dataset"},
    {"overfit", "diagnose_slicing_overfit", "compare_slicing_overfit", "test_dataset"},
    {"reliability", "diagnose_slicing_reliability", "compare_slicing_reliability", "test_train_dataset"},
    {"robustness", "diagnose_slicing_robustness", "compare_slicing_robustness", "dataset"},
};

py::list kind_names() {
    py::list names;
    for (const Kind& k : kKinds) names.append(py::str(k.type));
    return names;
}

// Returns a reference into the constant table, so it stays valid for the life of the program. A
// value that is not a string skips the comparison and gets the same ValueError as an unknown name;
// `what` opens the message.
const Kind& kind_of(py::handle type, const char* what) {
    if (py::isinstance<py::str>(type))
        for (const Kind& k : kKinds)
            if (equals(type, k.type)) return k;
    qv::raise(PyExc_ValueError, std::string(what) + " must be one of " + repr_text(kind_names()) + " (it is " +
                                    repr_text(type) + ").");
    throw;  // unreachable
}

// The split keywords of a weakness type: "test_train_dataset" stands for
// the pair test_dataset and train_dataset, both the split.
void put_split(py::dict& kw, py::handle split_key, py::handle split) {
    // With the split "test", reliability gets test_dataset="test" and train_dataset="test", while
    // overfit gets just test_dataset="test".
    if (equals(split_key, "test_train_dataset")) {
        kw["test_dataset"] = split;
        kw["train_dataset"] = split;
    } else {
        kw[py::str(split_key)] = split;
    }
}

// ---- shared reads ----

void require_run(py::handle self, const char* op) {
    // The constructor sets `result` to None and a run replaces it once its test has returned, so
    // None means that no run has succeeded yet.
    if (self.attr("result").is_none())
        qv::raise(PyExc_RuntimeError, std::string(op) +
                                          ": there is no slicing result yet; call slicing_diagnose() first.");
}

// Read afresh from the data set at each call, so a change of the active features after a run is
// seen; that is why the chart methods check names again.
py::list feature_names(py::handle self) { return builtin("list")(self.attr("dataset").attr("feature_names")); }

// The type of an active feature; any other name is refused with the names
// it takes.
py::object feature_type(py::handle self, py::handle feature, const char* arg) {
    // The membership test and the index below use this one list, so the position found belongs to
    // the names that were checked.
    py::list names = feature_names(self);
    if (!contains(names, feature))
        qv::raise(PyExc_ValueError, std::string(arg) + " " + repr_text(feature) +
                                        " is not an active feature of the data set; choose one of " +
                                        repr_text(names) + ".");
    // `feature_types` is read as parallel to `feature_names`: the type at a position belongs to
    // the name at the same position.
    return item(builtin("list")(self.attr("dataset").attr("feature_types")), names.attr("index")(feature));
}

// Row `segment_id` of the last run's table (by row label).
py::object segment_row(py::handle self, py::handle segment_id, const char* op) {
    py::object table = self.attr("result").attr("table");
    if (!contains(table.attr("index"), segment_id))
        qv::raise(PyExc_ValueError, std::string(op) + ": segment_id " + repr_text(segment_id) +
                                        " is not a row of the slicing table, whose rows are 0 to " +
                                        std::to_string(py::len(table.attr("index")) - 1) + ".");
    // `loc` selects by row label, which matches the membership test on the index above.
    return table.attr("loc")[segment_id];
}

// The segment label is the link between the result table and the charts: callers pass it to
// `label_position` to find the bar to mark.
py::object segment_label(py::handle self, py::handle segment_id, const char* op) {
    return item(segment_row(self, segment_id, op), "Segment");
}

// Position of `label` (as text) among the bar labels of `series`.
py::object label_position(py::handle series, py::handle label, const char* op) {
    py::list labels = builtin("list")(item(series, "x_value"));
    // The label is turned into text because the bars carry text; a segment value of another type
    // still matches if its text form is the same.
    py::str text = py::str(label);
    if (!contains(labels, text))
        qv::raise(PyExc_ValueError, std::string(op) + ": the segment " + repr_text(text) +
                                        " is not among the bars of the chart " + repr_text(labels) + ".");
    // Callers use this position as an index into the series' "data", so "x_value" and "data" have
    // to run in parallel.
    return labels.attr("index")(text);
}

// Changes the bar's record in place. A missing or None style is replaced by a new dictionary
// first; an existing one keeps its other entries and gets a new colour.
void paint(py::handle data_item, const char* colour) {
    if (!contains(data_item, "itemStyle") || item(data_item, "itemStyle").is_none())
        data_item["itemStyle"] = py::dict();
    item(data_item, "itemStyle")["color"] = colour;
}

// Browser code that shortens an interval label to its midpoint. For "[0.10, 0.30)" it splits at
// the comma, drops the leading "[" and the trailing ")", and shows (0.10 + 0.30) / 2 as "0.20". A
// label without a comma has no second part and would make the script fail, so callers set it just
// for numerical features.
py::dict interval_formatter() {
    return py::dict("arguments"_a = "value,index",
                    "body"_a = "return ((parseFloat(value.split(',')[0].slice(1))+parseFloat(value.split(',')[1]."
                               "slice(0,-1)))/2).toFixed(2);");
}

// Returns the axis record inside `options`, not a copy, so a caller's change lands in the chart.
py::object axis(py::handle options, const char* which, py::ssize_t idx) { return item(item(options, which), idx); }
py::object last_of(py::handle list) { return item(list, py::len(list) - 1); }

// Expects the axis to have an "axisLabel" record already; it overwrites the rotation and the width
// there and leaves the other entries.
void label_upright(py::handle axis_record) {
    py::object label = item(axis_record, "axisLabel");
    label["rotate"] = 0;
    label["width"] = py::none();
}

// Takes the first two entries without converting them, so sizes given as text pass through
// unchanged. `check_figsize` has to run before this on sizes that come from a caller.
py::dict pixel_size(py::handle figsize) {
    return py::dict("width"_a = item(figsize, 0), "height"_a = item(figsize, 1));
}

// ---- the two-feature chart (plot_marginal's second view and plot_2d) ----

// The cell size of a two-feature record: "Size", else train plus test size.
py::object record_size(py::handle record) {
    if (contains(record, "Size")) return item(record, "Size");
    // Records of tests that compare two splits carry one size for each: a train-Size of 80 and a
    // test-Size of 20 give a cell size of 100.
    if (contains(record, "train-Size") && contains(record, "test-Size"))
        return item(record, "train-Size") + item(record, "test-Size");
    qv::raise(PyExc_KeyError, "a two-feature slicing record has neither \"Size\" nor \"train-Size\" and "
                              "\"test-Size\": " + repr_text(record));
    throw;
}

// Second-feature segment label (text) to the count of samples in its cell
// with the chosen segment `range_` of the first feature; 0 where none.
py::dict cell_counts(py::handle records, py::handle feature, py::handle feature2, py::handle range_) {
    // `seg_dict` collects the second feature's labels with 0, `count_dict` the sizes that belong
    // to the chosen segment. With cells (a1, b1) of size 5, (a2, b1) of size 7 and (a2, b2) of
    // size 3 and the segment a1, the result is b1: 5 and b2: 0.
    py::dict seg_dict, count_dict;
    for (py::handle record : records) {
        const char *own = nullptr, *other = nullptr;
        // A record may name the pair in either order. `own` becomes the segment field of `feature`
        // and `other` that of `feature2`, so the rest of the loop need not know which order it
        // met.
        if (equals(item(record, "Feature1"), feature) && equals(item(record, "Feature2"), feature2)) {
            own = "Segment1";
            other = "Segment2";
        } else if (equals(item(record, "Feature2"), feature) && equals(item(record, "Feature1"), feature2)) {
            own = "Segment2";
            other = "Segment1";
        } else {
            // A record about another pair of features adds neither a label nor a count.
            continue;
        }
        // Keyed by text, because the overlay looks the counts up by the text of the bar labels.
        py::str label = py::str(item(record, other));
        if (!contains(seg_dict, label)) seg_dict[label] = 0;
        // The chosen segment is compared as the value it is, not as text, so `range_` has to have
        // the same form as the record's segment field.
        if (equals(item(record, own), range_)) count_dict[label] = record_size(record);
    }
    // The counts replace the zeros of their labels; labels without a cell in the chosen segment
    // keep 0.
    for (auto entry : count_dict) seg_dict[entry.first] = entry.second;
    return seg_dict;
}

// Marks the chosen segment's bottom bar and lays its cell counts over the
// left bars: each left bar takes the count of its own label (0 when the
// chosen segment has no sample there).
void overlay_segment(py::handle options, py::handle records, py::handle feature, py::handle feature2,
                     py::handle range_, const char* overlay_colour, const char* op) {
    py::dict seg_dict = cell_counts(records, feature, feature2, range_);
    // Positions matter here: series 1 holds the left bars and series 2 the bottom bars. The
    // overlay is appended at the end, so these positions stay as they are.
    py::object series = item(options, "series");
    py::object bottom = item(series, 2);
    // Refuses with a ValueError when the chart has no bar for the segment, which can happen if its
    // bins differ from those of the run that filled the table.
    paint(item(item(bottom, "data"), label_position(bottom, range_, op)), kHighlight);
    py::object left = item(series, 1);
    // A gap of minus the full bar width makes ECharts draw the two bar series on top of each
    // other; otherwise they would stand side by side. It is set before the copy, so both series
    // carry it.
    left["barGap"] = "-100%";
    // A deep copy, because the loop below rewrites values and colours that would otherwise be
    // those of the left bars too.
    py::object overlay = qv::import("copy").attr("deepcopy")(left);
    py::list labels = builtin("list")(item(overlay, "x_value"));
    // `k` walks the labels in step with the data items, so each item is matched to its label by
    // position.
    py::ssize_t k = 0;
    for (py::handle data_item : item(overlay, "data")) {
        py::str label = py::str(item(labels, k++));
        // A label that appeared in no record of the pair has no entry at all, so it also gets 0.
        py::object count = contains(seg_dict, label) ? item(seg_dict, label) : py::object(py::int_(0));
        // Entry 0 of a bar's value is its length along the count axis; the other entries keep the
        // bar's place.
        item(data_item, "value")[py::int_(0)] = qv::as_float(count);
        paint(data_item, overlay_colour);
    }
    // Appended last, so that ECharts paints it over the left bars.
    series.attr("append")(overlay);
}

// Works on fixed axis positions: x axis 1 counts the samples of the left bars, y axis 1 carries
// the second feature's labels and x axis 2 those of the first. Each label axis gets the midpoint
// formatter by the type of its own feature.
void two_feature_axes(py::handle options, py::handle first_type, py::handle feature2_type) {
    py::object count_axis = axis(options, "xAxis", 1);
    count_axis["splitNumber"] = 2;
    // Starting at zero keeps the bar lengths proportional to the counts, so the overlay can be
    // compared with the bar beneath it.
    count_axis["min"] = 0;
    if (equals(feature2_type, "numerical")) item(axis(options, "yAxis", 1), "axisLabel")["formatter_func"] = interval_formatter();
    if (equals(first_type, "numerical")) item(axis(options, "xAxis", 2), "axisLabel")["formatter_func"] = interval_formatter();
    label_upright(axis(options, "xAxis", 2));
    py::object scale = item(options, "visualMap");
    scale["left"] = "88%";
    scale["itemWidth"] = 15;
    // Replaces the whole text style; a font size of 0 leaves the colour scale without visible
    // texts.
    scale["textStyle"] = py::dict("fontSize"_a = 0);
}

// With `containLabel` off, ECharts applies the margins to the plotting area itself instead of
// shrinking it to make room for the axis labels. Grids 0 and 1 must both exist.
void no_contained_labels(py::handle options) {
    for (int i : {0, 1}) item(item(options, "grid"), i)["containLabel"] = false;
}

// Adds the setting to an existing style and creates the style when it is missing or None.
void hidden_overflow(py::handle options) {
    if (!contains(options, "style") || item(options, "style").is_none()) options["style"] = py::dict();
    item(options, "style")["overflow"] = "hidden";
}

void check_figsize(py::handle figsize, const char* op) {
    // A string is refused explicitly because it also counts as a sequence: "800" would pass the
    // length test and give the width "8" and the height "0". Longer sequences pass, and their
    // further entries are ignored.
    if (!py::isinstance<py::sequence>(figsize) || py::isinstance<py::str>(figsize) || py::len(figsize) < 2)
        qv::raise(PyExc_TypeError, std::string(op) + ": figsize takes a pair (width, height) (it is " +
                                       repr_text(figsize) + ").");
}

// ---- slicing_diagnose ----

// The slicing tests check `bins` themselves; what they never see (the
// weakness type, the split's type, the comparison list) is checked here.

py::object default_features(py::handle self) {
    // Each name is wrapped in a tuple of its own, so the names "a" and "b" become (("a",),
    // ("b",)): two slices of one feature each, not one slice of two.
    py::list slices;
    for (py::handle name : feature_names(self)) slices.append(py::make_tuple(name));
    return builtin("tuple")(slices);
}

// None and an empty sequence both give an empty list, which the caller takes as "no comparison". A
// single model that is not in a list is refused here, and a tuple is copied into a list.
py::list compared_list(py::handle compared) {
    if (compared.is_none()) return py::list();
    if (!py::isinstance<py::list>(compared) && !py::isinstance<py::tuple>(compared))
        qv::raise(PyExc_TypeError, "slicing_diagnose: compared_models takes a list of fitted models or None (it is " +
                                       qv::type_name(compared) + ").");
    return builtin("list")(compared);
}

void check_run_arguments(qv::Args& a) {
    // Called for its check alone; the caller looks the row up again after the other arguments have
    // passed.
    kind_of(a["metric"], "slicing_diagnose: metric (the weakness type)");
    if (!py::isinstance<py::str>(a["dataset"]))
        qv::raise(PyExc_TypeError, "slicing_diagnose: dataset takes the name of a data split, e.g. \"test\" (it is " +
                                       repr_text(a["dataset"]) + ").");
    // Checks the type but not the name, so an unknown method name goes on to the slicing test.
    if (!py::isinstance<py::str>(a["method"]))
        qv::raise(PyExc_TypeError, "slicing_diagnose: method takes \"uniform\", \"quantile\", \"auto-xgb1\" or "
                                   "\"auto\" (it is " + repr_text(a["method"]) + ").");
    py::object pm = a["performance_metric"];
    if (!pm.is_none() && !py::isinstance<py::str>(pm))
        qv::raise(PyExc_TypeError, "slicing_diagnose: performance_metric takes a metric name or None (it is " +
                                       repr_text(pm) + ").");
}

void slicing_diagnose(qv::Args& a) {
    py::object self = a.self();
    // Runs before the suite or the stored state is touched, so a refused argument leaves the
    // previous run in place.
    check_run_arguments(a);
    const Kind& kind = kind_of(a["metric"], "slicing_diagnose: metric");
    py::list compared = compared_list(a["compared_models"]);
    py::list models;
    if (!compared.empty()) {
        // The target model goes first, so it also leads the comparison suite's models.
        models.append(self.attr("estimator"));
        for (py::handle m : compared) models.append(m);
        // Done before the single-model test, so that refused names cost no run and change no
        // stored setting.
        testsuite::compare::compare_steps::distinct_model_names(models);
    }
    py::object features = a["features"].is_none() ? default_features(self) : a["features"];
    // The resolved name is also what gets stored, so a later two-feature view runs with
    // "auto-xgb1" and does not meet the alias.
    py::object method = equals(a["method"], "auto") ? py::object(py::str("auto-xgb1")) : a["method"];
    py::object split = a["dataset"], bins = a["bins"], pm = a["performance_metric"];

    // These keywords serve the single-model test and then the comparisons, which replace just the
    // "features" entry.
    py::dict kw;
    kw["features"] = features;
    kw["method"] = method;
    put_split(kw, item(self.attr("dataset_keys"), kind.type), split);
    kw["bins"] = bins;
    kw["metric"] = pm;
    // The reliability operations are called without a `metric` keyword. The entry was set just
    // above, so the deletion finds it; this order has to stay.
    if (equals(a["metric"], "reliability")) PyDict_DelItemString(kw.ptr(), "metric");

    // An exception from the test leaves the method here, before the assignments below.
    py::object result = locked([&] { return qv::call_kw(item(self.attr("ts_func"), kind.type), kw); });
    // The settings and the result change together, once the test has returned.
    self.attr("method") = method;
    // `dataset_` is the name of the split; `dataset` without the underscore is the data set object
    // itself.
    self.attr("dataset_") = split;
    self.attr("bins") = bins;
    // The names cross here: `metric` on the object is the weakness type, while the value the tests
    // call `metric` is stored as `performance_metric`.
    self.attr("metric") = a["metric"];
    self.attr("performance_metric") = pm;
    self.attr("result") = result;
    if (compared.empty()) return;

    py::dict comparisons;
    // The lock is held from building the suite to the last feature, so no other locked suite run
    // comes in between. Results go into a local dictionary first.
    locked([&] {
        py::object suite = qv::import_from("quorvel.testsuite.local_testsuite", "LocalTestSuite")(
            self.attr("dataset"), "models"_a = models);
        py::object op = suite.attr(kind.compare);
        for (py::handle name : feature_names(self)) {
            // The comparison takes the bare feature name, not a tuple. Method, split, bins and
            // metric are still those of the single-model test, so both work on the same settings.
            kw["features"] = name;
            comparisons[name] = qv::call_kw(op, kw);
        }
        return py::object(py::none());
    });
    // Reached after the loop has finished for each feature. If a comparison raises,
    // `compare_results` keeps its earlier state, while the settings and `result` are already those
    // of the new run.
    self.attr("compare_results") = comparisons;
}

// ---- plot_marginal ----

py::object one_feature_view(py::handle self, py::handle feature, py::handle segment_id, py::handle first_type) {
    py::object results = copy_result(self.attr("result"));
    py::object all = results.attr("options");
    // For a run over single features, `options` maps a feature name to its chart. A feature can be
    // active and still be missing here when the run was given its own `features`.
    if (!contains(all, feature))
        qv::raise(PyExc_ValueError, "plot_marginal: the last slicing run did not slice " + repr_text(feature) +
                                        "; it sliced " + repr_text(builtin("list")(all)) + ".");
    py::object options = item(all, feature);
    if (!segment_id.is_none()) {
        py::object label = segment_label(self, segment_id, "plot_marginal");
        // Series 1 holds the count bars that get the mark; series 0 is the curve above them, whose
        // point symbols are switched off below.
        py::object counts = item(item(options, "series"), 1);
        paint(item(item(counts, "data"), label_position(counts, label, "plot_marginal")), kHighlight);
        item(item(options, "series"), 0)["symbol"] = "none";
        if (equals(first_type, "numerical")) item(axis(options, "xAxis", 1), "axisLabel")["formatter_func"] = interval_formatter();
        label_upright(axis(options, "xAxis", 1));
        // The same left margin for both grids keeps the upper and the lower plot aligned, since
        // `plot_marginal` switches off `containLabel`, which would shift each by the width of its
        // own labels.
        for (int i : {0, 1}) item(item(options, "grid"), i)["left"] = "15%";
    }
    // The map of charts is replaced by the one chart asked for, so the returned copy has the same
    // shape as the two-feature result.
    results.attr("options") = options;
    return results;
}

py::object two_feature_view(py::handle self, py::handle feature, py::handle feature2, py::handle segment_id,
                            py::handle link_id, py::handle first_type) {
    // Checked before the test below, so a wrong second feature costs no run.
    py::object feature2_type = feature_type(self, feature2, "plot_marginal: feature2");
    const Kind& kind = kind_of(self.attr("metric"), "the stored weakness type");
    py::dict kw;
    // The stored run need not have sliced this pair, so the pair is tested now with the settings
    // of the last run. The new result is returned but not stored, and the segment table stays that
    // of the last run.
    kw["features"] = py::make_tuple(feature, feature2);
    kw["method"] = self.attr("method");
    kw["bins"] = self.attr("bins");
    kw["metric"] = self.attr("performance_metric");
    put_split(kw, item(self.attr("dataset_keys"), kind.type), self.attr("dataset_"));
    if (equals(self.attr("metric"), "reliability")) PyDict_DelItemString(kw.ptr(), "metric");
    py::object results =
        copy_result(locked([&] { return qv::call_kw(item(self.attr("ts_func"), kind.type), kw); }));
    // For a single pair, `options` is the chart itself, not a map by feature name.
    py::object options = results.attr("options");
    if (!segment_id.is_none()) {
        // The label comes from the stored table and is then searched among the bars of the new
        // chart; the stored `method` and `bins` are what make the two agree.
        py::object range_ = segment_label(self, segment_id, "plot_marginal");
        overlay_segment(options, results.attr("value"), feature, feature2, range_, kHighlight, "plot_marginal");
    }
    two_feature_axes(options, first_type, feature2_type);
    if (!link_id.is_none()) options["chart_id"] = link_id;
    results.attr("options") = options;
    return results;
}

py::object plot_marginal(qv::Args& a) {
    py::object self = a.self();
    require_run(self, "plot_marginal");
    check_figsize(a["figsize"], "plot_marginal");
    // Also refuses an inactive feature before either view is built.
    py::object type = feature_type(self, a["feature"], "plot_marginal: feature");
    py::object results = a["feature2"].is_none()
                             ? one_feature_view(self, a["feature"], a["segment_id"], type)
                             : two_feature_view(self, a["feature"], a["feature2"], a["segment_id"], a["link_id"], type);
    py::object options = results.attr("options");
    // From here on both views get the same finish, applied to the copy that the view returned.
    no_contained_labels(options);
    options["figsize"] = pixel_size(a["figsize"]);
    hidden_overflow(options);
    return results;
}

// ---- plot_compare_marginal ----

py::object plot_compare_marginal(qv::Args& a) {
    py::object self = a.self();
    // The constructor does not set `compare_results`, so the presence of the attribute tells
    // whether a comparison has completed.
    if (!py::hasattr(self, "compare_results"))
        qv::raise(PyExc_RuntimeError, "plot_compare_marginal: no comparison has run yet; call "
                                      "slicing_diagnose(compared_models=[...]) first.");
    py::object store = self.attr("compare_results");
    // The store has one entry per active feature, so it is empty when the data set had no active
    // feature during the comparison.
    if (py::len(store) == 0) return py::none();
    check_figsize(a["figsize"], "plot_compare_marginal");
    py::object feature = a["feature"], segment_id = a["segment_id"];
    py::object type = feature_type(self, feature, "plot_compare_marginal: feature");
    // A feature that became active after the comparison passes the type check above but has no
    // entry here.
    if (!contains(store, feature))
        qv::raise(PyExc_ValueError, "plot_compare_marginal: no comparison is stored for " + repr_text(feature) + ".");
    py::object results = copy_result(item(store, feature));
    py::object options = results.attr("options");
    py::object series = item(options, "series");
    if (!segment_id.is_none()) {
        py::object label = segment_label(self, segment_id, "plot_compare_marginal");
        // The size bars are taken as the last series, and their axis and grid as the last ones
        // below, instead of by fixed positions: the series before them can vary with the number of
        // models.
        py::object sizes = last_of(series);
        paint(item(item(sizes, "data"), label_position(sizes, label, "plot_compare_marginal")), kHighlight);
        item(series, 0)["symbol"] = "none";
        py::object bottom_axis = last_of(item(options, "xAxis"));
        if (equals(type, "numerical")) item(bottom_axis, "axisLabel")["formatter_func"] = interval_formatter();
        label_upright(bottom_axis);
        py::object grids = item(options, "grid");
        // The first and the last grid get the same left margin, and `containLabel` is switched off
        // for both, so that the two plots stay aligned.
        item(grids, 0)["left"] = "15%";
        last_of(grids)["left"] = "15%";
        last_of(grids)["bottom"] = "10%";
        item(grids, 0)["containLabel"] = false;
        last_of(grids)["containLabel"] = false;
    }
    options["figsize"] = pixel_size(a["figsize"]);
    if (!contains(options, "legend") || item(options, "legend").is_none()) options["legend"] = py::dict();
    // A scrolling legend is paged by ECharts when the model names do not fit in the width of the
    // chart.
    item(options, "legend")["type"] = "scroll";
    item(series, 0)["symbol"] = "none";
    hidden_overflow(options);
    results.attr("options") = options;
    return results;
}

// ---- distribution_shift and its drill-down ----

// The first segment record of the focused row's feature and label.
py::object segment_record(py::handle self, py::handle feature, py::handle label) {
    for (py::handle record : self.attr("result").attr("value"))
        if (equals(item(record, "Feature"), feature) && equals(item(record, "Segment"), label))
            return py::reinterpret_borrow<py::object>(record);
    qv::raise(PyExc_ValueError, "distribution_shift: the slicing result holds no segment record for feature " +
                                    repr_text(feature) + " and segment " + repr_text(label) + ".");
    throw;
}

// The bars of the drill-down's distance chart: every active feature but the
// segment's own.
py::list other_features(py::handle runner, py::handle feature) {
    py::list others;
    for (py::handle name : feature_names(runner))
        if (!equals(name, feature)) others.append(name);
    return others;
}

// The click reads only the clicked feature; everything else comes from the
// drill-down record stored when the chart was drawn.
py::object plot_2d(py::handle js_input, py::handle py_input) {
    // The clicked bar arrives as text and serves as the second feature's name.
    py::object feature2 = click_input::selected_text(js_input, "plot_2d");
    py::object runner = item(py_input, "segmented_analysis");
    py::object feature = item(py_input, "feature");
    py::object type = item(py_input, "metric");
    py::object bins = item(py_input, "bins"), accuracy_metric = item(py_input, "accuracy_metric");
    py::object method = item(py_input, "method"), figsize = item(py_input, "figsize");
    py::object link_id = item(py_input, "link_id"), segment_id = item(py_input, "segment_id");
    py::object split = item(py_input, "dataset");
    // Refuses a name that is not a bar of the distance chart, the segment's own feature included,
    // before a test is run.
    click_input::require_bar(feature2, other_features(runner, feature), "plot_2d");
    // The weakness type comes from the record, so a later run of another type on the same runner
    // does not change which test the click starts.
    const Kind& kind = kind_of(type, "plot_2d: the record's \"metric\"");
    py::dict kw;
    kw["features"] = py::make_tuple(feature, feature2);
    kw["method"] = method;
    kw["bins"] = bins;
    kw["metric"] = accuracy_metric;
    // The chosen split for both roles of the reliability test, as the
    // marginal chart's two-feature view does.
    put_split(kw, py::str(kind.split_key), split);
    if (equals(type, "reliability")) PyDict_DelItemString(kw.ptr(), "metric");
    // The same operation that `ts_func` holds for this type, reached through the runner's suite by
    // name.
    py::object result =
        locked([&] { return qv::call_kw(runner.attr("ts").attr(kind.single), kw); });
    // A copy of the options is enough, because `value` is just read for the cell counts.
    py::object options = qv::import("copy").attr("deepcopy")(result.attr("options"));
    // Unlike the settings, the label is read from the runner's current table, so the record's
    // segment id must still be a row of it.
    py::object range_ = segment_label(runner, segment_id, "plot_2d");
    overlay_segment(options, result.attr("value"), feature, feature2, range_, kOverlayClick, "plot_2d");
    two_feature_axes(options, feature_type(runner, feature, "plot_2d: the record's \"feature\""),
                     feature_type(runner, feature2, "plot_2d: the clicked feature"));
    options["figsize"] = pixel_size(figsize);
    no_contained_labels(options);
    options["link_id"] = link_id;
    hidden_overflow(options);
    // Returns the chart as HTML text, which is the answer to the click.
    return qv::import_from("vistrel", "vistrel_plot")(options, "return_html"_a = true, "silent"_a = true);
}

// The module's plot_2d, made for each chart; it reads only its two records.
py::object click_function() { return self_module().attr("plot_2d"); }

// The in-segment and other rows of the split the segment record names.
std::pair<py::object, py::object> segment_samples(py::handle self, py::handle record, py::ssize_t column) {
    auto np = qv::import("numpy");
    py::object X = np.attr("asarray")(item(self.attr("dataset").attr("get_X_y_data")(
        "dataset"_a = item(record, "Sample_Dataset")), 0));
    // The fixed integer type matters for an empty segment: NumPy would make an empty list a float
    // array, which cannot be used as an index.
    py::object inside = np.attr("asarray")(item(record, "Sample_ID"), "dtype"_a = "int64");
    py::object rows = np.attr("arange")(item(X.attr("shape"), 0));
    // Sample ids are row positions in the split: with 6 rows and the ids 1 and 4, the other rows
    // are 0, 2, 3 and 5.
    py::object outside = np.attr("setdiff1d")(rows, inside);
    auto without_feature = [&](py::handle idx) {
        // The segment's own feature is dropped, since the segment was cut along it and it would
        // differ by construction. Both steps make new arrays, so the data set's matrix is not
        // changed.
        return np.attr("delete")(X.attr("__getitem__")(idx), column, "axis"_a = 1);
    };
    return {without_feature(inside), without_feature(outside)};
}

py::object distribution_shift(qv::Args& a) {
    py::object self = a.self();
    require_run(self, "distribution_shift");
    py::object metric = a["distance_metric"], figsize = a["figsize"];
    check_figsize(figsize, "distribution_shift");
    py::object row = segment_row(self, a["segment_id"], "distribution_shift");
    py::object feature = item(row, "Feature"), label = item(row, "Segment");
    py::list names = feature_names(self);
    // The table may be older than the current choice of active features, and the column position
    // below is taken from the current names.
    if (!contains(names, feature))
        qv::raise(PyExc_ValueError, "distribution_shift: the segment's feature " + repr_text(feature) +
                                        " is no longer an active feature of the data set.");
    py::ssize_t column = names.attr("index")(feature).cast<py::ssize_t>();
    py::object record = segment_record(self, feature, label);
    auto [first, second] = segment_samples(self, record, column);
    py::list other_names, other_types;
    py::list types = builtin("list")(self.attr("dataset").attr("feature_types"));
    // Skips the same position that `segment_samples` removed, so names, types and matrix columns
    // stay in step.
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i) {
        if (i == column) continue;
        other_names.append(names[i]);
        other_types.append(types[i]);
    }
    // Silences NumPy's warnings about division by zero and invalid values while the distances are
    // computed; the values themselves are not changed.
    py::object errstate = qv::import("numpy").attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
    py::object distances = qv::with_context(errstate, [&] {
        return qv::import_from("quorvel.testsuite.utils.distance_utils", "get_data_distance")(
            "X"_a = first, "Y"_a = second, "distance_metric"_a = metric, "feature_names"_a = other_names,
            "feature_types"_a = other_types);
    });
    py::object scores = item(distances, 0);
    py::dict value;
    // Keys and values are read from the same mapping in the same order, so entry i of one list
    // belongs to entry i of the other.
    value["features"] = builtin("list")(scores.attr("keys")());
    value["value"] = builtin("list")(scores.attr("values")());

    // Takes the leading entries in the order the distances came in. Nothing is sorted here, so the
    // ranking of the bars rests on the order of the returned mapping. With fewer than ten features
    // the slice is simply shorter.
    py::slice top(0, kShownBars, 1);
    py::object figure = qv::import_from("vistrel.plot.charts", "barplot")(
        "x"_a = item(value, "features")[top], "y"_a = item(value, "value")[top]);
    figure.attr("set_title")(py::str(metric) + py::str(" (In Segment (") + py::str(feature) + py::str(":") +
                             py::str(label) + py::str(") vs. Others)"));
    figure.attr("set_yaxis")("axis_name"_a = metric);
    figure.attr("set_xaxis")("axis_label_rotate"_a = 90);
    py::object data = item(figure.attr("series"), 0).attr("data");
    // With no other active feature there is no bar to mark. Otherwise the first bar is
    // highlighted, which is the first distance in the mapping.
    if (py::len(data) > 0) paint(item(data, 0), kHighlight);
    figure.attr("set_grid")("left"_a = "15%", "contain_label"_a = false);
    // Passed to the figure in its own units, without `pixel_size`; a sequence longer than two is
    // cut to a pair.
    figure.attr("set_figsize")("figsize"_a = py::make_tuple(item(figsize, 0), item(figsize, 1)));
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("style") = py::dict("overflow"_a = "hidden");
    if (qv::truthy(a["event"]))
        figure.attr("set_event")("type_"_a = "click", "event_id"_a = py::none(), "func"_a = click_function(),
                                 "link_id"_a = a["link_id"], "additional_info"_a = a["additional_info"]);
    figure.attr("show")();
    // `value` carries the complete list of distances, while the rendered options hold just the
    // bars that were drawn.
    return qv::import_from("quorvel.utils.results", "ValidationResult")("key"_a = "", "value"_a = value,
                                                                        "options"_a = figure.attr("render")());
}

// ---- the class ----

void construct(qv::Args& a) {
    py::object self = a.self(), model = a["model"];
    // The base class has to be initialised first, because the suite below is built from
    // `self.dataset`, which this class does not set itself.
    a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = model);
    self.attr("estimator") = model;
    self.attr("ts") = qv::import_from("quorvel.testsuite.local_testsuite", "LocalTestSuite")(
        self.attr("dataset"), "model"_a = model);
    // Presets what `require_run` and the views read. `compare_results` is left out on purpose of
    // that list's use: its absence is what `plot_compare_marginal` tests.
    for (const char* name : {"method", "bins", "metric", "dataset_", "performance_metric", "result"})
        self.attr(name) = py::none();
    py::dict funcs, keys;
    for (const Kind& k : kKinds) {
        // Operations bound to the one suite in `ts`, so runs and two-feature views share that
        // suite and what it caches.
        funcs[k.type] = self.attr("ts").attr(k.single);
        keys[k.type] = k.split_key;
    }
    self.attr("ts_func") = funcs;
    self.attr("dataset_keys") = keys;
}

constexpr const char* kDiagnoseDoc = R"doc(Run the slicing test of one weakness type and keep its result.

Parameters
----------
compared_models : list of models or None
    Models compared with the target model, feature by feature, on the same
    slices; their names and the target's must be distinct. None or [] runs
    no comparison (an earlier `compare_results` stays).
dataset : str
    The data split to slice ("test", "train", "main" or an extra split).
features : tuple or None
    The slices, as the slicing tests take them; None slices every feature
    alone. Comparisons always cover every feature.
method : str
    "uniform", "quantile", "auto-xgb1" or "precompute"; "auto" stands for
    "auto-xgb1".
bins : int
    Maximum number of bins per feature (the tests take 1 to 10000).
metric : str
    The weakness type: "performance", "overfit", "reliability" or
    "robustness".
performance_metric : str or None
    The tests' `metric`; None keeps each test's default. The reliability
    tests always keep their own.

The run's settings (`method`, `bins`, `metric`, `dataset_`,
`performance_metric`) and `result` are replaced together once the
single-model test has returned; `compare_results` once every comparison
has. A failing run leaves them as they were.)doc";

// Parameter names and defaults live in the signature strings, and the C++ functions read the
// arguments by those names, so a rename has to be made in both places. Note that `figsize` counts
// pixels in two of the chart methods but units of 100 pixels in `distribution_shift`.
void define_class(qv::Module& m) {
    qv::ClassBuilder c = m.cls("WeaknessSlicing",
                               py::make_tuple(qv::import_from("quorvel.testsuite.base", "TestBase")),
                               "Weakness slicing of one target model on one data set, with optional comparisons.");
    c.method("__init__", "self, dataset, model", construct,
             "Binds the data set and the target model and builds the test suite the runs use.");
    c.method("slicing_diagnose",
             "self, compared_models=None, dataset='test', features=None, method='uniform', bins=5, "
             "metric='performance', performance_metric=None",
             [](qv::Args& a) { slicing_diagnose(a); }, kDiagnoseDoc);
    c.method("plot_compare_marginal", "self, feature, segment_id=None, figsize=(800, 600)",
             [](qv::Args& a) { return plot_compare_marginal(a); },
             "Plot comparison of slicing diagnose result of `feature` over the target and compared models.\n\n"
             "Returns a copy of the stored comparison result whose chart marks the segment `segment_id` (a row "
             "label of the slicing table) and is sized `figsize` pixels; None when the last comparison stored "
             "nothing.");
    c.method("plot_marginal", "self, feature, feature2=None, segment_id=None, link_id=None, figsize=(800, 600)",
             [](qv::Args& a) { return plot_marginal(a); },
             "The slicing chart of `feature` with the segment `segment_id` marked, or, with `feature2`, the "
             "two-feature chart with the segment's cell counts laid over the second feature's bars (its chart id "
             "`link_id`). `figsize` is (width, height) in pixels or texts. Returns a copy of the result.");
    c.method("distribution_shift",
             "self, segment_id, distance_metric='PSI', figsize=(8, 6), event=False, link_id=None, "
             "additional_info=None",
             [](qv::Args& a) { return distribution_shift(a); },
             "Plot distribution shift result between the rows of segment `segment_id` and the other rows of its "
             "split, feature by feature (\"PSI\", \"WD1\" or \"KS\"), the ten largest as bars (`figsize` in units "
             "of 100 pixels). With `event`, a click on a bar draws the two-feature chart of the segment's feature "
             "and the clicked one into `link_id`, from the drill-down record `additional_info`. Shows the chart and "
             "returns a result with every distance.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The weakness slicing runner: slicing tests of one target model, comparisons and their charts.");
    // Registered on the module, not on the class, because `click_function` fetches it as a module
    // attribute when a chart with a click event is drawn.
    m.def("plot_2d", "js_input, py_input", [](qv::Args& a) { return plot_2d(a["js_input"], a["py_input"]); },
          "The drill-down click callback: the two-feature chart of the record's segment feature and the clicked "
          "feature, as HTML.");
    define_class(m);
}

}  // namespace quorvel::dashboard::utils::weakness_slicing
