// The constructor parameters of the Qv* estimators that fit checks before any
// training work: one table of rules per class (counts with caps where a
// larger value would train for hours, rates and shares in range and finite,
// choices, flags, random states), read from get_params(deep=False), so a
// parameter keeps the value the caller gave (get_params and clone are
// untouched). A refusal is a ValueError or a TypeError naming the class, the
// parameter, the value and what it takes (quorvel/utils/arg_check.hpp).
// Parameters without a rule are left to the family or the library, whose own
// checks run at fit.
#pragma once

#include <string>

#include "quorvel/utils/arg_check.hpp"

namespace quorvel::models::param_rules {

using quorvel::utils::arg_check::choice_rule;
using quorvel::utils::arg_check::count_rule;
using quorvel::utils::arg_check::flag_rule;
using quorvel::utils::arg_check::kMaxDepth;
using quorvel::utils::arg_check::kMaxTrees;
using quorvel::utils::arg_check::kUnbounded;
using quorvel::utils::arg_check::number_rule;
using quorvel::utils::arg_check::random_state_rule;
using quorvel::utils::arg_check::Rule;
using quorvel::utils::arg_check::Rules;
using quorvel::utils::arg_check::Takes;

constexpr double kMaxIterations = 1e7;  // solver iterations and epochs
constexpr double kMaxUnits = 1e6;       // rows, leaves, bins, landmarks, units

// A finite number above `low` (or from `low` with `closed`), None too with `optional`.
inline Rule positive_rule(const char* name, bool optional = false, double low = 0, bool closed = false) {
    return {.name = name, .takes = Takes::Number, .optional = optional, .low = low, .low_open = !closed};
}
// A share greater than 0 and at most 1 (a subsample or a column share).
inline Rule fraction_rule(const char* name, bool optional = false) {
    return {.name = name, .takes = Takes::Number, .optional = optional, .low = 0, .high = 1, .low_open = true};
}
// A share from 0 up to, not including, 1 (a held-out share of the rows).
inline Rule held_out_rule(const char* name) {
    return {.name = name, .takes = Takes::Number, .low = 0, .high = 1, .high_open = true};
}
inline Rule optional_choice(const char* name, std::vector<const char*> choices) {
    Rule r = choice_rule(name, std::move(choices));
    r.optional = true;
    return r;
}
inline Rule name_rule() { return {.name = "name", .takes = Takes::Text, .optional = true}; }
inline Rule names_rule(const char* name) { return {.name = name, .takes = Takes::Texts, .optional = true}; }
// One count or a tuple of them (one per stage).
inline Rule stage_counts_rule(const char* name, double high) {
    return {.name = name, .takes = Takes::Numbers, .low = 1, .high = high};
}

inline std::vector<Rule> xgboost_rules() {
    return {name_rule(),
            count_rule("n_estimators", 1, kMaxTrees, true),
            count_rule("max_depth", 0, kMaxDepth, true),
            count_rule("max_leaves", 0, kMaxUnits, true),
            count_rule("max_bin", 2, kMaxUnits, true),
            positive_rule("learning_rate", true),
            fraction_rule("subsample", true),
            fraction_rule("colsample_bytree", true),
            fraction_rule("colsample_bylevel", true),
            fraction_rule("colsample_bynode", true),
            positive_rule("gamma", true, 0, true),
            positive_rule("min_child_weight", true, 0, true),
            positive_rule("reg_alpha", true, 0, true),
            positive_rule("reg_lambda", true, 0, true),
            positive_rule("max_delta_step", true, 0, true),
            optional_choice("booster", {"gbtree", "gblinear", "dart"}),
            optional_choice("tree_method", {"auto", "exact", "approx", "hist"}),
            optional_choice("grow_policy", {"depthwise", "lossguide"}),
            count_rule("verbosity", 0, 3, true),
            flag_rule("enable_categorical"),
            random_state_rule()};
}

inline std::vector<Rule> lightgbm_rules() {
    return {name_rule(),
            choice_rule("boosting_type", {"gbdt", "dart", "rf", "goss"}),
            count_rule("n_estimators", 1, kMaxTrees),
            count_rule("num_leaves", 2, 131072),
            // zero or a negative depth is no limit
            count_rule("max_depth", -kUnbounded, kMaxDepth),
            positive_rule("learning_rate"),
            count_rule("subsample_for_bin", 1, 1e9),
            count_rule("min_child_samples", 0, 1e9),
            positive_rule("min_child_weight", false, 0, true),
            positive_rule("min_split_gain", false, 0, true),
            fraction_rule("subsample"),
            count_rule("subsample_freq", 0, 1e9),
            fraction_rule("colsample_bytree"),
            positive_rule("reg_alpha", false, 0, true),
            positive_rule("reg_lambda", false, 0, true),
            choice_rule("importance_type", {"split", "gain"}),
            random_state_rule()};
}

// CatBoost's get_params holds only the parameters given.
inline std::vector<Rule> catboost_rules() {
    return {name_rule(),
            count_rule("iterations", 1, kMaxTrees, true),
            count_rule("n_estimators", 1, kMaxTrees, true),
            count_rule("depth", 1, 16, true),
            count_rule("max_depth", 1, 16, true),
            positive_rule("learning_rate", true),
            positive_rule("l2_leaf_reg", true, 0, true),
            count_rule("border_count", 1, 65535, true),
            {.name = "random_seed", .takes = Takes::RandomState},
            {.name = "allow_writing_files", .takes = Takes::Flag, .optional = true},
            count_rule("thread_count", -1, 1024, true)};
}

// scikit-learn's trees: depth and leaf size without a cap of their own.
inline std::vector<Rule> tree_rules() {
    return {name_rule(), count_rule("max_depth", 1, 1e9, true),
            {.name = "min_samples_leaf", .takes = Takes::Size, .high = 1e9}, random_state_rule()};
}
inline std::vector<Rule> forest_rules() {
    std::vector<Rule> rules = tree_rules();
    rules.push_back(count_rule("n_estimators", 1, kMaxTrees));
    return rules;
}
inline std::vector<Rule> linear_rules() {
    return {name_rule(), count_rule("max_iter", 1, kMaxIterations), random_state_rule()};
}

// No hidden layer is a linear model; zero epochs train nothing and zero
// patience stops at the first epoch without improvement.
inline std::vector<Rule> reludnn_rules() {
    return {name_rule(),
            count_rule("max_epochs", 0, kMaxIterations),
            count_rule("batch_size", 1, 1e9),
            positive_rule("learning_rate"),
            positive_rule("l1_reg", false, 0, true),
            count_rule("n_epoch_no_change", 0, kMaxIterations),
            held_out_rule("val_ratio"),
            flag_rule("verbose"),
            random_state_rule()};
}

inline std::vector<Rule> gaminet_rules() {
    return {name_rule(),
            names_rule("feature_names"),
            names_rule("feature_types"),
            stage_counts_rule("subnet_size_main_effect", kMaxUnits),
            stage_counts_rule("subnet_size_interaction", kMaxUnits),
            stage_counts_rule("max_epochs", kMaxIterations),
            {.name = "learning_rates", .takes = Takes::Numbers, .low = 0, .low_open = true},
            count_rule("interact_num", 0, 1e6),
            count_rule("batch_size", 1, 1e9),
            count_rule("batch_size_inference", 1, 1e9),
            count_rule("max_iter_per_epoch", 1, kMaxIterations),
            positive_rule("reg_clarity", false, 0, true),
            positive_rule("reg_mono", false, 0, true),
            positive_rule("loss_threshold", false, 0, true),
            held_out_rule("val_ratio"),
            count_rule("gam_sample_size", 1, 1e9),
            count_rule("mlp_sample_size", 1, 1e9),
            count_rule("mono_sample_size", 1, 1e9),
            flag_rule("heredity"),
            flag_rule("normalize"),
            flag_rule("boundary_clip"),
            flag_rule("warm_start"),
            flag_rule("verbose"),
            random_state_rule()};
}

// The GLM-tree families word their own refusals of sizes, regularisers and
// held-out shares, and take 0 for a depth, an epoch count or a patience (a
// root-only tree, no training, no early stop): only kinds and caps here.
inline std::vector<Rule> glmtree_rules() {
    return {name_rule(), count_rule("max_depth", 0, kMaxDepth), count_rule("min_samples_leaf", 1, kMaxUnits),
            random_state_rule()};
}

// The boosting rounds split off a validation share, which must hold rows.
inline std::vector<Rule> glmtree_boost_rules() {
    std::vector<Rule> rules = glmtree_rules();
    for (Rule r : {count_rule("n_estimators", -kUnbounded, kMaxTrees), positive_rule("learning_rate"),
                   fraction_rule("val_ratio")})
        rules.push_back(r);
    return rules;
}

inline std::vector<Rule> neural_tree_rules() {
    return {name_rule(),
            names_rule("feature_names"),
            positive_rule("nn_lr"),
            positive_rule("nn_temperature"),
            count_rule("nn_max_epochs", 0, kMaxIterations),
            count_rule("nn_batch_size", 1, 1e9),
            fraction_rule("val_ratio"),
            random_state_rule()};
}

// The mixture's own parameters; the expert's (those of its library) are
// left to the expert's wrapper.
inline std::vector<Rule> moe_rules() {
    return {name_rule(),
            count_rule("n_clusters", 1, 10000),
            count_rule("cv", 2, 1000),
            flag_rule("calibration"),
            names_rule("feature_names"),
            count_rule("ltc_baseline_n_estimators", 1, kMaxTrees),
            count_rule("ltc_baseline_max_depth", 1, kMaxDepth),
            count_rule("ltc_n_estimators", 1, kMaxTrees),
            count_rule("ltc_max_depth", 1, kMaxDepth)};
}

inline std::vector<Rule> directrs_rules() {
    return {name_rule(), count_rule("n_passes", 1, 10000), count_rule("n_trees_used", 1, kMaxTrees, true),
            positive_rule("ridge_alpha", false, 0, true)};
}

inline std::vector<Rule> directrs_icl_rules() {
    return {name_rule(), count_rule("k", 1, 1e6), count_rule("top_m", 1, 1e6), positive_rule("ridge_lambda", false, 0, true),
            positive_rule("tau")};
}

inline std::vector<Rule> gbdt_kernel_rules() {
    return {name_rule(),
            count_rule("kernel_topk", 1, 1e6),
            count_rule("n_clusters", 1, 10000),
            count_rule("nystrom_landmarks", 1, kMaxUnits),
            positive_rule("kernel_rho"),
            positive_rule("ridge_lambda", false, 0, true),
            positive_rule("shrink_tau", false, 0, true),
            positive_rule("gate_tmin", false, 0, true),
            positive_rule("residual_gamma_max", false, 0, true),
            random_state_rule()};
}

inline std::vector<Rule> fuse_kernel_rules() {
    return {name_rule(),
            count_rule("interpret_n_grid", 2, 100000),
            count_rule("interpret_ref_size", 1, 1e9),
            count_rule("max_interaction_features", 0, 10000),
            count_rule("max_interactions", 0, 1e6),
            flag_rule("use_rbf"),
            flag_rule("use_spectral"),
            flag_rule("use_xgb"),
            random_state_rule()};
}

inline const Rules kEstimatorRules[] = {
    {"QvXGBRegressor", xgboost_rules()},
    {"QvXGBClassifier", xgboost_rules()},
    {"QvLGBMRegressor", lightgbm_rules()},
    {"QvLGBMClassifier", lightgbm_rules()},
    {"QvCatBoostRegressor", catboost_rules()},
    {"QvCatBoostClassifier", catboost_rules()},
    {"QvRandomForestRegressor", forest_rules()},
    {"QvRandomForestClassifier", forest_rules()},
    {"QvGradientBoostingRegressor", forest_rules()},
    {"QvGradientBoostingClassifier", forest_rules()},
    {"QvElasticNet", linear_rules()},
    {"QvLogisticRegression", linear_rules()},
    {"QvDecisionTreeRegressor", tree_rules()},
    {"QvDecisionTreeClassifier", tree_rules()},
    {"QvReLUDNNRegressor", reludnn_rules()},
    {"QvReLUDNNClassifier", reludnn_rules()},
    {"QvGAMINetRegressor", gaminet_rules()},
    {"QvGAMINetClassifier", gaminet_rules()},
    {"QvGLMTreeRegressor", glmtree_rules()},
    {"QvGLMTreeClassifier", glmtree_rules()},
    {"QvGLMTreeBoostRegressor", glmtree_boost_rules()},
    {"QvGLMTreeBoostClassifier", glmtree_boost_rules()},
    {"QvNeuralTreeRegressor", neural_tree_rules()},
    {"QvNeuralTreeClassifier", neural_tree_rules()},
    {"QvMoERegressor", moe_rules()},
    {"QvMoEClassifier", moe_rules()},
    {"QvDirectRSRegressor", directrs_rules()},
    {"QvDirectRSClassifier", directrs_rules()},
    {"QvDirectRSICLRegressor", directrs_icl_rules()},
    {"QvDirectRSICLClassifier", directrs_icl_rules()},
    {"QvGBDTKernelRegressor", gbdt_kernel_rules()},
    {"QvGBDTKernelClassifier", gbdt_kernel_rules()},
    {"QvFuseKernelRegressor", fuse_kernel_rules()},
    {"QvFuseKernelClassifier", fuse_kernel_rules()},
    {"QvRegressor", {name_rule()}},
    {"QvClassifier", {name_rule()}},
    {"QvSKLearnRegressor", {name_rule()}},
    {"QvSKLearnClassifier", {name_rule()}},
};

// Checks the constructor parameters of `model` against the rules of the
// first class of its method resolution order that has a table (a subclass
// of a Qv* class is checked as that class); a class without one is not
// checked.
inline void check_params(py::handle model) {
    for (py::handle cls : py::type::handle_of(model).attr("__mro__")) {
        const std::string name = py::str(cls.attr("__name__"));
        for (const Rules& rules : kEstimatorRules) {
            if (name != rules.method) continue;
            quorvel::utils::arg_check::check_values(rules, model.attr("get_params")("deep"_a = false));
            return;
        }
    }
}

}  // namespace quorvel::models::param_rules
