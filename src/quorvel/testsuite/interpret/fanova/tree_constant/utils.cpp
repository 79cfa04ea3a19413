// Utilities of the constant-leaf decompositions: the mass-moving
// purification of one effect table (line means moved into one marginal
// table per axis) and the tree walk into leaf rules.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_constant::utils {

namespace {

using tree_kernels::F64;
using tree_kernels::np;

// purify_repeated stops after this many passes (a tolerance of zero or
// less, or values whose rounding alone exceeds it, would never converge).
constexpr int kMaxPasses = 100;

std::vector<std::size_t> shape_of(const py::array& a) {
    return std::vector<std::size_t>(a.shape(), a.shape() + a.ndim());
}

// The table worked on in place: a C-ordered float64 ndarray.
F64 table_in_place(py::handle mat) {
    if (!py::isinstance<py::array>(mat) || !py::isinstance<F64>(mat) ||
        !(py::reinterpret_borrow<py::array>(mat).flags() & py::array::c_style))
        qv::raise(PyExc_TypeError, "mat must be a C-ordered float64 numpy array to be purified in place; pass "
                                   "np.ascontiguousarray(mat, dtype=np.float64)");
    return py::reinterpret_borrow<F64>(mat);
}

// The weights of every cell (None: uniform), shaped like the table.
std::optional<F64> weights_for(const F64& mat, py::handle densities) {
    if (densities.is_none()) return std::nullopt;
    F64 w = tree_kernels::floats(densities);
    if (shape_of(w) != shape_of(mat))
        qv::raise(PyExc_ValueError, "densities must have the shape of mat " +
                                        py::repr(py::tuple(py::cast(shape_of(mat)))).cast<std::string>() + ", got " +
                                        py::repr(py::tuple(py::cast(shape_of(w)))).cast<std::string>());
    return w;
}

// The line means of `mat` along `axis` as a new array shaped like the marginal table.
py::array_t<double> means_along(const F64& mat, const std::optional<F64>& w, std::size_t axis) {
    std::vector<std::size_t> shape = shape_of(mat), rest = shape;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(axis));
    py::array_t<double> means(std::vector<py::ssize_t>(rest.begin(), rest.end()));
    const double* weights = w ? w->data() : nullptr;
    double* out = means.mutable_data();
    py::gil_scoped_release released;
    qv::native::line_means(mat.data(), weights, shape.data(), shape.size(), axis, out);
    return means;
}

// A new marginal list: per axis, zeros shaped like the table without it.
py::list zero_marginals(const F64& mat) {
    py::list out;
    for (py::ssize_t i = 0; i < mat.ndim(); ++i)
        out.append(np().attr("zeros_like")(np().attr("take")(mat, 0, "axis"_a = i)));
    return out;
}

// The largest magnitude of a weighted line mean over all axes; an axis with
// a line mean that is not a number does not count (-inf for a 0-d table).
double largest_line_mean(const F64& mat, const std::optional<F64>& w) {
    double largest = -std::numeric_limits<double>::infinity();
    for (py::ssize_t i = 0; i < mat.ndim(); ++i) {
        py::array_t<double> means = means_along(mat, w, static_cast<std::size_t>(i));
        double axis_max = -std::numeric_limits<double>::infinity();
        bool has_nan = false;
        for (py::ssize_t j = 0; j < means.size(); ++j) {
            const double v = std::abs(means.data()[j]);
            has_nan = has_nan || std::isnan(v);
            axis_max = std::max(axis_max, v);
        }
        if (!has_nan && axis_max > largest) largest = axis_max;
    }
    return largest;
}

// One pass: axis after axis, each line's mean moves into its marginal cell.
py::list pass_once(F64& mat, py::list marginals, const std::optional<F64>& w) {
    if (py::len(marginals) == 0) marginals = zero_marginals(mat);
    std::vector<std::size_t> shape = shape_of(mat);
    for (std::size_t i = 0; i < py::len(marginals); ++i) {
        py::array_t<double> means = means_along(mat, w, i);
        py::object marginal = marginals[i];
        np().attr("add")(marginal, means, "out"_a = marginal);
        const double* m = means.data();
        double* cells = mat.mutable_data();
        py::gil_scoped_release released;
        qv::native::line_subtract(cells, shape.data(), shape.size(), i, m);
    }
    return marginals;
}

py::object convergence_check(qv::Args& a) {
    F64 mat = tree_kernels::floats(a["mat"]);
    return py::float_(largest_line_mean(mat, weights_for(mat, a["densities"])));
}

py::object purify_once(qv::Args& a) {
    F64 mat = table_in_place(a["mat"]);
    py::list marginals = pass_once(mat, py::list(a["marg_int_list"]), weights_for(mat, a["densities"]));
    return py::make_tuple(marginals, a["mat"]);
}

void warn_unconverged(double largest, py::handle tolerance) {
    const std::string text = "purify_repeated stopped after " + std::to_string(kMaxPasses) +
                             " passes with the largest line mean at " + py::repr(py::float_(largest)).cast<std::string>() +
                             " (tolerance " + py::repr(tolerance).cast<std::string>() +
                             "); the table and its marginals still add up to the input. Raise the tolerance "
                             "for values of this size.";
    qv::import("warnings").attr("warn")(text, py::reinterpret_borrow<py::object>(PyExc_RuntimeWarning), 2);
}

py::object purify_repeated(qv::Args& a) {
    F64 mat = F64(np().attr("array")(a["mat"], "dtype"_a = "float64", "copy"_a = true));
    std::optional<F64> w = weights_for(mat, a["densities"]);
    const double tolerance = py::float_(a["tolerance"]).cast<double>();
    py::list marginals = zero_marginals(mat);
    for (int passes = 0;; ++passes) {
        const double largest = largest_line_mean(mat, w);
        if (largest < tolerance) break;
        if (passes == kMaxPasses) {
            warn_unconverged(largest, a["tolerance"]);
            break;
        }
        marginals = pass_once(mat, marginals, w);
    }
    return py::make_tuple(marginals, mat);
}

py::object search_nodes(qv::Args& a) {
    walk::NodeArrays tree = walk::node_arrays(a["tree"]);
    py::list out;
    walk::walk_tree(tree, a["node_id"].cast<std::int64_t>(), a["rule"], py::float_(a["lr"]).cast<double>(), out);
    return out;
}

constexpr const char* kPurifyRepeatedDoc = R"(Purify one effect table by moving its line means into marginal tables.

Passes over the axes repeat until no weighted line mean along any axis
reaches tolerance in magnitude, at most 100 passes (then a RuntimeWarning
gives the largest line mean left). Works on a float64 copy of mat.

Returns
-------
(marg_int_list, mat_new) : entry i of marg_int_list is the mass moved out
along axis i, shaped like mat without that axis; every input cell equals its
cell of mat_new plus its cells of the marginal tables.
)";

constexpr const char* kSearchNodesDoc = R"(Walk one tree into its leaf records, left subtree before right.

tree maps "feature" (-2 at a leaf), "threshold", "children_left",
"children_right" and "value" to per-node arrays. Each record is
{"splits": {"f<index>": {"lower", "upper"}}, "values": lr * first value of
the leaf}; a left descent caps "upper" at the threshold, a right one raises
"lower". Returns the list of records.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.utils") {
    m.def("convergence_check", "mat, densities", convergence_check,
          "The largest magnitude of a weighted line mean over all axes (-inf for a 0-d table).");
    m.def("purify_once", "mat, marg_int_list, densities", purify_once,
          "One purification pass over every axis, in place; returns (marg_int_list, mat).");
    m.def("purify_repeated", "mat, densities=None, tolerance=1e-05", purify_repeated, kPurifyRepeatedDoc);
    m.def("search_nodes", "tree, node_id, rule, lr", search_nodes, kSearchNodesDoc);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::utils
