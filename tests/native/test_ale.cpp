// The accumulated local effects kernels against plain loops: group
// statistics with NaN values, skipped keys and empty groups on several
// thread counts (the same sums on each), interval codes with ties and
// values outside the edges, quantile positions; the selected quantiles and
// the counted codes against a full sort and a binary search.
#include "native/ale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Columns as the effects meet them: distinct values, few values with many
// ties, infinite and missing values, both zeros. Equal numbers pass (a full
// sort leaves 0.0 and -0.0 in no set order), and NaN meets NaN.
TEST(AleQuantile, SelectedPositionsMatchAFullSort) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    const double inf = std::numeric_limits<double>::infinity();
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t n = 1 + rng() % (trial % 10 == 0 ? 5000 : 80);
        const int kind = trial % 4;
        std::vector<double> x(n);
        for (double& v : x) {
            const auto pick = rng() % 20;
            v = kind == 0 ? normal(rng) : static_cast<double>(static_cast<int>(rng() % 7) - 3);
            if (kind >= 2 && pick == 0) v = kNaN;
            if (kind >= 2 && pick == 1) v = rng() % 2 ? inf : -inf;
            if (kind == 3 && pick == 2) v = -0.0;
        }
        const std::size_t g = 1 + rng() % 40;
        std::vector<double> q;
        for (std::size_t i = 0; i <= g; ++i) q.push_back(static_cast<double>(i) / static_cast<double>(g));
        if (trial % 3 == 0) std::shuffle(q.begin(), q.end(), rng);
        std::vector<double> fast(q.size()), sorted(q.size());
        ale::quantile_ied(x.data(), n, q.data(), q.size(), fast.data());
        ale::quantile_ied_sorted(x.data(), n, q.data(), q.size(), sorted.data());
        for (std::size_t i = 0; i < q.size(); ++i)
            ASSERT_TRUE(same(fast[i], sorted[i])) << "n " << n << " q " << q[i] << ": " << fast[i] << " vs " << sorted[i];
    }
    const std::vector<double> x{1, 2};
    const double past = 1.5;
    std::vector<double> out(1);
    EXPECT_THROW(ale::quantile_ied(x.data(), 0, &past, 1, out.data()), std::out_of_range);
}

// Strictly ascending edges are counted; repeated, unordered or NaN edges and
// long edge lists are searched: every kind gives the binary search's codes.
TEST(AleIntervalCodes, CountedCodesMatchTheSearch) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    const double inf = std::numeric_limits<double>::infinity();
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t n = 1 + rng() % 700;
        std::vector<double> x(n);
        for (double& v : x) {
            v = trial % 2 ? normal(rng) : std::round(normal(rng) * 2);
            if (rng() % 30 == 0) v = kNaN;
            if (rng() % 40 == 0) v = rng() % 2 ? inf : -inf;
        }
        std::vector<double> edges;
        const std::size_t m = 1 + rng() % (trial % 7 == 0 ? 150 : 40);
        for (std::size_t k = 0; k < m; ++k) edges.push_back(x[rng() % n]);
        std::sort(edges.begin(), edges.end());
        if (trial % 5 != 0) edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        if (trial % 11 == 0) edges.push_back(trial % 2 ? kNaN : -1.0);
        std::vector<std::int64_t> fast(n), searched(n);
        ale::interval_codes(x.data(), n, edges.data(), edges.size(), fast.data(), 1 + trial % 3);
        ale::interval_codes_searched(x.data(), n, edges.data(), edges.size(), searched.data());
        ASSERT_EQ(fast, searched) << "trial " << trial;
    }
}

}  // namespace
