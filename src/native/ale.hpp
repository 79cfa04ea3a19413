// Accumulated local effects: quantile edges, interval codes, per-group
// statistics, the one-dimensional accumulation and centring, the
// two-dimensional grid (cell means, nearest-cell fill, cumulative sums,
// first-order terms, centring) and the category distances behind the
// category order. Needs no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native::ale {

// Quantiles by the inverse of the empirical distribution: the values sorted
// ascending with NaN last (N of them, n = N - 1); for each probability p,
// t = n * p, j = trunc(t), gamma = (t - j != 0) exactly, and the value is
// (1 - gamma) * s[j] + gamma * x[j], s being x shifted down one place with 0
// on top. p == 0 gives the smallest and p == 1 the largest non-NaN value.
// Throws std::out_of_range when a position lies past the last value (p > 1,
// or an empty input).
void quantile_ied(const double* x, std::size_t n, const double* q, std::size_t n_q, double* out);

// Interval of each value under the ascending distinct edges e[0..m]:
// interval k is (e[k], e[k+1]], the first one also holding e[0]; -1 for NaN
// and for values outside [e[0], e[m]].
void interval_codes(const double* x, std::size_t n, const double* edges, std::size_t n_edges, std::int64_t* codes,
                    unsigned threads);

// Sets column `column` of each row r of the row-major n x p `table` to
// edges[codes[r] + shift]: the rows moved to an edge of their interval.
// Every codes[r] + shift must index `edges`; the caller checks it.
void move_column(double* table, std::size_t n, std::size_t p, std::size_t column, const double* edges,
                 const std::int64_t* codes, std::int64_t shift);

// Per key 0..groups-1: the rows (`size`), the rows whose value is not NaN
// (`valid`), the mean and the sample standard deviation (divisor valid - 1,
// NaN below two values) of the non-NaN values. Rows with a key outside the
// range are skipped. Sums run over fixed chunks of rows added in order, so
// the results do not depend on the thread count.
struct GroupStats {
    std::vector<std::int64_t> size, valid;
    std::vector<double> mean, sd;
};
GroupStats group_stats(const std::int64_t* keys, const double* values, std::size_t n, std::size_t groups,
                       unsigned threads);

// Continuous accumulation over m intervals from their sizes and means:
// the occupied intervals' running sums A[1..m'] with A[0] = 0, centred by
// the size-weighted mean of (A[k-1] + A[k]) / 2. Gives m' + 1 values: the
// start row first, then one per occupied interval in ascending order.
std::vector<double> continuous_effect(const std::int64_t* size, const double* mean, std::size_t m);

// Discrete accumulation over K values: step means mean[1..K-1] (mean[0] is
// not read) summed into A[0] = 0, A[1], ..., centred by sum A[k] * share[k].
std::vector<double> discrete_effect(const double* mean, const double* share, std::size_t k);

// The centred second-order effect on the (k0 + 1) x (k1 + 1) grid of edge
// indices, row-major, from each row's cell numbers (1..k0, 1..k1; rows with
// another number are skipped) and second-order difference. Empty cells of
// the occupied grid take the mean of the nearest cell holding rows (range-
// scaled midpoints, Euclidean; ties to the lowest grid position).
std::vector<double> second_order_grid(const std::int64_t* cell0, const std::int64_t* cell1, const double* delta,
                                      std::size_t n, const double* edges0, std::size_t k0, const double* edges1,
                                      std::size_t k1, unsigned threads);

// One column that defines similarity between categories.
struct SimilarityColumn {
    bool categorical = false;
    const std::int64_t* codes = nullptr;  // categorical: level of each row, -1 missing
    std::size_t levels = 0;
    const double* values = nullptr;  // numerical: value of each row, NaN missing
    const double* points = nullptr;  // numerical: where the distribution functions are compared
    std::size_t n_points = 0;
};

// The K x K sum over the columns (in their order) of the distances between
// the categories' distributions of each column: total variation of the
// level shares for a categorical column, the largest gap of the empirical
// distribution functions at `points` for a numerical one (each category's
// function counting its rows with a missing value in the denominator).
// `group` holds each row's category 0..K-1. Columns run on the threads,
// each into its own matrix.
std::vector<double> category_distances(const std::int64_t* group, std::size_t n, std::size_t k,
                                       const std::vector<SimilarityColumn>& columns, unsigned threads);

// Plain loops the kernels are tested against: the group sums row by row,
// the quantiles read from a full sort, the codes by binary search.
GroupStats group_stats_naive(const std::int64_t* keys, const double* values, std::size_t n, std::size_t groups);
void quantile_ied_sorted(const double* x, std::size_t n, const double* q, std::size_t n_q, double* out);
void interval_codes_searched(const double* x, std::size_t n, const double* edges, std::size_t n_edges,
                             std::int64_t* codes);

}  // namespace qv::native::ale
