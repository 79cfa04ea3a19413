// MitigateUnFairBinning: how fairness per group and one performance score
// move when one feature at a time is coarsened into bins (each value
// replaced by its bin's mean, or a categorical's by the bin's most
// frequent value), against the unchanged data.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/fairness_steps.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::mitigate_unfair_binning {

namespace {

namespace steps = run_steps;
namespace fsteps = fairness_steps;
namespace keyword_calls = qv::keyword_calls;

// Measures how fairness and performance change when one feature at a time is replaced by its
// binned version. After checking the task and the groups, run scores the unchanged data as a
// baseline and derives bin edges from the model's residuals. For each requested feature,
// binned_copy builds a changed copy of X, the model predicts on it, and MitigationScoring turns
// the predictions into one row of scores. The rows are collected in an insertion-ordered dict with
// the baseline first, and that order carries over to the table and to the bars of each group's
// figure.
const char* const kRunParams =
    "self, group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
    "performance_metric: str = None, binning_features: Union[str, Tuple, List] = None, "
    "binning_method: str = 'uniform', bins: Union[int, Dict] = 10";

// Key of the unchanged data in value, and so also its label in the table and charts; run uses it
// again to fetch the scores for the dashed lines.
constexpr const char* kBaseline = "No Binning";

using qv::np;
using qv::pd;
// The slice for a whole axis. Paired with a column number it forms the index X[:, position].
py::slice all() { return py::slice(0, PY_SSIZE_T_MAX, 1); }

py::list binning_features(py::handle features, py::handle ds) {
    if (features.is_none()) return py::list(ds.attr("feature_names"));
    // A string is itself a sequence, so without this branch the name "AGE" would be split into
    // "A", "G" and "E".
    if (py::isinstance<py::str>(features)) {
        py::list one;
        one.append(features);
        return one;
    }
    return py::list(py::reinterpret_borrow<py::object>(features));
}

// The most frequent value (ties: the smallest).
py::object mode_of(py::handle values) {
    // np.unique returns the values sorted and argmax takes the first maximum, which is why ties go
    // to the smallest. Values [3, 1, 3, 1, 2] have counts 2, 1, 2 for 1, 2, 3, so the result is 1.
    py::tuple unique(np().attr("unique")(values, "return_counts"_a = true));
    return py::object(unique[0])[np().attr("argmax")(unique[1])];
}

// What the test needs of one run.
struct Run {
    // X is the unbinned data that each feature's copy starts from, so the effects of binning do
    // not add up across features.
    py::object model, X, predict_func;
    fsteps::MitigationScoring scoring;
    bool classification;
    // The input to the fairness metric: class-1 probabilities for a classifier, plain predictions
    // for a regressor. The performance score takes its own input from predict_func, which is why
    // row receives two predictions.
    py::object fairness_prediction(py::handle X_) const {
        if (classification) return fsteps::class_one(model.attr("predict_proba")(X_));
        return model.attr("predict")(X_);
    }
};

// X with feature f binned: bin i holds the values v with E[i] <= v <
// E[i+1] under the inner edges E[1:-1] (numpy digitize, right=False), and
// takes their mean, or for a categorical feature their most frequent
// value. None when the edges form no bin.
py::object binned_copy(const Run& run, py::handle edges, long position, bool categorical) {
    py::object E = np().attr("asarray")(edges);
    // n + 1 edges bound n bins. Two edges leave no inner edge, so all values fall into one bin;
    // with fewer than two, None tells run to reuse the baseline predictions.
    const py::ssize_t n_bins = py::len(E) - 1;
    if (n_bins < 1) return py::none();
    // Integer columns would truncate a bin mean: the copy holds floats.
    py::object X = np().attr("asarray")(run.X);
    // astype returns a new array, so writing the binned column does not alter the run's X.
    py::object copy = X.attr("astype")(np().attr("result_type")(X.attr("dtype"), np().attr("float64")));
    py::object index = py::make_tuple(all(), position);
    py::object values = py::object(copy[index]);
    // Only inner edges are passed, so the codes run from 0 to n_bins - 1 and values beyond the
    // outer edges join the first or last bin. With edges [0, 10, 20, 30] the inner ones are [10,
    // 20]: -5 gets code 0, 10 gets code 1 and 35 gets code 2.
    py::object codes = np().attr("digitize")(values, E[py::slice(1, -1, 1)], "right"_a = false);
    // Indexing a column with a slice and an integer gives a view into copy. A separate column
    // keeps the values being read apart from those being written until all bins are done.
    py::object column = np().attr("array")(values, "copy"_a = true);
    for (py::ssize_t b = 0; b < n_bins; ++b) {
        py::object in_bin = codes.attr("__eq__")(b);
        // An empty bin is skipped: its mean would be NaN, and argmax raises an error on an empty
        // array.
        if (!qv::truthy(in_bin.attr("any")())) continue;
        py::object members = values[in_bin];
        // A mean of category codes could be a code that does not exist: codes 0 and 3 would
        // average to 1.5. The most frequent value is always one that occurs in the bin.
        column[in_bin] = categorical ? mode_of(members) : members.attr("mean")();
    }
    copy[index] = column;
    return copy;
}

py::object bar(py::handle ticks, py::handle values, py::handle axis_name, py::handle baseline) {
    py::object figure = fsteps::chart("barplot")("x"_a = ticks, "y"_a = values, "orient"_a = "horizontal");
    figure.attr("set_xaxis")("axis_name"_a = axis_name);
    // Keeps the value axis to few ticks, as two of these charts share the width of one figure.
    py::object(figure.attr("xAxis"))[py::int_(0)].attr("splitNumber") = py::int_(3);
    // The bars are horizontal, so their values run along x and the baseline has to be a vertical
    // line.
    figure.attr("add_vline")(baseline, "line_type"_a = "dashed", "color"_a = "red");
    return figure;
}

// Builds the nested list [[c0, c1], [r0, r1]] for one panel; (1, 5, 0, 9) gives [[1, 5], [0, 9]].
py::list grid_block(int c0, int c1, int r0, int r1) {
    py::list columns, rows, block;
    columns.append(c0);
    columns.append(c1);
    rows.append(r0);
    rows.append(r1);
    block.append(columns);
    block.append(rows);
    return block;
}

py::object group_figure(py::handle ticks, py::handle performance, py::handle fairness, py::handle performance_name,
                        py::handle metric, py::handle baseline_performance, py::handle baseline_fairness,
                        py::handle group_name) {
    py::list plots, grid, positions;
    // The performance panel comes first and the fairness panel second; the two position blocks
    // below must keep that order.
    plots.append(bar(ticks, performance, performance_name, baseline_performance));
    plots.append(bar(ticks, fairness, metric, baseline_fairness));
    grid.append(10);
    grid.append(10);
    positions.append(grid_block(1, 5, 0, 9));
    positions.append(grid_block(6, 10, 0, 9));
    py::object figure = qv::import_from("vistrel.plot.container", "SubPlots")(
        plots, "subplots_grid"_a = grid, "sharey"_a = "row", "subplots_position"_a = positions);
    figure.attr("set_title")(group_name);
    figure.attr("set_yaxis")("axis_name"_a = "Binning Features", "name_location"_a = "end", "name_gap"_a = 5);
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::object config = fsteps::plain_copy(a["group_config"]);
    py::dict inputs = keyword_calls::keywords(a, names);
    inputs["group_config"] = config;
    py::list features = binning_features(a["binning_features"], ds);
    const bool regression = steps::is_regression(ds), classification = steps::is_classification(ds);
    // Refused before the split is read. It also lets the choices below treat anything that is not
    // regression as classification.
    if (!regression && !classification) steps::unsupported_task(ds, "The binning mitigation test");
    py::object metric = fsteps::resolved_metric(self, ds, a["metric"]);
    // This class sets only the two fairness defaults, so the performance defaults read through
    // self have to come from the base class or the instance.
    py::object performance_name =
        a.is_none("performance_metric")
            ? py::object(self.attr(regression ? "REGRESSION_METRIC_DEFAULT" : "CLASSIFICATION_METRIC_DEFAULT"))
            : a["performance_metric"];
    py::object split = a["dataset"];
    steps::SplitArrays arrays = steps::read_split(ds, split, "dataset");
    py::tuple funcs(qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(model, performance_name));
    // Checked before the first prediction, so an empty configuration fails without the cost of a
    // model call.
    fsteps::require_groups(config);
    Run r{model, arrays.X, funcs[2],
          fsteps::MitigationScoring{fsteps::parse_groups(ds, split, config), metric, arrays.y, arrays.w,
                                    a["favorable_label"], funcs[1], performance_name},
          classification};
    py::object base = r.fairness_prediction(arrays.X);
    // ravel flattens a prediction of shape (n, 1); subtracting that from n flat targets would
    // otherwise broadcast to an n by n table. For a classifier the residual is the target minus
    // the class-1 probability.
    py::object residuals = arrays.y - np().attr("ravel")(base);
    py::tuple found(qv::import_from("quorvel.testsuite.utils.slicing_utils", "get_slicing_bins")(
        "X"_a = arrays.X, "residuals"_a = residuals, "sample_weight"_a = arrays.w,
        "feature_names"_a = ds.attr("feature_names"), "feature_types"_a = ds.attr("feature_types"),
        "method"_a = a["binning_method"], "bins"_a = a["bins"]));
    py::object bins_dict = found[0];
    // A prediction depends on its own row only, so the unbinned
    // performance prediction serves every row and a binned copy is
    // predicted once: the same values as patching bin by bin.
    py::object base_performance = r.predict_func(arrays.X);
    py::dict value;
    // Inserted before any feature, which makes it the first row and the first tick.
    value[kBaseline] = r.scoring.row(base, base_performance);
    py::list all_names(ds.attr("feature_names")), all_types(ds.attr("feature_types"));
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    for (py::handle f : features) {
        py::object edges = qv::item(bins_dict, f);
        // The place in feature_names is used as the column number of X and as the index into the
        // feature types, so all three must share one order. A name that is not in the list raises
        // ValueError.
        const long position = all_names.attr("index")(f).cast<long>();
        py::object copy = binned_copy(r, edges, position, qv::equals(all_types[position], categorical));
        // A feature without bins is scored on the unchanged predictions, so its row equals the
        // baseline instead of being left out.
        value[f] = copy.is_none() ? r.scoring.row(base, base_performance)
                                  : r.scoring.row(r.fairness_prediction(copy), r.predict_func(copy));
    }
    py::list ticks, fairness_rows, performance_scores;
    // Rows are read back from value rather than from features, so a feature requested twice yields
    // one row, and ticks and scores stay the same length.
    for (auto entry : value) {
        ticks.append(entry.first);
        fairness_rows.append(entry.second["Fairness"]);
        performance_scores.append(entry.second["Performance"][performance_name]);
    }
    py::dict table = fsteps::mitigation_tables(r.scoring, ticks, "Features", fairness_rows, performance_scores);
    py::dict options;
    py::object baseline = value[kBaseline];
    for (auto entry : r.scoring.groups) {
        py::list fairness;
        // Picks this group's score from each row, baseline included, in the order of ticks.
        for (py::handle row : fairness_rows) fairness.append(row[entry.first]);
        options[entry.first] = group_figure(ticks, performance_scores, fairness, performance_name, metric,
                                            baseline["Performance"][performance_name],
                                            baseline["Fairness"][entry.first], entry.first);
    }
    return steps::result(self, inputs, value, table, options);
}

const char* const kClassDoc =
    "Fairness and performance when one feature at a time is coarsened into bins.\n";

const char* const kRunDoc =
    "Run the binning test.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "group_config : mapping\n"
    "    At least one group (see parse_group_config); the run works on a copy.\n"
    "favorable_label : int, default=1\n"
    "dataset : str, default=\"test\"\n"
    "metric : str, default=None\n"
    "    None: \"SMD\" for regression, \"AIR\" for classification (on class-1 probabilities).\n"
    "performance_metric : str, default=None\n"
    "    None: \"MSE\" for regression, \"AUC\" for classification.\n"
    "binning_features : str, tuple or list, default=None\n"
    "    One row each; None: every active feature.\n"
    "binning_method : {\"uniform\", \"quantile\", \"auto-xgb1\", \"precompute\"}, default=\"uniform\"\n"
    "bins : int or dict, default=10\n"
    "\n"
    "A numerical feature's bin takes the mean of its values, a categorical feature's bin\n"
    "its most frequent value (ties: the smallest), so the model sees only codes that exist.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ValidationResult\n"
    "    value: \"No Binning\", then each feature, to {\"Performance\": {name: score},\n"
    "    \"Fairness\": {group: value}}; table: \"Fairness\" and \"Performance\" indexed by\n"
    "    \"Features\"; options: one figure per group.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    An empty group_config, another task type, metric or method.\n"
    "KeyError\n"
    "    A binning feature without bin edges.\n";

void build_binning(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("MitigateUnFairBinning", py::make_tuple(test_base), kClassDoc);
    // Read by resolved_metric through the instance when the caller passes no metric.
    cls.attr("FAIRNESS_METRIC_REGRESSION", py::str("SMD"));
    cls.attr("FAIRNESS_METRIC_CLASSIFICATION", py::str("AIR"));
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        // Assigned after the base initialiser so that it replaces any key set there.
        a.self().attr("key") = py::str("diagnose_mitigate_unfair_binning");
    });
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.mitigate_unfair_binning") { build_binning(m); }

}  // namespace quorvel::testsuite::diagnose::mitigate_unfair_binning
