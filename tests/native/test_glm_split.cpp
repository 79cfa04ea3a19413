// The GLM-tree split search against plain references: the side impurities
// of every position and the marginal slopes against a two-pass weighted
// regression of each column alone on the side's own rows, the best split
// against a scan of every position's weighted impurity, the sort order
// against a stable sort with NaN last, custom points against counting, and
// the routing of rows against a walk of a small hand-made tree.
#include "native/glm_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

namespace gs = qv::native::glm_split;

// Builds small seeded tables, runs the split search on them and recomputes the same numbers with
// slow direct loops. random_node makes the rows and node() lends them to the kernels as raw
// pointers. sorted_places then orders the rows by one feature, and a position p in that order
// sends the first p rows left and the rest right. That order must exist before
// simplified_impurities, whose left and right losses best_of weighs against each other. plain_side
// is the reference for both the side losses and the marginal slopes. Each test builds its own
// data, so none depends on another.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NodeData {
    std::vector<double> x, y, w;
    std::size_t n, d;
    // The returned node borrows the three vectors, so this object must outlive it and the vectors
    // must not be resized meanwhile. x is stored row by row: column j of row i is x[i * d + j].
    gs::Node node() const { return {x.data(), y.data(), w.data(), n, d}; }
};

// Rounding to quarters makes repeated values common, so the sort and the cut positions meet ties.
// y follows the first and last columns plus noise; with d = 1 they are the same column and y is x
// plus noise. The seed fixes the draws, and changing the order of the draws changes every case.
NodeData random_node(std::size_t n, std::size_t d, bool unit_weights, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> weight(0.2, 2.0);
    NodeData s{std::vector<double>(n * d), std::vector<double>(n), std::vector<double>(n), n, d};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) s.x[i * d + j] = std::round(4 * normal(gen)) / 4;  // ties
        s.y[i] = 2 * s.x[i * d] - s.x[i * d + d - 1] + normal(gen);
        s.w[i] = unit_weights ? 1.0 : weight(gen);
    }
    return s;
}

// The plain fit of one side: per column, the weighted covariance with y over
// the unbiased weighted variance; the intercept puts the fit through the
// means; returns the weighted mean squared residual of the summed fit.
struct PlainFit {
    std::vector<double> coef;
    double intercept;
    double loss;
};

// Each slope is fitted with its column alone, yet all of them are added in one prediction, so this
// is not a joint regression and correlated columns count their shared effect twice. The side needs
// at least two rows with weight: with one row W * W equals W2 and the variance divides by zero.
PlainFit plain_side(const NodeData& s, const std::vector<std::size_t>& rows) {
    double W = 0, W2 = 0, ym = 0;
    for (auto r : rows) W += s.w[r], W2 += s.w[r] * s.w[r], ym += s.w[r] * s.y[r];
    ym /= W;
    PlainFit f{std::vector<double>(s.d), ym, 0};
    for (std::size_t j = 0; j < s.d; ++j) {
        double xm = 0;
        for (auto r : rows) xm += s.w[r] * s.x[r * s.d + j];
        xm /= W;
        double cov = 0, var = 0;
        for (auto r : rows) {
            const double e = s.x[r * s.d + j] - xm;
            cov += s.w[r] * e * (s.y[r] - ym);
            var += s.w[r] * e * e;
        }
        // With unit weights the factor is n / (n - 1), while the covariance below is divided by W
        // alone. The slope is therefore (n - 1) / n times the least squares slope: 2/3 of it on a
        // side of 3 rows. A kernel that used the same divisor for both would not match.
        var = var / W * (W * W / (W * W - W2));
        f.coef[j] = var != 0 ? cov / W / var : 0.0;
        // The intercept starts at the weighted mean of y and gives up mean times slope for each
        // column, so the summed fit passes through the means.
        f.intercept -= xm * f.coef[j];
    }
    for (auto r : rows) {
        double p = f.intercept;
        for (std::size_t j = 0; j < s.d; ++j) p += f.coef[j] * s.x[r * s.d + j];
        f.loss += s.w[r] * (s.y[r] - p) * (s.y[r] - p);
    }
    f.loss /= W;
    return f;
}

TEST(GlmSplit, SortedPlacesAreAStableSortWithNaNLast) {
    const std::vector<double> x{3, 1, kNaN, 1, 0, kNaN, 3, -2};
    const std::vector<double> y(8), w(8, 1.0);
    const gs::Node node{x.data(), y.data(), w.data(), 8, 1};
    // -2 is in row 7 and 0 in row 4; the equal 1s keep their row order 1, 3 and the 3s theirs 0,
    // 6. The NaN rows 2 and 5 come last, also in row order.
    EXPECT_EQ(gs::sorted_places(node, 0), (std::vector<std::int64_t>{7, 4, 1, 3, 0, 6, 2, 5}));
}

TEST(GlmSplit, SideImpuritiesMatchThePlainRegressionOfEachSide) {
    struct Case {
        std::size_t n, d;
        bool unit_weights;
    };
    for (const Case& k : {Case{40, 1, true}, Case{53, 3, false}, Case{30, 4, true}}) {
        const NodeData s = random_node(k.n, k.d, k.unit_weights, static_cast<unsigned>(k.n));
        const gs::Node node = s.node();
        for (std::size_t feature = 0; feature < k.d; ++feature) {
            const auto places = gs::sorted_places(node, feature);
            std::vector<std::int64_t> positions;
            // Every fourth position, with at least 3 rows on each side so that the reference
            // variance is defined. For n = 30 the last one is 27, which leaves exactly 3 rows on
            // the right. Positions may fall between equal values here, unlike those from
            // grid_positions.
            for (std::int64_t p = 3; p + 3 <= static_cast<std::int64_t>(k.n); p += 4) positions.push_back(p);
            std::vector<double> left(positions.size()), right(positions.size());
            gs::simplified_impurities(node, places.data(), positions.data(), positions.size(), left.data(),
                                      right.data());
            for (std::size_t q = 0; q < positions.size(); ++q) {
                // Both sides are rebuilt from the same places the kernel got, so a cut inside a
                // run of ties puts the same rows on each side in both computations.
                std::vector<std::size_t> lrows, rrows;
                for (std::size_t i = 0; i < k.n; ++i)
                    (static_cast<std::int64_t>(i) < positions[q] ? lrows : rrows).push_back(static_cast<std::size_t>(places[i]));
                const double want_left = plain_side(s, lrows).loss, want_right = plain_side(s, rrows).loss;
                EXPECT_NEAR(left[q], want_left, 1e-9 * (1 + want_left)) << "feature " << feature << " position " << positions[q];
                EXPECT_NEAR(right[q], want_right, 1e-9 * (1 + want_right)) << "feature " << feature << " position " << positions[q];
            }
        }
    }
}

TEST(GlmSplit, BestOfIsTheFirstClearlyLowestWeightedImpurity) {
    const NodeData s = random_node(48, 2, false, 7);
    const gs::Node node = s.node();
    const auto places = gs::sorted_places(node, 0);
    std::vector<double> sorted(s.n);
    // The values of feature 0 in sorted order; best_of takes its threshold from these while it
    // takes the weights through places.
    for (std::size_t i = 0; i < s.n; ++i) sorted[i] = s.x[static_cast<std::size_t>(places[i]) * s.d];
    const auto positions = gs::grid_positions(sorted.data(), s.n, 5, 8);
    ASSERT_FALSE(positions.empty());
    std::vector<double> left(positions.size()), right(positions.size());
    gs::simplified_impurities(node, places.data(), positions.data(), positions.size(), left.data(), right.data());
    const gs::SplitRow got = gs::best_of(node, 0, places.data(), sorted.data(), positions.data(), positions.size(),
                                         left.data(), right.data());
    double total = std::accumulate(s.w.begin(), s.w.end(), 0.0), best = std::numeric_limits<double>::infinity();
    std::size_t at = 0;
    for (std::size_t q = 0; q < positions.size(); ++q) {
        double lw = 0;
        for (std::int64_t i = 0; i < positions[q]; ++i) lw += s.w[static_cast<std::size_t>(places[static_cast<std::size_t>(i)])];
        const double impurity = (lw * left[q] + (total - lw) * right[q]) / total;
        // A later position wins only if it is lower by more than kEpsilon, so near ties stay with
        // the earliest one. The first finite impurity is always taken, since best starts at
        // infinity.
        if (impurity < best - gs::kEpsilon) best = impurity, at = q;
    }
    EXPECT_EQ(got.position, static_cast<double>(positions[at]));
    EXPECT_EQ(got.feature, 0.0);
    EXPECT_NEAR(got.impurity, best, 1e-12);
    // The threshold is the midpoint of the two values around the cut: the last one on the left and
    // the first one on the right.
    EXPECT_EQ(got.threshold, (sorted[positions[at] - 1] + sorted[positions[at]]) / 2);
    // Grid positions cut only between distinct values and leave min_samples_leaf on each side.
    for (auto p : positions) {
        EXPECT_GE(p, 5);
        EXPECT_LE(p, 48 - 5);
        EXPECT_GT(sorted[p] - sorted[p - 1], gs::kEpsilon);
    }
    // No candidate: NaN position and infinite impurity.
    const gs::SplitRow none = gs::best_of(node, 0, places.data(), sorted.data(), nullptr, 0, nullptr, nullptr);
    // The position is a double, which lets NaN stand for no split; with zero candidates the null
    // arrays are not needed.
    EXPECT_TRUE(std::isnan(none.position) && std::isinf(none.impurity));
}

TEST(GlmSplit, CustomPositionsCountTheValuesAtOrBelowEachPoint) {
    const std::vector<double> sorted{-1, 0, 0, 2, 5};
    struct Case {
        std::vector<double> points;
        std::vector<std::int64_t> want;
    };
    // A point becomes the number of sorted values at or below it. For 2.5 and -0.5 that is 4 and
    // 1, returned in ascending order. -3 counts 0 and 9 counts all 5, so both leave a side empty;
    // 0 and 1 both count 3 and give one position.
    const Case cases[] = {
        {{0.0}, {3}},                   // values at the point count
        {{2.5, -0.5, 2.5}, {1, 4}},     // sorted, repeats dropped
        {{-3.0, 9.0}, {}},              // an empty side is dropped
        {{0.0, 1.0}, {3}},              // two points, one position
    };
    for (const Case& k : cases)
        EXPECT_EQ(gs::custom_positions(sorted.data(), sorted.size(), k.points.data(), k.points.size()), k.want);
}

TEST(GlmSplit, MarginalSlopesMatchThePlainRegressionOfEachColumn) {
    for (bool weighted : {false, true}) {
        const NodeData s = random_node(37, 3, !weighted, 11);
        std::vector<std::size_t> all(s.n);
        std::iota(all.begin(), all.end(), std::size_t{0});
        // One side holding all rows, so the expected slopes carry the same ratio of divisors as
        // the split losses: with 37 unit weights, 36/37 of the least squares slope. Null weights
        // must act as weights of one.
        const PlainFit want = plain_side(s, all);
        std::vector<double> coef(s.d), x_offset(s.d);
        double y_offset = 0;
        gs::marginal_slopes(s.x.data(), s.y.data(), weighted ? s.w.data() : nullptr, s.n, s.d, true, coef.data(),
                            x_offset.data(), &y_offset);
        // The kernel returns offsets instead of an intercept; taking each column's offset times
        // its slope from y_offset must give the reference intercept.
        double intercept = y_offset;
        for (std::size_t j = 0; j < s.d; ++j) {
            EXPECT_NEAR(coef[j], want.coef[j], 1e-10) << "weighted " << weighted << " column " << j;
            intercept -= x_offset[j] * coef[j];
        }
        EXPECT_NEAR(intercept, want.intercept, 1e-10);
    }
    // A constant column has slope 0.
    const std::vector<double> x{1, 1, 1}, y{1, 2, 4};
    // Starting at -1 shows that the zero slope is really written, although y varies.
    double coef = -1, x_offset = 0, y_offset = 0;
    gs::marginal_slopes(x.data(), y.data(), nullptr, 3, 1, true, &coef, &x_offset, &y_offset);
    EXPECT_EQ(coef, 0.0);
}

TEST(GlmSplit, RouteRowsWalksTheNodeTable) {
    // 0: x0 <= 0.5 ? 1 : 2;  2: x1 <= -1 ? 3 : 4;  leaves 1, 3, 4.
    const double c1[] = {1.0, 0.0}, c3[] = {0.0, 2.0}, c4[] = {-1.0, 1.0};
    // Children are indices into this array and feature -1 marks a leaf. A leaf holds its
    // coefficients, its intercept and the low and high bounds; the coefficient arrays are
    // borrowed.
    const gs::TreeNode nodes[] = {
        {0, 0.5, 1, 2, nullptr, 0, 0, 0},        {-1, 0, -1, -1, c1, 0.25, -1, 1},
        {1, -1.0, 3, 4, nullptr, 0, 0, 0},       {-1, 0, -1, -1, c3, -1.0, -10, 10},
        {-1, 0, -1, -1, c4, 0.0, 0.0, 3.0},
    };
    struct Case {
        double x0, x1;
        std::int64_t leaf;
        double raw;
    };
    // The bounds apply to the product of coefficients and row before the intercept is added: in
    // the second row -3 is clipped to -1 and then 0.25 gives -0.75, where clipping last would give
    // -1. The last row passes the root and stops at node 2, so a NaN matters wherever the walk
    // tests it.
    const Case cases[] = {
        {0.5, 7, 1, 0.75},      // at the threshold goes left; 0.5 within [-1, 1]
        {-3, 0, 1, -0.75},      // clipped to low = -1
        {2, -1, 3, -3.0},       // 2 * -1 - 1
        {2, 9, 4, 3.0},         // -2 + 9 = 7 clipped to high = 3
        {kNaN, 0, -1, 0.0},     // NaN stops the row
        {2, kNaN, -1, 0.0},
    };
    std::vector<double> x;
    for (const Case& k : cases) x.insert(x.end(), {k.x0, k.x1});
    std::vector<std::int64_t> leaf(std::size(cases));
    std::vector<double> raw(std::size(cases));
    gs::route_rows(nodes, x.data(), std::size(cases), 2, leaf.data(), raw.data());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(leaf[i], cases[i].leaf) << "row " << i;
        EXPECT_DOUBLE_EQ(raw[i], cases[i].raw) << "row " << i;
    }
}

}  // namespace
