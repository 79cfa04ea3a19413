// The random Fourier feature independence statistics against plain loops:
// standardisation, the median pairwise distance (a full sort of every
// distance), the feature map written out term by term, the Moore-Penrose
// conditions of the pseudo-inverse, and the marginal and conditional
// statistics recomputed from those plain pieces (covariances as sums, the
// conditional part through a dense solve), with the mixture weights summing
// to the trace of the products' second moments.
#include "native/rcit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

namespace rc = qv::native::rcit;
using rc::Matrix;

// Column j is shifted by 0.5 * j, so the columns have different means and a missing centring step
// would show.
Matrix random_matrix(std::ptrdiff_t rows, std::ptrdiff_t cols, unsigned seed, double scale = 1.0) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, scale);
    Matrix m(rows, cols);
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) m(i, j) = normal(gen) + 0.5 * j;
    return m;
}

// map() hands out pointers into the two vectors, so a Draws must outlive the MapDraws taken from
// it and must not be resized meanwhile. The feature count is the length of uniform.
struct Draws {
    std::vector<double> normal, uniform;
    rc::MapDraws map() const { return {normal.data(), uniform.data(), static_cast<std::ptrdiff_t>(uniform.size())}; }
};

// Each feature needs d normals, one per input column, and one uniform for its phase. Both come
// from one generator, normals first, so swapping the loops would change the numbers.
Draws random_draws(std::size_t features, std::size_t d, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    Draws out{std::vector<double>(features * d), std::vector<double>(features)};
    for (auto& v : out.normal) v = normal(gen);
    for (auto& v : out.uniform) v = uniform(gen);
    return out;
}

Matrix plain_normalize(const Matrix& v) {
    Matrix out(v.rows(), v.cols());
    for (std::ptrdiff_t j = 0; j < v.cols(); ++j) {
        double mean = 0, var = 0;
        for (std::ptrdiff_t i = 0; i < v.rows(); ++i) mean += v(i, j);
        mean /= static_cast<double>(v.rows());
        for (std::ptrdiff_t i = 0; i < v.rows(); ++i) var += (v(i, j) - mean) * (v(i, j) - mean);
        var /= static_cast<double>(v.rows());
        // A constant column has variance 0. Dividing by 1 instead leaves it as zeros rather than
        // NaN.
        const double sd = var == 0 ? 1.0 : std::sqrt(var);
        for (std::ptrdiff_t i = 0; i < v.rows(); ++i) out(i, j) = (v(i, j) - mean) / sd;
    }
    return out;
}

// Needs at least two rows, since with no pairs the even branch would index before the start. 23
// rows give 253 distances and the middle one is taken; 8 rows give 28, and the two middle ones are
// averaged.
double plain_width(const Matrix& v, std::ptrdiff_t rows) {
    std::vector<double> all;
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = i + 1; j < rows; ++j) {
            double s = 0;
            for (std::ptrdiff_t c = 0; c < v.cols(); ++c) s += (v(i, c) - v(j, c)) * (v(i, c) - v(j, c));
            all.push_back(std::sqrt(s));
        }
    std::sort(all.begin(), all.end());
    const std::size_t n = all.size();
    return n % 2 ? all[n / 2] : (all[n / 2 - 1] + all[n / 2]) / 2;
}

// Feature k of row i is sqrt(2) * cos(w . v_i / sigma + 2 pi u), where w is the k-th run of
// v.cols() normals and u the k-th uniform. A width of 0, which identical rows produce, counts as
// 1.
Matrix plain_features(const Matrix& v, double sigma, const Draws& draws) {
    if (sigma == 0) sigma = 1;
    const auto features = static_cast<std::ptrdiff_t>(draws.uniform.size());
    Matrix out(v.rows(), features);
    for (std::ptrdiff_t i = 0; i < v.rows(); ++i)
        for (std::ptrdiff_t k = 0; k < features; ++k) {
            double phase = 2 * M_PI * draws.uniform[static_cast<std::size_t>(k)];
            for (std::ptrdiff_t c = 0; c < v.cols(); ++c)
                phase += v(i, c) * draws.normal[static_cast<std::size_t>(k * v.cols() + c)] / sigma;
            out(i, k) = std::sqrt(2.0) * std::cos(phase);
        }
    return out;
}

// The features a test uses: standardised input, its width, the map, standardised again.
Matrix plain_pipeline(const Matrix& v, const Draws& draws) {
    const Matrix s = plain_normalize(v);
    // The width is measured on the standardised input, from at most the first 500 rows, while the
    // map is applied to all rows.
    return plain_normalize(plain_features(s, plain_width(s, std::min<std::ptrdiff_t>(500, s.rows())), draws));
}

Matrix plain_centred(const Matrix& v) {
    Matrix out = v;
    for (std::ptrdiff_t j = 0; j < v.cols(); ++j) {
        double mean = 0;
        for (std::ptrdiff_t i = 0; i < v.rows(); ++i) mean += v(i, j) / static_cast<double>(v.rows());
        for (std::ptrdiff_t i = 0; i < v.rows(); ++i) out(i, j) -= mean;
    }
    return out;
}

Matrix plain_covariance(const Matrix& a, const Matrix& b) {  // of centred columns, divisor n - 1
    Matrix out(a.cols(), b.cols());
    for (std::ptrdiff_t p = 0; p < a.cols(); ++p)
        for (std::ptrdiff_t q = 0; q < b.cols(); ++q) {
            double s = 0;
            // No mean is subtracted here, so columns that are not centred beforehand would give
            // wrong covariances.
            for (std::ptrdiff_t i = 0; i < a.rows(); ++i) s += a(i, p) * b(i, q);
            out(p, q) = s / static_cast<double>(a.rows() - 1);
        }
    return out;
}

// The sum of the products' second moments' diagonal: the sum of its eigenvalues.
double moment_trace(const Matrix& rx, const Matrix& ry) {
    // The diagonal entry for the pair (p, q) is the mean over rows of the squared product rx(i, p)
    // * ry(i, q). The divisor is n, unlike the n - 1 of the covariance.
    double s = 0;
    for (std::ptrdiff_t i = 0; i < rx.rows(); ++i)
        for (std::ptrdiff_t p = 0; p < rx.cols(); ++p)
            for (std::ptrdiff_t q = 0; q < ry.cols(); ++q) s += std::pow(rx(i, p) * ry(i, q), 2) / static_cast<double>(rx.rows());
    return s;
}

void expect_matrix_near(const Matrix& got, const Matrix& want, double tol, const char* what) {
    // The shape checks come first because a fatal failure leaves this helper before any element
    // outside the smaller matrix is read.
    ASSERT_EQ(got.rows(), want.rows()) << what;
    ASSERT_EQ(got.cols(), want.cols()) << what;
    for (std::ptrdiff_t i = 0; i < want.rows(); ++i)
        for (std::ptrdiff_t j = 0; j < want.cols(); ++j) EXPECT_NEAR(got(i, j), want(i, j), tol) << what << " at " << i << ", " << j;
}

void expect_weights(const rc::Outcome& out, double trace) {
    // Sorted when read backwards means the weights run from largest to smallest.
    EXPECT_TRUE(std::is_sorted(out.weights.rbegin(), out.weights.rend()));
    for (double w : out.weights) EXPECT_GT(w, 0);
    // The eigenvalues of a matrix sum to its trace, so this checks the weights without an
    // eigenvalue solver of the test's own.
    EXPECT_NEAR(std::accumulate(out.weights.begin(), out.weights.end(), 0.0), trace, 1e-8 * trace);
}

TEST(Rcit, PiecesMatchThePlainLoops) {
    Matrix v = random_matrix(23, 3, 1, 2.0);
    v.col(1).setConstant(4.0);  // a column of deviation 0 is only centred
    expect_matrix_near(rc::normalize(v), plain_normalize(v), 1e-12, "normalize");
    struct WidthCase {
        std::ptrdiff_t rows;
    };
    for (WidthCase k : {WidthCase{23}, WidthCase{8}, WidthCase{2}})  // odd and even pair counts, one pair
        EXPECT_NEAR(rc::kernel_width(v, k.rows), plain_width(v, k.rows), 1e-12) << "rows " << k.rows;
    // A single row has no pairs and therefore no median, which the kernel reports as NaN.
    EXPECT_TRUE(std::isnan(rc::kernel_width(v, 1)));
    const Draws draws = random_draws(6, 3, 2);
    // The width 0.0 checks that the kernel also replaces 0 by 1.
    for (double sigma : {0.0, 0.7})
        expect_matrix_near(rc::fourier_features(v, sigma, draws.map()), plain_features(v, sigma, draws), 1e-12,
                           "fourier_features");
}

// These four conditions hold together for exactly one matrix, so no reference inverse is needed.
TEST(Rcit, PseudoInverseMeetsTheMoorePenroseConditions) {
    struct Case {
        const char* name;
        Matrix a;
    };
    // Rounding leaves tiny singular values where exact arithmetic has zeros. They must be treated
    // as zero, or their reciprocals would swamp the result.
    Matrix low_rank = random_matrix(6, 2, 3) * random_matrix(2, 5, 4);  // 6 x 5 of rank 2
    const Case cases[] = {{"square", random_matrix(4, 4, 5)}, {"rank deficient", low_rank}, {"wide", random_matrix(2, 5, 6)}};
    for (const Case& c : cases) {
        const Matrix p = rc::pseudo_inverse(c.a);
        expect_matrix_near(c.a * p * c.a, c.a, 1e-9, c.name);
        expect_matrix_near(p * c.a * p, p, 1e-9, c.name);
        expect_matrix_near((c.a * p).transpose(), c.a * p, 1e-9, c.name);
        expect_matrix_near((p * c.a).transpose(), p * c.a, 1e-9, c.name);
    }
}

TEST(Rcit, MarginalStatisticIsTheScaledSquaredCrossCovariance) {
    const Matrix x = random_matrix(40, 1, 7);
    Matrix y = random_matrix(40, 1, 8);
    // Adding the square of x gives y a nonlinear dependence on x.
    y += 0.8 * x.array().square().matrix();
    const Draws dx = random_draws(5, 1, 9), dy = random_draws(5, 1, 10);
    const rc::Outcome got = rc::marginal(x, y, dx.map(), dy.map());
    const Matrix fx = plain_centred(plain_pipeline(x, dx)), fy = plain_centred(plain_pipeline(y, dy));
    // The statistic is n times the sum of squared entries of the cross-covariance of the two
    // feature sets, here with n = 40.
    EXPECT_NEAR(got.statistic, 40 * plain_covariance(fx, fy).squaredNorm(), 1e-9);
    expect_weights(got, moment_trace(fx, fy));
}

TEST(Rcit, ConditionalStatisticRemovesThePartExplainedByZ) {
    const std::ptrdiff_t n = 45;
    const Matrix z = random_matrix(n, 2, 11);
    Matrix x = random_matrix(n, 1, 12), y = random_matrix(n, 1, 13);
    x.col(0) += z.col(0);
    y.col(0) += z.col(0) - z.col(1);
    // The draws for y have three normals per feature because y is mapped together with the two
    // columns of z.
    const Draws dz = random_draws(4, 2, 14), dy = random_draws(5, 3, 15), dx = random_draws(5, 1, 16);
    // The part that depends on y and z is prepared once, and conditional then needs only x and its
    // own draws.
    const rc::Conditioning c = rc::condition(y, z, dz.map(), dy.map());
    const rc::Outcome got = rc::conditional(x, c, dx.map());
    // The plain side: features of z, of the stack [y, z] and of x.
    Matrix stacked(n, 3);
    // The column order, y and then z, decides which normal meets which column, so it must match
    // the kernel's. The pipeline standardises the stack again, which changes nothing beyond
    // rounding.
    stacked << plain_normalize(y), plain_normalize(z);
    const Matrix fz = plain_pipeline(z, dz), fy = plain_pipeline(stacked, dy), fx = plain_pipeline(x, dx);
    const Matrix fzc = plain_centred(fz), fyc = plain_centred(fy), fxc = plain_centred(fx);
    // The small ridge keeps the 4 by 4 covariance of the z features invertible for the solve.
    const Matrix czz = plain_covariance(fzc, fzc) + 1e-10 * Matrix::Identity(4, 4);
    // This subtracts from the covariance of x and y the part that passes through z: Cxz times the
    // inverse of Czz times Czy.
    const Matrix cxy_z = plain_covariance(fxc, fyc) - plain_covariance(fxc, fzc) * czz.ldlt().solve(plain_covariance(fzc, fyc));
    EXPECT_NEAR(got.statistic, n * cxy_z.squaredNorm(), 1e-7 * (1 + got.statistic));
    // The residuals use the features before the extra centring. The pipeline ends with a
    // standardisation, so their column means are already zero up to rounding.
    const Matrix res_x = fx - fz * czz.ldlt().solve(plain_covariance(fzc, fxc));
    const Matrix res_y = fy - fz * czz.ldlt().solve(plain_covariance(fzc, fyc));
    expect_matrix_near(c.res_y, res_y, 1e-7, "res_y");
    expect_weights(got, moment_trace(res_x, res_y));
}

}  // namespace
