// The streamed energy distance against the three-matrix formula on random
// samples of several sizes (chunk tails, a single row) and thread counts,
// and its worked small values.
#include "native/energy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using qv::native::energy_distance;
using qv::native::energy_distance_naive;

// Normal draws around shift with unit spread, n * dims of them; a fixed seed gives the same sample
// on every run.
std::vector<double> points(std::size_t n, std::size_t dims, double shift, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(shift, 1.0);
    std::vector<double> v(n * dims);
    for (auto& x : v) x = normal(rng);
    return v;
}

TEST(EnergyDistance, WorkedValues) {
    const double zero = 0, one = 1, two_points[] = {0, 2};
    // Twice the mean cross distance less the two mean distances within the samples: 2 * 1 - 0 - 0
    // = 2.
    EXPECT_DOUBLE_EQ(energy_distance(&zero, 1, &one, 1, 1), 2.0);
    // Pairs of a point with itself count in the within mean: {0, 2} gives (0 + 2 + 2 + 0) / 4 = 1,
    // so the result is 2 * 1 - 1 - 0 = 1.
    EXPECT_DOUBLE_EQ(energy_distance(two_points, 2, &one, 1, 1), 1.0);
    EXPECT_DOUBLE_EQ(energy_distance(two_points, 2, two_points, 2, 1), 0.0);
    // A sample without rows has no mean distance, so the answer is NaN rather than 0, which would
    // read as equal samples.
    EXPECT_TRUE(std::isnan(energy_distance(two_points, 0, &one, 1, 1)));
}

struct Case {
    std::size_t n_x, n_y, dims;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case in words instead of
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.n_x << " x " << c.n_y << " rows, " << c.dims << " dims";
}

class EnergyAgainstMatrices : public ::testing::TestWithParam<Case> {};

TEST_P(EnergyAgainstMatrices, EqualToRoundingOnAnyThreadCount) {
    const Case c = GetParam();
    const auto x = points(c.n_x, c.dims, 0.0, 7), y = points(c.n_y, c.dims, 0.5, 11);
    const double expected = energy_distance_naive(x.data(), c.n_x, y.data(), c.n_y, c.dims);
    const double one_thread = energy_distance(x.data(), c.n_x, y.data(), c.n_y, c.dims, 1);
    EXPECT_NEAR(one_thread, expected, 1e-12 * (1.0 + std::abs(expected)));
    // Exact equality, not a tolerance: the thread count may not change the order in which rounded
    // sums are combined.
    for (unsigned threads : {2u, 3u, 8u})
        EXPECT_EQ(energy_distance(x.data(), c.n_x, y.data(), c.n_y, c.dims, threads), one_thread) << threads;
}

INSTANTIATE_TEST_SUITE_P(Sizes, EnergyAgainstMatrices,
                         ::testing::Values(Case{1, 1, 3}, Case{1, 200, 2}, Case{63, 65, 1}, Case{130, 257, 5},
                                           Case{500, 300, 10}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the sizes are joined as in 63x65Rows1Dims.
                             const Case& c = info.param;
                             return std::to_string(c.n_x) + "x" + std::to_string(c.n_y) + "Rows" +
                                    std::to_string(c.dims) + "Dims";
                         });

}  // namespace
