// The in-context mixture-of-experts kernels against plain references: each
// row's local ridge against a dense solve of its weighted normal equations
// (Eigen's LU, and the minimum-norm least squares of a complete orthogonal
// decomposition where the system is singular), the same rows on any thread
// count, the ridge's values and input-space terms, and the routed leaf
// expert sums against loops over the trees.
#include "native/icl_moe.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

namespace im = qv::native::icl_moe;

// Draws random rows with weighted neighbour lists, runs the ridge and leaf expert kernels on them
// and checks the results against dense Eigen solves or plain loops. A problem goes through solve,
// which calls the kernel, and through normal_equations, which builds the system that the same row
// should satisfy. Matrices are stored row by row, and row i of the neighbour arrays takes the k
// entries from i * k. Each theta row has d + 1 entries with the intercept first, an order the
// ridge values and terms rely on too. The leaf expert test builds its own routing table and trees.
struct Problem {
    std::vector<double> z, targets;
    std::vector<std::int64_t> indices;
    std::vector<double> weights;
    std::size_t n, d, rows, k;
};

// Neighbours are drawn with replacement, so a row may list the same one twice; each listing then
// counts with its own weight. Every index is below n and every weight is at least 0.05. The
// targets follow the first and last columns with a little noise.
Problem random_problem(std::size_t n, std::size_t d, std::size_t rows, std::size_t k, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    Problem p{std::vector<double>(n * d), std::vector<double>(n), std::vector<std::int64_t>(rows * k),
              std::vector<double>(rows * k), n, d, rows, k};
    for (auto& v : p.z) v = normal(gen);
    for (std::size_t i = 0; i < n; ++i) p.targets[i] = p.z[i * d] - 0.5 * p.z[i * d + d - 1] + 0.1 * normal(gen);
    for (auto& v : p.indices) v = static_cast<std::int64_t>(gen() % n);
    for (auto& v : p.weights) v = weight(gen);
    return p;
}

// Row i's normal equations A theta = b on a_m = [1, z_m].
std::pair<Eigen::MatrixXd, Eigen::VectorXd> normal_equations(const Problem& p, std::size_t i, double lambda) {
    const auto q = static_cast<Eigen::Index>(p.d + 1);
    Eigen::MatrixXd A = lambda * Eigen::MatrixXd::Identity(q, q);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(q);
    for (std::size_t m = 0; m < p.k; ++m) {
        const auto r = static_cast<std::size_t>(p.indices[i * p.k + m]);
        Eigen::VectorXd a(q);
        a[0] = 1;
        for (std::size_t j = 0; j < p.d; ++j) a[static_cast<Eigen::Index>(j + 1)] = p.z[r * p.d + j];
        A += p.weights[i * p.k + m] * a * a.transpose();
        b += p.weights[i * p.k + m] * p.targets[r] * a;
    }
    return {A, b};
}

// Sizes the outputs for the kernel, which writes through raw pointers: d + 1 coefficients and one
// status per row. Exceptions from the kernel pass through to the caller.
std::pair<std::vector<double>, std::vector<im::Solve>> solve(const Problem& p, double lambda, unsigned threads) {
    std::vector<double> theta(p.rows * (p.d + 1));
    std::vector<im::Solve> status(p.rows);
    im::local_ridge({p.z.data(), p.targets.data(), p.n, p.d}, {p.indices.data(), p.weights.data(), p.rows, p.k},
                    lambda, theta.data(), status.data(), threads);
    return {theta, status};
}

TEST(IclMoe, LocalRidgeSolvesEachRowsNormalEquations) {
    struct Case {
        const char* name;
        std::size_t d, k;
        double lambda;
        im::Solve expected;
    };
    // The third case has 5 unknowns and only 2 neighbours, so its matrix has rank 2 at most and
    // many solutions fit. The second has 3 unknowns and 20 neighbours, enough for a Cholesky
    // factorisation without a penalty.
    const Case cases[] = {
        {"ridge", 3, 12, 0.1, im::Solve::Cholesky},
        {"unpenalised, enough neighbours", 2, 20, 0.0, im::Solve::Cholesky},
        {"unpenalised, too few neighbours", 4, 2, 0.0, im::Solve::LeastSquares},
    };
    for (const Case& c : cases) {
        const Problem p = random_problem(30, c.d, 9, c.k, 5);
        const auto [theta, status] = solve(p, c.lambda, 1);
        for (std::size_t i = 0; i < p.rows; ++i) {
            ASSERT_EQ(status[i], c.expected) << c.name << " row " << i;
            const auto [A, b] = normal_equations(p, i, c.lambda);
            // A singular system has no unique answer, so the least squares rows are held to the
            // one of smallest norm; an LU solve could return another. Both branches are turned
            // into a VectorXd because Eigen's two solve expressions have different types.
            const Eigen::VectorXd want = c.expected == im::Solve::Cholesky
                                             ? Eigen::VectorXd(A.fullPivLu().solve(b))
                                             : Eigen::VectorXd(A.completeOrthogonalDecomposition().solve(b));
            for (std::size_t j = 0; j <= p.d; ++j)
                EXPECT_NEAR(theta[i * (p.d + 1) + j], want[static_cast<Eigen::Index>(j)], 1e-8 * (1 + std::fabs(want[static_cast<Eigen::Index>(j)])))
                    << c.name << " row " << i << " entry " << j;
        }
        // Compared for exact equality: the thread count may change who solves a row but not a
        // single bit of its coefficients.
        const auto [threaded, threaded_status] = solve(p, c.lambda, 4);
        EXPECT_EQ(threaded, theta) << c.name;
    }
}

TEST(IclMoe, LocalRidgeMarksRowsWithNonFiniteInputsAndRefusesBadIndices) {
    Problem p = random_problem(10, 2, 3, 4, 6);
    // Spoils the target of row 1's first neighbour, so the infinity reaches row 1 through its
    // neighbour list and not through its own position in the table.
    p.targets[static_cast<std::size_t>(p.indices[1 * p.k])] = std::numeric_limits<double>::infinity();
    const auto [theta, status] = solve(p, 0.5, 1);
    EXPECT_EQ(status[1], im::Solve::NotFinite);
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        bool uses_bad = false;
        // Rows 0 and 2 may have drawn the same neighbour. They are expected to succeed only if
        // they did not, which shows that one bad row does not spoil the others; the penalty of 0.5
        // then keeps their systems positive definite.
        for (std::size_t m = 0; m < p.k; ++m) uses_bad |= p.indices[i * p.k + m] == p.indices[1 * p.k];
        if (!uses_bad) EXPECT_EQ(status[i], im::Solve::Cholesky);
    }
    // Entry 5 is row 1's second neighbour, as k is 4. 10 is the first index past the table's rows
    // 0 to 9, and -1 then replaces it so that each end of the range is tested alone.
    p.indices[5] = 10;
    EXPECT_THROW(solve(p, 0.5, 1), std::out_of_range);
    p.indices[5] = -1;
    EXPECT_THROW(solve(p, 0.5, 1), std::out_of_range);
}

TEST(IclMoe, RidgeValuesAndTermsAreThePlainLinearModel) {
    const std::size_t rows = 7, d = 3;
    std::mt19937 gen(8);
    std::normal_distribution<double> normal;
    std::vector<double> theta(rows * (d + 1)), z(rows * d), x(rows * d), s(d * d);
    for (auto* v : {&theta, &z, &x}) for (auto& e : *v) e = normal(gen);
    // Fills the lower triangle and mirrors it: 6 draws for the 9 entries. With a symmetric s,
    // reading it by rows or by columns gives the same product.
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b <= a; ++b) s[a * d + b] = s[b * d + a] = normal(gen);  // symmetric
    std::vector<double> values(rows);
    im::ridge_values(theta.data(), z.data(), rows, d, values.data());
    // The nonzero starts of 1 and 2 would be lost if the kernel overwrote its outputs, so the
    // checks below expect them to be still included.
    std::vector<double> intercept(rows, 1.0), contributions(rows * d, 2.0);  // accumulated onto
    im::ridge_terms(theta.data(), s.data(), x.data(), rows, d, intercept.data(), contributions.data(), 3);
    for (std::size_t i = 0; i < rows; ++i) {
        const double* t = theta.data() + i * (d + 1);
        double want = t[0];
        for (std::size_t j = 0; j < d; ++j) want += t[j + 1] * z[i * d + j];
        EXPECT_NEAR(values[i], want, 1e-12);
        EXPECT_NEAR(intercept[i], 1.0 + t[0], 1e-12);
        for (std::size_t j = 0; j < d; ++j) {
            // The slopes on z are carried to the input columns through s: entry j of s times the
            // slopes, then times x[j]. These terms would add up to the slope part of the ridge
            // value only if z were s times x; here z and x are drawn separately, so the two
            // kernels are checked apart.
            double st = 0;
            for (std::size_t l = 0; l < d; ++l) st += s[j * d + l] * t[l + 1];
            EXPECT_NEAR(contributions[i * d + j], 2.0 + st * x[i * d + j], 1e-12) << "row " << i << " column " << j;
        }
    }
}

TEST(IclMoe, LeafExpertSumsAddEachTreesRoutedLeaf) {
    const std::size_t rows = 11, d = 2, cols = 3;
    std::mt19937 gen(9);
    std::normal_distribution<double> normal;
    // Trees read region columns 2 and 0 (column 1 is not a tree's); 3 and 4 leaves.
    const std::size_t tree_cols[] = {2, 0}, tree_leaves[] = {3, 4};
    // The trees keep raw pointers into these vectors, so each inner vector gets its final size
    // before its tree is added and must not be resized afterwards.
    std::vector<std::vector<double>> alpha(2), slopes(2);
    std::vector<im::LeafExperts> trees;
    for (std::size_t t = 0; t < 2; ++t) {
        alpha[t].resize(tree_leaves[t]);
        slopes[t].resize(tree_leaves[t] * d);
        for (auto& v : alpha[t]) v = normal(gen);
        for (auto& v : slopes[t]) v = normal(gen);
        trees.push_back({tree_cols[t], alpha[t].data(), slopes[t].data(), tree_leaves[t]});
    }
    // 99 is no valid leaf of either tree, so a kernel that read the unused column 1, or took
    // columns in tree order instead of through tree_cols, would not go unnoticed.
    std::vector<std::int64_t> regions(rows * cols, 99);
    std::vector<double> z(rows * d);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t t = 0; t < 2; ++t) regions[i * cols + tree_cols[t]] = static_cast<std::int64_t>(gen() % tree_leaves[t]);
        for (std::size_t j = 0; j < d; ++j) z[i * d + j] = normal(gen);
    }
    const im::Routing routing{regions.data(), rows, cols};
    // The sum starts at 0.5 to show that it is added to. The terms start at zero, so intercept
    // plus contributions should equal the sum less 0.5, up to rounding.
    std::vector<double> sum(rows, 0.5), intercept(rows, 0.0), contributions(rows * d, 0.0);
    im::leaf_expert_sum(routing, trees, z.data(), d, sum.data(), 2);
    im::leaf_expert_terms(routing, trees, z.data(), d, intercept.data(), contributions.data(), 2);
    for (std::size_t i = 0; i < rows; ++i) {
        double want = 0.5, want_intercept = 0;
        std::vector<double> want_terms(d, 0.0);
        for (std::size_t t = 0; t < 2; ++t) {
            // The leaf number picks one alpha and a run of d slopes: leaf 3 of the second tree
            // uses slopes 6 and 7 of its 8.
            const auto l = static_cast<std::size_t>(regions[i * cols + tree_cols[t]]);
            want += alpha[t][l];
            want_intercept += alpha[t][l];
            for (std::size_t j = 0; j < d; ++j) {
                want += slopes[t][l * d + j] * z[i * d + j];
                want_terms[j] += slopes[t][l * d + j] * z[i * d + j];
            }
        }
        EXPECT_NEAR(sum[i], want, 1e-12) << "row " << i;
        EXPECT_NEAR(intercept[i], want_intercept, 1e-12) << "row " << i;
        for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(contributions[i * d + j], want_terms[j], 1e-12);
    }
    // The routing borrows this vector, so the change is seen without building it again. Column 0
    // belongs to the second tree, and 4 is the first number past its leaves.
    regions[4 * cols + 0] = 4;  // tree 2 has leaves 0..3
    EXPECT_THROW(im::leaf_expert_sum(routing, trees, z.data(), d, sum.data(), 1), std::out_of_range);
}

}  // namespace
