// Exact interventional tree SHAP: the walk that follows a row and one
// background row through each tree at once, and the coalition enumeration
// for the logistic link.
#include "native/tree_shap.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qv::native {

namespace {

// Where a split sends a value: `left` or `right`. LessEqual is the
// ensemble's boundary rule, fixed for a whole walk.
template <bool LessEqual, class Index>
Index branch(double v, double threshold, std::uint8_t missing, Index left, Index right) {
    if (std::isnan(v)) [[unlikely]] {
        if (missing != 2) return missing == 1 ? left : right;
        v = 0.0;
    }
    return (LessEqual ? v <= threshold : v < threshold) ? left : right;
}

// The child of inner node k that a value goes to.
template <bool LessEqual>
std::int64_t child(const TreeEnsemble& t, std::int64_t k, double v) {
    return branch<LessEqual>(v, t.threshold[k], t.missing[k], t.left[k], t.right[k]);
}

template <bool LessEqual>
double tree_sum(const TreeEnsemble& t, const double* row) {
    double sum = 0.0;
    for (std::size_t tree = 0; tree < t.n_trees; ++tree) {
        std::int64_t k = t.roots[tree];
        while (t.feature[k] >= 0) k = child<LessEqual>(t, k, row[t.feature[k]]);
        sum += t.value[k];
    }
    return sum;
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

// A node as the pair walk reads it, in one place: an inner node's split,
// or a leaf's value (feature < 0) in `threshold`.
struct Node {
    double threshold;
    std::int32_t feature, left, right;
    std::uint8_t missing;
};

// The ensemble's nodes packed for the walk.
std::vector<Node> packed_nodes(const TreeEnsemble& t) {
    if (t.n_nodes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("interventional_shap: more than 2^31 - 1 nodes");
    std::vector<Node> nodes(t.n_nodes);
    for (std::size_t k = 0; k < t.n_nodes; ++k) {
        const bool leaf = t.feature[k] < 0;
        nodes[k] = {leaf ? t.value[k] : t.threshold[k], leaf ? -1 : static_cast<std::int32_t>(t.feature[k]),
                    static_cast<std::int32_t>(t.left[k]), static_cast<std::int32_t>(t.right[k]), t.missing[k]};
    }
    return nodes;
}

template <bool LessEqual>
std::int32_t next(const Node& n, double v) {
    return branch<LessEqual>(v, n.threshold, n.missing, n.left, n.right);
}

// The child each inner node sends the explained row to, worked out once
// for the row: every background row's walk then reads it.
template <bool LessEqual>
void row_way(const std::vector<Node>& nodes, const double* x, std::vector<std::int32_t>& way) {
    way.assign(nodes.size(), -1);
    for (std::size_t k = 0; k < nodes.size(); ++k)
        if (nodes[k].feature >= 0) way[k] = next<LessEqual>(nodes[k], x[nodes[k].feature]);
}

// The explained row and one background row walked through the trees
// together. Where the two rows go apart on a feature j free on the path,
// the walk follows both: the row's side (j joins the coalition S) and the
// background row's side (j stays out of S); a feature already taken on the
// path is followed to its side. `state` marks each feature's side on the
// current path. A Path policy sees the walk:
// - leaf(value) gives a leaf's result;
// - on_x(j) / on_b(j) and off_x(j) / off_b(j) mark entering and leaving a
//   side of feature j;
// - parted(j, x_side, b_side) combines the two sides' results at a
//   parting, and a tree's result is its root's.
// One walk serves a row's background rows one after another (`b`): each
// leaves `state` all free.
template <bool LessEqual>
struct PairWalk {
    const Node* nodes;
    const std::int64_t* roots;
    std::size_t n_trees;
    const std::int32_t* x_way;
    const double* b = nullptr;
    std::vector<std::uint8_t> state;  // 0 free, 1 row, 2 background

    PairWalk(const std::vector<Node>& packed, const TreeEnsemble& t, const std::int32_t* way, std::size_t p)
        : nodes(packed.data()), roots(t.roots), n_trees(t.n_trees), x_way(way), state(p, 0) {}

    template <class Path>
    auto walk(std::int32_t k, Path& path) {
        const Node& n = nodes[k];
        const std::int32_t j = n.feature;
        if (j < 0) return path.leaf(n.threshold);
        const std::int32_t cx = x_way[k];
        if (state[j] == 1) return walk(cx, path);
        const std::int32_t cb = next<LessEqual>(n, b[j]);
        if (state[j] == 2 || cx == cb) return walk(cb, path);
        const auto f = static_cast<std::size_t>(j);
        state[j] = 1;
        path.on_x(f);
        const auto x_side = walk(cx, path);
        path.off_x(f);
        state[j] = 2;
        path.on_b(f);
        const auto b_side = walk(cb, path);
        path.off_b(f);
        state[j] = 0;
        return path.parted(f, x_side, b_side);
    }

    template <class Path>
    void tree(std::size_t t, Path& path) {
        walk(static_cast<std::int32_t>(roots[t]), path);
    }

    template <class Path>
    void each_tree(Path& path) {
        for (std::size_t t = 0; t < n_trees; ++t) tree(t, path);
    }
};

// Identity link: a leaf of value v reached with a features on the row's
// side and c on the background row's adds v (a-1)! c! / (a+c)! to each of
// the a and takes v a! (c-1)! / (a+c)! from each of the c. A feature joins
// a side at one parting on a path, so each sum is taken whole there: the
// parting of feature j adds the row side's leaves' first weights to j and
// takes the background side's second weights from it.
struct IdentityPath {
    struct Sums {
        double plus, minus;
    };
    const std::vector<double>& plus;   // (p + 1) x (p + 1): a, c -> 1 / (a C(a+c, a)), 0 for a = 0
    const std::vector<double>& minus;  // likewise 1 / (c C(a+c, c)), 0 for c = 0
    std::size_t width;
    double* acc;
    std::size_t a = 0, c = 0;

    Sums leaf(double v) const { return {v * plus[a * width + c], v * minus[a * width + c]}; }
    void on_x(std::size_t) { ++a; }
    void off_x(std::size_t) { --a; }
    void on_b(std::size_t) { ++c; }
    void off_b(std::size_t) { --c; }
    Sums parted(std::size_t j, Sums x_side, Sums b_side) {
        acc[j] += x_side.plus;
        acc[j] -= b_side.minus;
        return {x_side.plus + b_side.plus, x_side.minus + b_side.minus};
    }
};

// The identity link's leaf weights, by (a, c) for a + c <= p (the rest 0).
std::pair<std::vector<double>, std::vector<double>> identity_weights(
    std::size_t p, const std::vector<std::vector<double>>& binom) {
    const std::size_t width = p + 1;
    std::vector<double> plus(width * width, 0.0), minus(width * width, 0.0);
    for (std::size_t a = 0; a <= p; ++a)
        for (std::size_t c = 0; a + c <= p; ++c) {
            if (a) plus[a * width + c] = 1.0 / (static_cast<double>(a) * binom[a + c][a]);
            if (c) minus[a * width + c] = 1.0 / (static_cast<double>(c) * binom[a + c][c]);
        }
    return {std::move(plus), std::move(minus)};
}

struct Term {
    std::uint64_t on_x, on_b;
    double value;
};

// Logistic link's walk: each leaf as a term with the features of its two
// sides (p <= 64).
struct TermPath {
    std::vector<Term>& terms;
    std::uint64_t x = 0, b = 0;

    int leaf(double v) {
        terms.push_back({x, b, v});
        return 0;
    }
    void on_x(std::size_t j) { x |= std::uint64_t{1} << j; }
    void off_x(std::size_t j) { x &= ~(std::uint64_t{1} << j); }
    void on_b(std::size_t j) { b |= std::uint64_t{1} << j; }
    void off_b(std::size_t j) { b &= ~(std::uint64_t{1} << j); }
    int parted(std::size_t, int, int) { return 0; }
};

// Logistic link: the margin of every coalition of the features that matter
// (those in some leaf's on_x or on_b) by a Moebius table and a subset-sum
// pass, then the Shapley sums over those coalitions.
template <class Walk>
void logistic_pair(Walk& w, double base, const std::vector<std::vector<double>>& binom, double* acc,
                   std::vector<double>& table, std::vector<double>& out) {
    std::vector<Term> terms;
    TermPath path{terms};
    w.each_tree(path);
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
    for (double& m : table) m = linked_output(m, ShapLink::logistic);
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

double ensemble_sum(const TreeEnsemble& trees, const double* row) {
    return trees.less_equal ? tree_sum<true>(trees, row) : tree_sum<false>(trees, row);
}

double linked_output(double margin, ShapLink link) {
    return link == ShapLink::logistic ? 1.0 / (1.0 + std::exp(-margin)) : margin;
}

double ensemble_output(const TreeEnsemble& trees, const double* row, double base, ShapLink link) {
    return linked_output(base + ensemble_sum(trees, row), link);
}

namespace {

template <bool LessEqual>
void shap_rows(const TreeEnsemble& trees, const double* x, std::size_t n_x, std::size_t p, const double* background,
               std::size_t n_b, double base, ShapLink link, double* phi, unsigned threads) {
    const auto binom = binomials(std::max<std::size_t>(p, kLogisticMaxFeatures) + 1);
    const std::size_t chunks = chunks_per_row(n_x, n_b);
    const std::size_t per_chunk = (n_b + chunks - 1) / chunks;
    // A row split into chunks has its way worked out here, once for all
    // its chunks; a row explained whole works it out in its own item.
    const std::vector<Node> nodes = packed_nodes(trees);
    const auto [plus, minus] = identity_weights(p, binom);
    std::vector<std::vector<std::int32_t>> ways(chunks > 1 ? n_x : 0);
    for (std::size_t r = 0; r < ways.size(); ++r) row_way<LessEqual>(nodes, x + r * p, ways[r]);
    std::vector<double> partial(n_x * chunks * p, 0.0);
    // Items of like cost, taken one at a time: a thread that shares its
    // processor (with another library's threads, say) takes fewer.
    parallel_items(n_x * chunks, threads, [&](std::size_t item) {
        std::vector<double> table, out;
        std::vector<std::int32_t> own_way;
        const std::size_t r = item / chunks, chunk = item % chunks;
        if (ways.empty()) row_way<LessEqual>(nodes, x + r * p, own_way);
        PairWalk<LessEqual> w(nodes, trees, ways.empty() ? own_way.data() : ways[r].data(), p);
        double* acc = partial.data() + item * p;
        const std::size_t lo = chunk * per_chunk, hi = std::min(n_b, lo + per_chunk);
        if (link == ShapLink::identity) {
            // Tree by tree, each over the chunk's background rows, so a
            // tree's nodes stay in the cache between rows.
            IdentityPath path{plus, minus, p + 1, acc};
            for (std::size_t t = 0; t < trees.n_trees; ++t)
                for (std::size_t bi = lo; bi < hi; ++bi) {
                    w.b = background + bi * p;
                    w.tree(t, path);
                }
        } else {
            for (std::size_t bi = lo; bi < hi; ++bi) {
                w.b = background + bi * p;
                logistic_pair(w, base, binom, acc, table, out);
            }
        }
    });
    const double scale = 1.0 / static_cast<double>(n_b);
    for (std::size_t r = 0; r < n_x; ++r)
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            for (std::size_t j = 0; j < p; ++j) phi[r * p + j] += partial[(r * chunks + chunk) * p + j] * scale;
}

}  // namespace

void interventional_shap(const TreeEnsemble& trees, const double* x, std::size_t n_x, std::size_t p,
                         const double* background, std::size_t n_b, double base, ShapLink link, double* phi,
                         unsigned threads) {
    if (link == ShapLink::logistic && p > 64)
        throw std::invalid_argument("interventional_shap: the logistic link takes at most 64 features");
    std::fill(phi, phi + n_x * p, 0.0);
    if (n_b == 0 || n_x == 0 || p == 0) return;
    if (trees.less_equal) shap_rows<true>(trees, x, n_x, p, background, n_b, base, link, phi, threads);
    else shap_rows<false>(trees, x, n_x, p, background, n_b, base, link, phi, threads);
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
