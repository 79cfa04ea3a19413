// Association measures between two columns: Pearson, Spearman, Kendall's
// tau-b and Chatterjee's xi for numbers, conditional entropy and the
// correlation ratio for categories. Plain C++; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "native/lanes.hpp"

namespace qv::native::association {

enum class Method { Pearson, Spearman, Kendall, Xi };

// The columns a matrix is computed over: value r of column c is
// start[c][r * row_step], for r < n_rows. Columns laid end to end have
// row_step 1; columns of a C-order table of k columns have row_step k.
struct Columns {
    std::vector<const double*> start;
    std::size_t n_rows = 0;
    std::ptrdiff_t row_step = 1;
};

// One measure for every (x column, y column) pair, in the order of `pairs`.
// Xi is the statistic of the second column on the first. A column holding
// NaN gives NaN for its pairs (scipy's default for missing values); a
// constant column gives NaN for Pearson, Spearman and Kendall, and so does
// an infinite value for Pearson.
//
// Pearson and Spearman come from one product Z^T Z of the usable columns
// centred and scaled, summed over fixed chunks of rows in the two- or
// four-lane build of lanes.hpp (`lanes`), so the matrix does not depend on
// the thread count. Pearson reads the table once: each chunk is centred by
// its own means and the chunks' co-moments combined in order (twice when a
// column's spread strays 2^400-fold from that of its first rows). Spearman
// ranks each column once and multiplies the centred ranks. Kendall and xi
// prepare each column once and then measure pair by pair. Work is spread
// over up to `threads` threads (0: the hardware concurrency) with
// parallel_for (parallel.hpp), so an exception in any of them
// (std::bad_alloc) reaches the caller after every thread has stopped. Small
// matrices stay on the caller's thread. No Python: call it with the GIL
// released.
std::vector<double> pairwise(const Columns& columns, const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                             Method method, unsigned threads = 0, Lanes lanes = Lanes::Widest);

// The same over a column-major matrix of n_rows x n_cols doubles (column k
// starts at data + k * n_rows).
std::vector<double> pairwise(const double* data, std::size_t n_rows, std::size_t n_cols,
                             const std::vector<std::pair<std::size_t, std::size_t>>& pairs, Method method,
                             unsigned threads = 0);

// The same measures for one pair of sequences of length n.
double pearson(const double* x, const double* y, std::size_t n);
double spearman(const double* x, const double* y, std::size_t n);
double kendall_tau_b(const double* x, const double* y, std::size_t n);
double xi(const double* x, const double* y, std::size_t n);

// Average ranks (1-based, ties share the mean of their positions).
std::vector<double> average_ranks(const double* x, std::size_t n);

// Categories of a sequence of doubles: values equal as numbers form one
// category (0.0 and -0.0 included); every NaN is a category of its own.
// Ids are given in order of first appearance.
struct Categories {
    std::vector<std::int64_t> id;     // per position
    std::vector<std::int64_t> count;  // per category
};
Categories categorize(const double* x, std::size_t n);

// Shannon entropy (natural logarithm) of the category frequencies.
double entropy(const double* x, std::size_t n);

// S(x | y) in units of log_base: the sum over the distinct pairs (a, b), in
// order of first appearance, of p(a, b) * log(p(b) / p(a, b)).
double conditional_entropy(const double* x, const double* y, std::size_t n, double log_base);

// Correlation ratio eta of `measurements` over the groups of `codes`
// (codes 0..K-1; a negative code belongs to no group but its measurement
// still enters the total sum of squares). Returns 0 when the between-group
// sum of squares is 0. The value is not snapped to [0, 1].
double correlation_ratio(const std::int64_t* codes, const double* measurements, std::size_t n);

}  // namespace qv::native::association
