// The forest path kernel on a hand-built tree: gains, root-to-node sums, the
// per-row sums over two trees against a plain walk down each tree, the
// per-feature sums, the same answer on any thread count, and the refusal of
// a leaf id outside its tree.
#include "native/forest_paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using qv::native::add_path_gain_sums;
using qv::native::cumulative_gains;
using qv::native::node_gains;
using qv::native::TreeNodes;

// A tree held with its arrays:
//        0 (f1)
//       /      \
//      1 (f0)   2
//     /   \
//    3     4
struct Tree {
    std::vector<double> weight{10, 6, 4, 2, 4}, impurity{1.0, 0.5, 0.2, 0.0, 0.25};
    std::vector<std::int64_t> left{1, 3, -1, -1, -1}, right{2, 4, -1, -1, -1}, feature{1, 0, -2, -2, -2};
    TreeNodes nodes() const {
        return {weight.data(), impurity.data(), left.data(), right.data(), feature.data(), weight.size()};
    }
};

TEST(ForestPaths, GainsAndRootToNodeSums) {
    Tree t;
    std::vector<double> gain(5), cumulative(5);
    node_gains(t.nodes(), gain.data());
    // 10*1 - 6*0.5 - 4*0.2 = 6.2; 6*0.5 - 2*0 - 4*0.25 = 2; leaves 0.
    EXPECT_DOUBLE_EQ(gain[0], 6.2);
    EXPECT_DOUBLE_EQ(gain[1], 2.0);
    EXPECT_EQ(gain[2] + gain[3] + gain[4], 0.0);
    cumulative_gains(t.nodes(), gain.data(), cumulative.data());
    EXPECT_DOUBLE_EQ(cumulative[2], 6.2);
    EXPECT_DOUBLE_EQ(cumulative[3], 8.2);
    EXPECT_DOUBLE_EQ(cumulative[4], 8.2);
}

// Sum over the path found by walking from the root to `leaf` (a plain
// reference that reads parents, not the kernel's stack walk).
double walked_sum(const Tree& t, const std::vector<double>& gain, std::int64_t leaf) {
    double sum = 0;
    for (std::int64_t node = leaf;;) {
        sum += gain[node];
        std::int64_t parent = -1;
        for (std::size_t p = 0; p < t.left.size(); ++p)
            if (t.left[p] == node || t.right[p] == node) parent = static_cast<std::int64_t>(p);
        if (parent < 0) return sum;
        node = parent;
    }
}

TEST(ForestPaths, RowSumsAndFeatureSumsOnAnyThreadCount) {
    Tree a, b;
    b.impurity = {0.9, 0.4, 0.3, 0.1, 0.2};
    b.feature = {2, 1, -2, -2, -2};
    std::vector<TreeNodes> trees{a.nodes(), b.nodes()};
    const std::int64_t leaf_ids[] = {2, 3, 4};
    std::mt19937 gen(3);
    const std::size_t n = 5000;
    std::vector<std::int64_t> leaves(n * 2);
    for (auto& id : leaves) id = leaf_ids[gen() % 3];

    std::vector<double> gain_a(5), gain_b(5);
    node_gains(a.nodes(), gain_a.data());
    node_gains(b.nodes(), gain_b.data());
    std::vector<double> expected(n);
    for (std::size_t i = 0; i < n; ++i)
        expected[i] = 1.0 + walked_sum(a, gain_a, leaves[2 * i]) + walked_sum(b, gain_b, leaves[2 * i + 1]);

    for (unsigned threads : {1u, 2u, 3u}) {
        std::vector<double> scores(n, 1.0), features(3, 0.0);
        add_path_gain_sums(trees, leaves.data(), n, scores.data(), features.data(), 3, threads);
        for (std::size_t i = 0; i < n; ++i) ASSERT_DOUBLE_EQ(scores[i], expected[i]) << i;
        EXPECT_DOUBLE_EQ(features[0], gain_a[1]);
        EXPECT_DOUBLE_EQ(features[1], gain_a[0] + gain_b[1]);
        EXPECT_DOUBLE_EQ(features[2], gain_b[0]);
    }
}

TEST(ForestPaths, ALeafOutsideItsTreeIsRefused) {
    Tree t;
    std::vector<TreeNodes> trees{t.nodes()};
    std::vector<std::int64_t> leaves{2, 5};
    std::vector<double> scores(2, 0.0), features(2, 0.0);
    EXPECT_THROW(add_path_gain_sums(trees, leaves.data(), 2, scores.data(), features.data(), 2, 1),
                 std::out_of_range);
}

}  // namespace
