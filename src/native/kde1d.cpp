// The one-dimensional kernel density declared in kde1d.hpp: a fast Gauss
// transform over cells of width h or h / 3, and its plain reference.
#include "native/kde1d.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace qv::native {

namespace {

constexpr double kReach = 9.5;         // cells whose centre lies farther (in h) are left out: < 3e-18 per value
constexpr std::size_t kSmall = 65536;  // n * m at or below this is summed term by term
constexpr std::size_t kBlock = 65536;  // values per block of the moments' sums
constexpr std::size_t kLargestBlockTable = 65536;  // moments per cell table kept once per block

// The two layouts of the expansion about each cell's centre c, for a value
// x = c + u h and a point t = c + v h:
//   wide cells (width h): exp(-(v - u)^2 / 2) = exp(-v^2 / 2) sum_p
//     exp(-u^2 / 2) u^p v^p / p!, 22 terms, remainder below 2.3e-17;
//   narrow cells (width h / 3, |u| <= 1/6): the Hermite series
//     exp(-(v - u)^2 / 2) = exp(-v^2 / 2) sum_p He_p(v) u^p / p!, 16
//     terms, no exponential per value; by Cramer's inequality
//     |He_p(v)| exp(-v^2 / 4) <= 1.087 sqrt(p!) the remainder is below
//     1.1 * 1.087 (1/6)^16 / sqrt(16!) < 1e-19.
// Wide cells cost less per point, narrow ones less per value: a curve of
// few points over many values takes the narrow ones.
struct Layout {
    int terms;     // terms per cell
    double width;  // cell width in units of h
};
constexpr Layout kWide{22, 1.0}, kNarrow{16, 1.0 / 3.0};

// Wide cells cost about 30 units per value and 19 x 30 per point, narrow
// ones about 18 per value and 57 x 20 per point.
Layout layout_for(std::size_t n, std::size_t m) { return 90 * m < n ? kNarrow : kWide; }

double norm_of(std::size_t n, double h) {
    return 1.0 / (static_cast<double>(n) * h * std::sqrt(2.0 * std::numbers::pi));
}

void check(std::size_t n, double h) {
    if (n == 0) throw std::invalid_argument("kde1d needs at least one value");
    if (!(h > 0.0) || !std::isfinite(h)) throw std::invalid_argument("kde1d needs a positive finite bandwidth");
}

// 1 / p! for the Taylor terms.
constexpr std::array<double, 22> inverse_factorials() {  // as many as the wide cells' terms
    std::array<double, 22> f{};
    double v = 1.0;
    for (int p = 0; p < 22; ++p) {
        f[p] = v;
        v /= static_cast<double>(p + 1);
    }
    return f;
}
constexpr std::array<double, 22> kInverseFactorial = inverse_factorials();

// The moments of the values x[0 .. n) added into a (cells x Terms, zeroed
// by the caller): a[k][p] += sum over the values of cell k of
// exp(-u^2 / 2) u^p (Taylor) or u^p (Hermite), u = (x - centre) / h in
// [-w/2, w/2] for cells of width w h starting at lo. The powers come in four
// interleaved runs (u^p, u^(p+1), u^(p+2), u^(p+3) times u^4), so no run
// waits on the one before.
template <int Terms, bool Hermite>
void add_moments(const double* x, std::size_t n, double h, double lo, std::size_t cells, double w, double* a) {
    static_assert(Terms % 2 == 0);
    const double cell = h * w;
    for (std::size_t j = 0; j < n; ++j) {
        const double s = (x[j] - lo) / cell;
        const std::size_t k = std::min(cells - 1, static_cast<std::size_t>(s));
        const double u = (s - (static_cast<double>(k) + 0.5)) * w;
        const double e = Hermite ? 1.0 : std::exp(-0.5 * u * u), u2 = u * u, u4 = u2 * u2;
        double p0 = e, p1 = e * u, p2 = e * u2, p3 = p1 * u2;
        double* row = a + k * Terms;
        int p = 0;
        for (; p + 3 < Terms; p += 4) {
            row[p] += p0;
            row[p + 1] += p1;
            row[p + 2] += p2;
            row[p + 3] += p3;
            p0 *= u4;
            p1 *= u4;
            p2 *= u4;
            p3 *= u4;
        }
        if constexpr (Terms % 4 == 2) {
            row[p] += p0;
            row[p + 1] += p1;
        }
    }
}

// The cells' moments scaled by 1 / p! (once per cell, not once per value).
// The values are taken in blocks of a fixed size, each block's sums added
// to the total in block order, so the result does not depend on how many
// threads ran the blocks; a table too large to keep once per block is
// summed in one pass.
template <int Terms, bool Hermite>
std::vector<double> moments(const double* x, std::size_t n, double h, double lo, std::size_t cells, double w) {
    const std::size_t size = cells * Terms;
    std::vector<double> a(size, 0.0);
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks <= 1 || size > kLargestBlockTable) {
        add_moments<Terms, Hermite>(x, n, h, lo, cells, w, a.data());
    } else {
        std::vector<double> per_block(blocks * size, 0.0);
        parallel_for(blocks, 0, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                const std::size_t from = b * kBlock, to = std::min(n, from + kBlock);
                add_moments<Terms, Hermite>(x + from, to - from, h, lo, cells, w, per_block.data() + b * size);
            }
        });
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t i = 0; i < size; ++i) a[i] += per_block[b * size + i];
    }
    for (std::size_t k = 0; k < cells; ++k)
        for (int p = 0; p < Terms; ++p) a[k * Terms + p] *= kInverseFactorial[p];
    return a;
}

// The cell's series at v: sum_p row[p] v^p (Taylor) or sum_p row[p] He_p(v)
// (Hermite, He_(p+1) = v He_p - p He_(p-1)).
template <int Terms, bool Hermite>
double series_at(const double* row, double v) {
    if constexpr (Hermite) {
        double before = 1.0, he = v, sum = row[0] + row[1] * v;
        for (int p = 1; p + 1 < Terms; ++p) {
            const double next = v * he - static_cast<double>(p) * before;
            before = he;
            he = next;
            sum += row[p + 1] * he;
        }
        return sum;
    } else {
        double series = row[Terms - 1];
        for (int p = Terms - 2; p >= 0; --p) series = series * v + row[p];
        return series;
    }
}

// The expansion over cells of width w h summed at the m points.
template <int Terms, bool Hermite>
void expand(const double* x, std::size_t n, double h, double lo, double span, double w, const double* t,
            std::size_t m, double* out) {
    const std::size_t cells = static_cast<std::size_t>(span / w) + 1;
    const std::vector<double> a = moments<Terms, Hermite>(x, n, h, lo, cells, w);
    const double norm = norm_of(n, h), reach = kReach / w;
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(t[i])) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const double s = (t[i] - lo) / (h * w);  // position in cell widths; centre of cell k at k + 1/2
        const double first = std::max(0.0, std::ceil(s - 0.5 - reach));
        const double last = std::min(static_cast<double>(cells) - 1.0, std::floor(s - 0.5 + reach));
        double sum = 0.0;
        for (double kk = first; kk <= last; kk += 1.0) {
            const std::size_t k = static_cast<std::size_t>(kk);
            const double v = (s - (kk + 0.5)) * w;
            sum += std::exp(-0.5 * v * v) * series_at<Terms, Hermite>(a.data() + k * Terms, v);
        }
        out[i] = sum * norm;
    }
}

}  // namespace

double kde1d_scott_bandwidth(std::span<const std::span<const double>> parts) {
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    double mean = 0.0;
    for (const auto& part : parts)
        for (double v : part) mean += v;
    mean /= static_cast<double>(n);
    double ss = 0.0;
    for (const auto& part : parts)
        for (double v : part) ss += (v - mean) * (v - mean);
    const double var = ss / static_cast<double>(n - 1);
    return std::sqrt(var * std::pow(static_cast<double>(n), -0.4));
}

double kde1d_scott_bandwidth(const double* x, std::size_t n) {
    const std::span<const double> whole(x, n);
    return kde1d_scott_bandwidth(std::span<const std::span<const double>>(&whole, 1));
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
    const Layout layout = layout_for(n, m);
    if (layout.terms == kNarrow.terms)
        return expand<kNarrow.terms, true>(x, n, h, lo, span, layout.width, t, m, out);
    expand<kWide.terms, false>(x, n, h, lo, span, layout.width, t, m, out);
}

}  // namespace qv::native
