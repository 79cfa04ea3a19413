// The split search of GLM trees: candidate positions of one feature in one
// node, the marginal-regression impurities of both sides of every position
// from running weighted sums, the best split of each searched feature, the
// marginal slopes of a whole fit, and the routing of rows to the leaves of
// a fitted node table. Needs no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native::glm_split {

// Neighbouring sorted values closer than this are tied; a feature whose
// range in the node is below it cannot be split.
inline constexpr double kEpsilon = 1e-07;

// One node: `n` rows of `d` features, row-major in `x`, with targets and
// weights (every row has a weight).
struct Node {
    const double* x;
    const double* y;
    const double* w;
    std::size_t n;
    std::size_t d;
};

// Row places 0 .. n-1 ordered ascending by column `feature` (a stable sort:
// tied rows keep their order; NaN last).
std::vector<std::int64_t> sorted_places(const Node& node, std::size_t feature);

// Grid positions of one feature: at most `grid` (or grid + 1 in the middle
// regime) cuts between distinct sorted values, none that leaves a side
// fewer than `min_samples_leaf` rows, empty when the range is below
// kEpsilon or not a number.
std::vector<std::int64_t> grid_positions(const double* sorted_feature, std::size_t n, std::int64_t min_samples_leaf,
                                         std::int64_t grid);

// Custom points as positions: for each point the number of sorted values at
// or below it; the positions sorted, repeats dropped, and the positions 0
// and n (an empty side) dropped.
std::vector<std::int64_t> custom_positions(const double* sorted_feature, std::size_t n, const double* points,
                                           std::size_t n_points);

// The weighted mean squared error of the marginal regression fitted on each
// side of every position (ascending; repeats allowed), into left[k] and
// right[k]. `places` is the sort order of the split feature. A side whose
// weights sum to 0 scores NaN.
void simplified_impurities(const Node& node, const std::int64_t* places, const std::int64_t* positions,
                           std::size_t n_positions, double* left, double* right);

// The split statistics row of one feature: position, feature, weighted
// impurity, left impurity, right impurity, threshold; NaN position, feature
// and threshold and infinite impurities when no candidate wins.
struct SplitRow {
    double position;
    double feature;
    double impurity;
    double left;
    double right;
    double threshold;
};

// The best candidate among `positions` given their side impurities: the
// first whose weighted impurity (side weights over node weight) is below
// the best so far by more than kEpsilon.
SplitRow best_of(const Node& node, std::size_t feature, const std::int64_t* places, const double* sorted_feature,
                 const std::int64_t* positions, std::size_t n_positions, const double* left, const double* right);

// What the simplified search of one node needs per searched feature: its
// column, and its custom points when the tree has custom split points.
struct SearchFeature {
    std::size_t column;
    bool custom;
    std::vector<double> points;
};

// The split statistics row of every searched feature of one node, features
// dealt out to up to `threads` threads (0: one per processor).
std::vector<SplitRow> search_node(const Node& node, const std::vector<SearchFeature>& features,
                                  std::int64_t min_samples_leaf, std::int64_t grid, unsigned threads);

// Marginal slopes of a regression of y on each column alone, centred on
// the (weighted) means when `fit_intercept`: coef[j] = covariance of
// column j with y over its unbiased variance (0 where the variance is 0).
// `w` nullptr: unweighted. Writes d slopes and the offsets of X and y.
void marginal_slopes(const double* x, const double* y, const double* w, std::size_t n, std::size_t d,
                     bool fit_intercept, double* coef, double* x_offset, double* y_offset);

// A fitted node table flattened: per node its split (feature < 0 at a
// leaf), children (positions) and, at a leaf, its predictor.
struct TreeNode {
    std::int64_t feature;
    double threshold;
    std::int64_t left;
    std::int64_t right;
    const double* coef;  // d entries at a leaf
    double intercept;
    double low;
    double high;
};

// Routes every row from node 0: value <= threshold left, above it right; a
// value for which neither holds (NaN) stops the row. Writes the leaf
// position (-1 for none) per row; when `raw` is not nullptr also
// clip(x . coef, low, high) + intercept (0 for no leaf).
void route_rows(const TreeNode* nodes, const double* x, std::size_t n, std::size_t d, std::int64_t* leaf, double* raw);

}  // namespace qv::native::glm_split
