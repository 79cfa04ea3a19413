// Leaf-kernel neighbours: per-tree inverted indexes of reference rows' leaf
// ids, and for query rows the count of trees in which they share a leaf with
// each reference row, kept whole or cut to the k largest counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native {

// The reference rows of every leaf, tree by tree. For tree t the distinct
// leaf ids are keys[key_begin[t] .. key_begin[t + 1]) in ascending order;
// the rows of key j are members[starts[j] .. starts[j + 1]), ascending
// (members of tree t are stored after those of tree t - 1).
struct LeafIndex {
    std::size_t rows = 0;
    std::size_t trees = 0;
    std::vector<std::size_t> key_begin;
    std::vector<std::int64_t> keys;
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> members;
};

// Builds the index of `rows` reference rows from their leaf ids, row-major
// rows x trees. Trees are dealt out to `threads` threads (0: one per
// processor). More than 2^32 - 1 rows throw std::invalid_argument.
LeafIndex build_leaf_index(const std::int64_t* ids, std::size_t rows, std::size_t trees, unsigned threads = 0);

// out[q * index.rows + r] = number of trees t with ids[q * trees + t] equal to
// the leaf of reference row r in tree t (as a double), for the n_query query
// rows (row-major, index.trees columns). Query rows over threads.
void leaf_counts(const LeafIndex& index, const std::int64_t* ids, std::size_t n_query, double* out,
                 unsigned threads = 0);

// For every query row the k = min(k, index.rows) reference rows with the
// largest shared-leaf counts, the counts non-increasing along the row and
// equal counts in ascending reference row: idx[q * k + j] is the row and
// kernel[q * k + j] its count divided by `scale` (in double). Rows that
// share no leaf fill the tail when fewer than k rows share one. Memory per
// thread is one count per reference row; no query x reference matrix is
// formed. Query rows over threads; the result does not depend on the
// thread count.
void leaf_topk(const LeafIndex& index, const std::int64_t* ids, std::size_t n_query, std::size_t k, double scale,
               std::int64_t* idx, double* kernel, unsigned threads = 0);

// For every row of a dense rows x cols matrix (row-major) the k = min(k,
// cols) largest values and their columns, largest first, equal values in
// ascending column; NaN ranks below every number. A linear-time selection
// per row, then a sort of the k kept. Rows over threads.
void topk_rows(const double* values, std::size_t rows, std::size_t cols, std::size_t k, std::int64_t* idx,
               double* out, unsigned threads = 0);

// The Gram matrix Z^T Z of one-hot leaf rows: cols is rows x trees
// (row-major) of leaf columns in [0, leaves), tree t's columns forming one
// block; out (leaves x leaves, row-major, zeroed here) gets at (a, b) the
// number of rows in both leaf a and leaf b. Trees are dealt out to threads
// (the rows of G in tree t's block are written by one thread only), so the
// counts do not depend on the thread count. A column outside [0, leaves)
// throws std::invalid_argument.
void leaf_gram(const std::int64_t* cols, std::size_t rows, std::size_t trees, std::size_t leaves, double* out,
               unsigned threads = 0);

// The plain reference: per query row and tree, compares the query's leaf id
// with every reference row's, adding 1 where equal (row-major out).
void leaf_counts_naive(const std::int64_t* ref_ids, std::size_t rows, const std::int64_t* ids, std::size_t n_query,
                       std::size_t trees, double* out);

}  // namespace qv::native
