// Help texts of quorvel.data.preprocessing.scaling, kept apart from the
// logic; only scaling.cpp includes this file.
#pragma once

namespace quorvel::data::preprocessing::scaling::docs {

// Becomes the class help when build_step registers the step. A separate transformer per column
// means that one column's values never influence the scaling of another.
inline constexpr const char* kNumericalScaling =
    "Preparation step that rescales numerical columns, each with a transformer of its own;\n"
    "see `run`.";

// The defaults quoted here repeat the signature string given to cls.method in build_step, so both
// must change together. With 'minmax' and (0, 1), a fitted range of 10 to 20 maps 15 to 0.5, and a
// later 25 to 1.5, outside the range. A 'quantile' run over 200 rows lowers the default 1000 to
// 200. The lower limits of 'log1p' and 'square' are checked on the fitting rows only, with NaN
// skipped, so -1 itself is refused for 'log1p' while 0 passes for 'square'.
inline constexpr const char* kRun =
    "Scale numerical features.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "features : str or tuple, default=None\n"
    "    The features to scale; None takes every numerical column without a role (never\n"
    "    the target, sample-weight or prediction columns). Names that are no column are\n"
    "    ignored; the data set's column order decides the order.\n"
    "dataset : str, default='main'\n"
    "    The split whose rows the scalers are fitted on: once the data set is split,\n"
    "    'main', 'train' and 'test' use the training rows; before a split, every row; an\n"
    "    extra split, its own rows.\n"
    "method : {'minmax', 'standardize', 'quantile', 'log1p', 'square'}, default='minmax'\n"
    "    'minmax' maps the fitted range onto `minmax_range`; 'standardize' centres and\n"
    "    divides by the standard deviation; 'quantile' gives the quantile rank (0..1);\n"
    "    'log1p' gives ln(1 + x) and needs values above -1; 'square' gives x**2 and needs\n"
    "    values of at least 0 (its inverse is the non-negative root). Missing values stay\n"
    "    missing.\n"
    "minmax_range : tuple, default=(0, 1)\n"
    "    The target range of 'minmax'.\n"
    "n_quantiles : int, default=1000\n"
    "    The number of quantiles of 'quantile'. Limited by sample size.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ValidationResult\n"
    "    key 'data_preprocess_scaling'; value: the configuration, feature name to\n"
    "    {'fidx', 'scaler', 'feature_names_out'}. A failing run keeps the previous fit.";

}  // namespace quorvel::data::preprocessing::scaling::docs
