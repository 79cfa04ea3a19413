// Docstrings of quorvel.models.directrs.icl_moe.
#pragma once

namespace quorvel::models::directrs::icl_moe {

// The sibling docs headers reuse names such as kModuleDoc and kFitDoc; the separate namespaces
// keep them apart.
inline constexpr const char* kModuleDoc =
    R"(The in-context mixture of experts over a fitted DirectRSCore, ICLMoECore.)";

// The estimators pass the DirectRS core by position and the settings by keyword, so these
// parameter names are part of the contract with fit_estimator. A larger tau flattens the gate:
// squared distances 0 and 2 weigh about 0.88 and 0.12 at tau 1, but 0.73 and 0.27 at tau 2.
inline constexpr const char* kCoreDoc = R"(Neighbour-gated experts in the stretch embedding z = S'x of a DirectRSCore.

ICLMoECore(directrs_core, variant="hierarchical", k=50, tau=1.0,
ridge_lambda=1.0, top_m=5) holds the fitted core by reference. `fit` copies
its S', embeds the training rows, indexes them in a scikit-learn KDTree and
stores their targets (the core's logits with classification=True). The k
nearest training embeddings of a query gate it with the weights
softmax(-d^2 / tau). Variants:

- "point_expert": the weighted mean of the neighbours' targets;
- "local_linear": per query a weighted ridge on [1, z] of its neighbours
  (ridge_lambda on every diagonal entry, the intercept's included);
- "leaf_expert": bias plus, per tree, alpha + gamma . z of the leaf the row
  reaches, read from the trees' ridge heads (`_leaf_coeffs`);
- "hierarchical": the leaf experts plus a local ridge on their training
  residuals (`_residuals_train`).

`fit` refuses k outside 1..N and a tau that is not positive and finite
before anything is replaced; ridge_lambda <= 0 is allowed (singular local
systems then take the minimum-norm least-squares solution). The local
ridge runs natively over query rows with the GIL released, for prediction
and explanation alike; memory is O(N_q k), no query x training matrix.
`top_m` is kept for the verbose summary only.
)";

// fit_estimator passes the validated X and y by position, verbose and classification by keyword.
// With classification=True, y_train does not become the stored targets.
inline constexpr const char* kFitDoc = R"(Embeds and indexes the training rows; returns self.

X_train (N, d) and y_train (N values) are read as float64. With
classification=True the stored targets are the DirectRS core's logits for
X_train (y_train must still be numeric). The leaf-based variants read the
leaf coefficient table; the hierarchical variant stores the leaf experts'
training residuals. verbose prints "  [ICL-MoE] ..." progress lines. A
refit first drops the previous fit's state.
)";

// The regressor returns this output unchanged, while the classifier applies the logistic function
// to it, so a classification fit must keep returning logits here.
inline constexpr const char* kPredictDoc = R"(The configured variant's prediction for X (N_q, d), float64 (N_q,).

Regression targets in their own units; logits for a classification fit.
)";

// Targets 10 and 20 with weights 0.75 and 0.25 give 12.5; the result cannot leave the range of the
// neighbours' targets.
inline constexpr const char* kPointDoc = R"(Softmax-weighted mean of the k nearest training targets in z-space.)";

// W holds the gate weights on its diagonal. A positive λ keeps the system solvable even with fewer
// neighbours than columns, and as the intercept is penalised too, a large λ pulls the prediction
// towards 0.
inline constexpr const char* kLocalLinearDoc = R"(Per-query weighted ridge: θ̂ = (Z̃ᵀWZ̃ + λI)⁻¹Z̃ᵀWy.)";

inline constexpr const char* kLeafExpertDoc = R"(ŷ = bias + Σₜ(αₜₗ + γₜₗᵀz) using actual tree routing.)";

// In a classification fit the targets are the DirectRS core's own logits, so the residuals are
// zero to rounding and the correction all but vanishes.
inline constexpr const char* kHierarchicalDoc = R"(Leaf expert prediction + residual correction via local ridge.)";

// Leaf order matters: the "leaf_0", "leaf_1" labels of the gating table and chart are positions,
// not ids. An intercept of 0.2 and an offset of 0.1 give alpha 0.3.
inline constexpr const char* kLeafTableDoc = R"(Rebuilds `_leaf_coeffs` from the core's ridge heads.

Per used tree with a head, one record {"alpha", "gamma", "cover"} per leaf in
sequential leaf order: alpha = intercept + the leaf's offset, gamma a copy
of its d slopes on z, cover the parsed leaf cover.
)";

// Subtracting the row's largest exponent leaves the ratios unchanged and makes the top term exp(0)
// = 1. Distances 1000 and 1001 at tau 1 would otherwise both underflow to 0; shifted, they give
// about 0.73 and 0.27.
inline constexpr const char* kSoftmaxDoc = R"(Row-wise softmax of -sq_dists / tau (rows sum to 1; max-shifted, no overflow).)";

inline constexpr const char* kExplainDoc = R"(Additive decomposition of the variant's output in input space.

Returns {"intercept" (N,), "contributions" (N, d), "feature_names",
"prediction" (N,)}. Local linear, leaf expert and hierarchical decompose
their prediction exactly (intercept + row sum = prediction = predict(X));
the point expert spreads its kernel prediction minus the mean training
target over the features by the shares |S'_jj x_j| (the contributions fall
short where a row's summed activity is below 1e-12).
)";

// RMS favours rare large effects: contributions 1 and -7 have a mean absolute value of 4 but an
// RMS of 5.
inline constexpr const char* kImportanceDoc = R"(Per-feature mean |contribution| ("contrib_abs") or RMS ("contrib_rms").

Returns {"importance" (normalised to sum 1 when the total is positive),
"importance_raw", "feature_names", "mode"}.
)";

// neighbor_table and the two neighbour charts read these keys by name, so renaming one breaks
// them.
inline constexpr const char* kNeighborDoc = R"(The gating neighbours of row sample_index of X.

Returns {"query_z", "neighbor_z", "neighbor_y", "neighbor_weights",
"neighbor_indices", "prediction", "feature_names"}, neighbours nearest
first. sample_index counts from the end when negative; outside the rows
of X it raises IndexError.
)";

// With the third of four leaves routed, leaf_weights is 0, 0, 1, 0.
inline constexpr const char* kLeafGatingDoc = R"(Every leaf expert of tree tree_index at row sample_index of X.

Returns {"leaf_weights" (1.0 at the routed leaf), "leaf_predictions",
"leaf_covers", "active_leaf", "tree_index", "prediction",
"feature_names"}. Needs variant "leaf_expert" or "hierarchical".
)";

}  // namespace quorvel::models::directrs::icl_moe
