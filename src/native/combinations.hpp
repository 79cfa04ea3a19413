// Products of column combinations (pairs, triples, quadruples) of a
// single-precision matrix: their variances, the choice of the most varied
// ones, and the product columns themselves. Plain C++; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native::combinations {

// The number of combinations of `order` distinct columns out of d.
std::uint64_t count(std::size_t d, int order);

// The population variance (divisor n) of the product column of every
// combination of `order` columns of the row-major n x d matrix X, in
// lexicographic order of the combinations ((0, 1), (0, 2), ..., (1, 2), ...).
// Each product is formed left to right in float, as the product columns
// are; the mean and the squared deviations are summed in double. The work
// is spread over up to `threads` threads (0: one per hardware thread). A
// product column holding NaN or an infinity gives NaN.
std::vector<double> variances(const float* X, std::size_t n, std::size_t d, int order, unsigned threads = 0);

// The positions of the `keep` largest values of `values`, listed from the
// smallest of them to the largest; NaN ranks below every number, so NaN
// positions are taken only when fewer numbers than `keep` exist. Among equal
// values the lower position ranks lower.
std::vector<std::uint64_t> largest(const std::vector<double>& values, std::uint64_t keep);

// The columns of the combinations at `positions` (lexicographic
// enumeration of combinations of `order` out of d), `order` entries each.
std::vector<std::int64_t> at_positions(std::size_t d, int order, const std::vector<std::uint64_t>& positions);

// out (row-major n x m) receives, for every combination c of the m given
// (`order` column indices each, all below d), the product of its columns of
// X (row-major n x d) formed left to right in float. Threads over rows.
void products(const float* X, std::size_t n, std::size_t d, const std::int64_t* combos, std::size_t m, int order,
              float* out, unsigned threads = 0);

}  // namespace qv::native::combinations
