// The documentation of RobustnessTest and its members (the test suite's
// diagnose_robustness carries the text of run).
#pragma once

namespace quorvel::testsuite::diagnose::robustness::docs {

// These constants hold the Python help text that build_robustness_test passes along when it
// registers the class and its methods; no behaviour lives here. Each is a raw string literal, so
// line breaks and indentation reach the reader exactly as typed, and the text has to stay at the
// left margin. The statements about seeds, order of draws and clipping describe the rules in
// robustness.cpp and must change together with them.
inline constexpr const char* kClass =
    R"doc(Model performance on one split under perturbed inputs; see `run`.

Parameters
----------
dataset : DataSet
    The data set whose split is perturbed.
model : model
    A fitted model of the data set's task.)doc";

// With non-missing values 1, 2, 3 the sample deviation is 1, so noise_level 0.1 draws noise of
// deviation 0.1; a constant column has deviation 0 and stays as it is. Writing in place needs a
// float array, since an integer one would truncate the noise; _perturb ensures this through its
// copy.
inline constexpr const char* kPerturbNormal =
    R"doc(Add normal noise to column `fidx` of `X`, in place.

The noise has mean 0 and standard deviation noise_level x the column's
sample standard deviation over its non-missing values (ddof 1, computed on
these rows), one draw per row from numpy.random.default_rng(random_state)
as an n x 1 block. A missing value stays missing.

Returns
-------
numpy.ndarray
    `X` itself.)doc";

// Worked case with n = 4 and sorted values 10, 20, 30, 40: a row of rank 1 has quantile 0.25;
// level 0.5 times a draw of 0.4 adds 0.2, giving 0.45, and 0.45 x 4 = 1.8 rounds to rank 2, so the
// row becomes 30. The upper clip of 3/4 keeps the rank at 3 or below, inside the sorted column.
inline constexpr const char* kPerturbQuantile =
    R"doc(Shift the quantile of every value of column `fidx` of `X`, in place.

With rng = numpy.random.default_rng(random_state): the row numbers are
shuffled (the first draw); each row's quantile is its rank among the
shuffled column divided by n; noise_level x uniform(-0.5, 0.5, n) is added
(the second draw), the result clipped to [0, (n - 1) / n], rounded to a
rank, and the row takes the column's value of that rank. The column only
ever takes values it already held.

Returns
-------
numpy.ndarray
    `X` itself.)doc";

// Drawing from rows, not from distinct values, keeps frequent categories frequent. A picked row
// can draw the value it already had: with two equally common categories and level 0.1, about 5% of
// the rows really change. Level 2 is capped at 1 and picks every row.
inline constexpr const char* kPerturbCategorical =
    R"doc(Replace a random share of column `fidx` of `X` by values of the column, in place.

With rng = numpy.random.default_rng(random_state): each row is picked with
probability min(noise_level, 1) (rng.choice(2, n, p=...), the first draw),
and the picked rows, in ascending order, receive values drawn with
replacement from the column's rows (the second draw).

Returns
-------
numpy.ndarray
    `X` itself.)doc";

// Because each rule restarts from the same seed, two normal columns get the same underlying draws,
// scaled by their own deviations. Names are looked up before any column changes. A name listed
// twice is perturbed twice here; run removes duplicates beforehand.
inline constexpr const char* kPerturb =
    R"doc(A perturbed copy of `X`.

Each feature of `perturb_features`, in order, is perturbed in the copy:
numerical features by `perturb_method` ("normal" or "quantile"; any other
method leaves them unchanged), categorical features by replacement whatever
the method; other feature types are never changed. Every rule receives the
same `random_state`. The caller's `X` is not changed; integer columns
become floats in the copy.

Raises
------
ValueError
    A name that is not among the data set's feature_names.)doc";

// With random_state 5 and three repeats the seeds are 5, 6 and 7. Predictions are stacked one
// repeat per row and then transposed, which gives the n x n_repeats shape. A negative noise_level
// raises ValueError before the first prediction.
inline constexpr const char* kRepeatPerturbPred =
    R"doc(Predictions on `n_repeats` independently perturbed copies of `X`.

Parameters
----------
X : numpy.ndarray
    Features of one split, columns in the order of the data set's
    feature_names.
predict_func : callable
    Takes a feature matrix and returns one prediction per row.
n_repeats : int, default=10
    Number of perturbed copies; repeat i is seeded with random_state + i.
perturb_features : str or tuple, default=None
    Features to perturb; None perturbs every active feature.
perturb_method : str, default="normal"
    Rule for numerical features: "normal" or "quantile".
noise_level : float or int, default=0.1
    Strength of the perturbation.
random_state : int, default=0
    Seed of the first repeat.

Returns
-------
numpy.ndarray
    n x n_repeats: column i holds the predictions on the i-th copy. The
    caller's `X` is not changed.

Raises
------
TypeError
    `n_repeats` or `random_state` not an integer.)doc";

// Scores and levels are paired by position. For levels 0.1 and 0.2 with 10 repeats, run passes 30
// entries, the first 10 being the baseline score repeated at level 0.0, so that box has no spread.
inline constexpr const char* kVisualizeRobustness =
    R"doc(The box plot of metric values per noise level.

Parameters
----------
scores : numpy.ndarray
    One metric value per entry.
noise_levels : numpy.ndarray
    The noise level of each entry (0.0 for the unperturbed baseline).
metric : str
    Name on the value axis.

Returns
-------
dict
    The rendered option document.)doc";

// Absolute changes are averaged, so moves in opposite directions do not cancel: a prediction of
// 0.5 that becomes 0.6 and 0.3 has changed by 0.15. The baseline appears in `table` but has no
// entry in `value`.
inline constexpr const char* kRun =
    R"doc(Evaluate the robustness of the model against perturbations of its inputs.

The split's features are perturbed `n_repeats` times for every noise level
(repeat i seeded with random_state + i, the same seeds for every level) and
the model is scored on each perturbed copy. Numerical features get normal
noise scaled to their spread ("normal") or a shift of their quantile
("quantile"); categorical features have a share noise_level of their rows
replaced by values resampled from the column. The samples whose predictions
move most (mean absolute change over the repeats) form the "Non-robust"
group.

Parameters
----------
dataset : str, default="test"
    Split to test: "main", "train", "test" or the name of an extra data set.
metric : str, default=None
    Metric name ("MSE", "MAE", "R2"; "AUC", "ACC", "F1", "LogLoss",
    "Precision", "Recall", "Brier"); None takes "MSE" for regression and
    "AUC" for classification.
n_repeats : int, default=10
    Perturbed copies per noise level, at least 1.
perturb_features : str or tuple, default=None
    Features to perturb; None perturbs every active feature. A name given
    twice is perturbed once.
perturb_method : str, default="normal"
    Rule for numerical features: "normal" or "quantile".
noise_levels : float, int or tuple, default=0.1
    One noise level or a sequence of them.
threshold : float, default=0.1
    Share of the samples, largest prediction change first, marked
    "Non-robust".
random_state : int, default=0
    Seed of the perturbations.

Returns
-------
ValidationResult
    key "diagnose_robustness". `table`: one row per repeat (index
    "Repeats") and one column per noise level, the unperturbed 0.0 first
    (columns "Noise Level", labels as floats), holding the metric unchanged.
    `value`: per noise level, keyed as passed, "score" (the perturbed
    predictions of each repeat under "Pred 0", "Pred 1", ...) and
    "data_info" (the "Non-robust" and "Remaining" row positions of the
    split, largest change first). `options`: the box plot.

Raises
------
ValueError
    A split the data set lacks ("<name> not found."), a feature that is not
    active, an unknown metric, a task type other than regression or
    classification, `n_repeats` below 1 or a negative `threshold`.
TypeError
    `n_repeats` or `random_state` not an integer, or a noise level that is
    not a number.)doc";

}  // namespace quorvel::testsuite::diagnose::robustness::docs
