#include "native/kde2d.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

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

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rtol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        ASSERT_NEAR(got[k], want[k], rtol * std::abs(want[k]) + 1e-300) << "at " << k;
}

struct Param {
    std::size_t n, nx, ny;
    double rho;
    bool weighted;
    unsigned threads;
};

class Kde2dGrid : public ::testing::TestWithParam<Param> {};

TEST_P(Kde2dGrid, MatchesNaiveSum) {
    const Param p = GetParam();
    Case c = make_case(p.n, p.nx, p.ny, p.rho, p.weighted, 7);
    const double c11 = 0.9, c22 = 0.12, c12 = p.rho * std::sqrt(c11 * c22);
    const double* w = p.weighted ? c.w.data() : nullptr;
    std::vector<double> fast(p.nx * p.ny, -1.0), slow(p.nx * p.ny, -1.0);
    qv::native::kde2d_grid(c.x.data(), c.y.data(), w, p.n, c11, c12, c22, c.gx.data(), p.nx, c.gy.data(), p.ny,
                           fast.data(), p.threads);
    qv::native::kde2d_grid_naive(c.x.data(), c.y.data(), w, p.n, c11, c12, c22, c.gx.data(), p.nx, c.gy.data(),
                                 p.ny, slow.data());
    // Relative agreement everywhere, far tails included.
    expect_close(fast, slow, 1e-11);
}

INSTANTIATE_TEST_SUITE_P(Grids, Kde2dGrid,
                         ::testing::Values(Param{200, 60, 50, 0.0, false, 1}, Param{200, 60, 50, 0.8, true, 4},
                                           Param{500, 37, 41, -0.95, false, 3},  // odd sizes, strong correlation
                                           Param{3, 1, 1, 0.3, true, 2},         // one node
                                           Param{50, 2, 9, 0.5, false, 0},       // two columns
                                           Param{1000, 200, 30, 0.2, true, 8}));

TEST(Kde2dGridTest, UnevenColumnsUseDirectSum) {
    Case c = make_case(100, 5, 4, 0.4, false, 3);
    c.gx = {-3.0, -1.0, 0.5, 0.6, 4.0};
    std::vector<double> fast(20), slow(20);
    qv::native::kde2d_grid(c.x.data(), c.y.data(), nullptr, 100, 1.0, 0.2, 0.5, c.gx.data(), 5, c.gy.data(), 4,
                           fast.data(), 2);
    qv::native::kde2d_grid_naive(c.x.data(), c.y.data(), nullptr, 100, 1.0, 0.2, 0.5, c.gx.data(), 5, c.gy.data(),
                                 4, slow.data());
    expect_close(fast, slow, 1e-12);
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

}  // namespace
