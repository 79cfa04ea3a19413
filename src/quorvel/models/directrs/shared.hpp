// Steps the post-processor's core and the in-context mixture of experts
// share: the array and matrix types they read rows through, the conversions
// between numpy arrays and those types, the feature names of their records
// and a parsed tree's leaves in sequence order.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <Eigen/Core>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::models::directrs {

// Rows as C-ordered float64 / int64 arrays, and row-major Eigen views of them.
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<const RowMat>;

// values as a float64 array (numpy.asarray), and that array flattened.
inline F64 floats(py::handle values) { return F64(qv::np().attr("asarray")(values, "dtype"_a = "float64")); }
inline F64 flat_floats(py::handle values) { return F64(qv::np().attr("ravel")(floats(values))); }
// A 2-D array as a matrix (a copy), a matrix as a new array, and `n` values as a new 1-D array.
inline RowMat matrix_of(py::handle array) {
    F64 a = floats(array);
    return RowMap(a.data(), a.shape(0), a.shape(1));
}
inline py::array_t<double> array_of(const RowMat& m) {
    py::array_t<double> out({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
    std::copy(m.data(), m.data() + m.size(), out.mutable_data());
    return out;
}
inline py::array_t<double> vector_of(const double* values, std::size_t n) {
    return py::array_t<double>(static_cast<py::ssize_t>(n), values);
}
// int(obj.name) as a size, and str(v).
inline std::size_t size_attr(py::handle obj, const char* name) { return py::int_(obj.attr(name)).cast<std::size_t>(); }
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// list(feature_names)[:d] (a shorter list unchanged), or "f0" ... "f{d-1}".
inline py::list names_of(py::handle feature_names, std::size_t d) {
    if (feature_names.is_none()) {
        py::list names;
        for (std::size_t j = 0; j < d; ++j) names.append(py::str("f" + std::to_string(j)));
        return names;
    }
    py::object all = qv::import("builtins").attr("list")(feature_names);
    return py::list(qv::item(all, py::slice(py::none(), py::int_(d), py::none())));
}

// The parsed tree's leaf records in ascending "seq_idx" (a stable sort).
inline std::vector<py::object> leaves_in_order(py::handle tree) {
    std::vector<std::pair<long long, py::object>> keyed;
    for (py::handle leaf : qv::item(tree, "leaves").attr("values")())
        keyed.emplace_back(py::int_(qv::item(leaf, "seq_idx")).cast<long long>(),
                           py::reinterpret_borrow<py::object>(leaf));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<py::object> out;
    for (auto& [seq, leaf] : keyed) out.push_back(leaf);
    return out;
}

}  // namespace quorvel::models::directrs
