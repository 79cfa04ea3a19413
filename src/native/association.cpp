// The association measures declared in association.hpp: the product that
// gives a whole Pearson or Spearman matrix, the column preparation and pair
// measures of Kendall and xi, and the categorical measures.
#include "native/association.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <new>
#include <unordered_map>

#ifdef __linux__
#include <sys/mman.h>
#endif

#pragma GCC diagnostic ignored "-Wpsabi"  // lane values never cross a call (lanes.hpp)

namespace qv::native::association {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN stays NaN; rounding past +-1 is clipped.
double clamp_unit(double r) { return std::isnan(r) ? r : std::min(1.0, std::max(-1.0, r)); }

// Items of a block together touch at least this many values: starting a
// thread costs tens of microseconds, a pass over a short column far less.
constexpr std::size_t kValuesPerBlock = std::size_t{1} << 16;

// Runs item(i) for i in [0, count) on up to `threads` threads, each block
// of items covering at least kValuesPerBlock values when one item touches
// `values_per_item`.
template <class Item>
void for_each_item(std::size_t count, std::size_t values_per_item, unsigned threads, Item&& item) {
    const std::size_t min_block = std::max<std::size_t>(1, kValuesPerBlock / std::max<std::size_t>(1, values_per_item));
    parallel_for(count, threads, min_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) item(i);
    });
}

// ------------------------------------------------------------ the columns

namespace ln = lanes;

// Room for doubles, each written before it is read. Large blocks are asked
// of Linux in huge pages, as numpy does for its arrays: faulting in a copy
// of a table 4 KB at a time costs as much as the copy.
struct Free {
    void operator()(double* p) const { std::free(p); }
};
using Doubles = std::unique_ptr<double[], Free>;

Doubles doubles(std::size_t n) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = std::max<std::size_t>(n * sizeof(double), 64);
    const std::size_t align = bytes >= 4 * kHuge ? kHuge : 64;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    Doubles p(static_cast<double*>(std::aligned_alloc(align, rounded)));
    if (!p) throw std::bad_alloc();
#ifdef __linux__
    if (align == kHuge) madvise(p.get(), rounded, MADV_HUGEPAGE);
#endif
    return p;
}

// Rows are taken in chunks of a fixed size, whatever the thread count, so
// that every sum runs in the same order on any number of threads.
constexpr std::size_t kChunkRows = 1024;
// The leading dimension of a chunk's copy: not a multiple of 512 doubles, so
// that its columns do not share cache sets.
constexpr std::size_t kChunkLd = kChunkRows + 8;

std::size_t chunk_count(std::size_t n_rows) { return (n_rows + kChunkRows - 1) / kChunkRows; }

// The centring and scaling of a column for Pearson: z = (x - mean) * scale.
struct Standard {
    double mean = 0.0, scale = 0.0;
};

// z = (x - mean) * scale in every lane, or x itself without a Standard.
template <class V>
[[gnu::always_inline]] inline V standardised(const V& x, const Standard* st) {
    return st ? (x - st->mean) * st->scale : x;
}

// Rows [r0, r1) of k adjacent columns of a C-order table (row r, column s
// at from[r * step + s]) into to[s * ld + r - r0], standardised by st[s]
// when st is given, a square of lanes at a time: W rows of W columns
// loaded, turned, and stored as W runs of W rows. The edges go value by
// value.
template <class V>
[[gnu::always_inline]] inline void turn_rows(const double* from, std::ptrdiff_t step, std::size_t r0, std::size_t r1,
                                             std::size_t k, double* to, std::size_t ld, const Standard* st) {
    constexpr std::size_t W = ln::kWidth<V>;
    auto put = [&](double* at, std::size_t s, const V& v) {
        ln::store(at + s * ld, standardised(v, st ? st + s : nullptr));
    };
    auto one = [&](double x, std::size_t s) { return st ? (x - st[s].mean) * st[s].scale : x; };
    std::size_t r = r0;
    for (; r + W <= r1; r += W) {
        const double* row = from + std::ptrdiff_t(r) * step;
        double* at = to + (r - r0);
        std::size_t s = 0;
        for (; s + W <= k; s += W) {
            if constexpr (W == 2) {
                const V a0 = ln::load<V>(row + s), a1 = ln::load<V>(row + step + s);
                put(at, s, __builtin_shufflevector(a0, a1, 0, 2));
                put(at, s + 1, __builtin_shufflevector(a0, a1, 1, 3));
            } else {
                const V a0 = ln::load<V>(row + s), a1 = ln::load<V>(row + step + s),
                        a2 = ln::load<V>(row + 2 * step + s), a3 = ln::load<V>(row + 3 * step + s);
                const V t0 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6),
                        t1 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
                const V t2 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6),
                        t3 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
                put(at, s, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
                put(at, s + 1, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
                put(at, s + 2, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
                put(at, s + 3, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
            }
        }
        for (; s < k; ++s)
            for (std::size_t u = 0; u < W; ++u)
                at[s * ld + u] = one(row[std::ptrdiff_t(u) * step + std::ptrdiff_t(s)], s);
    }
    for (; r < r1; ++r)
        for (std::size_t s = 0; s < k; ++s)
            to[s * ld + (r - r0)] = one(from[std::ptrdiff_t(r) * step + std::ptrdiff_t(s)], s);
}

// x[0..n) = (x - mean) * scale.
template <class V>
[[gnu::always_inline]] inline void standardise(double* x, std::size_t n, const Standard& st) {
    const std::size_t whole = n / ln::kWidth<V> * ln::kWidth<V>;
    for (std::size_t i = 0; i < whole; i += ln::kWidth<V>) ln::store(x + i, standardised(ln::load<V>(x + i), &st));
    for (std::size_t i = whole; i < n; ++i) x[i] = (x[i] - st.mean) * st.scale;
}

// Rows [r0, r1) of the columns into to[s * ld + r - r0], standardised by
// st[s] when st is given, reading the table front to back: columns laid end
// to end run by run, columns side by side in a C-order table a square of
// lanes at a time, other columns row by row, four rows at a time so that
// each column receives whole runs.
template <class V>
[[gnu::always_inline]] inline void copy_rows(const Columns& columns, std::size_t r0, std::size_t r1, double* to,
                                             std::size_t ld, const Standard* st) {
    const std::size_t k = columns.start.size();
    const std::ptrdiff_t step = columns.row_step;
    bool adjacent = k > 0 && step != 1;
    for (std::size_t s = 1; s < k && adjacent; ++s) adjacent = columns.start[s] == columns.start[0] + s;
    if (adjacent) {
        turn_rows<V>(columns.start[0], step, r0, r1, k, to, ld, st);
        return;
    }
    if (step == 1) {
        for (std::size_t s = 0; s < k; ++s) std::copy(columns.start[s] + r0, columns.start[s] + r1, to + s * ld);
    } else {
        std::size_t r = r0;
        for (; r + 4 <= r1; r += 4)
            for (std::size_t s = 0; s < k; ++s) {
                const double* from = columns.start[s] + std::ptrdiff_t(r) * step;
                double* at = to + s * ld + (r - r0);
                at[0] = from[0], at[1] = from[step], at[2] = from[2 * step], at[3] = from[3 * step];
            }
        for (; r < r1; ++r)
            for (std::size_t s = 0; s < k; ++s) to[s * ld + (r - r0)] = columns.start[s][std::ptrdiff_t(r) * step];
    }
    if (st)
        for (std::size_t s = 0; s < k; ++s) standardise<V>(to + s * ld, r1 - r0, st[s]);
}

void copy_rows_baseline(const Columns& c, std::size_t r0, std::size_t r1, double* to, std::size_t ld) {
    copy_rows<ln::f64x2>(c, r0, r1, to, ld, nullptr);
}
QV_WIDE_LANES void copy_rows_wide(const Columns& c, std::size_t r0, std::size_t r1, double* to, std::size_t ld) {
    copy_rows<ln::Wide>(c, r0, r1, to, ld, nullptr);
}

// The columns laid end to end: column s at column(s), its rows past n_rows
// and the columns past k (up to kp) zero. ld is n_rows rounded up to whole
// lanes, a little more when that is a multiple of 512 doubles.
struct ColumnMajor {
    std::size_t n_rows, ld, k, kp;
    Doubles data;
    double* column(std::size_t s) const { return data.get() + s * ld; }
};

// The columns copied end to end (kp >= k of them), in chunks of rows spread
// over the threads.
ColumnMajor gather(const Columns& columns, std::size_t kp, unsigned threads, bool wide) {
    const std::size_t n = columns.n_rows, k = columns.start.size();
    std::size_t ld = (n + ln::kMaxWidth - 1) / ln::kMaxWidth * ln::kMaxWidth;
    if (ld % 512 == 0) ld += ln::kMaxWidth;
    ColumnMajor z{n, ld, k, kp, doubles(ld * kp)};
    for_each_item(chunk_count(n), kChunkRows * k, threads, [&](std::size_t c) {
        const std::size_t r0 = c * kChunkRows, r1 = std::min(n, r0 + kChunkRows);
        (wide ? copy_rows_wide : copy_rows_baseline)(columns, r0, r1, z.column(0) + r0, ld);
    });
    for (std::size_t s = 0; s < kp; ++s) std::fill(z.column(s) + (s < k ? n : 0), z.column(s) + ld, 0.0);
    return z;
}

// ------------------------------------------------------------ ranks

// The doubles' order as unsigned integers; -0.0 and 0.0 share one key.
std::uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// Keys in ascending order, with the positions they came from (equal keys
// in order of position): a least-significant-digit radix sort, 11 bits a
// pass, skipping the passes in which every key has the same digit.
struct Sorted {
    std::vector<std::uint64_t> key;
    std::vector<std::uint32_t> pos;
};

Sorted sort_keys(const double* x, std::size_t n) {
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
    Sorted now{std::vector<std::uint64_t>(n), std::vector<std::uint32_t>(n)};
    Sorted next{std::vector<std::uint64_t>(n), std::vector<std::uint32_t>(n)};
    std::vector<std::array<std::uint32_t, kMask + 1>> count(kPasses);
    for (auto& c : count) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = order_key(x[i]);
        now.key[i] = key;
        now.pos[i] = std::uint32_t(i);
        for (int p = 0; p < kPasses; ++p) ++count[p][(key >> (p * kBits)) & kMask];
    }
    for (int p = 0; p < kPasses && n; ++p) {
        if (count[p][(now.key[0] >> (p * kBits)) & kMask] == n) continue;
        std::uint32_t total = 0;
        for (auto& c : count[p]) total += std::exchange(c, total);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t at = count[p][(now.key[i] >> (p * kBits)) & kMask]++;
            next.key[at] = now.key[i];
            next.pos[at] = now.pos[i];
        }
        std::swap(now, next);
    }
    return now;
}

// Replaces x (no NaN) by its average ranks minus their mean (n + 1) / 2,
// exact half-integers; returns the number of distinct values.
std::size_t centre_ranks(double* x, std::size_t n) {
    const Sorted sorted = sort_keys(x, n);
    std::size_t distinct = 0, i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j + 1 < n && sorted.key[j + 1] == sorted.key[i]) ++j;
        const double centred = 0.5 * double(i + j) + 1.0 - 0.5 * double(n + 1);
        for (std::size_t k = i; k <= j; ++k) x[sorted.pos[k]] = centred;
        ++distinct;
        i = j + 1;
    }
    return distinct;
}

// ------------------------------------------------------------ the product

// g (kp x kp, row-major; the entries a >= b are the ones read) += B^T B,
// for B of `rows` rows and kp columns, column-major with leading dimension
// ld. rows is a multiple of kMaxWidth and kp of 4. Each entry is summed in
// lanes over the rows, then across the lanes.
template <class V>
[[gnu::always_inline]] inline void add_gram(const double* b, std::size_t ld, std::size_t rows, std::size_t kp,
                                            double* g) {
    for (std::size_t i = 0; i < kp; i += 2) {
        const double *x0 = b + i * ld, *x1 = x0 + ld;
        for (std::size_t j = 0; j <= i; j += 4) {
            const double *y0 = b + j * ld, *y1 = y0 + ld, *y2 = y1 + ld, *y3 = y2 + ld;
            V a00{}, a01{}, a02{}, a03{}, a10{}, a11{}, a12{}, a13{};
            for (std::size_t r = 0; r < rows; r += ln::kWidth<V>) {
                const V u0 = ln::load<V>(x0 + r), u1 = ln::load<V>(x1 + r);
                V v = ln::load<V>(y0 + r);
                a00 += u0 * v, a10 += u1 * v;
                v = ln::load<V>(y1 + r);
                a01 += u0 * v, a11 += u1 * v;
                v = ln::load<V>(y2 + r);
                a02 += u0 * v, a12 += u1 * v;
                v = ln::load<V>(y3 + r);
                a03 += u0 * v, a13 += u1 * v;
            }
            double *g0 = g + i * kp + j, *g1 = g0 + kp;
            g0[0] += ln::sum(a00), g0[1] += ln::sum(a01), g0[2] += ln::sum(a02), g0[3] += ln::sum(a03);
            g1[0] += ln::sum(a10), g1[1] += ln::sum(a11), g1[2] += ln::sum(a12), g1[3] += ln::sum(a13);
        }
    }
}

// What Pearson needs of a run of a column: the sum of its values, their
// range, whether they are all finite, and whether one differs from `first`.
struct Tally {
    double sum = 0.0, lo = INFINITY, hi = -INFINITY;
    bool finite = true, varies = false;

    void add(const Tally& t) {
        sum += t.sum, lo = std::min(lo, t.lo), hi = std::max(hi, t.hi);
        finite = finite && t.finite, varies = varies || t.varies;
    }
};

// The tally of x[0..n), which is shifted in place by `shift`: the sum and
// range are of the shifted values, the other questions of the values given.
template <class V>
[[gnu::always_inline]] inline Tally tally(double* x, std::size_t n, double first, double shift) {
    using I = ln::Ints<V>;
    constexpr std::size_t W = ln::kWidth<V>;
    const std::size_t whole = n / W * W;
    const V f = ln::splat<V>(first);
    V total{}, lo = ln::splat<V>(INFINITY), hi = ln::splat<V>(-INFINITY);
    I finite = f == f, varies = f != f;
    for (std::size_t i = 0; i < whole; i += W) {
        const V v = ln::load<V>(x + i), d = v - shift;
        ln::store(x + i, d);
        total += d;
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
        finite &= (v - v) == 0.0;  // inf - inf and NaN - NaN are NaN
        varies |= v != f;
    }
    Tally t;
    t.sum = ln::sum(total);
    for (std::size_t l = 0; l < W; ++l) {
        t.lo = std::min(t.lo, lo[l]), t.hi = std::max(t.hi, hi[l]);
        t.finite = t.finite && finite[l], t.varies = t.varies || varies[l];
    }
    for (std::size_t i = whole; i < n; ++i) {
        t.finite = t.finite && std::isfinite(x[i]);
        t.varies = t.varies || x[i] != first;
        x[i] -= shift;
        t.sum += x[i];
        t.lo = std::min(t.lo, x[i]), t.hi = std::max(t.hi, x[i]);
    }
    return t;
}

// The tallies of rows [r0, r1) of every column (Pearson's first pass):
// the rows are copied into `scratch` (kChunkLd x k) and tallied there.
template <class V>
[[gnu::always_inline]] inline void tally_chunk(const Columns& columns, std::size_t r0, std::size_t r1, double* scratch,
                                               Tally* out) {
    copy_rows<V>(columns, r0, r1, scratch, kChunkLd, nullptr);
    for (std::size_t s = 0; s < columns.start.size(); ++s)
        out[s] = tally<V>(scratch + s * kChunkLd, r1 - r0, columns.start[s][0], 0.0);
}

// Adds the product of rows [r0, r1) of the standardised columns to g
// (Pearson's second pass): the rows are copied into `scratch` (kChunkLd x
// kp), standardised (rows past r1 zeroed), and multiplied.
template <class V>
[[gnu::always_inline]] inline void centred_gram_chunk(const Columns& columns, std::size_t r0, std::size_t r1,
                                                      const Standard* standard, std::size_t kp, double* scratch,
                                                      double* g) {
    const std::size_t rows = r1 - r0, padded = (rows + ln::kMaxWidth - 1) / ln::kMaxWidth * ln::kMaxWidth;
    copy_rows<V>(columns, r0, r1, scratch, kChunkLd, standard);
    for (std::size_t s = 0; s < kp; ++s) {
        double* x = scratch + s * kChunkLd;
        const bool usable = s < columns.start.size() && standard[s].scale > 0.0;
        std::fill(x + (usable ? rows : 0), x + padded, 0.0);
    }
    add_gram<V>(scratch, kChunkLd, padded, kp, g);
}

// One chunk of the single pass: rows [r0, r1) copied into `scratch`
// (kChunkLd x kp), shifted by `shift` and tallied into tallies[s], centred
// by their own means (returned in mean[s]) and scaled by scale[s], and their
// product added to g. Columns that are not all finite here are zeroed.
template <class V>
[[gnu::always_inline]] inline void chunk_moments(const Columns& columns, std::size_t r0, std::size_t r1,
                                                 const Standard* shift_scale, std::size_t kp, double* scratch,
                                                 Tally* tallies, double* mean, double* g) {
    const std::size_t k = columns.start.size(), rows = r1 - r0;
    const std::size_t padded = (rows + ln::kMaxWidth - 1) / ln::kMaxWidth * ln::kMaxWidth;
    copy_rows<V>(columns, r0, r1, scratch, kChunkLd, nullptr);
    for (std::size_t s = 0; s < kp; ++s) {
        double* x = scratch + s * kChunkLd;
        if (s < k) {
            tallies[s] = tally<V>(x, rows, columns.start[s][0], shift_scale[s].mean);
            mean[s] = tallies[s].sum / double(rows);
            if (tallies[s].finite) {
                standardise<V>(x, rows, {mean[s], shift_scale[s].scale});
                std::fill(x + rows, x + padded, 0.0);
                continue;
            }
        }
        std::fill(x, x + padded, 0.0);
    }
    add_gram<V>(scratch, kChunkLd, padded, kp, g);
}

void chunk_moments_baseline(const Columns& c, std::size_t r0, std::size_t r1, const Standard* shift_scale,
                            std::size_t kp, double* scratch, Tally* tallies, double* mean, double* g) {
    chunk_moments<ln::f64x2>(c, r0, r1, shift_scale, kp, scratch, tallies, mean, g);
}
QV_WIDE_LANES void chunk_moments_wide(const Columns& c, std::size_t r0, std::size_t r1, const Standard* shift_scale,
                                      std::size_t kp, double* scratch, Tally* tallies, double* mean, double* g) {
    chunk_moments<ln::Wide>(c, r0, r1, shift_scale, kp, scratch, tallies, mean, g);
}
void tally_chunk_baseline(const Columns& c, std::size_t r0, std::size_t r1, double* scratch, Tally* out) {
    tally_chunk<ln::f64x2>(c, r0, r1, scratch, out);
}
QV_WIDE_LANES void tally_chunk_wide(const Columns& c, std::size_t r0, std::size_t r1, double* scratch, Tally* out) {
    tally_chunk<ln::Wide>(c, r0, r1, scratch, out);
}
void centred_gram_chunk_baseline(const Columns& c, std::size_t r0, std::size_t r1, const Standard* standard,
                                 std::size_t kp, double* scratch, double* g) {
    centred_gram_chunk<ln::f64x2>(c, r0, r1, standard, kp, scratch, g);
}
QV_WIDE_LANES void centred_gram_chunk_wide(const Columns& c, std::size_t r0, std::size_t r1, const Standard* standard,
                                           std::size_t kp, double* scratch, double* g) {
    centred_gram_chunk<ln::Wide>(c, r0, r1, standard, kp, scratch, g);
}
void add_gram_baseline(const double* b, std::size_t ld, std::size_t rows, std::size_t kp, double* g) {
    add_gram<ln::f64x2>(b, ld, rows, kp, g);
}
QV_WIDE_LANES void add_gram_wide(const double* b, std::size_t ld, std::size_t rows, std::size_t kp, double* g) {
    add_gram<ln::Wide>(b, ld, rows, kp, g);
}

std::size_t padded_columns(std::size_t k) { return (k + 3) / 4 * 4; }

// The chunks of rows split into consecutive groups, as many as the table's
// size allows (at most 256, and per-group sums of kp x kp within 64 MB):
// each group is summed on one thread, and the groups combined in order, so
// the split depends on the table alone. A block of groups passed to
// parallel_for holds a few million multiply-adds at least.
struct RowGroups {
    std::size_t chunks, groups, min_block;
    std::size_t first_chunk(std::size_t g) const { return g * chunks / groups; }
};

RowGroups row_groups(std::size_t n_rows, std::size_t kp) {
    const std::size_t chunks = chunk_count(n_rows);
    const std::size_t groups =
        std::min({chunks, std::max<std::size_t>(1, (std::size_t{1} << 23) / (kp * kp)), std::size_t{256}});
    const double per_group = double(n_rows) / double(std::max<std::size_t>(1, groups)) * double(kp) * double(kp) / 2;
    return {chunks, groups, std::size_t(std::ceil(4e6 / std::max(1.0, per_group)))};
}

// Z^T Z (kp x kp, row-major, entries a >= b valid) for n_rows rows, where
// add_chunk(c, scratch, g) adds chunk c's product to g; the groups' sums
// are added in order.
template <class AddChunk>
std::vector<double> gram(std::size_t n_rows, std::size_t kp, unsigned threads, AddChunk&& add_chunk) {
    const RowGroups rg = row_groups(n_rows, kp);
    std::vector<double> partial(std::max<std::size_t>(1, rg.groups) * kp * kp, 0.0);
    parallel_for(rg.groups, threads, rg.min_block, [&](std::size_t g0, std::size_t g1) {
        std::vector<double> scratch(kChunkLd * kp);
        for (std::size_t g = g0; g < g1; ++g)
            for (std::size_t c = rg.first_chunk(g); c < rg.first_chunk(g + 1); ++c)
                add_chunk(c, scratch.data(), &partial[g * kp * kp]);
    });
    for (std::size_t g = 1; g < rg.groups; ++g)
        for (std::size_t e = 0; e < kp * kp; ++e) partial[e] += partial[g * kp * kp + e];
    partial.resize(kp * kp);
    return partial;
}

// The Pearson or Spearman value of every pair from the product.
std::vector<double> from_gram(const std::vector<double>& g, std::size_t kp, const std::vector<char>& usable,
                              const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    std::vector<double> out(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [a, b] = std::minmax(pairs[p].first, pairs[p].second);
        const double r = g[b * kp + a] / (std::sqrt(g[a * kp + a]) * std::sqrt(g[b * kp + b]));
        out[p] = usable[a] && usable[b] ? clamp_unit(r) : kNaN;
    }
    return out;
}

// The rows seen so far of every column: their count, means, tallies, and
// the co-moments (sums of products of deviations from the means, kp x kp,
// entries a >= b) of the values times scale.
struct Moments {
    std::size_t kp;
    double n = 0.0;
    std::vector<double> mean, co;
    std::vector<Tally> tallies;

    Moments(std::size_t k, std::size_t kp) : kp(kp), mean(k, 0.0), co(kp * kp, 0.0), tallies(k) {}

    // Adds m rows with these means, tallies and co-moments (the pairwise
    // update of Chan, Golub and LeVeque): the co-moments gain the product of
    // the shift of the means, weighted by n m / (n + m).
    void add(double m, const double* mean_m, const Tally* tallies_m, const double* co_m, const double* scale) {
        const std::size_t k = mean.size();
        const double total = n + m, weight = n * m / total;
        std::vector<double> shift(k);
        for (std::size_t s = 0; s < k; ++s) shift[s] = (mean_m[s] - mean[s]) * scale[s];
        for (std::size_t a = 0; a < kp; ++a)
            for (std::size_t b = 0; b <= a; ++b) {
                const double cross = a < k ? weight * shift[a] * shift[b] : 0.0;
                co[a * kp + b] += co_m[a * kp + b] + cross;
            }
        for (std::size_t s = 0; s < k; ++s) {
            mean[s] += (mean_m[s] - mean[s]) * (m / total);
            tallies[s].add(tallies_m[s]);
        }
        n = total;
    }
};

// Per column, from the first chunk of rows: its mean, by which the single
// pass shifts the column so that the chunks' means, and the corrections
// built from their differences, are exact to the column's spread rather
// than to its distance from 0; and a power of two that brings that spread
// near 1, so that neither huge nor tiny values overflow or vanish in the
// product.
std::vector<Standard> shifts_and_scales(const Columns& columns, bool wide) {
    const std::size_t k = columns.start.size(), rows = std::min(columns.n_rows, kChunkRows);
    std::vector<Standard> out(k, Standard{0.0, 1.0});
    if (rows == 0) return out;
    std::vector<double> scratch(kChunkLd * k);
    std::vector<Tally> tallies(k);
    (wide ? tally_chunk_wide : tally_chunk_baseline)(columns, 0, rows, scratch.data(), tallies.data());
    for (std::size_t s = 0; s < k; ++s) {
        const double mean = tallies[s].sum / double(rows);
        const double reach = std::max(tallies[s].hi - mean, mean - tallies[s].lo);
        if (std::isfinite(mean)) out[s].mean = mean;
        if (reach > 0.0 && std::isfinite(reach)) out[s].scale = std::ldexp(1.0, -std::ilogb(reach));
    }
    return out;
}

// Which columns Pearson can use: finite, not constant, two rows at least.
std::vector<char> pearson_usable(const std::vector<Tally>& tallies, std::size_t n) {
    std::vector<char> usable(tallies.size(), 0);
    for (std::size_t s = 0; s < tallies.size(); ++s) usable[s] = n >= 2 && tallies[s].finite && tallies[s].varies;
    return usable;
}

// Pearson in one pass over the table, a chunk of rows at a time: each
// chunk's columns shifted, centred by the chunk's own means and scaled
// (shifts_and_scales), their product, and the chunks' co-moments combined
// in order. Empty when some usable column's spread strays so far from its first
// chunk's that the scaled product could overflow or vanish.
std::vector<double> pearson_one_pass(const Columns& columns, std::size_t kp, unsigned threads, bool wide,
                                     std::vector<char>& usable) {
    const std::size_t n = columns.n_rows, k = columns.start.size();
    const std::vector<Standard> shift_scale = shifts_and_scales(columns, wide);
    std::vector<double> scale(k);
    for (std::size_t s = 0; s < k; ++s) scale[s] = shift_scale[s].scale;
    const RowGroups rg = row_groups(n, kp);
    std::vector<Moments> groups(rg.groups, Moments(k, kp));
    parallel_for(rg.groups, threads, rg.min_block, [&](std::size_t g0, std::size_t g1) {
        std::vector<double> scratch(kChunkLd * kp), mean(k), co(kp * kp);
        std::vector<Tally> tallies(k);
        for (std::size_t g = g0; g < g1; ++g)
            for (std::size_t c = rg.first_chunk(g); c < rg.first_chunk(g + 1); ++c) {
                const std::size_t r0 = c * kChunkRows, r1 = std::min(n, r0 + kChunkRows);
                std::fill(co.begin(), co.end(), 0.0);
                (wide ? chunk_moments_wide : chunk_moments_baseline)(
                    columns, r0, r1, shift_scale.data(), kp, scratch.data(), tallies.data(), mean.data(), co.data());
                groups[g].add(double(r1 - r0), mean.data(), tallies.data(), co.data(), scale.data());
            }
    });
    Moments all(k, kp);
    for (const Moments& g : groups) all.add(g.n, g.mean.data(), g.tallies.data(), g.co.data(), scale.data());
    usable = pearson_usable(all.tallies, n);
    for (std::size_t s = 0; s < k; ++s) {
        const double reach = std::max(all.tallies[s].hi - all.mean[s], all.mean[s] - all.tallies[s].lo) * scale[s];
        if (usable[s] && !(reach <= 0x1p400 && reach >= 0x1p-400)) return {};
    }
    return all.co;
}

// Pearson in two passes over the table, a chunk of rows at a time: the
// columns' tallies give which are usable, their means, and their largest
// distances from the mean; then the product of the columns centred and
// divided by those distances. Slower than the single pass, but safe for any
// spread.
std::vector<double> pearson_two_passes(const Columns& columns, std::size_t kp, unsigned threads, bool wide,
                                       std::vector<char>& usable) {
    const std::size_t n = columns.n_rows, k = columns.start.size(), chunks = chunk_count(n);
    std::vector<Tally> tallies(chunks * k);
    const std::size_t min_chunks =
        std::max<std::size_t>(1, kValuesPerBlock / (kChunkRows * std::max<std::size_t>(1, k)));
    parallel_for(chunks, threads, min_chunks, [&](std::size_t c0, std::size_t c1) {
        std::vector<double> scratch(kChunkLd * k);
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t r0 = c * kChunkRows, r1 = std::min(n, r0 + kChunkRows);
            (wide ? tally_chunk_wide : tally_chunk_baseline)(columns, r0, r1, scratch.data(), &tallies[c * k]);
        }
    });
    std::vector<Tally> total(k);
    std::vector<double> mean(k);
    for (std::size_t s = 0; s < k; ++s) {
        for (std::size_t c = 0; c < chunks; ++c) total[s].add(tallies[c * k + s]);
        mean[s] = total[s].sum / double(n);
    }
    usable = pearson_usable(total, n);
    std::vector<Standard> standard(k);
    for (std::size_t s = 0; s < k; ++s) {
        const double reach = std::max(total[s].hi - mean[s], mean[s] - total[s].lo);
        if (usable[s] && reach > 0.0 && std::isfinite(reach))
            standard[s] = {mean[s], 1.0 / reach};
        else
            usable[s] = 0;
    }
    return gram(n, kp, threads, [&](std::size_t c, double* scratch, double* sum) {
        const std::size_t r0 = c * kChunkRows, r1 = std::min(n, r0 + kChunkRows);
        (wide ? centred_gram_chunk_wide : centred_gram_chunk_baseline)(columns, r0, r1, standard.data(), kp, scratch,
                                                                       sum);
    });
}

std::vector<double> pearson_matrix(const Columns& columns,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& pairs, unsigned threads,
                                   bool wide) {
    const std::size_t kp = padded_columns(columns.start.size());
    std::vector<char> usable;
    std::vector<double> co = pearson_one_pass(columns, kp, threads, wide, usable);
    if (co.empty()) co = pearson_two_passes(columns, kp, threads, wide, usable);
    return from_gram(co, kp, usable, pairs);
}

// Spearman: the columns copied end to end, each replaced by its centred
// average ranks, then their product.
std::vector<double> spearman_matrix(const Columns& columns,
                                    const std::vector<std::pair<std::size_t, std::size_t>>& pairs, unsigned threads,
                                    bool wide) {
    const std::size_t n = columns.n_rows, k = columns.start.size();
    const ColumnMajor z = gather(columns, padded_columns(k), threads, wide);
    std::vector<char> usable(k, 0);
    for_each_item(k, 8 * n, threads, [&](std::size_t s) {
        double* x = z.column(s);
        usable[s] = n >= 2 && std::none_of(x, x + n, [](double v) { return std::isnan(v); }) && centre_ranks(x, n) > 1;
        if (!usable[s]) std::fill(x, x + n, 0.0);
    });
    const auto g = gram(n, z.kp, threads, [&](std::size_t c, double*, double* sum) {
        const std::size_t r0 = c * kChunkRows, rows = std::min(z.ld, r0 + kChunkRows) - r0;
        (wide ? add_gram_wide : add_gram_baseline)(z.column(0) + r0, z.ld, rows, z.kp, sum);
    });
    return from_gram(g, z.kp, usable, pairs);
}

// ------------------------------------------------------------ Kendall and xi

bool has_nan(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) return true;
    return false;
}

// Everything Kendall and xi need of one column, computed once per column.
struct Prepared {
    bool nan = false;                  // the measure is NaN for every pair of this column
    std::vector<std::uint32_t> order;  // stable order by value
    std::vector<std::uint32_t> dense;  // dense rank 0..distinct-1 per position
    std::vector<std::uint32_t> less;   // number of values strictly smaller, per position
    std::vector<std::uint32_t> le;     // number of values smaller or equal, per position
    std::size_t distinct = 0;
    std::int64_t ties = 0;  // sum over tie groups of c(c-1)/2
};

void rank_structure(const double* x, std::size_t n, Prepared& p) {
    p.order = sort_keys(x, n).pos;
    p.dense.assign(n, 0);
    p.less.assign(n, 0);
    p.le.assign(n, 0);
    std::size_t i = 0;
    std::uint32_t d = 0;
    while (i < n) {
        std::size_t j = i;
        while (j + 1 < n && x[p.order[j + 1]] == x[p.order[i]]) ++j;
        const auto c = static_cast<std::int64_t>(j - i + 1);
        p.ties += c * (c - 1) / 2;
        for (std::size_t k = i; k <= j; ++k) {
            p.dense[p.order[k]] = d;
            p.less[p.order[k]] = static_cast<std::uint32_t>(i);
            p.le[p.order[k]] = static_cast<std::uint32_t>(j + 1);
        }
        ++d;
        i = j + 1;
    }
    p.distinct = d;
}

Prepared prepare(const double* x, std::size_t n) {
    Prepared p;
    if (has_nan(x, n)) {
        p.nan = true;
        return p;
    }
    rank_structure(x, n, p);
    return p;
}

// Number of pairs i < j with v[i] > v[j]; sorts v.
std::int64_t inversions(std::vector<std::uint32_t>& v, std::vector<std::uint32_t>& buf) {
    const std::size_t n = v.size();
    buf.resize(n);
    std::int64_t inv = 0;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                if (v[j] < v[i]) {
                    inv += static_cast<std::int64_t>(mid - i);
                    buf[k++] = v[j++];
                } else {
                    buf[k++] = v[i++];
                }
            }
            while (i < mid) buf[k++] = v[i++];
            while (j < hi) buf[k++] = v[j++];
        }
        v.swap(buf);
    }
    return inv;
}

// Knight's algorithm: order by (x, y), count joint ties, then count the
// discordant pairs as the inversions of y.
double kendall_prepared(const Prepared& a, const Prepared& b, std::size_t n) {
    if (a.nan || b.nan) return kNaN;
    const std::int64_t tot = static_cast<std::int64_t>(n) * (static_cast<std::int64_t>(n) - 1) / 2;
    if (a.ties == tot || b.ties == tot) return kNaN;
    std::vector<std::uint32_t> y(n), buf;
    for (std::size_t k = 0; k < n; ++k) y[k] = b.dense[a.order[k]];
    std::int64_t joint = 0;
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        const std::uint32_t rx = a.dense[a.order[i]];
        while (j + 1 < n && a.dense[a.order[j + 1]] == rx) ++j;
        if (j > i) {
            std::sort(y.begin() + static_cast<std::ptrdiff_t>(i), y.begin() + static_cast<std::ptrdiff_t>(j + 1));
            std::size_t s = i;
            while (s <= j) {
                std::size_t t = s;
                while (t + 1 <= j && y[t + 1] == y[s]) ++t;
                const auto c = static_cast<std::int64_t>(t - s + 1);
                joint += c * (c - 1) / 2;
                s = t + 1;
            }
        }
        i = j + 1;
    }
    const std::int64_t dis = inversions(y, buf);
    const double con_minus_dis = static_cast<double>(tot - a.ties - b.ties + joint - 2 * dis);
    const double tau =
        con_minus_dis / std::sqrt(static_cast<double>(tot - a.ties)) / std::sqrt(static_cast<double>(tot - b.ties));
    return clamp_unit(tau);
}

// xi of y (b) on x (a): y reordered by ascending x; ordinal ranks of the
// reordered y in the numerator, maximum ranks in the denominator when y has
// ties.
double xi_prepared(const Prepared& a, const Prepared& b, std::size_t n) {
    if (a.nan || b.nan) return kNaN;
    const bool ties = b.distinct < n;
    std::vector<std::uint32_t> seen(b.distinct, 0);
    std::int64_t s = 0, prev = 0;
    double d = 0.0;
    const double nd = static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t idx = a.order[k];
        const std::int64_t r = static_cast<std::int64_t>(b.less[idx]) + seen[b.dense[idx]]++ + 1;
        if (k > 0) s += r > prev ? r - prev : prev - r;
        prev = r;
        if (ties) {
            const double l = b.le[idx];
            d += l * (nd - l);
        }
    }
    double num, den;
    if (ties) {
        den = 2.0 * d;
        num = nd * static_cast<double>(s);
    } else {
        den = nd * nd - 1.0;
        num = 3.0 * static_cast<double>(s);
    }
    return 1.0 - num / den;
}

std::vector<double> pair_by_pair(const Columns& columns, const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                 Method method, unsigned threads, bool wide) {
    const std::size_t n = columns.n_rows, k = columns.start.size();
    const ColumnMajor data = gather(columns, k, threads, wide);
    std::vector<Prepared> prep(k);
    std::vector<char> used(k, 0);
    for (auto [a, b] : pairs) used[a] = used[b] = 1;
    for_each_item(k, n, threads, [&](std::size_t s) {
        if (used[s]) prep[s] = prepare(data.column(s), n);
    });
    std::vector<double> out(pairs.size());
    for_each_item(pairs.size(), n, threads, [&](std::size_t i) {
        const Prepared &a = prep[pairs[i].first], &b = prep[pairs[i].second];
        out[i] = method == Method::Kendall ? kendall_prepared(a, b, n) : xi_prepared(a, b, n);
    });
    return out;
}

// The columns some pair uses, in first use, and the pairs renumbered over them.
struct UsedColumns {
    Columns columns;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
};

UsedColumns used_columns(const Columns& all, const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    UsedColumns u{{{}, all.n_rows, all.row_step}, {}};
    std::vector<std::size_t> slot(all.start.size(), SIZE_MAX);
    for (auto [a, b] : pairs) {
        for (std::size_t c : {a, b})
            if (slot[c] == SIZE_MAX) slot[c] = u.columns.start.size(), u.columns.start.push_back(all.start[c]);
        u.pairs.emplace_back(slot[a], slot[b]);
    }
    return u;
}

double single(const double* x, const double* y, std::size_t n, Method method) {
    return pairwise(Columns{{x, y}, n, 1}, {{0, 1}}, method, 1).front();
}

}  // namespace

std::vector<double> pairwise(const Columns& columns, const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                             Method method, unsigned threads, Lanes lanes) {
    const UsedColumns u = used_columns(columns, pairs);
    switch (method) {
        case Method::Pearson:
            return pearson_matrix(u.columns, u.pairs, threads, use_wide_lanes(lanes));
        case Method::Spearman:
            return spearman_matrix(u.columns, u.pairs, threads, use_wide_lanes(lanes));
        case Method::Kendall:
        case Method::Xi:
            return pair_by_pair(u.columns, u.pairs, method, threads, use_wide_lanes(lanes));
    }
    return std::vector<double>(pairs.size(), kNaN);
}

std::vector<double> pairwise(const double* data, std::size_t n_rows, std::size_t n_cols,
                             const std::vector<std::pair<std::size_t, std::size_t>>& pairs, Method method,
                             unsigned threads) {
    Columns columns{std::vector<const double*>(n_cols), n_rows, 1};
    for (std::size_t c = 0; c < n_cols; ++c) columns.start[c] = data + c * n_rows;
    return pairwise(columns, pairs, method, threads);
}

std::vector<double> average_ranks(const double* x, std::size_t n) {
    std::vector<double> r(x, x + n);
    centre_ranks(r.data(), n);
    for (double& v : r) v += 0.5 * double(n + 1);
    return r;
}

double pearson(const double* x, const double* y, std::size_t n) { return single(x, y, n, Method::Pearson); }
double spearman(const double* x, const double* y, std::size_t n) { return single(x, y, n, Method::Spearman); }
double kendall_tau_b(const double* x, const double* y, std::size_t n) { return single(x, y, n, Method::Kendall); }
double xi(const double* x, const double* y, std::size_t n) { return single(x, y, n, Method::Xi); }

Categories categorize(const double* x, std::size_t n) {
    Categories c;
    c.id.resize(n);
    std::unordered_map<double, std::int64_t> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i] == 0.0 ? 0.0 : x[i];
        if (std::isnan(v)) {
            c.id[i] = static_cast<std::int64_t>(c.count.size());
            c.count.push_back(1);
            continue;
        }
        auto [it, fresh] = ids.emplace(v, static_cast<std::int64_t>(c.count.size()));
        if (fresh) c.count.push_back(0);
        c.id[i] = it->second;
        ++c.count[static_cast<std::size_t>(it->second)];
    }
    return c;
}

double entropy(const double* x, std::size_t n) {
    Categories c = categorize(x, n);
    double total = 0.0;
    for (auto k : c.count) total += static_cast<double>(k);
    std::vector<double> p;
    p.reserve(c.count.size());
    double sum = 0.0;
    for (auto k : c.count) {
        p.push_back(static_cast<double>(k) / total);
        sum += p.back();
    }
    double h = 0.0;
    for (double q : p) {
        q /= sum;
        if (q > 0.0) h -= q * std::log(q);
    }
    return h;
}

double conditional_entropy(const double* x, const double* y, std::size_t n, double log_base) {
    Categories cx = categorize(x, n), cy = categorize(y, n);
    // Pair tally in order of first appearance.
    std::unordered_map<std::uint64_t, std::size_t> slot;
    std::vector<std::pair<std::int64_t, std::int64_t>> pair_of;  // (count, y id)
    slot.reserve(n);
    const auto ny = static_cast<std::uint64_t>(cy.count.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = static_cast<std::uint64_t>(cx.id[i]) * ny + static_cast<std::uint64_t>(cy.id[i]);
        auto [it, fresh] = slot.emplace(key, pair_of.size());
        if (fresh) pair_of.emplace_back(0, cy.id[i]);
        ++pair_of[it->second].first;
    }
    const double total = static_cast<double>(n);
    const double lb = std::log(log_base);
    double s = 0.0;
    for (auto [count, yid] : pair_of) {
        const double p_xy = static_cast<double>(count) / total;
        const double p_y = static_cast<double>(cy.count[static_cast<std::size_t>(yid)]) / total;
        s += p_xy * (std::log(p_y / p_xy) / lb);
    }
    return s;
}

double correlation_ratio(const std::int64_t* codes, const double* m, std::size_t n) {
    std::int64_t k_max = -1;
    for (std::size_t i = 0; i < n; ++i) k_max = std::max(k_max, codes[i]);
    const auto k = static_cast<std::size_t>(k_max + 1);
    std::vector<double> count(k, 0.0), sum(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] < 0) continue;
        count[static_cast<std::size_t>(codes[i])] += 1.0;
        sum[static_cast<std::size_t>(codes[i])] += m[i];
    }
    double weighted = 0.0, total = 0.0;
    for (std::size_t g = 0; g < k; ++g) {
        if (count[g] > 0) sum[g] /= count[g];
        weighted += sum[g] * count[g];
        total += count[g];
    }
    const double overall = weighted / total;
    double numerator = 0.0;
    for (std::size_t g = 0; g < k; ++g) numerator += count[g] * (sum[g] - overall) * (sum[g] - overall);
    if (numerator == 0.0) return 0.0;
    double denominator = 0.0;
    for (std::size_t i = 0; i < n; ++i) denominator += (m[i] - overall) * (m[i] - overall);
    return std::sqrt(numerator / denominator);
}

}  // namespace qv::native::association
