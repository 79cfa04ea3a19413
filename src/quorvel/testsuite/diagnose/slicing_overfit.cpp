// SlicingOverfit: the gap between a model's score on a test split and on a
// training split per segment, both cut at bin edges learned once on the
// training split, with the segments that lose more than the whole
// population flagged weak; the gap table and the gap charts. Sides that
// hold the same segments in the same order are paired straight from their
// records; others go through the frames' outer join.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::testsuite::diagnose::slicing_overfit {

namespace {

namespace frame = slicing_steps;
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

// One side of the join: the key columns, Size and the score (and, on the
// test side, where the rows are), the first two named after the split.
py::object side_frame(py::handle records, const py::list& keys, py::handle split, py::handle metric, bool test) {
    py::list columns;  // a new list: keys is shared by both sides
    for (py::handle k : keys) columns.append(k);
    columns.append("Size");
    columns.append(metric);
    if (test) {
        columns.append("Sample_ID");
        columns.append("Sample_Dataset");
    }
    py::object side = pd().attr("DataFrame")(records);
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

// ---- the join when both sides hold the same segments in the same order ----

// A frame column of the records under `key` (as DataFrame(records) gives
// it), or nullopt unless it is a plain numpy array of numbers, flags or
// objects: other kinds take the frame path.
std::optional<py::array> plain_column(const std::vector<PyObject*>& records, py::handle key) {
    py::object column = frame::tables::column_of(records, key);
    if (!py::isinstance<py::array>(column)) return std::nullopt;
    const char kind = py::array(column).dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'b' && kind != 'O') return std::nullopt;
    return py::array(column);
}

// The values of a frame column as to_dict("records") gives them: numbers
// and flags as Python scalars, objects through pandas' native boxing,
// which hands texts and numpy arrays back as they are (so those are not
// passed to it).
py::list record_values(const py::array& column) {
    if (column.dtype().kind() != 'O') return column.attr("tolist")();
    py::object box;
    py::list out;
    for (py::handle value : column) {
        if (PyUnicode_CheckExact(value.ptr()) || Py_TYPE(value.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
            out.append(value);
            continue;
        }
        if (!box) box = qv::import_from("pandas.core.dtypes.cast", "maybe_box_native");
        out.append(box(value));
    }
    return out;
}

bool is_float64(const py::array& column) { return column.dtype().kind() == 'f' && column.dtype().itemsize() == 8; }

// Whether every record holds every key of `columns`.
bool hold_all(const std::vector<PyObject*>& records, const py::list& columns) {
    for (PyObject* record : records)
        for (py::handle c : columns) {
            const int has = PyDict_Contains(record, c.ptr());
            if (has < 0) throw py::error_already_set();
            if (has == 0) return false;
        }
    return true;
}

// Whether some record holds `key` (a frame of the records then has the column).
bool any_has(const std::vector<PyObject*>& records, const char* key) {
    for (PyObject* record : records)
        if (PyDict_GetItemString(record, key)) return true;
    return false;
}

// The join keys as join_keys reads them from the training records, or
// nullopt where it would fail (the frame path raises its error).
std::optional<py::list> record_keys(const std::vector<PyObject*>& records) {
    if (any_has(records, "Feature")) return names_list({py::str("Feature"), py::str("Segment")});
    if (any_has(records, "Feature1"))
        return names_list({py::str("Feature1"), py::str("Segment1"), py::str("Feature2"), py::str("Segment2")});
    return std::nullopt;
}

// Whether the key columns pair row i of one side with row i of the other
// and with no other row: the same dtype on both sides, equal values in
// order, no missing key and no repeated segment. The outer join is then the
// identity pairing, in training order.
bool same_segments(const std::vector<py::array>& left, const std::vector<py::array>& right) {
    std::vector<py::list> lv, rv;
    for (std::size_t k = 0; k < left.size(); ++k) {
        if (!py::object(left[k].dtype()).equal(py::object(right[k].dtype()))) return false;
        lv.push_back(record_values(left[k]));
        rv.push_back(record_values(right[k]));
    }
    const std::size_t n = py::len(lv[0]);
    py::set seen;
    for (std::size_t i = 0; i < n; ++i) {
        py::tuple key(left.size());
        for (std::size_t k = 0; k < left.size(); ++k) {
            py::object l = lv[k][i], r = rv[k][i];
            if ((PyFloat_Check(l.ptr()) && std::isnan(PyFloat_AS_DOUBLE(l.ptr()))) ||
                (PyFloat_Check(r.ptr()) && std::isnan(PyFloat_AS_DOUBLE(r.ptr()))))
                return false;
            if (!qv::equals(l, r)) return false;
            key[k] = l;
        }
        seen.add(key);
    }
    return py::len(seen) == n;
}

// The joined records (keys, training Size and score, test Size and score,
// Sample_ID, Sample_Dataset, GAP) as the frame join, the gap and
// to_dict("records") give them, built straight from the records when both
// sides hold the same segments in the same order, each column in the
// dtype its frame gives it. nullopt otherwise (a segment one side lacks,
// another order, a repeated or missing key, a score not in float64, column
// names that would collide): the caller then joins the frames.
std::optional<py::list> paired_records(py::handle train_records, py::handle test_records, py::handle train_name,
                                       py::handle test_name, py::handle metric) {
    namespace tables = frame::tables;
    std::optional<std::vector<PyObject*>> train = tables::plain_dicts(train_records);
    std::optional<std::vector<PyObject*>> test = tables::plain_dicts(test_records);
    if (!train || !test || train->empty() || train->size() != test->size() || !py::isinstance<py::str>(metric))
        return std::nullopt;
    std::optional<py::list> keys = record_keys(*train);
    if (!keys) return std::nullopt;
    py::object score = py::reinterpret_borrow<py::object>(metric);
    py::list left = names_list({py::str("Size"), score});
    py::list right = names_list({py::str("Size"), score, py::str("Sample_ID"), py::str("Sample_Dataset")});
    py::list out = names_list({side_column(train_name, py::str("Size")), side_column(train_name, metric),
                               side_column(test_name, py::str("Size")), side_column(test_name, metric),
                               py::str("Sample_ID"), py::str("Sample_Dataset"), py::str("GAP"), py::str("Threshold")});
    // every name once on each side and in the output
    auto distinct = [](const py::list& a, const py::list& b) {
        py::set names;
        for (py::handle x : a) names.add(x);
        for (py::handle x : b) names.add(x);
        return py::len(names) == py::len(a) + py::len(b);
    };
    if (!distinct(*keys, left) || !distinct(*keys, right) || !distinct(*keys, out)) return std::nullopt;
    if (!hold_all(*train, *keys) || !hold_all(*train, left) || !hold_all(*test, *keys) || !hold_all(*test, right))
        return std::nullopt;

    std::vector<py::array> train_keys, test_keys, train_cols, test_cols;
    for (py::handle k : *keys) {
        std::optional<py::array> l = plain_column(*train, k), r = plain_column(*test, k);
        if (!l || !r) return std::nullopt;
        train_keys.push_back(*l);
        test_keys.push_back(*r);
    }
    for (py::handle c : left) {
        std::optional<py::array> column = plain_column(*train, c);
        if (!column) return std::nullopt;
        train_cols.push_back(*column);
    }
    for (py::handle c : right) {
        std::optional<py::array> column = plain_column(*test, c);
        if (!column) return std::nullopt;
        test_cols.push_back(*column);
    }
    if (!is_float64(train_cols[1]) || !is_float64(test_cols[1])) return std::nullopt;
    try {
        if (!same_segments(train_keys, test_keys)) return std::nullopt;
    } catch (py::error_already_set& e) {
        // keys that do not compare or hash plainly: the frames pair them or say why not
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }

    // the values column by column: keys from the training side, as the join keeps them
    std::vector<std::pair<py::object, py::list>> columns;
    for (std::size_t k = 0; k < train_keys.size(); ++k) columns.emplace_back((*keys)[k], record_values(train_keys[k]));
    for (std::size_t c = 0; c < train_cols.size(); ++c) columns.emplace_back(out[c], record_values(train_cols[c]));
    for (std::size_t c = 0; c < test_cols.size(); ++c)
        columns.emplace_back(out[train_cols.size() + c], record_values(test_cols[c]));
    const auto train_score = py::array_t<double>::ensure(train_cols[1]);
    const auto test_score = py::array_t<double>::ensure(test_cols[1]);
    const std::size_t n = train->size();
    py::list gaps;
    for (std::size_t i = 0; i < n; ++i) gaps.append(py::float_(test_score.at(i) - train_score.at(i)));
    columns.emplace_back(out[6], gaps);

    py::list records;
    for (std::size_t i = 0; i < n; ++i) {
        py::dict record;
        for (const auto& [name, values] : columns) record[name] = values[i];
        records.append(record);
    }
    return records;
}

// The gap chart's inputs of feature `name`: its rows' GAP, training Size
// and Segment as text, read as the frame of all the records gives them,
// or nullopt unless every record is a plain dict with a text Feature and
// those columns are plain numpy arrays (the caller then reads the frame).
struct ChartInputs {
    py::object scores, counts, ticks;
};

std::optional<ChartInputs> chart_inputs(py::handle records, py::handle name, py::handle count_key) {
    std::optional<std::vector<PyObject*>> rows = frame::tables::plain_dicts(records);
    if (!rows || rows->empty() || !PyUnicode_CheckExact(name.ptr()) || !PyUnicode_Check(count_key.ptr()))
        return std::nullopt;
    // a column no record holds: the frame's lookup says so
    for (std::string key : {std::string("GAP"), std::string("Segment"), py::str(count_key).cast<std::string>()})
        if (!any_has(*rows, key.c_str())) return std::nullopt;
    py::list positions;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        PyObject* feature = PyDict_GetItemString((*rows)[i], "Feature");
        if (!feature || !PyUnicode_CheckExact(feature)) return std::nullopt;
        if (qv::equals(feature, name)) positions.append(py::int_(i));
    }
    std::optional<py::array> gap = plain_column(*rows, py::str("GAP"));
    std::optional<py::array> counts = plain_column(*rows, count_key);
    std::optional<py::array> segments = plain_column(*rows, py::str("Segment"));
    if (!gap || !counts || !segments) return std::nullopt;
    py::object taken = np().attr("asarray")(positions, "dtype"_a = "intp");
    py::object ticks = segments->attr("take")(taken);
    bool texts = segments->dtype().kind() == 'O';
    for (py::handle t : ticks) texts = texts && PyUnicode_CheckExact(t.ptr());
    // text segments are their own text; others as astype("str") makes them
    if (!texts) ticks = pd().attr("Series")(ticks).attr("astype")("str").attr("to_numpy")();
    return ChartInputs{gap->attr("take")(taken), counts->attr("take")(taken), ticks};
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
        records = *paired;
    } else {
        py::object train_frame = pd().attr("DataFrame")(train_records);
        py::list keys = join_keys(train_frame);
        py::object both = joined(side_frame(train_records, keys, train_name, metric, false),
                                 side_frame(test_records, keys, test_name, metric, true), keys);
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

py::object re_visualize_1d(qv::Args& a) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::object name = a["feature_name"];
    py::str count_key = side_column(a["train_dataset"], py::str("Size"));
    py::object scores, counts, ticks;
    if (std::optional<ChartInputs> read = chart_inputs(a["res_value"], name, count_key)) {
        scores = read->scores;
        counts = read->counts;
        ticks = read->ticks;
    } else {
        py::object records = pd().attr("DataFrame")(a["res_value"]);
        py::object rows = records[qv::rich_compare(records[py::str("Feature")], name, Py_EQ)];
        scores = rows[py::str("GAP")].attr("to_numpy")();
        counts = rows[count_key].attr("to_numpy")();
        ticks = rows[py::str("Segment")].attr("astype")("str").attr("to_numpy")();
    }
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
    py::object records = pd().attr("DataFrame")(a["res_value"]);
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
