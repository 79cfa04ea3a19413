// The one-dimensional kernel density against its plain reference: the
// stated bound on samples of several shapes and bandwidths (cells of the
// expansion, points outside the sample, heavy tails), the bandwidth rule,
// and the refused inputs.
#include "native/kde1d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using qv::native::kde1d;
using qv::native::kde1d_naive;
using qv::native::kde1d_scott_bandwidth;

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> g(n);
    for (std::size_t k = 0; k < n; ++k) g[k] = a + (b - a) * double(k) / double(n - 1);
    return g;
}

// The largest difference from the reference in units of the density's
// largest possible value 1 / (h sqrt(2 pi)).
double worst_gap(const std::vector<double>& x, double h, const std::vector<double>& t) {
    std::vector<double> fast(t.size()), plain(t.size());
    kde1d(x.data(), x.size(), h, t.data(), t.size(), fast.data());
    kde1d_naive(x.data(), x.size(), h, t.data(), t.size(), plain.data());
    const double peak = 1.0 / (h * std::sqrt(2.0 * std::numbers::pi));
    double worst = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) worst = std::max(worst, std::abs(fast[i] - plain[i]) / peak);
    return worst;
}

TEST(Kde1d, MatchesTheTermByTermSumWithinTheStatedBound) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal(3.0, 2.0);
    std::lognormal_distribution<double> skewed(0.0, 1.5);
    std::cauchy_distribution<double> heavy(0.0, 1.0);
    for (int shape = 0; shape < 3; ++shape) {
        std::vector<double> x(20000);
        for (double& v : x) v = shape == 0 ? normal(gen) : shape == 1 ? skewed(gen) : heavy(gen);
        const double scott = kde1d_scott_bandwidth(x.data(), x.size());
        for (double h : {scott, scott * 0.05, scott * 40.0}) {
            const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
            // the chart's grid, points far outside the sample and the values themselves
            std::vector<double> t = linspace(*lo - 3 * h, *hi + 3 * h, 100);
            // the grid alone is few points next to the values: the narrow cells
            EXPECT_LT(worst_gap(x, h, t), 1e-13) << "grid, shape " << shape << " h " << h;
            for (double far : {*lo - 50 * h, *hi + 12 * h}) t.push_back(far);
            t.insert(t.end(), x.begin(), x.begin() + 200);
            EXPECT_LT(worst_gap(x, h, t), 1e-13) << "shape " << shape << " h " << h;
        }
    }
}

TEST(Kde1d, SmallProblemsAndNonFinitePoints) {
    const std::vector<double> x{0.0, 1.0, 1.5, 3.0, 4.0};
    std::vector<double> t{2.0, NAN}, out(2), plain(2);
    kde1d(x.data(), x.size(), 0.7, t.data(), 1, out.data());
    kde1d_naive(x.data(), x.size(), 0.7, t.data(), 1, plain.data());
    EXPECT_EQ(out[0], plain[0]);
    std::vector<double> many(70000, 1.0);
    many[0] = 2.0;
    kde1d(many.data(), many.size(), 0.3, t.data(), 2, out.data());
    EXPECT_TRUE(std::isnan(out[1]));
    kde1d_naive(many.data(), many.size(), 0.3, t.data(), 1, plain.data());
    EXPECT_NEAR(out[0], plain[0], 1e-13);
}

TEST(Kde1d, ScottBandwidthIsTheSampleDeviationTimesNToMinusOneFifth) {
    const std::vector<double> x{1.0, 2.0, 4.0, 8.0};
    const double mean = 3.75, var = ((1 - mean) * (1 - mean) + (2 - mean) * (2 - mean) + (4 - mean) * (4 - mean) +
                                     (8 - mean) * (8 - mean)) / 3.0;
    EXPECT_NEAR(kde1d_scott_bandwidth(x.data(), 4), std::sqrt(var) * std::pow(4.0, -0.2), 1e-15);
    EXPECT_TRUE(std::isnan(kde1d_scott_bandwidth(x.data(), 1)));
    // over parts: the bandwidth of their concatenation, to the bit
    const std::span<const double> parts[] = {{x.data(), 1}, {x.data() + 1, 0}, {x.data() + 1, 3}};
    EXPECT_EQ(kde1d_scott_bandwidth(parts), kde1d_scott_bandwidth(x.data(), 4));
}

TEST(Kde1d, RefusesNoValuesAndABadBandwidth) {
    const double x = 1.0, t = 0.0;
    double out = 0.0;
    EXPECT_THROW(kde1d(&x, 0, 1.0, &t, 1, &out), std::invalid_argument);
    for (double h : {0.0, -1.0, double(NAN), double(INFINITY)})
        EXPECT_THROW(kde1d(&x, 1, h, &t, 1, &out), std::invalid_argument);
}

}  // namespace
