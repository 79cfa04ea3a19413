// The Pearson and Spearman matrices from one product, against plain
// per-pair references, over every layout a table reaches the kernel in, on
// both lane builds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "native/association.hpp"

namespace as = qv::native::association;
using qv::native::Lanes;

namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

double plain_pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = double(x.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    mx /= n, my /= n;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// Average ranks by counting, quadratic and obviously right.
std::vector<double> plain_ranks(const std::vector<double>& x) {
    std::vector<double> r(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        double below = 0, equal = 0;
        for (double v : x) below += v < x[i], equal += v == x[i];
        r[i] = below + (equal + 1) / 2;
    }
    return r;
}

// A table of n rows, column by column: clean values, few-valued ties, a
// missing value, a constant, an infinite value, an offset far from zero,
// and a column tied to the first.
std::vector<std::vector<double>> mixed_table(std::size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z;
    std::vector<std::vector<double>> t(8, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        t[0][i] = z(g);
        t[1][i] = std::round(2 * z(g));
        t[2][i] = z(g);
        t[3][i] = 0.1;
        t[4][i] = z(g);
        t[5][i] = 1e6 + z(g);
        t[6][i] = 0.5 * t[0][i] + z(g);
        t[7][i] = double(i % 3);
    }
    t[2][n / 3] = std::numeric_limits<double>::quiet_NaN();
    t[4][n / 2] = std::numeric_limits<double>::infinity();
    t[7][0] = -0.0;  // equal to 0.0 for ranks
    return t;
}

Pairs all_pairs(std::size_t k) {
    Pairs p;
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) p.emplace_back(a, b);
    return p;
}

// The plain matrix: NaN for pairs with a column holding NaN or a single
// value, or an infinite value for Pearson.
std::vector<double> expected(const std::vector<std::vector<double>>& t, const Pairs& pairs, as::Method m) {
    std::vector<std::vector<double>> v;
    std::vector<bool> unusable;
    for (const auto& col : t) {
        bool constant = true, nan = false, inf = false;
        for (double x : col) constant &= x == col[0], nan |= std::isnan(x), inf |= std::isinf(x);
        unusable.push_back(constant || nan || (m == as::Method::Pearson && inf));
        v.push_back(m == as::Method::Pearson || nan ? col : plain_ranks(col));
    }
    std::vector<double> out;
    for (auto [a, b] : pairs)
        out.push_back(unusable[a] || unusable[b] ? std::numeric_limits<double>::quiet_NaN()
                                                 : plain_pearson(v[a], v[b]));
    return out;
}

// The table laid out as a C-order matrix with `extra` unused columns
// between the requested ones, and as columns end to end.
struct Layouts {
    std::vector<double> c_order, end_to_end;
    as::Columns side_by_side, spread, columns;
};

Layouts layouts(const std::vector<std::vector<double>>& t) {
    const std::size_t k = t.size(), n = t[0].size(), wide = 2 * k + 1;
    Layouts l;
    l.c_order.assign(n * wide, -7.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < k; ++c) l.c_order[r * wide + 1 + c] = l.c_order[r * wide + k + 1 + c] = t[c][r];
    for (const auto& col : t) l.end_to_end.insert(l.end_to_end.end(), col.begin(), col.end());
    l.side_by_side = {{}, n, std::ptrdiff_t(wide)};
    l.spread = {{}, n, std::ptrdiff_t(wide)};
    l.columns = {{}, n, 1};
    for (std::size_t c = 0; c < k; ++c) {
        l.side_by_side.start.push_back(l.c_order.data() + 1 + c);
        // every column from the second copy, out of order against the first
        l.spread.start.push_back(l.c_order.data() + (c % 2 ? k + 1 + c : 1 + c));
        l.columns.start.push_back(l.end_to_end.data() + c * n);
    }
    return l;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(b[i]))
            EXPECT_TRUE(std::isnan(a[i])) << i;
        else
            EXPECT_EQ(a[i], b[i]) << i;
    }
}

struct MatrixCase {
    as::Method method;
    Lanes lanes;
};

std::string method_name(as::Method m) {
    switch (m) {
        case as::Method::Pearson: return "Pearson";
        case as::Method::Spearman: return "Spearman";
        case as::Method::Kendall: return "Kendall";
        case as::Method::Xi: return "Xi";
    }
    return "Method" + std::to_string(int(m));
}

std::string case_name(const MatrixCase& c) {
    return method_name(c.method) + (c.lanes == Lanes::Widest ? "Widest" : "Baseline");
}

// A failing case prints as "Spearman, baseline lanes", not as raw bytes.
void PrintTo(const MatrixCase& c, std::ostream* os) {
    *os << method_name(c.method) << ", " << (c.lanes == Lanes::Widest ? "widest" : "baseline") << " lanes";
}

class Matrix : public ::testing::TestWithParam<MatrixCase> {};

// 2051 rows: several chunks of rows and a ragged last one; 8 columns.
TEST_P(Matrix, MatchesPlainReferenceOnEveryLayout) {
    const auto [method, lanes] = GetParam();
    const auto t = mixed_table(2051, 3);
    const Layouts l = layouts(t);
    const Pairs pairs = all_pairs(t.size());
    const auto got = as::pairwise(l.side_by_side, pairs, method, 3, lanes);
    const auto want_all = expected(t, pairs, method);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const double want = want_all[p];
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got[p])) << pairs[p].first << "," << pairs[p].second;
        } else {
            EXPECT_NEAR(got[p], want, 1e-12) << pairs[p].first << "," << pairs[p].second;
            EXPECT_LE(std::abs(got[p]), 1.0);
        }
    }
    // The same values in other layouts give the same bits.
    expect_same(as::pairwise(l.spread, pairs, method, 3, lanes), got);
    expect_same(as::pairwise(l.columns, pairs, method, 3, lanes), got);
    expect_same(as::pairwise(l.side_by_side, pairs, method, 1, lanes), got);
}

INSTANTIATE_TEST_SUITE_P(MethodsAndBuilds, Matrix,
                         ::testing::Values(MatrixCase{as::Method::Pearson, Lanes::Widest},
                                           MatrixCase{as::Method::Pearson, Lanes::Baseline},
                                           MatrixCase{as::Method::Spearman, Lanes::Widest},
                                           MatrixCase{as::Method::Spearman, Lanes::Baseline}),
                         [](const auto& info) { return case_name(info.param); });

// A tall table, one product summed over many groups of rows on many
// threads, is the same matrix bit for bit as on one thread.
TEST(Matrix, TallTableOnThreadsEqualsOneThread) {
    const auto t = mixed_table(70000, 8);
    const Layouts l = layouts(t);
    const Pairs pairs = all_pairs(t.size());
    for (auto m : {as::Method::Pearson, as::Method::Spearman})
        expect_same(as::pairwise(l.side_by_side, pairs, m, 6), as::pairwise(l.side_by_side, pairs, m, 1));
}

// Pearson does not depend on the columns' units: values near 1e200 or
// 1e-200, whose squares overflow or vanish, give the matrix of the same
// values near 1.
TEST(Matrix, PearsonOfHugeAndTinyValues) {
    auto t = mixed_table(600, 4);
    t.resize(2);
    t.push_back(t[0]);
    t.push_back(t[1]);
    for (double& v : t[2]) v *= 1e200;
    for (double& v : t[3]) v *= 1e-200;
    const Layouts l = layouts(t);
    const auto out = as::pairwise(l.columns, {{0, 1}, {2, 3}, {0, 3}, {2, 1}, {2, 2}}, as::Method::Pearson);
    const double r = plain_pearson(t[0], t[1]);
    for (double v : {out[0], out[1], out[2], out[3]}) EXPECT_NEAR(v, r, 1e-14);
    EXPECT_DOUBLE_EQ(out[4], 1.0);
}

// A column whose spread grows by 1e300 after its first rows: its scaled
// product would overflow in one pass, so the matrix takes two.
TEST(Matrix, PearsonOfAColumnThatOutgrowsItsFirstRows) {
    auto t = mixed_table(3000, 6);
    t.resize(2);
    for (std::size_t i = 1500; i < 3000; ++i) t[1][i] *= 1e300;
    auto plain = [](const std::vector<double>& x, const std::vector<double>& y) {
        long double mx = 0, my = 0, sxy = 0, sxx = 0, syy = 0;
        for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
        mx /= x.size(), my /= y.size();
        for (std::size_t i = 0; i < x.size(); ++i)
            sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx), syy += (y[i] - my) * (y[i] - my);
        return double(sxy / std::sqrt(sxx * syy));
    };
    const Layouts l = layouts(t);
    for (Lanes lanes : {Lanes::Widest, Lanes::Baseline})
        EXPECT_NEAR(as::pairwise(l.side_by_side, {{0, 1}}, as::Method::Pearson, 2, lanes)[0], plain(t[0], t[1]), 1e-12);
}

TEST(Matrix, TooFewRowsGiveNaN) {
    const std::vector<double> one{1.0, 2.0};
    for (auto m : {as::Method::Pearson, as::Method::Spearman}) {
        const auto out = as::pairwise(one.data(), 1, 2, {{0, 1}, {0, 0}}, m);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
        EXPECT_TRUE(std::isnan(as::pairwise(nullptr, 0, 2, {{0, 1}}, m)[0]));
    }
}

}  // namespace
