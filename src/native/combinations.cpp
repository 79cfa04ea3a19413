// Variances, selection and product columns of column combinations.
#include "native/combinations.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace qv::native::combinations {

namespace {

// A combination of order - 1 columns (the prefix) and the enumeration
// position of its first extension (prefix, last + 1).
struct Prefix {
    std::vector<std::size_t> cols;
    // Strictly increasing along the list, since a prefix is stored only when it has extensions;
    // at_positions relies on this for its binary search.
    std::uint64_t first_position;
};

// Every prefix that has at least one extension, in lexicographic order;
// the extensions of consecutive prefixes are consecutive in the
// enumeration of the full combinations.
std::vector<Prefix> prefixes(std::size_t d, int order) {
    std::vector<Prefix> out;
    // For order 1 or more, d >= order leaves at least one prefix, and the first one starts at
    // position 0.
    if (order < 1 || d < std::size_t(order)) return out;
    const std::size_t r = std::size_t(order - 1);
    std::vector<std::size_t> c(r);
    std::iota(c.begin(), c.end(), std::size_t{0});
    std::uint64_t position = 0;
    for (;;) {
        // With order 1 the prefix is empty and last is the largest size_t, so last + 1 wraps to 0
        // and all d columns count as extensions.
        const std::size_t last = r ? c.back() : std::size_t(-1);
        const std::size_t extensions = d - (last + 1);
        // A prefix ending in column d - 1 has nothing after it and is skipped. For d = 4, order 2,
        // the prefixes (0), (1), (2) start at positions 0, 3, 5, and (3) is dropped.
        if (extensions > 0) {
            out.push_back({c, position});
            position += extensions;
        }
        // next combination of r out of d, lexicographic
        std::size_t i = r;
        while (i > 0 && c[i - 1] == d - r + i - 1) --i;
        // Here i - 1 is the rightmost entry that can still grow; i == 0 means none can, which also
        // ends the empty prefix after one pass.
        if (i == 0) break;
        // The entries after the raised one restart at their smallest values: with d = 5 and r = 2,
        // (0, 4) becomes (1, 2).
        ++c[i - 1];
        for (std::size_t j = i; j < r; ++j) c[j] = c[j - 1] + 1;
    }
    return out;
}

// X as columns (column k at k * n), so each product runs over contiguous memory.
std::vector<float> columns_of(const float* X, std::size_t n, std::size_t d) {
    std::vector<float> cols(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < d; ++k) cols[k * n + i] = X[i * d + k];
    return cols;
}

// Takes two passes, the mean first and then the squared deviations. An infinity makes the mean
// non-finite, so its own deviation becomes NaN and carries into the result.
double population_variance(const float* v, std::size_t n) {
    if (n == 0) return std::nan("");
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    const double mean = sum / double(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dev = double(v[i]) - mean;
        squares += dev * dev;
    }
    return squares / double(n);
}

}  // namespace

std::uint64_t count(std::size_t d, int order) {
    if (order < 0 || d < std::size_t(order)) return 0;
    std::uint64_t c = 1;
    // Multiplying before dividing keeps each division exact, because after step k the value is C(d
    // - order + k, k). For d = 5, order 2: 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10.
    for (int k = 1; k <= order; ++k) c = c * (d - std::size_t(order) + std::size_t(k)) / std::uint64_t(k);
    return c;
}

std::vector<double> variances(const float* X, std::size_t n, std::size_t d, int order, unsigned threads) {
    std::vector<double> out(count(d, order));
    const std::vector<Prefix> heads = prefixes(d, order);
    // Built once before the threads start and only read by them.
    const std::vector<float> cols = columns_of(X, n, d);
    // One prefix costs (its extensions) x n products; blocks of prefixes
    // worth a few million products each are worth a thread.
    const std::size_t min_block = std::max<std::size_t>(1, (std::size_t{1} << 22) / std::max<std::size_t>(1, n * d));
    // Each prefix owns its own run of positions in out, so blocks write to disjoint elements and
    // need no lock.
    parallel_for(heads.size(), threads, min_block, [&](std::size_t begin, std::size_t end) {
        std::vector<float> prefix(n), product(n);
        for (std::size_t h = begin; h < end; ++h) {
            const Prefix& p = heads[h];
            std::fill(prefix.begin(), prefix.end(), 1.0f);
            // The prefix product is formed once and reused for every extension. Multiplying by the
            // last column afterwards keeps the left-to-right float order, so rounding follows the
            // same sequence as in products.
            for (std::size_t k = 0; k < p.cols.size(); ++k) {
                const float* c = cols.data() + p.cols[k] * n;
                if (k == 0)
                    std::copy(c, c + n, prefix.begin());
                else
                    for (std::size_t i = 0; i < n; ++i) prefix[i] *= c[i];
            }
            const std::size_t start = p.cols.empty() ? 0 : p.cols.back() + 1;
            std::uint64_t position = p.first_position;
            // position advances with l, which places each variance at the lexicographic index that
            // at_positions decodes.
            for (std::size_t l = start; l < d; ++l, ++position) {
                const float* c = cols.data() + l * n;
                if (p.cols.empty())
                    std::copy(c, c + n, product.begin());
                else
                    for (std::size_t i = 0; i < n; ++i) product[i] = prefix[i] * c[i];
                out[position] = population_variance(product.data(), n);
            }
        }
    });
    return out;
}

std::vector<std::uint64_t> largest(const std::vector<double>& values, std::uint64_t keep) {
    std::vector<std::uint64_t> order(values.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Without this limit the resize below could grow the list with zeros that name position 0
    // again.
    keep = std::min<std::uint64_t>(keep, values.size());
    // "a ranks below b": NaN below every number, ties by position.
    auto below = [&](std::uint64_t a, std::uint64_t b) {
        const double va = values[a], vb = values[b];
        const bool na = std::isnan(va), nb = std::isnan(vb);
        if (na != nb) return na;
        if (!na && va != vb) return va < vb;
        return a < b;
    };
    // The position tie-break makes this a strict total order, so the selected set is fully
    // determined even with NaN or equal values.
    auto above = [&](std::uint64_t a, std::uint64_t b) { return below(b, a); };
    // Only partitions: the keep largest come first in no particular order, and the sort below
    // arranges them. For values 3, NaN, 5, 3 and keep 2, positions 2 and 3 are selected and
    // returned as 3, 2.
    if (keep < order.size()) std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(keep), order.end(), above);
    order.resize(keep);
    std::sort(order.begin(), order.end(), below);
    return order;
}

std::vector<std::int64_t> at_positions(std::size_t d, int order, const std::vector<std::uint64_t>& positions) {
    const std::vector<Prefix> heads = prefixes(d, order);
    std::vector<std::int64_t> out;
    out.reserve(positions.size() * std::size_t(order));
    for (std::uint64_t pos : positions) {
        if (pos >= count(d, order)) throw std::out_of_range("combination position beyond the enumeration");
        // Finds the first prefix starting after pos; the one before it contains pos. For d = 4,
        // order 2, pos 4, that is prefix (1) starting at 3, and the last column is 2 + (4 - 3) =
        // 3, giving (1, 3).
        auto it = std::upper_bound(heads.begin(), heads.end(), pos,
                                   [](std::uint64_t v, const Prefix& p) { return v < p.first_position; });
        const Prefix& p = *(it - 1);
        for (std::size_t c : p.cols) out.push_back(std::int64_t(c));
        const std::size_t start = p.cols.empty() ? 0 : p.cols.back() + 1;
        out.push_back(std::int64_t(start + (pos - p.first_position)));
    }
    return out;
}

void products(const float* X, std::size_t n, std::size_t d, const std::int64_t* combos, std::size_t m, int order,
              float* out, unsigned threads) {
    // All indices are checked before any work starts, so a bad one throws with out untouched.
    for (std::size_t k = 0; k < m * std::size_t(order); ++k)
        if (combos[k] < 0 || std::size_t(combos[k]) >= d)
            throw std::out_of_range("combination column beyond the matrix");
    // A block covers about 2^20 products: with m = 1024 it is at least 1024 rows. The inner max
    // avoids dividing by zero when m is 0.
    const std::size_t min_block = std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, m));
    parallel_for(n, threads, min_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* row = X + i * d;
            for (std::size_t c = 0; c < m; ++c) {
                const std::int64_t* cols = combos + c * std::size_t(order);
                // Reads the first column unconditionally, so order must be at least 1.
                float p = row[cols[0]];
                for (int k = 1; k < order; ++k) p *= row[cols[k]];
                out[i * m + c] = p;
            }
        }
    });
}

}  // namespace qv::native::combinations
