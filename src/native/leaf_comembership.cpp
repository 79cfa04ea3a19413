// Leaf co-membership counts of two sparse membership matrices
// (leaf_comembership.hpp).
#include "native/leaf_comembership.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "native/parallel.hpp"

namespace qv::native {

namespace {

// Rows of B per column, ascending: the transpose of B's compressed rows.
struct ColumnIndex {
    std::vector<std::size_t> start;  // columns + 1 offsets into rows
    std::vector<std::uint32_t> rows;
};

// The negative test comes first, so the cast to an unsigned type in the second test only ever sees
// values of 0 or more.
void check_column(std::int64_t c, std::size_t columns) {
    if (c < 0 || static_cast<std::size_t>(c) >= columns)
        throw std::invalid_argument("leaf_comembership: a column index lies outside the membership matrix");
}

// A counting sort by column that reads `idx` from position 0 up to ptr[m]. With 3 columns and B's
// rows {0, 2} and {2}, start becomes 0, 1, 1, 3 and rows becomes 0, 0, 1.
ColumnIndex invert(const std::int64_t* ptr, const std::int64_t* idx, std::size_t m, std::size_t columns) {
    ColumnIndex out;
    out.start.assign(columns + 1, 0);
    const auto nnz = static_cast<std::size_t>(ptr[m]);
    for (std::size_t p = 0; p < nnz; ++p) {
        check_column(idx[p], columns);
        // Counted one place up, so that the running sum leaves start[c] at the first entry of
        // column c.
        ++out.start[static_cast<std::size_t>(idx[p]) + 1];
    }
    for (std::size_t c = 0; c < columns; ++c) out.start[c + 1] += out.start[c];
    out.rows.resize(nnz);
    // A moving copy of the offsets, since `start` itself must keep the column bounds for the
    // lookups.
    std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
    // Rows are visited in ascending order, which keeps them ascending within a column; the first
    // pass has already checked the indexes used here.
    for (std::size_t j = 0; j < m; ++j)
        for (auto p = ptr[j]; p < ptr[j + 1]; ++p) out.rows[fill[static_cast<std::size_t>(idx[p])]++] = static_cast<std::uint32_t>(j);
    return out;
}

}  // namespace

void leaf_comembership(const std::int64_t* a_ptr, const std::int64_t* a_idx, std::size_t n, const std::int64_t* b_ptr,
                       const std::int64_t* b_idx, std::size_t m, std::size_t columns, double trees, float* out,
                       unsigned threads) {
    // Row numbers of B are stored in 32 bits.
    if (m > std::size_t{0xFFFFFFFFu}) throw std::invalid_argument("leaf_comembership: too many rows in B");
    const ColumnIndex index = invert(b_ptr, b_idx, m, columns);
    // A row costs about m writes plus its shared triples; 2^16 outweigh a thread start.
    const std::size_t min_block = std::max<std::size_t>(1, (std::size_t{1} << 16) / (m + 1));
    parallel_for(n, threads, min_block, [&](std::size_t begin, std::size_t end) {
        // One counter per row of B, reused for the whole block and therefore cleared for each row
        // of A.
        std::vector<std::uint32_t> count(m);
        for (std::size_t i = begin; i < end; ++i) {
            std::fill(count.begin(), count.end(), 0u);
            for (auto p = a_ptr[i]; p < a_ptr[i + 1]; ++p) {
                // Must come before the index is read: c + 1 has to stay within `start`.
                check_column(a_idx[p], columns);
                const auto c = static_cast<std::size_t>(a_idx[p]);
                for (std::size_t q = index.start[c]; q < index.start[c + 1]; ++q) ++count[index.rows[q]];
            }
            float* dest = out + i * m;
            for (std::size_t j = 0; j < m; ++j) dest[j] = static_cast<float>(static_cast<double>(count[j]) / trees);
        }
    });
}

}  // namespace qv::native
