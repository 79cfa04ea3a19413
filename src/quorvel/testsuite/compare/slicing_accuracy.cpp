// CompareSlicingAccuracy: several models scored on the same accuracy
// segments of one feature, binned once from the first model's residuals,
// side by side in one table and one chart.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/compare/slicing_compare_steps.hpp"

namespace quorvel::testsuite::compare::slicing_accuracy {

namespace {

namespace steps = slicing_compare_steps;
namespace frame = quorvel::testsuite::diagnose::slicing_steps;
namespace keyword_calls = qv::keyword_calls;

const char* const kRunParams =
    "self, features: str, dataset: str = 'test', method: str = 'uniform', bins: Union[int, Dict] = 10, "
    "metric: str = None, n_estimators: int = 1000, threshold: Union[float, int] = None";

const char* const kClassDoc =
    "The slicing accuracy of several models on the same segments of one feature; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set to slice.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Bins one feature once on one split and scores every model on those
segments with the slicing accuracy test.

Parameters
----------
features : str
    The slicing feature, any column of the data set.
dataset : str, default "test"
    The split to slice and score.
method : str, default "uniform"
    "uniform", "quantile", "auto-xgb1" (fitted on the first model's
    absolute residuals) or "precompute" (bins is a dictionary of edges).
bins : int or dict, default 10
    The number of bins, or the edges per feature for "precompute".
metric : str, default None
    The metric; None takes "MSE" (regression) or "AUC" (classification).
n_estimators : int, default 1000
    Trees of the "auto-xgb1" binning.
threshold : float or int, default None
    The weakness threshold of every model's test, drawn as a dashed red
    line.

Returns
-------
ValidationResult
    key "compare_slicing_accuracy"; `value` maps each model name to its
    segment records; `table` joins the models' segment tables (without
    "Weak" and "Threshold") side by side, rows matched by position.

Raises
------
ValueError
    When the model list is empty or two models share a name, before any
    data is read; when features is no column of the data set.)doc";

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const steps::ComparisonStart start = steps::begin_comparison(a, names);
    py::object metric = steps::default_metric(start.self, start.ds, a["metric"]);
    steps::require_scorer(start.first, metric);
    const steps::SharedBins shared = steps::shared_bins(a, start, "dataset");
    // Every model's accuracy run slices the split read for the bins; the
    // first model's also scores its reference prediction of "auto-xgb1"
    // where the scorer makes the same call. Each model predicts once. The
    // runs only flag their records, and each model's table is built
    // without the weakness columns the comparison drops.
    const frame::Reference none{py::none(), py::none()};
    py::object scorer_funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs");
    const steps::Collected c = steps::collect_models(
        start,
        [&](py::handle model, std::size_t i) {
            py::object res = frame::precomputed_accuracy(start.ds, model, py::make_tuple(a["features"]), a["dataset"],
                                                         shared.bins, metric, shared.split,
                                                         i == 0 ? shared.reference : none, a["threshold"], false);
            if (res.attr("table").is_none())
                res.attr("table") = steps::weakness_free_table(res.attr("value"), metric,
                                                               py::tuple(scorer_funcs(model, metric))[0]);
            return res;
        },
        metric, py::str("Size"));
    return steps::charted_result(a, start, shared, c, metric);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.slicing_accuracy") {
    steps::define_slicing_comparison(m, "CompareSlicingAccuracy", "compare_slicing_accuracy",
                                     "Slicing Accuracy Comparison", kClassDoc, kRunParams, kRunDoc, run);
}

}  // namespace quorvel::testsuite::compare::slicing_accuracy
