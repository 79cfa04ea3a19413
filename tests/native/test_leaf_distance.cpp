// Leaf Hamming distances against the plain comparison of leaf indices, over
// a table of shapes (one tree, one row, queries against themselves), on any
// thread count.
#include "native/leaf_distance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using qv::native::leaf_hamming;

// Checks leaf_hamming, which gives the share of trees in which two rows fall in different leaves,
// on tables drawn by random_leaves from the four ids 1, 8, 15 and 22. Tables are stored row by row
// with one column per tree, and the result is n by m in the same layout. One test compares it with
// a direct count, the other compares a table with itself.
std::vector<std::int64_t> random_leaves(std::size_t rows, std::size_t trees, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::int64_t> out(rows * trees);
    for (auto& v : out) v = static_cast<std::int64_t>(gen() % 4) * 7 + 1;  // few, non-consecutive leaves
    return out;
}

TEST(LeafDistance, MatchesThePlainComparisonOnAnyThreadCount) {
    struct Case {
        std::size_t n, m, trees;
    };
    const Case cases[] = {{23, 17, 5}, {1, 9, 3}, {12, 1, 1}, {40, 40, 11}};
    for (const Case& k : cases) {
        const auto a = random_leaves(k.n, k.trees, 1), b = random_leaves(k.m, k.trees, 2);
        std::vector<double> plain(k.n * k.m);
        for (std::size_t i = 0; i < k.n; ++i)
            for (std::size_t j = 0; j < k.m; ++j) {
                std::size_t differ = 0;
                for (std::size_t t = 0; t < k.trees; ++t) differ += a[i * k.trees + t] != b[j * k.trees + t];
                // Two differing trees out of 5 give 0.4. The results are compared exactly, so
                // leaf_hamming must round as this single division does.
                plain[i * k.m + j] = static_cast<double>(differ) / static_cast<double>(k.trees);
            }
        for (unsigned threads : {1u, 3u, 0u}) {
            // No distance is negative, so a cell left unwritten shows up as -1.
            std::vector<double> got(k.n * k.m, -1.0);
            leaf_hamming(a.data(), k.n, b.data(), k.m, k.trees, got.data(), threads);
            EXPECT_EQ(got, plain) << "n " << k.n << " m " << k.m << " trees " << k.trees << " threads " << threads;
        }
    }
}

TEST(LeafDistance, ARowIsAtDistanceZeroFromItself) {
    const auto a = random_leaves(15, 6, 3);
    std::vector<double> got(15 * 15);
    leaf_hamming(a.data(), 15, a.data(), 15, 6, got.data(), 2);
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(got[i * 15 + i], 0.0);
        // Swapping two rows must not change their distance, down to the last bit.
        for (std::size_t j = 0; j < 15; ++j) EXPECT_EQ(got[i * 15 + j], got[j * 15 + i]);
    }
}

}  // namespace
