// One-dimensional Gaussian kernel density: Scott's bandwidth and the density
// at any set of points, in time linear in the sample plus the points.
#pragma once

#include <cstddef>
#include <span>

namespace qv::native {

// Scott's rule for n >= 2 values: the sample standard deviation (divisor
// n - 1) times n^(-1/5), the kernel standard deviation of a Gaussian kernel
// density with the default bandwidth. NaN when n < 2.
double kde1d_scott_bandwidth(const double* x, std::size_t n);

// The same bandwidth of the values of all parts taken one after another,
// equal bit for bit to that of their concatenation (the sums run in the
// same order), without making it.
double kde1d_scott_bandwidth(std::span<const std::span<const double>> parts);

// The Gaussian kernel density of the n finite values x with kernel standard
// deviation h > 0 at the m points t:
//     out[i] = sum_j exp(-((t[i] - x[j]) / h)^2 / 2) / (n h sqrt(2 pi)).
//
// Error bound: the values are grouped into cells (of width h, or h / 3
// when the points are few next to the values) and each cell's kernels are
// expanded about the cell's centre (a fast Gauss transform: a Taylor series
// of 22 terms in wide cells, a Hermite series of 16 terms in narrow ones);
// cells whose centre lies more than 9.5 h from a point are left out. What
// is left out is below 3e-17 per value of x, so every out[i] lies within
// 3e-17 / (h sqrt(2 pi)) of the exact sum, i.e. within 3e-17 of the largest
// value a density of this bandwidth can reach, plus the rounding of the
// sums. Small problems (n * m up to 65536), and a spread of x over more than
// 4n + 65536 widths h (an h far below Scott's), are summed term by term
// instead. Over 65536 values
// the moments' sums run in blocks of that size on the processors this
// process may use (native/parallel.hpp), added up in block order: the result
// does not depend on the number of threads. A non-finite t gives NaN.
// Throws std::invalid_argument unless h is positive and finite and n >= 1.
void kde1d(const double* x, std::size_t n, double h, const double* t, std::size_t m, double* out);

// The same sum with one exponential per value and point, nothing left out:
// the plain reference the fast kernel is tested against.
void kde1d_naive(const double* x, std::size_t n, double h, const double* t, std::size_t m, double* out);

}  // namespace qv::native
