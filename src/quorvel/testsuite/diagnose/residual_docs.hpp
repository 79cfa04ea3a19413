// The documentation of ResidualAnalysis and its run (the test suite's
// diagnose_residual_analysis carries it).
#pragma once

namespace quorvel::testsuite::diagnose::residual {

// Gives the help text for a class and its `run` method as two constants that hold text and compute
// nothing. Both are `inline constexpr`, so several source files can include the header without
// clashing definitions. The text repeats defaults, dictionary keys and error messages by hand, so
// a change in the code that it describes has to be carried over here.
inline constexpr const char* kClassDoc =
    "The residuals of one model (target minus prediction) against a column of the data set or the prediction, "
    "on a bounded sample of one split; see `run`.";

// The `doc` delimiter ends the literal at `)doc"`, so quotes and parentheses in the text need no
// escapes, and line breaks and indentation reach the reader exactly as typed. As an example of the
// sign rule, a label of 1 with probability 0.3 gives a residual of 0.7, and a label of 0 gives
// -0.3.
inline constexpr const char* kRunDoc =
    R"doc(Plots the model's residuals against a column or against its prediction.

A residual is the observed target minus the prediction; for a classifier
the prediction is the positive-class probability, so 0/1 labels give
residuals in [-1, 1]. At most `sample_size` rows of the split are kept (all
of them for None).

Parameters
----------
features : str, default=None
    The column on the x axis: any name of ds.all_feature_names (features,
    target, sample weight, inactive columns). Not read when use_prediction
    is true.
use_prediction : bool, default=False
    Put the model's prediction on the x axis instead of a column.
dataset : str, default="test"
    The split: "main", "train", "test" or the name of an extra data set;
    its active rows are read.
sample_size : int or None, default=2000
    The largest number of rows kept. A split with more rows keeps those of
    np.random.RandomState(random_state).choice(n, sample_size,
    replace=False), in draw order, drawn from a private generator (numpy's
    global stream is left alone); a smaller split keeps every row in order,
    and so does None, as for the suite's other sample sizes.
random_state : int, default=0
    The seed of that draw.

Returns
-------
ValidationResult
    key "diagnose_residual"; value {x name: x values, "Residual":
    residuals} of the kept rows (the x name is the column's or
    "prediction"); table the same as a data frame; options the option
    document of the scatter chart (drawing a thinned sample of the points).

Raises
------
ValueError
    For features that name no column while use_prediction is false
    ("Invalid argument for features"), a split name the data set lacks
    ("<name> not found."), or a task type that is neither regression nor
    classification.
DatasetNotSplitted
    For "train" or "test" of a data set that is not split.
)doc";

}  // namespace quorvel::testsuite::diagnose::residual
