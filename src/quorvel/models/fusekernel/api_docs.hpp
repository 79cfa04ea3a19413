// Docstrings of quorvel.models.fusekernel.api (the fused-kernel wrappers).
#pragma once

namespace quorvel::models::fusekernel::api::docs {

// Holds the Python-facing help text for the fused-kernel wrappers as compile-time C strings, with
// no logic of its own. Each constant is a namespace-scope constexpr pointer, so it has internal
// linkage and the header can be included in several translation units without duplicate
// definitions. Adjacent literals are joined with nothing between them, so each line break in the
// text has to be written as \n.
constexpr const char* kModuleDoc =
    "The fused-kernel regressor and classifier of the model zoo, their functional-ANOVA contract and\n"
    "their channel-contribution and weak-cluster results.";

constexpr const char* kMixin =
    "What both fused-kernel wrappers share: the configuration built from their parameters, the\n"
    "inherent functional-ANOVA contract (effect curves and surfaces of the whole fused predictor,\n"
    "computed once by interpret over a reference sample of the train split and interpolated\n"
    "afterwards) and the channel-contribution and weak-cluster results.";

// The \n\n ends the summary line with a blank line, which docstring readers use to split it from
// the details.
constexpr const char* kRegressor =
    "Fused kernel-ridge regressor over tree co-membership, RBF and learned spectral channels.\n\n"
    "Parameters are stored as given and checked by fit (through FuseConfig). The fused model trains\n"
    "unweighted: sample_weight passes the model base's checks and is not used further. The\n"
    "prediction interval is the closed-form Gaussian-process interval of predict_dist:\n"
    "calibrate_interval only records its level. A refit first drops the previous fit and the\n"
    "interpretation tables, so a failed refit leaves an unfitted wrapper.";

// The threshold matters to callers used to log-odds: a probability of 0.5 corresponds to log-odds
// 0, so cutting these scores at 0 would put practically every row in classes_[1].
constexpr const char* kClassifier =
    "Fused kernel-ridge classifier (binary, as the model base refuses more than two labels) over\n"
    "tree co-membership, RBF and learned spectral channels.\n\n"
    "predict, predict_proba and decision_function read the fused model directly: a calibrator fitted\n"
    "by calibrate_proba is never applied to them (calibrate_proba warns so; their `calibration`\n"
    "argument is accepted and changes nothing). decision_function is the probability of classes_[1],\n"
    "not the model base's log-odds: its threshold is 0.5. sample_weight passes the model base's\n"
    "checks and is not used further. A refit first drops the previous fit and the interpretation tables.";

// Because 'solver' is added to a copy, the caller's spectral_params dict keeps its own keys.
constexpr const char* kBuildConfig =
    "The FuseConfig of the wrapper's current parameters for task ('regression' or 'classification').\n"
    "The spectral settings are a copy of spectral_params with 'solver' added when it has none; a\n"
    "solver outside _SOLVERS is a ValueError.";

// With interpret_n_grid 40 a surface has 20 points per axis, 400 in all; with 10 the floor of 8
// applies, since 10 // 2 is 5. Four ranked features give six candidate pairs, cut to
// max_interactions. A pair ranked (5, 2) is keyed (2, 5).
constexpr const char* kInterpret =
    "Precompute the effect tables over at most interpret_ref_size rows of the train split (a private\n"
    "RandomState(random_state) draw, rows kept in order): one centred main-effect curve per feature\n"
    "(interpret_n_grid points) and interaction surfaces (max(8, interpret_n_grid // 2) points per axis)\n"
    "for the first max_interactions pairs of the max_interaction_features most ARD-important features,\n"
    "pairs in ranking order and each keyed by its features in index order. Fills quorvel_effects_ and\n"
    "quorvel_intercept_ and returns an InterpretFANOVA over the wrapper and the data set. Needs the\n"
    "learned spectral channel.";

// Zeros for a pair can therefore mean "not selected" as well as "no interaction".
constexpr const char* kPredictEffect =
    "The stored effect fidx (an index, or a pair in either order) at the rows of X, one float64 value\n"
    "per row; zeros for a pair that was not selected.";

// Ranking by absolute value keeps signs from cancelling: terms +2 and -2 average 0 but rank as 2.
constexpr const char* kContributions =
    "ValidationResult 'fusekernel_channel_contributions': per channel its additive term of the base\n"
    "prediction of X (value), the channels ranked by mean absolute contribution (table) and a bar\n"
    "chart in channel order. Regression only.";

constexpr const char* kWeakClusters =
    "ValidationResult 'fusekernel_diagnose_weak_clusters': the spectral-clustering diagnosis of the\n"
    "fitted model on the train and test splits, the per-cluster table, the weakest cluster and how its\n"
    "training rows differ from all training rows, and a bar chart of the headline metric per cluster\n"
    "(a non-finite score is drawn as an empty bar). Keywords go to the diagnosis.";

// For alpha 0.1, z is about 1.645, leaving 5% in each tail.
constexpr const char* kInterval =
    "Central (1 - alpha) Gaussian-process interval per row, (n, 2): mean -/+ z sqrt(variance) from\n"
    "predict_dist, alpha the level recorded by calibrate_interval (0.1 before any).";

}  // namespace quorvel::models::fusekernel::api::docs
