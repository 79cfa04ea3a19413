// The weighted normal equations and kernel products of the kernel-ridge
// experts, by blocks of recombined kernel rows (expert_gram.hpp).
#include "native/expert_gram.hpp"

#include "native/parallel.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv::native {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>>;
using ConstRowMap = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;

// Columns of the Gram matrix per tile of the lower-triangle update.
constexpr std::size_t kTileColumns = 128;

// Maps a position in the selection to a row of the parts: with rows {5, 2}, position 1 gives row
// 2.
std::size_t row_of(const std::int64_t* rows, std::size_t i) {
    return rows ? static_cast<std::size_t>(rows[i]) : i;
}

// The recombined kernel row of part row r into out[0 .. m).
void kernel_row(const KernelParts& p, std::size_t r, double* out) {
    // A null part stays null instead of being offset, and the switch reads only the parts its mix
    // needs.
    const double* c = p.C ? p.C + r * p.m : nullptr;
    const double* d = p.D ? p.D + r * p.m : nullptr;
    switch (p.mix) {
        case KernelMix::Tree:
            std::copy(c, c + p.m, out);
            break;
        case KernelMix::Radial:
            for (std::size_t j = 0; j < p.m; ++j) out[j] = std::exp(-p.beta * d[j]);
            break;
        case KernelMix::Both:
            // The weights sum to one, so a pair with c = 1 and d = 0 gets 1 for any finite alpha.
            for (std::size_t j = 0; j < p.m; ++j) out[j] = p.alpha * c[j] + (1.0 - p.alpha) * std::exp(-p.beta * d[j]);
            break;
    }
}

// Rows per block: deep enough for the products to run at speed, small
// enough that the two block buffers stay near 64 MiB at any support size.
std::size_t block_rows(std::size_t m) {
    // The budget is 2^22 doubles, 32 MiB for each of S and T: m = 16384 gives 256 rows, while m =
    // 1000 gives 4194, cut to 512. The max avoids a division by zero.
    const std::size_t budget = (std::size_t{1} << 22) / std::max<std::size_t>(m, 1);
    return std::clamp<std::size_t>(budget, 64, 512);
}

// The kernel rows of one block (S) and the same rows scaled by their weights
// (T), rows over threads.
void fill_block(const KernelParts& p, const std::int64_t* rows, std::size_t first, std::size_t size, const double* w,
                double* S, double* T, unsigned threads) {
    // Aims at about 2^15 kernel entries per share of work, so m = 1024 asks for 32 rows. The outer
    // max keeps it at one row or more when m is larger than that.
    const std::size_t min_rows = std::max<std::size_t>(1, (std::size_t{1} << 15) / std::max<std::size_t>(p.m, 1));
    parallel_for(size, threads, min_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t r = row_of(rows, first + i);
            double* s = S + i * p.m;
            kernel_row(p, r, s);
            // With a null T only S is filled and w is not read.
            if (T) {
                const double wr = w[r];
                double* t = T + i * p.m;
                for (std::size_t j = 0; j < p.m; ++j) t[j] = wr * s[j];
            }
        }
    });
}

// gram[j0:m, j0:j1] += S[:, j0:m]^T T[:, j0:j1] and rhs[j0:j1] += T[:, j0:j1]^T yb
// for one column tile of the lower triangle.
void update_tile(std::size_t tile, std::size_t m, std::size_t size, const double* S, const double* T,
                 const double* yb, double* gram, double* rhs) {
    // The last tile may be narrower: m = 300 gives columns 0-128, 128-256 and 256-300, with depths
    // 300, 172 and 44.
    const std::size_t j0 = tile * kTileColumns, j1 = std::min(m, j0 + kTileColumns);
    const std::size_t width = j1 - j0, depth = m - j0;
    const Eigen::OuterStride<> stride(static_cast<Eigen::Index>(m));
    ConstRowMap s(S + j0, size, depth, stride);
    ConstRowMap t(T + j0, size, width, stride);
    // The view starts on the diagonal at (j0, j0). Tiles cover disjoint columns of gram and
    // disjoint parts of rhs, so threads can update them at once without locks.
    RowMap g(gram + j0 * m + j0, depth, width, stride);
    g.noalias() += s.transpose() * t;
    Eigen::Map<const Eigen::VectorXd> yv(yb, static_cast<Eigen::Index>(size));
    Eigen::Map<Eigen::VectorXd> bv(rhs + j0, static_cast<Eigen::Index>(width));
    // T already carries the weights, so its product with the plain y gives the sum of w * y * K.
    bv.noalias() += t.transpose() * yv;
}

}  // namespace

// The blocks run one after another and the threads work inside each. Zeroing both outputs first
// lets the tiles add to them, and leaves zeros when no row is selected.
void weighted_gram(const KernelParts& parts, const std::int64_t* rows, std::size_t count, const double* w,
                   const double* y, double* gram, double* rhs, unsigned threads) {
    const std::size_t m = parts.m;
    std::fill(gram, gram + m * m, 0.0);
    std::fill(rhs, rhs + m, 0.0);
    if (m == 0) return;
    const std::size_t rb = block_rows(m);
    // Sized for the largest block and reused by each one; a shorter last block uses only the
    // front.
    std::vector<double> S(std::min(rb, count) * m), T(S.size()), yb(std::min(rb, count));
    const std::size_t tiles = (m + kTileColumns - 1) / kTileColumns;
    // Tile t (depth m - t * width) paired with tile tiles-1-t: every pair
    // carries about the same work.
    const std::size_t pairs = (tiles + 1) / 2;
    for (std::size_t first = 0; first < count; first += rb) {
        const std::size_t size = std::min(rb, count - first);
        fill_block(parts, rows, first, size, w, S.data(), T.data(), threads);
        // Gathers y into block order, because the selected rows may be scattered or repeated while
        // the tile product needs one contiguous vector.
        for (std::size_t i = 0; i < size; ++i) yb[i] = y[row_of(rows, first + i)];
        parallel_for(pairs, threads, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t pair = begin; pair < end; ++pair) {
                update_tile(pair, m, size, S.data(), T.data(), yb.data(), gram, rhs);
                const std::size_t mate = tiles - 1 - pair;
                // With 3 tiles, pair 0 takes tiles 0 and 2 and pair 1 takes tile 1 alone. Without
                // this test the middle tile would be added twice.
                if (mate != pair) update_tile(mate, m, size, S.data(), T.data(), yb.data(), gram, rhs);
            }
        });
    }
    // Copying the lower triangle makes the symmetry exact. It also overwrites the entries above
    // the diagonal that the tiles' top squares have written.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) gram[i * m + j] = gram[j * m + i];
}

// Here the threads take whole blocks, unlike weighted_gram, as each block fills its own rows of
// out and nothing is summed across blocks. Block bounds depend on m and count, not on the thread
// count.
void recombined_product(const KernelParts& parts, const std::int64_t* rows, std::size_t count, const double* coef,
                        std::size_t q, double* out, unsigned threads) {
    const std::size_t m = parts.m;
    std::fill(out, out + count * q, 0.0);
    // Comes after the fill, so an empty support gives an output of zeros.
    if (m == 0 || q == 0 || count == 0) return;
    // Each running range holds its own K, so memory grows with the threads; the cap of 256 rows
    // limits each buffer.
    const std::size_t rb = std::min<std::size_t>(block_rows(m), 256);
    const std::size_t blocks = (count + rb - 1) / rb;
    const Eigen::OuterStride<> coef_stride(static_cast<Eigen::Index>(q));
    ConstRowMap c(coef, m, q, coef_stride);
    parallel_for(blocks, threads, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<double> K(rb * m);
        for (std::size_t block = begin; block < end; ++block) {
            const std::size_t first = block * rb, size = std::min(rb, count - first);
            for (std::size_t i = 0; i < size; ++i) kernel_row(parts, row_of(rows, first + i), K.data() + i * m);
            ConstRowMap k(K.data(), size, m, Eigen::OuterStride<>(static_cast<Eigen::Index>(m)));
            // out has q columns like coef, so the same stride serves both.
            RowMap o(out + first * q, size, q, coef_stride);
            o.noalias() = k * c;
        }
    });
}

// Computes both triangles directly instead of mirroring one, so mirrored entries may differ in
// rounding. w and y are indexed by the row r, as in weighted_gram.
void weighted_gram_naive(const KernelParts& parts, const std::int64_t* rows, std::size_t count, const double* w,
                         const double* y, double* gram, double* rhs) {
    const std::size_t m = parts.m;
    std::fill(gram, gram + m * m, 0.0);
    std::fill(rhs, rhs + m, 0.0);
    std::vector<double> k(m);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t r = row_of(rows, i);
        kernel_row(parts, r, k.data());
        for (std::size_t a = 0; a < m; ++a) {
            rhs[a] += w[r] * y[r] * k[a];
            for (std::size_t b = 0; b < m; ++b) gram[a * m + b] += k[a] * w[r] * k[b];
        }
    }
}

void recombined_product_naive(const KernelParts& parts, const std::int64_t* rows, std::size_t count,
                              const double* coef, std::size_t q, double* out) {
    const std::size_t m = parts.m;
    std::vector<double> k(m);
    for (std::size_t i = 0; i < count; ++i) {
        kernel_row(parts, row_of(rows, i), k.data());
        for (std::size_t c = 0; c < q; ++c) {
            // With m = 0 the sum stays 0, which matches the early return of recombined_product.
            double sum = 0.0;
            for (std::size_t j = 0; j < m; ++j) sum += k[j] * coef[j * q + c];
            out[i * q + c] = sum;
        }
    }
}

}  // namespace qv::native
