// The per-tree ridge heads against plain references: a tree's head against
// the ridge with an unpenalised intercept solved densely on the tree's
// embedding (Eigen's LDLT of the centred normal equations), over a table of
// shapes (an unreached leaf, one slope, weak and strong penalties); the
// backfitting passes against the same dense solve tree after tree, kept and
// rebuilt systems alike; and the head sums against loops over the trees.
#include "native/directrs_heads.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

namespace dh = qv::native::directrs;

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// One data set shared by all the trees. z is row-major n x d, and regions is row-major with one
// leaf index per tree, so row i of tree t sits at regions[i * trees + t]. The TreeRows built from
// it only point into these vectors, so the Forest has to outlive them.
struct Forest {
    std::vector<double> z, y;
    std::vector<std::int64_t> regions;  // n x trees
    std::vector<std::size_t> leaves;
    std::size_t n, d;
};

// Leaf `unreached` of tree 0 (when below its leaf count) is reached by no row.
Forest random_forest(std::size_t n, std::size_t d, std::vector<std::size_t> leaves, unsigned seed,
                     std::size_t unreached = 99) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    Forest f{std::vector<double>(n * d), std::vector<double>(n), std::vector<std::int64_t>(n * leaves.size()), leaves, n, d};
    for (auto& v : f.z) v = normal(gen);
    for (std::size_t i = 0; i < n; ++i) {
        // Curved in the first feature and linear in the last, plus noise, so linear leaves have
        // something to fit but never fit exactly. With d = 1 both terms read the same column.
        f.y[i] = std::sin(f.z[i * d]) + 0.3 * f.z[i * d + d - 1] + 0.1 * normal(gen);
        for (std::size_t t = 0; t < leaves.size(); ++t) {
            std::size_t l = gen() % leaves[t];
            // A draw of the unreached leaf moves on to the next one, wrapping at the end: with 5
            // leaves and unreached = 2, a 2 becomes a 3. The default 99 lies above every leaf
            // count used here, so by default no leaf is skipped.
            if (t == 0 && l == unreached) l = (l + 1) % leaves[t];
            f.regions[i * leaves.size() + t] = static_cast<std::int64_t>(l);
        }
    }
    return f;
}

// Starts at column t of the region table and steps by the number of trees, so tree t's leaves are
// read in place, without a copy.
dh::TreeRows rows_of(const Forest& f, std::size_t t) {
    return {f.z.data(), f.n, f.d, f.regions.data() + t, f.leaves.size(), f.leaves[t]};
}

// The ridge with intercept on the dense embedding: centre the columns and the
// target, solve (Phi_c' Phi_c + alpha I) c = Phi_c' y_c, intercept through the means.
dh::TreeHead dense_ridge(const dh::TreeRows& rows, const std::vector<double>& target, double alpha) {
    // Each leaf owns d + 1 columns, a constant and d slopes: 4 leaves with d = 3 give 16 columns.
    const std::size_t p = rows.n_leaves * (rows.d + 1);
    RowMatrix phi(static_cast<Eigen::Index>(rows.n), static_cast<Eigen::Index>(p));
    // fill_embedding writes row after row, which is why phi is a RowMatrix; Eigen's default column
    // order would scramble the entries.
    dh::fill_embedding(rows, phi.data());
    const Eigen::RowVectorXd mean = phi.colwise().mean();
    const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(target.data(), static_cast<Eigen::Index>(rows.n));
    const RowMatrix centred = phi.rowwise() - mean;
    // The penalty is what makes this matrix invertible. Every row lies in exactly one leaf, so the
    // centred leaf constants sum to zero, and a leaf without rows leaves its columns all zero;
    // with alpha = 0 the system would be singular.
    const Eigen::MatrixXd a = centred.transpose() * centred + alpha * Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
    const Eigen::VectorXd coef = a.ldlt().solve(centred.transpose() * (y.array() - y.mean()).matrix());
    // Centring took the intercept out of the penalised system, so it is recovered from the means
    // and is not shrunk by alpha.
    return {std::vector<double>(coef.data(), coef.data() + p), y.mean() - mean.dot(coef)};
}

void expect_heads_near(const dh::TreeHead& got, const dh::TreeHead& want, const char* what) {
    // A size mismatch returns from this helper before the loop can read past the shorter vector;
    // the calling test still goes on.
    ASSERT_EQ(got.coef.size(), want.coef.size()) << what;
    for (std::size_t k = 0; k < want.coef.size(); ++k)
        EXPECT_NEAR(got.coef[k], want.coef[k], 1e-8 * (1 + std::fabs(want.coef[k]))) << what << " coef " << k;
    // The tolerance is absolute near zero and relative for large values: 1e-8 for a wanted 0,
    // about 1e-6 for a wanted 100.
    EXPECT_NEAR(got.intercept, want.intercept, 1e-8 * (1 + std::fabs(want.intercept))) << what;
}

TEST(DirectrsHeads, TreeHeadIsTheDenseRidgeWithIntercept) {
    struct Case {
        const char* name;
        std::size_t n, d, leaves, unreached;
        double alpha;
    };
    // Columns are rows, features, leaves, the unreached leaf and alpha. In the last case leaf 2 of
    // 5 gets no rows, so only the penalty acts on its coefficients and the solution holds them at
    // zero.
    const Case cases[] = {
        {"weak penalty", 60, 3, 4, 99, 0.01},
        {"strong penalty", 60, 3, 4, 99, 50.0},
        {"one slope", 25, 1, 3, 99, 1.0},
        {"unreached leaf", 40, 2, 5, 2, 0.5},
    };
    for (const Case& c : cases) {
        const Forest f = random_forest(c.n, c.d, {c.leaves}, 3, c.unreached);
        const dh::TreeRows rows = rows_of(f, 0);
        for (unsigned threads : {1u, 3u}) {
            // The system is built from the rows and alpha alone, and the target comes in only at
            // solve. That split lets the backfitting reuse one system while the targets change
            // from pass to pass.
            const dh::TreeSystem system(rows, c.alpha, threads);
            const dh::TreeHead head = system.solve(f.y.data(), threads);
            expect_heads_near(head, dense_ridge(rows, f.y, c.alpha), c.name);
            // The output starts at 1.0 and the flag is true, so the head must be added to what is
            // already there; an overwrite would come out 1.0 too low.
            std::vector<double> out(c.n, 1.0);
            dh::head_output(rows, head, out.data(), true, threads);
            for (std::size_t i = 0; i < c.n; ++i) {
                // With a single tree regions[i] is the row's leaf. Its block starts at leaf * (d +
                // 1), so leaf 2 with d = 3 starts at 8, with the constant in w[0] and the slopes
                // from w[1] on.
                const double* w = head.coef.data() + static_cast<std::size_t>(f.regions[i]) * (c.d + 1);
                double want = 1.0 + head.intercept + w[0];
                for (std::size_t j = 0; j < c.d; ++j) want += w[j + 1] * f.z[i * c.d + j];
                EXPECT_NEAR(out[i], want, 1e-12) << c.name << " row " << i;
            }
        }
    }
}

TEST(DirectrsHeads, BackfitRefitsEachTreeToItsPartialResidual) {
    const Forest f = random_forest(50, 2, {3, 4, 2}, 4);
    const std::size_t trees = f.leaves.size();
    std::vector<std::vector<double>> values(trees);
    std::mt19937 gen(5);
    std::normal_distribution<double> normal;
    for (std::size_t t = 0; t < trees; ++t) {
        values[t].resize(f.leaves[t]);
        for (auto& v : values[t]) v = 0.2 * normal(gen);
    }
    for (bool classification : {false, true}) {
        std::vector<double> y = f.y;
        if (classification)
            for (auto& v : y) v = v > 0 ? 1.0 : 0.0;
        const double bias = 0.1;
        // Tree 1 starts without leaf values (at 0).
        std::vector<const double*> starts{values[0].data(), nullptr, values[2].data()};
        // The running total must already include the bias and each tree's starting values, because
        // a refit takes the tree's old contribution back out of it.
        std::vector<double> total(f.n, bias);
        for (std::size_t i = 0; i < f.n; ++i)
            for (std::size_t t = 0; t < trees; ++t)
                if (starts[t]) total[i] += starts[t][static_cast<std::size_t>(f.regions[i * trees + t])];
        // The plain passes: each tree's dense ridge on its target, tree after tree.
        std::vector<double> plain_total = total;
        // What each tree currently adds to each row. A tree with a null start keeps zeros, in step
        // with the total above.
        std::vector<std::vector<double>> contribution(trees, std::vector<double>(f.n, 0.0));
        for (std::size_t t = 0; t < trees; ++t)
            for (std::size_t i = 0; i < f.n; ++i)
                if (starts[t]) contribution[t][i] = starts[t][static_cast<std::size_t>(f.regions[i * trees + t])];
        std::vector<dh::TreeHead> plain_heads(trees);
        const double alpha = 0.7;
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t t = 0; t < trees; ++t) {
                std::vector<double> target(f.n);
                for (std::size_t i = 0; i < f.n; ++i) {
                    // The clamp keeps the probability off exact 0 and 1 for large totals; a total
                    // of 0 gives 0.5.
                    const double p = std::clamp(1 / (1 + std::exp(-plain_total[i])), 1e-07, 1 - 1e-07);
                    // Regression fits what the other trees leave over: y = 2, total 1.5 and own
                    // contribution 0.4 give 2 - 1.1 = 0.9. Classification adds the residual y - p
                    // to the own contribution: 0.4 + (1 - 0.5) = 0.9 for a label of 1 at p = 0.5.
                    target[i] = classification ? contribution[t][i] + (y[i] - p) : y[i] - (plain_total[i] - contribution[t][i]);
                }
                plain_heads[t] = dense_ridge(rows_of(f, t), target, alpha);
                std::vector<double> fresh(f.n, 0.0);
                dh::head_output(rows_of(f, t), plain_heads[t], fresh.data(), false, 1);
                // The total changes before the next tree is fitted, so later trees in the same
                // pass see this refit. The difference needs the old contribution, so it must be
                // taken before contribution[t] is replaced.
                for (std::size_t i = 0; i < f.n; ++i) plain_total[i] += fresh[i] - contribution[t][i];
                contribution[t] = fresh;
            }
        // The size may decide only whether systems are stored, not the result, so both runs are
        // held to the same plain heads and totals.
        for (std::size_t cache : {std::size_t{0}, std::size_t{1} << 30}) {  // rebuilt and kept systems
            dh::BackfitProblem problem{f.z.data(), f.n, f.d, f.regions.data(), trees, f.leaves, starts,
                                       y.data(), alpha, classification};
            dh::Backfit backfit(problem, total, cache, 2);
            // Two passes, as in the plain loop. The first replaces the starting leaf values with
            // fitted heads; the second has to subtract those heads' own outputs instead.
            backfit.pass();
            backfit.pass();
            for (std::size_t t = 0; t < trees; ++t)
                expect_heads_near(*backfit.heads()[t], plain_heads[t], classification ? "classification" : "regression");
            for (std::size_t i = 0; i < f.n; ++i) EXPECT_NEAR(backfit.total()[i], plain_total[i], 1e-8);
        }
    }
}

TEST(DirectrsHeads, HeadSumsAndDecompositionAddEachTreesLeafTerm) {
    const Forest f = random_forest(13, 2, {3, 2}, 6);
    const std::size_t trees = 2, d = f.d;
    std::mt19937 gen(7);
    std::normal_distribution<double> normal;
    // Two layouts for the same three leaves: coef holds d + 1 numbers per leaf with the constant
    // first, while slopes holds d per leaf and keeps the constants in intercepts.
    std::vector<double> coef(3 * (d + 1)), values{0.5, -0.25}, slopes(3 * d), intercepts(3);
    for (auto* v : {&coef, &slopes, &intercepts}) for (auto& e : *v) e = normal(gen);
    const double head_intercept = 0.3, bias = -1.0;
    // One tree of each kind: the first has a linear head and no leaf values, the second has leaf
    // values and a null coef.
    const std::vector<dh::TreeTerm> terms{{coef.data(), head_intercept, nullptr, 3}, {nullptr, 0, values.data(), 2}};
    const std::vector<dh::LeafSlopes> local{{slopes.data(), intercepts.data(), nullptr, 3}, {nullptr, nullptr, values.data(), 2}};
    std::vector<double> sum(f.n), intercept(f.n), contributions(f.n * d);
    dh::predict_sum(f.z.data(), f.n, d, f.regions.data(), terms, bias, sum.data(), 2);
    dh::decompose(f.z.data(), f.n, d, f.regions.data(), local, bias, intercept.data(), contributions.data(), 2);
    for (std::size_t i = 0; i < f.n; ++i) {
        const auto l0 = static_cast<std::size_t>(f.regions[i * trees]), l1 = static_cast<std::size_t>(f.regions[i * trees + 1]);
        // The bias enters once, the head intercept once for its tree, and the constant tree adds
        // just the value of its leaf.
        double want = bias + head_intercept + coef[l0 * (d + 1)] + values[l1];
        for (std::size_t j = 0; j < d; ++j) want += coef[l0 * (d + 1) + j + 1] * f.z[i * d + j];
        EXPECT_NEAR(sum[i], want, 1e-12) << "row " << i;
        // Everything that does not depend on a feature belongs here: the bias, the linear leaf's
        // intercept and the constant leaf's value. The second tree therefore adds nothing to the
        // feature contributions checked next.
        EXPECT_NEAR(intercept[i], bias + intercepts[l0] + values[l1], 1e-12) << "row " << i;
        for (std::size_t j = 0; j < d; ++j)
            EXPECT_NEAR(contributions[i * d + j], slopes[l0 * d + j] * f.z[i * d + j], 1e-12) << "row " << i;
    }
}

TEST(DirectrsHeads, ALeafOutsideTheTreeIsRefused) {
    Forest f = random_forest(6, 1, {2}, 8);
    // The tree has leaves 0 and 1, so 2 is the first index past the end; -1 below tests the other
    // side. Both must throw when the system is built, before any solve.
    f.regions[3] = 2;
    EXPECT_THROW(dh::TreeSystem(rows_of(f, 0), 1.0, 1), std::out_of_range);
    f.regions[3] = -1;
    EXPECT_THROW(dh::TreeSystem(rows_of(f, 0), 1.0, 1), std::out_of_range);
}

}  // namespace
