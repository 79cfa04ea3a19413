// The run frame the slicing tests share: the start of a run (checking and
// normalising `features`), reading a split (and only the columns asked
// for), the reference prediction and residuals of "auto-xgb1", the bin
// edges of the features asked for, the native segment scores of the library
// metrics, the whole-split threshold, the single or batch slicing that ends
// in the engine (SlicingTestBase._run) and the end of the score-based runs. Included by the slicing test modules of
// quorvel.testsuite.diagnose and the slicing comparisons.
#pragma once

#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/test_steps.hpp"
#include "quorvel/testsuite/utils/slicing_tables.hpp"
#include "quorvel/utils/frames.hpp"
#include "quorvel/utils/slicing_bins.hpp"

#include "native/segment_scores.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::testsuite::diagnose::slicing_steps {

namespace steps = test_steps;
namespace tables = quorvel::testsuite::utils::slicing_tables;
using steps::np;
using steps::pd;
using steps::quoted;

inline py::object slicing_test_base() {
    return qv::import_from("quorvel.testsuite.utils.slicing_base", "SlicingTestBase");
}

[[noreturn]] inline void invalid(const std::string& message) {
    qv::raise(qv::import_from("quorvel.exceptions", "InvalidArgument"), message);
}

// The two shapes a normalised `features` can take.
enum class Path { single, batch };

// Steps 2 and 3: validate `features` against the active features for
// "auto-xgb1" (whose booster sees only those) and against every column
// otherwise; None becomes one one-element tuple per active feature, a name
// a one-element tuple; repeats are dropped, first kept.
inline py::tuple normalised_features(py::handle ds, py::handle features, py::handle method) {
    py::object names = ds.attr(qv::equals(method, "auto-xgb1") ? "feature_names" : "all_feature_names");
    qv::import_from("quorvel.utils.arg_valid", "validate_features")("features"_a = features,
                                                                    "feature_names"_a = names);
    py::list items;
    if (features.is_none()) {
        for (py::handle name : py::list(ds.attr("feature_names"))) items.append(py::make_tuple(name));
    } else if (py::isinstance<py::str>(features)) {
        items.append(features);
    } else {
        for (py::handle f : features) items.append(f);
    }
    py::list kept;
    for (py::handle f : items)
        if (!qv::contains(kept, f)) kept.append(f);
    return py::tuple(kept);
}

// Step 11, taken up front: every element a column name (one or two: single
// slicing) or every element a one-element tuple (batch). An empty tuple or
// a mix of both is refused before any data is read.
inline Path path_of(py::handle ds, const py::tuple& features) {
    py::list all = py::list(ds.attr("all_feature_names"));
    bool names = py::len(features) > 0, batch = py::len(features) > 0;
    for (py::handle f : features) {
        names = names && py::isinstance<py::str>(f) && qv::contains(all, f);
        batch = batch && py::isinstance<py::tuple>(f) && py::len(f) > 0 && qv::contains(all, f[py::int_(0)]);
    }
    if (names) return Path::single;
    if (batch) return Path::batch;
    invalid("features " + quoted(features) +
            " is neither one slicing (one or two names, e.g. ('X1', 'X2')) nor a batch of one-element tuples "
            "(e.g. (('X1',), ('X2',))); pass one of these forms or None for every active feature.");
}

// Step 4, with the task type checked: a data set neither regression nor
// classification is refused before anything is predicted.
inline py::object chosen_metric(py::handle test, py::handle ds, py::handle metric) {
    const bool regression = steps::is_regression(ds);
    if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
    return test.attr(regression ? "REGRESSION_METRIC_DEFAULT" : "CLASSIFICATION_METRIC_DEFAULT");
}

// What every slicing run starts from: the test, its data set and model,
// the keywords as bound (`inputs`), and `features` checked, normalised and
// sorted into the single or batch path (steps 2, 3 and 11).
struct RunStart {
    py::object self, ds, model;
    py::dict inputs;
    py::tuple features;
    Path path;
};

inline RunStart begin_run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::tuple features = normalised_features(ds, a["features"], a["method"]);
    const Path path = path_of(ds, features);
    return {self, ds, model, inputs, features, path};
}

// The distinct column names a normalised `features` slices along, first
// occurrence first: the names of a single slicing, the first element of
// each tuple of a batch.
inline py::list asked_names(const py::tuple& features) {
    py::list names;
    for (py::handle f : features) {
        py::object name = py::isinstance<py::tuple>(f) ? py::object(f[py::int_(0)])
                                                        : py::reinterpret_borrow<py::object>(f);
        if (!qv::contains(names, name)) names.append(name);
    }
    return names;
}

// Step 5: the split's X, y and weights, and the table the engine slices
// (`data`: one column per entry of all_feature_names, the split's active
// rows; only the columns at `positions`, those asked for, are read).
struct SplitData {
    py::object data;
    steps::Split arrays;
    py::list names, positions;  // the asked columns and their places among all_feature_names
};

// Copies the columns `from` of X, a C-ordered float64 matrix, into the
// columns `to` of `table` (float64, rows as X), a block of rows at a time:
// each block of X is read once for all the columns while it is in cache,
// instead of one strided pass over all of X per column. The same values
// as assigning the columns one by one; false (nothing copied) for an X
// or table of another kind, which the caller then assigns.
inline bool copy_columns(py::handle X, const py::list& from, py::handle table, const py::list& to) {
    using C = py::array_t<double, py::array::c_style>;
    if (!py::isinstance<C>(X) || !py::isinstance<py::array_t<double>>(table)) return false;
    const py::array x = py::reinterpret_borrow<py::array>(X);
    py::array out = py::reinterpret_borrow<py::array>(table);
    if (x.ndim() != 2 || out.ndim() != 2 || out.shape(0) != x.shape(0) || !out.writeable()) return false;
    std::vector<py::ssize_t> source, target;
    for (std::size_t k = 0; k < py::len(from); ++k) {
        const py::ssize_t c = from[k].cast<py::ssize_t>(), p = to[k].cast<py::ssize_t>();
        if (c < 0 || c >= x.shape(1) || p < 0 || p >= out.shape(1)) return false;
        source.push_back(c);
        target.push_back(p);
    }
    const py::ssize_t rows = x.shape(0), width = x.shape(1);
    const py::ssize_t row_step = out.strides(0), column_step = out.strides(1);
    const double* in = static_cast<const double*>(x.data());
    char* base = static_cast<char*>(out.mutable_data());
    constexpr py::ssize_t kBlock = 256;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlock) {
        const py::ssize_t r1 = std::min(rows, r0 + kBlock);
        for (std::size_t k = 0; k < source.size(); ++k) {
            char* column = base + target[k] * column_step;
            for (py::ssize_t r = r0; r < r1; ++r)
                *reinterpret_cast<double*>(column + r * row_step) = in[r * width + source[k]];
        }
    }
    return true;
}

// The engine's table taken from X, without reading the split's table again,
// when that gives what get_data would: "main", "train" or "test" of a
// table of plain numbers without a date feature, X in float64 and every
// asked column an active feature. The asked columns are copied from X into
// a column-major table that ends at the last asked one; the others stay
// zero, which the engine never reads (nor those past the table's end: it
// reads the asked columns by their places among all_feature_names).
inline std::optional<py::object> table_from_x(py::handle ds, py::handle split, const SplitData& d) {
    const bool part = qv::equals(split, "main") || qv::equals(split, "train") || qv::equals(split, "test");
    if (!part || !py::isinstance<py::array>(d.arrays.X)) return std::nullopt;
    py::object dtype = d.arrays.X.attr("dtype");
    if (!dtype.equal(np().attr("dtype")("float64")) || py::len(d.arrays.X.attr("shape")) != 2) return std::nullopt;
    py::object date = steps::constant("DATE");
    for (py::handle type : ds.attr("all_feature_types"))
        if (qv::equals(type, date)) return std::nullopt;
    py::list active = py::list(ds.attr("feature_indices"));
    py::list columns;  // each asked column's place in X
    for (py::handle position : d.positions) {
        if (!qv::contains(active, position)) return std::nullopt;
        columns.append(active.attr("index")(position));
    }
    // every column a float or an integer one: get_data then gives one float64
    // array, whose numeric coercion leaves it as it is
    if (!quorvel::utils::frames::columns_of_kinds(ds.attr("data"), "fi")) return std::nullopt;
    const py::ssize_t rows = py::object(d.arrays.X.attr("shape"))[py::int_(0)].cast<py::ssize_t>();
    py::ssize_t width = 0;
    for (py::handle position : d.positions) width = std::max(width, position.cast<py::ssize_t>() + 1);
    py::object table = np().attr("zeros")(py::make_tuple(width, rows)).attr("T");
    if (copy_columns(d.arrays.X, columns, table, d.positions)) return table;
    const py::slice all{py::none(), py::none(), py::none()};
    for (std::size_t k = 0; k < py::len(columns); ++k)
        table[py::make_tuple(all, d.positions[k])] = d.arrays.X[py::make_tuple(all, columns[k])];
    return table;
}

inline SplitData read_split(py::handle ds, py::handle split, const py::tuple& features) {
    SplitData d;
    d.arrays = steps::read_split(ds, split);
    d.names = asked_names(features);
    py::list all = py::list(ds.attr("all_feature_names"));
    for (py::handle name : d.names) d.positions.append(all.attr("index")(name));
    std::optional<py::object> table = table_from_x(ds, split, d);
    d.data = table ? *table
                   : py::object(ds.attr("get_data")("dataset"_a = split, "active_sample"_a = true,
                                                    "active_feature"_a = false));
    return d;
}

inline bool learned_from_residuals(py::handle method) { return qv::equals(method, "auto-xgb1"); }

// Steps 6 and 7, needed by "auto-xgb1" bins only: the model's reference
// prediction of X (its predict, or the positive-class probability of a
// classifier) and y minus it, both flattened. Both are None for the other
// methods, which bin without residuals.
struct Reference {
    py::object prediction, residuals;
};

inline Reference reference_of(py::handle ds, py::handle model, const steps::Split& s, py::handle method) {
    if (!learned_from_residuals(method)) return {py::none(), py::none()};
    py::object reference;
    if (steps::is_regression(ds))
        reference = model.attr("predict")(s.X);
    else
        reference = model.attr("predict_proba")(s.X)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
    return {reference, np().attr("ravel")(s.y) - np().attr("ravel")(reference)};
}

// Whether `predict_func`, the prediction function of get_scorer_funcs for
// `model`, gives the reference prediction: the model's own predict for a
// regression, the positive-class probability for a classifier.
inline bool gives_reference(py::handle ds, py::handle model, py::handle predict_func) {
    if (steps::is_regression(ds)) return predict_func.equal(model.attr("predict"));
    return qv::equals(py::getattr(predict_func, "__qualname__", py::none()), "get_predict_func.<locals>.get_predict_proba");
}

// The scorer's prediction of X: the reference prediction when one was made
// and is the same call, else predict_func(X). One prediction per run.
inline py::object scored_prediction(py::handle ds, py::handle model, py::handle predict_func, const Reference& r,
                                    py::handle X) {
    if (!r.prediction.is_none() && gives_reference(ds, model, predict_func)) return r.prediction;
    return predict_func(X);
}

// Whether the module's get_slicing_bins is its own native function, not
// one a caller put in its place (which is then called as it is).
inline bool native_binning(py::handle get_slicing_bins) {
    return tables::is_native(get_slicing_bins, "get_slicing_bins", "quorvel.testsuite.utils.slicing_utils");
}

// Step 8: the pair (bins_dict, counts_dict) of get_slicing_bins, learned on
// the asked columns for "uniform", "quantile" and "precompute" (each
// column's bins depend on that column alone) and on every active feature
// for "auto-xgb1", whose one boosted model sees them all; an unknown
// method fails there. `counts` false: the caller reads the edges alone, so
// "uniform" and "quantile" bins (whose edges come from the column's own
// values, read already) leave the rows per bin of numerical and date
// features uncounted (None) where the module's own get_slicing_bins runs.
inline py::tuple slicing_bins(py::handle ds, const SplitData& split, const Reference& reference, py::handle method,
                              py::handle bins, py::handle n_estimators, bool counts = true) {
    py::object get_slicing_bins = qv::import_from("quorvel.testsuite.utils.slicing_utils", "get_slicing_bins");
    if (learned_from_residuals(method))
        return get_slicing_bins("X"_a = split.arrays.X, "residuals"_a = reference.residuals,
                                "sample_weight"_a = split.arrays.w, "feature_names"_a = ds.attr("feature_names"),
                                "feature_types"_a = ds.attr("feature_types"), "method"_a = method, "bins"_a = bins,
                                "n_estimators"_a = n_estimators);
    py::list all_types = py::list(ds.attr("all_feature_types")), types;
    for (py::handle position : split.positions) types.append(all_types[position]);
    py::object columns = np().attr("asarray")(split.data)[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                           split.positions)];
    if (!counts && (qv::equals(method, "uniform") || qv::equals(method, "quantile")) &&
        native_binning(get_slicing_bins)) {
        namespace binning = quorvel::utils::slicing_bins;
        binning::Inputs in{columns, reference.residuals, split.arrays.w, split.names, types,
                           py::reinterpret_borrow<py::object>(method), py::reinterpret_borrow<py::object>(bins),
                           py::reinterpret_borrow<py::object>(n_estimators)};
        in.count = false;
        return binning::get_slicing_bins(in, py::none());
    }
    return get_slicing_bins("X"_a = columns, "residuals"_a = reference.residuals, "sample_weight"_a = split.arrays.w,
                            "feature_names"_a = split.names, "feature_types"_a = types, "method"_a = method,
                            "bins"_a = bins, "n_estimators"_a = n_estimators);
}

// Steps 5 to 8 for the split `split_name`: its data read once (the asked
// columns only), the reference of "auto-xgb1" and the bins of the asked
// features by the call's "method", "bins" and "n_estimators"; `bins` is the
// pair (bins_dict, counts_dict).
struct BinnedSplit {
    SplitData split;
    Reference reference;
    py::tuple bins;
};

// `split`: the split as the caller read it (the same split and asked
// features), or nullopt to read it here.
// `counts`: as for slicing_bins.
inline BinnedSplit binned_split(const RunStart& r, py::handle split_name, py::handle method, py::handle bins,
                                py::handle n_estimators, std::optional<SplitData> split = std::nullopt,
                                bool counts = true) {
    if (!split) split = read_split(r.ds, split_name, r.features);
    Reference reference = reference_of(r.ds, r.model, split->arrays, method);
    py::tuple binned = slicing_bins(r.ds, *split, reference, method, bins, n_estimators, counts);
    return {std::move(*split), std::move(reference), std::move(binned)};
}

inline BinnedSplit binned_split(qv::Args& a, const RunStart& r, py::handle split_name) {
    return binned_split(r, split_name, a["method"], a["bins"], a["n_estimators"]);
}

// ---- native segment scores ----

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// `values` itself when it is a plain numpy array (not of a subclass) of
// T's dtype in C order, which np.asarray with that dtype hands back as it
// is; nullopt for anything else, which the caller converts.
template <class T>
inline std::optional<py::array_t<T, py::array::c_style | py::array::forcecast>> plain_array(py::handle values) {
    using A = py::array_t<T, py::array::c_style | py::array::forcecast>;
    if (Py_TYPE(values.ptr()) != py::detail::npy_api::get().PyArray_Type_ || !py::isinstance<A>(values))
        return std::nullopt;
    return py::reinterpret_borrow<A>(values);
}

// The native kernel of a scorer of metric_utils, when it has one.
inline std::optional<qv::native::SegmentMetric> native_metric(py::handle score_func) {
    py::object scorers = py::reinterpret_borrow<py::object>(qv::import("quorvel.testsuite.utils.metric_utils"));
    if (score_func.is(scorers.attr("safe_mean_squared_error"))) return qv::native::SegmentMetric::mse;
    if (score_func.is(scorers.attr("safe_mean_absolute_error"))) return qv::native::SegmentMetric::mae;
    if (score_func.is(scorers.attr("safe_roc_auc_score"))) return qv::native::SegmentMetric::auc;
    return std::nullopt;
}

// The metric on the segment's rows `idx` (positions, intp) of y against
// each column of `prediction` (one row per row of y; a single prediction
// as one column), in one native pass without the GIL; y and the weights
// may be one column each, as get_X_y_data gives them.
// nullopt when the inputs are not plain numbers of matching lengths or the
// kernel leaves the labels to the library: the caller then scores with the
// library, which raises or reads them as it does.
// A float32 prediction array (a model's usual output) is read as float32:
// the kernel converts each row it reads, so no segment copies all of it.
inline std::optional<py::array_t<double>> native_scores(qv::native::SegmentMetric metric, py::handle y,
                                                        py::handle prediction, py::handle w, py::handle idx) {
    F64 labels, weights, matrix;
    F32 narrow;
    const bool weighted = !w.is_none();
    const bool single = py::isinstance<py::array_t<float>>(prediction);
    auto as_f64 = [](py::handle values) {
        std::optional<F64> plain = plain_array<double>(values);
        return plain ? *plain : F64::ensure(np().attr("asarray")(values, "dtype"_a = "float64"));
    };
    try {
        labels = as_f64(y);
        if (single)
            narrow = F32::ensure(prediction);
        else
            matrix = as_f64(prediction);
        if (weighted) weights = as_f64(w);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
    const I64 rows = I64::ensure(idx);
    if (!labels || !(single ? bool(narrow) : bool(matrix)) || !rows || rows.ndim() != 1) return std::nullopt;
    // C-ordered, so one column (n, 1) is laid out as a vector (n,), and a
    // vector of predictions as their one column
    auto flat = [](const py::array& a) { return a.ndim() == 1 || (a.ndim() == 2 && a.shape(1) == 1); };
    const py::array& scored = single ? static_cast<const py::array&>(narrow) : static_cast<const py::array&>(matrix);
    if (!flat(labels) || (scored.ndim() != 1 && scored.ndim() != 2)) return std::nullopt;
    const auto n = labels.shape(0);
    if (scored.shape(0) != n || (weighted && (!weights || !flat(weights) || weights.shape(0) != n)))
        return std::nullopt;
    const std::int64_t* r = rows.data();
    const py::ssize_t n_rows = rows.shape(0);
    // a row out of range: the library raises its own IndexError (one pass
    // without a branch per row: a negative row is a huge unsigned one)
    bool outside = false;
    for (py::ssize_t k = 0; k < n_rows; ++k) outside |= static_cast<std::uint64_t>(r[k]) >= static_cast<std::uint64_t>(n);
    if (outside) return std::nullopt;
    const auto n_columns = static_cast<std::size_t>(scored.ndim() == 2 ? scored.shape(1) : 1);
    py::array_t<double> scores(static_cast<py::ssize_t>(n_columns));
    bool done = false;
    {
        py::gil_scoped_release released;
        const double* wd = weighted ? weights.data() : nullptr;
        const auto n_idx = static_cast<std::size_t>(rows.shape(0));
        done = single ? qv::native::segment_scores(metric, labels.data(), narrow.data(), wd, n_columns, r, n_idx,
                                                   scores.mutable_data())
                      : qv::native::segment_scores(metric, labels.data(), matrix.data(), wd, n_columns, r, n_idx,
                                                   scores.mutable_data());
    }
    if (!done) return std::nullopt;
    return scores;
}

// Step 10: the score of every row, through the engine's _evaluate_segment.
inline py::object whole_split_score(py::handle test, py::handle score_func, std::size_t n, const py::dict& kwargs) {
    py::dict kw = qv::dict_copy(kwargs);
    kw["score_func"] = score_func;
    kw["sample_idx"] = np().attr("arange")(n);
    py::tuple counted = qv::call_kw(test.attr("_evaluate_segment"), kw);
    return counted[1];
}

// What one slicing (single or batch) gives the result.
struct Sliced {
    py::object value, table, options;
};

// One call of the engine's _run over `features` (a tuple or list of names).
inline py::tuple engine_run(py::handle test, py::handle X, py::handle split, py::handle features,
                            py::handle bins_dict, py::handle metric, py::handle threshold, py::handle score_sign,
                            py::handle score_func, const py::dict& kwargs) {
    py::dict kw = qv::dict_copy(kwargs);
    kw["X"] = X;
    kw["dataset"] = split;
    kw["features"] = features;
    kw["bins_dict"] = bins_dict;
    kw["metric"] = metric;
    kw["threshold"] = threshold;
    kw["score_sign"] = score_sign;
    kw["score_func"] = score_func;
    return qv::call_kw(test.attr("_run"), kw);
}

// While a batch runs the engine once per feature, the instance's
// _identify_segment only flags the records: the engine's per-feature table
// is dropped, the stacked one being built from all records. Taken only when
// the test keeps the base's own _run and _identify_segment; put back on
// leaving.
class FlagOnlyTables {
public:
    explicit FlagOnlyTables(py::handle test) : test_(py::reinterpret_borrow<py::object>(test)) {
        constexpr const char* base = "quorvel.testsuite.utils.slicing_base";
        if (!tables::keeps_native_method(test, "_run", "SlicingTestBase._run", base) ||
            !tables::keeps_native_method(test, "_identify_segment", "SlicingTestBase._identify_segment", base))
            return;
        test_.attr("_identify_segment") = qv::make_function(
            {"_identify_segment", "SlicingTestBase._identify_segment", "quorvel.testsuite.utils.slicing_base",
             "res_value, score_sign, threshold, score_key", nullptr, {}},
            [](qv::Args& a) -> py::object {
                tables::flag_weak(a["res_value"], a["score_sign"], a["threshold"], a["score_key"]);
                return py::none();
            });
        set_ = true;
    }
    ~FlagOnlyTables() {
        if (set_ && PyObject_DelAttrString(test_.ptr(), "_identify_segment") < 0) PyErr_Clear();
    }
    FlagOnlyTables(const FlagOnlyTables&) = delete;
    FlagOnlyTables& operator=(const FlagOnlyTables&) = delete;

private:
    py::object test_;
    bool set_ = false;
};

// Steps 12 and 13. A batch stacks the six columns of every feature's
// records, sorts worst first (NaN last, equal scores in record order) and
// renumbers from 0; options are keyed by feature name.
inline Sliced slice(py::handle test, Path path, py::handle X, py::handle split, const py::tuple& features,
                    py::handle bins_dict, py::handle metric, py::handle threshold, py::handle score_sign,
                    py::handle score_func, const py::dict& kwargs) {
    if (path == Path::single) {
        py::tuple r = engine_run(test, X, split, features, bins_dict, metric, threshold, score_sign, score_func, kwargs);
        return {r[0], r[1], r[2]};
    }
    py::dict options_all;
    py::list value_all;
    py::list columns;
    for (const char* c : {"Feature", "Segment", "Size"}) columns.append(c);
    columns.append(metric);
    columns.append("Threshold");
    columns.append("Weak");
    FlagOnlyTables flag_only(test);
    for (py::handle element : features) {
        py::object name = element[py::int_(0)];
        py::list one;
        one.append(name);
        py::tuple r = engine_run(test, X, split, one, bins_dict, metric, threshold, score_sign, score_func, kwargs);
        options_all[name] = r[2];
        for (py::handle record : r[0]) value_all.append(record);
    }
    // One frame of every record, in record order: what stacking one frame
    // per feature gives once sorted stably and renumbered.
    return {value_all, tables::sorted_table(value_all, columns, metric, qv::greater(score_sign, py::int_(0)), true),
            options_all};
}

// Steps 10 to 13: the threshold (as given, or the score of all n rows of
// the split) and the slicing under it.
inline Sliced slice_at_threshold(py::handle test, Path path, py::handle X, py::handle split, const py::tuple& features,
                                 py::handle bins_dict, py::handle metric, py::object threshold, py::handle score_sign,
                                 py::handle score_func, const py::dict& kwargs, std::size_t n) {
    if (threshold.is_none()) threshold = whole_split_score(test, score_func, n, kwargs);
    return slice(test, path, X, split, features, bins_dict, metric, threshold, score_sign, score_func, kwargs);
}

// Steps 9 to 13 of the tests that score predictions on the call's
// "dataset": the segment score function the test makes of the scorer
// (funcs of get_scorer_funcs), the whole-split threshold unless the call
// gives one, the slicing of y against `prediction` and the result.
inline py::object scored_result(const RunStart& r, const BinnedSplit& b, py::handle split_name, py::handle threshold,
                                py::handle metric, const py::tuple& funcs, py::handle prediction) {
    py::object score_func = r.self.attr("_get_score_func")(funcs[1]);
    py::dict kwargs;
    kwargs["y"] = b.split.arrays.y;
    kwargs["prediction"] = prediction;
    kwargs["sample_weight"] = b.split.arrays.w;
    Sliced s = slice_at_threshold(r.self, r.path, b.split.data, split_name, r.features, b.bins[py::int_(0)], metric,
                                  py::reinterpret_borrow<py::object>(threshold), funcs[0], score_func, kwargs,
                                  py::len(b.split.arrays.y));
    return steps::result(r.self, r.inputs, s.value, s.table, s.options);
}

inline py::object scored_result(qv::Args& a, const RunStart& r, const BinnedSplit& b, py::handle metric,
                                const py::tuple& funcs, py::handle prediction) {
    return scored_result(r, b, a["dataset"], a["threshold"], metric, funcs, prediction);
}

// ---- the accuracy run ----

// The arguments of SlicingAccuracy.run past `features`.
struct AccuracyCall {
    py::object dataset, method, bins, metric, n_estimators, threshold;
};

// What binned_split gives a "precompute" binning at `bins_dict` for a run
// that reads only the edges (bins_dict): each asked feature's given edges
// as that binning takes them (distinct ascending floats), its rows per bin
// left uncounted (counts_dict empty), no reference. nullopt unless the
// split's table is a float64 array and every asked feature is numerical
// and given in bins_dict: the binning then runs in full.
inline std::optional<BinnedSplit> given_edges(py::handle ds, std::optional<SplitData>& split, py::handle bins_dict) {
    namespace bins = quorvel::utils::slicing_bins;
    if (!split || !py::isinstance<py::array>(split->data) || !PyDict_Check(bins_dict.ptr())) return std::nullopt;
    if (!py::object(split->data.attr("dtype")).equal(np().attr("dtype")("float64"))) return std::nullopt;
    py::list types = py::list(ds.attr("all_feature_types"));
    py::dict edges;
    for (std::size_t k = 0; k < py::len(split->names); ++k) {
        py::object name = split->names[k];
        if (bins::kind_of(types[split->positions[k]]) != bins::Kind::numerical || !qv::contains(bins_dict, name))
            return std::nullopt;
        edges[name] = bins::distinct_floats(qv::item(bins_dict, name));
    }
    return BinnedSplit{std::move(*split), {py::none(), py::none()}, py::make_tuple(edges, py::dict())};
}

// Steps 4 to 13 of SlicingAccuracy.run on `r` (begun by a SlicingAccuracy):
// the split read once (or taken as `split`, the caller's read of the same
// split and features), binned, predicted once and sliced. `known` is the
// reference prediction of that split's X by the same model when the caller
// made one; it then serves the scorer when that is the same call, so the
// split is not predicted again.
// `edges_only`: a "precompute" run whose bins come from the caller's own
// binning takes its edges by given_edges where it can.
inline py::object accuracy_result(const RunStart& r, const AccuracyCall& c, std::optional<SplitData> split = std::nullopt,
                                  const Reference& known = {py::none(), py::none()}, bool edges_only = false) {
    py::object metric = chosen_metric(r.self, r.ds, c.metric);
    std::optional<BinnedSplit> given;
    if (edges_only && qv::equals(c.method, "precompute")) {
        if (!split) split = read_split(r.ds, c.dataset, r.features);
        given = given_edges(r.ds, split, c.bins);
    }
    // the run reads the bins' edges alone
    const BinnedSplit b = given ? std::move(*given)
                                : binned_split(r, c.dataset, c.method, c.bins, c.n_estimators, std::move(split), false);
    py::tuple funcs = qv::import_from("quorvel.testsuite.utils.metric_utils", "get_scorer_funcs")(r.model, metric);
    const Reference& reference = b.reference.prediction.is_none() ? known : b.reference;
    py::object prediction = scored_prediction(r.ds, r.model, funcs[2], reference, b.split.arrays.X);
    return scored_result(r, b, c.dataset, c.threshold, metric, funcs, prediction);
}

// The charts of a run whose charts nobody reads are not drawn: the test's
// three chart methods give None on that instance alone.
inline void draw_no_charts(py::handle test) {
    py::object nothing = qv::make_function(
        {"no_chart", "no_chart", "quorvel.testsuite.diagnose.slicing_accuracy", "**kwargs", nullptr, {}},
        [](qv::Args&) -> py::object { return py::none(); });
    for (const char* name : {"_visualize_1D_categorical", "_visualize_1D_numerical", "_visualize_2D"})
        test.attr(name) = nothing;
}

// A SlicingAccuracy run as run(features=..., dataset=..., method="precompute",
// bins=bins_dict, metric=..., threshold=...) gives it, n_estimators at its
// default, for a caller that already holds the split (`split`, and `known`
// as for accuracy_result) and reads only its records and table: its
// options are None, no chart being drawn. Without `table`, for a caller
// that reads the records alone, the engine only flags them where
// FlagOnlyTables stands in, and the table is then None. Its bins are the
// caller's, so their rows per bin are not counted again (given_edges).
inline py::object precomputed_accuracy(py::handle ds, py::handle model, py::handle features, py::handle split_name,
                                       py::handle bins_dict, py::handle metric,
                                       std::optional<SplitData> split = std::nullopt,
                                       const Reference& known = {py::none(), py::none()},
                                       py::handle threshold = py::none(), bool table = true) {
    RunStart r;
    r.self = qv::import_from("quorvel.testsuite.diagnose.slicing_accuracy", "SlicingAccuracy")("dataset"_a = ds,
                                                                                             "model"_a = model);
    draw_no_charts(r.self);
    std::optional<FlagOnlyTables> flag_only;
    if (!table) flag_only.emplace(r.self);
    r.ds = py::reinterpret_borrow<py::object>(ds);
    r.model = py::reinterpret_borrow<py::object>(model);
    AccuracyCall c{py::reinterpret_borrow<py::object>(split_name), py::str("precompute"),
                   py::reinterpret_borrow<py::object>(bins_dict), py::reinterpret_borrow<py::object>(metric),
                   py::int_(1000), py::reinterpret_borrow<py::object>(threshold)};
    r.inputs["features"] = features;
    r.inputs["dataset"] = c.dataset;
    r.inputs["method"] = c.method;
    r.inputs["bins"] = c.bins;
    r.inputs["metric"] = c.metric;
    r.inputs["n_estimators"] = c.n_estimators;
    r.inputs["threshold"] = c.threshold;
    r.features = normalised_features(ds, features, c.method);
    r.path = path_of(ds, r.features);
    return accuracy_result(r, c, std::move(split), known, true);
}

// The constructor every slicing test shares: the base's, then the key and
// the display name.
inline void define_constructor(qv::ClassBuilder& cls, const char* key, const char* name) {
    cls.method("__init__", "self, dataset, model", [key, name](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str(key);
        a.self().attr("name") = py::str(name);
    });
}

// The segment score function of accuracy-like tests: `score_func` on the
// rows `sample_idx` of y and prediction (and of the weights when given).
inline py::object rows_of(py::handle values, py::handle sample_idx) {
    return np().attr("asarray")(values)[np().attr("asarray")(sample_idx, "dtype"_a = "intp")];
}

}  // namespace quorvel::testsuite::diagnose::slicing_steps
