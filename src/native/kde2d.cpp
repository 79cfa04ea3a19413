// The grid density kernel declared in kde2d.hpp and its plain reference.
#include "native/kde2d.hpp"

#include "native/parallel.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace qv::native {

namespace {

struct Kernel {
    double c11, c12, c22;
    double cond_var;    // variance of x given y
    double cond_slope;  // c12 / c22: shift of the conditional mean per unit of y
    double norm;        // 1 / (2 pi sqrt(det))
};

Kernel make_kernel(double c11, double c12, double c22) {
    const double det = c11 * c22 - c12 * c12;
    if (!(c11 > 0.0) || !(c22 > 0.0) || !(det > 0.0) || !std::isfinite(det))
        throw std::invalid_argument("kernel covariance must be positive definite");
    Kernel k{c11, c12, c22, det / c22, c12 / c22, 1.0 / (2.0 * std::numbers::pi * std::sqrt(det))};
    return k;
}

// Spacing of gx when its nodes are evenly spaced to rounding, else 0.
double even_spacing(const double* gx, std::size_t nx) {
    if (nx < 2) return 0.0;
    const double h = (gx[nx - 1] - gx[0]) / double(nx - 1);
    if (!(h > 0.0)) return 0.0;
    const double tol = 1e-12 * std::max(std::abs(gx[0]), std::abs(gx[nx - 1])) + 1e-14 * h;
    for (std::size_t k = 0; k < nx; ++k)
        if (std::abs(gx[k] - (gx[0] + double(k) * h)) > tol) return 0.0;
    return h;
}

// Adds the contributions of all points to the grid rows [j0, j1).
//
// For a fixed row (y = gy[j]) the kernel of point i factorises into
// exp(-dy^2 / (2 c22)) times a one-dimensional Gaussian in x centred at the
// conditional mean x[i] + c12 / c22 * dy with the conditional variance. On an
// evenly spaced x grid that Gaussian obeys a two-multiplication recurrence;
// it is restarted with an exact exponential at the node nearest the peak of
// every block of kBlock nodes and run outwards, so values only shrink along
// a run and rounding stays within a few dozen ulps.
void rows(const double* x, const double* y, const double* w, double w0, std::size_t n, const Kernel& K,
          const double* gx, std::size_t nx, double h, const double* gy, std::size_t j0, std::size_t j1,
          double* out) {
    constexpr std::size_t kBlock = 16;
    const double inv_c22 = 1.0 / K.c22;
    const double inv_sd = 1.0 / std::sqrt(K.cond_var);
    const double t = h * inv_sd;              // step of the standardised coordinate
    const double q = std::exp(-t * t);        // ratio of successive recurrence ratios
    const double half_t2 = 0.5 * t * t;
    std::vector<double> acc(nx);
    for (std::size_t j = j0; j < j1; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double dy = gy[j] - y[i];
            const double base = (w ? w[i] : w0) * std::exp(-0.5 * dy * dy * inv_c22);
            if (base == 0.0) continue;
            const double centre = x[i] + K.cond_slope * dy;
            if (h > 0.0) {
                const double u0 = (gx[0] - centre) * inv_sd;
                const double peak = -u0 / t;  // fractional node index of the peak
                for (std::size_t b = 0; b < nx; b += kBlock) {
                    const std::size_t e = std::min(b + kBlock, nx);
                    const double pa = std::clamp(std::round(peak), double(b), double(e - 1));
                    const std::size_t a = std::size_t(pa);
                    const double ua = u0 + double(a) * t;
                    const double fa = std::exp(-0.5 * ua * ua);
                    if (fa == 0.0) continue;  // the block's largest term is already below range
                    acc[a] += base * fa;
                    double f = fa, r = std::exp(-ua * t - half_t2);
                    for (std::size_t k = a + 1; k < e; ++k) {
                        f *= r;
                        r *= q;
                        acc[k] += base * f;
                    }
                    f = fa;
                    r = std::exp(ua * t - half_t2);
                    for (std::size_t k = a; k-- > b;) {
                        f *= r;
                        r *= q;
                        acc[k] += base * f;
                    }
                }
            } else {
                for (std::size_t k = 0; k < nx; ++k) {
                    const double u = (gx[k] - centre) * inv_sd;
                    acc[k] += base * std::exp(-0.5 * u * u);
                }
            }
        }
        Eigen::Map<Eigen::ArrayXd>(out + j * nx, Eigen::Index(nx)) =
            Eigen::Map<const Eigen::ArrayXd>(acc.data(), Eigen::Index(nx)) * K.norm;
    }
}

}  // namespace

void kde2d_grid(const double* x, const double* y, const double* w, std::size_t n, double c11, double c12,
                double c22, const double* gx, std::size_t nx, const double* gy, std::size_t ny, double* out,
                unsigned threads) {
    const Kernel K = make_kernel(c11, c12, c22);
    if (nx == 0 || ny == 0) return;
    const double w0 = n ? 1.0 / double(n) : 0.0;
    const double h = even_spacing(gx, nx);
    // Below a few million kernel terms a thread costs more than it saves.
    const double terms_per_row = double(n) * double(nx);
    const std::size_t min_rows =
        terms_per_row > 0.0 ? std::size_t(std::min(double(ny), std::ceil(2e6 / terms_per_row))) : ny;
    parallel_for(ny, threads, min_rows, [&](std::size_t j0, std::size_t j1) {
        rows(x, y, w, w0, n, K, gx, nx, h, gy, j0, j1, out);
    });
}

void kde2d_grid_naive(const double* x, const double* y, const double* w, std::size_t n, double c11,
                      double c12, double c22, const double* gx, std::size_t nx, const double* gy,
                      std::size_t ny, double* out) {
    const Kernel K = make_kernel(c11, c12, c22);
    const double det = c11 * c22 - c12 * c12;
    const double p11 = c22 / det, p12 = -c12 / det, p22 = c11 / det;
    for (std::size_t j = 0; j < ny; ++j)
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

}  // namespace qv::native
