// The association measures pair by pair against plain references, the matrix
// against single pairs and across thread counts, and the categorical measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <random>
#include <vector>

#include "native/association.hpp"

namespace as = qv::native::association;

namespace {

// Plain references, quadratic where that is simplest.
double ref_pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    mx /= n, my /= n;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    // A column of one repeated value leaves both the numerator and the denominator at 0, and 0/0
    // is the NaN that the callers test for.
    return sxy / std::sqrt(sxx * syy);
}

// Every pair of rows is sorted into one count. Pairs tied only in x go to tx and pairs tied only
// in y to ty, so the two factors under the root are the pairs not tied in y and the pairs not tied
// in x. For x = 1, 2, 3 and y = 1, 1, 2, con is 2 and ty is 1, which gives 2 / sqrt(2 * 3).
double ref_kendall(const std::vector<double>& x, const std::vector<double>& y) {
    double con = 0, dis = 0, tx = 0, ty = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = i + 1; j < x.size(); ++j) {
            const double dx = x[i] - x[j], dy = y[i] - y[j];
            // Pairs tied in both columns count nowhere. This test has to come first, or they would
            // be added to tx.
            if (dx == 0 && dy == 0) continue;
            if (dx == 0)
                tx += 1;
            else if (dy == 0)
                ty += 1;
            else if (dx * dy > 0)
                con += 1;
            else
                dis += 1;
        }
    return (con - dis) / std::sqrt((con + dis + tx) * (con + dis + ty));
}

// xi straight from its definition, with a stable order of x.
double ref_xi(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Rows with equal x keep their input order. The ranks below depend on position, so an unstable
    // sort could change the result.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return x[a] < x[b]; });
    std::vector<double> ys(n);
    for (std::size_t k = 0; k < n; ++k) ys[k] = y[order[k]];
    std::vector<double> r(n), l(n);
    for (std::size_t k = 0; k < n; ++k) {
        double less = 0, before_equal = 0, le = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (ys[j] < ys[k]) less += 1;
            if (ys[j] <= ys[k]) le += 1;
            if (j < k && ys[j] == ys[k]) before_equal += 1;
        }
        // Ties in y are broken by position in the x order, so r is a permutation of 1 to n, while
        // l counts the values up to and including this one. For ys = 1, 1, 2, 2, r is 1, 2, 3, 4
        // and l is 2, 2, 4, 4.
        r[k] = less + before_equal + 1;
        l[k] = le;
    }
    std::set<double> distinct(y.begin(), y.end());
    double s = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) s += std::abs(r[k + 1] - r[k]);
    const double nd = static_cast<double>(n);
    // With ties in y the scale comes from l: for the ranks above s is 3 and d is 2 * 2 + 2 * 2 =
    // 8, so xi is 1 - 4 * 3 / 16 = 0.25. Without ties d would be n(n^2 - 1) / 6, which turns the
    // same formula into the shorter one below.
    if (distinct.size() < n) {
        double d = 0;
        for (double v : l) d += v * (nd - v);
        return 1.0 - nd * s / (2.0 * d);
    }
    return 1.0 - 3.0 * s / (nd * nd - 1.0);
}

std::vector<double> draw(std::mt19937& g, std::size_t n, int levels) {
    std::vector<double> v(n);
    std::normal_distribution<double> nd;
    std::uniform_int_distribution<int> ud(0, levels - 1);
    // A positive levels draws whole numbers from 0 to levels - 1, so long columns are full of
    // ties; 0 selects normal values.
    for (auto& e : v) e = levels > 0 ? ud(g) : nd(g);
    return v;
}

}  // namespace

TEST(Association, AgreesWithPlainReferences) {
    std::mt19937 g(3);
    for (int levels : {0, 3, 7}) {
        for (std::size_t n : {2u, 5u, 57u, 300u}) {
            auto x = draw(g, n, levels), y = draw(g, n, levels);
            // Adding half of x makes the columns dependent. Halves of small whole numbers are
            // exact, so the tied columns still have exact ties.
            for (std::size_t i = 0; i < n; ++i) y[i] += 0.5 * x[i];
            const double rp = ref_pearson(x, y), rk = ref_kendall(x, y);
            // Two rows drawn from few levels can be equal, which leaves a column without spread;
            // the kernel must then give NaN as well.
            if (std::isnan(rp)) {
                EXPECT_TRUE(std::isnan(as::pearson(x.data(), y.data(), n)));
            } else {
                EXPECT_NEAR(as::pearson(x.data(), y.data(), n), rp, 1e-12) << levels << " " << n;
            }
            // The ranks come from the library, so this checks spearman as the Pearson correlation
            // of those ranks, not the ranking itself.
            auto rx = as::average_ranks(x.data(), n), ry = as::average_ranks(y.data(), n);
            const double rs = ref_pearson(rx, ry);
            if (!std::isnan(rs)) EXPECT_NEAR(as::spearman(x.data(), y.data(), n), rs, 1e-12);
            if (!std::isnan(rk)) EXPECT_NEAR(as::kendall_tau_b(x.data(), y.data(), n), rk, 1e-12) << levels << " " << n;
            EXPECT_NEAR(as::xi(x.data(), y.data(), n), ref_xi(x, y), 1e-12) << levels << " " << n;
        }
    }
}

TEST(Association, PairwiseEqualsSinglePairs) {
    std::mt19937 g(5);
    const std::size_t n = 400, k = 6;
    std::vector<double> data;
    for (std::size_t c = 0; c < k; ++c) {
        // Columns alternate between continuous and four-level values, so the pairs cover ties on
        // neither side, on one side and on both.
        auto col = draw(g, n, c % 2 ? 4 : 0);
        data.insert(data.end(), col.begin(), col.end());
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b)
            if (a != b) pairs.emplace_back(a, b);
    for (auto m : {as::Method::Pearson, as::Method::Spearman, as::Method::Kendall, as::Method::Xi}) {
        auto out = as::pairwise(data.data(), n, k, pairs, m, 4);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const double* x = data.data() + pairs[i].first * n;
            const double* y = data.data() + pairs[i].second * n;
            double want = m == as::Method::Pearson    ? as::pearson(x, y, n)
                          : m == as::Method::Spearman ? as::spearman(x, y, n)
                          : m == as::Method::Kendall  ? as::kendall_tau_b(x, y, n)
                                                      : as::xi(x, y, n);
            EXPECT_DOUBLE_EQ(out[i], want);
        }
    }
}

// Columns long enough that the preparation and the pairs are split over
// several threads: the matrix equals the one-thread matrix bit for bit,
// NaN and constant columns included.
TEST(Association, PairwiseOnThreadsEqualsOneThread) {
    std::mt19937 g(11);
    const std::size_t n = 20000, k = 7;
    std::vector<double> data;
    // The constant and the NaN column appended below bring the total to k, which the pair indices
    // and the column offsets rely on.
    for (std::size_t c = 0; c < k - 2; ++c) {
        auto col = draw(g, n, c % 2 ? 5 : 0);
        data.insert(data.end(), col.begin(), col.end());
    }
    data.insert(data.end(), n, 3.0);  // constant
    auto with_nan = draw(g, n, 0);
    with_nan[n / 2] = std::nan("");
    data.insert(data.end(), with_nan.begin(), with_nan.end());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b)
            if (a != b) pairs.emplace_back(a, b);
    for (auto m : {as::Method::Pearson, as::Method::Spearman, as::Method::Kendall, as::Method::Xi}) {
        const auto one = as::pairwise(data.data(), n, k, pairs, m, 1);
        const auto many = as::pairwise(data.data(), n, k, pairs, m, 4);
        ASSERT_EQ(one.size(), many.size());
        for (std::size_t i = 0; i < one.size(); ++i) {
            // NaN never equals itself, so it needs its own branch; other values must match
            // exactly, without a tolerance.
            if (std::isnan(one[i]))
                EXPECT_TRUE(std::isnan(many[i])) << i;
            else
                EXPECT_EQ(one[i], many[i]) << i;
        }
    }
}

TEST(Association, DegenerateInputs) {
    const std::vector<double> c{2, 2, 2}, x{1, 2, 3}, one{1};
    EXPECT_TRUE(std::isnan(as::pearson(c.data(), x.data(), 3)));
    EXPECT_TRUE(std::isnan(as::spearman(c.data(), x.data(), 3)));
    EXPECT_TRUE(std::isnan(as::kendall_tau_b(x.data(), c.data(), 3)));
    EXPECT_TRUE(std::isnan(as::xi(one.data(), one.data(), 1)));
    // With n = 0 the formula without ties gives 1 - 0 / -1 = 1, while the single row above gives 0
    // / 0.
    EXPECT_EQ(as::xi(nullptr, nullptr, 0), 1.0);
    // A constant y makes d zero while the ranks 1, 2, 3 still give s = 2, so xi is 1 - 6 / 0.
    EXPECT_EQ(as::xi(x.data(), c.data(), 3), -std::numeric_limits<double>::infinity());
    const std::vector<double> a{1, 2, 3, 4}, b{1, 1, 2, 2};
    EXPECT_DOUBLE_EQ(as::xi(a.data(), b.data(), 4), 0.25);
    const std::vector<double> nan{1, std::nan(""), 3};
    EXPECT_TRUE(std::isnan(as::kendall_tau_b(nan.data(), x.data(), 3)));
}

TEST(Association, Categorical) {
    const std::vector<double> x{0, 0, 1, 1}, y{0, 0, 1, 2}, ind{0, 1, 0, 1};
    // The entropy is that of the first column given the second. Each value of y fixes x, hence 0;
    // the other way round, x = 1 would leave y open between 1 and 2.
    EXPECT_NEAR(as::conditional_entropy(x.data(), y.data(), 4, std::exp(1.0)), 0.0, 1e-15);
    EXPECT_NEAR(as::conditional_entropy(x.data(), ind.data(), 4, 2.0), 1.0, 1e-15);
    // The shares 1/2, 1/4 and 1/4 give 1.5 ln 2, in natural units.
    EXPECT_NEAR(as::entropy(y.data(), 4), 1.5 * std::log(2.0), 1e-15);
    // -0.0 and 0.0 are one category; every NaN is its own.
    const std::vector<double> z{0.0, -0.0, std::nan(""), std::nan("")};
    auto cz = as::categorize(z.data(), 4);
    EXPECT_EQ(cz.count, (std::vector<std::int64_t>{2, 1, 1}));
    // A NaN in the conditioning sequence contributes nothing and no NaN.
    const std::vector<double> yn{0, std::nan(""), 1, 1};
    EXPECT_TRUE(std::isfinite(as::conditional_entropy(x.data(), yn.data(), 4, std::exp(1.0))));
    const std::vector<std::int64_t> codes{0, 0, -1, 1};
    const std::vector<double> m{1, 1, 2, 3};
    // The row coded -1 belongs to no group and stays out of the overall mean 5/3, but its value 2
    // still counts in the total spread. Between groups the sum is 2 * (2/3)^2 + (4/3)^2 = 24/9,
    // and the total is 24/9 + (1/3)^2 = 25/9.
    EXPECT_NEAR(as::correlation_ratio(codes.data(), m.data(), 4), std::sqrt(24.0 / 25.0), 1e-15);
    const std::vector<std::int64_t> none{-1, -1};
    // With no coded row there are no groups to compare, and the result is 0 rather than NaN.
    EXPECT_EQ(as::correlation_ratio(none.data(), m.data(), 2), 0.0);
}
