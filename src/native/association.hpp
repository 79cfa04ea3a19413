// Association measures between two columns: Pearson, Spearman, Kendall's
// tau-b and Chatterjee's xi for numbers, conditional entropy and the
// correlation ratio for categories. Plain C++; no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv::native::association {

enum class Method { Pearson, Spearman, Kendall, Xi };

// One measure for every (x column, y column) pair of a column-major matrix
// of n_rows x n_cols doubles (column k starts at data + k * n_rows). Each
// column is prepared once, then the pairs are spread over up to `threads`
// threads (0: the hardware concurrency) with parallel_for (parallel.hpp), so
// an exception in any of them (std::bad_alloc) reaches the caller after
// every thread has stopped. Small matrices stay on the caller's thread.
// Xi is the statistic of the second column on the first. A column holding
// NaN gives NaN for its pairs; a constant column gives NaN for Pearson,
// Spearman and Kendall.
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
    std::vector<std::int64_t> id;      // per position
    std::vector<std::int64_t> count;   // per category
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
