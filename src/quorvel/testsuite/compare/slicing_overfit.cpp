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

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), models = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    py::list model_names = compare_steps::distinct_model_names(models);
    py::object first = py::list(models)[0];
    py::object metric = steps::default_metric(self, ds, a["metric"]);
    steps::require_scorer(first, metric);
    const steps::SharedBins shared = steps::shared_bins(ds, first, a["features"], a["train_dataset"], a["method"],
                                                        a["bins"], a["n_estimators"]);
    py::dict kw;
    kw["features"] = steps::one_feature(a["features"]);
    kw["train_dataset"] = a["train_dataset"];
    kw["test_dataset"] = a["test_dataset"];
    kw["method"] = "precompute";
    kw["bins"] = shared.bins;
    kw["metric"] = metric;
    kw["threshold"] = a["threshold"];
    py::object train_size = py::str(a["train_dataset"]) + py::str("-Size");
    const steps::Collected c = steps::run_models(ds, models, model_names, "quorvel.testsuite.diagnose.slicing_overfit",
                                                 "SlicingOverfit", kw, py::str("GAP"), train_size);
    return steps::charted_result(self, ds, shared, model_names, inputs, c, a["threshold"], a["features"],
                                 py::str(metric) + py::str(" GAP"));
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.slicing_overfit") {
    steps::define_slicing_comparison(m, "CompareSlicingOverfit", "compare_slicing_overfit",
                                     "Slicing Overfit Comparison", kClassDoc, kRunParams, kRunDoc, run);
}

}  // namespace quorvel::testsuite::compare::slicing_overfit
