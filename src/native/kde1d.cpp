// The one-dimensional kernel density declared in kde1d.hpp: a fast Gauss
// transform over cells of width h, and its plain reference.
#include "native/kde1d.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace qv::native {

namespace {

constexpr int kTerms = 22;           // Taylor terms per cell: remainder below 2.3e-17 per value
constexpr double kReach = 9.5;       // cells whose centre lies farther (in h) are left out: < 2.6e-18 per value
constexpr std::size_t kSmall = 65536;  // n * m at or below this is summed term by term

double norm_of(std::size_t n, double h) {
    return 1.0 / (static_cast<double>(n) * h * std::sqrt(2.0 * std::numbers::pi));
}

void check(std::size_t n, double h) {
    if (n == 0) throw std::invalid_argument("kde1d needs at least one value");
    if (!(h > 0.0) || !std::isfinite(h)) throw std::invalid_argument("kde1d needs a positive finite bandwidth");
}

// 1 / p! for the Taylor terms.
constexpr std::array<double, kTerms> inverse_factorials() {
    std::array<double, kTerms> f{};
    double v = 1.0;
    for (int p = 0; p < kTerms; ++p) {
        f[p] = v;
        v /= static_cast<double>(p + 1);
    }
    return f;
}
constexpr std::array<double, kTerms> kInverseFactorial = inverse_factorials();

// The cells' moments a[k][p] = sum over the values of cell k of
// exp(-u^2 / 2) u^p / p!, u = (x - centre) / h in [-1/2, 1/2]. The powers
// come in four interleaved runs (u^p, u^(p+1), u^(p+2), u^(p+3) times u^4),
// so no run waits on the one before.
std::vector<double> moments(const double* x, std::size_t n, double h, double lo, std::size_t cells) {
    static_assert(kTerms % 2 == 0);
    std::vector<double> a(cells * kTerms, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double s = (x[j] - lo) / h;
        const std::size_t k = std::min(cells - 1, static_cast<std::size_t>(s));
        const double u = s - (static_cast<double>(k) + 0.5);
        const double e = std::exp(-0.5 * u * u), u2 = u * u, u4 = u2 * u2;
        double p0 = e, p1 = e * u, p2 = e * u2, p3 = p1 * u2;
        double* row = a.data() + k * kTerms;
        int p = 0;
        for (; p + 3 < kTerms; p += 4) {
            row[p] += p0 * kInverseFactorial[p];
            row[p + 1] += p1 * kInverseFactorial[p + 1];
            row[p + 2] += p2 * kInverseFactorial[p + 2];
            row[p + 3] += p3 * kInverseFactorial[p + 3];
            p0 *= u4;
            p1 *= u4;
            p2 *= u4;
            p3 *= u4;
        }
        for (; p < kTerms; p += 2) {
            row[p] += p0 * kInverseFactorial[p];
            row[p + 1] += p1 * kInverseFactorial[p + 1];
            p0 *= u2;
            p1 *= u2;
        }
    }
    return a;
}

}  // namespace

double kde1d_scott_bandwidth(const double* x, std::size_t n) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    double mean = 0.0;
    for (std::size_t j = 0; j < n; ++j) mean += x[j];
    mean /= static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t j = 0; j < n; ++j) ss += (x[j] - mean) * (x[j] - mean);
    const double var = ss / static_cast<double>(n - 1);
    return std::sqrt(var * std::pow(static_cast<double>(n), -0.4));
}

void kde1d_naive(const double* x, std::size_t n, double h, const double* t, std::size_t m, double* out) {
    check(n, h);
    const double norm = norm_of(n, h);
    for (std::size_t i = 0; i < m; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double d = (t[i] - x[j]) / h;
            sum += std::exp(-0.5 * d * d);
        }
        out[i] = sum * norm;
    }
}

void kde1d(const double* x, std::size_t n, double h, const double* t, std::size_t m, double* out) {
    check(n, h);
    if (n * m <= kSmall) return kde1d_naive(x, n, h, t, m, out);
    const auto [lo_it, hi_it] = std::minmax_element(x, x + n);
    const double lo = *lo_it, span = (*hi_it - lo) / h;
    if (!(span < static_cast<double>(4 * n + 65536))) return kde1d_naive(x, n, h, t, m, out);
    const std::size_t cells = static_cast<std::size_t>(span) + 1;
    const std::vector<double> a = moments(x, n, h, lo, cells);
    const double norm = norm_of(n, h);
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(t[i])) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const double s = (t[i] - lo) / h;  // position in cell widths; centre of cell k at k + 1/2
        const double first = std::max(0.0, std::ceil(s - 0.5 - kReach));
        const double last = std::min(static_cast<double>(cells) - 1.0, std::floor(s - 0.5 + kReach));
        double sum = 0.0;
        for (double kk = first; kk <= last; kk += 1.0) {
            const std::size_t k = static_cast<std::size_t>(kk);
            const double v = s - (kk + 0.5);
            const double* row = a.data() + k * kTerms;
            double series = row[kTerms - 1];
            for (int p = kTerms - 2; p >= 0; --p) series = series * v + row[p];
            sum += std::exp(-0.5 * v * v) * series;
        }
        out[i] = sum * norm;
    }
}

}  // namespace qv::native
