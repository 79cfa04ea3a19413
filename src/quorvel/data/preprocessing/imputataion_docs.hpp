// Help texts of quorvel.data.preprocessing.imputataion, kept apart from the
// logic; only imputataion.cpp includes this file.
#pragma once

namespace quorvel::data::preprocessing::imputataion::docs {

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

}  // namespace quorvel::data::preprocessing::imputataion::docs
