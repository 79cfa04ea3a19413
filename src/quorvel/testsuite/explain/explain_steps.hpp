// The steps the explainers share: the constructor, reading a split, the
// feature positions of a selection, the row sample, the response a
// classifier is explained by, the classes_ a partial dependence needs, a
// run under a seeded global generator, the chart finish and the result, and
// the records, tables and results of the one- and two-feature effect tests.
// Included by the modules of quorvel.testsuite.explain.
#pragma once

#include "prelude.hpp"
#include "quorvel/testsuite/diagnose/test_steps.hpp"
#include "quorvel/testsuite/library_threads.hpp"
#include "quorvel/testsuite/explain/spread_calls.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace quorvel::testsuite::explain::explain_steps {

namespace test_steps = quorvel::testsuite::diagnose::test_steps;
namespace library_threads = quorvel::testsuite::library_threads;

using spread_calls::granted_workers;
using spread_calls::map_calls;
using spread_calls::spread_depth;
using spread_calls::WorkersGranted;

using test_steps::builder;
using test_steps::constant;
using test_steps::is_regression;
using test_steps::np;
using test_steps::pd;
using test_steps::quoted;
using test_steps::read_split;
using test_steps::result;
using test_steps::Split;

// TestBase's constructor, then the explainer's key.
inline void define_constructor(qv::ClassBuilder& cls, const char* key) {
    cls.method("__init__", "self, dataset, model", [key](qv::Args& a) {
        a.super().attr("__init__")("dataset"_a = a["dataset"], "model"_a = a["model"]);
        a.self().attr("key") = py::str(key);
    });
}

inline py::object test_base() { return qv::import_from("quorvel.testsuite.base", "TestBase"); }

// The position of `name` among the data set's feature names; a name that
// is no active feature is a ValueError naming it and the features there are.
inline long feature_position(const py::list& names, py::handle name, const char* argument) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (qv::equals(names[i], name)) return static_cast<long>(i);
    qv::raise(PyExc_ValueError, std::string(argument) + ": " + quoted(name) +
                                    " is not an active feature of the data set; choose among " + quoted(names) + ".");
}

inline long feature_position(py::handle ds, py::handle name, const char* argument) {
    return feature_position(py::list(ds.attr("feature_names")), name, argument);
}

inline bool is_feature(py::handle ds, py::handle name) {
    return qv::contains(ds.attr("feature_names"), name);
}

// The selection of a partial-dependence or local-effect run: None is one
// one-name entry per active feature, a text the one-name selection, and
// anything else is taken as given.
inline py::object selection_of(py::handle ds, py::handle features) {
    if (features.is_none()) {
        py::list entries;
        for (py::handle name : ds.attr("feature_names")) entries.append(py::make_tuple(name));
        return entries;
    }
    if (py::isinstance<py::str>(features)) {
        py::list one;
        one.append(features);
        return one;
    }
    return py::reinterpret_borrow<py::object>(features);
}

// One effect: every entry is a feature name (none, or more than two, is
// refused when the effect is computed).
inline bool is_single_selection(py::handle ds, py::handle selection) {
    py::object names = ds.attr("feature_names");
    for (py::handle entry : selection)
        if (!qv::contains(names, entry)) return false;
    return true;
}

// One effect per entry: every entry a non-empty tuple or list whose first
// element is a feature name.
inline bool is_entry_selection(py::handle ds, py::handle selection) {
    bool any = false;
    for (py::handle entry : selection) {
        if (!(py::isinstance<py::tuple>(entry) || py::isinstance<py::list>(entry)) || py::len(entry) == 0) return false;
        if (!is_feature(ds, entry[py::int_(0)])) return false;
        any = true;
    }
    return any;
}

// The names of a single selection and their positions, in column order.
struct Chosen {
    py::list names, positions;
};
inline Chosen in_column_order(py::handle ds, py::handle selection) {
    Chosen chosen;
    py::list feature_names = ds.attr("feature_names");
    for (py::handle name : selection) chosen.positions.append(feature_position(feature_names, name, "features"));
    chosen.positions.attr("sort")();
    for (py::handle p : chosen.positions) chosen.names.append(feature_names[p]);
    return chosen;
}

[[noreturn]] inline void refuse_selection(py::handle ds, py::handle features) {
    qv::raise(PyExc_ValueError,
              "features=" + quoted(features) +
                  " fits no selection: give active feature names (one, or a pair) or a list of entries whose "
                  "first element is an active feature, e.g. [(\"A\",), (\"B\",)]; the features are " +
                  quoted(ds.attr("feature_names")) + ".");
}

// The row positions an explanation uses. With sample_size below the row
// count, np.random.RandomState(random_state).choice(n, sample_size,
// replace=False) in draw order (the positions a global seed-and-draw
// gives, from a private generator, so numpy's global stream is left
// alone); otherwise every row in order.
inline py::object sample_positions(std::size_t n, py::handle sample_size, py::handle random_state) {
    if (sample_size.is_none() || !qv::less(sample_size, py::int_(n))) return np().attr("arange")(n);
    py::object generator = np().attr("random").attr("RandomState")(random_state);
    return generator.attr("choice")(n, sample_size, "replace"_a = false);
}

// X[rows], the rows in the order given.
inline py::object rows_of(py::handle X, py::handle rows) { return py::reinterpret_borrow<py::object>(X)[rows]; }

// The split named `dataset` and the rows of its X an effect is averaged
// over: sample_size of them drawn by sample_positions, or all.
struct SampledSplit {
    Split split;
    py::object X;
};
inline SampledSplit sampled_split(py::handle ds, py::handle dataset, py::handle sample_size, py::handle random_state) {
    Split split = read_split(ds, dataset);
    py::object X = rows_of(split.X, sample_positions(py::len(split.X), sample_size, random_state));
    return {std::move(split), std::move(X)};
}

// A classifier that has no classes_ gets the sorted labels of the whole
// split's y (scikit-learn's inspection routines ask for them); the
// attribute stays on the model. Regression models are not touched.
inline void give_classes(py::handle ds, py::handle model, py::handle y) {
    if (is_regression(ds) || py::hasattr(model, "classes_")) return;
    model.attr("classes_") = np().attr("unique")(y);
}

// The response scikit-learn's partial dependence averages, as one function
// of X: the regressor's predict; for a classifier with "auto" the
// positive-class column of predict_proba when the model has it, else its
// decision_function; "predict_proba" and "decision_function" those
// responses. A response_method get_predict_func refuses (any other text, or
// "auto" on a model with neither) is refused with its ValueError first.
inline py::object averaged_response(py::handle ds, py::handle model, py::handle response_method) {
    py::object m = py::reinterpret_borrow<py::object>(model);
    if (is_regression(ds)) return m.attr("predict");
    qv::import_from("quorvel.testsuite.utils.metric_utils", "get_predict_func")(model, constant("CLASSIFICATION"),
                                                                                response_method);
    bool proba = qv::equals(response_method, "predict_proba") ||
                 (qv::equals(response_method, "auto") && py::hasattr(model, "predict_proba"));
    if (!proba) return m.attr("decision_function");
    return qv::make_function({"positive_proba", "positive_proba", "quorvel.testsuite.explain", "X", nullptr, {}},
                             [m](qv::Args& a) -> py::object {
                                 py::object p = m.attr("predict_proba")(a["X"]);
                                 return p[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(1))];
                             });
}

// The data set's categorical columns as a boolean mask over every feature
// (scikit-learn refuses an empty list of positions, and a mask of no
// category is the same as none).
inline py::object categorical_mask(py::handle ds) {
    py::list mask;
    py::object categorical = constant("CATEGORICAL");
    for (py::handle type : ds.attr("feature_types")) mask.append(py::bool_(qv::equals(type, categorical)));
    return np().attr("array")(mask, "dtype"_a = "bool");
}

// scikit-learn's inspection routines take only a model with a fit. A model
// without one (a score-column model, which answers only for the rows of its
// data set's splits) is asked first for the rows of `X` in reverse order,
// rows such as the routines ask about, so that its refusal reaches the
// caller in its own words rather than the routine's refusal of the model.
inline void ask_fitless_model(py::handle model, py::handle X) {
    if (py::hasattr(model, "fit")) return;
    const char* method = py::hasattr(model, "predict_proba") ? "predict_proba" : "predict";
    model.attr(method)(np().attr("flip")(X, 0));
}

// The table a partial dependence of the features at `positions` walks:
// an array of integers (the split of a data set whose features are all
// integers) as float64 when one of them is numerical, so its grid values
// between the integers are evaluated as they are (scikit-learn truncated
// them into the integer columns before 1.9 and refuses such columns from
// 1.9 on); any other table as it is.
inline py::object dependence_table(py::handle ds, py::handle X, py::handle positions) {
    py::object table = py::reinterpret_borrow<py::object>(X);
    if (!py::isinstance(X, np().attr("ndarray"))) return table;
    const std::string kind = py::str(X.attr("dtype").attr("kind")).cast<std::string>();
    if (kind != "i" && kind != "u") return table;
    py::list types = ds.attr("feature_types");
    py::object categorical = constant("CATEGORICAL");
    for (py::handle p : positions)
        if (!qv::equals(types[p], categorical)) return X.attr("astype")("float64");
    return table;
}

// One scikit-learn partial dependence: the grid of each feature of
// `positions` and the averaged response of the model's only output (or the
// positive class), over the brute-force average. Categorical columns get
// their categories as grid (at or above grid_resolution of them the
// routine would otherwise evaluate codes that are no category). The
// routine's grid calls run several at a time (fed_model) when the model
// leaves cores free.
struct Dependence {
    py::list grids;
    py::object average;
};
inline Dependence partial_dependence(py::handle ds, py::handle model, py::handle X, py::handle positions,
                                     py::handle percentiles, py::handle grid_resolution,
                                     py::handle response_method);

// The cores an explanation may keep busy: the n_jobs of joblib's
// parallel_config when a context sets one (-1 every core, -k all but k - 1,
// as joblib counts them), else every core joblib counts for this process
// (its affinity mask and CPU quota). Always at least 1.
inline long core_budget() {
    py::object cores = qv::import_from("joblib", "cpu_count")();
    const long all = std::max(1L, cores.cast<long>());
    if (!library_threads::caller_sets_jobs()) return all;
    const long n = py::object(qv::import_from("joblib.parallel", "get_active_backend")()[py::int_(1)]).cast<long>();
    if (n == 0)
        qv::raise(PyExc_ValueError, "n_jobs=0 in joblib's parallel_config gives an explanation no core; pass a "
                                    "positive count, or -1 for every core.");
    return n > 0 ? n : std::max(1L, all + 1 + n);
}

// The threads one prediction call of `model` runs on by itself, out of
// `cores`: the first of n_jobs, nthread, num_threads and thread_count in its
// get_params (a wrapper reports its library estimator's), a positive count
// as given, a negative one as joblib counts it, 0 every core, None one
// thread for a scikit-learn estimator and every core for any other library.
// A model that names no count: every core for scikit-learn's histogram
// boosting (OpenMP), the boosting libraries, torch and the package's own
// model families (torch or native kernels on every core), one thread for
// anything else (a scikit-learn estimator, a wrapped function).
inline long model_threads(py::handle model, long cores) {
    py::object estimator = py::reinterpret_borrow<py::object>(model);
    if (py::hasattr(model, "estimator") && py::hasattr(model.attr("estimator"), "get_params"))
        estimator = model.attr("estimator");
    py::object kind = py::type::of(estimator);
    const std::string library = py::str(kind.attr("__module__")).cast<std::string>();
    const std::string name = py::str(kind.attr("__name__")).cast<std::string>();
    auto from = [&library](const char* root) {
        const std::size_t n = std::char_traits<char>::length(root);
        return library.compare(0, n, root) == 0 && (library.size() == n || library[n] == '.');
    };
    const bool sklearn = from("sklearn");
    const bool threaded_by_itself = (sklearn && name.rfind("HistGradientBoosting", 0) == 0) || from("xgboost") ||
                                    from("lightgbm") || from("catboost") || from("torch") ||
                                    (from("quorvel.models") && !from("quorvel.models.wrappers"));
    py::object params;
    if (py::hasattr(model, "get_params")) {
        try {
            params = model.attr("get_params")("deep"_a = false);
        } catch (py::error_already_set&) {
            return cores;  // unreadable: assume it keeps the cores busy on its own
        }
    }
    for (const char* key : {"n_jobs", "nthread", "num_threads", "thread_count"}) {
        if (!params || !qv::contains(params, key)) continue;
        py::object v = params[key];
        if (v.is_none()) return sklearn ? 1 : cores;
        if (!PyLong_Check(v.ptr())) return cores;
        const long n = v.cast<long>();
        if (n == 0) return cores;
        return n > 0 ? n : std::max(1L, cores + 1 + n);
    }
    return threaded_by_itself ? cores : 1;
}

// How many of an explanation's independent model calls run at once: the
// core budget shared out among calls that each take model_threads cores, so
// that a model predicting on every core by itself is called one call at a
// time (no oversubscription) and a one-thread model once per core. A call
// of a spread map_calls takes its one core: 1.
inline long call_workers(py::handle model) {
    if (spread_depth() > 0) return 1;
    const long cores = core_budget();
    return std::max(1L, cores / std::max(1L, model_threads(model, cores)));
}

// All rows: the `:` of X[:, j].
inline py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

// The grid of one column as scikit-learn's partial dependence documents it:
// the column's distinct values, sorted, for a categorical feature or one of
// fewer than grid_resolution distinct values; else grid_resolution equally
// spaced values from the lower to the upper of `percentiles`, estimated as
// scikit-learn estimates them (scipy's mquantiles, its default plotting
// positions). tests/python/quorvel/testsuite/explain/test_pdp.py holds this
// rule against the library's own "grid_values" on a table of cases.
inline py::object grid_axis(py::handle column, bool categorical, py::handle percentiles,
                            py::handle grid_resolution) {
    py::object uniques = np().attr("unique")(column);
    if (categorical || qv::less(py::int_(py::len(uniques)), grid_resolution)) return uniques;
    py::object bounds =
        qv::import_from("scipy.stats.mstats", "mquantiles")(column, "prob"_a = percentiles, "axis"_a = 0);
    return np().attr("linspace")(bounds[py::int_(0)], bounds[py::int_(1)], "num"_a = grid_resolution,
                                 "endpoint"_a = true);
}

// The grid scikit-learn's brute-force partial dependence walks for the
// columns `indices` of the numeric array X: the product of their axes
// (grid_axis, the flags of `mask`), one row per call, in the library's
// order (scikit-learn's public cartesian). Should a release build its grid
// otherwise, the feeder below notices (first_row) and predicts in turn.
inline py::object dependence_grid(py::handle X, py::handle indices, py::handle mask, py::handle percentiles,
                                  py::handle grid_resolution) {
    py::list axes;
    py::object flags = py::reinterpret_borrow<py::object>(mask);
    for (py::handle idx : indices) {
        py::object column = py::reinterpret_borrow<py::object>(X)[py::make_tuple(all_rows(), idx)];
        axes.append(grid_axis(column, qv::truthy(flags[idx]), percentiles, grid_resolution));
    }
    return qv::import_from("sklearn.utils.extmath", "cartesian")(axes);
}

// The values of X_eval's first row at the columns `indices`, as bytes: what
// tells two evaluation tables of one grid value apart.
inline py::object first_row(py::handle X_eval, py::handle indices) {
    return py::reinterpret_borrow<py::object>(X_eval)[py::make_tuple(0, indices)].attr("tobytes")();
}

// method(X_eval) at every row of `grid`, each with the first_row of its
// X_eval, made as scikit-learn's brute loop makes them (a copy of X, the
// grid value assigned into each whole column of `indices`, X_eval[:, j] =
// value, as its loop assigns into an array) in `workers` contiguous runs of
// the grid at once. A numeric array's column is overwritten whole and keeps
// its dtype, so the table at a grid value is the same whichever values were
// assigned before.
inline py::list spread_grid_calls(long workers, py::handle method, py::handle X, py::handle grid, py::handle indices) {
    const std::size_t g = py::len(grid), runs = std::min<std::size_t>(static_cast<std::size_t>(workers), g);
    const std::size_t features = py::len(indices);
    py::list parts = map_calls(workers, runs, [&](std::size_t r) -> py::object {
        py::list out;
        py::object X_eval = X.attr("copy")();
        for (std::size_t k = r * g / runs; k < (r + 1) * g / runs; ++k) {
            py::object new_values = grid[py::int_(k)];
            for (std::size_t i = 0; i < features; ++i)
                X_eval[py::make_tuple(all_rows(), indices[py::int_(i)])] = new_values[py::int_(i)];
            out.append(py::make_tuple(method(X_eval), first_row(X_eval, indices)));
        }
        return out;
    });
    py::list calls;
    for (py::handle part : parts)
        for (py::handle call : part) calls.append(call);
    return calls;
}

// The model scikit-learn's partial dependence is given: the model itself
// when its grid calls run in turn (a model that keeps the cores busy by
// itself, a call nested in a spread one, a table that is no numeric numpy
// array or holds no row, a model that cannot be shallow-copied); otherwise a
// shallow copy (the same fitted state, type and checks) whose predict,
// predict_proba and decision_function (those the model has) hand the
// routine, call by call, the results of the model's own method computed
// beforehand by spread_grid_calls at its first call. A call whose table is
// not the one computed for its turn (its first_row differs) is predicted
// there, so the routine's averages are always those of its own loop.
inline py::object fed_model(py::handle model, py::handle X, py::handle positions, py::handle mask,
                            py::handle percentiles, py::handle grid_resolution) {
    py::object m = py::reinterpret_borrow<py::object>(model);
    const long workers = call_workers(model);
    if (workers <= 1 || !py::isinstance(X, np().attr("ndarray")) || py::len(X) == 0 ||
        py::bool_(X.attr("dtype").attr("hasobject")))
        return m;
    py::object indices = np().attr("asarray")(positions, "dtype"_a = np().attr("intp")).attr("ravel")();
    py::object fed;
    try {
        fed = qv::import_from("copy", "copy")(model);
    } catch (py::error_already_set&) {
        return m;
    }
    py::object table = py::reinterpret_borrow<py::object>(X), flags = py::reinterpret_borrow<py::object>(mask);
    py::object resolution = py::reinterpret_borrow<py::object>(grid_resolution);
    py::object bounds = py::reinterpret_borrow<py::object>(percentiles);
    for (const char* name : {"predict", "predict_proba", "decision_function"}) {
        py::object method = py::getattr(model, name, py::none());
        if (method.is_none()) continue;
        struct Calls {
            py::list done;
            bool made = false;
            std::size_t next = 0;
        };
        auto calls = std::make_shared<Calls>();
        py::object feeder = qv::make_function(
            {name, name, "quorvel.testsuite.explain", "X", nullptr, {}},
            [=](qv::Args& a) -> py::object {
                py::object X_eval = a["X"];
                if (!calls->made) {
                    py::object grid = dependence_grid(table, indices, flags, bounds, resolution);
                    calls->done = spread_grid_calls(workers, method, table, grid, indices);
                    calls->made = true;
                }
                if (calls->next < calls->done.size()) {
                    py::tuple call = calls->done[calls->next++];
                    if (qv::equals(call[1], first_row(X_eval, indices))) return call[0];
                }
                return method(X_eval);
            });
        try {
            py::setattr(fed, name, feeder);
        } catch (py::error_already_set&) {
            return m;
        }
    }
    return fed;
}

inline Dependence partial_dependence(py::handle ds, py::handle model, py::handle X, py::handle positions,
                                     py::handle percentiles, py::handle grid_resolution,
                                     py::handle response_method) {
    ask_fitless_model(model, X);
    py::object routine = qv::import_from("sklearn.inspection", "partial_dependence");
    py::object mask = categorical_mask(ds);
    py::object estimator = fed_model(model, X, positions, mask, percentiles, grid_resolution);
    py::object out = routine(estimator, "X"_a = X, "features"_a = positions, "percentiles"_a = percentiles,
                             "grid_resolution"_a = grid_resolution, "response_method"_a = response_method,
                             "categorical_features"_a = mask, "method"_a = "brute", "kind"_a = "average");
    // "values" in releases before "grid_values"
    py::object grids = qv::contains(out, "grid_values") ? out["grid_values"] : out["values"];
    return {py::list(grids), py::object(out["average"])[py::int_(0)]};
}

// The first y axis's line hidden, as the one-feature charts show it.
inline void hide_y_axis_line(py::handle figure) {
    py::dict hidden;
    hidden["show"] = false;
    py::object(figure.attr("yAxis"))[py::int_(0)].attr("axisLine") = hidden;
}

// The tooltip at 4 decimals, the title (none when nullptr) and the render.
inline py::object finish(py::handle figure, const char* title) {
    figure.attr("set_tooltip")("precision"_a = 4);
    if (title) figure.attr("set_title")(title);
    return figure.attr("render")();
}

// [min, max] of the first grid, then of the second: a heat map's extent.
inline py::list extent_of(py::handle first, py::handle second) {
    py::list extent;
    for (py::handle grid : {first, second}) {
        extent.append(np().attr("min")(grid));
        extent.append(np().attr("max")(grid));
    }
    return extent;
}

// The record {"Value": grid, "Effect": effect} as a frame, as
// pd.DataFrame(record) makes it. Two plain float64 vectors of one length
// are written into the one float64 block that frame holds (a 2 x n array,
// given transposed under the same column labels), without pandas' reading
// of a dict of columns; anything else takes pd.DataFrame(record).
inline py::object effect_frame(const py::dict& record, py::handle grid, py::handle effect) {
    py::handle ndarray = np().attr("ndarray");
    auto plain = [&](py::handle v) {
        return py::type::of(v).is(ndarray) && py::isinstance<py::array_t<double>>(v) &&
               py::reinterpret_borrow<py::array>(v).ndim() == 1;
    };
    if (!plain(grid) || !plain(effect)) return pd().attr("DataFrame")(record);
    auto g = py::reinterpret_borrow<py::array_t<double>>(grid).unchecked<1>();
    auto e = py::reinterpret_borrow<py::array_t<double>>(effect).unchecked<1>();
    const py::ssize_t n = g.shape(0);
    if (e.shape(0) != n) return pd().attr("DataFrame")(record);
    py::array_t<double> block({py::ssize_t{2}, n});
    auto out = block.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
        out(0, i) = g(i);
        out(1, i) = e(i);
    }
    py::list labels;
    labels.append("Value");
    labels.append("Effect");
    // The labels as a list: pandas gives them the dtype the record's frame
    // gives its keys (objects, or its inferred strings).
    return pd().attr("DataFrame")(block.attr("T"), "columns"_a = labels);
}

// One feature's effect as a test gives it: the record {"Value": grid,
// "Effect": effect}, that record as a frame, and `figure` (a line or bars)
// with the feature on its x axis and no y axis line, finished under `title`.
inline py::tuple one_feature_effect(py::handle figure, py::handle name, py::handle grid, py::handle effect,
                                    const char* title) {
    figure.attr("set_xaxis")("axis_name"_a = name);
    hide_y_axis_line(figure);
    py::dict record;
    record["Value"] = grid;
    record["Effect"] = effect;
    return py::make_tuple(record, effect_frame(record, grid, effect), finish(figure, title));
}

// A pair's effect as a test gives it: the record {"Value": [first, second],
// "Effect": effect}, the effect as a frame indexed by the first grid and
// columned by the second (its axes named after the features), and the heat
// map `figure` with the features on its axes, finished under `title`.
inline py::tuple pair_effect(py::handle figure, py::handle first_name, py::handle second_name, py::handle first,
                             py::handle second, py::handle effect, const char* title) {
    figure.attr("set_xaxis")("axis_name"_a = first_name);
    figure.attr("set_yaxis")("axis_name"_a = second_name);
    py::list grids;
    grids.append(first);
    grids.append(second);
    py::dict record;
    record["Value"] = grids;
    record["Effect"] = effect;
    py::object table = pd().attr("DataFrame")(effect, "index"_a = first, "columns"_a = second)
                           .attr("rename_axis")(first_name)
                           .attr("rename_axis")(second_name, "axis"_a = "columns");
    return py::make_tuple(record, table, finish(figure, title));
}

// The result of an effect test over `selection` (what selection_of made of
// `features`). A single selection gives its one effect, the names in column
// order; a list of entries one effect per entry, of its first element
// (value and table are lists in entry order, options maps each feature name
// to its chart); anything else is refused. `effect(names, positions)`
// returns the (value, table, options) of one effect. The entries' effects
// are independent: they run `workers` at a time (map_calls), and the result
// is the same for any count.
inline py::object effects_result(py::handle test, py::handle inputs, py::handle selection, py::handle features,
                                 const std::function<py::tuple(const py::list&, const py::list&)>& effect,
                                 long workers = 1) {
    py::object ds = test.attr("dataset");
    if (is_single_selection(ds, selection)) {
        Chosen chosen = in_column_order(ds, selection);
        py::tuple triple = effect(chosen.names, chosen.positions);
        return result(test, inputs, triple[0], triple[1], triple[2]);
    }
    if (!is_entry_selection(ds, selection)) refuse_selection(ds, features);
    py::list names, positions;
    for (py::handle entry : selection) {
        py::object name = entry[py::int_(0)];
        names.append(name);
        positions.append(feature_position(ds, name, "features"));
    }
    py::list triples = map_calls(workers, names.size(), [&](std::size_t k) -> py::object {
        py::list chosen, at;
        chosen.append(names[k]);
        at.append(positions[k]);
        return effect(chosen, at);
    });
    py::list values, tables;
    py::dict options;
    for (std::size_t k = 0; k < names.size(); ++k) {
        py::tuple triple = triples[k];
        values.append(triple[0]);
        tables.append(triple[1]);
        options[names[k]] = triple[2];
    }
    return result(test, inputs, values, tables, options);
}

}  // namespace quorvel::testsuite::explain::explain_steps
