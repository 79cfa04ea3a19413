// The tiled fused-kernel product against its plain reference: sizes that do
// and do not fill the tiles, both distance forms, duplicate rows (where the
// expansion loses digits) and thread-count independence.
#include "native/smix_product.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using qv::native::BankRows;

// Multiplies a weighted sum of kernels, one per bank of row vectors, by a matrix V and compares
// the tiled result with the naive one. make_problem fills a Problem, which owns all the data, and
// banks() lends the kernels pointers into it. Those views hold only while the Problem lives and
// its rows are not resized. A second test checks the kernel's diagonal on rows far from the
// origin.
struct Problem {
    std::vector<std::vector<double>> rows;
    std::vector<double> bandwidths, weights, V;
    std::size_t n, cols;

    std::vector<BankRows> banks() const {
        std::vector<BankRows> out;
        // Each bank's width is recovered from its size, so n must not be zero.
        for (const auto& r : rows) out.push_back({r.data(), r.size() / n});
        return out;
    }
};

Problem make_problem(std::size_t n, std::size_t cols, std::vector<std::size_t> widths, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    Problem p{{}, {}, {}, {}, n, cols};
    for (std::size_t width : widths) {
        std::vector<double> r(n * width);
        for (double& v : r) v = 3.0 * z(rng);
        // Rows 1 and 2 repeat row 0: the diagonal-like pairs of the expansion.
        for (std::size_t k = 0; k < width && n > 2; ++k) r[width + k] = r[2 * width + k] = r[k];
        p.rows.push_back(std::move(r));
        // The size is read before the push, so the bandwidths run 2, 3 and so on.
        p.bandwidths.push_back(2.0 + p.bandwidths.size());
    }
    double total = 0.0;
    // emplace_back returns the new element, so one statement stores and sums. Two banks get 1 and
    // 2, scaled below to 1/3 and 2/3.
    for (std::size_t h = 0; h < widths.size(); ++h) total += (p.weights.emplace_back(1.0 + h));
    for (double& w : p.weights) w /= total;
    p.V.resize(n * cols);
    for (double& v : p.V) v = z(rng);
    return p;
}

class FusedProduct : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(FusedProduct, MatchesReferenceOnEveryThreadCount) {
    const auto [n, squared] = GetParam();
    const Problem p = make_problem(n, 3, {7, 2}, static_cast<unsigned>(n));
    std::vector<double> expected(n * p.cols), got(n * p.cols);
    qv::native::fused_kernel_product_naive(p.banks(), n, p.bandwidths.data(), p.weights.data(), squared, p.V.data(),
                                           p.cols, expected.data());
    for (unsigned threads : {1u, 2u, 3u}) {
        // Refilling before each run keeps results from the previous thread count from hiding an
        // entry that was not written.
        std::fill(got.begin(), got.end(), -7.0);
        qv::native::fused_kernel_product(p.banks(), n, p.bandwidths.data(), p.weights.data(), squared, p.V.data(),
                                         p.cols, got.data(), threads);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], expected[i], 1e-12 * (1.0 + std::abs(expected[i]))) << "entry " << i << ", " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FusedProduct,
                         ::testing::Combine(::testing::Values(std::size_t{1}, std::size_t{5}, std::size_t{129},
                                                              std::size_t{700}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Rows" +
                                    (std::get<1>(info.param) ? "Squared" : "Plain");
                         });

// The kernel of a row with itself is exactly 1 per bank weight: e_i^T K e_i = 1.
TEST(FusedProduct, UnitDiagonalDespiteLargeNorms) {
    Problem p = make_problem(40, 1, {16}, 3);
    // The shift lifts each squared norm to about 16 * 1e8 = 1.6e9, so a distance found by
    // subtracting norms would lose many digits.
    for (double& v : p.rows[0]) v += 1e4;
    std::vector<double> ones(40, 0.0), out(40);
    for (std::size_t i : {0u, 17u, 39u}) {
        std::fill(ones.begin(), ones.end(), 0.0);
        // With V set to the unit vector e_i, out[i] is the diagonal entry itself, and the single
        // bank's weight is 1 after scaling.
        ones[i] = 1.0;
        qv::native::fused_kernel_product(p.banks(), 40, p.bandwidths.data(), p.weights.data(), false, ones.data(), 1,
                                         out.data(), 1);
        EXPECT_DOUBLE_EQ(out[i], 1.0);
    }
}

}  // namespace
