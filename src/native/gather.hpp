// Row gathers: the picked rows of several column arrays (any byte steps,
// one item size) copied into one new row-major table, as a frame's split
// read needs them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

// A column: the address of its row 0 and the byte step from one row to the
// next (any sign; 0 repeats one item).
struct GatherColumn {
    const char* base;
    std::ptrdiff_t stride;
};

// The picked rows: `count` int64 positions, the first at `at` and each next
// `step` bytes further (any sign; unaligned is fine). A negative position
// counts from the end of the columns' `n` rows, as numpy's indexing does.
struct GatherRows {
    const char* at;
    std::ptrdiff_t step;
    std::size_t count;
};

// Each thread copies at least this many bytes, but the one that copies the
// last rows: a copy of at most this many stays on the caller's thread, a
// larger one starts a second thread for the rows past the first block.
// Measured on 20 float64 columns of 100,000 rows, caches cold, into a new
// table: a thread pays for its start (about 30 us) well at 12.8 MB (80,000
// rows, 1.8 ms on one thread, about 1.0-1.3 ms on two); at 3.2 MB (20,000
// rows, 0.36 ms) it saves 0.1 ms while the other core is idle but costs
// 0.05 ms when that core is busy, and below about 1.5 MB it never pays.
inline constexpr std::size_t kGatherBytesPerThread = std::size_t{2} << 20;

// out[(i * k + c) * item_size ...] = the item_size bytes of column c at the
// row of position i (n added to a negative one), for every i < rows.count
// and c < k: row-major, each row's cells in column order. Columns side by
// side in one row-major table (equal steps, column c item_size * c bytes
// after column 0) copy each row's run of cells at once. Returns false when
// some position lies outside [-n, n): nothing is read at it, and `out` then
// holds no table (rows before it, or in other blocks, may be written).
//
// Rows are split into blocks of at least `bytes_per_thread` bytes of output
// and dealt out to up to `threads` threads (0: one per processor the process
// may run on) through parallel_for; a copy of one block runs on the
// caller's thread. Each thread writes its own rows, so the bytes do not
// depend on the thread count. Needs no Python: the caller keeps every array
// alive and may release the GIL.
bool gather_rows(const GatherColumn* columns, std::size_t k, std::size_t item_size, const GatherRows& rows,
                 std::int64_t n, char* out, unsigned threads = 0,
                 std::size_t bytes_per_thread = kGatherBytesPerThread);

// A plain copy moves a few MB in about the time a thread takes to start:
// measured on a kept split read of 20 float64 columns handed out, 3.2 MB
// (20,000 rows) copied in 0.11 ms on one thread, 0.04 ms slower on two,
// while 12.8 MB (80,000 rows, past the caches) took 1.55 ms on one and
// 1.1 ms on two. So a copy of at most this many bytes stays on the
// caller's thread.
inline constexpr std::size_t kCopyBytesPerThread = std::size_t{4} << 20;

// to[0, bytes) = from[0, bytes): a table copied whole (a kept split read
// handed out as the caller's own), in blocks of at least
// `bytes_per_thread` bytes dealt out to up to `threads` threads as for
// gather_rows. Needs no Python, as gather_rows.
void copy_table(const char* from, char* to, std::size_t bytes, unsigned threads = 0,
                std::size_t bytes_per_thread = kCopyBytesPerThread);

// The plain loop gather_rows is tested against: one item at a time, row by
// row, column by column; every position must be within [-n, n).
void gather_rows_naive(const GatherColumn* columns, std::size_t k, std::size_t item_size, const GatherRows& rows,
                       std::int64_t n, char* out);

}  // namespace qv::native
