// The radix sort of doubles against std::sort, and the two-sample
// Kolmogorov-Smirnov statistic against the plain evaluation at every pooled
// value with binary searches: ties within and across samples, signed zeros,
// infinities, samples on both sides of the radix threshold.
#include "native/ks_two_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using qv::native::ks_reported_statistic;
using qv::native::ks_statistic;
using qv::native::sort_doubles;

// Normal values, rounded to a grid when `ties` so that values repeat, with
// zeros of both signs and infinities mixed in.
std::vector<double> sample(std::size_t n, double shift, bool ties, std::mt19937_64& gen) {
    std::normal_distribution<double> normal(shift, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = ties ? std::round(normal(gen) * 8.0) / 8.0 : normal(gen);
    if (n >= 8) {
        v[0] = -0.0;
        v[1] = 0.0;
        v[2] = std::numeric_limits<double>::infinity();
        v[3] = -std::numeric_limits<double>::infinity();
        v[4] = -1e-310;  // subnormal
    }
    return v;
}

// max over the pooled values of |F_x - F_y| as searchsorted on sorted copies gives it.
double plain_statistic(std::vector<double> x, std::vector<double> y) {
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    double largest = -1.0, smallest = 1.0;
    for (const auto* pool : {&x, &y})
        for (double v : *pool) {
            const double fx = double(std::upper_bound(x.begin(), x.end(), v) - x.begin()) / double(x.size());
            const double fy = double(std::upper_bound(y.begin(), y.end(), v) - y.begin()) / double(y.size());
            largest = std::max(largest, fx - fy);
            smallest = std::min(smallest, fx - fy);
        }
    const double below = std::clamp(-smallest, 0.0, 1.0);
    return below > largest ? below : largest;
}

TEST(KsTwoSample, RadixSortOrdersLikeStdSort) {
    std::mt19937_64 gen(11);
    for (std::size_t n : {0, 1, 100, 4095, 4096, 50000})
        for (bool ties : {false, true}) {
            std::vector<double> v = sample(n, -0.5, ties, gen), want = v;
            sort_doubles(v);
            std::sort(want.begin(), want.end());
            ASSERT_EQ(v.size(), want.size());
            for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(v[j], want[j]) << "n " << n << " at " << j;
            ASSERT_TRUE(std::is_sorted(v.begin(), v.end()));
        }
    // positive values sharing every high digit: passes skipped
    std::vector<double> narrow(10000);
    for (std::size_t j = 0; j < narrow.size(); ++j) narrow[j] = 1.0 + double((j * 7919) % 10000) * 1e-12;
    std::vector<double> want = narrow;
    sort_doubles(narrow);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(narrow, want);
}

TEST(KsTwoSample, StatisticEqualsThePlainEvaluationAtThePooledValues) {
    std::mt19937_64 gen(5);
    struct Case {
        std::size_t nx, ny;
        double shift;
        bool ties;
    };
    for (const Case& c : {Case{1, 1, 0.0, false}, Case{3, 7, 0.3, true}, Case{900, 300, 0.1, true},
                          Case{20000, 5000, 0.05, false}, Case{6000, 9000, -0.2, true}}) {
        const std::vector<double> x = sample(c.nx, 0.0, c.ties, gen), y = sample(c.ny, c.shift, c.ties, gen);
        EXPECT_EQ(ks_statistic(x, y), plain_statistic(x, y)) << c.nx << " x " << c.ny;
        EXPECT_EQ(ks_statistic(y, x), plain_statistic(y, x));
    }
    // identical samples: 0 (not -0); disjoint ones: 1
    const std::vector<double> a{1.0, 2.0, 2.0, 3.0}, b{4.0, 5.0};
    EXPECT_FALSE(std::signbit(ks_statistic(a, a)));
    EXPECT_EQ(ks_statistic(a, a), 0.0);
    EXPECT_EQ(ks_statistic(a, b), 1.0);
    EXPECT_EQ(ks_statistic(b, a), 1.0);
    EXPECT_THROW(ks_statistic(a, std::vector<double>{}), std::invalid_argument);
}

TEST(KsTwoSample, ReportedStatisticRoundsToTheExactMethodsGrid) {
    // 3 and 7 values: multiples of 1/21; 0.5 lies halfway between 10/21 and 11/21: to the even one
    EXPECT_EQ(ks_reported_statistic(0.5, 3, 7), 10.0 / 21.0);
    EXPECT_EQ(ks_reported_statistic(2.0 / 3.0 - 1.0 / 7.0, 3, 7), 11.0 / 21.0);
    // 4 and 8 values: multiples of 1/8
    EXPECT_EQ(ks_reported_statistic(0.375, 4, 8), 0.375);
    EXPECT_EQ(ks_reported_statistic(0.3125, 4, 8), 0.25);  // 2.5 eighths: to 2
    EXPECT_EQ(ks_reported_statistic(0.4375, 4, 8), 0.5);   // 3.5 eighths: to 4
    // above 10000 values: as computed
    EXPECT_EQ(ks_reported_statistic(0.123456789, 10001, 5), 0.123456789);
    EXPECT_EQ(ks_reported_statistic(0.123456789, 5, 10001), 0.123456789);
}

}  // namespace
