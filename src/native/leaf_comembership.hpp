// Leaf co-membership counts between two sparse one-hot leaf-membership
// matrices: the share of trees in which two rows reach the same seen leaf.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

// Two membership matrices in compressed-row form over `columns` leaf columns
// (row r of A holds the columns a_idx[a_ptr[r] .. a_ptr[r + 1]), likewise B).
// out[i * m + j] = float((number of entries column-equal between row i of A
// and row j of B) / trees), the division in double, for the n rows of A and
// the m rows of B. The counts come from an inverted index of B's columns, so
// the work is the shared (row, row, leaf) triples plus the n x m output.
// Rows of A are dealt out to up to `threads` threads (0: one per processor
// the process may run on); each output row is written by one thread, so the
// result does not depend on the thread count. A column index outside
// [0, columns) throws std::invalid_argument. Needs no Python.
void leaf_comembership(const std::int64_t* a_ptr, const std::int64_t* a_idx, std::size_t n, const std::int64_t* b_ptr,
                       const std::int64_t* b_idx, std::size_t m, std::size_t columns, double trees, float* out,
                       unsigned threads = 0);

}  // namespace qv::native
