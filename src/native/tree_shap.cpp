// Exact interventional tree SHAP: the walk that follows a row and one
// background row through each tree at once, and the coalition enumeration
// for the logistic link.
#include "native/tree_shap.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace qv::native {

namespace {

std::int64_t child(const TreeEnsemble& t, std::int64_t k, double v) {
    if (std::isnan(v)) {
        if (t.missing[k] == 2) v = 0.0;
        else return t.missing[k] == 1 ? t.left[k] : t.right[k];
    }
    const bool go_left = t.less_equal ? v <= t.threshold[k] : v < t.threshold[k];
    return go_left ? t.left[k] : t.right[k];
}

double tree_sum(const TreeEnsemble& t, const double* row) {
    double sum = 0.0;
    for (std::size_t tree = 0; tree < t.n_trees; ++tree) {
        std::int64_t k = t.roots[tree];
        while (t.feature[k] >= 0) k = child(t, k, row[t.feature[k]]);
        sum += t.value[k];
    }
    return sum;
}

double linked(double margin, ShapLink link) {
    return link == ShapLink::logistic ? 1.0 / (1.0 + std::exp(-margin)) : margin;
}

// Binomial coefficients up to n, as doubles.
std::vector<std::vector<double>> binomials(std::size_t n) {
    std::vector<std::vector<double>> c(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
        c[i].assign(i + 1, 1.0);
        for (std::size_t j = 1; j < i; ++j) c[i][j] = c[i - 1][j - 1] + c[i - 1][j];
    }
    return c;
}

// One (row, background row) pair walked through the trees together. A leaf
// is reached by the coalitions S holding every feature of `on_x` (where the
// path follows the row) and none of `on_b` (where it follows the background
// row); `state` marks each feature's side on the current path.
struct PairWalk {
    const TreeEnsemble& t;
    const double* x;
    const double* b;
    std::vector<std::uint8_t> state;  // 0 free, 1 row, 2 background
    std::vector<std::size_t> on_x, on_b;

    PairWalk(const TreeEnsemble& trees, const double* row, const double* back, std::size_t p)
        : t(trees), x(row), b(back), state(p, 0) {}

    template <class Leaf>
    void walk(std::int64_t k, Leaf& leaf) {
        const std::int64_t j = t.feature[k];
        if (j < 0) return leaf(t.value[k]);
        const std::int64_t cx = child(t, k, x[j]), cb = child(t, k, b[j]);
        if (state[j] == 1 || cx == cb) return walk(state[j] == 2 ? cb : cx, leaf);
        if (state[j] == 2) return walk(cb, leaf);
        state[j] = 1;
        on_x.push_back(static_cast<std::size_t>(j));
        walk(cx, leaf);
        on_x.pop_back();
        state[j] = 2;
        on_b.push_back(static_cast<std::size_t>(j));
        walk(cb, leaf);
        on_b.pop_back();
        state[j] = 0;
    }

    template <class Leaf>
    void each_leaf(Leaf& leaf) {
        for (std::size_t tree = 0; tree < t.n_trees; ++tree) walk(t.roots[tree], leaf);
    }
};

// Identity link: a leaf of value v reached with a = |on_x|, c = |on_b| adds
// v (a-1)! c! / (a+c)! to each feature of on_x and takes v a! (c-1)! / (a+c)!
// from each of on_b.
void identity_pair(PairWalk& w, const std::vector<std::vector<double>>& binom, double* acc) {
    auto leaf = [&](double v) {
        const std::size_t a = w.on_x.size(), c = w.on_b.size();
        if (a + c == 0) return;
        if (a) {
            const double plus = v / (static_cast<double>(a) * binom[a + c][a]);
            for (std::size_t j : w.on_x) acc[j] += plus;
        }
        if (c) {
            const double minus = v / (static_cast<double>(c) * binom[a + c][c]);
            for (std::size_t j : w.on_b) acc[j] -= minus;
        }
    };
    w.each_leaf(leaf);
}

struct Term {
    std::uint64_t on_x, on_b;
    double value;
};

std::uint64_t mask_of(const std::vector<std::size_t>& features) {
    std::uint64_t m = 0;
    for (std::size_t j : features) m |= std::uint64_t{1} << j;
    return m;
}

// Logistic link: the margin of every coalition of the features that matter
// (those in some leaf's on_x or on_b) by a Moebius table and a subset-sum
// pass, then the Shapley sums over those coalitions.
void logistic_pair(PairWalk& w, double base, const std::vector<std::vector<double>>& binom, double* acc,
                   std::vector<double>& table, std::vector<double>& out) {
    std::vector<Term> terms;
    auto leaf = [&](double v) { terms.push_back({mask_of(w.on_x), mask_of(w.on_b), v}); };
    w.each_leaf(leaf);
    std::uint64_t used = 0;
    for (const Term& term : terms) used |= term.on_x | term.on_b;
    std::vector<std::size_t> players;
    std::vector<int> compact(64, -1);
    for (std::size_t j = 0; j < 64; ++j)
        if (used >> j & 1U) {
            compact[j] = static_cast<int>(players.size());
            players.push_back(j);
        }
    const std::size_t d = players.size();
    if (d > kLogisticMaxFeatures)
        throw std::invalid_argument("interventional_shap: too many features part the row from a background row");
    auto squeeze = [&](std::uint64_t m) {
        std::uint64_t s = 0;
        for (; m; m &= m - 1) s |= std::uint64_t{1} << compact[static_cast<std::size_t>(__builtin_ctzll(m))];
        return s;
    };
    const std::size_t size = std::size_t{1} << d;
    table.assign(size, 0.0);
    table[0] = base;
    for (const Term& term : terms) {
        const std::uint64_t ax = squeeze(term.on_x), ab = squeeze(term.on_b);
        // 1[on_x in S, on_b out of S] = sum over C within on_b of (-1)^|C| 1[on_x | C in S].
        for (std::uint64_t c = ab;; c = (c - 1) & ab) {
            table[ax | c] += (__builtin_popcountll(c) & 1) ? -term.value : term.value;
            if (c == 0) break;
        }
    }
    for (std::size_t bit = 1; bit < size; bit <<= 1)
        for (std::size_t s = 0; s < size; ++s)
            if (s & bit) table[s] += table[s ^ bit];
    for (double& m : table) m = linked(m, ShapLink::logistic);
    // weight of a coalition of s others: s! (d-s-1)! / d! = 1 / (d C(d-1, s)).
    out.assign(d, 0.0);
    for (std::size_t s = 0; s < size; ++s) {
        const auto others = static_cast<std::size_t>(__builtin_popcountll(s));
        if (others == d) continue;
        const double weight = 1.0 / (static_cast<double>(d) * binom[d - 1][others]);
        for (std::size_t i = 0; i < d; ++i)
            if (!(s >> i & 1U)) out[i] += weight * (table[s | (std::size_t{1} << i)] - table[s]);
    }
    for (std::size_t i = 0; i < d; ++i) acc[players[i]] += out[i];
}

// Background rows are summed in this many fixed chunks per explained row
// when few rows are explained, so one row still uses every thread.
std::size_t chunks_per_row(std::size_t n_x, std::size_t n_b) {
    const std::size_t chunks = n_x >= 16 ? 1 : 16;
    return std::max<std::size_t>(1, std::min(chunks, n_b));
}

}  // namespace

double ensemble_output(const TreeEnsemble& trees, const double* row, double base, ShapLink link) {
    return linked(base + tree_sum(trees, row), link);
}

void interventional_shap(const TreeEnsemble& trees, const double* x, std::size_t n_x, std::size_t p,
                         const double* background, std::size_t n_b, double base, ShapLink link, double* phi,
                         unsigned threads) {
    if (link == ShapLink::logistic && p > 64)
        throw std::invalid_argument("interventional_shap: the logistic link takes at most 64 features");
    std::fill(phi, phi + n_x * p, 0.0);
    if (n_b == 0 || n_x == 0 || p == 0) return;
    const auto binom = binomials(std::max<std::size_t>(p, kLogisticMaxFeatures) + 1);
    const std::size_t chunks = chunks_per_row(n_x, n_b);
    const std::size_t per_chunk = (n_b + chunks - 1) / chunks;
    std::vector<double> partial(n_x * chunks * p, 0.0);
    parallel_for(n_x * chunks, threads, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<double> table, out;
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t r = item / chunks, chunk = item % chunks;
            double* acc = partial.data() + item * p;
            const std::size_t lo = chunk * per_chunk, hi = std::min(n_b, lo + per_chunk);
            for (std::size_t bi = lo; bi < hi; ++bi) {
                PairWalk w(trees, x + r * p, background + bi * p, p);
                if (link == ShapLink::identity) identity_pair(w, binom, acc);
                else logistic_pair(w, base, binom, acc, table, out);
            }
        }
    });
    const double scale = 1.0 / static_cast<double>(n_b);
    for (std::size_t r = 0; r < n_x; ++r)
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            for (std::size_t j = 0; j < p; ++j) phi[r * p + j] += partial[(r * chunks + chunk) * p + j] * scale;
}

void interventional_shap_naive(const TreeEnsemble& trees, const double* x, std::size_t p, const double* background,
                               std::size_t n_b, double base, ShapLink link, double* phi) {
    if (p > 20) throw std::invalid_argument("interventional_shap_naive: at most 20 features");
    const std::size_t size = std::size_t{1} << p;
    std::vector<double> value(size, 0.0), row(p);
    for (std::size_t s = 0; s < size; ++s) {
        for (std::size_t bi = 0; bi < n_b; ++bi) {
            for (std::size_t j = 0; j < p; ++j) row[j] = (s >> j & 1U) ? x[j] : background[bi * p + j];
            value[s] += ensemble_output(trees, row.data(), base, link);
        }
        value[s] /= static_cast<double>(n_b);
    }
    const auto binom = binomials(p);
    for (std::size_t i = 0; i < p; ++i) {
        phi[i] = 0.0;
        for (std::size_t s = 0; s < size; ++s) {
            if (s >> i & 1U) continue;
            const auto others = static_cast<std::size_t>(__builtin_popcountll(s));
            phi[i] += (value[s | (std::size_t{1} << i)] - value[s]) / (static_cast<double>(p) * binom[p - 1][others]);
        }
    }
}

}  // namespace qv::native
