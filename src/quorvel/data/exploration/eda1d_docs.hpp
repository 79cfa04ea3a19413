// The documentation of EDA1D.run (the data set's eda_1d and plot carry it).
#pragma once

namespace quorvel::data::exploration::eda1d {

// Holds the help text that eda1d.cpp attaches to `run` when it builds the class. The raw string
// keeps quotes, parentheses and line breaks as typed, so indentation added here would show up in
// the Python docstring. Nothing ties the defaults listed here to the signature string `kParams`; a
// change to a default such as bins=10 has to be made in both places. The same holds for the
// accepted plot_type names, which `numerical_chart` tests one by one.
inline constexpr const char* kRunDoc =
    R"doc(Creates a univariate visualization for analyzing the distribution of a single feature.

A numerical column is drawn as a filled density curve or a histogram; a
categorical column as vertical bars of the share of rows holding each
category, in ascending order of the category values.

Parameters
----------
feature : str
    Name of the column to draw: any column of the data set (features,
    target, sample weight, inactive columns).
dataset : str, default="main"
    Split to read: "main" (every row), "train" or "test" (that split's
    active rows) or the name of an extra data set.
plot_type : str, default="density"
    Chart of a numerical column: "density" or "histogram". Ignored for a
    categorical column.
bins : int, default=10
    Number of histogram bins; used only by "histogram".
sample_size : int, default=None
    Largest number of rows to draw; None draws every row.
random_state : int, default=0
    Seed of the row sample, drawn from a private generator (numpy's global
    stream is left alone); used only when a sample is drawn.

Returns
-------
ValidationResult
    key "data_eda_1d", data the data set's name, inputs the arguments and
    options the chart's option document.

Raises
------
ValueError
    For an unknown column or split, a column neither numerical nor
    categorical, or an unknown plot_type.
)doc";

}  // namespace quorvel::data::exploration::eda1d
