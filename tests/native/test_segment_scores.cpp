// Segment scores against plain references: weighted MSE and MAE as a sum
// over the segment's rows, weighted AUC as the count over every (positive,
// negative) pair (ties half), over a table of cases (weights or none, tied
// predictions, one-class and empty-weight segments, bad values), and the
// refusal of labels other than 0 and 1.
#include "native/segment_scores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using qv::native::segment_scores;
using qv::native::SegmentMetric;

// Holds segment_scores to slow references that can be checked by eye. random_data builds a table
// and the list of rows forming the segment, scores_of runs the kernel over all prediction columns
// in one call, and plain_error or plain_auc recomputes a single column. The later tests use small
// fixed tables for scores that cannot be computed and for refused labels, and compare float with
// double predictions. Predictions are stored row by row throughout, so row r, column c is at r *
// columns + c.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// y and weights are indexed by table row, and rows holds such indexes rather than positions within
// the segment. The weights are filled in every random table; a separate flag decides whether a
// call uses them.
struct Data {
    std::vector<double> y, prediction, weights;
    std::vector<std::int64_t> rows;
    std::size_t columns;
};

// n rows, `columns` prediction columns; predictions rounded to `step` when
// step > 0 so that ties are common; a segment of every other row.
Data random_data(std::size_t n, std::size_t columns, bool binary, double step, unsigned seed) {
    // Rounding happens after each draw, so step changes the predictions but not the random
    // sequence behind them.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> weight(0.1, 3.0);
    Data d{std::vector<double>(n), std::vector<double>(n * columns), std::vector<double>(n), {}, columns};
    for (std::size_t i = 0; i < n; ++i) {
        d.y[i] = binary ? static_cast<double>(gen() % 2) : normal(gen);
        d.weights[i] = weight(gen);
        for (std::size_t c = 0; c < columns; ++c) {
            // The prediction carries some signal: label 1 shifts it up by 0.8, and a continuous
            // target is added whole, leaving unit normal noise as the error.
            double p = normal(gen) + (binary ? 0.8 * d.y[i] : d.y[i]);
            // With step 0.5, a prediction of 0.7 becomes round(1.4) * 0.5 = 0.5 and 0.8 becomes
            // round(1.6) * 0.5 = 1.0.
            d.prediction[i * columns + c] = step > 0 ? std::round(p / step) * step : p;
        }
        if (i % 2 == 0) d.rows.push_back(static_cast<std::int64_t>(i));
    }
    return d;
}

// Adds the rows in the order the segment lists them, which the bit-for-bit comparison below
// depends on. An empty segment or zero total weight gives 0 / 0, a NaN.
double plain_error(const Data& d, std::size_t c, bool weighted, bool squared) {
    double total = 0, weight = 0;
    for (auto r : d.rows) {
        const double w = weighted ? d.weights[r] : 1.0, e = d.y[r] - d.prediction[r * d.columns + c];
        total += w * (squared ? e * e : std::fabs(e));
        weight += w;
    }
    return total / weight;
}

// Visits every pair, so the cost is quadratic in the segment size. Unweighted positives 0.9 and
// 0.5 against negatives 0.5 and 0.1 score 1 + 1 + 0.5 + 1 = 3.5 of 4 pairs, or 0.875.
double plain_auc(const Data& d, std::size_t c, bool weighted) {
    double pairs = 0, pos = 0, neg = 0;
    for (auto i : d.rows) {
        const double wi = weighted ? d.weights[i] : 1.0;
        (d.y[i] == 1 ? pos : neg) += wi;
        // A negative row has already added its weight to neg above; only positives go on to
        // collect pairs.
        if (d.y[i] != 1) continue;
        for (auto j : d.rows) {
            if (d.y[j] != 0) continue;
            const double pi = d.prediction[i * d.columns + c], pj = d.prediction[j * d.columns + c];
            // A pair weighs the product of its two row weights, so the pair weights sum to pos *
            // neg, the divisor below.
            pairs += wi * (weighted ? d.weights[j] : 1.0) * (pi > pj ? 1.0 : pi == pj ? 0.5 : 0.0);
        }
    }
    return pairs / (pos * neg);
}

std::vector<double> scores_of(SegmentMetric metric, const Data& d, bool weighted) {
    // Neither an error nor an AUC can be negative, so a column the kernel failed to write would
    // show up as -1.
    std::vector<double> out(d.columns, -1.0);
    EXPECT_TRUE(segment_scores(metric, d.y.data(), d.prediction.data(), weighted ? d.weights.data() : nullptr,
                               d.columns, d.rows.data(), d.rows.size(), out.data()));
    return out;
}

TEST(SegmentScores, MatchThePlainSumsAndPairCounts) {
    struct Case {
        SegmentMetric metric;
        bool weighted;
        double step;  // 0: continuous predictions; else rounded, so ties occur
    };
    const Case cases[] = {
        {SegmentMetric::mse, false, 0}, {SegmentMetric::mse, true, 0},   {SegmentMetric::mae, false, 0},
        {SegmentMetric::mae, true, 0.5}, {SegmentMetric::auc, false, 0}, {SegmentMetric::auc, true, 0},
        {SegmentMetric::auc, false, 0.5}, {SegmentMetric::auc, true, 1.0},
    };
    for (const Case& k : cases) {
        const bool auc = k.metric == SegmentMetric::auc;
        for (unsigned seed : {1u, 2u, 3u}) {
            // Only AUC gets 0/1 labels. Of the 91 rows, the 46 even ones form the segment.
            const Data d = random_data(91, 3, auc, k.step, seed);
            const auto got = scores_of(k.metric, d, k.weighted);
            for (std::size_t c = 0; c < d.columns; ++c) {
                const double want = auc ? plain_auc(d, c, k.weighted)
                                        : plain_error(d, c, k.weighted, k.metric == SegmentMetric::mse);
                // The tolerance grows with the expected value, and the added 1 keeps it from
                // vanishing for scores near zero.
                EXPECT_NEAR(got[c], want, 1e-12 * (1 + std::fabs(want)))
                    << "metric " << static_cast<int>(k.metric) << " weighted " << k.weighted << " step " << k.step
                    << " seed " << seed << " column " << c;
                // the errors are summed in row order, as the plain sum adds them: the same bits
                if (!auc) EXPECT_EQ(got[c], want) << "metric " << static_cast<int>(k.metric) << " column " << c;
            }
        }
    }
}

// A score that cannot be computed must spoil only its own column, and the call must still return
// true; false is kept for refused labels.
TEST(SegmentScores, UncomputableScoresAreNaNPerColumn) {
    // Rows 0..3; column 0 finite, column 1 holds a NaN on row 1.
    const std::vector<double> pred{0.1, 0.2, 0.4, kNaN, 0.3, 0.9, 0.8, 0.1};
    const std::vector<double> zero_weights{0, 0, 0, 0};
    // column0_nan states the result for column 0. The result for column 1 follows from whether the
    // segment includes row 1.
    struct Case {
        const char* name;
        SegmentMetric metric;
        std::vector<double> y;
        const double* weights;
        std::vector<std::int64_t> rows;
        bool column0_nan;
    };
    // The two-class AUC has positives 0.1 and 0.8 against negatives 0.4 and 0.3, so two of four
    // pairs are won and the score is a finite 0.5. An infinite target must come out as NaN, not as
    // an infinite error.
    const Case cases[] = {
        {"auc one class", SegmentMetric::auc, {1, 1, 0, 0}, nullptr, {0, 1}, true},
        {"auc both classes", SegmentMetric::auc, {1, 0, 0, 1}, nullptr, {0, 1, 2, 3}, false},
        {"mse zero weight", SegmentMetric::mse, {1, 0, 0, 1}, zero_weights.data(), {0, 2}, true},
        {"mae infinite target", SegmentMetric::mae, {1, std::numeric_limits<double>::infinity(), 0, 1}, nullptr,
         {0, 1, 2}, true},
        {"mse finite", SegmentMetric::mse, {1, 0, 0, 1}, nullptr, {0, 1, 2, 3}, false},
    };
    for (const Case& k : cases) {
        std::vector<double> out(2);
        ASSERT_TRUE(segment_scores(k.metric, k.y.data(), pred.data(), k.weights, 2, k.rows.data(), k.rows.size(),
                                   out.data()))
            << k.name;
        EXPECT_EQ(std::isnan(out[0]), k.column0_nan) << k.name;
        // Only the zero-weight case leaves row 1 out, so every other case must report NaN for
        // column 1.
        const bool has_row1 = std::find(k.rows.begin(), k.rows.end(), 1) != k.rows.end();
        if (has_row1) EXPECT_TRUE(std::isnan(out[1])) << k.name;
    }
}

TEST(SegmentScores, AucRefusesLabelsOtherThanZeroAndOne) {
    const std::vector<double> y{0, 1, 2}, pred{0.1, 0.5, 0.9};
    const std::vector<std::int64_t> rows{0, 1, 2}, first_two{0, 1};
    // Braces make this one element with the value -7, a marker that shows whether the refused call
    // wrote anything.
    std::vector<double> out{-7};
    EXPECT_FALSE(segment_scores(SegmentMetric::auc, y.data(), pred.data(), nullptr, 1, rows.data(), 3, out.data()));
    EXPECT_EQ(out[0], -7);  // left unset
    // Only the segment's own labels count.
    EXPECT_TRUE(segment_scores(SegmentMetric::auc, y.data(), pred.data(), nullptr, 1, first_two.data(), 2, out.data()));
    // Without row 2, the positive's 0.5 beats the negative's 0.1 in the only pair.
    EXPECT_EQ(out[0], 1.0);
}

TEST(SegmentScores, FloatPredictionsScoreAsTheirDoubleConversion) {
    // A float prediction gives bit for bit the scores of the same values
    // converted to double first, for every metric, with ties and a NaN.
    for (const SegmentMetric metric : {SegmentMetric::mse, SegmentMetric::mae, SegmentMetric::auc}) {
        const bool auc = metric == SegmentMetric::auc;
        for (const double step : {0.0, 0.5}) {
            Data d = random_data(77, 2, auc, step, 5);
            std::vector<float> narrow(d.prediction.size());
            for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<float>(d.prediction[i]);
            narrow[1 * d.columns + 1] = std::numeric_limits<float>::quiet_NaN();  // row 1 is outside the segment
            narrow[2 * d.columns + 1] = std::numeric_limits<float>::quiet_NaN();  // row 2 is in it
            // Widening a float to double is exact, so after this copy both arrays hold the same
            // values and any difference in the scores comes from the kernel.
            for (std::size_t i = 0; i < narrow.size(); ++i) d.prediction[i] = static_cast<double>(narrow[i]);
            for (const bool weighted : {false, true}) {
                const double* w = weighted ? d.weights.data() : nullptr;
                // The two fill values differ, so the equality check cannot pass merely because
                // neither call wrote its output.
                std::vector<double> wide_scores(d.columns, -1.0), narrow_scores(d.columns, -2.0);
                ASSERT_TRUE(segment_scores(metric, d.y.data(), d.prediction.data(), w, d.columns, d.rows.data(),
                                           d.rows.size(), wide_scores.data()));
                ASSERT_TRUE(segment_scores(metric, d.y.data(), narrow.data(), w, d.columns, d.rows.data(),
                                           d.rows.size(), narrow_scores.data()));
                EXPECT_EQ(wide_scores[0], narrow_scores[0]) << static_cast<int>(metric) << " " << step << " " << weighted;
                EXPECT_TRUE(std::isfinite(wide_scores[0]));
                EXPECT_TRUE(std::isnan(narrow_scores[1]) && std::isnan(wide_scores[1]));
            }
        }
    }
}

}  // namespace
