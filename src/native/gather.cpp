// Row gathers into a row-major table (see gather.hpp).
#include "native/gather.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "native/parallel.hpp"

namespace qv::native {

namespace {

std::int64_t position(const GatherRows& rows, std::size_t i) {
    std::int64_t v;
    std::memcpy(&v, rows.at + static_cast<std::ptrdiff_t>(i) * rows.step, sizeof v);
    return v;
}

// The row of position i (a negative position counted from the end), or -1
// for a position outside [-n, n): v is within them when v + n, as an
// unsigned number, is below 2n. One test per row, which the branch
// predictor learns, in the pass that copies the row.
std::ptrdiff_t row_at(const GatherRows& rows, std::size_t i, std::int64_t n) {
    const std::int64_t v = position(rows, i);
    const auto span = 2 * static_cast<std::uint64_t>(n);
    if (static_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(n) >= span) return -1;
    return static_cast<std::ptrdiff_t>(v < 0 ? v + n : v);
}

// Rows [begin, end) of every column, the row of `begin` written at `out`,
// row by row and a cell from each column: the table is written in order
// and the columns are read as so many forward streams, which the
// processor's prefetchers follow (copying a tile of rows one column at a
// time measured up to twice as slow). W: the item size when it is one of
// the common ones, 0 for any other (`size`). False at the first position
// out of range.
template <std::size_t W>
bool cells(const GatherColumn* columns, std::size_t k, std::size_t size, const GatherRows& rows, std::int64_t n,
           std::size_t begin, std::size_t end, char* out) {
    const std::size_t bytes = W ? W : size;
    if (k == 1) {
        const GatherColumn column = columns[0];
        for (std::size_t i = begin; i < end; ++i, out += bytes) {
            const std::ptrdiff_t row = row_at(rows, i, n);
            if (row < 0) return false;
            std::memcpy(out, column.base + row * column.stride, bytes);
        }
        return true;
    }
    bool one_stride = true;
    for (std::size_t c = 1; c < k; ++c) one_stride = one_stride && columns[c].stride == columns[0].stride;
    if (one_stride) {
        // One offset per row serves every column (a frame's block of columns).
        const std::ptrdiff_t stride = columns[0].stride;
        for (std::size_t i = begin; i < end; ++i) {
            const std::ptrdiff_t row = row_at(rows, i, n);
            if (row < 0) return false;
            const std::ptrdiff_t offset = row * stride;
            for (std::size_t c = 0; c < k; ++c, out += bytes) std::memcpy(out, columns[c].base + offset, bytes);
        }
        return true;
    }
    for (std::size_t i = begin; i < end; ++i) {
        const std::ptrdiff_t row = row_at(rows, i, n);
        if (row < 0) return false;
        for (std::size_t c = 0; c < k; ++c, out += bytes)
            std::memcpy(out, columns[c].base + row * columns[c].stride, bytes);
    }
    return true;
}

// Columns side by side in one row-major table: a row's cells are one run.
bool side_by_side(const GatherColumn* columns, std::size_t k, std::size_t size) {
    if (k < 2) return false;
    for (std::size_t c = 1; c < k; ++c)
        if (columns[c].stride != columns[0].stride ||
            columns[c].base != columns[0].base + static_cast<std::ptrdiff_t>(c * size))
            return false;
    return true;
}

bool runs(const GatherColumn& first, std::size_t run, const GatherRows& rows, std::int64_t n, std::size_t begin,
          std::size_t end, char* out) {
    for (std::size_t i = begin; i < end; ++i, out += run) {
        const std::ptrdiff_t row = row_at(rows, i, n);
        if (row < 0) return false;
        std::memcpy(out, first.base + row * first.stride, run);
    }
    return true;
}

bool block(const GatherColumn* columns, std::size_t k, std::size_t item_size, bool one_run, const GatherRows& rows,
           std::int64_t n, std::size_t begin, std::size_t end, char* out) {
    if (one_run) return runs(columns[0], k * item_size, rows, n, begin, end, out);
    switch (item_size) {
        case 1: return cells<1>(columns, k, item_size, rows, n, begin, end, out);
        case 2: return cells<2>(columns, k, item_size, rows, n, begin, end, out);
        case 4: return cells<4>(columns, k, item_size, rows, n, begin, end, out);
        case 8: return cells<8>(columns, k, item_size, rows, n, begin, end, out);
        case 16: return cells<16>(columns, k, item_size, rows, n, begin, end, out);
        default: return cells<0>(columns, k, item_size, rows, n, begin, end, out);
    }
}

}  // namespace

bool gather_rows(const GatherColumn* columns, std::size_t k, std::size_t item_size, const GatherRows& rows,
                 std::int64_t n, char* out, unsigned threads, std::size_t bytes_per_thread) {
    if (k == 0 || rows.count == 0 || item_size == 0) return true;
    if (n <= 0) return false;
    const std::size_t row_bytes = k * item_size;
    const std::size_t min_rows = std::max<std::size_t>(1, bytes_per_thread / row_bytes);
    const bool one_run = side_by_side(columns, k, item_size);
    std::atomic<bool> inside{true};
    parallel_for(rows.count, threads, min_rows, [&](std::size_t begin, std::size_t end) {
        if (!block(columns, k, item_size, one_run, rows, n, begin, end, out + begin * row_bytes))
            inside.store(false, std::memory_order_relaxed);
    });
    return inside.load();
}

void copy_table(const char* from, char* to, std::size_t bytes, unsigned threads, std::size_t bytes_per_thread) {
    if (bytes == 0) return;
    parallel_for(bytes, threads, std::max<std::size_t>(1, bytes_per_thread),
                 [&](std::size_t begin, std::size_t end) { std::memcpy(to + begin, from + begin, end - begin); });
}

void gather_rows_naive(const GatherColumn* columns, std::size_t k, std::size_t item_size, const GatherRows& rows,
                       std::int64_t n, char* out) {
    for (std::size_t i = 0; i < rows.count; ++i) {
        std::int64_t v = position(rows, i);
        if (v < 0) v += n;
        for (std::size_t c = 0; c < k; ++c) {
            const char* item = columns[c].base + static_cast<std::ptrdiff_t>(v) * columns[c].stride;
            for (std::size_t b = 0; b < item_size; ++b) *out++ = item[b];
        }
    }
}

}  // namespace qv::native
