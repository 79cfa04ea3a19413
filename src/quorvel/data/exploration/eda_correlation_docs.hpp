// The documentation of EDACorrelation.run (the data set's eda_correlation
// carries it).
#pragma once

namespace quorvel::data::exploration::eda_correlation {

// Holds the help text that eda_correlation.cpp attaches to `run`. It describes two stages that
// live in different places: the choice of columns and rows is made in `run`, while the measure for
// each pair is left to `calculate_corr`, to which `method` is passed on unchecked. A change to
// either stage has to be reflected here, as do the defaults in `kParams`. The labels of the
// returned table follow the order of the request with the unsuitable columns removed: for a
// request of b, a date column and a, they are b, then a.
inline constexpr const char* kRunDoc =
    R"doc(Calculate and visualize correlation matrices between features in the dataset.

Each pair of columns is measured by its types: two numerical columns by
the correlation `method`, two categorical columns by the symmetric Theil's
U, a numerical and a categorical column by the correlation ratio. Columns
of type "mixed" or "date" are left out of the matrix, but rows with a
missing or infinite value in any requested column are still dropped
(after sampling).

Parameters
----------
features : tuple or list of str, default=None
    Columns to correlate; None takes every column of the data set
    (all_feature_names: features, target and the other role columns).
dataset : str, default="main"
    Split to read: "main" (every row), "train" or "test" (that split's
    active rows) or the name of an extra data set.
method : str, default="pearson"
    Measure of two numerical columns: "pearson", "spearman", "kendall"
    (the scipy.stats statistics) or "xicor" (the XI correlation).
sample_size : int, default=None
    Largest number of rows used; None uses every row.
random_state : int, default=0
    Seed of the row sample, drawn from a private generator (numpy's global
    stream is left alone).

Returns
-------
ValidationResult
    key "data_eda_correlation", data the data set's name, inputs the
    arguments, table the symmetric association matrix (a DataFrame labelled
    by the retained columns) and options the heat map's option document.

Raises
------
ValueError
    For an unknown column or split, no numerical or categorical column
    among `features`, or no row left after dropping missing values.
)doc";

}  // namespace quorvel::data::exploration::eda_correlation
