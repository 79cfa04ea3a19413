// CompareAccuracyTable: several models side by side on the accuracy table,
// each scored on the same two splits with the same metrics, with one
// grouped bar chart per metric (a bar per model and split).
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/utils/charts.hpp"

namespace quorvel::testsuite::compare::accuracy {

namespace {

namespace steps = compare_steps;
namespace keyword_calls = qv::keyword_calls;
namespace charts = quorvel::utils::charts;

// This one string declares the parameters of `run` and is also what parameter_names reads, so the
// names used to collect the inputs for each model's table cannot drift from the signature.
const char* const kRunParams =
    "self, train_dataset: str = 'train', test_dataset: str = 'test', metric: Union[str, Tuple] = None";

const char* const kClassDoc =
    "The accuracy table of several models on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose splits are scored.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Scores every model on a training and a test split and sets the
scores side by side.

Parameters
----------
train_dataset : str, default "train"
    The split scored as training data ("main", "train", "test" or an
    extra split).
test_dataset : str, default "test"
    The split scored as test data.
metric : str or tuple of str, default None
    The metric or metrics; None takes the task's list ("MSE", "MAE",
    "R2" for regression; "AUC", "ACC", "F1", "LogLoss", "Precision",
    "Recall", "Brier" for classification).

Returns
-------
ValidationResult
    key "compare_accuracy_table"; `value` maps each model name to its
    accuracy values ({metric: {train split, test split, "GAP"}}); `table`
    joins the per-model tables with the model names as the outer column
    level; `options` holds one grouped bar chart per metric.

Raises
------
ValueError
    When the model list is empty or two models share a name (results are
    keyed by name), before any model runs.)doc";

const char* const kVisualizeDoc =
    "The grouped bar chart of one metric: the model names (`ticks`) on the horizontal axis, one bar series per "
    "split of `scores` (split name to one score per model), labelled by `labels`; returns the option document.";

py::object visualize_metrics(qv::Args& a) {
    return steps::comparison_bars(a["ticks"], py::dict(a["scores"]), py::dict(a["labels"]), a["metric"],
                                  py::str("Accuracy Comparison"), py::none(), true);
}

// One chart per metric of `value` (model name to accuracy values), over
// the models in order; the GAP is not drawn. Equal split names give one
// series, of the test scores.
py::dict metric_charts(py::handle self, const py::dict& value, py::handle metrics, py::handle train_name,
                       py::handle test_name) {
    // A dict iterates in insertion order, so the ticks gathered here and the scores gathered per
    // metric below line up by position: the second tick belongs to the second score of both lists.
    py::object array = qv::import_from("numpy", "array");
    py::list ticks;
    for (auto entry : value) ticks.append(entry.first);
    py::dict options;
    // `metrics` is a dict keyed by metric when it comes from `run`, so this loop walks its keys.
    for (py::handle metric : metrics) {
        py::list train_scores, test_scores;
        for (auto entry : value) {
            // Each model must hold this metric and both splits, because a missing key raises here
            // instead of leaving a gap that would shift the later bars.
            py::object by_split = entry.second[metric];
            train_scores.append(by_split[train_name]);
            test_scores.append(by_split[test_name]);
        }
        py::dict scores, labels;
        // The order of the two assignments matters when the split names are equal: with "main" for
        // both, the second write replaces the first under the same key, leaving the test scores.
        scores[train_name] = array(train_scores);
        scores[test_name] = array(test_scores);
        // One label per model, matching the length of the score arrays: three models ask for the
        // split name three times.
        labels[train_name] = charts::repeated(train_name, py::len(ticks));
        labels[test_name] = charts::repeated(test_name, py::len(ticks));
        // The call goes through `self`, so a subclass that overrides the static method changes the
        // charts made here.
        options[metric] = self.attr("_visualize_metrics")("scores"_a = scores, "ticks"_a = ticks, "labels"_a = labels,
                                                          "metric"_a = metric);
    }
    return options;
}

// Runs AccuracyTable once per model with the same inputs, then builds the charts and the joined
// table from the collected values.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self();
    py::dict inputs = keyword_calls::keywords(a, names);
    // This comes before any scoring because results are keyed by name: two models sharing one
    // would overwrite each other, and an empty list would leave `last_value` null for the chart
    // step.
    py::list model_names = steps::distinct_model_names(self.attr("model"));
    py::object accuracy_table = qv::import_from("quorvel.testsuite.diagnose.accuracy", "AccuracyTable");
    // The callback overwrites this after each model, so it ends as the last model's accuracy
    // values. Its keys supply the metrics to chart, which also covers `metric=None`, where the
    // names are not known here.
    py::object last_value;
    steps::PerModel runs = steps::run_each_model(self, model_names, accuracy_table, inputs,
                                                 [&](py::handle, py::handle single) { last_value = single.attr("value"); });
    py::dict options = metric_charts(self, runs.value, last_value, a["train_dataset"], a["test_dataset"]);
    return steps::result(self, model_names, inputs, runs.value, steps::joined_table(runs.tables), options);
}

void build_compare_accuracy_table(qv::Module& m) {
    py::object test_base = qv::import_from("quorvel.testsuite.base", "TestBase");
    auto cls = m.cls("CompareAccuracyTable", py::make_tuple(test_base), kClassDoc);
    steps::define_constructor(cls, "compare_accuracy_table");
    cls.staticmethod("_visualize_metrics", "scores, ticks, labels, metric", visualize_metrics, kVisualizeDoc);
    // The names are worked out once, when the class is built, and the lambda keeps its own copy
    // for later calls.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.accuracy") { build_compare_accuracy_table(m); }

}  // namespace quorvel::testsuite::compare::accuracy
