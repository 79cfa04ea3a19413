// Leaf routing through dense id-to-index tables, and the per-leaf mask
// reference it is checked against.
#include "native/leaf_routing.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace qv::native {

// Turns raw leaf ids into sequential indices with one dense array per tree, so that a lookup costs
// one bounds check and one read. Slots no id claims hold -1, so gaps, negative ids and ids past
// the end all end up as unmapped in the routing loop. When an id is listed twice the last pair
// wins, and the mask loop resolves duplicates the same way. An empty id list gives an empty table,
// in which each lookup misses.
LeafTable leaf_table(const std::vector<std::int64_t>& raw_ids, const std::vector<std::int64_t>& seq_indices) {
    if (raw_ids.size() != seq_indices.size()) throw std::invalid_argument("leaf_table: ids and indices differ in length");
    std::int64_t largest = -1;
    for (std::int64_t id : raw_ids) {
        if (id < 0) throw std::invalid_argument("leaf_table: negative leaf id");
        largest = std::max(largest, id);
    }
    LeafTable table(static_cast<std::size_t>(largest + 1), -1);
    for (std::size_t k = 0; k < raw_ids.size(); ++k) table[static_cast<std::size_t>(raw_ids[k])] = seq_indices[k];
    return table;
}

RoutingFault route_leaves(const std::int64_t* ids, std::size_t rows, std::size_t id_cols,
                          const std::vector<LeafTable>& tables, std::size_t n_trees, std::int64_t* out,
                          unsigned threads) {
    RoutingFault first;
    std::mutex guard;
    // Each block writes only its own rows of out, so the lock is needed for the shared fault
    // alone.
    parallel_for(rows, threads, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t* row_ids = ids + i * id_cols;
            std::int64_t* row_out = out + i * n_trees;
            for (std::size_t t = 0; t < n_trees; ++t) {
                const std::int64_t id = row_ids[t];
                const LeafTable& table = tables[t];
                const std::int64_t seq =
                    (id >= 0 && static_cast<std::size_t>(id) < table.size()) ? table[static_cast<std::size_t>(id)] : -1;
                if (seq >= 0) {
                    row_out[t] = seq;
                    continue;
                }
                std::lock_guard<std::mutex> lock(guard);
                // Blocks finish in no fixed order, so a fault at row 9000 may be recorded first
                // and must give way to one at row 120. No two blocks share a row, and the scan
                // over t already meets the lowest tree first.
                if (!first.found || i < first.row) first = {true, i, t, id};
                return;  // later rows of this block cannot be lower
            }
        }
    });
    return first;
}

void route_leaves_masks(const std::int64_t* ids, std::size_t rows, std::size_t id_cols,
                        const std::vector<std::vector<std::int64_t>>& raw_ids,
                        const std::vector<std::vector<std::int64_t>>& seq_indices, std::size_t n_trees,
                        std::int64_t* out) {
    std::fill(out, out + rows * n_trees, 0);
    // The cost is rows times the total number of leaves, against one lookup per row and tree with
    // the tables.
    for (std::size_t t = 0; t < n_trees; ++t)
        for (std::size_t k = 0; k < raw_ids[t].size(); ++k)
            for (std::size_t i = 0; i < rows; ++i)
                if (ids[i * id_cols + t] == raw_ids[t][k]) out[i * n_trees + t] = seq_indices[t][k];
}

}  // namespace qv::native
