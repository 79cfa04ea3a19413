// k-medoids against the plain loops over a table of matrices (continuous,
// integer with ties, duplicated rows, not symmetric; one medoid, as many
// medoids as rows) on any thread count; the fixed points each method
// promises, a hand-checked example, the iteration limit, the refusals, and
// numpy's summation order.
#include "native/kmedoids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::native::kmedoids;
using qv::native::kmedoids_naive;
using qv::native::KMedoidsFit;
using qv::native::KMedoidsMethod;
using qv::native::numpy_pairwise_sum;

// Builds small distance matrices and checks kmedoids on them in two ways: against kmedoids_naive,
// and against properties recomputed here from the matrix alone. A Matrix is m by m, stored row by
// row, and its data goes to the fit as a bare pointer, so it must outlive the call. Most tests
// take their first medoids from smallest_sums, run the fit, then score or search the result with
// total_cost or a loop. Medoids are row numbers, while a label is a position in the medoid list,
// so a label must go through fit.medoids to reach a row.
struct Matrix {
    std::size_t m;
    std::vector<double> d;
    double at(std::size_t i, std::size_t j) const { return d[i * m + j]; }
};

// Euclidean distances of m random points in the plane; `levels` > 0 rounds
// them to integers below `levels` (many ties); `copies` repeats each point.
Matrix points(std::size_t m, unsigned seed, int levels = 0, std::size_t copies = 1) {
    // A given seed repeats the same matrix from run to run, but normal_distribution may draw other
    // values under another standard library, so expectations must not rest on exact distances.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x, y;
    while (x.size() < m) {
        const double px = normal(gen), py = normal(gen);
        // Copies sit next to each other: with three copies, rows 0, 1 and 2 are one point at
        // distance 0. The size check cuts the last group short when copies does not divide m.
        for (std::size_t c = 0; c < copies && x.size() < m; ++c) {
            x.push_back(px);
            y.push_back(py);
        }
    }
    Matrix out{m, std::vector<double>(m * m)};
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            double v = std::hypot(x[i] - x[j], y[i] - y[j]);
            // With levels 5 a distance of 2.0 becomes floor(2.5) = 2, and one below 0.8 becomes 0,
            // so even distinct points can end up at distance 0.
            if (levels) v = std::floor(v * levels / 4.0);
            out.d[i * m + j] = v;
        }
    return out;
}

// A matrix that is not symmetric: each distance scaled by its row's factor.
Matrix lopsided(std::size_t m, unsigned seed) {
    Matrix out = points(m, seed);
    // Rows 0, 5, 10 keep their distances and row 4 is scaled by 2.2, so entry (4, 0) is 2.2 times
    // entry (0, 4). The diagonal stays 0.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) out.d[i * m + j] *= 1.0 + 0.3 * static_cast<double>(i % 5);
    return out;
}

// The k rows of smallest row sum, lowest row first on a tie.
std::vector<std::int64_t> smallest_sums(const Matrix& d, std::size_t k) {
    std::vector<double> sums(d.m);
    for (std::size_t i = 0; i < d.m; ++i)
        sums[i] = std::accumulate(d.d.begin() + static_cast<std::ptrdiff_t>(i * d.m),
                                  d.d.begin() + static_cast<std::ptrdiff_t>((i + 1) * d.m), 0.0);
    std::vector<std::int64_t> order(d.m);
    std::iota(order.begin(), order.end(), 0);
    // The order starts ascending, so a stable sort leaves equal sums with the lowest row first;
    // std::sort would leave ties in an unspecified order and the first medoids with them.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return sums[a] < sums[b]; });
    // k must not exceed the row count: growing the list here would pad it with zeros and name row
    // 0 again.
    order.resize(k);
    return order;
}

// The summed distance of every column to its nearest medoid.
double total_cost(const Matrix& d, const std::vector<std::int64_t>& medoids) {
    double total = 0.0;
    for (std::size_t j = 0; j < d.m; ++j) {
        double best = std::numeric_limits<double>::infinity();
        // The medoid is the row and the point the column, which matters once a matrix is not
        // symmetric. An empty medoid list leaves the cost infinite.
        for (auto p : medoids) best = std::min(best, d.at(static_cast<std::size_t>(p), j));
        total += best;
    }
    return total;
}

const char* name(KMedoidsMethod method) { return method == KMedoidsMethod::Pam ? "pam" : "alternate"; }

TEST(KMedoids, MatchesThePlainLoopsOnAnyThreadCount) {
    struct Case {
        const char* what;
        Matrix d;
        std::size_t k;
    };
    // The points arguments read rows, seed, levels, copies: points(48, 3, 0, 3) is 48 unrounded
    // rows made of 16 distinct points. With 12 medoids for 12 rows, no row is left to swap in.
    const Case cases[] = {
        {"continuous", points(60, 1), 4},
        {"integer distances", points(70, 2, 5), 5},
        {"duplicated rows", points(48, 3, 0, 3), 6},
        {"duplicated integer rows", points(40, 4, 3, 2), 7},
        {"not symmetric", lopsided(50, 5), 3},
        {"one medoid", points(30, 6), 1},
        {"a medoid per row", points(12, 7, 4), 12},
        {"past one block of sums", points(300, 8, 9), 2},
    };
    for (const Case& c : cases)
        for (KMedoidsMethod method : {KMedoidsMethod::Alternate, KMedoidsMethod::Pam}) {
            const auto first = smallest_sums(c.d, c.k);
            const KMedoidsFit plain = kmedoids_naive(c.d.d.data(), c.d.m, first.data(), c.k, method);
            // Checking the sizes of the plain fit first keeps two equally short results from
            // passing as a match.
            ASSERT_EQ(plain.medoids.size(), c.k);
            ASSERT_EQ(plain.labels.size(), c.d.m);
            for (unsigned threads : {1u, 3u, 0u}) {
                const KMedoidsFit got = kmedoids(c.d.d.data(), c.d.m, first.data(), c.k, method, 300, threads);
                const std::string where = std::string(c.what) + ", " + name(method) + ", threads " +
                                          std::to_string(threads);
                EXPECT_EQ(got.medoids, plain.medoids) << where;
                EXPECT_EQ(got.labels, plain.labels) << where;
                // Equal iteration counts require both versions to take equally many steps, not
                // just to end at the same medoids.
                EXPECT_EQ(got.iterations, plain.iterations) << where;
                EXPECT_EQ(got.converged, plain.converged) << where;
            }
        }
}

// Tries each exchange of one medoid for a row that is not one: with 45 rows and 4 medoids that is
// 4 * 41 = 164 swaps, each scored afresh by total_cost.
TEST(KMedoids, PamEndsWhereNoSingleSwapLowersTheCost) {
    for (const Matrix& d : {points(45, 11), points(45, 12, 6), points(36, 13, 0, 2)}) {
        const auto first = smallest_sums(d, 4);
        const KMedoidsFit fit = kmedoids(d.d.data(), d.m, first.data(), 4, KMedoidsMethod::Pam);
        ASSERT_TRUE(fit.converged);
        const double cost = total_cost(d, fit.medoids);
        // The 1e-9 leaves room for rounding, since total_cost adds up the distances in its own
        // order.
        EXPECT_LE(cost, total_cost(d, {first.begin(), first.end()}) + 1e-9);
        for (std::size_t p = 0; p < 4; ++p)
            for (std::size_t h = 0; h < d.m; ++h) {
                auto swapped = fit.medoids;
                // A row that is already a medoid would either change nothing or stand in the list
                // twice, leaving three distinct medoids, so it is no swap.
                if (std::find(swapped.begin(), swapped.end(), static_cast<std::int64_t>(h)) != swapped.end()) continue;
                swapped[p] = static_cast<std::int64_t>(h);
                // A swap of equal cost is allowed, as ties and duplicated rows produce them; only
                // a cheaper one fails.
                EXPECT_GE(total_cost(d, swapped), cost - 1e-9) << "swap " << p << " for " << h;
            }
    }
}

// Checks both halves of the fixed point: no member of a cluster has a smaller summed distance to
// the cluster than its medoid, and no column has a medoid nearer than the one it is labelled with.
TEST(KMedoids, AlternateEndsWithEveryMedoidCheapestInItsCluster) {
    for (const Matrix& d : {points(50, 21), points(50, 22, 5), points(42, 23, 0, 3)}) {
        const auto first = smallest_sums(d, 5);
        const KMedoidsFit fit = kmedoids(d.d.data(), d.m, first.data(), 5, KMedoidsMethod::Alternate);
        ASSERT_TRUE(fit.converged);
        for (std::size_t c = 0; c < 5; ++c) {
            std::vector<std::size_t> mine;
            for (std::size_t j = 0; j < d.m; ++j)
                if (fit.labels[j] == static_cast<std::int64_t>(c)) mine.push_back(j);
            if (mine.empty()) continue;
            // Sums over the members a for a candidate b. These matrices are symmetric, so the
            // direction of the distance makes no difference.
            auto cost = [&](std::size_t b) {
                double s = 0.0;
                for (auto a : mine) s += d.at(a, b);
                return s;
            };
            const auto medoid = static_cast<std::size_t>(fit.medoids[c]);
            // A medoid at distance 0 from another medoid ties on its own column, so its row may
            // carry the other's label; its cluster then gives no fair comparison.
            if (std::find(mine.begin(), mine.end(), medoid) == mine.end()) continue;  // a duplicate's empty twin
            for (auto b : mine) EXPECT_GE(cost(b), cost(medoid) - 1e-9) << "cluster " << c << " member " << b;
        }
        // No tolerance here: both sides are single entries read from the matrix, not sums.
        // Equality is fine, since several medoids may be equally near.
        for (std::size_t j = 0; j < d.m; ++j)
            for (auto p : fit.medoids)
                EXPECT_LE(d.at(static_cast<std::size_t>(fit.medoids[static_cast<std::size_t>(fit.labels[j])]), j),
                          d.at(static_cast<std::size_t>(p), j));
    }
}

TEST(KMedoids, TwoColumnsOfPointsGiveTwoClusters) {
    // (1, 2), (1, 4), (1, 0), (4, 2), (4, 4), (4, 0): the middle points are the medoids.
    const double x[] = {1, 1, 1, 4, 4, 4}, y[] = {2, 4, 0, 2, 4, 0};
    Matrix d{6, std::vector<double>(36)};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) d.d[i * 6 + j] = std::hypot(x[i] - x[j], y[i] - y[j]);
    for (KMedoidsMethod method : {KMedoidsMethod::Alternate, KMedoidsMethod::Pam})
        for (std::vector<std::int64_t> first : {std::vector<std::int64_t>{1, 4}, std::vector<std::int64_t>{2, 5}}) {
            // The starts {1, 4} and {2, 5} are the two top and the two bottom points. Each costs 2
            // + 4 = 6 per column of points, 12 in all, so both methods have to move both medoids.
            const KMedoidsFit fit = kmedoids(d.d.data(), 6, first.data(), 2, method);
            EXPECT_EQ(fit.medoids, (std::vector<std::int64_t>{0, 3})) << name(method);
            EXPECT_EQ(fit.labels, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1})) << name(method);
            // Each middle point is 2 away from its two neighbours, so the cost is 4 per cluster.
            // These distances are exact in floating point, which allows comparing with 8.0
            // directly.
            EXPECT_EQ(total_cost(d, fit.medoids), 8.0);
        }
}

TEST(KMedoids, TheIterationLimitAndTheSingleMedoid) {
    const Matrix d = points(40, 31);
    const std::int64_t far[] = {0, 1, 2};  // arbitrary first medoids: both methods move them
    for (KMedoidsMethod method : {KMedoidsMethod::Alternate, KMedoidsMethod::Pam}) {
        // With a limit of 0 the first medoids come back unchanged, and the fit is expected to
        // count as converged.
        const KMedoidsFit none = kmedoids(d.d.data(), 40, far, 3, method, 0);
        EXPECT_EQ(none.medoids, (std::vector<std::int64_t>{0, 1, 2}));
        EXPECT_TRUE(none.converged);
        EXPECT_EQ(none.iterations, 0u);
        // One pass that moves a medoid uses up the limit, so the fit must not report convergence.
        // This relies on the first pass changing something: another seed or other starting rows
        // could break it.
        const KMedoidsFit one = kmedoids(d.d.data(), 40, far, 3, method, 1);
        EXPECT_NE(one.medoids, none.medoids) << name(method);
        EXPECT_FALSE(one.converged) << name(method);
        EXPECT_EQ(one.iterations, 1u);
    }
    // pam's swap needs two medoids: a single one stays where it started.
    const std::int64_t single[] = {7};
    const KMedoidsFit pam = kmedoids(d.d.data(), 40, single, 1, KMedoidsMethod::Pam);
    EXPECT_EQ(pam.medoids, (std::vector<std::int64_t>{7}));
    EXPECT_EQ(pam.iterations, 0u);
    EXPECT_EQ(pam.labels, std::vector<std::int64_t>(40, 0));
    const KMedoidsFit alternate = kmedoids(d.d.data(), 40, single, 1, KMedoidsMethod::Alternate);
    // With one medoid the cluster is the whole set, so the alternate method must land on the row
    // of smallest sum, wherever it started.
    EXPECT_EQ(alternate.medoids, std::vector<std::int64_t>(1, smallest_sums(d, 1)[0]));
}

TEST(KMedoids, RefusesWhatItCannotFit) {
    Matrix d = points(5, 41);
    // Six entries let the case with k = 6 read valid memory. The last repeats row 0, so the
    // expected text also requires the count to be refused before the duplicate.
    const std::int64_t ok[] = {0, 1, 2, 3, 4, 0};
    const std::int64_t outside[] = {0, 5}, negative[] = {-1, 2}, twice[] = {3, 3};
    struct Case {
        const char* what;
        const std::int64_t* first;
        std::size_t k;
        const char* text;
    };
    const Case cases[] = {
        {"no medoid", ok, 0, "0 medoids asked of 5 rows"},
        {"more medoids than rows", ok, 6, "6 medoids asked of 5 rows"},
        {"a row past the end", outside, 2, "first medoid 5 is not a row"},
        {"a negative row", negative, 2, "first medoid -1 is not a row"},
        {"a row given twice", twice, 2, "first medoid 3 is given twice"},
    };
    for (const Case& c : cases)
        for (KMedoidsMethod method : {KMedoidsMethod::Alternate, KMedoidsMethod::Pam}) {
            try {
                kmedoids(d.d.data(), 5, c.first, c.k, method);
                // Reached only if nothing was thrown. ADD_FAILURE records the failure without
                // throwing, so the handler below does not swallow it.
                ADD_FAILURE() << c.what << " was accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
            }
            EXPECT_THROW(kmedoids_naive(d.d.data(), 5, c.first, c.k, method), std::invalid_argument) << c.what;
        }
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // The first medoids are rows 0 and 1, so the bad entry in row 2 is outside their rows and
        // must still be found. Its mirror at row 3, column 2 stays finite, which pins the order of
        // row and column in the message.
        d.d[2 * 5 + 3] = bad;
        try {
            kmedoids(d.d.data(), 5, ok, 2, KMedoidsMethod::Pam);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("row 2, column 3 is not finite"), std::string::npos) << e.what();
        }
    }
}

TEST(KMedoids, SumsInNumpysPairwiseOrder) {
    const double big = std::ldexp(1.0, 53);  // big + 1 rounds back to big
    // Eight partial sums: big and -big cancel in the first, the 1 survives
    // in the second; left to right the 1 is lost beside big.
    std::vector<double> v(16, 0.0);
    v[0] = big;
    v[1] = 1.0;
    v[8] = -big;
    // Positions 0 and 8 fall in the same partial sum because they are equal modulo 8; position 1
    // falls in the next one.
    EXPECT_EQ(numpy_pairwise_sum(v.data(), 16), 1.0);
    EXPECT_EQ(std::accumulate(v.begin(), v.end(), 0.0), 0.0);
    // Fewer than eight: left to right; a stride steps over the rest.
    const double few[] = {big, 1.0, -big, 5.0, 7.0, 9.0};
    // (big + 1) - big gives 0 from left to right. With a stride of 2 the three values read are
    // big, -big and 7, which gives 7.
    EXPECT_EQ(numpy_pairwise_sum(few, 3), 0.0);
    EXPECT_EQ(numpy_pairwise_sum(few, 3, 2), 7.0);
    // Past 128 values the halves are summed apart, split at 64 of 136: big
    // and the 1 meet in the first half, -big is alone in the second.
    std::vector<double> w(136, 0.0);
    w[0] = big;
    w[1] = 1.0;
    w[64] = -big;
    // Half of 136 is 68, taken down to a multiple of 8: 64. The first half rounds big + 1 to big,
    // and adding -big leaves 0; summed as one block, the result would be 1.
    EXPECT_EQ(numpy_pairwise_sum(w.data(), 136), 0.0);
    EXPECT_EQ(numpy_pairwise_sum(w.data(), 72), 1.0);  // one block: big and -big share a partial sum
    EXPECT_EQ(numpy_pairwise_sum(w.data(), 0), 0.0);
}

}  // namespace
