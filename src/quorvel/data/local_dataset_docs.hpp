// The help texts of LocalDataSet's own preparation methods. Included only by
// local_dataset.cpp.
#pragma once

namespace quorvel::data::local_dataset::docs {

// Pointers to string literals, which live for the whole run, so a method table may keep them
// without copying. Being inline, the constants share one definition if more than one source file
// includes the header.
inline constexpr const char* kGetPreprocessor = "Get preprocessor.";
inline constexpr const char* kGetFeatureEngineer = "Get the feature engineering aggregator.";

inline constexpr const char* kPreprocess =
    "Preprocess the internal raw data and extra data based on existing settings.";
inline constexpr const char* kPreprocessData = "Preprocess raw data and extra raw data (if exist).";
// The raw string starts right after the opening bracket, so the summary is the first line of the
// help text with no blank line before it. Line breaks and indentation inside the literal reach the
// reader unchanged, which is why the section titles and their underlines stand at column zero.
inline constexpr const char* kTransform = R"doc(Convert raw data to preprocessed data.

Parameters
----------
data : pd.DataFrame
    The raw data, e.g., ds.raw_data

Returns
-------
pd.DataFrame of preprocessed data
)doc";
inline constexpr const char* kInverseTransform = R"doc(Convert preprocessed data to raw data.

Parameters
----------
data : pd.DataFrame
    The preprocessed data, e.g., ds.data

Returns
-------
pd.DataFrame of raw data
)doc";
inline constexpr const char* kResetPreprocess = "Remove all previous preprocess steps.";
inline constexpr const char* kSavePreprocessing = R"doc(Save the preprocessing steps to file.

Parameters
----------
path_or_buf : str or Path
    The path of the file.
run_id : str
    The run id of mlflow.
)doc";
// The literal ends at the closing bracket followed by the doc delimiter and a quote, so the quotes
// and brackets of the example call need no escaping. Keep the prompt characters at the line start,
// as doctest-style tools look for them.
inline constexpr const char* kLoadPreprocessing = R"doc(Load preprocessing steps from a saved file.

Parameters
----------
path_or_buf : str or Path
    The path to the file containing saved preprocessing steps. The file should have been created
    using the save_preprocessing method.

Examples
--------
>>> ds.load_preprocessing("path/to/preprocessing.pkl")
)doc";

inline constexpr const char* kEngineerFeatures = "Execute all queued feature engineering steps on the current data.";
inline constexpr const char* kEngineerExtraData = "Apply fitted feature engineering to extra data (if exist).";
inline constexpr const char* kTransformFeatures = R"doc(Apply fitted feature engineering to new data.

Parameters
----------
data : pd.DataFrame
    The data to transform.

Returns
-------
pd.DataFrame with engineered features appended.
)doc";
inline constexpr const char* kResetFeatureEngineering = "Remove all previous feature engineering steps.";

}  // namespace quorvel::data::local_dataset::docs
