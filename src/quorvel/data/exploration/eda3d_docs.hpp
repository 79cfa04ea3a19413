// The documentation of EDA3D.run (the data set's eda_3d carries it).
#pragma once

namespace quorvel::data::exploration::eda3d {

// Holds the help text that eda3d.cpp attaches to `run`. It states sample_size=1000 as the default,
// where the one- and two-column charts default to None, and this must agree with `kParams`. The
// colour scale it describes comes from the minimum and maximum taken in `scatter` after sampling
// and cleaning, so the scale can change with the seed. The ModuleNotFoundError it lists arises
// when `run` is called, because the builder is looked up inside `scatter` and not when the module
// loads.
inline constexpr const char* kRunDoc =
    R"doc(Creates a 3-D scatter visualization of three features with optional color encoding.

Rows with a missing or infinite value in the x, y, z or colour column are
dropped after sampling. A numerical colour column gives a colour scale
from its smallest to its largest drawn value, a categorical one a series
per category with a legend.

Parameters
----------
feature_x, feature_y, feature_z : str
    Columns drawn along the x, y and z axes.
feature_color : str, default=None
    Column colouring the points; None draws every point alike.
dataset : str, default="main"
    Split to read: "main" (every row), "train" or "test" (that split's
    active rows) or the name of an extra data set.
sample_method : str, default="random"
    Sampling method; "random" is the only one.
sample_size : int, default=1000
    Largest number of rows drawn; None draws every row.
random_state : int, default=0
    Seed of the row sample, drawn from a private generator (numpy's global
    stream is left alone).

Returns
-------
ValidationResult
    key "data_eda_3d", data the data set's name, inputs the arguments and
    options the 3-D chart's option document.

Raises
------
ValueError
    For an unknown column or split, a colour column neither numerical nor
    categorical, an unknown sample_method or no row left after dropping
    missing values.
ModuleNotFoundError
    While the 3-D scatter builder (vistrel.plot.charts.scatter3Dplot) is
    not in the build.
)doc";

}  // namespace quorvel::data::exploration::eda3d
