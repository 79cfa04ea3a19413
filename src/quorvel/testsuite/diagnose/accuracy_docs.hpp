// The documentation of AccuracyTable: the class, run (the test suite's
// diagnose_accuracy_table carries it) and the three chart methods.
#pragma once

namespace quorvel::testsuite::diagnose::accuracy {

// `inline constexpr` lets this header be included in several source files without duplicate
// definitions, and makes the pointer itself constant.
inline constexpr const char* kClassDoc =
    "The accuracy table of one model: its scores on two splits with their gap, and for a classifier the ROC, "
    "precision-recall and confusion-matrix charts of each split; see `run`.";

// The gap's sign must be read by the metric's direction. An MSE of 0.10 on train and 0.25 on test
// gives 0.15, and an AUC of 0.90 falling to 0.80 gives -0.10: both mean a worse test split. The
// default lists quoted in the text are read by `run` from REGRESSION_METRICS and
// CLASSIFICATION_METRICS on the object, so a change to those attributes has to be repeated here.
inline constexpr const char* kRunDoc =
    R"doc(Scores the model on two splits with a list of metrics.

Each metric is scored on the train split and on the test split, and the
gap (test score minus train score) is reported beside them; the metric's
sign is not applied, so for an error metric a positive gap means a worse
test split. A metric that cannot be computed (for instance "AUC" on a
split holding one class) is NaN. For a classification data set the
result also holds, per split, a ROC curve, a precision-recall curve and a
confusion matrix.

Parameters
----------
train_dataset : str, default="train"
    The first split: "main", "train", "test" or the name of an extra data
    set.
test_dataset : str, default="test"
    The second split, named likewise. Naming one split twice scores it
    twice; the gap is then 0 for a model that predicts alike.
metric : str or tuple of str, default=None
    The metrics, from "MSE", "MAE", "R2", "AUC", "ACC", "F1", "LogLoss",
    "Precision", "Recall" and "Brier" (case matters). None takes
    ["MSE", "MAE", "R2"] for regression and ["AUC", "ACC", "F1", "LogLoss",
    "Precision", "Recall", "Brier"] for classification.

Returns
-------
ValidationResult
    key "diagnose_accuracy_table"; value {metric: {train_dataset: score,
    test_dataset: score, "GAP": gap}} in metric order; table the same as
    a data frame (one column per metric, rows train split, test split,
    "GAP"); options, for classification, the six charts keyed
    ("roc_auc", split), ("precision_recall", split) and
    ("confusion_matrix", split), train split first; {} for regression.

Raises
------
ValueError
    For a metric name outside the list ("Invalid metric name
    encountered."), a split name the data set lacks ("<name> not
    found."), or no metric named on a data set whose task type is
    neither regression nor classification.
DatasetNotSplitted
    For "train" or "test" of a data set that is not split.
)doc";

// `run` passes its own title with the split's name, so a finished one reads like "ROC Curve (test)
// AUC = 0.8731"; the default title serves direct calls. The scores `run` hands over are column 1
// of predict_proba, the second class in the model's order.
inline constexpr const char* kRocDoc =
    R"doc(The ROC curve of positive-class scores as an option document.

Parameters
----------
y_true : array
    The true 0/1 labels.
y_scores : array
    The positive-class probabilities.
sample_weight : array or None
    Weights of the rows.
title : str, default="ROC Curve"
    The chart title; " AUC = " and the area under the curve (four
    decimals) are appended.
)doc";

// scikit-learn returns precision before recall, and the method swaps them so that recall lies on
// x, both for the curve and for the area. Because the area is trapezoidal, it can differ from
// scikit-learn's average precision on the same scores.
inline constexpr const char* kPrecisionRecallDoc =
    R"doc(The precision-recall curve of positive-class scores as an option document.

Parameters
----------
y_true : array
    The true 0/1 labels.
y_scores : array
    The positive-class probabilities.
sample_weight : array or None
    Weights of the rows.
title : str, default="PR Curve"
    The chart title; " PR AUC = " and the trapezoidal area under
    precision over recall (four decimals) are appended.
)doc";

// `run` passes labels joined from both splits and the predictions. If one split holds only 0 and
// the other holds 0 and 1, both matrices are still at least 2 by 2 and can be compared cell by
// cell. With None, the first split's matrix could shrink to one cell.
inline constexpr const char* kConfusionDoc =
    R"doc(The confusion matrix of predicted labels as a heatmap option document.

The x axis holds the predicted label and the y axis the true label; each
cell shows its count, or its sum of weights when weights are given.

Parameters
----------
y_true : array
    The true labels.
y_pred : array
    The predicted labels.
sample_weight : array or None
    Weights of the rows.
title : str, default="Confusion Matrix"
    The chart title.
labels : array or None
    The labels of the matrix's rows and columns, in order; None takes those
    found in y_true and y_pred.
)doc";

}  // namespace quorvel::testsuite::diagnose::accuracy
