// The linear regions of a ReLU network: activation patterns of rows (packed
// eight units to a byte), their distinct patterns by hashing, the local
// linear model (coefficients and intercept) of a pattern, and the fit of
// every region's model over rows, streamed so that no rows x regions matrix
// is ever held. Needs no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native {

// A network of layers 0 .. L: layer l maps widths[l] inputs to widths[l + 1]
// outputs by x . W_l + c_l, W_l row-major widths[l] x widths[l + 1] (fan-in
// by fan-out) and c_l of widths[l + 1] values; layers 0 .. L - 1 are hidden
// (ReLU), layer L the linear output of widths[L + 1] = 1 unit.
struct ReluNetwork {
    std::vector<std::size_t> widths;   // L + 2 entries: p, h_1 .. h_L, 1
    std::vector<const float*> weights;  // L + 1 matrices
    std::vector<const float*> biases;   // L + 1 vectors

    std::size_t hidden_layers() const { return weights.size() - 1; }
    std::size_t units() const;          // h_1 + ... + h_L, the length of a pattern
    std::size_t packed_bytes() const { return (units() + 7) / 8; }
};

// The activation patterns of the n rows of x (row-major n x p, p =
// widths[0]): unit u of a row is 1 when its pre-activation z >= 0 (z = h .
// W + c in double precision, h the previous layer after ReLU), else 0 (NaN
// counts as 0). Writes `packed` (n x packed_bytes(), unit 8k + m in bit 7 - m
// of byte k, the last byte's unused bits 0) and, when not null, `unpacked`
// (n x units(), values 0 and 1). Rows in blocks over up to `threads` threads
// (0: one per processor); each output row is written by one block.
void relu_patterns(const ReluNetwork& net, const double* x, std::size_t n, std::uint8_t* packed,
                   std::uint8_t* unpacked, unsigned threads = 0);

// The distinct patterns among n packed rows of `bytes` bytes each, numbered
// in order of first appearance: group[i] is the number of row i's pattern,
// first_row[g] the first row holding pattern g, count[g] how many rows do.
struct DistinctPatterns {
    std::vector<std::int64_t> group, first_row, count;
};
DistinctPatterns distinct_patterns(const std::uint8_t* packed, std::size_t n, std::size_t bytes);

// The local linear model of each of `count` packed patterns (row-major count
// x packed_bytes()): coef (count x p) and intercept (count) such that for a
// row of that pattern the network's output is row . coef + intercept. Found
// by the backward vector recurrence v_L = act_L * W_L, v_l = act_l * (W_l
// v_(l+1)), coef = W_0 v_1, intercept = sum_l c_l . v_(l+1) + c_L, in double
// precision. Patterns over up to `threads` threads.
void relu_local_models(const ReluNetwork& net, const std::uint8_t* packed, std::size_t count, double* coef,
                       double* intercept, unsigned threads = 0);

enum class RegionMetric { mse, auc };

// The fit of every region's linear model on rows: for region k (coef row k,
// intercept k of `regions` models over p features), prediction_i = x_i .
// coef_k + intercept_k (through the logistic function when `logistic`),
// scored against y with weights w (nullptr: all 1) once over all n rows
// (global[k]) and once over the rows of region k (local[k]; rows_of_region
// holds the rows of each region in ascending order, region k's from
// region_start[k] to region_start[k + 1]). MSE is the weighted mean of
// squared errors, AUC the weighted area under the ROC curve (ties count
// half); NaN where it cannot be computed (no weight, one class, non-finite
// values). Regions in blocks over up to `threads` threads, each block
// holding one n x (block) prediction buffer at a time. Returns false,
// leaving the scores unset, when metric is AUC and a label is not 0 or 1.
bool region_scores(RegionMetric metric, const double* x, std::size_t n, std::size_t p, const double* coef,
                   const double* intercept, std::size_t regions, bool logistic, const double* y, const double* w,
                   const std::int64_t* rows_of_region, const std::int64_t* region_start, double* local,
                   double* global, unsigned threads = 0);

}  // namespace qv::native
