// Leaf co-membership of two compressed-row membership matrices against the
// plain count over the dense 0/1 matrices, over a table of shapes (rows
// without entries, unshared columns, one row), on any thread count, and the
// refusal of a column index outside the matrix.
#include "native/leaf_comembership.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using qv::native::leaf_comembership;

// One entry per (row, tree) in tree t's own column block of `leaves`
// columns, like a one-hot leaf map; a row misses tree t with chance 1/5
// (an unseen leaf), so some rows are short or empty.
struct Sparse {
    std::vector<std::int64_t> ptr{0}, idx;
    std::vector<std::vector<int>> dense;
};

Sparse random_membership(std::size_t rows, std::size_t trees, std::size_t leaves, unsigned seed) {
    std::mt19937 gen(seed);
    Sparse s;
    for (std::size_t r = 0; r < rows; ++r) {
        s.dense.emplace_back(trees * leaves, 0);
        for (std::size_t t = 0; t < trees; ++t) {
            if (gen() % 5 == 0) continue;
            const std::size_t c = t * leaves + gen() % leaves;
            s.idx.push_back(static_cast<std::int64_t>(c));
            s.dense.back()[c] = 1;
        }
        s.ptr.push_back(static_cast<std::int64_t>(s.idx.size()));
    }
    return s;
}

TEST(LeafComembership, MatchesThePlainDenseCount) {
    struct Case {
        std::size_t n, m, trees, leaves;
    };
    const Case cases[] = {{19, 13, 6, 3}, {1, 8, 4, 2}, {9, 1, 1, 5}, {30, 25, 10, 4}};
    for (const Case& k : cases) {
        const std::size_t columns = k.trees * k.leaves;
        const Sparse a = random_membership(k.n, k.trees, k.leaves, 1), b = random_membership(k.m, k.trees, k.leaves, 2);
        std::vector<float> plain(k.n * k.m);
        for (std::size_t i = 0; i < k.n; ++i)
            for (std::size_t j = 0; j < k.m; ++j) {
                int shared = 0;
                for (std::size_t c = 0; c < columns; ++c) shared += a.dense[i][c] * b.dense[j][c];
                plain[i * k.m + j] = static_cast<float>(shared / static_cast<double>(k.trees));
            }
        for (unsigned threads : {1u, 4u, 0u}) {
            std::vector<float> got(k.n * k.m, -1.0f);
            leaf_comembership(a.ptr.data(), a.idx.data(), k.n, b.ptr.data(), b.idx.data(), k.m, columns,
                              static_cast<double>(k.trees), got.data(), threads);
            EXPECT_EQ(got, plain) << "n " << k.n << " m " << k.m << " trees " << k.trees << " threads " << threads;
        }
    }
}

TEST(LeafComembership, RefusesAColumnOutsideTheMatrix) {
    const std::vector<std::int64_t> ptr{0, 1}, good{0}, bad{3}, negative{-1};
    std::vector<float> out(1);
    for (const auto* idx : {&bad, &negative}) {
        EXPECT_THROW(leaf_comembership(ptr.data(), idx->data(), 1, ptr.data(), good.data(), 1, 3, 1.0, out.data()),
                     std::invalid_argument);
        EXPECT_THROW(leaf_comembership(ptr.data(), good.data(), 1, ptr.data(), idx->data(), 1, 3, 1.0, out.data()),
                     std::invalid_argument);
    }
}

}  // namespace
