// SlicingRobustness: a model's score under perturbed inputs per segment,
// averaged over the repetitions of the robustness test at one noise level,
// with the segments no better than the whole split flagged weak.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"

#include "native/segment_scores.hpp"

#include <cstdint>
#include <optional>

namespace quorvel::testsuite::diagnose::slicing_robustness {

namespace {

namespace frame = slicing_steps;
namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;
using steps::np;
using steps::pd;
using steps::quoted;

// Measures how well a model holds up under noise in each feature segment. `run` bins the
// unperturbed split, lets the robustness test produce one prediction column per repetition, and
// hands that matrix to the shared scoring steps. These call back into `_get_score_func` for a
// function that scores each column on a segment's rows and averages the scores. The same function
// scores the whole split when no threshold is given, so segments and threshold are measured alike.
// Row k of the matrix must belong to row k of the split's labels and weights.
constexpr const char* kModule = "quorvel.testsuite.diagnose.slicing_robustness";

// The shared steps look up "dataset", "threshold", "method", "bins" and "n_estimators" by these
// names, and `parameter_names` takes the recorded inputs from the same text.
const char* const kRunParams =
    "self, features: Union[str, Tuple] = None, dataset: str = 'test', metric: str = None, "
    "method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, "
    "perturb_method: str = 'normal', noise_levels: Union[float, int] = 0.1, random_state: int = 0";

const char* const kClassDoc =
    "Slicing robustness test: has the robustness test perturb one split n_repeats times at one noise level and "
    "scores every segment with the metric averaged over the repetitions; segments no better than the averaged "
    "score of the whole split are flagged weak.";

const char* const kRunDoc =
    "Slices one split and scores every segment on the perturbed predictions.\n\n"
    "Parameters\n----------\n"
    "features, dataset, metric, method, bins, n_estimators : as for SlicingAccuracy.run.\n"
    "threshold : float, default=None\n    None: the averaged perturbed score of the whole split.\n"
    "n_repeats : int, default=10\n    Perturbation repetitions; repetition i uses the seed random_state + i.\n"
    "perturb_features : str, tuple or None, default=None\n    The active features perturbed; None: all.\n"
    "perturb_method : str, default='normal'\n    'normal' or 'quantile' for numerical features.\n"
    "noise_levels : float or int, default=0.1\n    One perturbation level.\n"
    "random_state : int, default=0\n    Seed of the first repetition.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key 'diagnose_slicing_robustness'; value, table and options as for SlicingAccuracy.run, the scores "
    "being averaged perturbed scores.";

const char* const kScoreFuncDoc =
    "Returns the segment score function: the scorer on y and each column of the perturbed prediction matrix at "
    "sample_idx (with the weights when given), averaged; one NaN repetition makes the segment NaN.";

// The repetitions' scores of one segment by the scorer, one call per column.
py::object library_scores(py::handle score_func, py::handle y, py::handle prediction, py::handle w, py::handle idx) {
    // Fancy indexing on the first axis keeps every repetition column: 40 positions out of a matrix
    // with 10 columns give a 40 by 10 block.
    py::object rows = np().attr("asarray")(prediction)[idx];
    py::object labels = frame::rows_of(y, idx);
    // Labels and weights are cut to the segment once and reused for each repetition; absent
    // weights reach the scorer as None.
    py::object weights = w.is_none() ? py::none() : frame::rows_of(w, idx);
    // The length of the transpose is the number of columns, so the matrix must be two-dimensional.
    const py::ssize_t repeats = py::len(rows.attr("T"));
    py::list scores;
    for (py::ssize_t i = 0; i < repeats; ++i)
        scores.append(score_func("y"_a = labels,
                                 "prediction"_a = rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)],
                                 "sample_weight"_a = weights));
    return np().attr("asarray")(scores, "dtype"_a = "float64");
}

py::object segment_score_func(py::object score_func) {
    // Looked up once, when the function is built, and by identity: a scorer that merely wraps a
    // known one gets no native kernel and goes through `library_scores` on every call.
    const std::optional<qv::native::SegmentMetric> metric = frame::native_metric(score_func);
    return qv::make_function(
        {"score_func", "SlicingRobustness._get_score_func.<locals>.score_func", kModule,
         "sample_idx, y, prediction, sample_weight=None", nullptr, {}},
        [score_func, metric](qv::Args& a) -> py::object {
            py::object idx = np().attr("asarray")(a["sample_idx"], "dtype"_a = "intp");
            std::optional<py::object> scores;
            // Comes back empty when the inputs are not plain numbers of matching lengths, a
            // position is out of range, or the kernel declines the labels. The library path below
            // then computes the scores or raises its own error.
            if (metric) scores = frame::native_scores(*metric, a["y"], a["prediction"], a["sample_weight"], idx);
            if (!scores) scores = library_scores(score_func, a["y"], a["prediction"], a["sample_weight"], idx);
            // Averages scores, not predictions: repetitions scoring 0.8, 0.9 and 0.7 give 0.8.
            return np().attr("mean")(*scores);  // a plain mean: one NaN repetition makes it NaN
        });
}

// One level, an int or a float; a list or tuple of levels, a text or a
// bool is refused before anything is perturbed.
void require_one_level(py::handle noise_levels) {
    // Python's bool is a subclass of int, so True is ruled out explicitly instead of relying on
    // the number check.
    if (py::isinstance<py::bool_>(noise_levels) || !steps::is_real(noise_levels))
        qv::raise(PyExc_ValueError, "noise_levels must be one number (an int or a float); got " +
                                        quoted(noise_levels) +
                                        ". Run the test once per level, or use diagnose_robustness for a list.");
}

// The perturbed prediction matrix: one column per repetition, "Pred 0"
// first, one row per row of the split.
py::object perturbed_predictions(py::handle score, long n_repeats) {
    py::list columns;
    // Selecting by name fixes the column order and drops whatever else the score table holds. For
    // n_repeats 3 the names are "Pred 0", "Pred 1" and "Pred 2"; a missing one raises KeyError.
    for (long i = 0; i < n_repeats; ++i) columns.append(py::str("Pred %d").attr("__mod__")(i));
    return pd().attr("DataFrame")(score)[columns].attr("to_numpy")("dtype"_a = "float64");
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const frame::RunStart r = frame::begin_run(a, names);
    require_one_level(a["noise_levels"]);
    // Settled here so that the robustness run and the segment scorer use the same metric,
    // including when the caller passed None.
    py::object metric = frame::chosen_metric(r.self, r.ds, a["metric"]);
    const long n_repeats = steps::whole_number(a["n_repeats"], "n_repeats");
    // Bins and segment membership come from the original values, so a row stays in its segment
    // however far the noise moves its features.
    const frame::BinnedSplit b = frame::binned_split(a, r, a["dataset"]);

    py::object robustness = qv::import_from("quorvel.testsuite.diagnose.robustness", "RobustnessTest")(
        "dataset"_a = r.ds, "model"_a = r.model);
    py::object perturbed = robustness.attr("run")(
        "dataset"_a = a["dataset"], "perturb_features"_a = a["perturb_features"], "metric"_a = metric,
        "n_repeats"_a = a["n_repeats"], "perturb_method"_a = a["perturb_method"], "noise_levels"_a = a["noise_levels"],
        "random_state"_a = a["random_state"]);
    // The robustness result is keyed by noise level, so the caller's own value is the lookup key;
    // this is why a single number is required earlier.
    py::object prediction =
        perturbed_predictions(qv::item(qv::item(perturbed.attr("value"), a["noise_levels"]), "score"), n_repeats);

    // Element 0 is the score sign and element 1 the scorer, both used by `scored_result`. The
    // prediction function in element 2 is left alone, as the perturbed predictions already exist.
    py::tuple funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(r.model, metric);
    return frame::scored_result(a, r, b, metric, funcs, prediction);
}

void build(qv::Module& m) {
    auto cls = m.cls("SlicingRobustness", py::make_tuple(frame::slicing_test_base()), kClassDoc);
    frame::define_constructor(cls, "diagnose_slicing_robustness", "Slicing Robustness Test");
    // `scored_result` calls this on the test instance with the scorer as its one positional
    // argument, so the name and that parameter have to stay.
    cls.staticmethod(
        "_get_score_func", "score_func", [](qv::Args& a) { return segment_score_func(a["score_func"]); },
        kScoreFuncDoc);
    // The parameter names are extracted once, when the class is built, and kept in the lambda for
    // later runs.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(kModule) { build(m); }

}  // namespace quorvel::testsuite::diagnose::slicing_robustness
