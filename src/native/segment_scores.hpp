// Scores of one segment over every column of a prediction matrix: weighted
// mean squared and absolute errors by sums, ROC AUC by weighted rank sums
// (ties counted half), each column on the segment's rows only. Needs no
// Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

enum class SegmentMetric { mse, mae, auc };

// Writes to scores[c] (c < n_columns) the metric of column c of
// `prediction` (row-major, n_rows x n_columns) against `y` on the rows
// rows[0 .. n_idx-1], weighted by `weights` (nullptr: every row weighs 1).
// A score is NaN where the metric cannot be computed: a NaN or infinite
// prediction or target in the segment, a total weight of 0, and for AUC a
// segment holding one class only. Returns false, leaving `scores` unset,
// when metric is AUC and a target in the segment is not 0 or 1 (the caller
// then scores with the library, which reads other labels).
bool segment_scores(SegmentMetric metric, const double* y, const double* prediction, const double* weights,
                    std::size_t n_columns, const std::int64_t* rows, std::size_t n_idx, double* scores);

// The same over a float32 prediction, each value read as the double it
// converts to: the scores of the converted matrix, without converting it
// (a segment reads only its own rows).
bool segment_scores(SegmentMetric metric, const double* y, const float* prediction, const double* weights,
                    std::size_t n_columns, const std::int64_t* rows, std::size_t n_idx, double* scores);

}  // namespace qv::native
