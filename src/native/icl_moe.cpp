// The in-context mixture of experts' local ridge and leaf-expert sums.
#include "native/icl_moe.hpp"

#include "native/parallel.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qv::native::icl_moe {

namespace {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using Index = Eigen::Index;

// Query rows per block: one (d+1)^2 system of k neighbours each, so a few
// dozen rows outweigh a thread start.
constexpr std::size_t kRidgeBlock = 32;
// Rows per block of the cheap per-row sums.
constexpr std::size_t kRowBlock = 2048;

std::size_t neighbour(const TrainingSet& train, const Gating& gating, std::size_t i, std::size_t m) {
    const std::int64_t j = gating.indices[i * gating.k + m];
    if (j < 0 || static_cast<std::size_t>(j) >= train.n)
        throw std::out_of_range("query row " + std::to_string(i) + " has neighbour " + std::to_string(j) +
                                " outside the " + std::to_string(train.n) + " training rows");
    return static_cast<std::size_t>(j);
}

// The minimum-norm least-squares solution of A x = b, singular values at or
// below eps * max(rows, cols) * s_max cut off (numpy's lstsq, rcond=None).
Vec min_norm_solution(const Mat& A, const Vec& b) {
    const Eigen::JacobiSVD<Mat> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Vec& s = svd.singularValues();
    const double largest = s.size() ? s[0] : 0.0;
    const double cutoff = std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(A.rows(), A.cols())) *
                          largest;
    Vec projected = svd.matrixU().transpose() * b;
    for (Index r = 0; r < s.size(); ++r) projected[r] = s[r] > cutoff ? projected[r] / s[r] : 0.0;
    return svd.matrixV() * projected;
}

// True when every pivot of A's factor lies above the cut-off of the
// least-squares solution, eps * (d + 1) times A's largest diagonal entry.
// A system that is singular in exact arithmetic (neighbours that do not
// determine every coefficient, ridge strength at or below zero) leaves
// pivots at rounding level whose sign is an accident of the arithmetic's
// order; solving with such a pivot gives rounding noise as coefficients,
// so such rows take the minimum-norm road. A ridge strength above that
// cut-off keeps every pivot above it, so those rows are untouched.
bool pivots_above_rounding(const Eigen::LLT<Mat>& factor, const Mat& A) {
    const double cutoff = std::numeric_limits<double>::epsilon() * static_cast<double>(A.rows()) *
                          A.diagonal().cwiseAbs().maxCoeff();
    return (factor.matrixLLT().diagonal().array().square() > cutoff).all();
}

// One query row's system: A by rank-one updates scaled by the weights.
Solve solve_row(const TrainingSet& train, const Gating& gating, double lambda, std::size_t i, Mat& A, Vec& b,
                Vec& a, double* theta) {
    const std::size_t p = train.d + 1;
    A.setZero();
    b.setZero();
    for (std::size_t m = 0; m < gating.k; ++m) {
        const std::size_t j = neighbour(train, gating, i, m);
        const double w = gating.weights[i * gating.k + m];
        a[0] = 1.0;
        for (std::size_t c = 0; c < train.d; ++c) a[static_cast<Index>(c + 1)] = train.z[j * train.d + c];
        A.selfadjointView<Eigen::Lower>().rankUpdate(a, w);
        b.noalias() += (w * train.targets[j]) * a;
    }
    A.diagonal().array() += lambda;
    A.triangularView<Eigen::StrictlyUpper>() = A.transpose();
    Eigen::Map<Vec> out(theta, static_cast<Index>(p));
    if (!A.allFinite() || !b.allFinite()) {
        out.setConstant(std::numeric_limits<double>::quiet_NaN());
        return Solve::NotFinite;
    }
    const Eigen::LLT<Mat> factor(A);
    if (factor.info() == Eigen::Success && pivots_above_rounding(factor, A)) {
        out = factor.solve(b);
        return Solve::Cholesky;
    }
    out = min_norm_solution(A, b);
    return Solve::LeastSquares;
}

std::size_t routed_leaf(const Routing& routing, const LeafExperts& tree, std::size_t i) {
    const std::int64_t leaf = routing.regions[i * routing.region_cols + tree.column];
    if (leaf < 0 || static_cast<std::size_t>(leaf) >= tree.n_leaves)
        throw std::out_of_range("row " + std::to_string(i) + " reaches leaf " + std::to_string(leaf) + " of tree " +
                                std::to_string(tree.column) + ", which has " + std::to_string(tree.n_leaves) +
                                " leaf experts");
    return static_cast<std::size_t>(leaf);
}

void check_columns(const Routing& routing, const std::vector<LeafExperts>& trees) {
    for (const LeafExperts& tree : trees)
        if (tree.column >= routing.region_cols)
            throw std::out_of_range("tree " + std::to_string(tree.column) + " has no column in a region map of " +
                                    std::to_string(routing.region_cols) + " trees");
}

}  // namespace

void local_ridge(const TrainingSet& train, const Gating& gating, double lambda, double* theta, Solve* status,
                 unsigned threads) {
    const std::size_t p = train.d + 1;
    parallel_for(gating.rows, threads, kRidgeBlock, [&](std::size_t begin, std::size_t end) {
        Mat A(p, p);
        Vec b(p), a(p);
        for (std::size_t i = begin; i < end; ++i) status[i] = solve_row(train, gating, lambda, i, A, b, a, theta + i * p);
    });
}

void ridge_values(const double* theta, const double* z, std::size_t rows, std::size_t d, double* out) {
    const std::size_t p = d + 1;
    for (std::size_t i = 0; i < rows; ++i) {
        double value = theta[i * p];
        for (std::size_t c = 0; c < d; ++c) value += theta[i * p + 1 + c] * z[i * d + c];
        out[i] = value;
    }
}

void ridge_terms(const double* theta, const double* s, const double* x, std::size_t rows, std::size_t d,
                 double* intercept, double* contributions, unsigned threads) {
    const std::size_t p = d + 1;
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> S(
        s, static_cast<Index>(d), static_cast<Index>(d));
    parallel_for(rows, threads, kRowBlock / std::max<std::size_t>(1, d), [&](std::size_t begin, std::size_t end) {
        Vec slopes(d);
        for (std::size_t i = begin; i < end; ++i) {
            intercept[i] += theta[i * p];
            slopes.noalias() = S * Eigen::Map<const Vec>(theta + i * p + 1, static_cast<Index>(d));
            for (std::size_t c = 0; c < d; ++c) contributions[i * d + c] += slopes[static_cast<Index>(c)] * x[i * d + c];
        }
    });
}

void leaf_expert_sum(const Routing& routing, const std::vector<LeafExperts>& trees, const double* z, std::size_t d,
                     double* out, unsigned threads) {
    check_columns(routing, trees);
    parallel_for(routing.rows, threads, kRowBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            for (const LeafExperts& tree : trees) {
                const std::size_t l = routed_leaf(routing, tree, i);
                double dot = 0;
                for (std::size_t c = 0; c < d; ++c) dot += tree.slopes[l * d + c] * z[i * d + c];
                out[i] += tree.alpha[l] + dot;
            }
    });
}

void leaf_expert_terms(const Routing& routing, const std::vector<LeafExperts>& trees, const double* x, std::size_t d,
                       double* intercept, double* contributions, unsigned threads) {
    check_columns(routing, trees);
    parallel_for(routing.rows, threads, kRowBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            for (const LeafExperts& tree : trees) {
                const std::size_t l = routed_leaf(routing, tree, i);
                intercept[i] += tree.alpha[l];
                for (std::size_t c = 0; c < d; ++c) contributions[i * d + c] += tree.slopes[l * d + c] * x[i * d + c];
            }
    });
}

}  // namespace qv::native::icl_moe
