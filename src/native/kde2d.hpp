// Bivariate Gaussian kernel density on a rectangular grid.
#pragma once

#include <cstddef>

#include "native/lanes.hpp"

namespace qv::native {

// Evaluates the weighted Gaussian kernel density of n points (x[i], y[i])
// with kernel covariance [[c11, c12], [c12, c22]] at every node of the grid
// gx (nx values) by gy (ny values). out receives ny * nx values, row j and
// column i holding the density at (gx[i], gy[j]), the layout of
// meshgrid(gx, gy). w holds one weight per point and is taken as given
// (normalise it to sum 1 for a probability density); nullptr means 1/n each.
//
// Tolerance: every value is within relative 1e-10 of the exact sum wherever
// it reaches 1e-12 of the grid's largest value, and within 1e-12 of that
// largest value elsewhere. The kernel leaves out the terms below a level at
// which all those left out at one node sum to less than 1e-23 of the largest
// value (a lower bound of it comes from exact sums at a few nodes near the
// points); per grid row a point's kernel is a one-dimensional Gaussian in x,
// so what it keeps is an interval of columns (all columns when gx does not
// ascend). The kept terms, each within 1e-13 relative, come four to a step
// (AVX2 and FMA, when the processor has them and `lanes` allows) or two
// (lanes.hpp): from exponentials, or, on an evenly spaced grid at most half a
// conditional standard deviation apart, from the Gaussian's recurrence in
// runs that each start from exponentials. Non-finite coordinates or weights,
// negative weights, and sums whose level lies outside the exponentials'
// range are evaluated term by term like kde2d_grid_naive.
//
// Grid rows are dealt out in turn to up to `threads` threads (0: one per
// processor the process may run on) with parallel_for (parallel.hpp), each row summed whole by
// one thread, so the result does not depend on the thread count; a grid of
// fewer than a few million point-node pairs stays on the caller's thread.
// Throws std::invalid_argument when the covariance is not positive definite,
// and passes on whatever a worker threw (std::bad_alloc), after every thread
// has stopped.
void kde2d_grid(const double* x, const double* y, const double* w, std::size_t n, double c11, double c12, double c22,
                const double* gx, std::size_t nx, const double* gy, std::size_t ny, double* out, unsigned threads = 0,
                Lanes lanes = Lanes::Widest);

// The same sum with one exponential per point and grid node and nothing
// left out: the plain reference the fast kernel is tested against.
void kde2d_grid_naive(const double* x, const double* y, const double* w, std::size_t n, double c11, double c12,
                      double c22, const double* gx, std::size_t nx, const double* gy, std::size_t ny, double* out);

}  // namespace qv::native
