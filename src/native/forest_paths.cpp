// Decision-path sums of fitted decision trees from leaf ids (see forest_paths.hpp).
#include "native/forest_paths.hpp"

#include <stdexcept>

#include "native/parallel.hpp"

namespace qv::native {

namespace {

// The sign is tested before the cast, as the cast turns a negative id into a huge unsigned number.
// Callers run this before they index with an id, so a bad child or leaf throws instead of reading
// outside the arrays; with n_nodes 0 no id passes.
void check_node(std::int64_t node, std::size_t n_nodes, const char* what) {
    if (node < 0 || static_cast<std::size_t>(node) >= n_nodes)
        throw std::out_of_range(std::string(what) + " id " + std::to_string(node) + " outside a tree of " +
                                std::to_string(n_nodes) + " nodes");
}

// A node with a single -1 child counts as a leaf: its gain is 0 and the walk in cumulative_gains
// stops there.
bool internal(const TreeNodes& tree, std::size_t t) { return tree.left[t] != -1 && tree.right[t] != -1; }

}  // namespace

void node_gains(const TreeNodes& tree, double* gain) {
    for (std::size_t t = 0; t < tree.n_nodes; ++t) {
        gain[t] = 0.0;
        if (!internal(tree, t)) continue;
        const std::int64_t l = tree.left[t], r = tree.right[t];
        check_node(l, tree.n_nodes, "child");
        check_node(r, tree.n_nodes, "child");
        gain[t] = tree.weight[t] * tree.impurity[t] - tree.weight[l] * tree.impurity[l] -
                  tree.weight[r] * tree.impurity[r];
    }
}

void cumulative_gains(const TreeNodes& tree, const double* gain, double* cumulative) {
    for (std::size_t t = 0; t < tree.n_nodes; ++t) cumulative[t] = 0.0;
    if (tree.n_nodes == 0) return;
    std::vector<std::int64_t> stack{0};
    cumulative[0] = gain[0];
    while (!stack.empty()) {
        const std::int64_t t = stack.back();
        stack.pop_back();
        // A node's total is final before it is pushed, so its children can build on it in whatever
        // order the stack yields them. With gains 5 at the root, 3 at its left child and 0 at a
        // leaf below, the leaf ends at 5 + 3 + 0 = 8.
        if (!internal(tree, static_cast<std::size_t>(t))) continue;
        for (std::int64_t child : {tree.left[t], tree.right[t]}) {
            check_node(child, tree.n_nodes, "child");
            cumulative[child] = cumulative[t] + gain[child];
            stack.push_back(child);
        }
    }
}

void add_path_gain_sums(const std::vector<TreeNodes>& trees, const std::int64_t* leaves, std::size_t n_rows,
                        double* scores, double* feature_sums, std::size_t n_features, unsigned threads) {
    const std::size_t n_trees = trees.size();
    std::vector<std::size_t> offsets(n_trees + 1, 0);
    // Prefix sums give each tree its own slice of one flat array: trees of 3 and 5 nodes get
    // offsets 0, 3 and 8, and the last one is the total size.
    for (std::size_t t = 0; t < n_trees; ++t) offsets[t + 1] = offsets[t] + trees[t].n_nodes;
    std::vector<double> cumulative(offsets[n_trees]);
    // One row of feature totals per tree, so threads share no sum; the serial loop after the
    // parallel pass adds them in tree order, which fixes the rounding.
    std::vector<double> per_tree_features(n_trees * n_features, 0.0);

    parallel_for(n_trees, threads, 4, [&](std::size_t begin, std::size_t end) {
        std::vector<double> gain;
        for (std::size_t t = begin; t < end; ++t) {
            const TreeNodes& tree = trees[t];
            gain.assign(tree.n_nodes, 0.0);
            node_gains(tree, gain.data());
            cumulative_gains(tree, gain.data(), cumulative.data() + offsets[t]);
            double* features = per_tree_features.data() + t * n_features;
            for (std::size_t node = 0; node < tree.n_nodes; ++node) {
                const std::int64_t f = tree.feature[node];
                // A negative feature, as at a leaf, or one at n_features and above adds to no
                // total.
                if (f >= 0 && static_cast<std::size_t>(f) < n_features) features[f] += gain[node];
            }
        }
    });
    for (std::size_t t = 0; t < n_trees; ++t)
        for (std::size_t f = 0; f < n_features; ++f) feature_sums[f] += per_tree_features[t * n_features + f];

    // This pass starts once the cumulative slices are filled and only reads them; each row writes
    // its own score.
    parallel_for(n_rows, threads, 2048, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double sum = 0.0;
            for (std::size_t t = 0; t < n_trees; ++t) {
                const std::int64_t leaf = leaves[i * n_trees + t];
                check_node(leaf, trees[t].n_nodes, "leaf");
                sum += cumulative[offsets[t] + static_cast<std::size_t>(leaf)];
            }
            scores[i] += sum;
        }
    });
}

}  // namespace qv::native
