// CompareSlicingOverfit: several models compared on the per-segment gap
// between their test and train scores, on segments binned once from the
// train split and the first model's residuals.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/compare/slicing_compare_steps.hpp"

namespace quorvel::testsuite::compare::slicing_overfit {

namespace {

namespace steps = slicing_compare_steps;
namespace keyword_calls = qv::keyword_calls;

// The Python signature text of `run`. The names that `run` looks up with a["..."] or lists for
// single_test_keywords have to be spelled as they are here. `features` has no default, so a caller
// must give it.
const char* const kRunParams =
    "self, features: str, train_dataset: str = 'train', test_dataset: str = 'test', metric: str = None, "
    "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None";

const char* const kClassDoc =
    "The slicing overfit gaps of several models on the same segments of one feature; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set to slice.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Bins one feature once on the train split and runs the slicing overfit
test of every model on those segments.

Parameters
----------
features : str
    The slicing feature, any column of the data set.
train_dataset, test_dataset : str, default "train", "test"
    The splits whose scores are compared; the bins come from the first.
metric : str, default None
    The metric; None takes "MSE" (regression) or "AUC" (classification).
method, bins, n_estimators, threshold :
    As for CompareSlicingAccuracy.run; the threshold applies to "GAP".

Returns
-------
ValidationResult
    key "compare_slicing_overfit"; `value` maps each model name to its
    overfit segment records; `table` joins the models' tables (the
    splits' sizes and scores and "GAP") side by side, rows matched by
    position; the chart draws each model's "GAP" per segment over the
    train split's segment sizes.

Raises
------
ValueError
    When the model list is empty or two models share a name, before any
    data is read; when features is no column of the data set.)doc";

// Fixes the metric and the bins once, before run_models, so the models are scored alike and on the
// same segments.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const steps::ComparisonStart start = steps::begin_comparison(a, names);
    // A metric of None is replaced here, before the scorer check, the keywords and the chart
    // label, which all use the resolved name.
    py::object metric = steps::default_metric(start.self, start.ds, a["metric"]);
    // Stands ahead of the binning, so a metric refused at this point costs no binning work.
    steps::require_scorer(start.first, metric);
    // The third argument is the name of the parameter that holds the split, not the split itself:
    // with the defaults it leads to "train".
    const steps::SharedBins shared = steps::shared_bins(a, start, "train_dataset");
    // `metric` is left out of the copied names because the caller's value may be None; the
    // resolved one is set on the next line.
    py::dict kw = steps::single_test_keywords(a, shared, {"train_dataset", "test_dataset", "threshold"});
    kw["metric"] = metric;
    // The size column is named after the split the caller chose: "train" gives "train-Size", and a
    // split called "main" would give "main-Size".
    py::object train_size = py::str(a["train_dataset"]) + py::str("-Size");
    // "GAP" is the column compared between the models and `train_size` the column of segment
    // sizes, so both must match the column names in SlicingOverfit's table.
    const steps::Collected c = steps::run_models(start, "quorvel.testsuite.diagnose.slicing_overfit", "SlicingOverfit",
                                                 kw, py::str("GAP"), train_size);
    // The label alone carries the metric, for example "MSE GAP"; the column looked up above stays
    // plain "GAP".
    return steps::charted_result(a, start, shared, c, py::str(metric) + py::str(" GAP"));
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.slicing_overfit") {
    steps::define_slicing_comparison(m, "CompareSlicingOverfit", "compare_slicing_overfit",
                                     "Slicing Overfit Comparison", kClassDoc, kRunParams, kRunDoc, run);
}

}  // namespace quorvel::testsuite::compare::slicing_overfit
