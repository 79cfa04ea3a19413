// CompareSlicingRobustness: several models compared on their per-segment
// scores under perturbed inputs, all perturbed alike, on segments binned
// once from one split and the first model's residuals.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/compare/slicing_compare_steps.hpp"

namespace quorvel::testsuite::compare::slicing_robustness {

namespace {

namespace steps = slicing_compare_steps;
namespace keyword_calls = qv::keyword_calls;

// `dataset` in this signature is the name of a split, whereas the `dataset` of the class is the
// data set itself. `noise_levels` is declared as a single number here, while diagnose_robustness
// also declares a tuple of levels.
const char* const kRunParams =
    "self, features: str, dataset: str = 'test', method: str = 'uniform', bins: Union[int, Dict] = 10, "
    "metric: str = None, threshold: Union[float, int] = None, n_estimators: int = 1000, n_repeats: int = 10, "
    "perturb_features: Union[str, Tuple] = None, perturb_method: str = 'normal', "
    "noise_levels: Union[float, int] = 0.1, random_state: int = 0";

const char* const kClassDoc =
    "The slicing robustness of several models on the same segments of one feature; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set to slice.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Bins one feature once on one split and runs the slicing robustness
test of every model on those segments with the same perturbations.

Parameters
----------
features : str
    The slicing feature, any column of the data set.
dataset : str, default "test"
    The split to slice, perturb and score.
metric : str, default None
    The metric; None takes "MSE" (regression) or "AUC" (classification).
n_repeats, perturb_features, perturb_method, noise_levels, random_state :
    As for the slicing robustness test; every model gets the same.
method, bins, n_estimators, threshold :
    As for CompareSlicingAccuracy.run.

Returns
-------
ValidationResult
    key "compare_slicing_robustness"; `value` maps each model name to its
    segment records (scores averaged over the repeats); `table` joins
    the models' tables side by side, rows matched by position.

Raises
------
ValueError
    When the model list is empty or two models share a name, before any
    data is read; when features is no column of the data set.)doc";

// One split serves both the binning and the test, so there is a single split name to pass on.
// Models differ in their own predictions, not in the settings they are run with.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const steps::ComparisonStart start = steps::begin_comparison(a, names);
    // Resolved once from the data set, so that None cannot turn into different metrics for
    // different models.
    py::object metric = steps::default_metric(start.self, start.ds, a["metric"]);
    // The segments are fixed before run_models starts, and so before that call can perturb
    // anything.
    const steps::SharedBins shared = steps::shared_bins(a, start, "dataset");
    // The perturbation settings, `random_state` and `n_repeats` go into one dictionary shared by
    // the models; a seed or repeat count set per model would make their scores incomparable.
    // `metric` is missing from the list because it may still be None in the arguments.
    py::dict kw = steps::single_test_keywords(a, shared, {"dataset", "perturb_features", "perturb_method",
                                                          "noise_levels", "threshold", "n_repeats", "random_state"});
    // Must come before run_models, which receives `kw` as it stands at that point.
    kw["metric"] = metric;
    // The resolved metric doubles as the name of the compared column: with "MSE", the models are
    // compared on the column "MSE" and sized by "Size".
    const steps::Collected c = steps::run_models(start, "quorvel.testsuite.diagnose.slicing_robustness",
                                                 "SlicingRobustness", kw, metric, py::str("Size"));
    // The same name labels the chart, without the " GAP" ending that the overfit comparison adds.
    return steps::charted_result(a, start, shared, c, metric);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.slicing_robustness") {
    steps::define_slicing_comparison(m, "CompareSlicingRobustness", "compare_slicing_robustness",
                                     "Slicing Robustness Comparison", kClassDoc, kRunParams, kRunDoc, run);
}

}  // namespace quorvel::testsuite::compare::slicing_robustness
