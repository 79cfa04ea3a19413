// One-dimensional Gaussian kernel density: Scott's bandwidth and the density
// at any set of points, in time linear in the sample plus the points.
#pragma once

#include <cstddef>

namespace qv::native {

// Scott's rule for n >= 2 values: the sample standard deviation (divisor
// n - 1) times n^(-1/5), the kernel standard deviation of a Gaussian kernel
// density with the default bandwidth. NaN when n < 2.
double kde1d_scott_bandwidth(const double* x, std::size_t n);

// The Gaussian kernel density of the n finite values x with kernel standard
// deviation h > 0 at the m points t:
//     out[i] = sum_j exp(-((t[i] - x[j]) / h)^2 / 2) / (n h sqrt(2 pi)).
//
// Error bound: the values are grouped into cells of width h and each cell's
// kernels are expanded about the cell's centre in a Taylor series of 22
// terms (a fast Gauss transform); cells more than 9.5 h from a point are
// left out. What is left out is below 3e-17 per value of x, so every
// out[i] lies within 3e-17 / (h sqrt(2 pi)) of the exact sum, i.e. within
// 3e-17 of the largest value a density of this bandwidth can reach, plus the
// rounding of the sums. Small problems (n * m up to 65536), and a spread of
// x over more than 4n + 65536 cells (an h far below Scott's), are summed term
// by term instead. A non-finite t gives NaN. Throws std::invalid_argument
// unless h is positive and finite and n >= 1.
void kde1d(const double* x, std::size_t n, double h, const double* t, std::size_t m, double* out);

// The same sum with one exponential per value and point, nothing left out:
// the plain reference the fast kernel is tested against.
void kde1d_naive(const double* x, std::size_t n, double h, const double* t, std::size_t m, double* out);

}  // namespace qv::native
