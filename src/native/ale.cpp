// Accumulated local effects kernels: quantile edges, interval codes, group
// statistics, the one- and two-dimensional accumulations and the category
// distances.
#include "native/ale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "native/parallel.hpp"

namespace qv::native::ale {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per chunk of the group sums: chunk partial sums are added in chunk
// order, so the sums are the same on any thread count.
constexpr std::size_t kChunk = std::size_t{1} << 16;
// Above this many partial cells (chunks x groups) the sums run as one chunk.
constexpr std::size_t kMaxPartials = std::size_t{1} << 24;

// Sorted copy, NaN last.
std::vector<double> sorted_nan_last(const double* x, std::size_t n) {
    std::vector<double> v(x, x + n);
    // NaN is moved out of the way first because it breaks the strict weak ordering std::sort
    // relies on; only the part before present_end is sorted.
    auto present_end = std::partition(v.begin(), v.end(), [](double d) { return !std::isnan(d); });
    std::sort(v.begin(), present_end);
    return v;
}

// Where each probability reads the sorted values: t = (n - 1) p, its whole
// part j and whether t is whole (gamma 0). Throws std::out_of_range when j
// lies outside the values.
struct QuantilePosition {
    // Zero-based position in the ascending values; quantile_position guarantees it is below n, so
    // callers index with it unchecked.
    std::size_t j;
    // Either 0.0 or 1.0, never a fraction: it selects between two neighbouring sorted values and
    // does not interpolate between them.
    double gamma;
};

// With n = 5, p = 0.5 gives t = 2, so j = 2 and gamma = 0; p = 0.3 gives t = 1.2, so j = 1 and
// gamma = 1.
QuantilePosition quantile_position(double p, std::size_t n) {
    const double t = (static_cast<double>(n) - 1.0) * p;
    const double whole = std::trunc(t);
    // The first test is negated so that a NaN position (from a NaN probability) throws as well. An
    // empty input throws for any p, since no whole part is below n = 0. The check has to precede
    // the cast below, which is undefined for values that do not fit.
    if (!(whole >= 0.0) || whole >= static_cast<double>(n))
        throw std::out_of_range("quantile position outside the sorted values");
    return {static_cast<std::size_t>(whole), (t - whole != 0.0) ? 1.0 : 0.0};
}

// (1 - gamma) * s[j] + gamma * x[j], s being x shifted down one place with 0
// on top, as the sorted values give it; p == 0 and p == 1 take the smallest
// and the largest present value.
double quantile_value(double p, const QuantilePosition& at, double below, double value, double lowest,
                      double highest) {
    if (p == 0.0) return lowest;
    if (p == 1.0) return highest;
    // For sorted values 10, 20, 30, 40, 50, p = 0.5 has j = 2 and gamma = 0 and takes `below`, 20;
    // p = 0.3 has j = 1 and gamma = 1 and takes `value`, also 20. Both products are evaluated
    // whatever gamma is, so a NaN `value` gives NaN even when its weight is 0.
    return (1.0 - at.gamma) * (at.j == 0 ? 0.0 : below) + at.gamma * value;
}

// A key per non-NaN double that orders as the numbers do (-0.0 just below
// 0.0), and back.
std::uint64_t order_key(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // Negative numbers have all bits flipped, because a larger magnitude must give a smaller key;
    // the others just get the top bit set, which puts them above every negative. So -0.0 becomes
    // 0x7FFFFFFFFFFFFFFF and 0.0 the next key, 0x8000000000000000.
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_order_key(std::uint64_t key) {
    // Undoes order_key: a set top bit marks a number that was not negative, so that bit is
    // cleared; otherwise all bits are flipped back.
    const std::uint64_t bits = (key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The keys a full sort of `keys` puts at the ascending ranks `ranks` (each
// below keys.size()), into out[0 ..]: the keys are counted by `kRadixBits`
// bits at a time from the top, and only the keys of the buckets the ranks
// fall in are kept for the next bits (all of them, uncopied, when they share
// one bucket); a short list is sorted. A few passes over the values instead
// of a sort, whatever their distribution.
constexpr int kRadixBits = 11;

// `shift` is the lowest bit of the digit being counted, and all keys must already agree on the
// bits above that digit. From quantile_ied it runs 53, 42, 31, 20, 9, 0 and then negative, which
// ends the recursion. `ranks` must ascend, and `keys` may be reordered, so callers must not rely
// on its order afterwards.
void ranked_keys(std::vector<std::uint64_t>& keys, const std::size_t* ranks, std::size_t n_ranks, int shift,
                 std::uint64_t* out) {
    // Comes first because it also covers an empty `keys`, for which keys.front() below would be
    // undefined: a rank below keys.size() implies at least one key.
    if (n_ranks == 0) return;
    // every bit counted, or one value only (found at the first other value)
    if (shift < 0 || std::all_of(keys.begin(), keys.end(), [&](std::uint64_t k) { return k == keys.front(); })) {
        std::fill(out, out + n_ranks, keys.front());
        return;
    }
    if (keys.size() <= 256) {
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < n_ranks; ++i) out[i] = keys[ranks[i]];
        return;
    }
    constexpr std::size_t kBuckets = std::size_t{1} << kRadixBits;
    const std::uint64_t mask = kBuckets - 1;
    const int next = shift - kRadixBits;
    // After shift 9, two uncounted bits remain and next is -2; the digit is then taken at shift 0,
    // overlapping bits 9 and 10, which are equal among the kept keys and so do no harm. From shift
    // 0, next is -11 and stays negative, which tells the next call that every bit is used.
    const int next_shift = next < 0 && next > -kRadixBits ? 0 : next;  // the last bits, counted once more
    std::vector<std::size_t> start(kBuckets + 1, 0);
    // Counts are stored one place up, so that the running sum below turns start[b] into the number
    // of keys in buckets before b.
    for (std::uint64_t k : keys) ++start[((k >> shift) & mask) + 1];
    // This reads a plain bucket count, so it must run before the running sum. Passing the same
    // vector on avoids a copy when all values share their leading bits, as values of similar size
    // do.
    if (start[((keys.front() >> shift) & mask) + 1] == keys.size())  // one bucket: on to the next bits
        return ranked_keys(keys, ranks, n_ranks, next_shift, out);
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    // the ranks of each bucket they fall in (ranks ascend, so buckets do)
    std::vector<std::size_t> bucket_of(n_ranks);
    std::vector<std::int32_t> slot(kBuckets, -1);
    std::vector<std::size_t> targets;
    for (std::size_t i = 0; i < n_ranks; ++i) {
        // Takes the last bucket that starts at or before the rank, which skips empty ones. With
        // bucket counts 3, 0, 2 the starts are 0, 3, 3, 5; rank 3 finds the 5 at index 3 and gets
        // bucket 2, not the empty bucket 1.
        const std::size_t b = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), ranks[i]) -
                                                       start.begin()) - 1;
        bucket_of[i] = b;
        // slot maps a bucket to its list in `kept`, with -1 for a bucket no rank falls in, whose
        // keys are dropped in the pass below.
        if (slot[b] < 0) slot[b] = static_cast<std::int32_t>(targets.size()), targets.push_back(b);
    }
    std::vector<std::vector<std::uint64_t>> kept(targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t) kept[t].reserve(start[targets[t] + 1] - start[targets[t]]);
    for (std::uint64_t k : keys) {
        const std::int32_t t = slot[(k >> shift) & mask];
        if (t >= 0) kept[static_cast<std::size_t>(t)].push_back(k);
    }
    std::vector<std::size_t> local(n_ranks);
    // Handles each run of ranks sharing a bucket with one recursive call. Ranks are made relative
    // to the bucket's start (rank 4 in a bucket starting at 3 becomes 1), and results land at out
    // + i, so they stay in the order of `ranks`.
    for (std::size_t i = 0; i < n_ranks;) {
        std::size_t j = i;
        while (j < n_ranks && bucket_of[j] == bucket_of[i]) local[j] = ranks[j] - start[bucket_of[i]], ++j;
        ranked_keys(kept[static_cast<std::size_t>(slot[bucket_of[i]])], local.data() + i, j - i, next_shift,
                    out + i);
        i = j;
    }
}

}  // namespace

// The sorted values are only read at positions j and j - 1: the values at
// those ranks are found by their bits (ranked_keys) instead of a full sort.
void quantile_ied(const double* x, std::size_t n, const double* q, std::size_t n_q, double* out) {
    std::vector<QuantilePosition> positions;
    positions.reserve(n_q);
    // All positions are worked out before anything is written, so an exception for a bad
    // probability leaves `out` untouched.
    for (std::size_t i = 0; i < n_q; ++i) positions.push_back(quantile_position(q[i], n));
    std::vector<double> v(x, x + n);
    // v is only split here, not sorted: present values in no particular order, then the NaNs.
    // Below, an index of `present` or more therefore does read a NaN, while a smaller index says
    // nothing about rank.
    const auto present_end = std::partition(v.begin(), v.end(), [](double d) { return !std::isnan(d); });
    const auto present = static_cast<std::size_t>(present_end - v.begin());
    double lowest = kNaN, highest = kNaN;
    if (present) {
        lowest = *std::min_element(v.begin(), present_end);
        highest = *std::max_element(v.begin(), present_end);
    }
    // the ranks read: j and j - 1 of each probability that reads present values
    std::vector<std::size_t> ranks;
    for (std::size_t i = 0; i < n_q; ++i) {
        // Skips probabilities answered without ranks. It also keeps each rank below `present`, the
        // length of `keys`, as ranked_keys requires. The condition must match the one in the
        // output loop, or at_rank would look up a rank that was never collected.
        if (q[i] == 0.0 || q[i] == 1.0 || positions[i].j >= present) continue;
        ranks.push_back(positions[i].j);
        // The lower neighbour is collected even when gamma is 1 and its weight is 0, because the
        // output loop looks it up regardless.
        if (positions[i].j > 0) ranks.push_back(positions[i].j - 1);
    }
    std::sort(ranks.begin(), ranks.end());
    // Neighbouring probabilities often share ranks; with sorted, unique ranks at_rank can find
    // each by binary search, and ranked_keys gets the ascending order it needs.
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<std::uint64_t> keys(present), ranked(ranks.size());
    std::transform(v.begin(), present_end, keys.begin(), order_key);
    // 64 - kRadixBits is 53, so the first digit is the top 11 bits. With no ranks to find the call
    // returns at once, which also covers input that is entirely NaN.
    ranked_keys(keys, ranks.data(), ranks.size(), 64 - kRadixBits, ranked.data());
    auto at_rank = [&](std::size_t r) {
        return from_order_key(ranked[std::lower_bound(ranks.begin(), ranks.end(), r) - ranks.begin()]);
    };
    for (std::size_t i = 0; i < n_q; ++i) {
        const QuantilePosition& at = positions[i];
        if (q[i] == 0.0 || q[i] == 1.0 || at.j >= present) {
            // the extremes, or a NaN at j (the value is NaN whatever lies below)
            const double below = at.j == 0 ? 0.0 : v[at.j - 1];
            out[i] = quantile_value(q[i], at, below, v[at.j], lowest, highest);
            continue;
        }
        out[i] = quantile_value(q[i], at, at.j == 0 ? 0.0 : at_rank(at.j - 1), at_rank(at.j), lowest, highest);
    }
}

// Applies the same position and value formulas as quantile_ied to a fully sorted copy, so both
// neighbours are read directly. Positions are computed inside the loop, so a bad probability
// throws after earlier results have been written.
void quantile_ied_sorted(const double* x, std::size_t n, const double* q, std::size_t n_q, double* out) {
    const std::vector<double> v = sorted_nan_last(x, n);
    double lowest = kNaN, highest = kNaN;
    for (double d : v) {
        // Relies on NaN being last: the first value seen is the smallest and the last one before a
        // NaN the largest. Both stay NaN when no value is present.
        if (std::isnan(d)) break;
        if (std::isnan(lowest)) lowest = d;
        highest = d;
    }
    for (std::size_t i = 0; i < n_q; ++i) {
        const QuantilePosition at = quantile_position(q[i], n);
        out[i] = quantile_value(q[i], at, at.j == 0 ? 0.0 : v[at.j - 1], v[at.j], lowest, highest);
    }
}

namespace {

// The most edges the codes count over instead of searching.
constexpr std::size_t kCountedEdges = 64;

// Repeated or NaN edges are refused because counted_codes equals the binary search only when the
// edges strictly ascend.
bool strictly_ascending(const double* edges, std::size_t n_edges) {
    for (std::size_t k = 0; k < n_edges; ++k)
        if (std::isnan(edges[k]) || (k > 0 && !(edges[k - 1] < edges[k]))) return false;
    return true;
}

// The codes of x[begin, end) by counting the inner and last edges below
// each value (the lower bound's position for strictly ascending edges), a
// block of values at a time so that the counts vectorise.
void counted_codes(const double* x, std::size_t begin, std::size_t end, const double* edges, std::size_t m,
                   std::int64_t* codes) {
    constexpr std::size_t kBlock = 256;
    std::int64_t counts[kBlock];
    const double first = edges[0], last = edges[m];
    for (std::size_t b = begin; b < end; b += kBlock) {
        const std::size_t len = std::min(kBlock, end - b);
        const double* values = x + b;
        for (std::size_t i = 0; i < len; ++i) counts[i] = 0;
        for (std::size_t k = 1; k <= m; ++k) {
            const double edge = edges[k];
            // Adding the comparison result as 0 or 1 keeps the loop free of branches. With edges
            // 0, 10, 20 the value 10 counts no edge below it and gets code 0, 10.5 gets 1 and 20
            // gets 1; so intervals include their right edge, and the first one its left edge too.
            for (std::size_t i = 0; i < len; ++i) counts[i] += edge < values[i];
        }
        // NaN fails both comparisons
        for (std::size_t i = 0; i < len; ++i)
            codes[b + i] = (values[i] >= first && values[i] <= last) ? counts[i] : -1;
    }
}

void searched_codes(const double* x, std::size_t begin, std::size_t end, const double* edges, std::size_t m,
                    std::int64_t* codes) {
    for (std::size_t r = begin; r < end; ++r) {
        const double v = x[r];
        // m == 0 is tested first, since there may be no edges to read at all. NaN needs its own
        // test here because it would pass both range comparisons.
        if (m == 0 || std::isnan(v) || v < edges[0] || v > edges[m]) {
            codes[r] = -1;
            continue;
        }
        // Searches from edges[1], so a value equal to edges[0] gets code 0. With a repeated edge
        // the first match wins: for edges 0, 5, 5, 10 the value 5 gets 0 and 6 gets 2, and no
        // value gets the empty interval 1.
        codes[r] = std::lower_bound(edges + 1, edges + m + 1, v) - (edges + 1);
    }
}

}  // namespace

void interval_codes(const double* x, std::size_t n, const double* edges, std::size_t n_edges, std::int64_t* codes,
                    unsigned threads) {
    // The guard keeps n_edges - 1 from wrapping round to a huge unsigned number when there are no
    // edges.
    const std::size_t m = n_edges == 0 ? 0 : n_edges - 1;
    // Decided once for the whole column; both routes give the same codes, so the choice affects
    // speed alone. Counting costs m comparisons per value, hence the limit on m.
    const bool counted = m > 0 && m <= kCountedEdges && strictly_ascending(edges, n_edges);
    parallel_for(n, threads, std::size_t{1} << 15, [&](std::size_t begin, std::size_t end) {
        if (counted)
            counted_codes(x, begin, end, edges, m, codes);
        else
            searched_codes(x, begin, end, edges, m, codes);
    });
}

void interval_codes_searched(const double* x, std::size_t n, const double* edges, std::size_t n_edges,
                             std::int64_t* codes) {
    searched_codes(x, 0, n, edges, n_edges == 0 ? 0 : n_edges - 1, codes);
}

// Overwrites one column of a row-major n x p table in place. With codes from interval_codes, shift
// 0 gives an interval's left edge and shift 1 its right edge. Nothing is checked: codes[r] + shift
// must be a valid index into edges, so a code of -1 is not allowed with shift 0.
void move_column(double* table, std::size_t n, std::size_t p, std::size_t column, const double* edges,
                 const std::int64_t* codes, std::int64_t shift) {
    for (std::size_t r = 0; r < n; ++r) table[r * p + column] = edges[codes[r] + shift];
}

// Two passes, each summing per chunk and then merging: the first finds counts and means, the
// second the squared deviations from those means. `size` counts all rows of a group, `valid` those
// whose value is not NaN. Rows with a key outside 0 .. groups - 1 are ignored.
GroupStats group_stats(const std::int64_t* keys, const double* values, std::size_t n, std::size_t groups,
                       unsigned threads) {
    std::size_t chunk = kChunk;
    std::size_t chunks = (n + chunk - 1) / chunk;
    // For example, 100 chunks of 200,000 groups would need 20 million cells, above the 16,777,216
    // allowed, so one chunk covers all rows. The choice depends on n and groups but not on
    // threads, which keeps the sums independent of the thread count.
    if (chunks * groups > kMaxPartials) chunk = std::max<std::size_t>(n, 1), chunks = n ? 1 : 0;
    const auto g = static_cast<std::int64_t>(groups);
    std::vector<std::int64_t> size_part(chunks * groups, 0), valid_part(chunks * groups, 0);
    std::vector<double> sum_part(chunks * groups, 0.0);
    parallel_for(chunks, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            std::int64_t* sizes = &size_part[c * groups];
            std::int64_t* valid = &valid_part[c * groups];
            double* sums = &sum_part[c * groups];
            for (std::size_t r = c * chunk, stop = std::min(n, r + chunk); r < stop; ++r) {
                const std::int64_t k = keys[r];
                if (k < 0 || k >= g) continue;
                ++sizes[k];
                if (std::isnan(values[r])) continue;
                ++valid[k];
                sums[k] += values[r];
            }
        }
    });
    GroupStats out{std::vector<std::int64_t>(groups, 0), std::vector<std::int64_t>(groups, 0),
                   std::vector<double>(groups, 0.0), std::vector<double>(groups, 0.0)};
    // Merging in ascending chunk order fixes the order of the floating-point additions however the
    // chunks were scheduled.
    for (std::size_t c = 0; c < chunks; ++c)
        for (std::size_t k = 0; k < groups; ++k) {
            out.size[k] += size_part[c * groups + k];
            out.valid[k] += valid_part[c * groups + k];
            out.mean[k] += sum_part[c * groups + k];
        }
    // Until here out.mean holds sums. A group without valid values gets NaN rather than a division
    // by zero.
    for (std::size_t k = 0; k < groups; ++k) out.mean[k] = out.valid[k] ? out.mean[k] / out.valid[k] : kNaN;

    // The partial sums are reused for the squared deviations, so they must be cleared, and only
    // after the merge above has read them.
    std::fill(sum_part.begin(), sum_part.end(), 0.0);
    parallel_for(chunks, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            double* sums = &sum_part[c * groups];
            for (std::size_t r = c * chunk, stop = std::min(n, r + chunk); r < stop; ++r) {
                const std::int64_t k = keys[r];
                if (k < 0 || k >= g || std::isnan(values[r])) continue;
                const double d = values[r] - out.mean[k];
                sums[k] += d * d;
            }
        }
    });
    for (std::size_t c = 0; c < chunks; ++c)
        for (std::size_t k = 0; k < groups; ++k) out.sd[k] += sum_part[c * groups + k];
    // Divides by valid - 1, so fewer than two valid values give NaN. The values 1 and 3 have mean
    // 2 and squared deviations summing to 2, giving the square root of 2.
    for (std::size_t k = 0; k < groups; ++k)
        out.sd[k] = out.valid[k] >= 2 ? std::sqrt(out.sd[k] / static_cast<double>(out.valid[k] - 1)) : kNaN;
    return out;
}

// The same statistics in plain row order on one thread. Once group_stats uses more than one chunk
// it adds in a different order, so the two can differ in the last digits.
GroupStats group_stats_naive(const std::int64_t* keys, const double* values, std::size_t n, std::size_t groups) {
    GroupStats out{std::vector<std::int64_t>(groups, 0), std::vector<std::int64_t>(groups, 0),
                   std::vector<double>(groups, 0.0), std::vector<double>(groups, 0.0)};
    for (std::size_t r = 0; r < n; ++r) {
        if (keys[r] < 0 || keys[r] >= static_cast<std::int64_t>(groups)) continue;
        ++out.size[keys[r]];
        if (std::isnan(values[r])) continue;
        ++out.valid[keys[r]];
        out.mean[keys[r]] += values[r];
    }
    for (std::size_t k = 0; k < groups; ++k) out.mean[k] = out.valid[k] ? out.mean[k] / out.valid[k] : kNaN;
    for (std::size_t r = 0; r < n; ++r) {
        if (keys[r] < 0 || keys[r] >= static_cast<std::int64_t>(groups) || std::isnan(values[r])) continue;
        out.sd[keys[r]] += (values[r] - out.mean[keys[r]]) * (values[r] - out.mean[keys[r]]);
    }
    for (std::size_t k = 0; k < groups; ++k)
        out.sd[k] = out.valid[k] >= 2 ? std::sqrt(out.sd[k] / static_cast<double>(out.valid[k] - 1)) : kNaN;
    return out;
}

// Returns one value for the starting edge plus one per interval holding rows, so the result is
// shorter than m + 1 when intervals are empty. Sizes 2, 0, 2 with means 1, NaN, 3 accumulate to 0,
// 1, 4; the centre is (2 * 0.5 + 2 * 2.5) / 4 = 1.5, and the result is -1.5, -0.5, 2.5.
std::vector<double> continuous_effect(const std::int64_t* size, const double* mean, std::size_t m) {
    std::vector<double> accumulated{0.0};
    double weighted = 0.0, total = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        // Skipping empty intervals also keeps their NaN mean out of the running sum, where it
        // would spoil every later value.
        if (size[k] == 0) continue;
        const double previous = accumulated.back();
        accumulated.push_back(previous + mean[k]);
        // Each interval contributes the average of the effect at its two ends, weighted by its
        // rows.
        weighted += static_cast<double>(size[k]) * (previous + accumulated.back()) / 2.0;
        total += static_cast<double>(size[k]);
    }
    const double centre = total > 0 ? weighted / total : 0.0;
    for (double& a : accumulated) a -= centre;
    return accumulated;
}

// mean[i] is the step from level i - 1 to level i, so mean[0] is not read. The shares are used as
// given and not normalised, so they must sum to 1 for the share-weighted average of the result to
// be zero. Steps 2, -1 with shares 0.5, 0.25, 0.25 accumulate to 0, 2, 1, with centre 0.75.
std::vector<double> discrete_effect(const double* mean, const double* share, std::size_t k) {
    std::vector<double> accumulated(k, 0.0);
    for (std::size_t i = 1; i < k; ++i) accumulated[i] = accumulated[i - 1] + mean[i];
    double centre = 0.0;
    for (std::size_t i = 0; i < k; ++i) centre += accumulated[i] * share[i];
    for (double& a : accumulated) a -= centre;
    return accumulated;
}

namespace {

// The occupied grid of the two-dimensional effect: the cell numbers the rows
// take (ascending) and per occupied pair its rows and mean difference.
struct OccupiedGrid {
    // Cell numbers start at 1: cell i lies between edges i - 1 and i. A position in these lists is
    // a different index, the one at() takes, and the two diverge as soon as a cell number is
    // unused.
    std::vector<std::size_t> cells0, cells1;
    std::vector<double> size, mean;  // row-major, cells0.size() x cells1.size()
    std::size_t at(std::size_t a, std::size_t b) const { return a * cells1.size() + b; }
};

OccupiedGrid occupied_grid(const std::int64_t* cell0, const std::int64_t* cell1, const double* delta, std::size_t n,
                           std::size_t k0, std::size_t k1, unsigned threads) {
    std::vector<std::int64_t> keys(n);
    parallel_for(n, threads, std::size_t{1} << 15, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::int64_t a = cell0[r], b = cell1[r];
            const bool inside = a >= 1 && b >= 1 && a <= static_cast<std::int64_t>(k0) &&
                                b <= static_cast<std::int64_t>(k1);
            // Flattens the pair row by row: with k1 = 3, cells (2, 3) become key 5. Pairs outside
            // the grid get -1, which group_stats ignores.
            keys[r] = inside ? (a - 1) * static_cast<std::int64_t>(k1) + (b - 1) : -1;
        }
    });
    const GroupStats cells = group_stats(keys.data(), delta, n, k0 * k1, threads);
    std::vector<bool> used0(k0, false), used1(k1, false);
    for (std::size_t a = 0; a < k0; ++a)
        for (std::size_t b = 0; b < k1; ++b)
            if (cells.size[a * k1 + b] > 0) used0[a] = used1[b] = true;
    OccupiedGrid grid;
    for (std::size_t a = 0; a < k0; ++a)
        if (used0[a]) grid.cells0.push_back(a + 1);
    for (std::size_t b = 0; b < k1; ++b)
        if (used1[b]) grid.cells1.push_back(b + 1);
    // The grid is every used first cell crossed with every used second cell, so it can contain
    // pairs without rows. Those get size 0 and a NaN mean, which second_order_grid has filled
    // before accumulating.
    for (std::size_t a : grid.cells0)
        for (std::size_t b : grid.cells1) {
            const std::int64_t rows = cells.size[(a - 1) * k1 + (b - 1)];
            grid.size.push_back(static_cast<double>(rows));
            grid.mean.push_back(rows > 0 ? cells.mean[(a - 1) * k1 + (b - 1)] : kNaN);
        }
    return grid;
}

// Each empty cell takes the mean of the nearest cell holding rows, points
// being the cells' midpoints scaled by each feature's edge range.
void fill_empty_cells(OccupiedGrid& grid, const double* edges0, std::size_t k0, const double* edges1, std::size_t k1) {
    const double range0 = edges0[k0] - edges0[0], range1 = edges1[k1] - edges1[0];
    auto point = [&](std::size_t a, std::size_t b) {
        const std::size_t i = grid.cells0[a], j = grid.cells1[b];
        // The midpoint divided by the edge range makes distances comparable between features of
        // different scale. With edges 0, 10, 30, cell 2 lies at (10 + 30) / 60 = 0.667.
        return std::pair<double, double>{(edges0[i - 1] + edges0[i]) / (2 * range0),
                                         (edges1[j - 1] + edges1[j]) / (2 * range1)};
    };
    std::vector<std::pair<double, double>> sources;
    std::vector<std::size_t> source_cell;
    for (std::size_t a = 0; a < grid.cells0.size(); ++a)
        for (std::size_t b = 0; b < grid.cells1.size(); ++b)
            if (grid.size[grid.at(a, b)] > 0) sources.push_back(point(a, b)), source_cell.push_back(grid.at(a, b));
    std::vector<double> filled = grid.mean;
    for (std::size_t a = 0; a < grid.cells0.size(); ++a)
        for (std::size_t b = 0; b < grid.cells1.size(); ++b) {
            if (grid.size[grid.at(a, b)] > 0) continue;
            const auto [x, y] = point(a, b);
            double best = std::numeric_limits<double>::infinity();
            // A source exists whenever this is reached, because a cell number enters the grid only
            // if some pair with it holds rows. It is also the answer when the distances are NaN,
            // which never pass the test below.
            std::size_t nearest = source_cell.front();
            for (std::size_t s = 0; s < sources.size(); ++s) {
                const double dx = sources[s].first - x, dy = sources[s].second - y;
                const double d = dx * dx + dy * dy;
                // The strict comparison lets the first source in row-major order win a tie.
                if (d < best) best = d, nearest = source_cell[s];
            }
            filled[grid.at(a, b)] = grid.mean[nearest];
        }
    // The sizes stay 0, so filled cells shape the accumulated surface but carry no weight in the
    // averages taken later.
    grid.mean = std::move(filled);
}

// The first-order effect held in the accumulated surface along one feature,
// on its edge indices 0..k: `along_rows` picks the first feature.
std::vector<double> first_order(const OccupiedGrid& grid, const std::vector<double>& eff, bool along_rows,
                                std::size_t k) {
    const std::size_t n0 = grid.cells0.size(), n1 = grid.cells1.size();
    auto value = [&](std::size_t a, std::size_t b) { return eff[grid.at(a, b)]; };
    // increment along the feature, and its value at the preceding position across
    auto increment = [&](std::size_t a, std::size_t b) {
        // Before the first position the surface counts as 0, so the first increment is the value
        // itself.
        if (along_rows) return value(a, b) - (a > 0 ? value(a - 1, b) : 0.0);
        return value(a, b) - (b > 0 ? value(a, b - 1) : 0.0);
    };
    std::vector<double> weighted(k + 1, 0.0), rows(k + 1, 0.0);
    for (std::size_t a = 0; a < n0; ++a)
        for (std::size_t b = 0; b < n1; ++b) {
            double across = 0.0;
            if (along_rows && b > 0) across = increment(a, b - 1);
            if (!along_rows && a > 0) across = increment(a - 1, b);
            const double size = grid.size[grid.at(a, b)];
            const std::size_t index = along_rows ? grid.cells0[a] : grid.cells1[b];
            // Averages the increment at this position and at the one before it across, weighted by
            // rows. For a surface 1, 3 / 4, 8 with 2 rows in each cell, the second row's
            // increments are 3 and 5, so its term is (2 * 1.5 + 2 * 4) / 4 = 2.75.
            weighted[index] += size * (across + increment(a, b)) / 2;
            rows[index] += size;
        }
    std::vector<double> effect(k + 1, 0.0);
    double running = 0.0;
    for (std::size_t i = 0; i <= k; ++i) {
        const double term = weighted[i] / rows[i];
        // Index 0 and cell numbers without rows give 0 / 0, a NaN that counts as no change, so the
        // effect stays level across them.
        running += std::isnan(term) ? 0.0 : term;
        effect[i] = running;
    }
    return effect;
}

}  // namespace

std::vector<double> second_order_grid(const std::int64_t* cell0, const std::int64_t* cell1, const double* delta,
                                      std::size_t n, const double* edges0, std::size_t k0, const double* edges1,
                                      std::size_t k1, unsigned threads) {
    OccupiedGrid grid = occupied_grid(cell0, cell1, delta, n, k0, k1, threads);
    const std::size_t n0 = grid.cells0.size(), n1 = grid.cells1.size();
    // Must come before accumulation, since one NaN mean would spread to every later cell. When no
    // row falls in the grid it is empty, nothing is found and the filling, which needs a source,
    // is not called.
    if (std::find(grid.size.begin(), grid.size.end(), 0.0) != grid.size.end())
        fill_empty_cells(grid, edges0, k0, edges1, k1);

    std::vector<double> eff = grid.mean;
    // Running sums along the second feature and then the first, so each cell ends up with the sum
    // of all means at or before it in both directions: 1, 2 / 3, 4 becomes 1, 3 / 4, 10.
    for (std::size_t a = 0; a < n0; ++a)
        for (std::size_t b = 1; b < n1; ++b) eff[grid.at(a, b)] += eff[grid.at(a, b - 1)];
    for (std::size_t b = 0; b < n1; ++b)
        for (std::size_t a = 1; a < n0; ++a) eff[grid.at(a, b)] += eff[grid.at(a - 1, b)];

    // Both effects are taken from the same untouched surface before either is subtracted.
    const std::vector<double> effect0 = first_order(grid, eff, true, k0);
    const std::vector<double> effect1 = first_order(grid, eff, false, k1);

    const std::size_t width = k1 + 1;
    std::vector<double> full((k0 + 1) * width, 0.0);
    // Cell numbers serve as edge indices, so edge 0 of each feature and the edges of unused cells
    // keep 0 until the first-order effects are subtracted from the whole grid.
    for (std::size_t a = 0; a < n0; ++a)
        for (std::size_t b = 0; b < n1; ++b) full[grid.cells0[a] * width + grid.cells1[b]] = eff[grid.at(a, b)];
    for (std::size_t i = 0; i <= k0; ++i)
        for (std::size_t j = 0; j <= k1; ++j) full[i * width + j] -= effect0[i];
    for (std::size_t i = 0; i <= k0; ++i)
        for (std::size_t j = 0; j <= k1; ++j) full[i * width + j] -= effect1[j];

    // Centring: each occupied-grid position's four corners on the full grid,
    // weighted by that position's rows.
    double weighted = 0.0, rows = 0.0;
    for (std::size_t i = 0; i < n0; ++i)
        for (std::size_t j = 0; j < n1; ++j) {
            auto g = [&](std::size_t r, std::size_t c) { return full[r * width + c]; };
            const double corners = (g(i, j) + g(i + 1, j + 1) + g(i, j + 1) + g(i + 1, j)) / 4;
            weighted += corners * grid.size[grid.at(i, j)];
            rows += grid.size[grid.at(i, j)];
        }
    const double centre = weighted / rows;
    for (double& v : full) v -= centre;
    return full;
}

namespace {

using Matrix = std::vector<double>;  // K x K, row-major

Matrix level_share_distances(const std::int64_t* group, std::size_t n, std::size_t k, const SimilarityColumn& col) {
    const std::size_t levels = col.levels;
    std::vector<double> counts(k * levels, 0.0), totals(k, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t l = col.codes[r], g = group[r];
        if (l < 0 || g < 0) continue;
        counts[g * levels + l] += 1.0;
        totals[g] += 1.0;
    }
    // A category without counted rows divides 0 by 0, so its distances in this column are NaN,
    // including the one to itself.
    for (std::size_t g = 0; g < k; ++g)
        for (std::size_t l = 0; l < levels; ++l) counts[g * levels + l] /= totals[g];
    Matrix d(k * k, 0.0);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t g = 0; g < k; ++g) {
            double gap = 0.0;
            for (std::size_t l = 0; l < levels; ++l) gap += std::abs(counts[c * levels + l] - counts[g * levels + l]);
            d[c * k + g] = gap / 2;
        }
    return d;
}

// The largest gap between two categories' cumulative shares over the column's points, a value from
// 0 to 1.
Matrix distribution_distances(const std::int64_t* group, std::size_t n, std::size_t k, const SimilarityColumn& col) {
    std::vector<std::vector<double>> values(k);
    std::vector<double> rows(k, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        if (group[r] < 0) continue;
        // Counted before the NaN test, so missing values stay in the denominator: for the values
        // 1, 2, NaN the share at point 2 is 2 / 3, and no point reaches 1.
        rows[group[r]] += 1.0;
        if (!std::isnan(col.values[r])) values[group[r]].push_back(col.values[r]);
    }
    std::vector<double> profile(k * col.n_points, kNaN);
    for (std::size_t g = 0; g < k; ++g) {
        std::sort(values[g].begin(), values[g].end());
        for (std::size_t t = 0; t < col.n_points; ++t) {
            const double at = col.points[t];
            if (std::isnan(at)) continue;
            // upper_bound counts the values up to and including the point.
            const auto below = std::upper_bound(values[g].begin(), values[g].end(), at) - values[g].begin();
            profile[g * col.n_points + t] = static_cast<double>(below) / rows[g];
        }
    }
    Matrix d(k * k, 0.0);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t g = 0; g < k; ++g) {
            double gap = 0.0;
            for (std::size_t t = 0; t < col.n_points; ++t) {
                const double diff = std::abs(profile[c * col.n_points + t] - profile[g * col.n_points + t]);
                // A NaN difference fails this test, so NaN points are passed over, and a category
                // without rows gets distance 0 here, unlike in level_share_distances.
                if (diff > gap) gap = diff;
            }
            d[c * k + g] = gap;
        }
    return d;
}

}  // namespace

// Returns a row-major k x k matrix summed over the columns. Each column adds at most 1 per pair,
// so columns weigh alike whatever their units; a NaN from one column carries into the total.
std::vector<double> category_distances(const std::int64_t* group, std::size_t n, std::size_t k,
                                       const std::vector<SimilarityColumn>& columns, unsigned threads) {
    std::vector<Matrix> per_column(columns.size());
    parallel_for(columns.size(), threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j)
            per_column[j] = columns[j].categorical ? level_share_distances(group, n, k, columns[j])
                                                   : distribution_distances(group, n, k, columns[j]);
    });
    // Summed after the parallel part and in column order, so the result does not depend on which
    // column finished first.
    Matrix total(k * k, 0.0);
    for (const Matrix& d : per_column)
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += d[i];
    return total;
}

}  // namespace qv::native::ale
