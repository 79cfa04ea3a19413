// The grid density kernel against its plain reference: the stated tolerance
// on both lane builds and on grids where terms come from exponentials or
// from the recurrence, exact sums where nothing is cut, thread-count
// independence, and the lane exponential it is built on.
#include "native/kde2d.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/lanes.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // lane values never cross a call (lanes.hpp)

namespace {

using qv::native::Lanes;

struct Case {
    std::vector<double> x, y, w, gx, gy;
};

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> g(n);
    for (std::size_t k = 0; k < n; ++k) g[k] = n == 1 ? a : a + (b - a) * double(k) / double(n - 1);
    if (n > 1) g[n - 1] = b;
    return g;
}

Case make_case(std::size_t n, std::size_t nx, std::size_t ny, double rho, bool weighted, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.1, 2.0);
    Case c;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double a = z(rng), b = z(rng);
        c.x.push_back(3.0 * a + 1.0);
        c.y.push_back(rho * a + std::sqrt(1 - rho * rho) * b);
        if (weighted) {
            c.w.push_back(u(rng));
            total += c.w.back();
        }
    }
    for (auto& v : c.w) v /= total;
    c.gx = linspace(-12.0, 14.0, nx);
    c.gy = linspace(-4.5, 4.0, ny);
    return c;
}

struct Cov {
    double c11, c12, c22;
};

std::vector<double> fast(const Case& c, Cov k, unsigned threads, Lanes lanes) {
    std::vector<double> out(c.gx.size() * c.gy.size(), -1.0);
    qv::native::kde2d_grid(c.x.data(), c.y.data(), c.w.empty() ? nullptr : c.w.data(), c.x.size(), k.c11, k.c12, k.c22,
                           c.gx.data(), c.gx.size(), c.gy.data(), c.gy.size(), out.data(), threads, lanes);
    return out;
}

std::vector<double> naive(const Case& c, Cov k) {
    std::vector<double> out(c.gx.size() * c.gy.size(), -1.0);
    qv::native::kde2d_grid_naive(c.x.data(), c.y.data(), c.w.empty() ? nullptr : c.w.data(), c.x.size(), k.c11, k.c12,
                                 k.c22, c.gx.data(), c.gx.size(), c.gy.data(), c.gy.size(), out.data());
    return out;
}

// The kernel's stated tolerance: relative 1e-10 where the reference reaches
// 1e-12 of its maximum, 1e-12 of the maximum elsewhere.
void expect_within_tolerance(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    const double top = *std::max_element(want.begin(), want.end());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const double allowed = want[k] >= 1e-12 * top ? 1e-10 * want[k] : 1e-12 * top;
        ASSERT_LE(std::abs(got[k] - want[k]), allowed) << "at " << k << " of " << got.size();
    }
}

struct Param {
    std::size_t n, nx, ny;
    double rho;
    bool weighted;
    unsigned threads;
};

void PrintTo(const Param& p, std::ostream* os) {
    *os << p.n << " points, " << p.nx << " x " << p.ny << " grid, rho " << p.rho << ", "
        << (p.weighted ? "weighted" : "unweighted") << ", " << p.threads << " threads";
}

// "N500Grid37x41RhoMinus95Unweighted3Threads": rho in hundredths, its sign spelt out.
std::string param_name(const Param& p) {
    const long rho = std::lround(p.rho * 100);
    return "N" + std::to_string(p.n) + "Grid" + std::to_string(p.nx) + "x" + std::to_string(p.ny) + "Rho" +
           (rho < 0 ? "Minus" : "") + std::to_string(std::labs(rho)) + (p.weighted ? "Weighted" : "Unweighted") +
           std::to_string(p.threads) + "Threads";
}

class Kde2dGrid : public ::testing::TestWithParam<Param> {};

TEST_P(Kde2dGrid, MatchesNaiveSumOnBothLaneBuilds) {
    const Param p = GetParam();
    const Case c = make_case(p.n, p.nx, p.ny, p.rho, p.weighted, 7);
    const Cov k{0.9, p.rho * std::sqrt(0.9 * 0.12), 0.12};
    const auto want = naive(c, k);
    expect_within_tolerance(fast(c, k, p.threads, Lanes::Widest), want);
    expect_within_tolerance(fast(c, k, p.threads, Lanes::Baseline), want);
}

INSTANTIATE_TEST_SUITE_P(Grids, Kde2dGrid,
                         ::testing::Values(Param{200, 60, 50, 0.0, false, 1}, Param{200, 60, 50, 0.8, true, 4},
                                           Param{500, 37, 41, -0.95, false, 3},  // odd sizes, strong correlation
                                           Param{3, 1, 1, 0.3, true, 2},         // one node
                                           Param{50, 2, 9, 0.5, false, 0},       // two columns
                                           Param{1000, 200, 30, 0.2, true, 8}),
                         [](const auto& info) { return param_name(info.param); });

// A grid close around a few points keeps every term: the sums are the plain
// loop's to rounding at every node, with exponentials at every column (9
// columns, 0.6 standard deviations apart) or at the start of each run of the
// recurrence (49 columns).
TEST(Kde2dGridTest, ExactWhereNothingIsCut) {
    Case c;
    c.x = {0.1, -0.4, 0.7, 0.2, -0.1};
    c.y = {0.3, 0.0, -0.5, 0.6, 0.1};
    c.w = {0.1, 0.3, 0.2, 0.15, 0.25};
    c.gy = linspace(-1.6, 1.4, 7);
    const Cov k{0.5, 0.15, 0.4};
    for (std::size_t nx : {9u, 49u}) {
        c.gx = linspace(-1.5, 1.8, nx);
        const auto want = naive(c, k);
        for (Lanes lanes : {Lanes::Widest, Lanes::Baseline}) {
            const auto got = fast(c, k, 1, lanes);
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-13 * want[i]) << nx << " " << i;
        }
    }
}

// Each row is summed whole by one thread: the grid is the same bit for bit
// on any number of threads.
TEST(Kde2dGridTest, SameOnAnyThreadCount) {
    const Case c = make_case(5000, 64, 61, 0.6, true, 9);
    const Cov k{0.3, 0.1, 0.08};
    const auto one = fast(c, k, 1, Lanes::Widest);
    for (unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(fast(c, k, threads, Lanes::Widest), one) << threads;
}

// Columns that are not evenly spaced find the interval by search; columns
// that do not ascend are all evaluated.
TEST(Kde2dGridTest, UnevenAndUnsortedColumns) {
    Case c = make_case(300, 5, 6, 0.4, false, 3);
    const Cov k{1.0, 0.2, 0.5};
    for (auto gx : {std::vector<double>{-3.0, -1.0, 0.5, 0.6, 4.0}, std::vector<double>{4.0, -1.0, 0.6, -3.0, 0.5}}) {
        c.gx = gx;
        const auto want = naive(c, k);
        expect_within_tolerance(fast(c, k, 2, Lanes::Widest), want);
        expect_within_tolerance(fast(c, k, 2, Lanes::Baseline), want);
    }
}

// A kernel far narrower than the grid spacing: most nodes lie in the far
// tails of every point, where only the absolute bound holds them.
TEST(Kde2dGridTest, TinyBandwidth) {
    const Case c = make_case(400, 80, 70, 0.5, true, 5);
    const Cov k{1e-3, 2e-4, 4e-4};
    const auto want = naive(c, k);
    expect_within_tolerance(fast(c, k, 3, Lanes::Widest), want);
    expect_within_tolerance(fast(c, k, 3, Lanes::Baseline), want);
}

// A missing coordinate spoils every node, as in the plain sum.
TEST(Kde2dGridTest, NonFinitePointGivesTheNaiveSum) {
    Case c = make_case(40, 6, 5, 0.1, false, 2);
    c.x[7] = NAN;
    for (double v : fast(c, {1.0, 0.1, 0.5}, 1, Lanes::Widest)) EXPECT_TRUE(std::isnan(v));
}

TEST(Kde2dGridTest, SinglePointIsTheGaussianDensity) {
    const double x = 0.5, y = -1.0, gx[] = {0.5, 1.5}, gy[] = {-1.0};
    double out[2];
    qv::native::kde2d_grid(&x, &y, nullptr, 1, 1.0, 0.0, 4.0, gx, 2, gy, 1, out, 1);
    const double peak = 1.0 / (2 * M_PI * 2.0);
    EXPECT_NEAR(out[0], peak, 1e-15);
    EXPECT_NEAR(out[1], peak * std::exp(-0.5), 1e-15);
}

TEST(Kde2dGridTest, RejectsCovarianceThatIsNotPositiveDefinite) {
    const double x = 0, y = 0, g = 0;
    double out;
    for (auto cov : {std::array<double, 3>{1, 1, 1}, {0, 0, 1}, {1, 0, -1}, {NAN, 0, 1}})
        EXPECT_THROW(qv::native::kde2d_grid(&x, &y, nullptr, 1, cov[0], cov[1], cov[2], &g, 1, &g, 1, &out),
                     std::invalid_argument);
}

// ------------------------------------------------------------ lane exponential

namespace ln = qv::native::lanes;

std::vector<double> exp_arguments() {
    std::vector<double> a = linspace(ln::kExpFloor, 700.0, 20001);
    for (double v : {0.0, -0.0, 1e-300, -1e-17, 0.5 * std::log(2.0), -0.5 * std::log(2.0), -708.0, 709.0})
        a.push_back(v);
    a.resize((a.size() + 3) / 4 * 4, 0.0);
    return a;
}

template <class V>
[[gnu::always_inline]] inline void lane_exps(const std::vector<double>& a, std::vector<double>& in_range,
                                             std::vector<double>& masked) {
    for (std::size_t i = 0; i < a.size(); i += ln::kWidth<V>) {
        ln::store(&in_range[i], ln::exp_in_range(ln::load<V>(&a[i])));
        ln::store(&masked[i], ln::exp(ln::load<V>(&a[i])));
    }
}

void baseline_exps(const std::vector<double>& a, std::vector<double>& r, std::vector<double>& m) {
    lane_exps<ln::f64x2>(a, r, m);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2,fma")]] void wide_exps(const std::vector<double>& a, std::vector<double>& r,
                                           std::vector<double>& m) {
    lane_exps<ln::f64x4>(a, r, m);
}
#endif

void expect_exps(const std::vector<double>& a, const std::vector<double>& in_range, const std::vector<double>& masked) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double want = std::exp(a[i]);
        if (a[i] >= ln::kExpFloor && a[i] <= 700.0) {
            ASSERT_NEAR(in_range[i], want, 1e-14 * want) << a[i];
            ASSERT_EQ(masked[i], in_range[i]) << a[i];
        } else if (a[i] < ln::kExpFloor) {
            ASSERT_EQ(masked[i], 0.0) << a[i];
        }
    }
}

TEST(LaneExp, AccurateOverItsRange) {
    const auto a = exp_arguments();
    std::vector<double> in_range(a.size()), masked(a.size());
    baseline_exps(a, in_range, masked);
    expect_exps(a, in_range, masked);
#if defined(__x86_64__) && defined(__GNUC__)
    if (!qv::native::use_wide_lanes(Lanes::Widest)) GTEST_SKIP() << "no AVX2 and FMA here";
    wide_exps(a, in_range, masked);
    expect_exps(a, in_range, masked);
#endif
}

TEST(LaneExp, ZeroBelowTheFloorAndForNaN) {
    std::vector<double> a = {-699.0, -1e6, -INFINITY, NAN};
    std::vector<double> r(4), m(4);
    baseline_exps(a, r, m);
    for (double v : m) EXPECT_EQ(v, 0.0);
}

}  // namespace
