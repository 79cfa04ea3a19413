// The help text of DataDriftTest.run, which the data set's data_drift_test
// shows as well. Included only by data_drift.cpp.
#pragma once

namespace quorvel::data::data_tests::data_drift {

// Handed to cls.method as the help of run, so a change in data_drift.cpp must be carried over
// here. The label rule, for instance, is applied after the None defaults are filled in: comparing
// rows of "train" with other rows of "train" and leaving both names None gives "train" twice and a
// ValueError, while name1="early" alone is enough to pass. The comparison with y also means that
// run refuses a data set whose target is None. The raw string ends only at the closing parenthesis
// followed by doc and a quote, so quotes and parentheses inside need no escapes.
inline constexpr const char* kRunDoc =
    R"doc(Evaluates the distributional differences between two data samples using various distance metrics.

Only features in X and y are compared.

Parameters
----------
dataset1 : {"main", "train", "test"} or the name of an extra split, default="train"
    The split of the first sample.

dataset2 : {"main", "train", "test"} or the name of an extra split, default="test"
    The split of the second sample.

sample_idx1 : tuple of int or np.ndarray, default=None
    The rows of the first split to compare, as 0-based positions among the
    split's rows as `get_X_y_data` returns them (the active rows of "main",
    "train" and "test"; every row of an extra split). A repeated position
    counts its row again, a negative one counts from the end, and True/False
    flags (one per row) select the True rows; a position beyond the split's
    rows is refused with a ValueError. None takes every row.

sample_idx2 : tuple of int or np.ndarray, default=None
    The rows of the second split, in the same sense.

name1 : str, default=None
    The label of the first sample in the charts; None stands for `dataset1`.

name2 : str, default=None
    The label of the second sample in the charts; None stands for `dataset2`.
    The two labels must differ.

distance_metric : {"PSI", "WD1", "KS"}, default="PSI"
    The distance: population stability index, first Wasserstein distance or
    Kolmogorov-Smirnov statistic. "WD1" is measured on the values
    standardised with the mean and standard deviation of both samples
    pooled, so it reads in units of that pooled deviation, not of the raw
    values (scipy's wasserstein_distance of the raw values is that
    deviation times larger). An infinite value is mass at infinity: "WD1"
    is infinite where the samples hold different shares of +inf or -inf,
    "KS" and "PSI" count it as a value beyond every finite one.

psi_method : {"uniform", "quantile"}, default="uniform"
    The placement of the PSI bins over the first sample; no effect for the
    other metrics. The outer bins are open, so values of the second sample
    beyond the range of the first count in the first or last bin.

psi_bins : int, default=10
    The number of PSI bins; no effect for the other metrics.

Returns
-------
ValidationResult
    - key: "data_drift"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing:

        - "Distance_Scores": the distance of each compared column, largest first

    - table: The distances as a data frame with the column "Distance_Scores"
    - options: Dictionary of visualizations configuration. Run
      `results.plot()` to show all plots; run `results.plot(name=xxx)` to
      display one preferred plot; the following names are available:

        - "summary": Horizontal bar plot of the distance of each feature.
        - ("density", feature name): Density comparison of the two samples;
          the curves span the finite values, and the title counts the
          infinite values each sample leaves out.
)doc";

}  // namespace quorvel::data::data_tests::data_drift
