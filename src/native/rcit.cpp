// Randomised (conditional) independence statistics on random Fourier
// features; see rcit.hpp.
#include "native/rcit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::native::rcit {

namespace {

// Measures dependence between columns, optionally given others, through random cosine features.
// Inputs are standardised, mapped to features and standardised again; the statistic is the row
// count times the squared norm of a cross-covariance, and the weights are eigenvalues built from
// feature products. For the conditional case, condition does the work that depends on y and z
// alone, and conditional then combines its result with an x of the same rows. Randomness enters
// only through the draws passed in, so equal draws repeat a result.
constexpr double kTwoPi = 6.283185307179586;  // the double nearest 2 pi, as numpy's 2 * np.pi

Eigen::RowVectorXd column_means(const Matrix& v) { return v.colwise().mean(); }

Matrix centred(const Matrix& v) { return v.rowwise() - column_means(v); }

// Sample cross-covariance of two blocks of centred columns (divisor n - 1).
Matrix cross_covariance(const Matrix& a_centred, const Matrix& b_centred) {
    // Does not centre its arguments, so callers must pass centred blocks with matching rows, at
    // least two of them.
    return (a_centred.transpose() * b_centred) / static_cast<double>(a_centred.rows() - 1);
}

// The products of every column of rx with every column of ry, column
// i * qx + j holding rx(:, j) * ry(:, i), and their second moments over
// the rows; returns its positive eigenvalues in descending order.
std::vector<double> product_weights(const Matrix& rx, const Matrix& ry) {
    const std::ptrdiff_t n = rx.rows(), qx = rx.cols(), qy = ry.cols();
    Matrix products(n, qx * qy);
    for (std::ptrdiff_t i = 0; i < qy; ++i)
        for (std::ptrdiff_t j = 0; j < qx; ++j) products.col(i * qx + j) = rx.col(j).cwiseProduct(ry.col(i));
    // The matrix has qx * qy rows and columns, so 5 features on each side already give 25 x 25;
    // cost grows quickly with the feature counts.
    Matrix moments = (products.transpose() * products) / static_cast<double>(n);
    Eigen::SelfAdjointEigenSolver<Matrix> solver(moments, Eigen::EigenvaluesOnly);
    const Eigen::VectorXd& ascending = solver.eigenvalues();
    std::vector<double> weights;
    // The solver returns eigenvalues in ascending order, hence the backward walk. Zeros and small
    // negatives from rounding are dropped, so there may be fewer than qx * qy weights, or none.
    for (std::ptrdiff_t k = ascending.size() - 1; k >= 0; --k)
        if (ascending(k) > 0) weights.push_back(ascending(k));
    return weights;
}

Matrix normalized_features(const Matrix& standardised, const MapDraws& draws) {
    // The width is measured on the same standardised matrix that is then mapped, using only its
    // leading rows.
    const double sigma = kernel_width(standardised, width_rows(standardised.rows()));
    return normalize(fourier_features(standardised, sigma, draws));
}

}  // namespace

Matrix normalize(const Matrix& v) {
    Matrix c = centred(v);
    Eigen::RowVectorXd deviation = (c.array().square().colwise().sum() / static_cast<double>(v.rows())).sqrt();
    // A constant column has deviation 0; dividing by 1 instead leaves it as zeros rather than NaN.
    // The divisor is the row count, so a column 2, 4 becomes -1, 1.
    for (std::ptrdiff_t j = 0; j < deviation.size(); ++j)
        if (deviation(j) == 0) deviation(j) = 1;
    return (c.array().rowwise() / deviation.array()).matrix();
}

double kernel_width(const Matrix& v, std::ptrdiff_t rows) {
    std::vector<double> distances;
    distances.reserve(rows > 1 ? static_cast<std::size_t>(rows * (rows - 1) / 2) : 0);
    // Compares the first `rows` rows pairwise, so rows must not exceed the row count of v. Fewer
    // than two leave no distance and give NaN.
    for (std::ptrdiff_t i = 1; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < i; ++j) distances.push_back(std::sqrt((v.row(i) - v.row(j)).squaredNorm()));
    const std::size_t count = distances.size();
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t upper = count / 2;
    // Four rows give 6 distances, and the result is the mean of the third and fourth smallest;
    // three rows give 3, and the middle one is returned.
    std::nth_element(distances.begin(), distances.begin() + upper, distances.end());
    const double upper_value = distances[upper];
    if (count % 2 == 1) return upper_value;
    const double lower_value = *std::max_element(distances.begin(), distances.begin() + upper);
    return (lower_value + upper_value) / 2;
}

Matrix fourier_features(const Matrix& v, double sigma, const MapDraws& draws) {
    // The median distance is 0 when more than half of the compared pairs coincide; a width of 1
    // avoids dividing by it.
    if (sigma == 0) sigma = 1;
    // One row of weights per feature, so draws.normal must hold features * v.cols() values and
    // draws.uniform one per feature. A uniform draw of 0.25 shifts its feature by a quarter turn.
    const Matrix w = RowMajorMap(draws.normal, draws.features, v.cols()) * (1.0 / sigma);
    Eigen::RowVectorXd b(draws.features);
    for (std::ptrdiff_t k = 0; k < draws.features; ++k) b(k) = draws.uniform[k] * kTwoPi;
    Matrix phase = (v * w.transpose()).rowwise() + b;
    return std::sqrt(2.0) * phase.array().cos().matrix();
}

Outcome marginal(const Matrix& x, const Matrix& y, const MapDraws& dx, const MapDraws& dy) {
    const Matrix fx = centred(normalized_features(normalize(x), dx));
    const Matrix fy = centred(normalized_features(normalize(y), dy));
    const Matrix cxy = cross_covariance(fx, fy);
    Outcome out;
    out.statistic = static_cast<double>(x.rows()) * cxy.squaredNorm();
    // With nothing to condition on, the centred features themselves serve as residuals.
    out.weights = product_weights(fx, fy);
    return out;
}

Matrix pseudo_inverse(const Matrix& a) {
    Eigen::JacobiSVD<Matrix> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    // The cutoff is relative to the largest singular value. Directions at or below it are zeroed
    // instead of inverted, so a zero matrix yields a zero inverse.
    const double cutoff = 1e-15 * (s.size() ? s.maxCoeff() : 0.0);
    Eigen::VectorXd inverse(s.size());
    for (std::ptrdiff_t k = 0; k < s.size(); ++k) inverse(k) = s(k) > cutoff ? 1.0 / s(k) : 0.0;
    return svd.matrixV() * inverse.asDiagonal() * svd.matrixU().transpose();
}

Conditioning condition(const Matrix& y, const Matrix& z, const MapDraws& dz, const MapDraws& dy) {
    const std::ptrdiff_t n = y.rows();
    const Matrix zn = normalize(z);
    Matrix stacked(n, 1 + z.cols());
    // The features of y are drawn from y and z jointly. The width 1 + z.cols() requires y to be a
    // single column, and dy must supply weights for that many columns.
    stacked << normalize(y), zn;
    const Matrix fz = normalized_features(zn, dz);
    const Matrix fy = normalized_features(stacked, dy);
    Conditioning c;
    c.n = n;
    c.fz_centred = centred(fz);
    c.fy_centred = centred(fy);
    const Matrix czz = cross_covariance(c.fz_centred, c.fz_centred);
    // The small diagonal term keeps the feature covariance of z away from singularity before it is
    // inverted.
    const Matrix i_czz = pseudo_inverse(czz + 1e-10 * Matrix::Identity(czz.rows(), czz.cols()));
    const Matrix czy = cross_covariance(c.fz_centred, c.fy_centred);
    c.z_i_czz = fz * i_czz;
    c.i_czz_czy = i_czz * czy;
    // What remains of the y features after their linear regression on the z features; conditional
    // multiplies it with the matching residual of x.
    c.res_y = fy - c.z_i_czz * czy;
    return c;
}

Outcome conditional(const Matrix& x, const Conditioning& c, const MapDraws& dx) {
    const Matrix fx = normalized_features(normalize(x), dx);
    const Matrix fx_centred = centred(fx);
    const Matrix cxy = cross_covariance(fx_centred, c.fy_centred);
    const Matrix cxz = cross_covariance(fx_centred, c.fz_centred);
    const Matrix res_x = fx - c.z_i_czz * cxz.transpose();
    // Partial cross-covariance: the part of cxy explained through z is subtracted, so the
    // statistic reflects only the dependence left over.
    const Matrix cxy_z = cxy - cxz * c.i_czz_czy;
    Outcome out;
    out.statistic = static_cast<double>(c.n) * cxy_z.squaredNorm();
    out.weights = product_weights(res_x, c.res_y);
    return out;
}

}  // namespace qv::native::rcit
