// The accumulated local effects kernels against plain loops: group
// statistics with NaN values, skipped keys and empty groups on several
// thread counts (the same sums on each), interval codes with ties and
// values outside the edges, quantile positions.
#include "native/ale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

namespace ale = qv::native::ale;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AleGroupStats, MatchesPlainLoopOnEveryThreadCount) {
    std::mt19937_64 rng(7);
    const std::size_t n = 300000, groups = 13;  // several chunks; group 12 stays empty
    std::vector<std::int64_t> keys(n);
    std::vector<double> values(n);
    std::uniform_int_distribution<int> key(-1, 11);
    std::normal_distribution<double> value(3.0, 2.0);
    for (std::size_t r = 0; r < n; ++r) {
        keys[r] = key(rng);
        values[r] = r % 97 == 0 ? kNaN : value(rng);
    }
    keys[5] = 40;  // outside the range: skipped
    const ale::GroupStats plain = ale::group_stats_naive(keys.data(), values.data(), n, groups);
    const ale::GroupStats one = ale::group_stats(keys.data(), values.data(), n, groups, 1);
    for (unsigned threads : {1u, 2u, 5u}) {
        const ale::GroupStats s = ale::group_stats(keys.data(), values.data(), n, groups, threads);
        EXPECT_EQ(s.size, plain.size);
        EXPECT_EQ(s.valid, plain.valid);
        for (std::size_t k = 0; k + 1 < groups; ++k) {
            EXPECT_NEAR(s.mean[k], plain.mean[k], 1e-12);
            EXPECT_NEAR(s.sd[k], plain.sd[k], 1e-12);
            EXPECT_EQ(s.mean[k], one.mean[k]);  // bit for bit on any thread count
            EXPECT_EQ(s.sd[k], one.sd[k]);
        }
        EXPECT_EQ(s.size[12], 0);
        EXPECT_TRUE(std::isnan(s.mean[12]));
        EXPECT_TRUE(std::isnan(s.sd[12]));
    }
}

TEST(AleGroupStats, OneValueHasNoSpread) {
    const std::vector<std::int64_t> keys{0, 1, 1};
    const std::vector<double> values{2.0, 1.0, 3.0};
    const ale::GroupStats s = ale::group_stats(keys.data(), values.data(), 3, 2, 1);
    EXPECT_TRUE(std::isnan(s.sd[0]));
    EXPECT_DOUBLE_EQ(s.mean[1], 2.0);
    EXPECT_DOUBLE_EQ(s.sd[1], std::sqrt(2.0));
}

TEST(AleIntervalCodes, RightClosedWithFirstEdgeIncluded) {
    const std::vector<double> edges{1.0, 2.0, 4.0, 8.0};
    const std::vector<double> x{1.0, 1.5, 2.0, 2.0001, 4.0, 8.0, 0.5, 9.0, kNaN};
    std::vector<std::int64_t> codes(x.size());
    ale::interval_codes(x.data(), x.size(), edges.data(), edges.size(), codes.data(), 2);
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 2, -1, -1, -1}));
}

TEST(AleQuantile, WholePositionsTakeTheValueBelow) {
    const std::vector<double> x{5, 3, 1, 4, 2};
    const std::vector<double> q{0, 0.3, 0.5, 1, 0.25, 0.26};
    std::vector<double> out(q.size());
    ale::quantile_ied(x.data(), x.size(), q.data(), q.size(), out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 2, 2, 5, 1, 2}));
    const double past = 1.5;
    EXPECT_THROW(ale::quantile_ied(x.data(), x.size(), &past, 1, out.data()), std::out_of_range);
}

}  // namespace
