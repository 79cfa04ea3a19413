// The segment kernels declared in slicing.hpp and their plain references.
#include "native/slicing.hpp"

#include "native/lanes.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#pragma GCC diagnostic ignored "-Wpsabi"  // lane values never cross a call (lanes.hpp)

namespace qv::native {

namespace {

// Below these sizes a block costs less than starting a thread.
constexpr std::size_t kMinCodeBlock = std::size_t{1} << 15;
constexpr std::size_t kMinSortBlock = std::size_t{1} << 16;

bool is_nan(double v) { return std::isnan(v); }
bool is_nan(std::int64_t) { return false; }

// True when the edges ascend (repeats allowed) and hold no NaN: then the
// count of edges <= v is the position of the first edge above v.
template <class T>
bool searchable(const T* inner, std::size_t m) {
    for (std::size_t k = 0; k < m; ++k)
        if (is_nan(inner[k]) || (k > 0 && inner[k] < inner[k - 1])) return false;
    return true;
}

template <class T>
std::int64_t count_at_or_below(const T* inner, std::size_t m, T v) {
    if (is_nan(v)) return static_cast<std::int64_t>(m);
    std::int64_t c = 0;
    for (std::size_t k = 0; k < m; ++k) c += inner[k] <= v;
    return c;
}

// Up to this many ascending inner edges, a value's code is counted over
// the edges, branch-free, instead of a binary search per value.
constexpr std::size_t kMaxCountedEdges = 32;

// The count of edges e with !(v < e) for every value: the first edge
// above v when the edges ascend, and every edge for a NaN value. Values go
// four lane groups at a time, each group's counts kept in registers over
// all the edges (a lane comparison is -1 where it holds, so subtracting
// its complement adds 1); the tail is counted one value at a time.
template <class V>
[[gnu::always_inline]] inline void counted_codes(const double* values, std::size_t n, const double* inner,
                                                 std::size_t m, std::int64_t* codes) {
    using I = lanes::Ints<V>;
    constexpr std::size_t W = lanes::kWidth<V>;
    std::size_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        const V x0 = lanes::load<V>(values + i), x1 = lanes::load<V>(values + i + W);
        const V x2 = lanes::load<V>(values + i + 2 * W), x3 = lanes::load<V>(values + i + 3 * W);
        I c0{}, c1{}, c2{}, c3{};
        for (std::size_t k = 0; k < m; ++k) {
            const V e = lanes::splat<V>(inner[k]);
            c0 -= ~(I)(x0 < e);
            c1 -= ~(I)(x1 < e);
            c2 -= ~(I)(x2 < e);
            c3 -= ~(I)(x3 < e);
        }
        std::memcpy(codes + i, &c0, sizeof c0);
        std::memcpy(codes + i + W, &c1, sizeof c1);
        std::memcpy(codes + i + 2 * W, &c2, sizeof c2);
        std::memcpy(codes + i + 3 * W, &c3, sizeof c3);
    }
    for (; i < n; ++i) {
        std::int64_t c = 0;
        for (std::size_t k = 0; k < m; ++k) c += !(values[i] < inner[k]);
        codes[i] = c;
    }
}

void counted_baseline(const double* values, std::size_t n, const double* inner, std::size_t m,
                      std::int64_t* codes) {
    counted_codes<lanes::f64x2>(values, n, inner, m, codes);
}

QV_WIDE_LANES void counted_wide(const double* values, std::size_t n, const double* inner, std::size_t m,
                                std::int64_t* codes) {
    counted_codes<lanes::Wide>(values, n, inner, m, codes);
}

void counted_block(const double* values, std::size_t n, const double* inner, std::size_t m, std::int64_t* codes,
                   Lanes choice) {
    (use_wide_lanes(choice) ? counted_wide : counted_baseline)(values, n, inner, m, codes);
}

// Dates (signed counts) are counted one value at a time.
void counted_block(const std::int64_t* values, std::size_t n, const std::int64_t* inner, std::size_t m,
                   std::int64_t* codes, Lanes) {
    std::fill(codes, codes + n, std::int64_t{0});
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t e = inner[k];
        for (std::size_t i = 0; i < n; ++i) codes[i] += !(values[i] < e);
    }
}

template <class T>
void codes_of(const T* values, std::size_t n, const T* inner, std::size_t m, std::int64_t* codes, unsigned threads,
              Lanes choice) {
    const bool search = searchable(inner, m);
    parallel_for(n, threads, kMinCodeBlock, [&](std::size_t begin, std::size_t end) {
        if (search && m <= kMaxCountedEdges) {
            counted_block(values + begin, end - begin, inner, m, codes + begin, choice);
            return;
        }
        for (std::size_t i = begin; i < end; ++i) {
            const T v = values[i];
            if (is_nan(v))
                codes[i] = static_cast<std::int64_t>(m);
            else if (search)
                codes[i] = std::upper_bound(inner, inner + m, v) - inner;
            else
                codes[i] = count_at_or_below(inner, m, v);
        }
    });
}

// The smallest and largest value of v[0, n) in lanes: each lane keeps
// its own extremes (a NaN never replaces one, as no comparison with it
// holds) and whether it saw a value; the lanes are then folded and the tail
// read one value at a time.
template <class V>
[[gnu::always_inline]] inline bool lane_range(const double* v, std::size_t n, double& lo, double& hi) {
    using I = lanes::Ints<V>;
    constexpr std::size_t W = lanes::kWidth<V>;
    V low = lanes::splat<V>(INFINITY), high = lanes::splat<V>(-INFINITY);
    I seen{};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        const V x = lanes::load<V>(v + i);
        const I below = x < low, above = high < x;
        low = (V)(((I)x & below) | ((I)low & ~below));
        high = (V)(((I)x & above) | ((I)high & ~above));
        seen |= (I)(x == x);
    }
    bool any = false;
    for (std::size_t l = 0; l < W; ++l) {
        any = any || seen[l] != 0;
        lo = low[l] < lo ? low[l] : lo;
        hi = hi < high[l] ? high[l] : hi;
    }
    for (; i < n; ++i) {
        const double x = v[i];
        if (std::isnan(x)) continue;
        any = true;
        lo = x < lo ? x : lo;
        hi = hi < x ? x : hi;
    }
    return any;
}

bool range_baseline(const double* v, std::size_t n, double& lo, double& hi) {
    return lane_range<lanes::f64x2>(v, n, lo, hi);
}

QV_WIDE_LANES bool range_wide(const double* v, std::size_t n, double& lo, double& hi) {
    return lane_range<lanes::Wide>(v, n, lo, hi);
}

// Rows are counted and placed in B blocks of consecutive rows. B stays
// small enough that the B * S per-block counts weigh no more than the rows
// themselves. The blocks form runs of up to kInterleave consecutive
// blocks, one run per thread, and a thread walks the blocks of its run in
// step: each block updates counts of its own, so the update of one row
// need not wait for the previous row's update of the same count.
constexpr std::size_t kInterleave = 4;

struct Blocks {
    std::size_t n, count, per_block, per_run;

    Blocks(std::size_t rows, std::size_t segments, unsigned threads) : n(rows) {
        const std::size_t S = std::max<std::size_t>(segments, 1);
        std::size_t runs = std::min<std::size_t>(thread_count(threads), n / kMinSortBlock);
        runs = std::max<std::size_t>(1, std::min(runs, n / S));
        per_run = std::clamp<std::size_t>(n / (runs * S), 1, kInterleave);
        count = runs * per_run;
        per_block = (n + count - 1) / count;
    }
    std::size_t runs() const { return count / per_run; }
    std::size_t begin(std::size_t b) const { return std::min(n, b * per_block); }
    std::size_t end(std::size_t b) const { return std::min(n, (b + 1) * per_block); }
};

// row(slots + b * S, i) for every row i of every block b of run r (`slots`:
// S counts per block): a full run's blocks in step up to the length of its
// last (shortest) block, then the rest of each block in order; a short run
// block by block.
template <class Row>
void walk_run(const Blocks& blocks, std::size_t r, std::int64_t* slots, std::size_t S, const Row& row) {
    const std::size_t first = r * blocks.per_run;
    std::size_t done = 0;
    if (blocks.per_run == kInterleave) {
        const std::size_t b0 = blocks.begin(first), b1 = blocks.begin(first + 1), b2 = blocks.begin(first + 2),
                          b3 = blocks.begin(first + 3);
        std::int64_t *s0 = slots + first * S, *s1 = s0 + S, *s2 = s1 + S, *s3 = s2 + S;
        done = blocks.end(first + 3) - b3;
        for (std::size_t k = 0; k < done; ++k) {
            row(s0, b0 + k);
            row(s1, b1 + k);
            row(s2, b2 + k);
            row(s3, b3 + k);
        }
    }
    for (std::size_t b = first; b < first + blocks.per_run; ++b)
        for (std::size_t i = blocks.begin(b) + done; i < blocks.end(b); ++i) row(slots + b * S, i);
}

// Pass one of the counting sort: hist[b * S + s] is the number of rows of
// block b in segment s. code_of(i) is the segment of row i, or any value
// outside [0, S) for none.
template <class CodeOf>
std::vector<std::int64_t> block_counts(CodeOf code_of, const Blocks& blocks, std::size_t S, unsigned threads) {
    std::vector<std::int64_t> hist(blocks.count * S, 0);
    std::int64_t* counts = hist.data();
    parallel_for(blocks.runs(), threads, 1, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r)
            walk_run(blocks, r, counts, S, [code_of, S](std::int64_t* count, std::size_t i) {
                const std::int64_t c = code_of(i);
                if (c >= 0 && static_cast<std::uint64_t>(c) < S) ++count[c];
            });
    });
    return hist;
}

// The counting sort behind group_rows and group_rows_2d. After pass one, a
// serial prefix turns the counts into each block's first slot per segment,
// segment by segment and within a segment block by block; pass two lets each
// block place its rows from those slots. Blocks never share a slot, and
// earlier blocks hold earlier slots of every segment, so each segment lists
// its rows in ascending order.
template <class CodeOf>
std::size_t counting_sort(CodeOf code_of, std::size_t n, std::size_t S, std::int64_t* offsets, std::int64_t* rows,
                          unsigned threads) {
    const Blocks blocks(n, S, threads);
    std::vector<std::int64_t> slot = block_counts(code_of, blocks, S, threads);

    std::int64_t total = 0;
    for (std::size_t s = 0; s < S; ++s) {
        offsets[s] = total;
        for (std::size_t b = 0; b < blocks.count; ++b) {
            const std::int64_t c = slot[b * S + s];
            slot[b * S + s] = total;
            total += c;
        }
    }
    offsets[S] = total;

    std::int64_t* next = slot.data();
    parallel_for(blocks.runs(), threads, 1, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r)
            walk_run(blocks, r, next, S, [code_of, rows, S](std::int64_t* slot, std::size_t i) {
                const std::int64_t c = code_of(i);
                if (c >= 0 && static_cast<std::uint64_t>(c) < S) rows[slot[c]++] = static_cast<std::int64_t>(i);
            });
    });
    return static_cast<std::size_t>(total);
}

template <class T>
void naive_codes(const T* values, std::size_t n, const T* inner, std::size_t m, std::int64_t* codes) {
    for (std::size_t i = 0; i < n; ++i) codes[i] = count_at_or_below(inner, m, values[i]);
}

}  // namespace

void edge_codes(const double* values, std::size_t n, const double* inner, std::size_t n_inner, std::int64_t* codes,
                unsigned threads, Lanes lanes) {
    codes_of(values, n, inner, n_inner, codes, threads, lanes);
}

void edge_codes(const std::int64_t* values, std::size_t n, const std::int64_t* inner, std::size_t n_inner,
                std::int64_t* codes, unsigned threads) {
    codes_of(values, n, inner, n_inner, codes, threads, Lanes::Baseline);
}

bool value_range(const double* values, std::size_t n, double& lo, double& hi, Lanes lanes) {
    lo = INFINITY;
    hi = -INFINITY;
    const bool any = (use_wide_lanes(lanes) ? range_wide : range_baseline)(values, n, lo, hi);
    if (lo != 0 && hi != 0) return any;
    // An extreme at zero is the first zero in row order, as an in-order
    // min or max keeps the first of equal values; the lanes may have kept
    // the other sign. A zero extreme means a zero is there to find.
    const double first_zero = *std::find(values, values + n, 0.0);
    if (lo == 0) lo = first_zero;
    if (hi == 0) hi = first_zero;
    return any;
}

void count_rows(const std::int64_t* codes, std::size_t n, std::size_t n_segments, std::int64_t* counts,
                unsigned threads) {
    const Blocks blocks(n, n_segments, threads);
    const std::vector<std::int64_t> hist =
        block_counts([codes](std::size_t i) { return codes[i]; }, blocks, n_segments, threads);
    for (std::size_t s = 0; s < n_segments; ++s) {
        std::int64_t total = 0;
        for (std::size_t b = 0; b < blocks.count; ++b) total += hist[b * n_segments + s];
        counts[s] = total;
    }
}

std::size_t group_rows(const std::int64_t* codes, std::size_t n, std::size_t n_segments, std::int64_t* offsets,
                       std::int64_t* rows, unsigned threads) {
    return counting_sort([codes](std::size_t i) { return codes[i]; }, n, n_segments, offsets, rows, threads);
}

std::size_t group_rows_2d(const std::int64_t* codes1, const std::int64_t* codes2, std::size_t n, std::size_t n1,
                          std::size_t n2, std::int64_t* offsets, std::int64_t* rows, unsigned threads) {
    if (n2 != 0 && n1 > (std::numeric_limits<std::size_t>::max() - 1) / n2)
        throw std::length_error("group_rows_2d: the number of cells overflows");
    const auto a_end = static_cast<std::int64_t>(n1), b_end = static_cast<std::int64_t>(n2);
    auto cell = [=](std::size_t i) -> std::int64_t {
        const std::int64_t a = codes1[i], b = codes2[i];
        if (a < 0 || a >= a_end || b < 0 || b >= b_end) return -1;
        return a * b_end + b;
    };
    return counting_sort(cell, n, n1 * n2, offsets, rows, threads);
}

void edge_codes_naive(const double* values, std::size_t n, const double* inner, std::size_t n_inner,
                      std::int64_t* codes) {
    naive_codes(values, n, inner, n_inner, codes);
}

void edge_codes_naive(const std::int64_t* values, std::size_t n, const std::int64_t* inner, std::size_t n_inner,
                      std::int64_t* codes) {
    naive_codes(values, n, inner, n_inner, codes);
}

std::size_t group_rows_naive(const std::int64_t* codes, std::size_t n, std::size_t n_segments, std::int64_t* offsets,
                             std::int64_t* rows) {
    std::int64_t placed = 0;
    for (std::size_t s = 0; s < n_segments; ++s) {
        offsets[s] = placed;
        for (std::size_t i = 0; i < n; ++i)
            if (codes[i] == static_cast<std::int64_t>(s)) rows[placed++] = static_cast<std::int64_t>(i);
    }
    offsets[n_segments] = placed;
    return static_cast<std::size_t>(placed);
}

}  // namespace qv::native
