// The Python side of the decomposition kernels (native/tree_tables.hpp):
// arrays read as float64, effect tables looked up and piecewise-linear
// effects evaluated over the rows of an input, with the GIL released.
// Included by the decomposer bases and their utilities.
#pragma once

#include "prelude.hpp"

#include "native/tree_tables.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_kernels {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

using qv::np;

// Values as a C-ordered float64 array (a frame through its values).
inline F64 floats(py::handle values) { return F64(np().attr("asarray")(values, "dtype"_a = "float64")); }

// A two-dimensional input (rows, columns), refused otherwise.
inline F64 rows_of(py::handle inputs, const char* argument) {
    F64 X = floats(inputs);
    if (X.ndim() != 2)
        qv::raise(PyExc_ValueError, std::string(argument) + " must be two-dimensional (rows, columns), got " +
                                        std::to_string(X.ndim()) + " dimension(s); reshape it, e.g. X.reshape(-1, 1)");
    return X;
}

// Column index `fidx` of X, refused outside the columns (as numpy's IndexError).
inline std::size_t column_of(const F64& X, py::handle fidx) {
    const long long j = py::int_(py::reinterpret_borrow<py::object>(fidx)).cast<long long>();
    const long long n = static_cast<long long>(X.shape(1));
    if (j < 0 || j >= n)
        qv::raise(PyExc_IndexError, "index " + std::to_string(j) + " is out of bounds for axis 1 with size " +
                                        std::to_string(n));
    return static_cast<std::size_t>(j);
}

// The inner knots (edges without the first and the last) of one axis.
inline std::vector<double> inner_of(py::handle edges) {
    F64 e = floats(edges);
    std::vector<double> inner;
    for (py::ssize_t i = 1; i + 1 < e.size(); ++i) inner.push_back(e.data()[i]);
    return inner;
}

// out (+)= the table at the cells of every row of X (np.digitize of each
// axis' column against its inner edges under `right`, then one gather).
inline void lookup_into(const F64& X, py::handle fidx, py::handle splits, py::handle value_table, bool right,
                        double* out, bool accumulate) {
    F64 table = floats(value_table);
    const std::size_t k = py::len(splits);
    if (static_cast<std::size_t>(table.ndim()) != k)
        qv::raise(PyExc_IndexError, "the value table has " + std::to_string(table.ndim()) + " axes but " +
                                        std::to_string(k) + " edge arrays were given");
    std::vector<std::vector<double>> inner(k);
    std::vector<qv::native::LookupAxis> axes(k);
    py::list fidx_list = py::list(py::reinterpret_borrow<py::object>(fidx));
    py::list split_list = py::list(py::reinterpret_borrow<py::object>(splits));
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(X.shape(1));
    for (std::size_t j = 0; j < k; ++j) {
        inner[j] = inner_of(split_list[j]);
        if (static_cast<py::ssize_t>(inner[j].size()) + 1 > table.shape(j))
            qv::raise(PyExc_IndexError, "axis " + std::to_string(j) + " of the value table has " +
                                            std::to_string(table.shape(j)) + " cells, fewer than its " +
                                            std::to_string(inner[j].size() + 1) + " edge cells");
        axes[j] = {X.data() + column_of(X, fidx_list[j]), width, inner[j].data(), inner[j].size(),
                   static_cast<std::ptrdiff_t>(table.strides(j) / static_cast<py::ssize_t>(sizeof(double)))};
    }
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    py::gil_scoped_release released;
    qv::native::table_lookup(axes.data(), k, n, table.data(), right, out, accumulate);
}

// The feature tuple an effect is asked for by: an index (a Python or numpy
// integer) becomes a one-element tuple, any other sequence the tuple of its items.
inline py::tuple requested_fidx(py::handle fidx) {
    if (py::isinstance<py::int_>(fidx) || (PyIndex_Check(fidx.ptr()) && !py::isinstance<py::sequence>(fidx)))
        return py::make_tuple(fidx);
    if (py::isinstance<py::tuple>(fidx)) return py::reinterpret_borrow<py::tuple>(fidx);
    return py::tuple(py::reinterpret_borrow<py::object>(fidx));
}

// A new float64 array of n zeros.
inline py::array_t<double> zeros(std::size_t n) {
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    std::fill(out.mutable_data(), out.mutable_data() + n, 0.0);
    return out;
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_kernels
