// The documentation of ReliabilityTest and its conformal operations (the
// test suite's diagnose_reliability carries the text of run).
#pragma once

namespace quorvel::testsuite::diagnose::reliability::docs {

// The custom delimiter `doc` lets the text hold parentheses and quotes freely; only `)doc"` ends a
// literal. As inline constants the pointers can be defined in a header that several sources
// include.
inline constexpr const char* kClass =
    R"doc(Split conformal prediction intervals (regression) or sets (binary
classification) of a model, and the samples they mark unreliable; see `run`.

The static operations calibrate and evaluate the conformal prediction on
their own; the model bases call them for calibrate_interval and
predict_interval.

Parameters
----------
dataset : DataSet
    The data set whose splits calibrate and evaluate.
model : model
    A fitted regressor, or a binary classifier with predict_proba.)doc";

// For 2000 samples the 10 % rule keeps 200 evenly spaced ones, and from 5000 on the cap of 500
// takes over. At exactly 500 samples nothing is thinned out.
inline constexpr const char* kVisualizePredictionInterval =
    R"doc(The interval chart: the prediction and both bounds against the responses in ascending order.

Above 500 samples the lines run through the samples the scatter charts'
default sampler keeps of that order (10 %, at most 500, evenly spaced).

Returns
-------
dict
    The rendered option document.)doc";

// The four labels cover every subset of {0, 1}, the empty one included, because a binary
// prediction set can hold neither class. A fifth kind of set has no label and ends in the
// KeyError.
inline constexpr const char* kVisualizePredictionSet =
    R"doc(The calibration chart: the calibration curve (ten bins) and the samples
coloured by their prediction set ("Pred Set: {0}", "Pred Set: {1}",
"Pred Set: {0, 1}", "Pred Set: {}").

Returns
-------
dict
    The rendered option document.

Raises
------
KeyError
    A set other than the four subsets of {0, 1}.)doc";

// With a point prediction of 10, residual quantiles -1 and 2 and a calibration value of 0.5, the
// bounds become 10 - 1 - 0.5 = 8.5 and 10 + 2 + 0.5 = 12.5. Using the quantiles as bounds directly
// would leave out both the prediction and the calibration.
inline constexpr const char* kPredictIntervalRegressor =
    R"doc(The lower and the upper predicted residual quantile of every row of `X`.

Returns
-------
list of numpy.ndarray
    [lower, upper], in the order of `model_qr`. These are residual
    quantiles, not bounds: add them to the point prediction and widen them
    by the calibration value.)doc";

// For bounds 8.5 and 12.5 the width is 4, and a response of exactly 12.5 counts as covered. The
// absolute value keeps the width non-negative even where a negative calibration value makes the
// bounds cross.
inline constexpr const char* kEvalRegressor =
    R"doc(Conformal intervals of the rows of `X`.

lower = prediction + q_low(x) - calibration_qval, upper = prediction +
q_high(x) + calibration_qval.

Returns
-------
tuple of numpy.ndarray
    (lower, upper, coverage, width): coverage is true where lower <= y <=
    upper (bounds included), width is |upper - lower|.)doc";

// A score is negative inside the band and positive outside: with quantiles -1 and 2, a residual of
// 0 scores max(-1, -2) = -1 and a residual of 3 scores max(-4, 1) = 1. The factor (m + 1) / m
// raises the level for small samples: alpha 0.1 and m = 99 give about 0.909, while m = 4 would
// give 1.125, which min cuts to 1 because a quantile level cannot exceed it.
inline constexpr const char* kRunRegressor =
    R"doc(Calibrate conformalised quantile regression on the residual y - prediction.

The rows are split in two halves (train_test_split, test_size 0.5,
random_state). On the first, two HistGradientBoostingRegressor models with
quantile loss learn the alpha / 2 and 1 - alpha / 2 quantiles of the
residual from X; on the second, the conformity scores max(q_low(x) - r,
r - q_high(x)) give the calibration value, their empirical quantile (linear
interpolation) at the level min(1, (1 - alpha)(m + 1) / m) for m
calibration rows.

Parameters
----------
X : array
    Features, one row per sample.
y : array
    Responses.
prediction : array
    The model's point predictions of the same rows.
alpha : float, default=0.1
    Target miscoverage rate.
max_depth : int, default=5
    Depth limit of the quantile regressors.
random_state : int, default=0
    Seed of the split and of the regressors.

Returns
-------
(dict, float)
    The quantile model map {"low": {"quantile", "sign", "model"}, "high":
    {...}} and the calibration value (negative when the band is too wide).)doc";

// With quantile 0.3, p = 0.8 gives {1}, since 0.8 > 0.3 drops class 0 and 0.2 <= 0.3 keeps class
// 1, while p = 0.5 gives the empty set. Below a quantile of 0.5 both classes cannot be kept
// together; from 0.5 on at least one is.
inline constexpr const char* kPredictIntervalClassifier =
    R"doc(The prediction set of every sample.

Class 0 is kept when |0 - p| <= quantile, class 1 when |1 - p| <= quantile,
p being the predicted probability of class 1.

Returns
-------
list of set
    One set per sample: {0}, {1}, {0, 1} or the empty set.)doc";

// An empty set has width 0 and covers no label; {0, 1} has width 2 and covers both.
inline constexpr const char* kEvalClassifier =
    R"doc(Prediction sets of the samples and whether they hold the true class.

Returns
-------
tuple
    (sets, coverage, width): the list of sets, a boolean array that is true
    where the label is in the set, and the set sizes 0, 1 or 2.

Raises
------
IndexError
    A label other than 0 and 1.)doc";

inline constexpr const char* kRunClassifier =
    R"doc(Calibrate the prediction-set threshold of a binary classifier.

Returns
-------
float
    The empirical quantile (linear interpolation) at level 1 - alpha of
    the scores |y - prediction|, prediction being the probability of
    class 1.)doc";

// The residual clustering reads the "interval" arrays by these key names, so renaming one breaks
// its "pi_width" response. "sample_idx" is what leads an evaluated row back to its split once the
// rows have been divided.
inline constexpr const char* kRun =
    R"doc(Evaluate the reliability of the model by split conformal prediction.

The conformal calibration is fitted on `train_dataset` and evaluated on
`test_dataset`; when both name the same split, its rows are divided by
train_test_split with `test_size` and `random_state`. Regressors get
prediction intervals (conformalised quantile regression on the residual);
the `width_threshold` share of the widest intervals is marked "Unreliable".
Binary classifiers get prediction sets; samples whose set is empty or holds
both classes are "Unreliable".

Parameters
----------
train_dataset : str, default="test"
    Split that calibrates: "main", "train", "test" or an extra data set.
    Calibration wants rows the model was not fitted on: "train" holds the
    rows it was trained on, where its errors are smaller than on new rows,
    so the intervals or sets come out too narrow and the coverage reads
    below 1 - alpha; the run then prints a warning and goes on.
test_dataset : str, default="test"
    Split that is evaluated and reported.
test_size : float, default=0.5
    Share of the split evaluated when both names are the same.
alpha : float, default=0.1
    Target miscoverage rate (0.1 aims at 90% coverage).
max_depth : int, default=5
    Regression: depth limit of the quantile regressors.
width_threshold : float, default=0.1
    Regression: share of the evaluated samples, widest first, marked
    unreliable.
random_state : int, default=0
    Seed of the division and of the regression calibration.

Returns
-------
ValidationResult
    key "diagnose_reliability". `table`: one row of "Avg.Width" and
    "Avg.Coverage". `value`: "interval" (per evaluated sample, as arrays:
    "X", "y", "sample_weight" (None without weights), "sample_idx" (the
    position in `test_dataset`), "Prediction", "Coverage", "Width") and
    "data_info" (the "Unreliable" and "Remaining" positions). `options`:
    the interval chart or the calibration chart.

Raises
------
ValueError
    A split the data set lacks ("<name> not found."), a task type other
    than regression or classification, or a negative `width_threshold`.)doc";

}  // namespace quorvel::testsuite::diagnose::reliability::docs
