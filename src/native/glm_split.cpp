// The GLM-tree split search and routing of glm_split.hpp.
#include "native/glm_split.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qv::native::glm_split {

namespace {

// NaN stands for a value that does not exist, and infinity is the starting impurity that a first
// finite candidate beats.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The six running statistics of one side (vectors per feature).
struct SideSums {
    // Sums of w, w * y and w * w; the last is needed for the variance correction in side_fit.
    double weight = 0, y_sum = 0, sq_weight = 0;
    // Per feature, the sums of w * x, w * x * x and w * x * y. All six statistics are plain sums,
    // so the right side can be had as total minus left.
    std::vector<double> sum, sq_sum, xy;
    explicit SideSums(std::size_t d) : sum(d, 0.0), sq_sum(d, 0.0), xy(d, 0.0) {}

    void add_row(const double* row, double y, double w, std::size_t d) {
        weight += w;
        y_sum += w * y;
        sq_weight += w * w;
        for (std::size_t j = 0; j < d; ++j) {
            const double wx = w * row[j];
            sum[j] += wx;
            sq_sum[j] += wx * row[j];
            xy[j] += wx * y;
        }
    }
};

// The side's marginal regression: slopes from covariance over corrected
// variance, the intercept from the means.
double side_fit(const SideSums& s, std::size_t d, std::vector<double>& coef) {
    const double y_offset = s.y_sum / s.weight;
    // Turns the weighted variance into the unbiased one. With four rows of weight 1 it is 16 / (16
    // - 4) = 4/3, the usual n / (n - 1).
    const double correct = s.weight * s.weight / (s.weight * s.weight - s.sq_weight);
    double intercept = y_offset;
    for (std::size_t j = 0; j < d; ++j) {
        const double x_offset = s.sum[j] / s.weight;
        const double var = (s.sq_sum[j] / s.weight - x_offset * x_offset) * correct;
        // The covariance carries no such correction. A column with zero variance gets slope 0,
        // which avoids the division and leaves the column out of the prediction.
        coef[j] = var != 0 ? (s.xy[j] / s.weight - x_offset * y_offset) / var : 0.0;
        // Taking off each mean times its slope makes the summed prediction equal the mean of y at
        // the column means.
        intercept -= x_offset * coef[j];
    }
    return intercept;
}

// The node's rows in the order of the split feature, contiguous, so every
// pass over a side reads memory in sequence.
struct SortedRows {
    std::vector<double> x, y, w;
    std::size_t d;
    // Row k of the copy is row places[k] of the node. The sizes come from node.d because the
    // member d is initialised last.
    SortedRows(const Node& node, const std::int64_t* places) : x(node.n * node.d), y(node.n), w(node.n), d(node.d) {
        for (std::size_t k = 0; k < node.n; ++k) {
            const std::size_t r = static_cast<std::size_t>(places[k]);
            std::copy(node.x + r * d, node.x + (r + 1) * d, x.begin() + static_cast<std::ptrdiff_t>(k * d));
            y[k] = node.y[r];
            w[k] = node.w[r];
        }
    }
};

// Weighted mean squared error of the side model over sorted places [begin, end).
double side_loss(const SortedRows& rows, std::size_t begin, std::size_t end, const std::vector<double>& coef,
                 double intercept) {
    double total = 0, weight = 0;
    for (std::size_t k = begin; k < end; ++k) {
        const double* row = rows.x.data() + k * rows.d;
        double prediction = 0;
        for (std::size_t j = 0; j < rows.d; ++j) prediction += row[j] * coef[j];
        const double e = rows.y[k] - (prediction + intercept);
        total += rows.w[k] * e * e;
        weight += rows.w[k];
    }
    // A side without weight has no mean error; the NaN makes its position lose in best_of.
    return weight != 0 ? total / weight : kNaN;
}

}  // namespace

std::vector<std::int64_t> sorted_places(const Node& node, std::size_t feature) {
    std::vector<std::int64_t> places(node.n);
    std::iota(places.begin(), places.end(), std::int64_t{0});
    const double* x = node.x;
    const std::size_t d = node.d;
    std::stable_sort(places.begin(), places.end(), [x, d, feature](std::int64_t a, std::int64_t b) {
        const double va = x[static_cast<std::size_t>(a) * d + feature], vb = x[static_cast<std::size_t>(b) * d + feature];
        // NaN sorts after all numbers and ties with another NaN. A bare va < vb would make NaN tie
        // with every number, which is not the consistent order that stable_sort requires.
        return !std::isnan(va) && (std::isnan(vb) || va < vb);
    });
    return places;
}

std::vector<std::int64_t> grid_positions(const double* sorted_feature, std::size_t n, std::int64_t min_samples_leaf,
                                         std::int64_t grid) {
    std::vector<std::int64_t> positions;
    if (n == 0) return positions;
    const double range = sorted_feature[n - 1] - sorted_feature[0];
    // Written as a negated >= so that a NaN range also returns. NaN sorts last, so one NaN in the
    // column makes the last value, and with it the range, NaN.
    if (!(range >= kEpsilon)) return positions;
    const std::int64_t rows = static_cast<std::int64_t>(n), m = min_samples_leaf;
    std::int64_t accepted = 0;
    for (std::int64_t i = 0; i + 1 < rows; ++i) {
        // A position is the number of rows on the left, so a cut between places i and i + 1 is i +
        // 1.
        const std::int64_t p = i + 1;
        if (p < m || rows - p < m) continue;
        if (sorted_feature[i + 1] - sorted_feature[i] <= kEpsilon) continue;
        // The share of rows the next cut must reach. It rises only when a cut is accepted, so a
        // cut lost to ties leaves its level to the next distinct value.
        const double level = static_cast<double>(accepted + 1) / static_cast<double>(grid + 1);
        // Many rows: levels are shares of all rows. Ten distinct values with m = 1 and grid = 4
        // have levels 0.2, 0.4, 0.6 and 0.8, giving positions 2, 4, 6 and 8; place 9 falls short
        // of the next level, 1.0.
        if (rows > (grid + 1) * m) {
            // Fewer rows: levels are spread over the places that leave m rows on both sides. Ten
            // distinct values with m = 3 and grid = 4 allow 3 to 7; (p - 3) / 4 reaches the levels
            // at 4, 5, 6 and 7.
            if (static_cast<double>(p) / static_cast<double>(rows) < level) continue;
        } else if (rows > 2 * m) {
            // At most 2 * m rows: the size test above leaves a cut only when rows equals 2 * m,
            // and that is the middle, p = m.
            if (static_cast<double>(p - m) / static_cast<double>(rows - 2 * m) < level) continue;
        } else if (p != m) {
            continue;
        }
        ++accepted;
        positions.push_back(p);
    }
    return positions;
}

std::vector<std::int64_t> custom_positions(const double* sorted_feature, std::size_t n, const double* points,
                                           std::size_t n_points) {
    std::vector<std::int64_t> positions;
    for (std::size_t k = 0; k < n_points; ++k) {
        // Values at or below the point (np.digitize with right=False on ascending bins).
        const auto at = std::upper_bound(sorted_feature, sorted_feature + n, points[k]) - sorted_feature;
        // For sorted values 1, 2, 2, 5 the point 2 gives position 3, while 0 gives 0 and 5 gives
        // 4, both dropped for an empty side. best_of relies on this when it reads the values on
        // both sides of a cut.
        if (at > 0 && static_cast<std::size_t>(at) < n) positions.push_back(at);
    }
    // Points may come in any order and two may fall in the same gap. simplified_impurities needs
    // the positions ascending, as its left sums only grow.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

void simplified_impurities(const Node& node, const std::int64_t* places, const std::int64_t* positions,
                           std::size_t n_positions, double* left, double* right) {
    const std::size_t d = node.d;
    SideSums total(d), on_left(d), on_right(d);
    // The whole node is summed once; the left side then grows from cut to cut and the right side
    // follows by subtraction. The fits thus need no fresh sums, but each loss still passes over
    // its side's rows.
    for (std::size_t r = 0; r < node.n; ++r) total.add_row(node.x + r * d, node.y[r], node.w[r], d);
    if (n_positions == 0) return;
    const SortedRows rows(node, places);
    std::vector<double> coef(d);
    std::size_t start = 0;
    for (std::size_t k = 0; k < n_positions; ++k) {
        const std::size_t end = static_cast<std::size_t>(positions[k]);
        for (std::size_t i = start; i < end; ++i) on_left.add_row(rows.x.data() + i * d, rows.y[i], rows.w[i], d);
        double intercept = side_fit(on_left, d, coef);
        // The left loss must be taken before the right fit, which overwrites coef and intercept.
        left[k] = side_loss(rows, 0, end, coef, intercept);
        on_right.weight = total.weight - on_left.weight;
        on_right.y_sum = total.y_sum - on_left.y_sum;
        on_right.sq_weight = total.sq_weight - on_left.sq_weight;
        for (std::size_t j = 0; j < d; ++j) {
            on_right.sum[j] = total.sum[j] - on_left.sum[j];
            on_right.sq_sum[j] = total.sq_sum[j] - on_left.sq_sum[j];
            on_right.xy[j] = total.xy[j] - on_left.xy[j];
        }
        intercept = side_fit(on_right, d, coef);
        right[k] = side_loss(rows, end, node.n, coef, intercept);
        // Rows up to start are already in on_left and cannot be taken out again. A repeated
        // position adds no rows and gives the same result.
        start = std::max(start, end);
    }
}

SplitRow best_of(const Node& node, std::size_t feature, const std::int64_t* places, const double* sorted_feature,
                 const std::int64_t* positions, std::size_t n_positions, const double* left, const double* right) {
    // This row is returned unchanged when there are no positions or all impurities are NaN, since
    // a comparison with NaN is false.
    SplitRow best{kNaN, kNaN, kInf, kInf, kInf, kNaN};
    double node_weight = 0;
    for (std::size_t r = 0; r < node.n; ++r) node_weight += node.w[r];
    double left_weight = 0;
    std::size_t start = 0;
    for (std::size_t k = 0; k < n_positions; ++k) {
        const std::size_t end = static_cast<std::size_t>(positions[k]);
        if (end < start) {  // descending positions: count the left side afresh
            left_weight = 0;
            start = 0;
        }
        for (std::size_t i = start; i < end; ++i) left_weight += node.w[static_cast<std::size_t>(places[i])];
        start = end;
        // Left weight 4 with impurity 2 and right weight 6 with impurity 1 give (8 + 6) / 10 =
        // 1.4.
        const double impurity = (left_weight * left[k] + (node_weight - left_weight) * right[k]) / node_weight;
        // The margin keeps the earlier position when two candidates differ by no more than
        // rounding noise.
        if (impurity < best.impurity - kEpsilon) {
            // The threshold lies halfway between the last value on the left and the first on the
            // right, 3.5 for 2 and 5, so end must be within 1 .. n - 1.
            best = {static_cast<double>(end), static_cast<double>(feature), impurity, left[k], right[k],
                    (sorted_feature[end - 1] + sorted_feature[end]) / 2};
        }
    }
    return best;
}

std::vector<SplitRow> search_node(const Node& node, const std::vector<SearchFeature>& features,
                                  std::int64_t min_samples_leaf, std::int64_t grid, unsigned threads) {
    std::vector<SplitRow> rows(features.size());
    // One feature's search is O(n d) per position; small nodes stay on the caller's thread.
    const std::size_t work = node.n * std::max<std::size_t>(node.d, 1) * static_cast<std::size_t>(std::max<std::int64_t>(grid, 1));
    // 1,000 rows, 5 features and grid 10 make 50,000, below 65,536, so all features form one
    // block; with 2,000 rows a block may be a single feature.
    const std::size_t min_block = work < (std::size_t{1} << 16) ? features.size() : 1;
    parallel_for(features.size(), threads, min_block, [&](std::size_t begin, std::size_t end) {
        // Scratch space belongs to the block and is reused from feature to feature, so threads
        // share none of it.
        std::vector<double> sorted(node.n), left, right;
        for (std::size_t f = begin; f < end; ++f) {
            const std::size_t column = features[f].column;
            std::vector<std::int64_t> places = sorted_places(node, column);
            for (std::size_t i = 0; i < node.n; ++i)
                sorted[i] = node.x[static_cast<std::size_t>(places[i]) * node.d + column];
            std::vector<std::int64_t> positions =
                features[f].custom
                    ? custom_positions(sorted.data(), node.n, features[f].points.data(), features[f].points.size())
                    : grid_positions(sorted.data(), node.n, min_samples_leaf, grid);
            left.assign(positions.size(), 0.0);
            right.assign(positions.size(), 0.0);
            simplified_impurities(node, places.data(), positions.data(), positions.size(), left.data(), right.data());
            // Results are stored by feature index, so their order does not depend on which thread
            // finishes first.
            rows[f] = best_of(node, column, places.data(), sorted.data(), positions.data(), positions.size(),
                              left.data(), right.data());
        }
    });
    return rows;
}

void marginal_slopes(const double* x, const double* y, const double* w, std::size_t n, std::size_t d,
                     bool fit_intercept, double* coef, double* x_offset, double* y_offset) {
    std::vector<double> share(n, 1.0 / static_cast<double>(n));
    double share_sq = 0;
    if (w) {
        double total = 0;
        for (std::size_t i = 0; i < n; ++i) total += w[i];
        // Shares sum to 1, so scaling all weights by one factor leaves the slopes the same up to
        // rounding.
        for (std::size_t i = 0; i < n; ++i) share[i] = w[i] / total;
        for (std::size_t i = 0; i < n; ++i) share_sq += share[i] * share[i];
    }
    *y_offset = 0;
    if (fit_intercept)
        for (std::size_t i = 0; i < n; ++i) *y_offset += share[i] * y[i];
    for (std::size_t j = 0; j < d; ++j) {
        double xo = 0;
        if (fit_intercept)
            for (std::size_t i = 0; i < n; ++i) xo += share[i] * x[i * d + j];
        x_offset[j] = xo;
        double xy = 0, mean = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double xc = x[i * d + j] - xo;
            xy += share[i] * xc * (y[i] - *y_offset);
            // With an intercept this is just the rounding left after centring. Without one xo is 0
            // and it is the column's mean, so the variance stays centred although the covariance
            // is not.
            mean += share[i] * xc;
        }
        double var = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = x[i * d + j] - xo - mean;
            var += w ? share[i] * e * e : e * e;
        }
        // Weighted: the unbiased variance under normalised weights; unweighted: divisor n - 1.
        var = w ? var / (1 - share_sq) : var / (static_cast<double>(n) - 1);
        // The covariance is divided by n in the unweighted case and the variance by n - 1, the
        // same convention as in side_fit.
        coef[j] = var != 0 ? xy / var : 0.0;
    }
}

void route_rows(const TreeNode* nodes, const double* x, std::size_t n, std::size_t d, std::int64_t* leaf, double* raw) {
    for (std::size_t r = 0; r < n; ++r) {
        const double* row = x + r * d;
        std::int64_t at = 0;
        // The sign is tested first because at becomes -1 when a row stops, and nodes[-1] must not
        // be read.
        while (at >= 0 && nodes[at].feature >= 0) {
            const double v = row[nodes[at].feature];
            at = v <= nodes[at].threshold ? nodes[at].left : (v > nodes[at].threshold ? nodes[at].right : -1);
        }
        leaf[r] = at;
        // Without raw the predictors are not read, so routing alone needs no coef arrays.
        if (!raw) continue;
        if (at < 0) {
            raw[r] = 0.0;
            continue;
        }
        const TreeNode& node = nodes[at];
        double linear = 0;
        for (std::size_t j = 0; j < d; ++j) linear += row[j] * node.coef[j];
        // The clip bounds the linear part alone and the intercept comes after: linear 7, bounds -5
        // and 5 and intercept 2 give 5 + 2 = 7. With linear as the first argument, std::max and
        // std::min pass a NaN on instead of turning it into a bound.
        raw[r] = std::min(std::max(linear, node.low), node.high) + node.intercept;
    }
}

}  // namespace qv::native::glm_split
