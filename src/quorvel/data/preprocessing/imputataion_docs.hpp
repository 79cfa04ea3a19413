// Help texts of quorvel.data.preprocessing.imputataion, kept apart from the
// logic; only imputataion.cpp includes this file.
#pragma once

namespace quorvel::data::preprocessing::imputataion::docs {

// The adjacent literals join into one string at compile time, so each line has to carry its own
// \n; without it, two lines of the help text would run together. The order of the described steps
// matters: the indicators must be read before placeholders become missing values and are filled,
// because the marks cannot be recovered afterwards. Traced by this text, a column 1, 3, 99 with 99
// in `special_values` has the mean fill 2, not 34.33, and 'most_frequent' over 5, 5, 3, 3 gives 3.
inline constexpr const char* kIndicatorImputer =
    "Fill missing values column by column and mark where they stood.\n"
    "\n"
    "Fitting learns one fill value per column and records which columns hold missing\n"
    "values, the placeholder ``missing_values`` or one of ``special_values``.\n"
    "Transforming appends indicator columns (``<column>_missing_<placeholder>``, 1/0,\n"
    "and ``<column>_special_<value>``, True/False), turns placeholders and special\n"
    "values into missing values and fills every missing value. The output is\n"
    "converted to float64 when every column converts.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "strategy : {'mean', 'median', 'most_frequent', 'constant'}, default='mean'\n"
    "    How the fill value is chosen; non-numeric columns take 'most_frequent' or\n"
    "    'constant' only. Placeholders and special values never enter the statistics;\n"
    "    'most_frequent' takes the smallest of the tied values.\n"
    "fill_value : scalar, default=None\n"
    "    The fill value of 'constant' (required then).\n"
    "add_indicators : bool, default=True\n"
    "    Whether transform appends the indicator columns.\n"
    "missing_values : scalar, default=np.nan\n"
    "    A placeholder that counts as missing, besides NaN, None, NaT and NA.\n"
    "special_values : list, default=None\n"
    "    Further values that count as missing; a single number or text counts as a\n"
    "    one-element list.";

// Keeping the previous fit whole means that new results may replace the old ones only after the
// last column has succeeded; storing them column by column would leave a mixture after an error.
// The ignored `y` follows the scikit-learn convention, where a pipeline hands a target to every
// fit.
inline constexpr const char* kFit =
    "Learn the fill value of every column and which columns need indicators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : pd.DataFrame or 2-D np.ndarray\n"
    "    An array's columns are labelled 0, 1, 2, ...\n"
    "y : ignored\n"
    "\n"
    "Returns\n"
    "-------\n"
    "self\n"
    "    A failing fit keeps the previous fit whole.";

// An array is matched by position: after a fit on columns a and b, its first column is treated as
// a. With indicators for both, the output runs a, b, a's indicators, b's indicators.
inline constexpr const char* kTransform =
    "Append the indicators, then fill the missing values.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : pd.DataFrame or 2-D np.ndarray\n"
    "    An array is labelled with the fitted column names. X is not changed.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pd.DataFrame\n"
    "    X's columns, then the indicator columns grouped by fitted column.";

// These names must agree in order and number with the columns transform returns. Names given here
// also become the prefixes of the indicator names, so the two parts stay consistent.
inline constexpr const char* kFeatureNamesOut =
    "The output column names: the input names (default: the fitted ones) followed,\n"
    "when indicators are added, by the indicator names of each input name.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_features : list, default=None\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray of object";

// Kept to a pointer so that the parameters are described in one place, kRun.
inline constexpr const char* kDataImputation =
    "Preparation step that fills missing values feature by feature, with indicator\n"
    "columns; see `run`.";

// With 100 rows of which 80 are training rows, 'test' still takes its statistics from those 80, so
// nothing is learnt from test rows. The categorical fallback matters because `features=None`
// selects columns of every type while the default 'mean' has no meaning for text. Since each
// feature has its own imputer, indicators sit directly behind their feature: x, x's indicators, y.
inline constexpr const char* kRun =
    "Impute missing values, one IndicatorImputer per feature.\n"
    "\n"
    "Placeholders (`missing_values`) and special values count as missing; each imputed\n"
    "feature is followed by its indicator columns (``<feature>_missing_<placeholder>``\n"
    "and ``<feature>_special_<value>``) when `add_indicators` is set. Categorical\n"
    "features take the most frequent value where `method` is 'mean' or 'median'.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "features : str or tuple, default=None\n"
    "    The features to impute; None takes every column without a role (never the\n"
    "    target, sample-weight or prediction columns). Names that are no column are\n"
    "    ignored.\n"
    "dataset : str, default='main'\n"
    "    The split whose rows give the statistics: once the data set is split, 'main',\n"
    "    'train' and 'test' use the training rows; before a split, every row; an extra\n"
    "    split, its own rows.\n"
    "method : {'mean', 'median', 'most_frequent', 'constant'}, default='mean'\n"
    "fill_value : scalar, default=None\n"
    "    The fill value of 'constant'.\n"
    "missing_values : scalar, default=np.nan\n"
    "    A placeholder that counts as missing.\n"
    "special_values : number, str, list or tuple, default=None\n"
    "    Further values that count as missing.\n"
    "add_indicators : bool, default=True\n"
    "    Whether indicator columns are added.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ValidationResult\n"
    "    key 'data_preprocess_imputing'; value: the configuration, feature name to\n"
    "    {'fidx', 'imputer', 'feature_names_out'}. A failing run keeps the previous fit.";

}  // namespace quorvel::data::preprocessing::imputataion::docs
