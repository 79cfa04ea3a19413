// The argument table of the test suite's forwarding methods: what each
// argument of each explain, diagnose, compare and interpret call takes,
// checked against the suite's data set at the call, before the runner
// builds a test (quorvel/utils/arg_check.hpp). Counts carry caps where a
// larger value would run for hours. Arguments that reach a runner's memo
// as they are (not made hashable) take tuples, not lists.
#pragma once

#include "quorvel/utils/arg_check.hpp"

namespace quorvel::testsuite::arguments {

using utils::arg_check::Among;
using utils::arg_check::choice_rule;
using utils::arg_check::column_rule;
using utils::arg_check::count_rule;
using utils::arg_check::flag_rule;
using utils::arg_check::input_rule;
using utils::arg_check::inputs_rule;
using utils::arg_check::kMaxDepth;
using utils::arg_check::kMaxRepeats;
using utils::arg_check::kMaxTrees;
using utils::arg_check::number_rule;
using utils::arg_check::random_state_rule;
using utils::arg_check::Rule;
using utils::arg_check::Rules;
using utils::arg_check::share_rule;
using utils::arg_check::split_rule;
using utils::arg_check::Takes;
using utils::arg_check::text_rule;

// Upper end of bins_rule, so of `bins` in the slicing tests and in the unfair-binning test. The
// weakness region test gives its own `bins` range, 2 to 1000, in its row of the table, so a change
// here does not move it.
constexpr double kMaxBins = 10000;
// Cap on grid_resolution for explain_pdp and explain_ale alone; explain_hstatistic stops at 1000
// and the `grid_size` of the effect interpreters at 100000, each written in its own row.
constexpr double kMaxGrid = 10000;

// Row counts from 1 to 1e9, so 0 is out of range. The baseline_sample_size of explain_shap does
// not come through here: it has the lower cap of 1e6 and goes without the fourth argument.
inline Rule sample_size_rule(const char* name = "sample_size") { return count_rule(name, 1, 1e9, true); }
// `of` holds the name of another argument, not the name of a split: the index is read against the
// split that the call passes there. A table row that uses this rule therefore needs a split
// argument of that name. explain_shap writes out the rule of baseline_sample_index itself, because
// that one is also optional and points at baseline_dataset.
inline Rule row_rule(const char* name = "sample_index", const char* split = "dataset") {
    return {.name = name, .takes = Takes::RowIndex, .of = split};
}
// Both ends are shares between 0 and 1, not percents: (0.05, 0.95) is in range, (5, 95) is not.
// no_list asks for a tuple, because the value reaches the memo unchanged and a Python list cannot
// be hashed.
inline Rule percentiles_rule() {
    return {.name = "percentiles", .takes = Takes::Interval, .low = 0, .high = 1, .no_list = true};
}
inline Rule response_rule() {
    return choice_rule("response_method", {"auto", "predict_proba", "decision_function"});
}
// One metric name by default, a group of names with `several`, which only the two accuracy tables
// ask for. `tuple_only` counts just in the second form, since the first return leaves before it is
// read. The slicing reliability rows call text_rule themselves, without the second argument that
// is passed here.
inline Rule metric_rule(bool several = false, bool tuple_only = false) {
    if (!several) return text_rule("metric", true);
    return {.name = "metric", .takes = Takes::Texts, .optional = true, .no_list = tuple_only};
}
// In the table this travels with repeats_rule, perturb_features_rule and noise_rule: each test
// that perturbs inputs carries all four, so a new one should take them together.
inline Rule perturb_method_rule() { return choice_rule("perturb_method", {"normal", "quantile"}); }
inline Rule noise_rule(const char* name = "noise_levels") {
    return {.name = name, .takes = Takes::Numbers, .low = 0};
}
// The name varies because the unfair-binning test calls this argument "binning_method".
// slicing_features and slicing_feature look for it under "method", so a row that uses either of
// them has to keep the default name.
inline Rule slicing_method_rule(const char* name = "method") {
    return choice_rule(name, {"uniform", "quantile", "auto-xgb1", "precompute"});
}
inline Rule bins_rule(const char* name = "bins") {
    return {.name = name, .takes = Takes::Bins, .low = 1, .high = kMaxBins};
}
// One cap for every forest size in the table: n_estimators, the two geometry sizes and
// mi_n_estimators. Raising kMaxTrees loosens all of them at once.
inline Rule trees_rule(const char* name = "n_estimators") { return count_rule(name, 1, kMaxTrees); }
// Depth starts at 1 here. The mi_max_depth of the weakness region test admits 0 as well, so its
// row calls count_rule directly with the same cap.
inline Rule depth_rule(const char* name = "max_depth") { return count_rule(name, 1, kMaxDepth); }
inline Rule repeats_rule() { return count_rule("n_repeats", 1, kMaxRepeats); }
// The floor is passed as minus unbounded, so a negative threshold is in range. diagnose_robustness
// builds its threshold with number_rule and the defaults, and width_threshold starts at 0, so
// neither follows a change made here.
inline Rule threshold_rule() { return number_rule("threshold", -utils::arg_check::kUnbounded, true); }
// The feature requests the slicing tests and the effect interpreters read through validate_features.
// `tuple_only` where the value reaches the runner's memo as it is.
inline Rule request_rule(bool optional = true, bool tuple_only = false) {
    // The defaults give an optional request that may be a list. interpret_effects_moe_average
    // alone turns both round: there the features must be given, and as a tuple.
    return {.name = "features", .takes = Takes::Request, .optional = optional, .no_list = tuple_only};
}
// The slicing tests slice along any column, along the model inputs only with
// "auto-xgb1" binning (it trains on the inputs): the request, or the one name
// of a comparison.
inline Rule slicing_features() {
    Rule r = request_rule();
    r.among = Among::Columns;
    // Here `of` names the argument that decides between all columns and the model inputs, where in
    // row_rule it names a split argument. Each row with this rule must therefore also carry
    // slicing_method_rule() under "method".
    r.of = "method";
    return r;
}
// The compare tests take one name, so this is built with Takes::Feature and not from request_rule.
// `among` and `of` must match those of slicing_features, or the diagnose and compare forms of a
// slicing test would accept different columns.
inline Rule slicing_feature() {
    return {.name = "features", .takes = Takes::Feature, .among = Among::Columns, .of = "method"};
}
inline Rule group_rule() { return {.name = "group_config", .takes = Takes::GroupConfig}; }
inline Rule favorable_rule() { return {.name = "favorable_label", .takes = Takes::Label}; }
inline Rule perturb_features_rule() { return inputs_rule("perturb_features", true); }

// The rules of the residual-cluster twins (diagnose and compare).
inline std::vector<Rule> residual_cluster_rules() {
    // Built anew at each call, so the two table rows hold separate copies, yet one edit here
    // changes both methods. The noise argument is the singular "noise_level" in these two, where
    // the robustness tests say "noise_levels".
    return {split_rule(),
            choice_rule("response_type",
                        {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"}),
            metric_rule(),
            count_rule("n_clusters", 1, 100000),
            choice_rule("cluster_method", {"ltc", "rf"}),
            choice_rule("kmedoids_method", {"pam", "alternate"}),
            sample_size_rule(),
            trees_rule(),
            depth_rule(),
            random_state_rule(),
            repeats_rule(),
            perturb_features_rule(),
            perturb_method_rule(),
            noise_rule("noise_level"),
            share_rule("alpha")};
}

// One entry per forwarding method, keyed by class and method name. Rules within a row point at one
// another by argument name through `of`, so renaming `dataset`, `baseline_dataset` or `method`
// means changing both ends. Empty braces mark methods that have no argument rules. In `alphas`,
// low_open shuts out 0 while 1 stays in range: (0.1, 1) fits, (0, 0.5) does not. Building the
// array calls functions, so it is filled during static initialisation, and initialisers in other
// source files must not read it.
inline const Rules kSuiteRules[] = {
    // ---- explain ----
    {"TestSuite.explain_pfi", {split_rule(), sample_size_rule(), repeats_rule(), random_state_rule()}},
    {"TestSuite.explain_hstatistic",
     {inputs_rule("features", true), split_rule(), sample_size_rule(), percentiles_rule(),
      count_rule("grid_resolution", 2, 1000), response_rule(), random_state_rule()}},
    {"TestSuite.explain_pdp",
     {inputs_rule("features", true, 2, true), split_rule(), sample_size_rule(), percentiles_rule(),
      count_rule("grid_resolution", 2, kMaxGrid), response_rule(), random_state_rule()}},
    {"TestSuite.explain_ale",
     {inputs_rule("features", true, 2, true), split_rule(), sample_size_rule(), count_rule("grid_resolution", 2, kMaxGrid),
      response_rule(), random_state_rule()}},
    {"TestSuite.explain_lime", {split_rule(), row_rule(), flag_rule("centered"), random_state_rule()}},
    {"TestSuite.explain_shap",
     {split_rule(), row_rule(), split_rule("baseline_dataset"),
      {.name = "baseline_sample_index", .takes = Takes::RowIndex, .optional = true, .of = "baseline_dataset"},
      count_rule("baseline_sample_size", 1, 1e6), random_state_rule()}},
    // ---- diagnose ----
    {"TestSuite.diagnose_accuracy_table",
     {split_rule("train_dataset"), split_rule("test_dataset"), metric_rule(true)}},
    {"TestSuite.diagnose_residual_analysis",
     {column_rule("features", true), flag_rule("use_prediction"), split_rule(), sample_size_rule(),
      random_state_rule()}},
    {"TestSuite.diagnose_residual_interpret", {split_rule("dataset", true), trees_rule(), depth_rule()}},
    {"TestSuite.diagnose_residual_cluster", residual_cluster_rules()},
    {"TestSuite.diagnose_weakness_region",
     {split_rule("train_dataset", true), split_rule("test_dataset", true), metric_rule(),
      choice_rule("geometry_method", {"arf", "carf"}), count_rule("bins", 2, 1000), share_rule("weak_fraction", true, false),
      count_rule("top_n_features", 1, 1e6), count_rule("min_count", 1, 1e9), trees_rule("geometry_n_estimators"),
      depth_rule("geometry_max_depth"), count_rule("geometry_min_samples_leaf", 1, 1e9),
      trees_rule("geometry_num_trees"), count_rule("geometry_max_iters", 1, 10000), trees_rule("mi_n_estimators"),
      count_rule("mi_max_depth", 0, kMaxDepth), count_rule("mi_min_samples_leaf", 1, 1e9),
      count_rule("mi_n_splits", 2, 1000), random_state_rule()}},
    {"TestSuite.diagnose_slicing_accuracy",
     {slicing_features(), split_rule(), metric_rule(), slicing_method_rule(), bins_rule(), trees_rule(),
      threshold_rule()}},
    {"TestSuite.diagnose_slicing_overfit",
     {slicing_features(), split_rule("train_dataset"), split_rule("test_dataset"), metric_rule(),
      slicing_method_rule(), bins_rule(), trees_rule(), threshold_rule()}},
    {"TestSuite.diagnose_slicing_reliability",
     {slicing_features(), split_rule("train_dataset"), split_rule("test_dataset"), share_rule("test_size"),
      slicing_method_rule(), bins_rule(), trees_rule(), threshold_rule(), text_rule("metric"), share_rule("alpha"),
      depth_rule(), random_state_rule()}},
    {"TestSuite.diagnose_slicing_robustness",
     {slicing_features(), split_rule(), slicing_method_rule(), bins_rule(), metric_rule(), trees_rule(),
      threshold_rule(), repeats_rule(), perturb_features_rule(), perturb_method_rule(), noise_rule(),
      random_state_rule()}},
    {"TestSuite.diagnose_slicing_fairness",
     {group_rule(), slicing_features(), favorable_rule(), split_rule(), metric_rule(), slicing_method_rule(),
      bins_rule(), trees_rule(), threshold_rule()}},
    {"TestSuite.diagnose_robustness",
     {split_rule(), number_rule("threshold"), metric_rule(), repeats_rule(), perturb_features_rule(),
      perturb_method_rule(), noise_rule(), random_state_rule()}},
    {"TestSuite.diagnose_reliability",
     {split_rule("train_dataset"), split_rule("test_dataset"), share_rule("test_size"), share_rule("alpha"),
      depth_rule(), number_rule("width_threshold", 0), random_state_rule()}},
    {"TestSuite.diagnose_resilience",
     {split_rule(), choice_rule("method", {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}),
      metric_rule(),
      {.name = "alphas", .takes = Takes::Numbers, .optional = true, .low = 0, .high = 1, .low_open = true,
       .no_list = true},
      count_rule("n_clusters", 1, 100000), random_state_rule()}},
    {"TestSuite.diagnose_fairness", {group_rule(), favorable_rule(), split_rule(), metric_rule(), threshold_rule()}},
    {"TestSuite.diagnose_mitigate_unfair_thresholding",
     {group_rule(), favorable_rule(), split_rule(), metric_rule(), {.name = "performance_metric", .takes = Takes::Metric, .optional = true},
      {.name = "proba_cutoff", .takes = Takes::CountOrShares, .optional = true, .low = 2, .high = 100000}}},
    {"TestSuite.diagnose_mitigate_unfair_binning",
     {group_rule(), favorable_rule(), split_rule(), metric_rule(), {.name = "performance_metric", .takes = Takes::Metric, .optional = true},
      inputs_rule("binning_features", true, utils::arg_check::kUnbounded, true),
      slicing_method_rule("binning_method"), bins_rule()}},
    // ---- compare ----
    {"TestSuite.compare_accuracy_table",
     {split_rule("train_dataset"), split_rule("test_dataset"), metric_rule(true)}},
    {"TestSuite.compare_slicing_accuracy",
     {slicing_feature(), split_rule(), metric_rule(), slicing_method_rule(), bins_rule(), trees_rule(),
      threshold_rule()}},
    {"TestSuite.compare_slicing_overfit",
     {slicing_feature(), split_rule("train_dataset"), split_rule("test_dataset"), metric_rule(),
      slicing_method_rule(), bins_rule(), trees_rule(), threshold_rule()}},
    {"TestSuite.compare_slicing_reliability",
     {slicing_feature(), split_rule("train_dataset"), split_rule("test_dataset"), share_rule("test_size"),
      slicing_method_rule(), bins_rule(), trees_rule(), threshold_rule(), text_rule("metric"), share_rule("alpha"),
      depth_rule(), random_state_rule()}},
    {"TestSuite.compare_slicing_robustness",
     {slicing_feature(), split_rule(), metric_rule(), slicing_method_rule(), bins_rule(), trees_rule(),
      threshold_rule(), repeats_rule(), perturb_features_rule(), perturb_method_rule(), noise_rule(),
      random_state_rule()}},
    {"TestSuite.compare_slicing_fairness",
     {group_rule(), slicing_feature(), favorable_rule(), split_rule(), metric_rule(), slicing_method_rule(),
      bins_rule(), trees_rule(), threshold_rule()}},
    {"TestSuite.compare_robustness",
     {split_rule(), metric_rule(), repeats_rule(), perturb_features_rule(), perturb_method_rule(), noise_rule(),
      random_state_rule()}},
    {"TestSuite.compare_reliability",
     {split_rule("train_dataset"), split_rule("test_dataset"), share_rule("test_size"), share_rule("alpha"),
      depth_rule(), random_state_rule()}},
    {"TestSuite.compare_resilience",
     {split_rule(), choice_rule("method", {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}),
      metric_rule(),
      {.name = "alphas", .takes = Takes::Numbers, .optional = true, .low = 0, .high = 1, .low_open = true,
       .no_list = true},
      count_rule("n_clusters", 1, 100000), random_state_rule()}},
    {"TestSuite.compare_residual_cluster", residual_cluster_rules()},
    {"TestSuite.compare_fairness", {group_rule(), favorable_rule(), split_rule(), metric_rule(), threshold_rule()}},
    // ---- interpret ----
    {"TestSuite.get_main_effects", {}},
    {"TestSuite.get_interactions", {}},
    {"TestSuite.interpret_global_tree", {}},
    {"TestSuite.interpret_effects",
     {request_rule(), split_rule(), count_rule("grid_size", 2, 100000)}},
    {"TestSuite.interpret_ei", {split_rule()}},
    {"TestSuite.interpret_local_ei", {split_rule(), row_rule()}},
    {"TestSuite.interpret_coef", {inputs_rule("features", true)}},
    {"TestSuite.interpret_fi", {split_rule()}},
    {"TestSuite.interpret_local_fi", {split_rule(), row_rule(), flag_rule("centered")}},
    {"TestSuite.interpret_local_linear_fi", {split_rule(), row_rule(), flag_rule("centered")}},
    {"TestSuite.interpret_llm_summary", {split_rule()}},
    {"TestSuite.interpret_llm_pc", {split_rule()}},
    {"TestSuite.interpret_llm_profile", {input_rule("feature", true), split_rule()}},
    {"TestSuite.interpret_llm_violin", {split_rule()}},
    {"TestSuite.interpret_local_tree", {split_rule(), row_rule()}},
    {"TestSuite.interpret_local_moe_weights", {split_rule(), row_rule()}},
    {"TestSuite.interpret_effects_moe_average",
     {request_rule(false, true), split_rule(),
      count_rule("grid_size", 2, 100000), sample_size_rule(), random_state_rule()}},
    {"TestSuite.interpret_moe_cluster_analysis", {split_rule(), metric_rule()}},
};

}  // namespace quorvel::testsuite::arguments
