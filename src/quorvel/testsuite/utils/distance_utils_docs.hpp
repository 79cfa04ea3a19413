// Docstrings of quorvel.testsuite.utils.distance_utils.
#pragma once

namespace quorvel::testsuite::utils::distance_utils::docs {

// For the sample [3, 1, 3, 2] the text describes x = [1, 2, 3] and shares = [0.25, 0.5, 1]: the
// repeated 3 appears once but counts twice.
inline constexpr const char* kEcdf =
    "The empirical distribution function of a sample.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, shares) : the distinct values in ascending order and, for each, the share of\n"
    "    values at or below it (the last share is 1).\n";

// Counting self-distances changes the result. For X = {0, 2} and Y = {1}, the mean |X - Y| is 1
// and the mean |X - X'| is (0 + 2 + 2 + 0) / 4 = 1, so the distance is 2 - 1 - 0 = 1. Without the
// self-pairs the X mean would be 2 and the distance 0.
inline constexpr const char* kEnergyDist =
    "The energy distance between two tables of points of the same number of features:\n"
    "2 E|X - Y| - E|X - X'| - E|Y - Y'|, every mean over all ordered pairs of rows, the\n"
    "zero self-distances included.\n"
    "\n"
    "Computed by a native kernel from streamed pairwise means, threaded, with the GIL\n"
    "released: it keeps no distance matrix (memory beside the inputs: one double per 64\n"
    "rows), so samples of any size fit; time grows with the square of the row counts.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When the two tables differ in their number of features.\n";

// Two buckets with expected shares 0.5 and 0.5 and actual shares 0.25 and 0.75 add 0.25 * ln 2 and
// -0.25 * ln(2/3), about 0.275 in total. The substitute for a zero share keeps the logarithm
// finite: e = 0.1 against a = 0 adds 0.0999 * ln 1000, about 0.69.
inline constexpr const char* kPsi =
    "The population stability index of actual against expected.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "expected, actual : array\n"
    "    One variable, or tables of several (one PSI per variable).\n"
    "buckettype : str, default=\"uniform\"\n"
    "    \"uniform\": equal-width buckets from the expected minimum to its maximum;\n"
    "    \"quantile\": buckets at expected percentiles; any other text: edges 0 ... 100.\n"
    "buckets : int, default=10\n"
    "axis : {0, 1}, default=0\n"
    "    For a table: variables are its columns (0) or rows (1).\n"
    "\n"
    "The outer buckets are open: the first holds every value below the second edge, the\n"
    "last every value from the last-but-one edge up, so values outside the expected range\n"
    "count in the outer buckets and every value has a bucket. A share of 0 counts as\n"
    "0.0001; a bucket adds (e - a) * ln(e / a).\n";

// As an example of the WD1 scaling, a raw distance of 2 with a pooled deviation of 4 is reported
// as 0.5. The defaults named here repeat those in the signature string registered in
// distance_utils.cpp, and nothing ties the two together, so change both at once.
inline constexpr const char* kDistanceMetric =
    "The distance between two samples of one variable, missing values removed.\n"
    "\n"
    "A sample whose pooled element type is not numeric is first coded by an ordinal\n"
    "encoder fitted on both samples.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X, Y : array\n"
    "    The reference sample and the compared one.\n"
    "distance_metric : {\"PSI\", \"WD1\", \"KS\"}, default=\"PSI\"\n"
    "    Population stability index, first Wasserstein distance, or the two-sample\n"
    "    Kolmogorov-Smirnov statistic. \"WD1\" is measured on values standardised with the\n"
    "    mean and standard deviation of both samples pooled, so it is in units of the\n"
    "    pooled deviation, not of the raw values (scipy's wasserstein_distance of the raw\n"
    "    values is that deviation times larger).\n"
    "psi_method : str, default=\"uniform\"\n"
    "psi_bins : int, default=10\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(score, p_value) : p_value is None except for \"KS\".\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    Another metric name.\n";

// Scores of 0.1, NaN and 0.3 for features a, b and c come back in the order c, a, b. top_n is
// described as a limit on the bars of the summary chart, not on the returned scores. Callers that
// loop over the scores must allow for a feature without an entry under "density". The defaults are
// also written in the registered signature and have to stay in step with it.
inline constexpr const char* kGetDataDistance =
    "Per-feature distances between two samples, ranked, with a summary chart and one\n"
    "density chart per feature.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X, Y : array of shape (n, n_features)\n"
    "    The two samples (same number of columns).\n"
    "x_name, y_name : str, default=\"Sample-X\", \"Sample-Y\"\n"
    "    The samples' names in the density charts.\n"
    "feature_names : list of str, default=None\n"
    "    None: \"X0\", \"X1\", ...\n"
    "feature_types : list of str, default=None\n"
    "    None: every column \"numerical\" for a numeric X, else \"categorical\". A numerical\n"
    "    column is measured on its values as doubles.\n"
    "distance_metric : {\"PSI\", \"WD1\", \"KS\"}, default=\"PSI\"\n"
    "    \"WD1\" is the first Wasserstein distance of the values standardised over both\n"
    "    samples pooled (units of the pooled standard deviation, not of the raw values).\n"
    "psi_method : str, default=\"uniform\"\n"
    "psi_bins : int, default=10\n"
    "top_n : int, default=30\n"
    "    The most bars in the summary chart.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(metric_scores, options) : feature name to distance, largest first (NaN last), and\n"
    "    {\"summary\": document, \"density\": {feature name: document}}; a categorical\n"
    "    feature with fewer than two values has no density chart.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    Samples of different column counts, or another metric name.\n";

}  // namespace quorvel::testsuite::utils::distance_utils::docs
