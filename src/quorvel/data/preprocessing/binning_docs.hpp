// The help text of NumericalBinning.run, which the data set's bin_numerical
// shows as well. Included only by binning.cpp.
#pragma once

namespace quorvel::data::preprocessing::binning {

inline constexpr const char* kRunDoc =
    R"doc(Performs binning transformation on numerical features by discretizing continuous values into discrete bins.

The binning configuration (the edges of every binned feature) is stored on
the step for the forward transformation (values to bin codes) and the
inverse transformation (bin codes to bin midpoints). A later call overwrites
the stored configuration.

Parameters
----------
features : str or tuple, default=None
    The features to bin. None bins every numerical feature that carries no
    role (neither target, sample weight, prediction nor prediction
    probability), active or not. Names that are not columns of the data set
    are ignored.

dataset : {"main", "train", "test"} or the name of an extra split, default="main"
    The split the edges are learnt from. Once the data set is split, "main",
    "train" and "test" all learn from the training rows; an extra split
    learns from its own rows.

method : {"uniform", "quantile", "precompute"}, default="uniform"
    "uniform" makes bins of equal width between the feature's minimum and
    maximum; "quantile" makes bins holding equal numbers of samples, with
    `bins` as their maximum number (coinciding quantiles give fewer bins);
    "precompute" takes the edges given in `bins`.

bins : int or dict, default=10
    The number of bins for "uniform" and "quantile". For "precompute", a dict
    from feature name to its edges, e.g. {"X0": [0.1, 0.5, 0.9]}: the lowest
    and highest edges are the outer edges; a feature that is not a key gets
    one bin.

Returns
-------
ValidationResult
    - key: "data_preprocess_binning"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing, per binned feature:

        - "fidx": the position of the feature among the columns
        - "bins": the bin edges, ascending
        - "feature_names_out": the name of the code column (the feature's own)

Notes
-----
A value is coded by the number of inner edges at or below it, so values
beyond the outer edges fall into the first or the last bin, and a missing
value gets the highest code. Decoding gives the midpoint of the coded bin; a
missing code decodes to a missing value.
)doc";

}  // namespace quorvel::data::preprocessing::binning
