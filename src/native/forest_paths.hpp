// Decision-path sums of fitted decision trees read from leaf ids: every
// node's gain, each node's root-to-node cumulative gain, and per row the sum
// over the trees of the cumulative gain of the leaf it reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native {

// The node arrays of one fitted tree, all of `n_nodes` entries, numbered
// with the root at 0: the weighted row count and impurity of each node, the
// two children (-1 at a leaf) and the feature split on (negative at a leaf).
// The arrays are read in place and must outlive the call.
struct TreeNodes {
    const double* weight = nullptr;
    const double* impurity = nullptr;
    const std::int64_t* left = nullptr;
    const std::int64_t* right = nullptr;
    const std::int64_t* feature = nullptr;
    std::size_t n_nodes = 0;
};

// gain[t] = weight[t] * impurity[t] - weight[L] * impurity[L] - weight[R] * impurity[R]
// at every internal node t (both children present), 0 at a leaf; nothing is
// clipped or divided. Throws std::out_of_range for a child outside the tree.
void node_gains(const TreeNodes& tree, double* gain);

// Each node's root-to-node sum of `gain` (root and node included), summed
// from the root downwards, so a leaf's entry equals the sum over its
// decision path taken in path order. Walks the tree from the root with a
// stack (no assumption on node numbering); a node no path reaches keeps 0.
void cumulative_gains(const TreeNodes& tree, const double* gain, double* cumulative);

// For rows 0 .. n_rows-1 and trees 0 .. T-1 (T = trees.size()):
//   scores[i] += sum over t, ascending, of cumulative_t[leaves[i * T + t]]
//   feature_sums[f] += sum over t, ascending, of the gains of tree t's
//                      internal nodes that split on f (f < n_features)
// `leaves` is the row-major n_rows x T leaf-id matrix a forest's apply gives.
// Gains and cumulative gains are computed tree by tree on up to `threads`
// threads (0: one per processor the process may run on), then the rows are
// summed on blocks of rows; every sum runs in a fixed order, so the result is
// the same on any thread count. Throws std::out_of_range for a leaf id or a
// child outside its tree. Needs no Python: call it with the GIL released.
void add_path_gain_sums(const std::vector<TreeNodes>& trees, const std::int64_t* leaves, std::size_t n_rows,
                        double* scores, double* feature_sums, std::size_t n_features, unsigned threads = 0);

}  // namespace qv::native
