// Segments of the slicing engine: the segment number of every row under the
// bin-edge rule, and the rows of every segment (or of every cell of two
// features) in ascending order, gathered by one counting-sort pass.
#pragma once

#include "native/lanes.hpp"

#include <cstddef>
#include <cstdint>

namespace qv::native {

// Writes to codes[i] the segment number of values[i] under the bin-edge rule:
// the number of the `n_inner` inner edges that are less than or equal to the
// value. Bins are thus closed below and open above, a value on an edge
// belongs to the bin above it, and values below the first inner edge or at or
// above the last one fall into the first or the last bin (0 and n_inner).
// A NaN value counts as above every edge (n_inner); a NaN edge is never less
// than or equal to a value. Ascending inner edges without NaN take a binary
// search, any others the count itself, so the rule holds for edges in any
// order. The int64 form compares signed counts (nanoseconds of dates; the
// missing date, INT64_MIN, lies below every other value).
// Runs on up to `threads` threads (0: one per processor the process may run on) through
// parallel_for; short columns stay on the caller's thread. Needs no Python.
// Up to 32 ascending inner edges are counted in lanes of doubles (`lanes`:
// the widest the processor has, or the baseline build, which tests check).
void edge_codes(const double* values, std::size_t n, const double* inner, std::size_t n_inner, std::int64_t* codes,
                unsigned threads = 0, Lanes lanes = Lanes::Widest);
void edge_codes(const std::int64_t* values, std::size_t n, const std::int64_t* inner, std::size_t n_inner,
                std::int64_t* codes, unsigned threads = 0);

// The smallest and largest non-NaN value of values[0, n) into lo and hi, as
// std::min and std::max taken value by value from +inf and -inf give them
// (of equal values the first; so -0.0 or 0.0 as they come); false when
// every value is NaN (lo and hi then stay +inf and -inf). In lanes as
// edge_codes. Needs no Python.
bool value_range(const double* values, std::size_t n, double& lo, double& hi, Lanes lanes = Lanes::Widest);

// Counts the rows per segment: counts[s] (n_segments entries) is the number
// of rows i with codes[i] == s; a code outside [0, n_segments) counts
// nowhere. The first pass of group_rows, on the same blocks and threads.
void count_rows(const std::int64_t* codes, std::size_t n, std::size_t n_segments, std::int64_t* counts,
                unsigned threads = 0);

// Groups the rows 0 .. n-1 by their segment number codes[i], a counting sort:
// one pass counts the rows per segment, one places each row. A row whose code
// lies outside [0, n_segments) belongs to no segment. On return the rows of
// segment s are rows[offsets[s]] .. rows[offsets[s+1] - 1], in ascending
// order; offsets holds n_segments + 1 entries, rows room for n. Returns
// offsets[n_segments], the number of rows placed.
// Threads as for edge_codes: each thread counts and places one block of
// consecutive rows, so the order within a segment is the row order whatever
// the thread count. Throws std::bad_alloc when the per-block counts do not fit.
std::size_t group_rows(const std::int64_t* codes, std::size_t n, std::size_t n_segments, std::int64_t* offsets,
                       std::int64_t* rows, unsigned threads = 0);

// The same for the cells of two features: row i lies in cell
// codes1[i] * n2 + codes2[i] (row-major: every cell of segment 0 of the first
// feature, then those of segment 1, ...) when 0 <= codes1[i] < n1 and
// 0 <= codes2[i] < n2, and in no cell otherwise. offsets holds n1 * n2 + 1
// entries. Throws std::length_error when n1 * n2 overflows.
std::size_t group_rows_2d(const std::int64_t* codes1, const std::int64_t* codes2, std::size_t n, std::size_t n1,
                          std::size_t n2, std::int64_t* offsets, std::int64_t* rows, unsigned threads = 0);

// The plain references the kernels are tested against: the count of inner
// edges per value, and one equality mask over all rows per segment.
void edge_codes_naive(const double* values, std::size_t n, const double* inner, std::size_t n_inner,
                      std::int64_t* codes);
void edge_codes_naive(const std::int64_t* values, std::size_t n, const std::int64_t* inner, std::size_t n_inner,
                      std::int64_t* codes);
std::size_t group_rows_naive(const std::int64_t* codes, std::size_t n, std::size_t n_segments, std::int64_t* offsets,
                             std::int64_t* rows);

}  // namespace qv::native
