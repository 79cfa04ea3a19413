// The documentation of EDA2D.run (the data set's eda_2d carries it).
#pragma once

namespace quorvel::data::exploration::eda2d {

// Holds the help text that eda2d.cpp attaches to `run`. Its chart rules restate the branches of
// `chart_for`, and its defaults restate `kParams`, so a change there needs a matching edit here.
// The row order it promises is the order of steps in `run`: sampling first, cleaning second.
// sample_size is therefore an upper limit; if 1000 rows are sampled and 30 of them lack a needed
// value, 970 are drawn. A colour column takes part in that cleaning even when the chosen chart is
// a box plot or pair bars, which do not use the colour.
inline constexpr const char* kRunDoc =
    R"doc(Creates a bivariate visualization between two features with optional color encoding.

The chart follows the two column types: numerical or date x against
numerical y gives a scatter chart (coloured by feature_color when given);
categorical against numerical a box plot (vertical boxes for a categorical
x, horizontal for a categorical y); two categorical columns bars of the
share of rows holding each pair of categories. Rows with a missing or
infinite value in the x, y or colour column are dropped after sampling.

Parameters
----------
feature_x : str
    Column drawn along the x axis.
feature_y : str
    Column drawn along the y axis.
feature_color : str, default=None
    Column colouring a scatter chart: numerical gives a colour scale,
    categorical one series per category. None draws no colouring.
dataset : str, default="main"
    Split to read: "main" (every row), "train" or "test" (that split's
    active rows) or the name of an extra data set.
sample_method : str, default="random"
    Sampling method; "random" is the only one.
sample_size : int, default=None
    Largest number of rows drawn; None draws every row.
smoother_order : int, default=None
    Degree of the polynomial trend line of a scatter chart; None draws none.
random_state : int, default=0
    Seed of the row sample, drawn from a private generator (numpy's global
    stream is left alone).

Returns
-------
ValidationResult
    key "data_eda_2d", data the data set's name, inputs the arguments and
    options the chart's option document.

Raises
------
ValueError
    For an unknown column or split, an unsupported pair of types, a colour
    column neither numerical nor categorical, an unknown sample_method or
    no row left after dropping missing values.
)doc";

}  // namespace quorvel::data::exploration::eda2d
