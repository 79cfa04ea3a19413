// Tiled product of the fused spectral-mixture kernel with a block of vectors.
#include "native/smix_product.hpp"

#include "native/parallel.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace qv::native {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRows = Eigen::Map<const RowMatrix>;

// A Gram or kernel tile holds at most 128 x 512 doubles, 512 KiB; row tiles are also the unit of
// work dealt to the threads.
constexpr std::size_t kRowTile = 128;
constexpr std::size_t kColTile = 512;
// Below this share of |a|^2 + |b|^2 the expanded square distance has lost
// most of its digits; such pairs are recomputed from the differences.
constexpr double kExpansionFloor = 1e-9;

// Subtracts before squaring, so no large terms cancel and two identical finite rows give exactly
// 0.
double direct_square(const double* a, const double* b, std::size_t width) {
    double s = 0.0;
    for (std::size_t k = 0; k < width; ++k) {
        const double t = a[k] - b[k];
        s += t * t;
    }
    return s;
}

struct Bank {
    // A view of the caller's rows, not a copy; they must stay in place for the whole product.
    ConstRows rows;
    Eigen::VectorXd norms;  // squared row norms
    double bandwidth, weight;
};

// Adds bank b's kernel tile (rows [i0, i0 + ri), columns [j0, j0 + rj)) into kt.
void add_bank_tile(const Bank& b, bool squared, std::size_t i0, std::size_t ri, std::size_t j0, std::size_t rj,
                   RowMatrix& gram, RowMatrix& kt) {
    // Rows are contiguous in the row-major view, so a.row(i).data() below points at `width`
    // consecutive doubles.
    const auto a = b.rows.middleRows(i0, ri);
    const auto c = b.rows.middleRows(j0, rj);
    gram.resize(ri, rj);
    // Writes straight into gram without a temporary, which is allowed because gram overlaps
    // neither factor.
    gram.noalias() = a * c.transpose();
    const std::size_t width = b.rows.cols();
    for (std::size_t i = 0; i < ri; ++i) {
        const double ni = b.norms[i0 + i];
        double* g = gram.row(i).data();
        for (std::size_t j = 0; j < rj; ++j) {
            const double scale = ni + b.norms[j0 + j];
            double d2 = scale - 2.0 * g[j];
            // For two equal rows of squared norm 4, scale is 8 and d2 is 0 or rounding noise of
            // either sign, below 8e-9, so the differences are used. Two zero rows give 0 < 0,
            // which is false, and d2 is already 0.
            if (d2 < kExpansionFloor * scale) d2 = direct_square(a.row(i).data(), c.row(j).data(), width);
            // Overwrites the inner product in place: from here on gram holds the distances the
            // exponential reads.
            g[j] = squared ? d2 : std::sqrt(std::max(d2, 0.0));
        }
    }
    // Adds to kt, so the caller must zero it before the first bank of a tile.
    kt.array() += b.weight * (gram.array() * (-1.0 / b.bandwidth)).exp();
}

std::vector<Bank> prepare(const std::vector<BankRows>& banks, std::size_t n, const double* bandwidths,
                          const double* weights) {
    std::vector<Bank> out;
    out.reserve(banks.size());
    for (std::size_t h = 0; h < banks.size(); ++h) {
        ConstRows rows(banks[h].rows, n, banks[h].width);
        out.push_back({rows, rows.rowwise().squaredNorm(), bandwidths[h], weights[h]});
    }
    return out;
}

}  // namespace

void fused_kernel_product(const std::vector<BankRows>& banks, std::size_t n, const double* bandwidths,
                          const double* weights, bool squared, const double* V, std::size_t cols, double* out,
                          unsigned threads) {
    const std::vector<Bank> prepared = prepare(banks, n, bandwidths, weights);
    ConstRows v(V, n, cols);
    Eigen::Map<RowMatrix> result(out, n, cols);
    // Rounds up: 300 rows make 3 tiles of 128, 128 and 44 rows, and n = 0 makes none.
    const std::size_t row_tiles = (n + kRowTile - 1) / kRowTile;
    parallel_for(row_tiles, threads, 1, [&](std::size_t begin, std::size_t end) {
        // Scratch local to this call of the lambda, so threads never share it, and reused from
        // tile to tile.
        RowMatrix gram, kt;
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t i0 = t * kRowTile, ri = std::min(kRowTile, n - i0);
            auto rows_out = result.middleRows(i0, ri);
            // The column tiles below add into these rows, so old contents of out must go first. No
            // other row tile writes them, hence no locking.
            rows_out.setZero();
            for (std::size_t j0 = 0; j0 < n; j0 += kColTile) {
                const std::size_t rj = std::min(kColTile, n - j0);
                kt.setZero(ri, rj);
                for (const Bank& b : prepared) add_bank_tile(b, squared, i0, ri, j0, rj, gram, kt);
                rows_out.noalias() += kt * v.middleRows(j0, rj);
            }
        }
    });
}

void fused_kernel_product_naive(const std::vector<BankRows>& banks, std::size_t n, const double* bandwidths,
                                const double* weights, bool squared, const double* V, std::size_t cols, double* out) {
    std::fill(out, out + n * cols, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double k = 0.0;
            for (std::size_t h = 0; h < banks.size(); ++h) {
                const std::size_t width = banks[h].width;
                double d2 = direct_square(banks[h].rows + i * width, banks[h].rows + j * width, width);
                k += weights[h] * std::exp(-(squared ? d2 : std::sqrt(d2)) / bandwidths[h]);
            }
            // The kernel value is formed once per pair and then applied to each column of V.
            for (std::size_t c = 0; c < cols; ++c) out[i * cols + c] += k * V[j * cols + c];
        }
}

}  // namespace qv::native
