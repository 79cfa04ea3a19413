// SlicingReliability: the mean width or coverage of a model's conformal
// intervals (regression) or prediction sets (classification) per segment,
// with the widest segments, or the under-covered ones, flagged weak.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"

namespace quorvel::testsuite::diagnose::slicing_reliability {

namespace {

namespace frame = slicing_steps;
namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;
using steps::np;
using steps::quoted;

// Scores feature segments by a per-row reliability figure instead of by predictions against
// labels. `run` checks its arguments, learns the bins on the training split, has the conformal
// test evaluate part of the test split, and passes one figure per evaluated row to the slicing
// engine. Table rows, figures and `sample_idx` must stay in the same order, because the engine
// knows a row only by its place among the evaluated ones. Those places are turned into positions
// of the test split after slicing, just before the result is built.
constexpr const char* kModule = "quorvel.testsuite.diagnose.slicing_reliability";

// The signature is also the source of the names that `parameter_names` extracts for the recorded
// inputs. `begin_run` and `binned_split` read "features", "method", "bins" and "n_estimators" by
// name, so renaming one here breaks those shared steps.
const char* const kRunParams =
    "self, features: Union[str, Tuple] = None, train_dataset: str = 'test', test_dataset: str = 'test', "
    "test_size: float = 0.5, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None, metric: str = 'width', alpha: float = 0.1, max_depth: int = 5, "
    "random_state: int = 0";

const char* const kClassDoc =
    "Slicing reliability test: runs the conformal reliability test once and reports per segment the mean "
    "width or coverage of the evaluated rows' intervals or prediction sets; wide segments (width) or "
    "under-covered ones (coverage) are flagged weak.";

const char* const kRunDoc =
    "Slices the rows the reliability test evaluated and averages their width or coverage per segment.\n\n"
    "Parameters\n----------\n"
    "features : str, tuple or None, default=None\n    As for SlicingAccuracy.run.\n"
    "train_dataset : str, default='test'\n    The split that gives the bins and calibrates the conformal model.\n"
    "test_dataset : str, default='test'\n    The split whose rows are evaluated and sliced.\n"
    "test_size : float, default=0.5\n    Share held out for evaluation when both splits are the same.\n"
    "method, bins, n_estimators : as for SlicingAccuracy.run.\n"
    "threshold : float, default=None\n    None: the mean over all evaluated rows.\n"
    "metric : str, default='width'\n    'width' (weak at or above the threshold) or 'coverage' (weak at or "
    "below it).\n"
    "alpha, max_depth, random_state : as for ReliabilityTest.run.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key 'diagnose_slicing_reliability'; value the segment records, whose Sample_ID are positions within "
    "test_dataset; table and options as for SlicingAccuracy.run.";

const char* const kScoreFuncDoc =
    "Returns the segment score function: the plain mean of metric_value at sample_idx.";

// The reported name and the direction of a reliability metric: a wide
// interval is the failure, and so is low coverage.
struct Measure {
    // Serves both as the key of the column read from the interval data and as the metric name
    // given to the engine, so its capitalisation matters.
    py::str name;
    // Passed on as `score_sign`: 1 means higher is better, -1 means lower is better. It also sets
    // which end of a batch table comes first.
    int sign;
};

// The match is exact, so "Width" or None raises ValueError.
Measure measure_of(py::handle metric) {
    if (qv::equals(metric, "width")) return {py::str("Width"), -1};
    if (qv::equals(metric, "coverage")) return {py::str("Coverage"), 1};
    qv::raise(PyExc_ValueError, "metric " + quoted(metric) + " is not a reliability metric; pass 'width' or "
                                                             "'coverage'.");
}

// The engine calls this with one segment's positions, and a threshold of None calls it with all n
// positions. With metric_value [1, 3, 8] and sample_idx [0, 2] it gives 4.5.
py::object segment_mean() {
    return qv::make_function({"score_func", "SlicingReliability._get_score_func.<locals>.score_func", kModule,
                              "sample_idx, metric_value", nullptr, {}},
                             [](qv::Args& a) -> py::object {
                                 return np().attr("mean")(frame::rows_of(a["metric_value"], a["sample_idx"]));
                             });
}

// Each record's Sample_ID, positions among the evaluated rows, becomes the
// rows' positions within test_dataset, as in the other slicing records.
void to_split_positions(py::handle records, py::handle split_positions) {
    // Changes the records in place, so it must run exactly once. With split_positions [7, 2, 9], a
    // Sample_ID of [0, 2] becomes [7, 9]; a second pass would use 7 and 9 as places among three
    // rows.
    for (py::handle record : records)
        record[py::str("Sample_ID")] = frame::rows_of(split_positions, qv::item(record, "Sample_ID"));
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const frame::RunStart r = frame::begin_run(a, names);
    py::object self = r.self, ds = r.ds, model = r.model;
    // Resolved ahead of the binning and the conformal run, so a wrong metric name fails before
    // that work is done.
    const Measure measure = measure_of(a["metric"]);
    steps::is_regression(ds);  // any other task type is refused before predicting

    // The bins come from the whole training split, even when both splits are the same and only a
    // share of it is evaluated.
    frame::BinnedSplit train = frame::binned_split(a, r, a["train_dataset"]);
    py::object bins_dict = train.bins[py::int_(0)];

    py::object reliability =
        qv::import_from("quorvel.testsuite.diagnose.reliability", "ReliabilityTest")("dataset"_a = ds,
                                                                                     "model"_a = model);
    py::object conformal = reliability.attr("run")(
        "train_dataset"_a = a["train_dataset"], "test_dataset"_a = a["test_dataset"], "test_size"_a = a["test_size"],
        "alpha"_a = a["alpha"], "max_depth"_a = a["max_depth"], "random_state"_a = a["random_state"]);
    py::object interval = qv::item(conformal.attr("value"), "interval");
    // Counts the evaluated rows, not the test split's rows. The default threshold indexes
    // `metric_value` with 0 to n - 1, so a larger count would run past its end.
    const std::size_t n = py::len(qv::item(interval, "X"));
    py::object sample_idx = np().attr("asarray")(qv::item(interval, "sample_idx"), "dtype"_a = "int64");
    py::object metric_value = np().attr("asarray")(qv::item(interval, measure.name), "dtype"_a = "float64");
    // The split's table as the bins read it (the asked columns); a test
    // split other than the training split is read the same way.
    py::object test_data = qv::equals(a["test_dataset"], a["train_dataset"])
                               ? train.split.data
                               : frame::read_split(ds, a["test_dataset"], r.features).data;
    // Puts the table in the order of `metric_value`: with sample_idx [7, 2], row 0 is split row 7
    // and takes metric_value[0]. Slicing the full table instead would pair rows with other rows'
    // figures.
    py::object evaluated = frame::rows_of(test_data, sample_idx);

    py::object score_func = self.attr("_get_score_func")();
    py::dict kwargs;
    // The key must equal the parameter name of the function built in `segment_mean`, since the
    // engine passes these entries on as keywords.
    kwargs["metric_value"] = metric_value;
    frame::Sliced s = frame::slice_at_threshold(self, r.path, evaluated, a["test_dataset"], r.features, bins_dict,
                                                measure.name, a["threshold"], py::int_(measure.sign), score_func,
                                                kwargs, n);
    // Has to follow the slicing, which scores segments by places among the evaluated rows.
    to_split_positions(s.value, sample_idx);
    return steps::result(self, r.inputs, s.value, s.table, s.options);
}

void build(qv::Module& m) {
    auto cls = m.cls("SlicingReliability", py::make_tuple(frame::slicing_test_base()), kClassDoc);
    frame::define_constructor(cls, "diagnose_slicing_reliability", "Slicing Reliability Test");
    cls.staticmethod("_get_score_func", "", [](qv::Args&) { return segment_mean(); }, kScoreFuncDoc);
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(kModule) { build(m); }

}  // namespace quorvel::testsuite::diagnose::slicing_reliability
