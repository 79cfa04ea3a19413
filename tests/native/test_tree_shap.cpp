// interventional_shap against the coalition enumeration on random
// ensembles: both links, both boundary rules, every missing-value rule,
// few and many background rows, one and many explained rows, and the
// thread count.
#include "native/tree_shap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using qv::native::ShapLink;
using qv::native::TreeEnsemble;

// Random full binary trees of the given depth over p features, with a few
// repeated features on a path, thresholds on the data grid and NaN rules.
struct RandomForest {
    // Nodes of all the trees lie in parallel arrays under one running index, and roots holds the
    // index where each tree starts. A leaf has -1 as its feature and as both children.
    std::vector<std::int64_t> feature, left, right, roots;
    std::vector<double> threshold, value;
    std::vector<std::uint8_t> missing;

    // Appends a node, then its left and right subtrees, and returns the node's index. Depth 2 from
    // an empty forest gives root 0, left child 1 with leaves 2 and 3, and right child 4 with
    // leaves 5 and 6.
    std::int64_t grow(std::mt19937& gen, std::size_t p, int depth) {
        const auto k = static_cast<std::int64_t>(feature.size());
        // Every array grows by one entry here, even for a leaf, so that k is valid in each of
        // them. The entries start out as a leaf's and are overwritten if the node splits.
        feature.push_back(-1);
        threshold.push_back(0.0);
        left.push_back(-1);
        right.push_back(-1);
        missing.push_back(0);
        value.push_back(std::uniform_real_distribution<double>(-1.0, 1.0)(gen));
        if (depth == 0) return k;
        feature[k] = std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(p) - 1)(gen);
        // Whole thresholds from 0 to 3 coincide with values that grid_rows draws, so ties are
        // common and the boundary rule matters.
        threshold[k] = std::uniform_int_distribution<int>(0, 3)(gen);
        missing[k] = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 2)(gen));
        // Children are grown into locals first because growing may reallocate the arrays, and a
        // reference to left[k] taken earlier would dangle. The left subtree is finished before the
        // right one starts, which fixes the order of the random draws.
        const std::int64_t l = grow(gen, p, depth - 1), r = grow(gen, p, depth - 1);
        left[k] = l;
        right[k] = r;
        return k;
    }

    // One generator runs through all the trees, so they differ from each other while the same seed
    // rebuilds the same forest.
    RandomForest(std::size_t trees, std::size_t p, int depth, unsigned seed) {
        std::mt19937 gen(seed);
        for (std::size_t t = 0; t < trees; ++t) roots.push_back(grow(gen, p, depth));
    }

    // The result points into this forest's vectors, so the forest must outlive it and must not
    // grow meanwhile.
    TreeEnsemble view(bool less_equal) const {
        return {feature.data(), threshold.data(), left.data(), right.data(), missing.data(),
                value.data(),   roots.data(),     roots.size(), feature.size(), less_equal};
    }
};

std::vector<double> grid_rows(std::size_t n, std::size_t p, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<double> rows(n * p);
    for (double& v : rows) {
        // Six equally likely cells: -1 becomes NaN, and 0 to 4 stay as values. A 4 lies above
        // every threshold.
        const int cell = std::uniform_int_distribution<int>(-1, 4)(gen);
        v = cell < 0 ? std::nan("") : cell;  // on thresholds, between them, and missing
    }
    return rows;
}

// Each case is checked in two ways: feature by feature against the enumeration, and by the sum of
// a row's attributions. That sum must equal the row's output minus the mean output over the
// background rows.
TEST(TreeShap, MatchesEnumerationAndSumsToTheGap) {
    struct Case {
        ShapLink link;
        bool less_equal;
        std::size_t p, trees, n_b;
        int depth;
    };
    const Case cases[] = {{ShapLink::identity, true, 6, 12, 9, 4},
                          {ShapLink::identity, false, 8, 20, 5, 5},
                          {ShapLink::logistic, true, 6, 12, 9, 4},
                          {ShapLink::logistic, false, 9, 15, 4, 5},
                          {ShapLink::identity, true, 1, 3, 3, 2},
                          // many background rows on a small grid: groups of rows that go together
                          {ShapLink::identity, false, 5, 30, 60, 6}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        RandomForest forest(c.trees, c.p, c.depth, seed++);
        const TreeEnsemble trees = forest.view(c.less_equal);
        // The declarators are evaluated in order, so the first case uses seed 1 for the forest, 2
        // for x and 3 for the background.
        const auto x = grid_rows(3, c.p, seed++), bg = grid_rows(c.n_b, c.p, seed++);
        const double base = 0.3;
        // The fast routine fills all three rows in one call, whereas the enumeration explains one
        // row at a time.
        std::vector<double> fast(3 * c.p), slow(c.p);
        // The buffer is not cleared between thread counts, so a second run that added to the first
        // run's values would fail.
        for (unsigned threads : {1u, 2u}) {
            qv::native::interventional_shap(trees, x.data(), 3, c.p, bg.data(), c.n_b, base, c.link, fast.data(),
                                            threads);
            for (std::size_t r = 0; r < 3; ++r) {
                qv::native::interventional_shap_naive(trees, x.data() + r * c.p, c.p, bg.data(), c.n_b, base, c.link,
                                                      slow.data());
                double total = 0.0, gap = qv::native::ensemble_output(trees, x.data() + r * c.p, base, c.link);
                // Each background row takes off its share of the mean, a quarter of its output
                // when there are four.
                for (std::size_t b = 0; b < c.n_b; ++b)
                    gap -= qv::native::ensemble_output(trees, bg.data() + b * c.p, base, c.link) / c.n_b;
                for (std::size_t j = 0; j < c.p; ++j) {
                    EXPECT_NEAR(fast[r * c.p + j], slow[j], 1e-12) << "p=" << c.p << " row " << r << " feature " << j;
                    total += fast[r * c.p + j];
                }
                EXPECT_NEAR(total, gap, 1e-12);
            }
        }
    }
}

// Explaining 20 rows in one call on two threads must agree with 20 calls of one row on one thread,
// so a row's result may not depend on its neighbours.
TEST(TreeShap, ManyRowsEqualOneAtATime) {
    RandomForest forest(10, 5, 4, 42);
    const TreeEnsemble trees = forest.view(true);
    const std::size_t n = 20, p = 5, n_b = 7;
    const auto x = grid_rows(n, p, 5), bg = grid_rows(n_b, p, 6);
    std::vector<double> all(n * p), one(p);
    qv::native::interventional_shap(trees, x.data(), n, p, bg.data(), n_b, 0.0, ShapLink::identity, all.data(), 2);
    for (std::size_t r = 0; r < n; ++r) {
        qv::native::interventional_shap(trees, x.data() + r * p, 1, p, bg.data(), n_b, 0.0, ShapLink::identity,
                                        one.data(), 1);
        for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(all[r * p + j], one[j], 1e-13);
    }
}

TEST(TreeShap, RefusesTooManyFeaturesForTheLogisticLink) {
    // A tree of depth 1 has a single split, so the refusal has to come from the 70 columns and not
    // from the size of the tree.
    RandomForest forest(1, 70, 1, 3);
    const TreeEnsemble trees = forest.view(true);
    std::vector<double> x(70, 0.0), bg(70, 0.0), phi(70);
    EXPECT_THROW(qv::native::interventional_shap(trees, x.data(), 1, 70, bg.data(), 1, 0.0, ShapLink::logistic,
                                                 phi.data(), 1),
                 std::invalid_argument);
}

}  // namespace
