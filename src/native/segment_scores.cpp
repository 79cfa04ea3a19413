// The segment scores of segment_scores.hpp.
#include "native/segment_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace qv::native {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double weight_at(const double* weights, std::int64_t row) { return weights ? weights[row] : 1.0; }

// The weighted sum of squared (kSquared) or absolute errors of one column
// over the rows and the sum of their weights, row by row in row order; NaN
// when a prediction or label is not finite. Without weights every weight
// is 1, so the products and the weight sum are exact and the same as
// multiplying and adding 1.0. Finiteness is gathered over the whole segment
// instead of leaving at the first bad row: the answer is NaN either way,
// and the loop keeps no branch per row.
template <bool kSquared, bool kWeighted, class P>
double error_of(const double* y, const P* prediction, const double* weights, std::size_t n_columns,
                std::size_t column, const std::int64_t* rows, std::size_t n_idx) {
    double total = 0, weight = 0;
    bool finite = true;
    for (std::size_t k = 0; k < n_idx; ++k) {
        const auto r = static_cast<std::size_t>(rows[k]);
        const double p = static_cast<double>(prediction[r * n_columns + column]), label = y[r];
        finite &= std::isfinite(p) & std::isfinite(label);
        const double e = label - p, part = kSquared ? e * e : std::fabs(e);
        if constexpr (kWeighted) {
            const double w = weights[r];
            total += w * part;
            weight += w;
        } else {
            total += part;
            weight += 1.0;
        }
    }
    if (!finite) return kNaN;
    return weight != 0 ? total / weight : kNaN;
}

// Mean squared (squared) or absolute error of one column.
template <class P>
double error_score(const double* y, const P* prediction, const double* weights, std::size_t n_columns,
                   std::size_t column, const std::int64_t* rows, std::size_t n_idx, bool squared) {
    if (weights)
        return squared ? error_of<true, true>(y, prediction, weights, n_columns, column, rows, n_idx)
                       : error_of<false, true>(y, prediction, weights, n_columns, column, rows, n_idx);
    return squared ? error_of<true, false>(y, prediction, weights, n_columns, column, rows, n_idx)
                   : error_of<false, false>(y, prediction, weights, n_columns, column, rows, n_idx);
}

// Weighted AUC: the share of (positive, negative) weight pairs ranked in
// order, ties counted half, which is the area under the stepwise ROC
// curve the trapezoid rule measures.
template <class P>
double auc_score(const double* y, const P* prediction, const double* weights, std::size_t n_columns,
                 std::size_t column, const std::int64_t* rows, std::size_t n_idx, std::vector<std::size_t>& order) {
    order.resize(n_idx);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto score_of = [&](std::size_t k) {
        return static_cast<double>(prediction[static_cast<std::size_t>(rows[k]) * n_columns + column]);
    };
    for (std::size_t k = 0; k < n_idx; ++k) {
        if (!std::isfinite(score_of(k))) return kNaN;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score_of(a) < score_of(b); });
    double negative_below = 0, pairs = 0, positive_total = 0, negative_total = 0;
    for (std::size_t start = 0; start < n_idx;) {
        std::size_t end = start;
        double positive = 0, negative = 0;
        while (end < n_idx && score_of(order[end]) == score_of(order[start])) {
            const std::int64_t r = rows[order[end]];
            (y[r] == 1 ? positive : negative) += weight_at(weights, r);
            ++end;
        }
        pairs += positive * (negative_below + 0.5 * negative);
        negative_below += negative;
        positive_total += positive;
        negative_total += negative;
        start = end;
    }
    if (positive_total <= 0 || negative_total <= 0) return kNaN;
    return pairs / (positive_total * negative_total);
}

// One body for both prediction types: a float prediction is read as the
// double it converts to, exactly as if it had been converted first.
template <class P>
bool scores_of(SegmentMetric metric, const double* y, const P* prediction, const double* weights,
               std::size_t n_columns, const std::int64_t* rows, std::size_t n_idx, double* scores) {
    if (metric == SegmentMetric::auc)
        for (std::size_t k = 0; k < n_idx; ++k)
            if (y[rows[k]] != 0 && y[rows[k]] != 1) return false;
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < n_columns; ++c) {
        switch (metric) {
            case SegmentMetric::mse:
                scores[c] = error_score(y, prediction, weights, n_columns, c, rows, n_idx, true);
                break;
            case SegmentMetric::mae:
                scores[c] = error_score(y, prediction, weights, n_columns, c, rows, n_idx, false);
                break;
            case SegmentMetric::auc:
                scores[c] = auc_score(y, prediction, weights, n_columns, c, rows, n_idx, order);
                break;
        }
    }
    return true;
}

}  // namespace

bool segment_scores(SegmentMetric metric, const double* y, const double* prediction, const double* weights,
                    std::size_t n_columns, const std::int64_t* rows, std::size_t n_idx, double* scores) {
    return scores_of(metric, y, prediction, weights, n_columns, rows, n_idx, scores);
}

bool segment_scores(SegmentMetric metric, const double* y, const float* prediction, const double* weights,
                    std::size_t n_columns, const std::int64_t* rows, std::size_t n_idx, double* scores) {
    return scores_of(metric, y, prediction, weights, n_columns, rows, n_idx, scores);
}

}  // namespace qv::native
