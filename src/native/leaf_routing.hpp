// Leaf routing: the raw leaf ids that a library's leaf prediction reports,
// turned into sequential leaf indices through one dense table per tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native {

// One tree's table: seq[id] is the sequential index of raw leaf id `id`,
// or -1 where the tree has no leaf of that id.
using LeafTable = std::vector<std::int64_t>;

// Builds a tree's table from its (raw id, sequential index) pairs. Ids must
// be non-negative; the table is as long as the largest id plus one.
LeafTable leaf_table(const std::vector<std::int64_t>& raw_ids, const std::vector<std::int64_t>& seq_indices);

// The first raw id that no table maps (row-major order of the ids), if any.
struct RoutingFault {
    bool found = false;
    std::size_t row = 0;
    std::size_t tree = 0;
    std::int64_t id = 0;
};

// out[i * n_trees + t] = tables[t][ids[i * id_cols + t]] for every row i < rows
// and tree t < n_trees (n_trees <= tables.size() and <= id_cols). Rows are
// dealt out to `threads` threads (0: one per processor). An id that its
// tree's table does not map stops nothing but is reported: the fault of the
// lowest row, and in it the lowest tree; `out` is then not to be used.
RoutingFault route_leaves(const std::int64_t* ids, std::size_t rows, std::size_t id_cols,
                          const std::vector<LeafTable>& tables, std::size_t n_trees, std::int64_t* out,
                          unsigned threads);

// The per-leaf mask loop the table replaces: for each tree and each of its
// leaves, every row whose id equals the leaf's raw id gets the leaf's index;
// an unmapped id leaves 0. Kept as the reference for tests and benchmarks.
void route_leaves_masks(const std::int64_t* ids, std::size_t rows, std::size_t id_cols,
                        const std::vector<std::vector<std::int64_t>>& raw_ids,
                        const std::vector<std::vector<std::int64_t>>& seq_indices, std::size_t n_trees,
                        std::int64_t* out);

}  // namespace qv::native
