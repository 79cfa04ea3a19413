// SlicingAccuracy: a model scored with one metric on the segments of one
// feature, a pair of features or each of several features, the segments
// no better than the whole split flagged weak.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"

namespace quorvel::testsuite::diagnose::slicing_accuracy {

namespace {

namespace frame = slicing_steps;
namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;
using steps::np;

// Exposes a Python class that scores a model segment by segment. Slicing, flagging and result
// building are delegated to the shared slicing steps; the code here supplies the signature, the
// help texts and the function that scores one segment. That function tries a native kernel first
// and falls back to the Python scorer. The module name is shared by the registration and the score
// function, so both report the same origin.
constexpr const char* kModule = "quorvel.testsuite.diagnose.slicing_accuracy";

// This string is both the Python signature of run and the source of the parameter names handed to
// begin_run. Defaults exist only here, so the values quoted in kRunDoc have to be kept in step by
// hand.
const char* const kRunParams =
    "self, features: Union[str, Tuple] = None, dataset: str = 'test', method: str = 'uniform', "
    "bins: Union[int, Dict] = 10, metric: str = None, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None";

const char* const kClassDoc =
    "Slicing accuracy test: scores a model on the segments of one feature (1-D), of a pair of features (2-D) or "
    "of each of several features (batch) and flags as weak every segment whose score is no better than a "
    "threshold, by default the score on the whole split.";

const char* const kRunDoc =
    "Slices one split and scores every segment.\n\n"
    "Parameters\n----------\n"
    "features : str, tuple or None, default=None\n"
    "    'X1' or ('X1',) (1-D), ('X1', 'X2') (2-D), (('X1',), ('X2',)) (batch 1-D); None: every active feature "
    "alone.\n"
    "dataset : str, default='test'\n    'main', 'train', 'test' or an extra split.\n"
    "method : str, default='uniform'\n    'uniform', 'quantile', 'precompute' or 'auto-xgb1'.\n"
    "bins : int or dict, default=10\n    The bin count, or with 'precompute' the edges per feature.\n"
    "metric : str, default=None\n    A metric of get_scorer_funcs; None: 'MSE' (regression) or 'AUC'.\n"
    "n_estimators : int, default=1000\n    Boosting rounds of the 'auto-xgb1' binning model.\n"
    "threshold : float, default=None\n    None: the metric on the whole split.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key 'diagnose_slicing_accuracy'; value the segment records; table the engine's table (single) or the "
    "stacked six-column table sorted worst first and renumbered (batch); options one chart or a dict by "
    "feature.";

const char* const kScoreFuncDoc =
    "Returns the segment score function: the scoring function on y, prediction and (when given) the weights at "
    "sample_idx, passed by keyword. MSE, MAE and AUC of metric_utils are computed natively in one pass over the "
    "segment's rows (equal to the library's to rounding; NaN where the library fails); other scorers and inputs "
    "that are not plain numbers go to the scoring function.";

// The segment score function over `score_func`: the native kernel where
// it has the metric, else the scorer on the segment's rows.
py::object segment_score_func(py::object score_func) {
    // The kernel is chosen once per scorer, not once per segment. An empty result means that every
    // call goes to the scorer.
    const std::optional<qv::native::SegmentMetric> metric = frame::native_metric(score_func);
    // Both captures are by value, so the returned function keeps its own reference to the scorer
    // and stays usable after this call returns.
    return qv::make_function(
        {"score_func", "SlicingAccuracy._get_score_func.<locals>.score_func", kModule,
         "sample_idx, y, prediction, sample_weight=None", nullptr, {}},
        [score_func, metric](qv::Args& a) -> py::object {
            py::object idx = a["sample_idx"], w = a["sample_weight"];
            if (metric) {
                // An index that does not come back as a plain int64 array is converted by numpy to
                // its index type before the kernel sees it.
                std::optional<frame::I64> plain = frame::plain_array<std::int64_t>(idx);
                py::object rows = plain ? py::object(*plain) : py::object(np().attr("asarray")(idx, "dtype"_a = "intp"));
                std::optional<py::array_t<double>> scores =
                    frame::native_scores(*metric, a["y"], a["prediction"], w, rows);
                // One segment must give exactly one score. No result, or any other size, falls
                // through to the scorer below instead of failing. Indexing with 0 returns a
                // scalar, not a one-element array.
                if (scores && scores->size() == 1) return (*scores)[py::int_(0)];
            }
            // The weights are cut with the same index as y and the predictions to keep the three
            // aligned; None is passed on as None, since there is nothing to cut.
            if (!w.is_none()) w = frame::rows_of(w, idx);
            return score_func("y"_a = frame::rows_of(a["y"], idx), "prediction"_a = frame::rows_of(a["prediction"], idx),
                              "sample_weight"_a = w);
        });
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const frame::RunStart r = frame::begin_run(a, names);
    // These values are matched by position and all are Python objects, so swapping two would still
    // compile. The order differs from the signature, and features is not among them.
    return frame::accuracy_result(
        r, {a["dataset"], a["method"], a["bins"], a["metric"], a["n_estimators"], a["threshold"]});
}

void build(qv::Module& m) {
    auto cls = m.cls("SlicingAccuracy", py::make_tuple(frame::slicing_test_base()), kClassDoc);
    frame::define_constructor(cls, "diagnose_slicing_accuracy", "Slicing Accuracy Test");
    cls.staticmethod(
        "_get_score_func", "score_func", [](qv::Args& a) { return segment_score_func(a["score_func"]); },
        kScoreFuncDoc);
    // The names are parsed from the signature once, at registration, and captured by value, so
    // each call of run reuses the same list.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(kModule) { build(m); }

}  // namespace quorvel::testsuite::diagnose::slicing_accuracy
