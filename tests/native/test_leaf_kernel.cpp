// The leaf-kernel neighbour kernel: shared-leaf counts against the plain
// comparison loop, the bounded top-k against a full sort of the counts
// (ties to the lower row), the same result on any thread count, and the
// small cases (k above the row count, queries reaching unseen leaves).
#include "native/leaf_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using qv::native::build_leaf_index;
using qv::native::leaf_counts;
using qv::native::leaf_counts_naive;
using qv::native::leaf_topk;

// Sparse, non-consecutive leaf ids (node numbers), few leaves per tree so
// that equal counts are common; every fourth tree's ids are spread wide
// (the sorting path of the index instead of the counting one).
std::vector<std::int64_t> random_ids(std::size_t rows, std::size_t trees, unsigned seed, int leaves = 4) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, leaves - 1);
    // Tree 0 gets ids 3, 5, 7, 9, while tree 1 gets 4, 1000000011 and up. From the fourth leaf on,
    // the wide ids exceed 32 bits signed, hence the 64-bit factor.
    std::vector<std::int64_t> out(rows * trees);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t t = 0; t < trees; ++t) out[i * trees + t] = (t % 4 == 1 ? std::int64_t{1000000007} : std::int64_t{2}) * pick(gen) + 3 +
                                 static_cast<std::int64_t>(t % 3);
    return out;
}

TEST(LeafKernel, CountsMatchThePlainComparison) {
    const std::size_t rows = 137, queries = 41, trees = 9;
    // Queries draw from five leaves and the reference from four, so some query ids occur nowhere
    // in the index and must add nothing to a count.
    const auto ref = random_ids(rows, trees, 1), query = random_ids(queries, trees, 2, 5);
    const auto index = build_leaf_index(ref.data(), rows, trees, 3);
    std::vector<double> fast(queries * rows), plain(queries * rows);
    leaf_counts(index, query.data(), queries, fast.data(), 3);
    leaf_counts_naive(ref.data(), rows, query.data(), queries, trees, plain.data());
    // Counts are whole numbers held in doubles, so exact equality is the right test.
    EXPECT_EQ(fast, plain);
}

TEST(LeafKernel, TopkIsTheStableSortOfTheCounts) {
    const std::size_t rows = 300, queries = 57, trees = 7;
    const auto ref = random_ids(rows, trees, 3), query = random_ids(queries, trees, 4, 6);
    const auto index = build_leaf_index(ref.data(), rows, trees, 2);
    std::vector<double> plain(queries * rows);
    leaf_counts_naive(ref.data(), rows, query.data(), queries, trees, plain.data());
    // The values run from a single neighbour through all rows but one and exactly all rows to more
    // than there are.
    for (std::size_t k : {std::size_t{1}, std::size_t{25}, std::size_t{299}, std::size_t{300}, std::size_t{500}}) {
        // Each query's results take up kept entries, not k: for k = 500 the buffers hold 300 per
        // query, and query q starts at q * 300.
        const std::size_t kept = std::min(k, rows);
        for (unsigned threads : {1u, 4u}) {
            std::vector<std::int64_t> idx(queries * kept);
            std::vector<double> kernel(queries * kept);
            leaf_topk(index, query.data(), queries, k, static_cast<double>(trees), idx.data(), kernel.data(), threads);
            for (std::size_t q = 0; q < queries; ++q) {
                std::vector<std::int64_t> order(rows);
                std::iota(order.begin(), order.end(), 0);
                const double* row = plain.data() + q * rows;
                // With 7 trees a count lies between 0 and 7, so 300 rows tie heavily. The stable
                // sort over ascending rows keeps the lower row first, which is the order demanded
                // of leaf_topk.
                std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return row[a] > row[b]; });
                for (std::size_t j = 0; j < kept; ++j) {
                    ASSERT_EQ(idx[q * kept + j], order[j]) << "k=" << k << " q=" << q << " j=" << j;
                    ASSERT_EQ(kernel[q * kept + j], row[order[j]] / static_cast<double>(trees));
                }
            }
        }
    }
}

// The first query shares no leaf, so all five rows tie at 0 and rows 0, 1, 2 are kept. The second,
// (3, 4), shares both leaves with rows 2 and 3, giving 2 / 2 = 1, and only leaf 4 with row 4,
// giving 1 / 2 = 0.5.
TEST(LeafKernel, QueriesOnUnseenLeavesKeepTheLowestRowsAtZero) {
    const std::size_t rows = 5, trees = 2;
    const std::vector<std::int64_t> ref{1, 2, 1, 2, 3, 4, 3, 4, 1, 4};
    const std::vector<std::int64_t> query{9, 9, 3, 4};  // no shared leaf; both leaves of rows 2, 3
    const auto index = build_leaf_index(ref.data(), rows, trees);
    std::vector<std::int64_t> idx(2 * 3);
    std::vector<double> kernel(2 * 3);
    leaf_topk(index, query.data(), 2, 3, 2.0, idx.data(), kernel.data());
    EXPECT_EQ(idx, (std::vector<std::int64_t>{0, 1, 2, 2, 3, 4}));
    EXPECT_EQ(kernel, (std::vector<double>{0.0, 0.0, 0.0, 1.0, 1.0, 0.5}));
}

}  // namespace

namespace {

TEST(LeafKernel, TopkRowsOrdersByValueThenColumnWithNanLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values{0.5, nan, 0.5, 1.0, 0.0,   // ties keep the lower column
                                     nan, nan, 0.2, 0.2, 0.3};
    for (std::size_t k : {std::size_t{2}, std::size_t{3}, std::size_t{9}}) {
        // A k of 9 is cut to the 5 columns, which also sets where the second row's results begin.
        const std::size_t kept = std::min<std::size_t>(k, 5);
        std::vector<std::int64_t> idx(2 * kept);
        std::vector<double> out(2 * kept);
        qv::native::topk_rows(values.data(), 2, 5, k, idx.data(), out.data(), 2);
        // The complete order of each row; a smaller k must return a prefix of it. In the second
        // row the two 0.2 keep columns 2 and 3 in order, and the NaNs in columns 0 and 1 follow
        // after all numbers.
        const std::vector<std::int64_t> full0{3, 0, 2, 4, 1}, full1{4, 2, 3, 0, 1};
        for (std::size_t j = 0; j < kept; ++j) {
            EXPECT_EQ(idx[j], full0[j]);
            EXPECT_EQ(idx[kept + j], full1[j]);
        }
    }
}

}  // namespace

namespace {

TEST(LeafKernel, GramCountsRowsSharingTwoLeaves) {
    const std::size_t rows = 50, trees = 4, per_tree = 3, leaves = trees * per_tree;
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::size_t> pick(0, per_tree - 1);
    // Each tree owns a block of three columns, so tree 2 uses 6 to 8 and a row has exactly one
    // column in each block.
    std::vector<std::int64_t> cols(rows * trees);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t t = 0; t < trees; ++t) cols[i * trees + t] = static_cast<std::int64_t>(t * per_tree + pick(gen));
    std::vector<double> plain(leaves * leaves, 0.0);
    // Each row adds 1 to 4 * 4 = 16 cells, pairs of a leaf with itself included, so the diagonal
    // holds the number of rows in each leaf. Two different leaves of one tree never meet in a row
    // and stay at 0.
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t a = 0; a < trees; ++a)
            for (std::size_t b = 0; b < trees; ++b) plain[cols[i * trees + a] * leaves + cols[i * trees + b]] += 1.0;
    for (unsigned threads : {1u, 3u}) {
        // Starting from -1 shows that leaf_gram sets the cells itself, including those whose count
        // is 0, rather than adding to what the buffer held.
        std::vector<double> gram(leaves * leaves, -1.0);
        qv::native::leaf_gram(cols.data(), rows, trees, leaves, gram.data(), threads);
        EXPECT_EQ(gram, plain);
    }
    // Valid columns run from 0 to 11, so 12 is the first one outside. This spoils the table and
    // therefore comes after the comparisons.
    cols[5] = static_cast<std::int64_t>(leaves);
    std::vector<double> gram(leaves * leaves);
    EXPECT_THROW(qv::native::leaf_gram(cols.data(), rows, trees, leaves, gram.data()), std::invalid_argument);
}

}  // namespace
