// The argument table of the data set's public methods (the core's and the
// facade's): what each argument takes, checked at the call before any work
// and any change of state (quorvel/utils/arg_check.hpp). Counts carry caps
// where a larger value would run for hours; the texts in `established` are
// the data set's own refusals, kept as the head of the message.
#pragma once

#include "quorvel/utils/arg_check.hpp"

namespace quorvel::data::arguments {

using utils::arg_check::Among;
using utils::arg_check::Rule;
using utils::arg_check::Rules;
using utils::arg_check::Takes;

using utils::arg_check::choice_rule;
using utils::arg_check::column_rule;
using utils::arg_check::count_rule;
using utils::arg_check::flag_rule;
using utils::arg_check::kMaxDepth;
using utils::arg_check::kMaxRepeats;
using utils::arg_check::kMaxTrees;
using utils::arg_check::random_state_rule;
using utils::arg_check::share_rule;
using utils::arg_check::split_rule;

// Shared by the four role setters (target, sample weight, prediction, prediction probability) and
// by set_feature_type, so rewording it changes the refusal of all five. The column rules of the
// eda methods are built without it.
constexpr const char* kInvalidFeature = "Invalid feature name";

// The columns a queued step works on (None: the columns without a role):
// columns of the raw or of the current table, since a step queued now runs
// on the frame the steps before it leave.
inline Rule step_features_rule() {
    // Differs from the features rule of set_active_features in two fields: among is StepColumns
    // rather than Columns, and low is 1 rather than 0, so the two cannot be merged. None stays
    // allowed because it has a meaning of its own here. C++ wants designated fields in the order
    // the struct declares them, so keep this order when adding one; a field left out keeps the
    // default of Rule.
    return {.name = "features", .takes = Takes::Features, .optional = true, .low = 1, .among = Among::StepColumns};
}
// The split of the row-position readers, refused in their own words.
inline Rule not_available_rule() {
    // Used by get_active_sample_idx and get_protected_data; get_data, get_raw_data and
    // get_X_y_data take split_rule() instead. The argument name is fixed to "dataset", so a method
    // whose split argument is called something else, such as dataset1 of data_drift_test, cannot
    // use this rule.
    return {.name = "dataset", .takes = Takes::Split, .established = "dataset {} not available."};
}
// The last argument of count_rule makes the size optional, which fits the eda methods whose
// sample_size defaults to None. A given size is bounded by 1 and 1e9, so 0 is out of range and
// does not stand for "all rows". eda_3d calls count_rule directly without that flag, because its
// sample_size defaults to 1000 and None is not meant to pass there.
inline Rule optional_size(const char* name) { return count_rule(name, 1, 1e9, true); }

// Each row ties a method to the rules of its arguments, found by name, so renaming a method or an
// argument means changing its row as well. Defaults declared elsewhere have to fit the bounds:
// eda_umap declares n_neighbors 15 and n_components 2, inside 2 to 10000 and 1 to 1000. Choices
// must follow the code that reads them, as with "PSI", "WD1" and "KS", which the help of
// DataDriftTest.run lists too. In bin_numerical the bins rule names its sibling argument through
// .of = "method", so those two names have to change together.
inline const Rules kDataSetRules[] = {
    // ---- the core ----
    {"DataSet.set_target", {column_rule("feature", true, kInvalidFeature)}},
    {"DataSet.set_sample_weight", {column_rule("feature", true, kInvalidFeature)}},
    {"DataSet.set_prediction", {column_rule("feature", true, kInvalidFeature)}},
    {"DataSet.set_prediction_proba", {column_rule("feature", true, kInvalidFeature)}},
    {"DataSet.set_task_type", {choice_rule("task_type", {"Regression", "Classification"})}},
    {"DataSet.set_active_features",
     {{.name = "features", .takes = Takes::Features, .optional = true, .low = 0, .among = Among::Columns}}},
    {"DataSet.set_inactive_features",
     {{.name = "features", .takes = Takes::Features, .optional = true, .low = 0, .among = Among::Columns}}},
    {"DataSet.set_feature_type",
     {column_rule("feature", false, kInvalidFeature),
      choice_rule("feature_type", {"numerical", "categorical", "mixed", "date"},
                  "Invalid feature type, must be numerical, categorical, mixed, or date")}},
    {"DataSet.set_train_idx", {{.name = "train_idx", .takes = Takes::Positions}}},
    {"DataSet.set_test_idx", {{.name = "test_idx", .takes = Takes::Positions}}},
    {"DataSet.set_active_samples",
     {choice_rule("dataset", {"main", "train", "test"}, "Invalid dataset name."),
      {.name = "sample_idx", .takes = Takes::Selection, .optional = true}}},
    {"DataSet.set_inactive_samples",
     {choice_rule("dataset", {"main", "train", "test"}, "Invalid dataset name."),
      {.name = "sample_idx", .takes = Takes::Selection, .optional = true}}},
    {"DataSet.set_random_split", {share_rule("test_ratio"), flag_rule("shuffle"), random_state_rule()}},
    {"DataSet.get_active_sample_idx", {not_available_rule()}},
    {"DataSet.get_data", {split_rule(), flag_rule("active_sample"), flag_rule("active_feature")}},
    {"DataSet.get_raw_data", {split_rule()}},
    {"DataSet.get_X_y_data", {split_rule()}},
    {"DataSet.get_protected_data", {not_available_rule()}},
    {"DataSet.to_df", {flag_rule("raw_data")}},
    // ---- exploration ----
    {"DataSet.summary", {split_rule()}},
    {"DataSet.eda_1d",
     {column_rule("feature"), split_rule(), choice_rule("plot_type", {"density", "histogram"}),
      count_rule("bins", 1, 10000), optional_size("sample_size"), random_state_rule()}},
    {"DataSet.eda_2d",
     {column_rule("feature_x"), column_rule("feature_y"), column_rule("feature_color", true), split_rule(),
      optional_size("sample_size"), count_rule("smoother_order", 1, 100, true), random_state_rule()}},
    {"DataSet.eda_3d",
     {column_rule("feature_x"), column_rule("feature_y"), column_rule("feature_z"),
      column_rule("feature_color", true), split_rule(), count_rule("sample_size", 1, 1e9), random_state_rule()}},
    {"DataSet.eda_correlation",
     {{.name = "features", .takes = Takes::Features, .optional = true, .low = 1, .among = Among::Columns},
      split_rule(), choice_rule("method", {"pearson", "spearman", "kendall", "xicor"}), optional_size("sample_size"),
      random_state_rule()}},
    {"DataSet.eda_pca",
     {{.name = "features", .takes = Takes::Features, .optional = true, .low = 1, .among = Among::Columns},
      count_rule("n_components", 1, 100000, true), split_rule(), optional_size("sample_size"),
      choice_rule("categorical_encoding", {"ordinal", "onehot"}), random_state_rule()}},
    {"DataSet.eda_umap",
     {{.name = "features", .takes = Takes::Features, .optional = true, .low = 1, .among = Among::Columns},
      count_rule("n_neighbors", 2, 10000), count_rule("n_components", 1, 1000),
      {.name = "metric", .takes = Takes::Text}, split_rule(), optional_size("sample_size"),
      choice_rule("categorical_encoding", {"ordinal", "onehot"}), random_state_rule()}},
    // ---- the preparation queue ----
    {"DataSet.impute_missing",
     {step_features_rule(), split_rule(), choice_rule("method", {"mean", "median", "most_frequent", "constant"}),
      flag_rule("add_indicators")}},
    {"DataSet.scale_numerical",
     {step_features_rule(), split_rule(),
      choice_rule("method", {"standardize", "minmax", "quantile", "log1p", "square"}),
      {.name = "minmax_range", .takes = Takes::Interval, .optional = true}, count_rule("n_quantiles", 1, 1e7)}},
    {"DataSet.bin_numerical",
     {step_features_rule(), split_rule(), choice_rule("method", {"uniform", "quantile", "precompute"}),
      {.name = "bins", .takes = Takes::Bins, .low = 1, .high = 100000, .of = "method"}}},
    {"DataSet.encode_categorical",
     {step_features_rule(), split_rule(), choice_rule("method", {"ordinal", "onehot", "target"}),
      column_rule("target", true)}},
    // ---- the feature-engineering queue ----
    {"DataSet.fe_bivector",
     {step_features_rule(), split_rule(), count_rule("max_features", 1, 1e6),
      choice_rule("selection", {"variance", "random", "all"})}},
    {"DataSet.fe_wedge_bivector",
     {step_features_rule(), split_rule(), count_rule("max_features", 1, 1e6),
      choice_rule("selection", {"variance", "random", "all"})}},
    {"DataSet.fe_whitening", {step_features_rule(), split_rule(), {.name = "regularization", .takes = Takes::Number, .low = 0}}},
    {"DataSet.fe_shear", {step_features_rule(), split_rule(), {.name = "threshold", .takes = Takes::Number}}},
    {"DataSet.fe_grade_ratio",
     {step_features_rule(), split_rule(), count_rule("max_triplets", 1, 1e6),
      {.name = "regularization", .takes = Takes::Number, .low = 0}}},
    {"DataSet.fe_multi_grade_shape",
     {step_features_rule(), split_rule(),
      {.name = "grades", .takes = Takes::Numbers, .optional = true, .low = 1, .only_list = true},
      count_rule("n_bins", 1, 10000),
      {.name = "regularization", .takes = Takes::Number, .low = 0}}},
    {"DataSet.fe_density",
     {step_features_rule(), split_rule(),
      {.name = "bandwidth", .takes = Takes::NumberOrChoice, .low = 0, .low_open = true, .choices = {"median"}},
      count_rule("n_reference", 1, 1e6), flag_rule("log_density")}},
    {"DataSet.fe_blade_spectrum", {step_features_rule(), split_rule(), count_rule("n_neighbors", 1, 10000)}},
    {"DataSet.fe_rf_proximity",
     {step_features_rule(), split_rule(), count_rule("n_estimators", 1, kMaxTrees), count_rule("max_depth", 1, kMaxDepth),
      count_rule("n_landmarks", 1, 1e6)}},
    {"DataSet.fe_spectral_proximity",
     {step_features_rule(), split_rule(), count_rule("n_estimators", 1, kMaxTrees), count_rule("max_depth", 1, kMaxDepth),
      count_rule("n_components", 1, 10000)}},
    {"DataSet.fe_direct_rs",
     {step_features_rule(), split_rule(), count_rule("n_estimators", 1, kMaxTrees), count_rule("max_depth", 1, kMaxDepth),
      {.name = "regularization", .takes = Takes::Number, .low = 0}}},
    {"DataSet.fe_phase_encoder",
     {step_features_rule(), split_rule(), count_rule("n_thresholds", 1, 10000), flag_rule("include_original")}},
    {"DataSet.fe_kinematics",
     {step_features_rule(), split_rule(), count_rule("n_timesteps", 1, 1e6, true),
      count_rule("n_features_per_step", 1, 1e6, true)}},
    // ---- analyses ----
    {"DataSet.feature_select_corr",
     {split_rule("dataset", true), choice_rule("method", {"pearson", "spearman", "kendall", "xicor"}),
      {.name = "threshold", .takes = Takes::Number}, random_state_rule()}},
    {"DataSet.feature_select_xgbpfi",
     {split_rule("dataset", true), count_rule("n_repeats", 1, kMaxRepeats), {.name = "threshold", .takes = Takes::Number},
      random_state_rule()}},
    {"DataSet.feature_select_rcit",
     {split_rule("dataset", true), share_rule("threshold", false, false), count_rule("n_fourier", 1, 100000),
      count_rule("n_fourier2", 1, 100000), count_rule("n_forwards", 0, 10000), random_state_rule()}},
    {"DataSet.detect_outlier_pca",
     {split_rule("dataset", true), share_rule("threshold", false, false),
      share_rule("cumulative_variance_threshold", true, false), choice_rule("method", {"mahalanobis", "reconst_error"}),
      flag_rule("sparse_pca"), {.name = "alpha", .takes = Takes::Number, .low = 0, .low_open = true},
      random_state_rule()}},
    {"DataSet.detect_outlier_isolation_forest",
     {split_rule("dataset", true), share_rule("threshold", false, false), count_rule("n_estimators", 1, kMaxTrees)}},
    {"DataSet.detect_outlier_cblof",
     {split_rule("dataset", true), share_rule("threshold", false, false), choice_rule("method", {"kmeans", "gmm"}),
      count_rule("n_clusters", 1, 100000), share_rule("cluster_threshold", false, false), flag_rule("use_weights"),
      random_state_rule()}},
    {"DataSet.subsample_random",
     {split_rule(), {.name = "sample_size", .takes = Takes::Size, .high = 1e9}, flag_rule("shuffle"),
      column_rule("stratify", true), random_state_rule()}},
    // ---- the registry: plain values, checked whether the data set holds a table or not ----
    {"DataSet.register", {flag_rule("override")}},
    {"DataSet.data_drift_test",
     {split_rule("dataset1"), split_rule("dataset2"), {.name = "sample_idx1", .takes = Takes::Selection, .optional = true, .low = 1},
      {.name = "sample_idx2", .takes = Takes::Selection, .optional = true, .low = 1}, {.name = "name1", .takes = Takes::Text, .optional = true},
      {.name = "name2", .takes = Takes::Text, .optional = true}, choice_rule("distance_metric", {"PSI", "WD1", "KS"}),
      choice_rule("psi_method", {"uniform", "quantile"}), count_rule("psi_bins", 1, 100000)}},
};

// Checks the arguments of the data set method `method` (its rules must exist).
inline void check(const char* method, const qv::Args& a) {
    // The lookup goes by method name at run time, so the compiler cannot notice a misspelt name or
    // a forgotten row; a null pointer is the only sign of either. The pointer is only read here
    // and nothing has to be freed.
    const Rules* rules = utils::arg_check::rules_of(kDataSetRules, method);
    // A missing row is a mistake in the program and not in the caller's values, hence a
    // logic_error. Returning quietly would let the method run with unchecked arguments, and going
    // on would dereference null in the next statement. The text puts "DataSet." in front of the
    // name, so method is expected bare: check("eda_4d", a) would report "no argument rules for
    // DataSet.eda_4d".
    if (!rules) throw std::logic_error(std::string("no argument rules for DataSet.") + method);
    // The data set itself goes along as the last argument because some rules depend on what it
    // holds: whether "age" is a column, or whether a name is one of its splits. Nothing is
    // returned, so a refusal can reach the caller only as an exception, and a method has to call
    // check before it changes anything.
    utils::arg_check::check_arguments(*rules, a, a.self());
}

// Checks the plain arguments of `method` (flags, choices, counts), which
// need no table: held or not, the data set checks them (check_call_values).
inline void check_call(const char* method, const qv::Args& a) {
    // Reads the same table as check, so a method has one row whichever of the two it calls, and a
    // bound changed there holds for both.
    const Rules* rules = utils::arg_check::rules_of(kDataSetRules, method);
    // The same guard as in check, needed here as well because the pointer is dereferenced just
    // below. A method that needs no table still needs its row, even a short one such as that of
    // register, which lists the override flag alone.
    if (!rules) throw std::logic_error(std::string("no argument rules for DataSet.") + method);
    // No data set is passed, in contrast to check, so coming through here says nothing about
    // whether a named column or split exists. For data_drift_test, psi_bins=0 can be refused at
    // this point because it lies below the bound of 1, whereas an unknown dataset1 can only be
    // judged against the data set, at the latest when DataDriftTest asks it for the rows of that
    // split.
    utils::arg_check::check_call_values(*rules, a);
}

}  // namespace quorvel::data::arguments
