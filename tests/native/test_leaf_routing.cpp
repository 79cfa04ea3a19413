// The leaf routing kernel: dense tables against the per-leaf mask loop on
// random ids, the same map on any thread count, and the report of the
// first id that its tree does not hold.
#include "native/leaf_routing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using qv::native::leaf_table;
using qv::native::LeafTable;
using qv::native::route_leaves;
using qv::native::route_leaves_masks;

// Three trees whose raw ids are sparse and out of sequential order (as
// XGBoost node numbers and LightGBM leaf indices are).
struct Forest {
    std::vector<std::vector<std::int64_t>> raw{{3, 4, 5, 6}, {2, 0, 1}, {0}};
    std::vector<std::vector<std::int64_t>> seq{{0, 1, 2, 3}, {0, 1, 2}, {0}};
    std::vector<LeafTable> tables() const {
        std::vector<LeafTable> out;
        for (std::size_t t = 0; t < raw.size(); ++t) out.push_back(leaf_table(raw[t], seq[t]));
        return out;
    }
    // `rows` rows of ids over `cols` columns (the trees, then one spare column).
    std::vector<std::int64_t> ids(std::size_t rows, std::size_t cols, unsigned seed) const {
        std::mt19937 gen(seed);
        std::vector<std::int64_t> out(rows * cols, 0);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t t = 0; t < raw.size(); ++t) {
                std::uniform_int_distribution<std::size_t> pick(0, raw[t].size() - 1);
                out[i * cols + t] = raw[t][pick(gen)];
            }
        return out;
    }
};

TEST(LeafRouting, TablesAgreeWithMasksOnAnyThreadCount) {
    Forest f;
    const std::size_t rows = 20000, cols = 4;
    const auto ids = f.ids(rows, cols, 7);
    std::vector<std::int64_t> reference(rows * 3);
    route_leaves_masks(ids.data(), rows, cols, f.raw, f.seq, 3, reference.data());
    for (unsigned threads : {1u, 2u, 5u}) {
        std::vector<std::int64_t> out(rows * 3, -7);
        const auto fault = route_leaves(ids.data(), rows, cols, f.tables(), 3, out.data(), threads);
        EXPECT_FALSE(fault.found);
        EXPECT_EQ(out, reference) << threads << " threads";
    }
    // Node 2 of tree 1 is its first leaf, node 6 of tree 0 its last.
    EXPECT_EQ(leaf_table(f.raw[1], f.seq[1])[2], 0);
    EXPECT_EQ(leaf_table(f.raw[0], f.seq[0])[6], 3);
}

TEST(LeafRouting, LeadingTreesOnly) {
    Forest f;
    const auto ids = f.ids(5, 4, 3);
    std::vector<std::int64_t> out(5), reference(5);
    ASSERT_FALSE(route_leaves(ids.data(), 5, 4, f.tables(), 1, out.data(), 1).found);
    route_leaves_masks(ids.data(), 5, 4, f.raw, f.seq, 1, reference.data());
    EXPECT_EQ(out, reference);
}

TEST(LeafRouting, ReportsTheFirstUnmappedId) {
    Forest f;
    const std::size_t rows = 10000, cols = 3;
    auto ids = f.ids(rows, cols, 11);
    ids[9000 * cols + 2] = 4;   // beyond tree 2's table
    ids[6000 * cols + 0] = 1;   // inside tree 0's table, not a leaf
    ids[6000 * cols + 1] = -1;  // negative
    for (unsigned threads : {1u, 3u}) {
        std::vector<std::int64_t> out(rows * 3);
        const auto fault = route_leaves(ids.data(), rows, cols, f.tables(), 3, out.data(), threads);
        ASSERT_TRUE(fault.found);
        EXPECT_EQ(fault.row, 6000u);
        EXPECT_EQ(fault.tree, 0u);
        EXPECT_EQ(fault.id, 1);
    }
}

TEST(LeafRouting, TableRefusesBadInput) {
    EXPECT_THROW(leaf_table({-1}, {0}), std::invalid_argument);
    EXPECT_THROW(leaf_table({0, 1}, {0}), std::invalid_argument);
}

}  // namespace
