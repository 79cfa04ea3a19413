// Exact interventional tree SHAP: the walk that follows a row and its
// background rows through each tree at once (the background rows as one
// group for the identity link, one at a time for the logistic), and the
// coalition enumeration for the logistic link.
#include "native/tree_shap.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <bit>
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

// A node as the walks read it, in one place: an inner node's split,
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

// The identity link's leaf weights, by (a, c) for a + c <= p (the rest 0):
// a leaf of value v reached with a features on the explained row's side
// and c on the background row's adds v (a-1)! c! / (a+c)! = v plus(a, c)
// to each of the a and takes v a! (c-1)! / (a+c)! = v minus(a, c) from
// each of the c.
struct IdentityWeights {
    std::size_t width;
    std::vector<double> plus, minus;

    IdentityWeights(std::size_t p, const std::vector<std::vector<double>>& binom)
        : width(p + 1), plus(width * width, 0.0), minus(width * width, 0.0) {
        for (std::size_t a = 0; a <= p; ++a)
            for (std::size_t c = 0; a + c <= p; ++c) {
                if (a) plus[a * width + c] = 1.0 / (static_cast<double>(a) * binom[a + c][a]);
                if (c) minus[a * width + c] = 1.0 / (static_cast<double>(c) * binom[a + c][c]);
            }
    }
};

// The identity link: one tree walked by the explained row and a group of
// background rows at once. Where the explained row and a background row go
// apart on a feature j free on the path, the walk follows both sides: the
// row's (j joins the coalition S) and the background row's (j stays out of
// S); a feature already taken is followed to its side. Rows that went the
// same way so far share the path's sides, so a group goes down together,
// split only where its rows part:
// - at a node on a free feature, the rows that go the explained row's way
//   follow it with nothing taken, and the others (all to the one other
//   child) follow both sides as one group;
// - a feature taken by the background side splits the group by each row's
//   own value; one taken by the row's side sends it the row's way.
// A feature joins a side at one parting on a path, so each sum is taken
// whole there: a leaf reached by m rows gives m v plus(a, c) and
// m v minus(a, c), and the parting of feature j adds the row side's first
// sums to j and takes the background side's second sums from it.
// `rows` (indexes of background rows) is reordered in place, each group a
// range of it; a walk leaves `state` all free.
template <bool LessEqual>
struct GroupWalk {
    struct Sums {
        double plus = 0.0, minus = 0.0;
    };
    const Node* nodes;
    const std::int32_t* x_way;
    const double* background;
    std::size_t p;
    const IdentityWeights& weights;
    double* acc;
    std::vector<std::int32_t>& rows;
    std::vector<std::uint8_t> state = std::vector<std::uint8_t>(p, 0);  // 0 free, 1 row, 2 background
    std::size_t a = 0, c = 0;

    // Reorders [lo, hi) of `rows` so that the rows node n sends left come
    // first; returns where the others begin.
    std::size_t split(const Node& n, std::size_t lo, std::size_t hi) {
        std::size_t mid = lo;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::int32_t r = rows[i];
            const bool left = next<LessEqual>(n, background[static_cast<std::size_t>(r) * p +
                                                             static_cast<std::size_t>(n.feature)]) == n.left;
            rows[i] = rows[mid];
            rows[mid] = r;
            mid += left;
        }
        return mid;
    }

    Sums walk(std::int32_t k, std::size_t lo, std::size_t hi) {
        const Node& n = nodes[k];
        if (n.feature < 0) {
            const double v = n.threshold * static_cast<double>(hi - lo);
            return {v * weights.plus[a * weights.width + c], v * weights.minus[a * weights.width + c]};
        }
        const auto j = static_cast<std::size_t>(n.feature);
        const std::int32_t cx = x_way[k];
        if (state[j] == 1) return walk(cx, lo, hi);
        const std::size_t mid = split(n, lo, hi);
        Sums out;
        if (state[j] == 2) {
            if (mid > lo) out = walk(n.left, lo, mid);
            if (hi > mid) {
                const Sums right = walk(n.right, mid, hi);
                out.plus += right.plus;
                out.minus += right.minus;
            }
            return out;
        }
        const bool x_left = cx == n.left;
        const std::size_t same_lo = x_left ? lo : mid, same_hi = x_left ? mid : hi;
        const std::size_t apart_lo = x_left ? mid : lo, apart_hi = x_left ? hi : mid;
        if (same_hi > same_lo) out = walk(cx, same_lo, same_hi);
        if (apart_hi > apart_lo) {
            state[j] = 1;
            ++a;
            const Sums x_side = walk(cx, apart_lo, apart_hi);
            --a;
            state[j] = 2;
            ++c;
            const Sums b_side = walk(x_left ? n.right : n.left, apart_lo, apart_hi);
            --c;
            state[j] = 0;
            acc[j] += x_side.plus;
            acc[j] -= b_side.minus;
            out.plus += x_side.plus + b_side.plus;
            out.minus += x_side.minus + b_side.minus;
        }
        return out;
    }
};

struct Term {
    std::uint64_t on_x, on_b;
    double value;
};

// The logistic link: the explained row and one background row walked
// through the trees together, as GroupWalk walks a group, each leaf
// reached kept as a term with the features of its two sides (p <= 64).
// One walk serves a row's background rows one after another.
template <bool LessEqual>
struct PairWalk {
    const Node* nodes;
    const std::int64_t* roots;
    std::size_t n_trees;
    const std::int32_t* x_way;
    const double* b = nullptr;
    std::vector<std::uint8_t> state;  // 0 free, 1 row, 2 background
    std::uint64_t on_x = 0, on_b = 0;
    std::vector<Term> terms;  // the last background row's, refilled for each

    PairWalk(const std::vector<Node>& packed, const TreeEnsemble& t, const std::int32_t* way, std::size_t p)
        : nodes(packed.data()), roots(t.roots), n_trees(t.n_trees), x_way(way), state(p, 0) {}

    void walk(std::int32_t k) {
        const Node& n = nodes[k];
        const std::int32_t j = n.feature;
        if (j < 0) return terms.push_back({on_x, on_b, n.threshold});
        const std::int32_t cx = x_way[k];
        if (state[j] == 1) return walk(cx);
        const std::int32_t cb = next<LessEqual>(n, b[j]);
        if (state[j] == 2 || cx == cb) return walk(cb);
        const std::uint64_t bit = std::uint64_t{1} << j;
        state[j] = 1;
        on_x |= bit;
        walk(cx);
        on_x &= ~bit;
        state[j] = 2;
        on_b |= bit;
        walk(cb);
        on_b &= ~bit;
        state[j] = 0;
    }

    // The terms of background row `row`, every tree's.
    const std::vector<Term>& terms_of(const double* row) {
        b = row;
        terms.clear();
        for (std::size_t t = 0; t < n_trees; ++t) walk(static_cast<std::int32_t>(roots[t]));
        return terms;
    }
};

// The logistic link's scratch, reused from one background row to the
// next: the coalition table and, for the number of players d it was made
// for, each coalition's Shapley weight by its size.
struct CoalitionTable {
    std::vector<double> table, out, weight;
    std::size_t weight_players = 0;

    // weight[s] = |s|! (d-|s|-1)! / d! = 1 / (d C(d-1, |s|)) for a coalition
    // s of the others (0 where |s| = d, which no player joins).
    const std::vector<double>& weights(std::size_t d, const std::vector<std::vector<double>>& binom) {
        if (weight_players == d && !weight.empty()) return weight;
        const std::size_t size = std::size_t{1} << d;
        weight.assign(size, 0.0);
        for (std::size_t s = 0; s < size; ++s) {
            const auto others = static_cast<std::size_t>(std::popcount(s));
            if (others < d) weight[s] = 1.0 / (static_cast<double>(d) * binom[d - 1][others]);
        }
        weight_players = d;
        return weight;
    }
};

// Logistic link: the margin of every coalition of the features that matter
// (those in some leaf's on_x or on_b) by a Moebius table and a subset-sum
// pass, then the Shapley sums over those coalitions.
template <class Walk>
void logistic_pair(Walk& w, const double* row, double base, const std::vector<std::vector<double>>& binom,
                   double* acc, CoalitionTable& scratch) {
    const std::vector<Term>& terms = w.terms_of(row);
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
        for (; m; m &= m - 1) s |= std::uint64_t{1} << compact[static_cast<std::size_t>(std::countr_zero(m))];
        return s;
    };
    const std::size_t size = std::size_t{1} << d;
    std::vector<double>& table = scratch.table;
    table.assign(size, 0.0);
    table[0] = base;
    for (const Term& term : terms) {
        const std::uint64_t ax = squeeze(term.on_x), ab = squeeze(term.on_b);
        // 1[on_x in S, on_b out of S] = sum over C within on_b of (-1)^|C| 1[on_x | C in S].
        for (std::uint64_t c = ab;; c = (c - 1) & ab) {
            table[ax | c] += (std::popcount(c) & 1) ? -term.value : term.value;
            if (c == 0) break;
        }
    }
    // Subset sums, bit by bit: each coalition with the bit gets the one
    // without it (the coalitions in runs of `bit`, so the loops hold no test).
    for (std::size_t bit = 1; bit < size; bit <<= 1)
        for (std::size_t high = 0; high < size; high += 2 * bit)
            for (std::size_t s = high; s < high + bit; ++s) table[s + bit] += table[s];
    for (double& m : table) m = linked_output(m, ShapLink::logistic);
    // Each player's sum over the coalitions s of the others (its bit clear)
    // of weight(|s|) (g(s with it) - g(s)).
    const std::vector<double>& weight = scratch.weights(d, binom);
    std::vector<double>& out = scratch.out;
    out.assign(d, 0.0);
    for (std::size_t i = 0; i < d; ++i) {
        const std::size_t bit = std::size_t{1} << i;
        double sum = 0.0;
        for (std::size_t high = 0; high < size; high += 2 * bit)
            for (std::size_t s = high; s < high + bit; ++s) sum += weight[s] * (table[s + bit] - table[s]);
        out[i] = sum;
    }
    for (std::size_t i = 0; i < d; ++i) acc[players[i]] += out[i];
}

// A row's work is split into this many fixed chunks of `units` (trees for
// the identity link, background rows for the logistic) when few rows are
// explained, so one row still uses every thread.
std::size_t chunks_per_row(std::size_t n_x, std::size_t units) {
    const std::size_t chunks = n_x >= 16 ? 1 : 16;
    return std::max<std::size_t>(1, std::min(chunks, units));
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
    // The identity link walks all the background rows together, one group
    // (GroupWalk), so a row's chunks are blocks of trees; the logistic link
    // needs every tree's terms of one background row at once, so its
    // chunks are blocks of background rows.
    const bool identity = link == ShapLink::identity;
    if (n_b > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("interventional_shap: more than 2^31 - 1 background rows");
    const std::size_t units = identity ? trees.n_trees : n_b;
    const std::size_t chunks = chunks_per_row(n_x, units);
    const std::size_t per_chunk = (units + chunks - 1) / chunks;
    // A row split into chunks has its way worked out here, once for all
    // its chunks; a row explained whole works it out in its own item.
    const std::vector<Node> nodes = packed_nodes(trees);
    const IdentityWeights weights(p, binom);
    std::vector<std::vector<std::int32_t>> ways(chunks > 1 ? n_x : 0);
    for (std::size_t r = 0; r < ways.size(); ++r) row_way<LessEqual>(nodes, x + r * p, ways[r]);
    std::vector<double> partial(n_x * chunks * p, 0.0);
    // Items of like cost, taken one at a time: a thread that shares its
    // processor (with another library's threads, say) takes fewer.
    parallel_items(n_x * chunks, threads, [&](std::size_t item) {
        std::vector<std::int32_t> own_way;
        const std::size_t r = item / chunks, chunk = item % chunks;
        if (ways.empty()) row_way<LessEqual>(nodes, x + r * p, own_way);
        const std::int32_t* way = ways.empty() ? own_way.data() : ways[r].data();
        double* acc = partial.data() + item * p;
        const std::size_t lo = chunk * per_chunk, hi = std::min(units, lo + per_chunk);
        if (identity) {
            std::vector<std::int32_t> rows(n_b);
            for (std::size_t i = 0; i < n_b; ++i) rows[i] = static_cast<std::int32_t>(i);
            GroupWalk<LessEqual> w{nodes.data(), way, background, p, weights, acc, rows};
            for (std::size_t t = lo; t < hi; ++t) w.walk(static_cast<std::int32_t>(trees.roots[t]), 0, n_b);
        } else {
            CoalitionTable scratch;
            PairWalk<LessEqual> w(nodes, trees, way, p);
            for (std::size_t bi = lo; bi < hi; ++bi) logistic_pair(w, background + bi * p, base, binom, acc, scratch);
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
