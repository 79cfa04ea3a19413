// B-spline numerics of the linear-leaf decompositions: the basis over a knot
// vector, and a degree-1 spline turned into one line per segment. Included
// by tree_linear.utils and tree_linear.base.
#pragma once

#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"

#include <cmath>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_linear::splines {

using tree_kernels::F64;

// create_basis: the n x (K - p - 1) basis of order p at a column of inputs.
inline py::array_t<double> basis(const F64& inputs, std::size_t p, const F64& knots) {
    const std::size_t n = inputs.ndim() == 0 ? 1 : static_cast<std::size_t>(inputs.shape(0));
    const std::size_t K = static_cast<std::size_t>(knots.size());
    if (K < p + 2)
        qv::raise(PyExc_ValueError, "knot_vector needs at least p + 2 = " + std::to_string(p + 2) + " knots, got " +
                                        std::to_string(K));
    if (inputs.ndim() != 2 || inputs.shape(1) != 1)
        qv::raise(PyExc_ValueError, "inputs must be a column of shape (n_samples, 1); reshape it with "
                                    "inputs.reshape(-1, 1)");
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(K - p - 1)});
    const double* x = inputs.data();
    const double* t = knots.data();
    double* o = out.mutable_data();
    py::gil_scoped_release released;
    qv::native::bspline_basis(x, n, p, t, K, o);
    return out;
}

struct Lines {
    py::array_t<double> slopes, constants;
};

// The lines of a degree-1 spline with weights `coef` plus `intercept` on the
// segments of [minx] + knots + [maxx]. A segment of zero width gives NaN
// (0 / 0) unless `mend_zero_width`, which gives it slope 0 and the curve's
// value there as constant.
inline Lines segment_lines(const F64& coef, double intercept, const F64& knots, double minx, double maxx,
                           bool mend_zero_width) {
    std::vector<double> points{minx};
    points.insert(points.end(), knots.data(), knots.data() + knots.size());
    points.push_back(maxx);
    std::vector<double> vector{minx, minx};
    vector.insert(vector.end(), knots.data(), knots.data() + knots.size());
    vector.push_back(maxx);
    vector.push_back(maxx);
    const std::size_t P = points.size(), columns = vector.size() - 2;
    if (static_cast<std::size_t>(coef.size()) != columns)
        qv::raise(PyExc_ValueError, "coef holds " + std::to_string(coef.size()) + " weights but the spline has " +
                                        std::to_string(columns) + " basis columns (len(knots) + 2)");
    std::vector<double> b(P * columns);
    qv::native::bspline_basis(points.data(), P, 1, vector.data(), vector.size(), b.data());
    std::vector<double> response(P, intercept);
    for (std::size_t r = 0; r < P; ++r)
        for (std::size_t c = 0; c < columns; ++c) response[r] += b[r * columns + c] * coef.data()[c];
    Lines lines{py::array_t<double>(static_cast<py::ssize_t>(P - 1)), py::array_t<double>(static_cast<py::ssize_t>(P - 1))};
    for (std::size_t k = 0; k + 1 < P; ++k) {
        double slope = (response[k + 1] - response[k]) / (points[k + 1] - points[k]);
        double constant = response[k + 1] - points[k + 1] * slope;
        if (mend_zero_width && points[k + 1] == points[k]) {
            slope = 0;
            constant = response[k + 1];
        }
        lines.slopes.mutable_data()[k] = slope;
        lines.constants.mutable_data()[k] = constant;
    }
    return lines;
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::splines
