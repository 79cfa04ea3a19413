// The fused spectral-mixture kernel times a block of vectors, evaluated
// tile by tile without ever holding the kernel matrix.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::native {

// One bank's embeddings: n rows of `width` doubles, row-major.
struct BankRows {
    const double* rows;
    std::size_t width;
};

// out = K V for the fused kernel
//     K[i, j] = sum_h weights[h] * exp(-rho_h(i, j) / bandwidths[h]),
// rho_h the Euclidean distance between rows i and j of bank h (its square
// when `squared`), over the same n rows on both sides. V is n x cols and
// out n x cols, both row-major; out is overwritten.
//
// Distances come from the expansion |a|^2 + |b|^2 - 2 a.b over tiles (a
// matrix product per tile and bank); a pair whose expanded square is below
// 1e-9 of |a|^2 + |b|^2 (duplicates and the diagonal, where the expansion
// loses digits) is recomputed from the differences, so the diagonal is 1 to
// rounding. Memory beyond the inputs is a few tiles per thread.
//
// Row tiles are dealt out to up to `threads` threads (0: one per processor
// the process may run on) with parallel_for; each output row is summed by
// one thread in a fixed order, so the result does not depend on the thread
// count. Needs no Python: call it with the GIL released.
void fused_kernel_product(const std::vector<BankRows>& banks, std::size_t n, const double* bandwidths,
                          const double* weights, bool squared, const double* V, std::size_t cols, double* out,
                          unsigned threads = 0);

// The same product from one exponential per pair and bank, distances from
// the differences: the plain reference the tiled kernel is tested against.
void fused_kernel_product_naive(const std::vector<BankRows>& banks, std::size_t n, const double* bandwidths,
                                const double* weights, bool squared, const double* V, std::size_t cols, double* out);

}  // namespace qv::native
