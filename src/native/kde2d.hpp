// Bivariate Gaussian kernel density on a rectangular grid.
#pragma once

#include <cstddef>

namespace qv::native {

// Evaluates the weighted Gaussian kernel density of n points (x[i], y[i])
// with kernel covariance [[c11, c12], [c12, c22]] at every node of the grid
// gx (nx values) by gy (ny values). out receives ny * nx values, row j and
// column i holding the density at (gx[i], gy[j]), the layout of
// meshgrid(gx, gy). w holds one weight per point and is taken as given
// (normalise it to sum 1 for a probability density); nullptr means 1/n each.
// The work is split over blocks of grid rows on up to `threads` threads (0:
// one per hardware thread) with parallel_for (parallel.hpp); a grid of fewer
// than a few million kernel terms stays on the caller's thread. Throws
// std::invalid_argument when the covariance is not positive definite, and
// passes on whatever a worker threw (std::bad_alloc), after every thread has
// stopped.
void kde2d_grid(const double* x, const double* y, const double* w, std::size_t n, double c11, double c12,
                double c22, const double* gx, std::size_t nx, const double* gy, std::size_t ny, double* out,
                unsigned threads = 0);

// The same sum with one exponential per point and grid node: the plain
// reference the fast kernel is tested against.
void kde2d_grid_naive(const double* x, const double* y, const double* w, std::size_t n, double c11,
                      double c12, double c22, const double* gx, std::size_t nx, const double* gy,
                      std::size_t ny, double* out);

}  // namespace qv::native
