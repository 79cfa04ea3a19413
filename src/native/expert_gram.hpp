// The weighted normal equations of kernel-ridge experts over recombined
// kernel parts: the Gram matrix K^T diag(w) K and K^T (w * y) by blocks of
// rows, and products of the recombined kernel with coefficient columns, so
// neither the n x m kernel block nor its weighted copy is ever held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

// Which channels a recombined kernel block mixes: K = C (tree), K =
// exp(-beta D) (radial), or K = alpha C + (1 - alpha) exp(-beta D).
enum class KernelMix { Tree, Radial, Both };

// Parts of rows against m support rows, row-major with row stride m: C the
// tree co-membership, D the squared distance; a part the mix does not use may
// be null. `rows` selects the rows taken, in order (null: rows 0 .. count-1);
// the caller checks that every selected row lies inside the parts.
struct KernelParts {
    const double* C = nullptr;
    const double* D = nullptr;
    std::size_t m = 0;
    double alpha = 1.0;
    double beta = 1.0;
    KernelMix mix = KernelMix::Tree;
};

// gram = sum over the selected rows r of w[r] K_r^T K_r (m x m, row-major,
// both triangles, exactly symmetric) and rhs = sum of w[r] y[r] K_r (m),
// where K_r is the recombined kernel row of row r and w, y are indexed by the
// row itself (not by its position in `rows`). Rows are taken in blocks; each
// block's kernel rows are built once and its lower-triangle update is dealt
// out by column tiles (paired so that work items weigh alike) to up to
// `threads` threads (0: one per processor the process may run on). Every
// entry is summed over the blocks in row order, so the result does not
// depend on the thread count. Overwrites gram and rhs. Needs no Python.
void weighted_gram(const KernelParts& parts, const std::int64_t* rows, std::size_t count, const double* w,
                   const double* y, double* gram, double* rhs, unsigned threads = 0);

// out[i * q + c] = K_{rows[i]} . coef[:, c] for the q columns of coef (m x q,
// row-major): blocks of rows over threads, each block's kernel rows built once.
void recombined_product(const KernelParts& parts, const std::int64_t* rows, std::size_t count, const double* coef,
                        std::size_t q, double* out, unsigned threads = 0);

// The plain loops the two kernels are tested against: the kernel rows in
// full, then the sums row by row.
void weighted_gram_naive(const KernelParts& parts, const std::int64_t* rows, std::size_t count, const double* w,
                         const double* y, double* gram, double* rhs);
void recombined_product_naive(const KernelParts& parts, const std::int64_t* rows, std::size_t count,
                              const double* coef, std::size_t q, double* out);

}  // namespace qv::native
