// Randomised (conditional) independence statistics on random Fourier
// features: standardisation, kernel widths, feature maps, the statistic and
// the weights of the chi-square mixture its p-value is read from.
//
// Plain C++ on Eigen; no Python. The caller supplies the random draws of
// each feature map (so the draws stay numpy's) and turns the weights into a
// p-value. Everything here is a pure function of its arguments and may run
// on any thread.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <vector>

namespace qv::native::rcit {

using Matrix = Eigen::MatrixXd;
using RowMajorMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// The draws of one feature map of a d-column variable: `normal` holds
// features x d standard normal values (row-major, as numpy draws them) and
// `uniform` features values on [0, 1). The map is
// sqrt(2) cos(v (normal / sigma)^T + 2 pi uniform).
struct MapDraws {
    const double* normal = nullptr;
    const double* uniform = nullptr;
    std::ptrdiff_t features = 0;
};

// Columns centred on their means and divided by their population standard
// deviations; a column of deviation 0 is only centred (all zeros).
Matrix normalize(const Matrix& v);

// The median Euclidean distance between the distinct pairs of the first
// `rows` rows of v (the mean of the two middle values for an even count);
// NaN when there is no pair.
double kernel_width(const Matrix& v, std::ptrdiff_t rows);

// The random Fourier features of v (n x draws.features); a sigma of 0 is
// taken as 1.
Matrix fourier_features(const Matrix& v, double sigma, const MapDraws& draws);

// The statistic and the positive eigenvalues (descending) of the second
// moments of the products of the residual features: the weights of the
// chi-square mixture whose upper tail at `statistic` is the p-value.
struct Outcome {
    double statistic = 0;
    std::vector<double> weights;
};

// Rows used for the kernel widths: the first min(500, n).
inline std::ptrdiff_t width_rows(std::ptrdiff_t n) { return n < 500 ? n : 500; }

// Unconditional test of the one-column x and y (n x 1 each, both of
// positive variance). dx and dy have the same number of features.
Outcome marginal(const Matrix& x, const Matrix& y, const MapDraws& dx, const MapDraws& dy);

// The side of a conditional test fixed by y and z: the features of the
// stack [y, z] and of z, and z's projection. Built once, it serves every
// tested x against the same y and z.
struct Conditioning {
    std::ptrdiff_t n = 0;
    Matrix fy_centred;    // n x q
    Matrix fz_centred;    // n x m
    Matrix z_i_czz;       // n x m: f_z pinv(C_zz + 1e-10 I)
    Matrix i_czz_czy;     // m x q
    Matrix res_y;         // n x q: f_y minus its part explained by f_z
};

// y: n x 1, z: n x k (k >= 1, every column of positive deviation), both
// raw; dz maps z (m features), dy maps the stack [y, z] (q features).
Conditioning condition(const Matrix& y, const Matrix& z, const MapDraws& dz, const MapDraws& dy);

// Conditional test of the one-column x (positive variance) given the
// conditioning side; dx has the q features of the conditioning's dy.
Outcome conditional(const Matrix& x, const Conditioning& c, const MapDraws& dx);

// The Moore-Penrose pseudo-inverse with singular values at or below
// 1e-15 times the largest cut off (numpy's default).
Matrix pseudo_inverse(const Matrix& a);

}  // namespace qv::native::rcit
