// Steps the accumulated local effects computations share: the rows with a
// value, the value array handed to the prediction function, the guarded
// predictions (several at a time when an explainer grants it), quantile
// edges and interval codes, per-group statistics with their band
// half-widths, and the effect table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/ale.hpp"
#include "native/parallel.hpp"
#include "prelude.hpp"
#include "quorvel/testsuite/explain/spread_calls.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::explain::ale_engine::_src::ale_steps {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

using qv::np;
using qv::pd;

inline const char* const kPredictError = "Please check that your model is fitted, and accepts X as input.";

inline F64 doubles(py::handle values) { return F64::ensure(np().attr("asarray")(values, "dtype"_a = "float64")); }

inline std::vector<double> to_vector(const F64& a) { return std::vector<double>(a.data(), a.data() + a.size()); }

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Runs `predict` (the value arrays, the calls, the flattening); an ordinary
// error becomes the generic Exception with `message`, the caught error as
// its cause. Interruptions and exit requests pass unchanged.
template <class F>
auto guarded(const std::string& message, F&& predict) {
    try {
        return predict();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        qv::raise_from(e, PyExc_Exception, message);
    }
}

// One prediction per row: predict_func's result flattened to doubles.
inline F64 predictions(py::handle predict_func, py::handle values) {
    return doubles(np().attr("ravel")(predict_func(values)));
}

// The calls at a time the engine's independent prediction calls may run
// with: what the explainer calling it grants, else 1 (in turn).
inline long prediction_workers() { return spread_calls::granted_workers(); }

// predictions(predict_func, table) of each table, in that order, up to
// prediction_workers() of them at a time (map_calls). The tables are built
// beforehand and are distinct objects, so the calls share nothing but
// predict_func, which must not write into its input.
inline std::vector<F64> predictions_of(py::handle predict_func, const std::vector<py::object>& tables) {
    py::list out = spread_calls::map_calls(prediction_workers(), tables.size(), [&](std::size_t k) -> py::object {
        return predictions(predict_func, tables[k]);
    });
    std::vector<F64> ys;
    for (py::handle y : out) ys.push_back(F64::ensure(y));
    return ys;
}

// A difference of two prediction vectors needs one value per row of each:
// the data-frame length error otherwise, outside the guarded section.
inline void require_rows(const F64& y, py::ssize_t rows) {
    if (y.size() != rows)
        qv::raise(PyExc_ValueError, "Length of values (" + std::to_string(y.size()) +
                                        ") does not match length of index (" + std::to_string(rows) +
                                        "): the prediction function must return one value per row.");
}

// Whether a column misses a value: for a column of numpy float64 values,
// where a missing value is exactly a NaN, a scan of its values in place
// (any stride); else pandas' isna.
inline bool misses_a_value(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).is(py::dtype::of<double>())) {
        py::object held = column.attr("to_numpy")();
        if (py::isinstance<py::array_t<double>>(held) && py::reinterpret_borrow<py::array>(held).ndim() == 1) {
            const auto values = py::reinterpret_borrow<py::array>(held).unchecked<double, 1>();
            for (py::ssize_t r = 0; r < values.shape(0); ++r)
                if (std::isnan(values(r))) return true;
            return false;
        }
    }
    return py::bool_(column.attr("isna")().attr("to_numpy")().attr("any")());
}

// True when each of `names` picks one column of X (a Series) and none of
// them misses a value: one scan per column (misses_a_value), without the selected
// frame and its row-wise reduction. False (the caller takes the full path,
// with its errors) for any other selection or any error.
inline bool every_value_present(py::handle X, py::handle names) {
    try {
        for (py::handle name : names) {
            py::object column = X[name];
            if (py::int_(column.attr("ndim")).cast<long>() != 1) return false;
            if (misses_a_value(column)) return false;
        }
        return true;
    } catch (py::error_already_set&) {
        return false;
    }
}

// The rows of X whose columns `names` all hold a value (rows missing a
// feature take no part in an effect): X itself when every row has them,
// else a new frame of those rows. Callers read values by position only.
inline py::object rows_with_values(py::handle X, py::handle names) {
    if (py::isinstance<py::list>(names) && every_value_present(X, names))
        return py::reinterpret_borrow<py::object>(X);
    py::object present = X[names].attr("notna")().attr("all")("axis"_a = 1).attr("to_numpy")();
    if (py::bool_(present.attr("all")())) return py::reinterpret_borrow<py::object>(X);
    return X.attr("loc")[present];
}

// The frame's value array as pandas' `.values` gives it once a moved column
// holds floats: numbers widen to float, a boolean table becomes objects, any
// other kind stays. It may share the frame's memory: callers copy it before
// writing.
inline py::object float_moved_values(py::handle frame) {
    py::object values = frame.attr("to_numpy")();
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "b") return values.attr("astype")("object");
    if (kind == "i" || kind == "u" || kind == "f" || kind == "c")
        return values.attr("astype")(np().attr("result_type")(values.attr("dtype"), "float64"), "copy"_a = false);
    return values;
}

// Writes `values` into column `column` of the working array. Each call
// builds one working copy of its value array and overwrites only the moved
// column(s) before each prediction, so the prediction function must not
// write into its input.
inline void set_column(py::handle working, py::ssize_t column, py::handle values) {
    working.attr("__setitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), column), values);
}

// Moves column `column` of a row-major float64 table to the edges at
// `shift` (every code + shift an edge), in place.
inline void move_table_column(py::handle table, py::ssize_t column, const std::vector<double>& edges,
                              const py::array_t<std::int64_t>& codes, std::int64_t shift) {
    py::array_t<double> matrix = py::reinterpret_borrow<py::array_t<double>>(table);
    double* data = matrix.mutable_data();
    const auto n = static_cast<std::size_t>(matrix.shape(0)), p = static_cast<std::size_t>(matrix.shape(1));
    py::gil_scoped_release released;
    qv::native::ale::move_column(data, n, p, static_cast<std::size_t>(column), edges.data(), codes.data(), shift);
}

inline py::ssize_t column_position(py::handle frame, py::handle name) {
    return py::int_(frame.attr("columns").attr("get_loc")(name)).cast<py::ssize_t>();
}

// The probabilities i / g, i = 0..g, of a grid of g = grid_size
// intervals, each formed as the quotient i / g.
inline std::vector<double> quantile_probabilities(py::handle grid_size) {
    if (!py::isinstance<py::int_>(grid_size) || py::isinstance<py::bool_>(grid_size))
        qv::raise(PyExc_TypeError, "grid_size must be a positive integer; got " +
                                       std::string(py::repr(grid_size)) + ". Pass a whole number such as 20.");
    const long g = grid_size.cast<long>();
    if (g == 0) qv::raise(PyExc_ZeroDivisionError, "division by zero");
    if (g < 0)
        qv::raise(PyExc_ValueError, "grid_size must be a positive integer; got " + std::to_string(g) +
                                        ". Pass a whole number such as 20.");
    std::vector<double> q(static_cast<std::size_t>(g) + 1);
    for (long i = 0; i <= g; ++i) q[i] = static_cast<double>(i) / static_cast<double>(g);
    return q;
}

// Ascending distinct edges: the values' minimum and their quantiles at q.
// Needs no Python.
inline std::vector<double> edges_at(const double* values, std::size_t n, const std::vector<double>& q) {
    std::vector<double> edges(q.size() + 1);
    qv::native::ale::quantile_ied(values, n, q.data(), q.size(), edges.data() + 1);
    edges[0] = *std::min_element(values, values + n);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

// Ascending distinct edges: the column's minimum and its quantiles at i/g,
// i = 0..g.
inline std::vector<double> quantile_edges(const F64& values, py::handle grid_size) {
    const std::vector<double> q = quantile_probabilities(grid_size);
    py::gil_scoped_release released;
    return edges_at(values.data(), values.size(), q);
}

inline py::array_t<std::int64_t> interval_codes(const F64& values, const std::vector<double>& edges) {
    py::array_t<std::int64_t> codes(values.size());
    std::int64_t* out = codes.mutable_data();
    py::gil_scoped_release released;
    qv::native::ale::interval_codes(values.data(), values.size(), edges.data(), edges.size(), out, 0);
    return codes;
}

// The frame's value array when it is a row-major float64 matrix of `rows`
// rows (then also what float_moved_values gives), else None; an ordinary
// error reading it gives None too (the caller's own steps meet it again).
inline py::object row_major_values(py::handle frame, py::ssize_t rows) {
    try {
        py::object values = frame.attr("to_numpy")();
        if (!py::isinstance<py::array_t<double>>(values)) return py::none();
        py::array matrix = py::reinterpret_borrow<py::array>(values);
        if (matrix.ndim() == 2 && (matrix.flags() & py::array::c_style) && matrix.shape(0) == rows) return values;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

// A continuous feature's edges (edges_at), the values' interval codes and
// `copies` copies of the row-major float64 matrix `values` (its moved
// column not yet set): the copies are made on a second thread while the
// edges and codes are found, both without the GIL.
struct EdgeWork {
    std::vector<double> edges;
    py::array_t<std::int64_t> codes;
    std::vector<py::object> tables;
};
inline EdgeWork edges_codes_and_copies(const F64& x, const std::vector<double>& q, py::handle values,
                                       std::size_t copies) {
    EdgeWork work;
    work.codes = py::array_t<std::int64_t>(x.size());
    std::vector<double*> targets;
    const double* source = nullptr;
    std::size_t cells = 0;
    if (copies) {
        py::array matrix = py::reinterpret_borrow<py::array>(values);
        source = static_cast<const double*>(matrix.data());
        cells = static_cast<std::size_t>(matrix.size());
        for (std::size_t k = 0; k < copies; ++k) {
            py::array_t<double> table(std::vector<py::ssize_t>{matrix.shape(0), matrix.shape(1)});
            targets.push_back(table.mutable_data());
            work.tables.push_back(std::move(table));
        }
    }
    std::int64_t* codes = work.codes.mutable_data();
    const double* xs = x.data();
    const std::size_t n = x.size();
    // the codes take every core when no copy runs beside them
    const unsigned code_threads = copies ? 1 : 0;
    {
        py::gil_scoped_release released;
        qv::native::parallel_for(copies ? 2 : 1, 2, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t task = begin; task < end; ++task) {
                if (task == 1) {
                    for (double* target : targets) std::copy(source, source + cells, target);
                    continue;
                }
                work.edges = edges_at(xs, n, q);
                if (work.edges.size() > 1)
                    qv::native::ale::interval_codes(xs, n, work.edges.data(), work.edges.size(), codes, code_threads);
            }
        });
    }
    return work;
}

// Whether every code has an upper edge (codes and codes + 1 index the
// edges), as the native moves need.
inline bool codes_within(const py::array_t<std::int64_t>& codes, std::size_t n_edges) {
    const std::int64_t* code = codes.data();
    const auto intervals = static_cast<std::int64_t>(n_edges) - 1;
    for (py::ssize_t r = 0; r < codes.size(); ++r)
        if (code[r] < 0 || code[r] >= intervals) return false;
    return true;
}

inline qv::native::ale::GroupStats group_stats(const I64& keys, const F64& values, std::size_t groups) {
    py::gil_scoped_release released;
    return qv::native::ale::group_stats(keys.data(), values.data(), values.size(), groups, 0);
}

// Band half-widths per group: the Student-t interval of the mean of the
// group's differences at level C (rows counted with missing values, the
// spread of the present ones), as CI_estimate gives it.
inline std::vector<double> half_widths(const qv::native::ale::GroupStats& stats, double C) {
    const double alpha = 1 - C, critical = 1 - alpha / 2;
    std::vector<double> errors(stats.size.size()), freedom(stats.size.size());
    for (std::size_t k = 0; k < errors.size(); ++k) {
        errors[k] = stats.sd[k] / std::sqrt(static_cast<double>(stats.size[k]));
        freedom[k] = static_cast<double>(stats.size[k]) - 1;
    }
    py::object t = qv::import_from("scipy.stats", "t");
    F64 z = doubles(t.attr("ppf")(critical, to_array(freedom)));
    for (std::size_t k = 0; k < errors.size(); ++k) errors[k] *= z.data()[k];
    return errors;
}

// "lowerCI_95%" for C = 0.95: the integer part of C * 100.
inline std::string band_suffix(double C) { return std::to_string(static_cast<long long>(std::trunc(C * 100))) + "%"; }

// The effect table: indexed by the grid points (named after the feature),
// "eff" and "size", then the band when `half` is given (NaN at the start
// row, whose half-width the caller leaves NaN).
inline py::object effect_table(py::handle grid_points, py::handle feature, const std::vector<double>& eff,
                               const std::vector<std::int64_t>& size, const std::vector<double>* half, double C) {
    py::dict columns;
    columns["eff"] = to_array(eff);
    columns["size"] = to_array(size);
    if (half) {
        std::vector<double> lower(eff.size()), upper(eff.size());
        for (std::size_t k = 0; k < eff.size(); ++k) lower[k] = eff[k] - (*half)[k], upper[k] = eff[k] + (*half)[k];
        columns[py::str("lowerCI_" + band_suffix(C))] = to_array(lower);
        columns[py::str("upperCI_" + band_suffix(C))] = to_array(upper);
    }
    return pd().attr("DataFrame")(columns, "index"_a = pd().attr("Index")(grid_points, "name"_a = feature));
}

}  // namespace quorvel::testsuite::explain::ale_engine::_src::ale_steps
