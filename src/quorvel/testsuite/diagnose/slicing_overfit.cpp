// SlicingOverfit: the gap between a model's score on a test split and on a
// training split per segment, both cut at bin edges learned once on the
// training split, with the segments that lose more than the whole
// population flagged weak; the gap table and the gap charts. The two sides'
// records are paired by an outer join of their frames.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"
#include "quorvel/utils/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::testsuite::diagnose::slicing_overfit {

namespace {

namespace frame = slicing_steps;
namespace frames = quorvel::utils::frames;
namespace steps = test_steps;
namespace keyword_calls = qv::keyword_calls;
using steps::np;
using steps::pd;
using steps::quoted;

const char* const kRunParams =
    "self, features: Union[str, Tuple] = None, train_dataset: str = 'train', test_dataset: str = 'test', "
    "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None";

const char* const kClassDoc =
    "Slicing overfit test: learns bin edges on a training split, scores the model on the same segments of the "
    "training and the test split and flags the segments whose gap (test score minus training score) is no "
    "better than a threshold, by default the gap of the whole splits.";

const char* const kRunDoc =
    "Slices a training and a test split at the same edges and compares their scores per segment.\n\n"
    "Parameters\n----------\n"
    "features : str, tuple or None, default=None\n    As for SlicingAccuracy.run.\n"
    "train_dataset : str, default='train'\n    The split whose rows give the bins and the training score.\n"
    "test_dataset : str, default='test'\n    The split compared against it; must differ from train_dataset.\n"
    "metric, method, bins, n_estimators : as for SlicingAccuracy.run.\n"
    "threshold : float, default=None\n    On the gap scale; None: the whole test score minus the whole "
    "training score.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key 'diagnose_slicing_overfit'; value the gap records; table the gap table sorted worst gap first "
    "(missing gaps last); options one chart or a dict by feature.";

const char* const kProcessDoc =
    "Pairs the segment records of the training and the test accuracy results (training order first, "
    "test-only segments after), adds GAP = test score - training score and Threshold, flags weak segments and "
    "draws the gap charts. Returns (res_value, res_table, options).";

const char* const kVisualize1DDoc =
    "The gap chart of one feature: the gaps of its segments above, the training-split counts below.";

const char* const kVisualize2DDoc =
    "The gap heat map of a pair of features, rows and columns in segment order, with the training-split counts "
    "of each feature.";

py::list names_list(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& i : items) out.append(i);
    return out;
}

py::str side_column(py::handle split, py::handle suffix) {
    return py::str(py::str(split).cast<std::string>() + "-" + py::str(suffix).cast<std::string>());
}

// One side of the join, from the frame of its records: the key columns,
// Size and the score (and, on the test side, where the rows are), the
// first two named after the split.
py::object side_frame(py::handle side, const py::list& keys, py::handle split, py::handle metric, bool test) {
    py::list columns;  // a new list: keys is shared by both sides
    for (py::handle k : keys) columns.append(k);
    columns.append("Size");
    columns.append(metric);
    if (test) {
        columns.append("Sample_ID");
        columns.append("Sample_Dataset");
    }
    for (py::handle c : columns)
        if (!qv::contains(side.attr("columns"), c))
            qv::raise(PyExc_ValueError, std::string(test ? "test_res" : "train_res") +
                                            " records lack the column " + quoted(c) +
                                            "; pass the results of SlicingAccuracy.run on both splits.");
    py::dict renamed;
    renamed["Size"] = side_column(split, py::str("Size"));
    renamed[metric] = side_column(split, metric);
    return side[columns].attr("rename")("columns"_a = renamed);
}

py::list join_keys(py::handle train_frame) {
    py::object columns = train_frame.attr("columns");
    if (qv::contains(columns, "Feature")) return names_list({py::str("Feature"), py::str("Segment")});
    if (qv::contains(columns, "Feature1"))
        return names_list({py::str("Feature1"), py::str("Segment1"), py::str("Feature2"), py::str("Segment2")});
    qv::raise(PyExc_ValueError,
              "train_res holds no segment record with 'Feature' or 'Feature1', so the two sides cannot be joined; "
              "pass the result of a SlicingAccuracy run that sliced at least one segment.");
}

// A full outer join of the two sides that keeps the training records'
// order, test-only segments after them in their own order.
py::object joined(py::object train_side, py::object test_side, const py::list& keys) {
    train_side = train_side.attr("assign")("_train_order"_a = np().attr("arange")(py::len(train_side)));
    test_side = test_side.attr("assign")("_test_order"_a = np().attr("arange")(py::len(test_side)));
    py::object both = train_side.attr("merge")(test_side, "on"_a = keys, "how"_a = "outer", "sort"_a = false);
    both = both.attr("sort_values")("by"_a = names_list({py::str("_train_order"), py::str("_test_order")}),
                                    "na_position"_a = "last", "kind"_a = "mergesort");
    return both.attr("drop")("columns"_a = names_list({py::str("_train_order"), py::str("_test_order")}))
        .attr("reset_index")("drop"_a = true);
}

// ---- the pairing of two sides that slice the same segments ----
//
// Both accuracy runs of a test slice at the same edges, so their records
// name the same segments in the same order. Where each side's records are
// plain (every one a dict with the key columns as texts, distinct on the
// training side and the same on the test side, Size an int, the score a
// float, the test side's rows a numpy array and its split a text), the
// outer join pairs record k with record k and keeps every value's type, and
// reading the joined frame back gives each record's keys, sizes and scores
// as Python values, its rows as they were, and the gap as test - train. The
// pairing then is made here, without the frames; any other records are
// joined by the frames.

PyObject* value_of(PyObject* record, PyObject* column) {
    if (!PyDict_Check(record)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(record, column);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The Size of a record as an int column holds it, or nullptr.
PyObject* plain_size(PyObject* record, PyObject* column) {
    PyObject* v = value_of(record, column);
    if (!v || !PyLong_CheckExact(v)) return nullptr;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 ? v : nullptr;
}

std::optional<double> plain_score(PyObject* record, PyObject* column) {
    PyObject* v = value_of(record, column);
    if (!v || !PyFloat_Check(v)) return std::nullopt;
    return PyFloat_AS_DOUBLE(v);
}

std::optional<py::list> paired_records(py::handle train_records, py::handle test_records, py::handle train_name,
                                       py::handle test_name, py::handle metric) {
    if (!PyList_CheckExact(train_records.ptr()) || !PyList_CheckExact(test_records.ptr())) return std::nullopt;
    if (!PyUnicode_CheckExact(metric.ptr()) || !PyUnicode_CheckExact(train_name.ptr()) ||
        !PyUnicode_CheckExact(test_name.ptr()))
        return std::nullopt;
    const py::ssize_t n = PyList_GET_SIZE(train_records.ptr());
    if (n == 0 || PyList_GET_SIZE(test_records.ptr()) != n) return std::nullopt;
    PyObject* first = PyList_GET_ITEM(train_records.ptr(), 0);
    py::list keys;
    const py::str feature("Feature"), feature1("Feature1");
    if (value_of(first, feature.ptr()))
        keys = names_list({feature, py::str("Segment")});
    else if (value_of(first, feature1.ptr()))
        keys = names_list({feature1, py::str("Segment1"), py::str("Feature2"), py::str("Segment2")});
    else
        return std::nullopt;
    const py::str size("Size"), rows("Sample_ID"), split("Sample_Dataset"), gap("GAP");
    const py::str train_size = side_column(train_name, size), train_score = side_column(train_name, metric),
                  test_size = side_column(test_name, size), test_score = side_column(test_name, metric);
    // every column of the joined records and the columns the sides are read
    // from, each named once
    py::list columns = names_list({size, py::reinterpret_borrow<py::object>(metric), rows, split, gap, train_size,
                                   train_score, test_size, test_score});
    for (py::handle k : keys) columns.append(k);
    if (py::len(py::set(columns)) != py::len(columns)) return std::nullopt;

    py::set seen;
    py::list paired(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* train = PyList_GET_ITEM(train_records.ptr(), i);
        PyObject* test = PyList_GET_ITEM(test_records.ptr(), i);
        // a pair's records beside one record of a single feature: the
        // frame of the training side joins on "Feature"
        if (keys.size() == 4 && value_of(train, feature.ptr())) return std::nullopt;
        py::tuple key(py::len(keys));
        py::dict record;
        for (std::size_t k = 0; k < py::len(keys); ++k) {
            PyObject* a = value_of(train, keys[k].ptr());
            PyObject* b = value_of(test, keys[k].ptr());
            if (!a || !b || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return std::nullopt;
            if (PyUnicode_Compare(a, b) != 0) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return std::nullopt;
            }
            key[k] = py::reinterpret_borrow<py::object>(a);
            record[keys[k]] = py::reinterpret_borrow<py::object>(a);
        }
        if (seen.contains(key)) return std::nullopt;
        seen.add(key);
        PyObject* a_size = plain_size(train, size.ptr());
        PyObject* b_size = plain_size(test, size.ptr());
        const std::optional<double> a_score = plain_score(train, metric.ptr());
        const std::optional<double> b_score = plain_score(test, metric.ptr());
        PyObject* b_rows = value_of(test, rows.ptr());
        PyObject* b_split = value_of(test, split.ptr());
        if (!a_size || !b_size || !a_score || !b_score || !b_rows || !py::isinstance<py::array>(b_rows) || !b_split ||
            !PyUnicode_CheckExact(b_split))
            return std::nullopt;
        record[train_size] = py::reinterpret_borrow<py::object>(a_size);
        record[train_score] = py::float_(*a_score);
        record[test_size] = py::reinterpret_borrow<py::object>(b_size);
        record[test_score] = py::float_(*b_score);
        record[rows] = py::reinterpret_borrow<py::object>(b_rows);
        record[split] = py::reinterpret_borrow<py::object>(b_split);
        record[gap] = py::float_(*b_score - *a_score);
        paired[i] = record;
    }
    return paired;
}

bool is_feature(py::handle ds, py::handle name) {
    return py::isinstance<py::str>(name) && qv::contains(ds.attr("all_feature_names"), name);
}

py::object process_results(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::object train_name = a["train_dataset"], test_name = a["test_dataset"], metric = a["metric"];
    py::object features = a["features"], threshold = a["threshold"];
    if (qv::equals(train_name, test_name))
        qv::raise(PyExc_ValueError, "train_dataset and test_dataset are both " + quoted(train_name) +
                                        "; the gap compares two different splits, so pass two split names.");
    py::object train_records = a["train_res"].attr("value"), test_records = a["test_res"].attr("value");
    py::object records;
    if (std::optional<py::list> paired = paired_records(train_records, test_records, train_name, test_name, metric)) {
        records = std::move(*paired);
    } else {
        py::object train_frame = frames::of_records(train_records);
        py::list keys = join_keys(train_frame);
        py::object train_side = side_frame(train_frame, keys, train_name, metric, false);
        py::object test_side = side_frame(frames::of_records(test_records), keys, test_name, metric, true);
        py::object both = joined(train_side, test_side, keys);
        // assign, not a column write: pandas takes a write on a frame only C
        // holds for a chained assignment and warns
        py::dict gap;
        gap["GAP"] = both[side_column(test_name, metric)] - both[side_column(train_name, metric)];
        both = qv::call_kw(both.attr("assign"), gap);
        records = both.attr("to_dict")("records");
    }
    for (py::handle record : records) record[py::str("Threshold")] = threshold;
    py::object table = self.attr("_identify_segment")("res_value"_a = records, "score_sign"_a = a["score_sign"],
                                                      "threshold"_a = threshold, "score_key"_a = "GAP");

    py::object options;
    bool single = py::len(features) > 0, batch = py::len(features) > 0;
    for (py::handle f : features) {
        single = single && is_feature(ds, f);
        batch = batch && (py::isinstance<py::tuple>(f) || py::isinstance<py::list>(f)) && py::len(f) > 0 &&
                is_feature(ds, f[py::int_(0)]);
    }
    if (single && py::len(features) == 1) {
        options = self.attr("_re_visualize_1D")(features[py::int_(0)], train_name, records, threshold, metric);
    } else if (single && py::len(features) == 2) {
        options = self.attr("_re_visualize_2D")(features, records, a["counts_dict"], threshold, metric,
                                                a["score_sign"]);
    } else if (batch) {
        py::dict by_name;
        for (py::handle f : features) {
            py::object name = f[py::int_(0)];
            by_name[name] = self.attr("_re_visualize_1D")(name, train_name, records, threshold, metric);
        }
        options = by_name;
    } else {
        qv::raise(PyExc_ValueError, "features " + quoted(features) +
                                        " is neither one slicing of one or two features nor a batch of "
                                        "one-element tuples.");
    }
    return py::make_tuple(records, table, options);
}

py::str gap_name(py::handle metric) { return py::str(py::str(metric).cast<std::string>() + " GAP"); }

// The gaps, training sizes and segment texts of the records of one
// feature, as the frame of the records gives them (a float64, an int64 and
// an object array of texts), read from the records where every record is
// a dict with a text Feature and Segment, a float gap and an int size;
// nullopt otherwise, or when no record is the feature's.
struct GapRows {
    py::object scores, counts, ticks;
};

std::optional<GapRows> plain_gap_rows(py::handle res_value, py::handle name, const py::str& count_key) {
    if (!PyList_CheckExact(res_value.ptr()) || !PyUnicode_CheckExact(name.ptr())) return std::nullopt;
    const py::str feature("Feature"), segment("Segment"), gap("GAP");
    std::vector<double> scores;
    std::vector<std::int64_t> counts;
    py::list ticks;
    for (py::handle record : py::reinterpret_borrow<py::list>(res_value)) {
        PyObject* f = value_of(record.ptr(), feature.ptr());
        PyObject* s = value_of(record.ptr(), segment.ptr());
        PyObject* n = plain_size(record.ptr(), count_key.ptr());
        const std::optional<double> g = plain_score(record.ptr(), gap.ptr());
        if (!f || !PyUnicode_CheckExact(f) || !s || !PyUnicode_CheckExact(s) || !n || !g) return std::nullopt;
        const int same = PyUnicode_Compare(f, name.ptr());
        if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (same != 0) continue;
        scores.push_back(*g);
        counts.push_back(PyLong_AsLongLong(n));
        ticks.append(py::reinterpret_borrow<py::object>(s));
    }
    if (scores.empty()) return std::nullopt;
    const auto k = static_cast<py::ssize_t>(scores.size());
    py::array_t<double> score_array(k);
    py::array_t<std::int64_t> count_array(k);
    std::copy(scores.begin(), scores.end(), score_array.mutable_data());
    std::copy(counts.begin(), counts.end(), count_array.mutable_data());
    return GapRows{score_array, count_array, np().attr("array")(ticks, "dtype"_a = "object")};
}

GapRows frame_gap_rows(py::handle res_value, py::handle name, const py::str& count_key) {
    py::object records = frames::of_records(res_value);
    py::object rows = records[qv::rich_compare(records[py::str("Feature")], name, Py_EQ)];
    return {rows[py::str("GAP")].attr("to_numpy")(), rows[count_key].attr("to_numpy")(),
            rows[py::str("Segment")].attr("astype")("str").attr("to_numpy")()};
}

py::object re_visualize_1d(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::object name = a["feature_name"];
    py::str count_key = side_column(a["train_dataset"], py::str("Size"));
    std::optional<GapRows> plain = plain_gap_rows(a["res_value"], name, count_key);
    const GapRows rows = plain ? std::move(*plain) : frame_gap_rows(a["res_value"], name, count_key);
    py::object scores = rows.scores, counts = rows.counts, ticks = rows.ticks;
    py::list all = py::list(ds.attr("all_feature_names"));
    py::object type = qv::item(ds.attr("all_feature_types"), all.attr("index")(name));
    const char* chart = nullptr;
    if (qv::equals(type, steps::constant("CATEGORICAL")))
        chart = "_visualize_1D_categorical";
    else if (qv::equals(type, steps::constant("NUMERICAL")) || qv::equals(type, steps::constant("DATE")))
        chart = "_visualize_1D_numerical";
    else
        qv::raise(PyExc_ValueError, "Feature " + quoted(name) + " has type " + quoted(type) +
                                        ", which has no gap chart; slice numerical, categorical or date features.");
    return self.attr(chart)("scores"_a = scores, "ticks"_a = ticks, "counts"_a = counts, "threshold"_a = a["threshold"],
                            "feature_name"_a = name, "name"_a = self.attr("name"), "metric"_a = gap_name(a["metric"]));
}

py::object re_visualize_2d(qv::Args& a) {
    py::object self = a.self();
    py::object names = a["features_names"], threshold = a["threshold"];
    py::object records = frames::of_records(a["res_value"]);
    py::object first = records[py::str("Segment1")].attr("unique")();
    py::object second = records[py::str("Segment2")].attr("unique")();
    py::object mean_gap = records.attr("groupby")(names_list({py::str("Segment1"), py::str("Segment2")}),
                                                  "sort"_a = false)[py::str("GAP")]
                              .attr("mean")();
    py::object cells = pd().attr("MultiIndex").attr("from_product")(py::make_tuple(first, second));
    py::object matrix = mean_gap.attr("reindex")(cells).attr("to_numpy")("dtype"_a = "float64").attr("reshape")(
        py::len(first), py::len(second));
    py::list ticks;
    ticks.append(pd().attr("Series")(first).attr("astype")("str").attr("to_numpy")());
    ticks.append(pd().attr("Series")(second).attr("astype")("str").attr("to_numpy")());
    py::list counts;
    counts.append(qv::item(a["counts_dict"], names[py::int_(0)]));
    counts.append(qv::item(a["counts_dict"], names[py::int_(1)]));
    py::object map_range = py::none();
    if (!threshold.is_none()) {
        py::list range;
        if (qv::greater(a["score_sign"], py::int_(0))) {
            range.append(np().attr("nanmin")(matrix) - py::float_(0.1));
            range.append(threshold);
        } else {
            range.append(threshold);
            range.append(np().attr("nanmax")(matrix) + py::float_(0.1));
        }
        map_range = range;
    }
    return self.attr("_visualize_2D")("scores"_a = matrix, "ticks"_a = ticks, "counts"_a = counts,
                                      "map_range"_a = map_range, "feature_names"_a = names,
                                      "name"_a = self.attr("name"), "metric"_a = gap_name(a["metric"]));
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    const frame::RunStart r = frame::begin_run(a, names);
    py::object self = r.self, ds = r.ds, model = r.model;
    const py::tuple& features = r.features;
    py::object train_name = a["train_dataset"], test_name = a["test_dataset"];
    if (qv::equals(train_name, test_name))
        qv::raise(PyExc_ValueError, "train_dataset and test_dataset are both " + quoted(train_name) +
                                        "; the overfit gap compares two different splits, e.g. "
                                        "train_dataset='train', test_dataset='test'.");
    py::object metric = frame::chosen_metric(self, ds, a["metric"]);

    frame::BinnedSplit train = frame::binned_split(a, r, train_name);
    py::object bins_dict = train.bins[0], counts_dict = train.bins[1];

    // The training side slices the split read for the bins, and scores the
    // reference prediction of "auto-xgb1" when its scorer makes the same
    // call: each split is read and predicted once. This class's
    // _process_results reads only the records of the two runs, so neither
    // builds its segment table; one a subclass puts in its place gets both.
    const bool tables = !frame::tables::keeps_native_method(self, "_process_results", "SlicingOverfit._process_results",
                                                            "quorvel.testsuite.diagnose.slicing_overfit");
    py::object train_res = frame::precomputed_accuracy(ds, model, features, train_name, bins_dict, metric,
                                                       std::move(train.split), train.reference, py::none(), tables);
    py::object test_res = frame::precomputed_accuracy(ds, model, features, test_name, bins_dict, metric, std::nullopt,
                                                      {py::none(), py::none()}, py::none(), tables);
    py::object threshold = a["threshold"];
    if (threshold.is_none()) {
        auto whole = [](py::handle res) { return qv::item(res.attr("value")[py::int_(0)], "Threshold"); };
        threshold = whole(test_res) - whole(train_res);
    }
    py::tuple funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(model, metric);
    py::tuple processed = self.attr("_process_results")(
        "features"_a = features, "train_dataset"_a = train_name, "test_dataset"_a = test_name,
        "train_res"_a = train_res, "test_res"_a = test_res, "counts_dict"_a = counts_dict, "metric"_a = metric,
        "threshold"_a = threshold, "score_sign"_a = funcs[0]);
    return steps::result(self, r.inputs, processed[0], processed[1], processed[2]);
}

void build(qv::Module& m) {
    auto cls = m.cls("SlicingOverfit", py::make_tuple(frame::slicing_test_base()), kClassDoc);
    frame::define_constructor(cls, "diagnose_slicing_overfit", "Slicing Overfit Test");
    cls.method("_re_visualize_1D", "self, feature_name, train_dataset, res_value, threshold, metric", re_visualize_1d,
               kVisualize1DDoc);
    cls.method("_re_visualize_2D", "self, features_names, res_value, counts_dict, threshold, metric, score_sign",
               re_visualize_2d, kVisualize2DDoc);
    cls.method("_process_results",
               "self, features, train_dataset, test_dataset, train_res, test_res, counts_dict, metric, threshold, "
               "score_sign",
               process_results, kProcessDoc);
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.diagnose.slicing_overfit") { build(m); }

}  // namespace quorvel::testsuite::diagnose::slicing_overfit
