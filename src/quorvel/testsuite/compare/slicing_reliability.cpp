// CompareSlicingReliability: several models compared on the per-segment
// width or coverage of their conformal prediction intervals, on segments
// binned once from one split and the first model's residuals.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/compare/compare_steps.hpp"
#include "quorvel/testsuite/compare/slicing_compare_steps.hpp"

namespace quorvel::testsuite::compare::slicing_reliability {

namespace {

namespace steps = slicing_compare_steps;
namespace keyword_calls = qv::keyword_calls;

// Both split parameters default to "test", unlike the overfit comparison, so a call with defaults
// bins and tests on that one split, with `test_size` at 0.5. `metric` defaults to a word, not to
// None, and so needs no default by task type.
const char* const kRunParams =
    "self, features: str, train_dataset: str = 'test', test_dataset: str = 'test', test_size: float = 0.5, "
    "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
    "random_state: int = 0";

const char* const kClassDoc =
    "The slicing reliability of several models on the same segments of one feature; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set to slice.\n"
    "model : list of models\n    The fitted models to compare, each with its own name.";

const char* const kRunDoc = R"doc(Bins one feature once on train_dataset and runs the slicing
reliability test of every model on those segments.

Parameters
----------
features : str
    The slicing feature, any column of the data set.
train_dataset, test_dataset : str, default "test", "test"
    The conformal test's splits; the bins come from train_dataset.
test_size, alpha, max_depth, random_state :
    As for the reliability test.
metric : str, default "width"
    "width" or "coverage": scored as "Width" or "Coverage".
method, bins, n_estimators, threshold :
    As for CompareSlicingAccuracy.run.

Returns
-------
ValidationResult
    key "compare_slicing_reliability"; `value` maps each model name to
    its segment records; `table` joins the models' tables side by side,
    each sorted from the largest value, rows matched by position.

Raises
------
ValueError
    When the model list is empty or two models share a name, or metric
    is neither "width" nor "coverage", before any data is read.)doc";

// Maps the caller's word to the table's column name: "width" gives "Width". The lower-case words
// are the accepted spellings, so "Width" itself ends in the error below.
py::object metric_name(py::handle metric) {
    if (qv::equals(metric, "width")) return py::str("Width");
    if (qv::equals(metric, "coverage")) return py::str("Coverage");
    // The value is shown through repr, so a string keeps its quotes and can be told from None.
    // qv::raise must not return, since no return statement follows it.
    qv::raise(PyExc_ValueError, "metric must be 'width' or 'coverage'; got " +
                                    py::repr(metric).cast<std::string>() + ". Pass one of the two.");
}

// Two forms of the metric are in use here: the local `metric` is the capitalised column name for
// the table and the chart, while the keywords carry the caller's own word on to the test.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const steps::ComparisonStart start = steps::begin_comparison(a, names);
    // Comes after begin_comparison and before shared_bins, so a wrong word stops the run before
    // any binning.
    py::object metric = metric_name(a["metric"]);
    // The bins come from train_dataset even when test_dataset names another split, so the
    // segments' edges do not depend on the tested split.
    const steps::SharedBins shared = steps::shared_bins(a, start, "train_dataset");
    // "metric" is among the copied names here, which hands SlicingReliability the original "width"
    // or "coverage". Writing the mapped name into `kw` would pass "Width" instead.
    py::dict kw = steps::single_test_keywords(
        a, shared, {"train_dataset", "test_dataset", "test_size", "threshold", "metric", "alpha", "max_depth",
                    "random_state"});
    // The compared column is "Width" or "Coverage" and the sizes come from "Size", a fixed name
    // that does not contain the split's name.
    const steps::Collected c = steps::run_models(start, "quorvel.testsuite.diagnose.slicing_reliability",
                                                 "SlicingReliability", kw, metric, py::str("Size"));
    return steps::charted_result(a, start, shared, c, metric);
}

}  // namespace

QV_MODULE("quorvel.testsuite.compare.slicing_reliability") {
    steps::define_slicing_comparison(m, "CompareSlicingReliability", "compare_slicing_reliability",
                                     "Slicing Reliability Comparison", kClassDoc, kRunParams, kRunDoc, run);
}

}  // namespace quorvel::testsuite::compare::slicing_reliability
