// The neural-tree pair kernel: the gates of a split's two leaves, and the
// leave-one-out ridge of every pair against explicit leave-one-out refits
// on the dense design, the same fits on any thread count.
#include "native/soft_split_pairs.hpp"
#include "native/tree_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace qv::native::soft_split;

// Checks the soft split kernel in three stages. The gate is first compared with the logistic
// formula, then purify_pairs runs on a small seeded fixture and is held against ridge_loo_naive, a
// slower reference given the same target and a dense design. The remaining tests compare thread
// counts and feed in inconsistent tables. Fixture draws its numbers from a fixed seed, so separate
// instances hold equal data and the tests share no state.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SoftSplitPairs, TheTwoGatesOfASplitAddUpToOneAndMeetAtTheThreshold) {
    // The points lie on both sides of the threshold and on it. At x = 0.52 the scaled distance is
    // 0.02 / 0.1 = 0.2, so the right gate is about 0.55 and the left about 0.45.
    for (double x : {-3.0, -0.01, 0.4, 0.5, 0.52, 7.0}) {
        const double left = gate(-kInf, 0.5, x, 0.1), right = gate(0.5, kInf, x, 0.1);
        EXPECT_NEAR(left + right, 1.0, 1e-15);
        // Exact equality ties the left gate to one minus the logistic value. The mirrored logistic
        // is equal on paper but may differ in the last bit and fail here.
        EXPECT_EQ(left, 1.0 - 1.0 / (1.0 + std::exp(-(x - 0.5) / 0.1)));
        EXPECT_EQ(right, 1.0 / (1.0 + std::exp(-(x - 0.5) / 0.1)));
    }
    EXPECT_EQ(gate(-kInf, 0.5, 0.5, 1e-4), 0.5);
    // The exponent is 1.5 / 1e-4 = 15000, which overflows exp to infinity, and 1 / infinity is
    // exactly 0.
    EXPECT_EQ(gate(0.5, kInf, -1.0, 1e-4), 0.0);  // far below the threshold the right leaf is off
}

struct Fixture {
    static constexpr std::size_t rows = 40, width = 3;
    std::vector<double> sample;
    std::vector<Group> groups;
    std::vector<Knots> knots;
    std::vector<Pair> pairs;

    Fixture() {
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> u(-1, 1);
        // The sample is row-major, with feature f of row i at i * width + f. It shares one
        // generator with the coefficients below, so an added or moved draw changes all later
        // numbers.
        for (std::size_t i = 0; i < rows * width; ++i) sample.push_back(u(gen));
        // Trees splitting feature 0 (two of them) and feature 2, with a soft temperature.
        for (auto [feature, t] : {std::pair<std::size_t, double>{0, 0.1}, {2, -0.3}}) {
            Group g;
            g.feature = feature;
            g.width = width;
            g.temperature = 0.2;
            // Four leaves come from two splits, at t and at t / 2. For t = 0.1 the intervals are
            // below and above 0.1, then below and above 0.05.
            g.lower = {-kInf, t, -kInf, t / 2};
            g.upper = {t, kInf, t / 2, kInf};
            // Each of the four leaves has width coefficients and one intercept, so the sizes are
            // 12 and 4.
            for (std::size_t i = 0; i < 4 * width; ++i) g.coef.push_back(u(gen));
            for (std::size_t r = 0; r < 4; ++r) g.intercept.push_back(u(gen));
            groups.push_back(g);
        }
        for (std::size_t f = 0; f < width; ++f) knots.push_back({{-1, -1, -0.5, 0.0, 0.3, 0.6, 1, 1}, 1});
        pairs.push_back({0, 1, {{0, {2, 1, 2}}}});
        // This pair takes terms from both groups, as group 0 splits feature 0 and group 1 splits
        // feature 2. The other two pairs have one term each.
        pairs.push_back({0, 2, {{0, {2, 1, 2}}, {1, {1, 2, 2}}}});
        pairs.push_back({1, 2, {{1, {1, 2, 2}}}});
    }

    std::vector<double> basis(std::size_t f) const {
        std::vector<double> column, out(rows * knots[f].columns());
        // Gathers one feature out of the row-major sample, because the basis routine is handed a
        // contiguous column.
        for (std::size_t i = 0; i < rows; ++i) column.push_back(sample[i * width + f]);
        qv::native::bspline_basis(column.data(), rows, 1, knots[f].vector.data(), knots[f].vector.size(), out.data());
        return out;
    }
};

TEST(SoftSplitPairs, EveryPairMatchesExplicitLeaveOneOutRefits) {
    const Fixture fx;
    const std::vector<double> alphas{0.1, 1.0, 10.0};
    const auto fits = purify_pairs(fx.sample.data(), fx.rows, fx.width, fx.groups, fx.knots, fx.pairs, alphas, 1);
    // A fatal check, since the loop below indexes fits by pair.
    ASSERT_EQ(fits.size(), fx.pairs.size());
    std::vector<double> chosen;
    for (std::size_t p = 0; p < fx.pairs.size(); ++p) {
        const Pair& pair = fx.pairs[p];
        // The target starts at zero, and the same buffer passes through the call for each term.
        std::vector<double> y(fx.rows, 0.0);
        for (const Term& t : pair.terms)
            term_values(fx.groups[t.group], fx.sample.data(), fx.width, fx.rows, pair.a, pair.b, t.denominators,
                        y.data(), true);
        const std::vector<double> ba = fx.basis(pair.a), bb = fx.basis(pair.b);
        const std::size_t ma = fx.knots[pair.a].columns(), m = ma + fx.knots[pair.b].columns();
        std::vector<double> design;
        for (std::size_t i = 0; i < fx.rows; ++i) {
            // Row i of the design is the basis of feature a followed by that of feature b. The
            // split at ma also goes to the reference, and the coefficients are compared in this
            // column order.
            design.insert(design.end(), ba.begin() + static_cast<long>(i * ma), ba.begin() + static_cast<long>((i + 1) * ma));
            design.insert(design.end(), bb.begin() + static_cast<long>(i * (m - ma)),
                          bb.begin() + static_cast<long>((i + 1) * (m - ma)));
        }
        const PairFit ref = ridge_loo_naive(design.data(), fx.rows, m, ma, y.data(), alphas);
        // Both sides pick from the same list of penalties, so the choice can be compared exactly,
        // while the solved numbers get a tolerance.
        EXPECT_EQ(fits[p].alpha, ref.alpha) << "pair " << p;
        ASSERT_EQ(fits[p].coef.size(), m);
        for (std::size_t c = 0; c < m; ++c) EXPECT_NEAR(fits[p].coef[c], ref.coef[c], 1e-9) << "pair " << p;
        EXPECT_NEAR(fits[p].intercept, ref.intercept, 1e-9);
        EXPECT_NEAR(fits[p].mean_a, ref.mean_a, 1e-9);
        EXPECT_NEAR(fits[p].mean_b, ref.mean_b, 1e-9);
        chosen.push_back(ref.alpha);
    }
    // The fixture must exercise the choice, not only the first penalty.
    EXPECT_NE(std::count(chosen.begin(), chosen.end(), 0.1), static_cast<long>(chosen.size()));
}

TEST(SoftSplitPairs, TheSameFitsOnAnyThreadCount) {
    const Fixture fx;
    const std::vector<double> alphas{0.1, 1.0, 10.0};
    const auto one = purify_pairs(fx.sample.data(), fx.rows, fx.width, fx.groups, fx.knots, fx.pairs, alphas, 1);
    // Eight threads outnumber the three pairs, so this also covers workers with no pair to fit.
    // Equality is exact, so a result may not depend on how the work is shared out.
    for (unsigned threads : {2u, 3u, 8u}) {
        const auto many = purify_pairs(fx.sample.data(), fx.rows, fx.width, fx.groups, fx.knots, fx.pairs, alphas, threads);
        for (std::size_t p = 0; p < one.size(); ++p) {
            EXPECT_EQ(many[p].coef, one[p].coef);
            EXPECT_EQ(many[p].intercept, one[p].intercept);
        }
    }
}

TEST(SoftSplitPairs, RefusesTablesThatDisagree) {
    Fixture fx;
    // Leaves three intercepts for four leaves.
    fx.groups[0].intercept.pop_back();
    EXPECT_THROW(purify_pairs(fx.sample.data(), fx.rows, fx.width, fx.groups, fx.knots, fx.pairs, {1.0}, 1),
                 std::invalid_argument);
    Fixture unknown;
    // The fixture has groups 0 and 1, so index 5 points past the end. A fresh fixture keeps this
    // fault apart from the one above.
    unknown.pairs[0].terms[0].group = 5;
    EXPECT_THROW(purify_pairs(unknown.sample.data(), unknown.rows, unknown.width, unknown.groups, unknown.knots,
                              unknown.pairs, {1.0}, 1),
                 std::invalid_argument);
}

}  // namespace
