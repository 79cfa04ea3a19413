// The grid density kernel declared in kde2d.hpp and its plain reference.
#include "native/kde2d.hpp"

#include "native/lanes.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <vector>

#pragma GCC diagnostic ignored "-Wpsabi"  // lane values never cross a call (lanes.hpp)

namespace qv::native {

namespace {

struct Kernel {
    double c11, c12, c22;
    double cond_sd;     // standard deviation of x given y
    double cond_slope;  // c12 / c22: shift of the conditional mean per unit of y
    double norm;        // 1 / (2 pi sqrt(det))
};

Kernel make_kernel(double c11, double c12, double c22) {
    const double det = c11 * c22 - c12 * c12;
    if (!(c11 > 0.0) || !(c22 > 0.0) || !(det > 0.0) || !std::isfinite(det))
        throw std::invalid_argument("kernel covariance must be positive definite");
    return Kernel{c11, c12, c22, std::sqrt(det / c22), c12 / c22, 1.0 / (2.0 * std::numbers::pi * std::sqrt(det))};
}

// Every term w * exp(-q / 2) of the density, for rows [j0, j1).
void naive_rows(const double* x, const double* y, const double* w, std::size_t n, const Kernel& K, const double* gx,
                std::size_t nx, const double* gy, std::size_t j0, std::size_t j1, double* out) {
    const double det = K.c11 * K.c22 - K.c12 * K.c12;
    const double p11 = K.c22 / det, p12 = -K.c12 / det, p22 = K.c11 / det;
    for (std::size_t j = j0; j < j1; ++j)
        for (std::size_t k = 0; k < nx; ++k) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double dx = gx[k] - x[i], dy = gy[j] - y[i];
                const double qf = p11 * dx * dx + 2.0 * p12 * dx * dy + p22 * dy * dy;
                s += (w ? w[i] : 1.0 / double(n)) * std::exp(-0.5 * qf);
            }
            out[j * nx + k] = s * K.norm;
        }
}

// ------------------------------------------------------------ cut kernel

namespace ln = lanes;

// The points with their logarithmic weights, in bins of y: bin b holds the
// points [start[b], start[b + 1]), those with y in [y0 + b / inv_width,
// y0 + (b + 1) / inv_width), in their given order. And the cut.
struct Points {
    std::vector<double> x, y, log_w;  // padded with weightless points to a multiple of kMaxWidth
    std::size_t n = 0;                // real points
    std::size_t bins = 1;
    std::vector<std::uint32_t> start;  // bins + 2 entries; the last repeats n
    double y0 = 0.0, inv_width = 0.0;
    double log_w_max = -INFINITY;
    double log_cut = -INFINITY;  // terms w exp(-q / 2) below exp(log_cut) are left out

    std::size_t bin(double v) const {
        const double b = std::floor((v - y0) * inv_width);
        return std::size_t(std::clamp(b, 0.0, double(bins - 1)));
    }
};

struct Grid {
    const double* gx;
    std::size_t nx;
    const double* gy;
    std::size_t ny;
    bool ascending_x;
    double step, inv_step;          // spacing of gx when even to rounding, else 0
    bool strictly_even;             // every node within a few ulp of gx[0] + k * step
    std::vector<double> gx_padded;  // gx and kMaxWidth copies of its last value, for whole lanes past the end
};

// Sum over the points of w exp(-q / 2) at the node (gx, gy), nothing left
// out but terms below exp(kExpFloor): never above the exact sum by more than
// rounding.
template <class V>
[[gnu::always_inline]] inline double node_sum(const Points& P, const Kernel& K, double gx, double gy) {
    const double det = K.c11 * K.c22 - K.c12 * K.c12;
    const double h11 = -0.5 * K.c22 / det, h12 = K.c12 / det, h22 = -0.5 * K.c11 / det;
    V acc{};
    for (std::size_t i = 0; i < P.x.size(); i += ln::kWidth<V>) {
        const V dx = gx - ln::load<V>(&P.x[i]), dy = gy - ln::load<V>(&P.y[i]);
        acc += ln::exp<V>(ln::load<V>(&P.log_w[i]) + h11 * dx * dx + h12 * dx * dy + h22 * dy * dy);
    }
    return ln::sum(acc);
}

// Whole lanes between exact exponentials on an evenly spaced grid.
constexpr std::size_t kRunLanes = 8;

// Adds to acc (one grid row, padded) every term of the row y = gy that
// reaches exp(P.log_cut).
//
// On the row the kernel of a point is exp(a - u^2 / 2), with
// a = log w - dy^2 / (2 c22) and u = (x - centre) / cond_sd around the
// conditional centre x + c12 / c22 * dy. Points with a below the cut are
// skipped; the others reach it at |u| = sqrt(2 (a - cut)), an interval of
// columns on an ascending grid (all columns otherwise).
//
// Over the interval the terms come from lane exponentials, lanes outside
// it masked to 0. On an evenly spaced grid with a spacing of at most half
// a conditional standard deviation, where intervals span forty columns and
// more, the exponentials are taken only every kRunLanes steps and the steps
// between follow the Gaussian's recurrence: a step of W columns multiplies
// the terms by r = exp(-W t u - (W t)^2 / 2), and r by exp(-(W t)^2), with
// t the spacing in standard deviations. Each run starts afresh, so its
// rounding stays within fifty ulp; the few terms it adds past the interval
// are true terms below the cut.
template <class V>
[[gnu::always_inline]] inline void cut_row(const Points& P, const Kernel& K, const Grid& G, double gy, double* acc) {
    constexpr std::size_t W = ln::kWidth<V>;
    const double half_inv_c22 = 0.5 / K.c22, inv_sd = 1.0 / K.cond_sd, cut = P.log_cut;
    // No point farther than this in y reaches the cut.
    const double reach = std::sqrt(2.0 * K.c22 * (P.log_w_max - cut));
    // The recurrence, where it applies: the lanes' first terms stay within the
    // range of the lane exponential.
    const double wt = double(W) * G.step * inv_sd;
    const double edge_u = std::sqrt(2.0 * (P.log_w_max - cut)) + wt;
    const bool recur = G.strictly_even && G.step * inv_sd <= 0.5 && cut - wt * edge_u - wt * wt >= ln::kExpFloor + 8;
    const double ratio_step = std::exp(-wt * wt);
    const std::size_t lo = P.start[P.bin(gy - reach)], hi = P.start[P.bin(gy + reach) + 1];
    const double* gx = G.gx_padded.data();
    for (std::size_t i = lo; i < hi; ++i) {
        const double dy = gy - P.y[i];
        const double a = P.log_w[i] - dy * dy * half_inv_c22;
        if (!(a >= cut)) continue;
        const double centre = P.x[i] + K.cond_slope * dy;
        const double half_width = K.cond_sd * std::sqrt(2.0 * (a - cut));
        std::size_t k0 = 0, k1 = G.nx;
        if (G.step > 0.0) {
            // A column of margin on each side covers the rounding of an even grid.
            const double end = double(G.nx);
            k0 = std::size_t(std::clamp(std::floor((centre - half_width - gx[0]) * G.inv_step), 0.0, end));
            k1 = std::size_t(std::clamp(std::floor((centre + half_width - gx[0]) * G.inv_step) + 2.0, 0.0, end));
        } else if (G.ascending_x) {
            k0 = std::size_t(std::lower_bound(gx, gx + G.nx, centre - half_width) - gx);
            k1 = std::size_t(std::upper_bound(gx + k0, gx + G.nx, centre + half_width) - gx);
        }
        const V va = ln::splat<V>(a), vc = ln::splat<V>(centre), vcut = ln::splat<V>(cut);
        std::size_t k = k0;
        if (recur) {
            while (k < k1) {
                const V u = (ln::load<V>(gx + k) - vc) * inv_sd;
                V term = ln::exp_in_range(va - 0.5 * u * u);
                V r = ln::exp_in_range(-wt * u - 0.5 * wt * wt);
                for (std::size_t run = 0; run < kRunLanes && k < k1; ++run, k += W) {
                    ln::store(acc + k, ln::load<V>(acc + k) + term);
                    term *= r;
                    r *= ratio_step;
                }
            }
            continue;
        }
        for (; k < k1; k += W) {
            const V u = (ln::load<V>(gx + k) - vc) * inv_sd;
            const V arg = va - 0.5 * u * u;
            ln::store(acc + k, ln::load<V>(acc + k) + ln::select<V>(arg >= vcut, ln::exp_in_range(arg)));
        }
    }
}

// Rows first, first + step, ... below ny, each summed whole here.
template <class V>
[[gnu::always_inline]] inline void cut_rows(const Points& P, const Kernel& K, const Grid& G, std::size_t first,
                                            std::size_t step, double* out) {
    std::vector<double> acc(G.gx_padded.size());
    for (std::size_t j = first; j < G.ny; j += step) {
        std::fill(acc.begin(), acc.end(), 0.0);
        cut_row<V>(P, K, G, G.gy[j], acc.data());
        for (std::size_t k = 0; k < G.nx; ++k) out[j * G.nx + k] = acc[k] * K.norm;
    }
}

// The two builds of the lane code (lanes.hpp).
double node_sum_baseline(const Points& P, const Kernel& K, double gx, double gy) {
    return node_sum<ln::f64x2>(P, K, gx, gy);
}
QV_WIDE_LANES double node_sum_wide(const Points& P, const Kernel& K, double gx, double gy) {
    return node_sum<ln::Wide>(P, K, gx, gy);
}
void cut_rows_baseline(const Points& P, const Kernel& K, const Grid& G, std::size_t first, std::size_t step,
                       double* out) {
    cut_rows<ln::f64x2>(P, K, G, first, step, out);
}
QV_WIDE_LANES void cut_rows_wide(const Points& P, const Kernel& K, const Grid& G, std::size_t first, std::size_t step,
                                 double* out) {
    cut_rows<ln::Wide>(P, K, G, first, step, out);
}

// ------------------------------------------------------------ the steps

// The points in bins of y (a counting sort: about eight points a bin), or
// none (n == 0) when a coordinate or weight is not finite or a weight is
// negative: the plain sum takes those.
Points bin_points(const double* x, const double* y, const double* w, std::size_t n) {
    Points P;
    const double w0 = 1.0 / double(n);
    bool same_weights = true;
    double y_min = INFINITY, y_max = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w ? w[i] : w0;
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !std::isfinite(wi) || wi < 0.0) return P;
        same_weights = same_weights && wi == (w ? w[0] : w0);
        y_min = std::min(y_min, y[i]), y_max = std::max(y_max, y[i]);
    }
    P.bins = y_max > y_min ? std::max<std::size_t>(1, std::min<std::size_t>(n / 8, 1 << 20)) : 1;
    P.y0 = y_min;
    P.inv_width = y_max > y_min ? double(P.bins) / (y_max - y_min) : 0.0;
    P.start.assign(P.bins + 2, 0);
    for (std::size_t i = 0; i < n; ++i) ++P.start[P.bin(y[i]) + 2];
    for (std::size_t b = 2; b < P.start.size(); ++b) P.start[b] += P.start[b - 1];
    const std::size_t padded = (n + ln::kMaxWidth - 1) / ln::kMaxWidth * ln::kMaxWidth;
    P.n = n;
    P.x.assign(padded, 0.0);
    P.y.assign(padded, y_max);
    P.log_w.assign(padded, -INFINITY);
    const double log_w0 = std::log(w ? w[0] : w0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = P.start[P.bin(y[i]) + 1]++;
        P.x[at] = x[i];
        P.y[at] = y[i];
        P.log_w[at] = same_weights ? log_w0 : std::log(w[i]);
        P.log_w_max = std::max(P.log_w_max, P.log_w[at]);
    }
    return P;
}

// Spacing of gx when its nodes are evenly spaced to rounding, else 0.
double even_spacing(const double* gx, std::size_t nx) {
    if (nx < 2) return 0.0;
    const double h = (gx[nx - 1] - gx[0]) / double(nx - 1);
    if (!(h > 0.0)) return 0.0;
    const double tol = 1e-12 * std::max(std::abs(gx[0]), std::abs(gx[nx - 1])) + 1e-9 * h;
    for (std::size_t k = 0; k < nx; ++k)
        if (std::abs(gx[k] - (gx[0] + double(k) * h)) > tol) return 0.0;
    return h;
}

// Whether gx is evenly spaced to a few ulp of its largest node, as
// linspace makes it: the recurrence's steps then land on the nodes.
bool strictly_even(const double* gx, std::size_t nx, double step) {
    if (!(step > 0.0)) return false;
    const double tol = 8 * std::numeric_limits<double>::epsilon() * std::max(std::abs(gx[0]), std::abs(gx[nx - 1]));
    for (std::size_t k = 0; k < nx; ++k)
        if (std::abs(gx[k] - (gx[0] + double(k) * step)) > tol) return false;
    return true;
}

Grid make_grid(const double* gx, std::size_t nx, const double* gy, std::size_t ny) {
    const double step = even_spacing(gx, nx);
    Grid G{
        gx, nx, gy, ny, std::is_sorted(gx, gx + nx), step, step > 0.0 ? 1.0 / step : 0.0, strictly_even(gx, nx, step),
        {}};
    G.gx_padded.assign(gx, gx + nx);
    G.gx_padded.resize(nx + ln::kMaxWidth, gx[nx - 1]);
    return G;
}

std::size_t nearest(const double* g, std::size_t n, double v) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k)
        if (std::abs(g[k] - v) < std::abs(g[best] - v)) best = k;
    return best;
}

// The logarithm of the level below which terms are left out.
//
// S_lo, the largest exact sum at the grid nodes nearest to a spread of the
// points, is at most the grid's largest sum S_max. Leaving out terms below
// kCutShare * S_lo / n leaves out less than kCutShare * S_max at any node.
// -inf (nothing left out) when no such node has a positive sum.
constexpr double kCutShare = 1e-23;
constexpr std::size_t kPilots = 16;

double log_cut_level(const Points& P, const Kernel& K, const Grid& G, unsigned threads, bool wide) {
    const std::size_t pilots = std::min(kPilots, P.n);
    std::vector<double> sums(pilots, 0.0);
    parallel_for(pilots, threads, std::max<std::size_t>(1, (std::size_t{1} << 18) / P.n),
                 [&](std::size_t b, std::size_t e) {
                     for (std::size_t p = b; p < e; ++p) {
                         const std::size_t i = (2 * p + 1) * P.n / (2 * pilots);
                         const double gx = G.gx[nearest(G.gx, G.nx, P.x[i])];
                         const double gy = G.gy[nearest(G.gy, G.ny, P.y[i])];
                         sums[p] = wide ? node_sum_wide(P, K, gx, gy) : node_sum_baseline(P, K, gx, gy);
                     }
                 });
    const double lower = *std::max_element(sums.begin(), sums.end());
    if (!(lower > 0.0)) return -INFINITY;
    return std::log(kCutShare * lower / double(P.n));
}

// The worker count: below a few million point-node pairs per worker a
// thread costs more than it saves.
std::size_t worker_count(unsigned threads, std::size_t n, std::size_t nx, std::size_t ny) {
    const double pairs = double(n) * double(nx) * double(ny);
    return std::min<std::size_t>({thread_count(threads), ny, std::size_t(std::max(1.0, pairs / 4e6))});
}

}  // namespace

void kde2d_grid(const double* x, const double* y, const double* w, std::size_t n, double c11, double c12, double c22,
                const double* gx, std::size_t nx, const double* gy, std::size_t ny, double* out, unsigned threads,
                Lanes lanes) {
    const Kernel K = make_kernel(c11, c12, c22);
    if (nx == 0 || ny == 0) return;
    if (n == 0) {
        std::fill(out, out + nx * ny, 0.0);
        return;
    }
    const std::size_t workers = worker_count(threads, n, nx, ny);
    const bool wide = use_wide_lanes(lanes);
    Points P = bin_points(x, y, w, n);
    const Grid G = make_grid(gx, nx, gy, ny);
    if (P.n) P.log_cut = log_cut_level(P, K, G, unsigned(workers), wide);
    if (!(P.log_cut >= ln::kExpFloor) || !(P.log_w_max <= 690.0)) {
        // No level to cut at, or terms beyond the range of the lane exponential.
        parallel_for(ny, unsigned(workers), 1,
                     [&](std::size_t j0, std::size_t j1) { naive_rows(x, y, w, n, K, gx, nx, gy, j0, j1, out); });
        return;
    }
    // Rows dealt out in turn, so that the heavy middle rows spread over all
    // workers.
    parallel_for(workers, unsigned(workers), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            if (wide)
                cut_rows_wide(P, K, G, t, workers, out);
            else
                cut_rows_baseline(P, K, G, t, workers, out);
        }
    });
}

void kde2d_grid_naive(const double* x, const double* y, const double* w, std::size_t n, double c11, double c12,
                      double c22, const double* gx, std::size_t nx, const double* gy, std::size_t ny, double* out) {
    naive_rows(x, y, w, n, make_kernel(c11, c12, c22), gx, nx, gy, 0, ny, out);
}

}  // namespace qv::native
