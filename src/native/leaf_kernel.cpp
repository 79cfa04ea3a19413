// Leaf-kernel neighbours: inverted indexes of leaf ids, shared-leaf counts
// and the bounded top-k selection over them.
#include "native/leaf_kernel.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qv::native {

namespace {

// The bucket of `id` in tree t: [first, last) into members, empty when the
// tree's reference rows never reach that leaf.
std::pair<std::size_t, std::size_t> bucket(const LeafIndex& index, std::size_t t, std::int64_t id) {
    // The search is confined to tree t's slice of the keys, which is ascending as lower_bound
    // requires; the same id in another tree is a different leaf.
    const auto begin = index.keys.begin() + static_cast<std::ptrdiff_t>(index.key_begin[t]);
    const auto end = index.keys.begin() + static_cast<std::ptrdiff_t>(index.key_begin[t + 1]);
    const auto found = std::lower_bound(begin, end, id);
    if (found == end || *found != id) return {0, 0};
    // The position counts from the start of all keys, not of this tree's, because `starts` is laid
    // out that way.
    const auto j = static_cast<std::size_t>(found - index.keys.begin());
    return {index.starts[j], index.starts[j + 1]};
}

// Adds 1 to counts[r] for every reference row r sharing a leaf with the query.
template <typename Count>
void accumulate(const LeafIndex& index, const std::int64_t* query_ids, Count* counts) {
    // A reference row sits in exactly one bucket per tree, so a count never exceeds `trees`;
    // leaf_topk sizes its histogram by that.
    for (std::size_t t = 0; t < index.trees; ++t) {
        const auto [first, last] = bucket(index, t, query_ids[t]);
        for (std::size_t p = first; p < last; ++p) counts[index.members[p]] += 1;
    }
}

}  // namespace

// Sorts each tree's rows by leaf id in parallel, then joins the trees serially. For one tree with
// ids 5, 2, 5 the result is keys 2, 5, starts 0, 1, 3, members 1, 0, 2 and key_begin 0, 2.
LeafIndex build_leaf_index(const std::int64_t* ids, std::size_t rows, std::size_t trees, unsigned threads) {
    if (rows > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("leaf index: more than 2^32 - 1 reference rows");
    LeafIndex index;
    index.rows = rows;
    index.trees = trees;
    // Per tree its (id, row) pairs sorted, built apart, then laid out in tree order.
    std::vector<std::vector<std::pair<std::int64_t, std::uint32_t>>> sorted(trees);
    // A worker touches only the `sorted` entries of its own trees, and the outer vector is sized
    // beforehand, so no lock is needed.
    parallel_for(trees, threads, 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            auto& pairs = sorted[t];
            pairs.resize(rows);
            // Without rows there is no ids[t] to start the range from.
            if (rows == 0) continue;
            std::int64_t low = ids[t], high = ids[t];
            for (std::size_t r = 1; r < rows; ++r) {
                low = std::min(low, ids[r * trees + t]);
                high = std::max(high, ids[r * trees + t]);
            }
            // Leaf ids are node numbers, a short range: a counting sort keeps rows ascending per id.
            const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
            // The span is taken in unsigned arithmetic, where ids far apart cannot overflow. The
            // limit keeps the table in proportion to the rows: 100 rows allow a span up to 464,
            // and wider ones are sorted by comparison.
            if (span <= 4 * static_cast<std::uint64_t>(rows) + 64) {
                // One place for each value from low to high, and one more because counts are
                // stored a place up.
                std::vector<std::size_t> place(static_cast<std::size_t>(span) + 2, 0);
                for (std::size_t r = 0; r < rows; ++r) ++place[static_cast<std::size_t>(ids[r * trees + t] - low) + 1];
                for (std::size_t v = 1; v < place.size(); ++v) place[v] += place[v - 1];
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::int64_t id = ids[r * trees + t];
                    pairs[place[static_cast<std::size_t>(id - low)]++] = {id, static_cast<std::uint32_t>(r)};
                }
            } else {
                for (std::size_t r = 0; r < rows; ++r) pairs[r] = {ids[r * trees + t], static_cast<std::uint32_t>(r)};
                // Pairs compare by id, then row, which gives the same order as the counting sort.
                std::sort(pairs.begin(), pairs.end());
            }
        }
    });
    index.key_begin.reserve(trees + 1);
    index.members.reserve(rows * trees);
    index.key_begin.push_back(0);
    for (std::size_t t = 0; t < trees; ++t) {
        const auto& pairs = sorted[t];
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            // A change of id opens a new key, whose rows begin at the current end of `members`.
            if (p == 0 || pairs[p].first != pairs[p - 1].first) {
                index.keys.push_back(pairs[p].first);
                index.starts.push_back(index.members.size());
            }
            index.members.push_back(pairs[p].second);
        }
        index.key_begin.push_back(index.keys.size());
        // Swapping with an empty vector releases the tree's pairs at once, where clear() would
        // keep their memory while `members` is being filled.
        std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(sorted[t]);
    }
    // The closing offset lets bucket() read starts[j + 1] for the last key too.
    index.starts.push_back(index.members.size());
    return index;
}

void leaf_counts(const LeafIndex& index, const std::int64_t* ids, std::size_t n_query, double* out, unsigned threads) {
    const std::size_t rows = index.rows;
    parallel_for(n_query, threads, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) {
            double* row = out + q * rows;
            // Zeroed here because accumulate only adds.
            std::fill(row, row + rows, 0.0);
            accumulate(index, ids + q * index.trees, row);
        }
    });
}

// Selects by counting instead of sorting. For counts 2, 0, 3, 2 and k = 2, one row lies above the
// threshold c = 2; row 2 takes slot 0, row 0 takes slot 1, and row 3 is dropped.
void leaf_topk(const LeafIndex& index, const std::int64_t* ids, std::size_t n_query, std::size_t k, double scale,
               std::int64_t* idx, double* kernel, unsigned threads) {
    const std::size_t rows = index.rows;
    const std::size_t trees = index.trees;
    // The histogram sums to `rows`, so k at or below that number is what stops the threshold
    // search before c passes 0. The output rows are also spaced by this reduced k.
    k = std::min(k, rows);
    if (k == 0) return;
    parallel_for(n_query, threads, 8, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> counts(rows);
        std::vector<std::size_t> histogram(trees + 2);
        std::vector<std::size_t> next(trees + 1);
        for (std::size_t q = begin; q < end; ++q) {
            std::fill(counts.begin(), counts.end(), 0u);
            accumulate(index, ids + q * trees, counts.data());
            std::fill(histogram.begin(), histogram.end(), 0);
            for (std::size_t r = 0; r < rows; ++r) ++histogram[counts[r]];
            // The threshold count c: fewer than k rows count more than c, at least k count c or more.
            std::size_t above = 0, c = trees;
            while (above + histogram[c] < k) above += histogram[c--];
            // Output slots by count, highest first: rows above c, then the first k - above rows at c.
            std::size_t slot = 0;
            // Gives each count above c its own run of slots; the runs together hold `above` rows,
            // fewer than k.
            for (std::size_t v = trees; v > c; --v) {
                next[v] = slot;
                slot += histogram[v];
            }
            next[c] = slot;
            const std::size_t limit = k;
            std::int64_t* row_idx = idx + q * k;
            double* row_kernel = kernel + q * k;
            // Scanning rows in ascending order is what puts equal counts in ascending row order.
            for (std::size_t r = 0; r < rows; ++r) {
                const std::uint32_t v = counts[r];
                if (v < c) continue;
                // Only rows at the threshold can run out of slots; later ones with that count lose
                // to the lower row numbers.
                if (v == c && next[c] >= limit) continue;
                const std::size_t at = next[v]++;
                row_idx[at] = static_cast<std::int64_t>(r);
                row_kernel[at] = static_cast<double>(v) / scale;
            }
        }
    });
}

void topk_rows(const double* values, std::size_t rows, std::size_t cols, std::size_t k, std::int64_t* idx,
               double* out, unsigned threads) {
    // The reduced k is also the spacing of the output rows.
    k = std::min(k, cols);
    if (k == 0) return;
    parallel_for(rows, threads, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int64_t> order(cols);
        for (std::size_t r = begin; r < end; ++r) {
            const double* row = values + r * cols;
            // A strict total order: value descending (NaN last), then column ascending.
            auto before = [row](std::int64_t a, std::int64_t b) {
                const double x = row[a], y = row[b];
                const bool x_nan = std::isnan(x), y_nan = std::isnan(y);
                // Exactly one value is NaN here, and the other goes first. Comparing NaN with >
                // alone would break the consistent ordering that nth_element and sort require.
                if (x_nan != y_nan) return y_nan;
                if (!x_nan && x != y) return x > y;
                return a < b;
            };
            std::iota(order.begin(), order.end(), std::int64_t{0});
            // Brings the k best columns to the front in no particular order, leaving the sort
            // below only those to arrange. With k equal to cols there is nothing to cut off.
            if (k < cols) std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1),
                                           order.end(), before);
            std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), before);
            for (std::size_t j = 0; j < k; ++j) {
                idx[r * k + j] = order[j];
                out[r * k + j] = row[order[j]];
            }
        }
    });
}

void leaf_gram(const std::int64_t* cols, std::size_t rows, std::size_t trees, std::size_t leaves, double* out,
               unsigned threads) {
    // Checked in full before the output is touched, so a throw leaves `out` as it was and the
    // loops below can index without tests.
    for (std::size_t p = 0; p < rows * trees; ++p)
        if (cols[p] < 0 || static_cast<std::size_t>(cols[p]) >= leaves)
            throw std::invalid_argument("leaf gram: a leaf column lies outside the basis");
    std::fill(out, out + leaves * leaves, 0.0);
    // Sharing `out` without locks relies on the trees' columns being disjoint: a column used by
    // two trees would let two threads add to the same output row.
    parallel_for(trees, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            for (std::size_t i = 0; i < rows; ++i) {
                const std::int64_t* row = cols + i * trees;
                // Tree t fills the output row of its own leaf against all trees' leaves. A row
                // with columns 0 and 3 adds 1 at (0, 0) and (0, 3) through the first tree and at
                // (3, 0) and (3, 3) through the second, so both halves of the symmetric matrix are
                // filled without mirroring.
                double* target = out + static_cast<std::size_t>(row[t]) * leaves;
                for (std::size_t s = 0; s < trees; ++s) target[row[s]] += 1.0;
            }
    });
}

// Works from the raw ids without a LeafIndex, at n_query x rows x trees comparisons, and lays
// `out` out as leaf_counts does, so the two can be compared entry by entry.
void leaf_counts_naive(const std::int64_t* ref_ids, std::size_t rows, const std::int64_t* ids, std::size_t n_query,
                       std::size_t trees, double* out) {
    std::fill(out, out + n_query * rows, 0.0);
    for (std::size_t t = 0; t < trees; ++t)
        for (std::size_t q = 0; q < n_query; ++q)
            for (std::size_t r = 0; r < rows; ++r)
                if (ids[q * trees + t] == ref_ids[r * trees + t]) out[q * rows + r] += 1.0;
}

}  // namespace qv::native
