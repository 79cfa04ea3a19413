// CompareSlicingFairness: several models compared on a fairness metric per
// segment of one feature and per protected group, on segments binned once
// from one split and the first model's residuals: one joined table and one
// chart per group.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/compare/slicing_compare_steps.hpp"

namespace quorvel::testsuite::compare::slicing_fairness {

namespace {

namespace steps = slicing_compare_steps;
namespace keyword_calls = qv::keyword_calls;

// `group_config` and `features` have no default and so come first. The same string also yields the
// names from which the recorded inputs are collected.
const char* const kRunParams =
    "self, group_config, features: str, favorable_label: int = 1, dataset: str = 'test', metric: str = None, "
    "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None";

const char* const kClassDoc =
    "The slicing fairness of several models on the same segments of one feature, per protected group; see "
    "`run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set to slice.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Bins one feature once on one split and runs the slicing fairness test
of every model on those segments with the same group configuration.

Parameters
----------
group_config : dict
    Group name to the protected and reference group definition, handed
    as received to every model's test.
features : str
    The slicing feature, any column of the data set.
favorable_label : int, default 1
    The favourable class (classification), or 1 / 0 for larger / smaller
    preferred predictions (regression).
dataset : str, default "test"
    The split to slice and test.
metric : str, default None
    "AIR", "PR", "RR" (classification) or "SMD" (regression); None takes
    "AIR" or "SMD" by the task, and inputs keeps None.
method, bins, n_estimators, threshold :
    As for CompareSlicingAccuracy.run.

Returns
-------
ValidationResult
    key "compare_slicing_fairness"; `value` maps each model name to its
    records per group; `table` and `options` map each group name to the
    joined table (rows matched by position) and to its chart.

Raises
------
ValueError
    When the model list is empty or two models share a name, before any
    data is read; when features is no column of the data set.)doc";

// None resolves as the single-model test resolves it: "SMD" for
// regression, "AIR" for classification.
py::object fairness_metric(py::handle ds, py::handle metric) {
    // The metric is resolved here, not left to the single test, because `run` also uses it as the
    // key under which scores are read from the records, and None would find nothing there.
    if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
    return py::str(steps::single_steps::is_regression(ds) ? "SMD" : "AIR");
}

// Iterating a dictionary gives its keys, so this is the group names in the configuration's order.
// Holding them in a list lets `run` walk the same order for set-up, collection and charts.
py::list group_names(py::handle group_config) {
    py::list groups;
    for (py::handle group : py::iter(group_config)) groups.append(group);
    return groups;
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    // Comes first because it checks the model names; the split is read only in the shared bins
    // step below.
    const steps::ComparisonStart start = steps::begin_comparison(a, names);
    py::object self = start.self, ds = start.ds;
    py::object metric = fairness_metric(ds, a["metric"]);
    const steps::SharedBins shared = steps::shared_bins(a, start, "dataset");
    // "metric" is left out of the copied names because the call's value may be None; the resolved
    // one is set on the next line. The binning arguments are not copied either, since the finished
    // edges go in as "precompute" bins.
    py::dict kw = steps::single_test_keywords(a, shared, {"dataset", "group_config", "favorable_label", "threshold"});
    kw["metric"] = metric;

    const py::list groups = group_names(a["group_config"]);
    py::object single_test = qv::import_from("quorvel.testsuite.diagnose.slicing_fairness", "SlicingFairness");
    py::dict values, scores, labels, tables;
    // Each group gets its own inner dictionaries, later filled by model name, so `scores` is read
    // as group, then model. They must exist before the loop over models writes into them.
    for (py::handle group : groups) scores[group] = py::dict(), labels[group] = py::dict(), tables[group] = py::dict();
    py::object ticks, counts;
    std::size_t i = 0;
    for (py::handle model : start.models) {
        py::object name = start.names[i++];
        // One run per model covers all the groups, so the loop over groups below only sorts out
        // results and runs no test again.
        py::object res = qv::call_kw(single_test("dataset"_a = ds, "model"_a = model).attr("run"), kw);
        py::object per_group = res.attr("value"), group_tables = res.attr("table");
        values[name] = per_group;
        for (py::handle group : groups) {
            // The scores sit in each record under the metric's own name, for example "AIR", and
            // the segment sizes under "Size".
            const steps::Series s = steps::series_of(per_group[group], metric, py::str("Size"), name);
            // The lookup returns the inner dictionary itself, not a copy, so setting an item on it
            // changes what `scores` holds.
            scores[group].attr("__setitem__")(name, s.scores);
            labels[group].attr("__setitem__")(name, s.labels);
            tables[group].attr("__setitem__")(name, steps::without_weakness(group_tables[group]));
            // Overwritten on each pass, so the last model's last group supplies the ticks and
            // counts that every group's chart receives. The ticks can be shared because all runs
            // use the same bin edges.
            ticks = s.ticks;
            counts = s.counts;
        }
    }
    py::dict options, joined;
    // A second loop, since a group's chart and joined table need the entries of all models, which
    // are complete only after the loop above.
    for (py::handle group : groups) {
        // Appends the group to the test's name, so a group "Gender" gives a title ending in "
        // (Gender)". The one-element tuple makes the formatting treat the group as a single value
        // even if the key is itself a tuple.
        py::object title = py::object(self.attr("name")) + py::str(" (%s)").attr("__mod__")(py::make_tuple(group));
        options[group] = steps::chart(self, ds, shared.position, scores[group], labels[group], ticks, counts,
                                      a["threshold"], a["features"], title, metric);
        joined[group] = compare_steps::joined_table(tables[group]);
    }
    // `joined` and `options` are dictionaries keyed by group here, while `values` is keyed by
    // model first and then by group.
    return compare_steps::result(self, start.names, start.inputs, values, joined, options);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.slicing_fairness") {
    // `run` goes in as a plain function pointer, so it can't capture state; the shared helper
    // parses the parameter names and passes them in on each call.
    steps::define_slicing_comparison(m, "CompareSlicingFairness", "compare_slicing_fairness",
                                     "Slicing Fairness Comparison", kClassDoc, kRunParams, kRunDoc, run);
}

}  // namespace quorvel::testsuite::compare::slicing_fairness
