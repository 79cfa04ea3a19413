// Docstrings of quorvel.models.directrs.api.
#pragma once

namespace quorvel::models::directrs::api {

// Holds the texts that api.cpp attaches to its module, mixin, analysis rows, estimators and fit
// method. They quote result keys, modes and defaults that are set in api.cpp and core.cpp, so a
// change there has to be carried over here by hand. The api namespace keeps names such as kFitDoc
// apart from the ones core.cpp uses.
inline constexpr const char* kModuleDoc = R"(The public estimators of the geometric post-processor.)";

inline constexpr const char* kMixinDoc = R"(The interpretation methods of the post-processor estimators.

Each runs one analysis of the fitted core (`_core`) and returns a
ValidationResult whose value is the core's result itself, with a table and
the charts of `quorvel.models.directrs.visualize`; X is never recorded in
`inputs`.
)";

// The quoted key repeats the one in this analysis's row in api.cpp; the same holds for the texts
// below that name a key.
inline constexpr const char* kStretchDoc = R"(Spectrum of S' with the table of its diagonal and four charts (key "directrs_stretch_analysis").)";
inline constexpr const char* kLocalDoc = R"(Exact local decomposition of X; the table and chart show row sample_index (key "directrs_local").)";
// The four modes are those that importance_global in core.cpp accepts; another value raises
// ValueError there.
inline constexpr const char* kImportanceDoc = R"(Global importance ("slope", "slope2", "contrib_abs" or "contrib_rms"; key "directrs_importance").)";
inline constexpr const char* kMainInteractionDoc = R"(Binned main effects and the interaction share of the prediction on X (key "directrs_main_interaction").)";
inline constexpr const char* kTracesDoc = R"(Coupling traces from the logarithm of S' over K hops (key "directrs_interaction_traces").)";
inline constexpr const char* kOffDiagonalDoc = R"(The top_k couplings of G (key "directrs_interactions"); no chart when there is none.)";
// Measured on S'x because the core sums head coefficients without multiplying them back by S'.
inline constexpr const char* kFeatureImportanceDoc = R"(Deprecated importance in S'x space (a dict of name to share); use importance_global(mode='slope').)";

// Two adjacent raw strings join into one text: the first ends in a newline and the second starts
// with one, which leaves the blank line before the parameters.
inline constexpr const char* kRegressorDoc = R"(Tree ensemble refitted as per-leaf ridge heads on the stretch embedding [1, S'x].
)"
    R"(
Parameters
----------
base_model : fitted XGBoost, LightGBM or CatBoost model, or a wrapper of one
    Kept by reference (clones share it); its trees are never retrained.
name : str, default=None
    "DirectRS" when empty or None.
construction : {"A", "B", "C", "M"}, default="C"
    Leaf operators of the stretch matrix: gain, co-occurrence,
    value-weighted co-occurrence, split counts.
ridge_alpha : float, default=100.0
    Penalty of every per-tree ridge head (positive).
n_passes : int, default=1
    Backfitting passes over the trees.
n_trees_used : int, default=None
    Leading trees to use; None or 0 uses all.

The fit is unweighted: sample_weight passes the input check only.
)";

inline constexpr const char* kClassifierDoc = R"(Binary tree ensemble refitted as per-leaf ridge heads on [1, S'x] in logit space.

Parameters as QvDirectRSRegressor ("DirectRS-Cls" when name is empty or
None); predict_proba is (1 - p, p), p the logistic function of the core's
logit. The fit is unweighted: sample_weight passes the input check only.
)";

// The last sentence rests on fit_estimator clearing `_core` before the input check and setting it
// after the core's fit has returned.
inline constexpr const char* kFitDoc = R"(Builds and fits a new DirectRSCore on X and y; returns self.

X_val and y_val, given together, only add validation metrics to the
verbose lines. A failing fit leaves the estimator without a core.
)";

}  // namespace quorvel::models::directrs::api
