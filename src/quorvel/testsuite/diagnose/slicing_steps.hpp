// The run frame the four slicing tests share: checking and normalising
// `features`, reading a split, the reference prediction and residuals, the
// bin edges, the whole-split threshold and the single or batch slicing that
// ends in the engine (SlicingTestBase._run). Included by the slicing test
// modules of quorvel.testsuite.diagnose only.
#pragma once

#include "prelude.hpp"
#include "quorvel/testsuite/diagnose/test_steps.hpp"

namespace quorvel::testsuite::diagnose::slicing_steps {

namespace steps = test_steps;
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

// Step 5: every column of the split's active rows, and its X, y, weights.
struct SplitData {
    py::object data;
    steps::Split arrays;
};

inline SplitData read_split(py::handle ds, py::handle split) {
    steps::Split arrays = steps::read_split(ds, split);
    py::object data = ds.attr("get_data")("dataset"_a = split, "active_sample"_a = true, "active_feature"_a = false);
    return {data, arrays};
}

// Steps 6 and 7: y minus the model's prediction (the positive-class
// probability of a classifier), both flattened.
inline py::object residuals_of(py::handle ds, py::handle model, const steps::Split& s) {
    py::object reference;
    if (steps::is_regression(ds))
        reference = model.attr("predict")(s.X);
    else
        reference = model.attr("predict_proba")(s.X)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
    return np().attr("ravel")(s.y) - np().attr("ravel")(reference);
}

// Step 8: the pair (bins_dict, counts_dict) of get_slicing_bins, learned on
// every column for "uniform", "quantile" and "precompute" and on the
// active features for "auto-xgb1"; an unknown method fails there.
inline py::tuple slicing_bins(py::handle ds, const SplitData& split, py::handle residuals, py::handle method,
                              py::handle bins, py::handle n_estimators) {
    const bool active = qv::equals(method, "auto-xgb1");
    py::object get_slicing_bins = qv::import_from("quorvel.testsuite.utils.slicing_utils", "get_slicing_bins");
    return get_slicing_bins("X"_a = active ? split.arrays.X : split.data, "residuals"_a = residuals,
                            "sample_weight"_a = split.arrays.w,
                            "feature_names"_a = ds.attr(active ? "feature_names" : "all_feature_names"),
                            "feature_types"_a = ds.attr(active ? "feature_types" : "all_feature_types"),
                            "method"_a = method, "bins"_a = bins, "n_estimators"_a = n_estimators);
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
    py::list value_all, tables;
    py::list columns;
    for (const char* c : {"Feature", "Segment", "Size"}) columns.append(c);
    columns.append(metric);
    columns.append("Threshold");
    columns.append("Weak");
    for (py::handle element : features) {
        py::object name = element[py::int_(0)];
        py::list one;
        one.append(name);
        py::tuple r = engine_run(test, X, split, one, bins_dict, metric, threshold, score_sign, score_func, kwargs);
        options_all[name] = r[2];
        for (py::handle record : r[0]) value_all.append(record);
        tables.append(pd().attr("DataFrame")(r[0], "columns"_a = columns));
    }
    py::object table = pd().attr("concat")(tables)[columns];
    table = table.attr("sort_values")("by"_a = metric, "ascending"_a = qv::greater(score_sign, py::int_(0)),
                                      "na_position"_a = "last", "kind"_a = "mergesort");
    table = table.attr("reset_index")("drop"_a = true);
    return {value_all, table, options_all};
}

// Steps 10 to 13: the threshold (as given, or the score of all n rows of
// the split) and the slicing under it.
inline Sliced slice_at_threshold(py::handle test, Path path, py::handle X, py::handle split, const py::tuple& features,
                                 py::handle bins_dict, py::handle metric, py::object threshold, py::handle score_sign,
                                 py::handle score_func, const py::dict& kwargs, std::size_t n) {
    if (threshold.is_none()) threshold = whole_split_score(test, score_func, n, kwargs);
    return slice(test, path, X, split, features, bins_dict, metric, threshold, score_sign, score_func, kwargs);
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
