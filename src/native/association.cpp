// The association measures declared in association.hpp, and the column
// preparation they share.
#include "native/association.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace qv::native::association {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool has_nan(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) return true;
    return false;
}

// Indices 0..n-1 ordered by value, equal values by index.
std::vector<std::uint32_t> stable_order(const double* x, std::size_t n) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [x](std::uint32_t a, std::uint32_t b) { return x[a] < x[b]; });
    return order;
}

// Everything a measure needs of one column, computed once per column.
struct Prepared {
    bool nan = false;        // the measure is NaN for every pair of this column
    std::vector<double> z;   // Pearson/Spearman: centred values scaled to unit norm
    // Kendall and xi
    std::vector<std::uint32_t> order;   // stable order by value
    std::vector<std::uint32_t> dense;   // dense rank 0..distinct-1 per position
    std::vector<std::uint32_t> less;    // number of values strictly smaller, per position
    std::vector<std::uint32_t> le;      // number of values smaller or equal, per position
    std::size_t distinct = 0;
    std::int64_t ties = 0;              // sum over tie groups of c(c-1)/2
};

void unit_centre(const double* v, std::size_t n, Prepared& p) {
    if (n < 2) {
        p.nan = true;
        return;
    }
    bool constant = true;
    for (std::size_t i = 1; i < n && constant; ++i) constant = v[i] == v[0];
    if (constant) {
        p.nan = true;
        return;
    }
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += v[i];
    mean /= static_cast<double>(n);
    p.z.resize(n);
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        p.z[i] = v[i] - mean;
        norm += p.z[i] * p.z[i];
    }
    norm = std::sqrt(norm);
    for (double& e : p.z) e /= norm;
}

void rank_structure(const double* x, std::size_t n, Prepared& p) {
    p.order = stable_order(x, n);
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

Prepared prepare(const double* x, std::size_t n, Method method) {
    Prepared p;
    if (has_nan(x, n)) {
        p.nan = true;
        return p;
    }
    switch (method) {
        case Method::Pearson:
            unit_centre(x, n, p);
            break;
        case Method::Spearman: {
            std::vector<double> r = average_ranks(x, n);
            unit_centre(r.data(), n, p);
            break;
        }
        case Method::Kendall:
        case Method::Xi:
            rank_structure(x, n, p);
            break;
    }
    return p;
}

double clamp_unit(double r) { return std::min(1.0, std::max(-1.0, r)); }

double pearson_prepared(const Prepared& a, const Prepared& b, std::size_t n) {
    if (a.nan || b.nan) return kNaN;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a.z[i] * b.z[i];
    return clamp_unit(s);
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
    const double tau = con_minus_dis / std::sqrt(static_cast<double>(tot - a.ties)) /
                       std::sqrt(static_cast<double>(tot - b.ties));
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

double measure(const Prepared& a, const Prepared& b, std::size_t n, Method method) {
    switch (method) {
        case Method::Pearson:
        case Method::Spearman:
            return pearson_prepared(a, b, n);
        case Method::Kendall:
            return kendall_prepared(a, b, n);
        case Method::Xi:
            return xi_prepared(a, b, n);
    }
    return kNaN;
}

// Items of a block together touch at least this many values: starting a
// thread costs tens of microseconds, a pass over a short column far less.
constexpr std::size_t kValuesPerBlock = std::size_t{1} << 16;

// Runs item(i) for i in [0, count) on up to `threads` threads, each block
// of items covering at least kValuesPerBlock values of n_rows each.
template <class Item>
void for_each_item(std::size_t count, std::size_t n_rows, unsigned threads, Item&& item) {
    const std::size_t min_block = std::max<std::size_t>(1, kValuesPerBlock / std::max<std::size_t>(1, n_rows));
    parallel_for(count, threads, min_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) item(i);
    });
}

double single(const double* x, const double* y, std::size_t n, Method method) {
    Prepared a = prepare(x, n, method), b = prepare(y, n, method);
    return measure(a, b, n, method);
}

}  // namespace

std::vector<double> average_ranks(const double* x, std::size_t n) {
    std::vector<std::uint32_t> order = stable_order(x, n);
    std::vector<double> r(n);
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j + 1 < n && x[order[j + 1]] == x[order[i]]) ++j;
        const double avg = 0.5 * static_cast<double>(i + j) + 1.0;
        for (std::size_t k = i; k <= j; ++k) r[order[k]] = avg;
        i = j + 1;
    }
    return r;
}

std::vector<double> pairwise(const double* data, std::size_t n_rows, std::size_t n_cols,
                             const std::vector<std::pair<std::size_t, std::size_t>>& pairs, Method method,
                             unsigned threads) {
    // Prepare only the columns some pair uses.
    std::vector<char> used(n_cols, 0);
    for (auto [a, b] : pairs) used[a] = used[b] = 1;
    std::vector<std::size_t> cols;
    for (std::size_t k = 0; k < n_cols; ++k)
        if (used[k]) cols.push_back(k);
    std::vector<Prepared> prep(n_cols);
    for_each_item(cols.size(), n_rows, threads,
                  [&](std::size_t i) { prep[cols[i]] = prepare(data + cols[i] * n_rows, n_rows, method); });
    std::vector<double> out(pairs.size());
    for_each_item(pairs.size(), n_rows, threads, [&](std::size_t i) {
        out[i] = measure(prep[pairs[i].first], prep[pairs[i].second], n_rows, method);
    });
    return out;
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
    std::vector<std::pair<std::int64_t, std::int64_t>> pair_of;   // (count, y id)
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
