// Kernels of the tree-ensemble decompositions: cell numbers under the two
// boundary rules, lookups in dense effect tables, block adds, weighted line
// means along one axis of a table, and the piecewise-linear evaluators.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

// The cell of x among ascending thresholds t[0 .. m-1], as np.digitize gives
// it: with right == false the number of thresholds t <= x (a value on a
// threshold belongs above it), with right == true the number of thresholds
// t < x (it belongs below). NaN counts as above every threshold (m).
std::int64_t cell_of(double x, const double* thresholds, std::size_t m, bool right);

// One axis of a table lookup: the column read (values[r * stride]), its
// ascending thresholds and the table's element step along this axis.
struct LookupAxis {
    const double* values;
    std::ptrdiff_t stride;
    const double* thresholds;
    std::size_t n_thresholds;
    std::ptrdiff_t table_step;
};

// out[r] = table[sum over axes of cell * table_step] for rows 0 .. n-1
// (accumulate: out[r] += ...). Every axis uses the one boundary rule `right`.
// Rows run on up to `threads` threads (0: every processor) through
// parallel_for; short inputs stay on the caller's thread. Needs no Python.
void table_lookup(const LookupAxis* axes, std::size_t k, std::size_t n, const double* table, bool right, double* out,
                  bool accumulate, unsigned threads = 0);

// The plain per-row loop table_lookup is tested against.
void table_lookup_naive(const LookupAxis* axes, std::size_t k, std::size_t n, const double* table, bool right,
                        double* out, bool accumulate);

// Adds values[b] to every cell of block b of a row-major table of `k` axes
// with the given shape: the cells whose index on axis j lies in
// [lo[b*k + j], hi[b*k + j]). A block empty on some axis adds nothing.
// Blocks are added in order, on the caller's thread.
void block_add(double* table, const std::size_t* shape, std::size_t k, std::size_t blocks, const std::int64_t* lo,
               const std::int64_t* hi, const double* values);

// Weighted line means of a row-major table along `axis`: means holds the
// table's cells with that axis removed (row-major), each the mean of its
// line weighted by `weights` (same shape as the table; nullptr: uniform).
// A line whose weights sum to zero, less or NaN takes the plain mean.
// Lines run on up to `threads` threads.
void line_means(const double* table, const double* weights, const std::size_t* shape, std::size_t k,
                std::size_t axis, double* means, unsigned threads = 0);

// Subtracts means (laid out as line_means writes them) from every cell of its line.
void line_subtract(double* table, const std::size_t* shape, std::size_t k, std::size_t axis, const double* means,
                   unsigned threads = 0);

// Piecewise-linear main effect: s = the number of inner knots strictly below
// x (NaN: all of them); out[r] (+)= x * coef[s] + intercept[s].
void piecewise_linear_1d(const double* x, std::ptrdiff_t stride, std::size_t n, const double* inner,
                         std::size_t n_inner, const double* coef, const double* intercept, double* out,
                         bool accumulate, unsigned threads = 0);

// Piecewise-planar interaction on cells (s1, s2) of two knot arrays;
// tables are row-major (n_inner1 + 1) x (n_inner2 + 1):
// out[r] (+)= (xa * coef1[s1, s2] + xb * coef2[s1, s2]) + intercept[s1, s2].
void piecewise_linear_2d(const double* xa, const double* xb, std::ptrdiff_t stride, std::size_t n,
                         const double* inner1, std::size_t n_inner1, const double* inner2, std::size_t n_inner2,
                         const double* coef1, const double* coef2, const double* intercept, double* out,
                         bool accumulate, unsigned threads = 0);

}  // namespace qv::native

namespace qv::native {

// The B-spline basis of order p over the knots t[0 .. m] (m + 1 knots) at
// x[0 .. n-1], by the Cox-de Boor recursion: out is row-major n x (m - p).
// Inputs are first clamped to [t[p], t[m - p]]; a term whose denominator is
// zero counts 0; a row whose clamped x equals t[m] gets 1 in the last column
// at every order. NaN inputs stay NaN (no error). Needs m >= p + 1.
void bspline_basis(const double* x, std::size_t n, std::size_t p, const double* t, std::size_t m_plus_1, double* out);

}  // namespace qv::native
