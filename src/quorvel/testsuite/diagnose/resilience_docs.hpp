// The documentation of ResilienceTest and its rankings (the test suite's
// diagnose_resilience carries the text of run).
#pragma once

namespace quorvel::testsuite::diagnose::resilience::docs {

// Holds the help text that the class registration attaches to the class, to `run` and to the four
// ranking methods. The constants are plain text with no effect on the computation, so defaults and
// settings quoted here must be kept in step with the code by hand.
inline constexpr const char* kClass =
    R"doc(Model performance on growing fractions of the hardest samples of a split; see `run`.

Parameters
----------
dataset : DataSet
    The data set whose split is ranked.
model : model
    A fitted model of the data set's task.)doc";

// The value ignores the direction of the error: a target of 1 predicted as 0.2 and a target of 0
// predicted as 0.8 both score 0.8.
inline constexpr const char* kEvalWorstSamples =
    R"doc(Hardness as the absolute error |y - prediction| of every row.)doc";

// Dividing by the variance measures distance in units of each component's spread. A score of 3 on
// a component of variance 9 adds 1, as much as a score of 1 on a component of variance 1.
inline constexpr const char* kEvalOuterSamples =
    R"doc(Hardness as the distance from the centre of X: the sum over the
principal components (PCA with every component, seed 0, centred, not
scaled) of the squared score divided by the component's variance. The
model takes no part.)doc";

// Because the tested model is not consulted, two models tested on the same split with the same
// seed share this ranking, and their scores can be compared on the same rows.
inline constexpr const char* kEvalHardSamples =
    R"doc(Hardness as the probability of being hard to learn.

X and y are split in halves (train_test_split, test_size 0.5,
random_state); an XGBRegressor (100 trees, depth 8, random_state) fitted on
the first half predicts the second, whose rows with the larger half of the
absolute residuals are marked hard; an XGBClassifier with the same settings
fitted on the second half gives every row of X its probability of being
hard. The model takes no part.)doc";

// Since the rows of a cluster tie, a fraction can end inside a cluster, and the hardness value
// does not decide which of its rows are taken.
inline constexpr const char* kEvalWorstCluster =
    R"doc(Hardness as the mean absolute error |y - prediction| of the row's
KMeans cluster (n_clusters, random_state, unscaled X); the rows of a
cluster share one value.)doc";

// The integer part rounds down: 55 rows at a fraction of 0.1 give 5.5, so 5 rows are scored. At a
// fraction of 1.0 the whole split is scored, so the ranking method no longer decides which rows
// count.
inline constexpr const char* kRun =
    R"doc(Evaluate the resilience of the model on the hardest samples of a split.

The split's rows are ranked by `method`, hardest first, and the model is
scored on the hardest `alpha` share of them (the integer part of rows x
alpha) for every fraction of `alphas`.

Parameters
----------
dataset : str, default="test"
    Split to test: "main", "train", "test" or the name of an extra data set.
method : str, default="worst-sample"
    Ranking: "worst-sample" (the model's absolute error), "worst-cluster"
    (the mean absolute error of the sample's KMeans cluster),
    "outer-sample" (distance from the centre in principal components) or
    "hard-sample" (an auxiliary booster's probability that the sample is
    hard to learn).
metric : str, default=None
    Metric name; None takes "MSE" for regression and "AUC" for
    classification.
alphas : tuple, default=None
    Fractions of the hardest samples; None gives 0.1, 0.2, ..., 1.0.
n_clusters : int, default=10
    Number of clusters of "worst-cluster".
random_state : int, default=0
    Seed of "worst-cluster" and "hard-sample".

Returns
-------
ValidationResult
    key "diagnose_resilience". `table`: one row per fraction and one
    column named by the metric. `value`: per fraction, "score" and
    "data_info" (the "Non-resilient" row positions, hardest first, and the
    "Remaining" ones). `options`: the line chart.

Raises
------
ValueError
    A method other than the four, a split the data set lacks ("<name> not
    found."), an unknown metric, a task type other than regression or
    classification, or a negative fraction.)doc";

}  // namespace quorvel::testsuite::diagnose::resilience::docs
