// MitigateUnFairThresholding: a binary classifier's fairness per group and
// one performance score over a grid of probability cut-offs, as a value
// record, two tables and one two-axis line chart per group.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/fairness_steps.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::mitigate_unfair_thresholding {

namespace {

namespace steps = run_steps;
namespace fsteps = fairness_steps;
namespace keyword_calls = qv::keyword_calls;

// Scores a binary classifier at a series of probability cut-offs. The class-1 probabilities are
// computed once, after the task, grid and groups have been checked; each cut-off then only turns
// them into 0/1 labels, which MitigationScoring rates for fairness per group and for performance.
// Scores are collected in step with the grid, so position i in the tables and charts belongs to
// cut-off i.
const char* const kRunParams =
    "self, group_config, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
    "performance_metric: str = None, proba_cutoff: Union[int, Tuple] = 20";

// Cut-offs asked for when proba_cutoff is None.
constexpr long kDefaultCutoffs = 20;

using qv::np;
using qv::pd;

// The cut-off grid: n evenly spaced interior points i / (n + 1) of [0, 1]
// for an integer n (the step computed once), a tuple's values as numbers,
// any other sequence as given. Neither sorted nor clipped. A grid without
// cut-off, or a value that is no sequence, is refused.
py::list cutoff_grid(py::handle proba_cutoff) {
    py::list grid;
    // The Integral test also accepts numpy integers, and a bool too, since Python counts it as an
    // integer: True asks for a single cut-off.
    if (proba_cutoff.is_none() || py::isinstance(proba_cutoff, qv::import_from("numbers", "Integral"))) {
        const long n = proba_cutoff.is_none() ? kDefaultCutoffs : py::int_(py::reinterpret_borrow<py::object>(proba_cutoff)).cast<long>();
        // Dividing by n + 1 keeps both ends out of the grid, as a cut-off of 0 or 1 would put
        // nearly all rows in one class. For n = 3 the step is 0.25 and the grid 0.25, 0.5, 0.75. A
        // count of 0 or less skips the loop and is refused by the length check below.
        const double step = 1.0 / static_cast<double>(n + 1);
        for (long i = 1; i <= n; ++i) grid.append(py::float_(static_cast<double>(i) * step));
    } else if (py::isinstance<py::tuple>(proba_cutoff)) {
        // Going through a float64 array turns integers into floats, so the tuple (0, 1) becomes
        // [0.0, 1.0].
        grid = np().attr("asarray")(proba_cutoff, "dtype"_a = "float64").attr("tolist")();
    } else if (py::isinstance(proba_cutoff, qv::import_from("collections.abc", "Iterable")) &&
               !py::isinstance<py::str>(proba_cutoff)) {
        grid = py::list(py::reinterpret_borrow<py::object>(proba_cutoff));
    } else {
        qv::raise(PyExc_TypeError, "proba_cutoff " + steps::quoted(proba_cutoff) +
                                       " is neither a count of cut-offs nor a sequence of them; pass e.g. 20 or "
                                       "(0.3, 0.5, 0.7).");
    }
    // One check serves all the branches above: a count of 0, an empty tuple and an empty list end
    // here alike.
    if (py::len(grid) == 0)
        qv::raise(PyExc_ValueError, "proba_cutoff " + steps::quoted(proba_cutoff) +
                                        " gives no cut-off; pass a positive count or a non-empty sequence.");
    return grid;
}

// Fairness and performance can differ widely in scale, so each gets its own y axis over the same
// cut-offs.
py::object group_chart(py::handle grid, py::handle fairness, py::handle performance, py::handle metric,
                       py::handle performance_name, py::handle group_name) {
    py::object figure = fsteps::chart("lineplot")("x"_a = grid, "y"_a = fairness, "label"_a = metric,
                                                  "symbol"_a = "circle");
    figure.attr("set_yaxis")("axis_name"_a = metric, "axis_type"_a = "value");
    py::object second = fsteps::chart("lineplot")("x"_a = grid, "y"_a = performance, "label"_a = performance_name,
                                                  "symbol"_a = "circle");
    second.attr("set_yaxis")("axis_name"_a = performance_name, "axis_type"_a = "value");
    // Axis index 1 ties the added line to the second y axis; index 0 belongs to the fairness line.
    figure.attr("add")(second, "yaxis_idx"_a = 1);
    figure.attr("set_legend")();
    figure.attr("set_xaxis")("axis_name"_a = "Cut-off Value");
    figure.attr("set_title")(group_name);
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    // The copy receives the bounds that parse_groups fills in and is the object recorded in
    // inputs, so the caller's mapping is not changed.
    py::object config = fsteps::plain_copy(a["group_config"]);
    py::dict inputs = keyword_calls::keywords(a, names);
    inputs["group_config"] = config;
    // The default is fixed here rather than taken from resolved_metric, because regression is
    // refused below and this class defines no default metric attributes.
    py::object metric = a.is_none("metric") ? py::object(py::str("AIR")) : a["metric"];
    py::object performance_name = a.is_none("performance_metric") ? py::object(py::str("ACC")) : a["performance_metric"];
    py::object split = a["dataset"], favorable = a["favorable_label"];
    steps::SplitArrays arrays = steps::read_split(ds, split, "dataset");
    py::object get_scorer_funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs");
    // Only the scoring function is needed. The performance prediction is the thresholded labels,
    // not an output that the scorer would fetch from the model.
    py::object score_func = py::tuple(get_scorer_funcs(model, performance_name))[1];
    if (steps::is_regression(ds)) qv::raise(PyExc_ValueError, "This test is only used for binary classification tasks.");
    // The grid and the groups are validated before predict_proba, so bad arguments fail before the
    // model does any work.
    py::list grid = cutoff_grid(a["proba_cutoff"]);
    fsteps::require_groups(config);
    fsteps::MitigationScoring scoring{fsteps::parse_groups(ds, split, config), metric, arrays.y, arrays.w,
                                      favorable, score_func, performance_name};
    py::object proba = fsteps::class_one(model.attr("predict_proba")(arrays.X));
    py::dict value;
    py::list fairness_rows, performance_scores;
    for (py::handle cutoff : grid) {
        // The comparison is strict: at cut-off 0.5, probabilities 0.4, 0.5 and 0.6 become labels
        // 0, 0 and 1.
        py::object labels = proba.attr("__gt__")(cutoff).attr("astype")("int64");
        // The same labels go in twice, so fairness and performance describe the same decisions at
        // this cut-off.
        py::dict row = scoring.row(labels, labels);
        // A cut-off listed twice has one entry in value but two rows in the tables, since the
        // lists below grow with each step of the grid.
        value[cutoff] = row;
        fairness_rows.append(row["Fairness"]);
        performance_scores.append(row["Performance"][performance_name]);
    }
    // The grid serves as the row index, so it must have as many entries as the two score lists;
    // the loop appends once to each per cut-off.
    py::dict table = fsteps::mitigation_tables(scoring, grid, "Threshold", fairness_rows, performance_scores);
    py::dict options;
    for (auto entry : scoring.groups) {
        py::list fairness;
        // Turns the rows, one dict per cut-off, into one line per group, with points in grid
        // order. The performance line is the same in each group's chart.
        for (py::handle row : fairness_rows) fairness.append(row[entry.first]);
        options[entry.first] = group_chart(grid, fairness, performance_scores, metric, performance_name, entry.first);
    }
    return steps::result(self, inputs, value, table, options);
}

const char* const kClassDoc =
    "Fairness and performance of a binary classifier across probability cut-offs.\n";

const char* const kRunDoc =
    "Run the cut-off test.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "group_config : mapping\n"
    "    At least one group (see parse_group_config); the run works on a copy.\n"
    "favorable_label : int, default=1\n"
    "dataset : str, default=\"test\"\n"
    "metric : str, default=None\n"
    "    A fairness metric; None: \"AIR\".\n"
    "performance_metric : str, default=None\n"
    "    A metric of get_scorer_funcs, scored on the 0/1 labels (so also \"AUC\", \"LogLoss\"\n"
    "    and \"Brier\"); None: \"ACC\".\n"
    "proba_cutoff : int or sequence, default=20\n"
    "    A count n gives the cut-offs i / (n + 1), i = 1 ... n; a sequence gives them in its\n"
    "    order; None counts as 20. A probability equal to a cut-off is labelled 0.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ValidationResult\n"
    "    value: cut-off to {\"Performance\": {name: score}, \"Fairness\": {group: value}};\n"
    "    table: \"Fairness\" and \"Performance\" indexed by \"Threshold\"; options: one chart\n"
    "    per group.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    A regression data set, an empty group_config or a grid without cut-off.\n"
    "TypeError\n"
    "    A proba_cutoff that is neither a count nor a sequence.\n";

void build_thresholding(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("MitigateUnFairThresholding", py::make_tuple(test_base), kClassDoc);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        // The base initialiser runs first; key is set afterwards so that this test's own value is
        // the one that remains.
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str("diagnose_mitigate_unfair_thresholding");
    });
    // The names come from the declared signature itself, so a parameter added to kRunParams is
    // picked up for the recorded inputs without a second list to maintain.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.mitigate_unfair_thresholding") { build_thresholding(m); }

}  // namespace quorvel::testsuite::diagnose::mitigate_unfair_thresholding
