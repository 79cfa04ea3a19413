// Energy distance between two samples of points, from streamed pairwise
// means of Euclidean distances: no distance matrix is held.
#pragma once

#include <cstddef>

namespace qv::native {

// 2 * mean ||x_i - y_j|| - mean ||x_i - x_k|| - mean ||y_j - y_l||, each mean
// over all ordered pairs of its samples, the zero self-distances included
// (so the within-sample means divide by n_x^2 and n_y^2): the value of the
// matrix formula on the full n_x x n_x, n_y x n_y and n_x x n_y distance
// matrices, to rounding. x holds n_x rows and y n_y rows of `dims` doubles,
// row-major. Sums are taken per fixed chunk of rows and the chunks added in
// order, so the result is the same on any thread count; beside the inputs
// it keeps one double per chunk of 64 rows. NaN when a sample has no row.
// Runs on up to `threads` threads (0: one per processor the process may run
// on) through parallel_for. Needs no Python.
double energy_distance(const double* x, std::size_t n_x, const double* y, std::size_t n_y, std::size_t dims,
                       unsigned threads = 0);

// The same from the three explicit distance matrices, for tests.
double energy_distance_naive(const double* x, std::size_t n_x, const double* y, std::size_t n_y, std::size_t dims);

}  // namespace qv::native
