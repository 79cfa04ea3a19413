// Docstrings of quorvel.models.directrs.core.
#pragma once

namespace quorvel::models::directrs::core {

// Holds the help text for the post-processor as compile-time raw string literals, with no logic of
// its own. Being inline constexpr, the constants can be included in several translation units
// without duplicate definitions. Line breaks and indentation between the delimiters are part of
// the text, and the sequence of a closing parenthesis followed by a double quote would end a
// literal early, so wording must avoid it.
inline constexpr const char* kModuleDoc = R"(The geometric post-processor's engine, DirectRSCore.)";

// The memory saving rests on each row reaching one leaf per tree: different leaf blocks share no
// rows, so the uncentred Gram matrix is block diagonal. Centring for the intercept couples the
// blocks by just a rank-one term, which is why small per-leaf systems suffice.
inline constexpr const char* kCoreDoc = R"(Post-processes a fitted tree ensemble into per-leaf ridge heads.

DirectRSCore(base_model, construction="C", ridge_alpha=100.0, n_passes=1,
n_trees_used=None) reads the ensemble (XGBoost, LightGBM or CatBoost, or a
wrapper whose `estimator` holds one) once. `fit` builds the global stretch
matrix S' = G^(1/2) from the leaf operators ("A" gain, "B" co-occurrence,
"C" value-weighted co-occurrence, "M" split counts) and refits each of the
first `n_trees` trees as one scikit-learn Ridge on the embedding
[1, S'x] of the leaf a row reaches (block l of width d + 1 holds the
leaf's offset and its d slopes), by backfitting passes; a classifier core
works on a logit-space working response.

The heads are solved without the embedding: per leaf the (d+1) x (d+1)
Gram matrix of [1, S'x], with the ridge's centring as a rank-one
correction, so fit and predict hold no rows x leaves x (d+1) array. Each
`tree_ridges[t]` is a genuine Ridge (coef_, intercept_, n_features_in_)
equal to Ridge(ridge_alpha, fit_intercept=True) fitted on
`_build_tree_embedding`, and predicts on it. ridge_alpha must be positive.

`predict`, the leaf slopes, `explain_local` and the importances need a fit
and raise RuntimeError before it; X must have the ensemble's column count.
)";

// Clamping negative eigenvalues to 0 keeps the square root real when rounding pushes one slightly
// below zero. An eigenvalue of 4 in G becomes 2 in S', along the same eigenvector.
inline constexpr const char* kStretchDoc = R"(Computes G, G_eigvals and S' from the used trees' leaf operators.

G is the cover-weighted mean of the operators (the plain sum when no cover
is positive); G_eigvals its eigenvalues, ascending, negatives set to 0;
S' = V diag(sqrt(G_eigvals)) V^T. An unknown construction raises
ValueError("Unknown construction: ...") and leaves all three as they were.
With verbose, prints the five largest eigenvalues of S'.
)";

inline constexpr const char* kRegionsDoc = R"(The leaf sequence index of every row in each used tree, int64 (N, n_trees).)";

// With d = 3 each block is 4 wide, so a row in leaf 2 (counting from 0) fills columns 8 to 11: a 1
// in column 8, then the three values of S'x.
inline constexpr const char* kEmbeddingDoc = R"(The dense embedding of tree t_idx, float64 (N, L_t (d + 1)).

Block l of the row's leaf holds 1 and then S'x; every other entry is 0.
`assignments` are the rows' leaf indices in that tree. Needs S'. The fit
never builds it; it is the design its heads are the ridge fit on.
)";

// For regression with y = 10, bias 4 and other trees summing to 3.5, the tree's target is 2.5. For
// classification with y = 1 and p = 0.8, it is the tree's contribution plus 0.2.
inline constexpr const char* kFitDoc = R"(Fits the stretch matrix and every used tree's ridge head; returns self.

Regression refits tree t to y minus the other trees' current
contributions and the bias; classification (y the 0/1 indicator) to the
tree's contribution plus y - p, p the clipped probability of the running
logit. Every fit starts from the parsed bias and the trees' own leaf
values; skip_leaf_init (regression only) starts from the mean of y with no
tree contributing, and sets bias to that mean. X_val and y_val, given
together, only add validation metrics to the verbose lines.
)";

inline constexpr const char* kPredictDoc = R"(The raw output per row: bias plus each tree's head on its leaf (or its leaf value when the tree has no head); a logit for a classifier core.)";

// S' is symmetric, so beta . (S'x) equals (S' beta) . x, which gives w without changing the
// prediction.
inline constexpr const char* kSlopesDoc = R"(Every head rewritten per leaf as intercept + w . x in the original space.

Per tree a list of {"w", "intercept", "cover"} in leaf sequence order
(empty for a tree without a head), with w = S' beta; cached until the next
fit.
)";

inline constexpr const char* kExplainDoc = R"(The exact split of each prediction into an intercept and per-feature contributions.

Returns {"intercept" (N,), "contributions" (N, d), "feature_names",
"prediction" (N,)}; prediction = intercept + the row sums of the
contributions and equals `predict` to rounding.
)";

inline constexpr const char* kImportanceDoc = R"(Global importance per feature in the original space.

mode "slope" / "slope2": the cover-weighted |w| / w^2 of every leaf;
"contrib_abs" / "contrib_rms": the mean absolute / root mean square
contribution of explain_local on X (X required). Returns {"importance"
(normalised to sum 1 when the total is positive), "importance_raw",
"feature_names", "mode"}.
)";

// For example, E_g2 = 6, interaction = 3 and E_gr = 0.5 give var_f = 6 + 3 + 1 = 10.
inline constexpr const char* kMainInteractionDoc = R"(Binned main effects per feature and the interaction residual of the prediction.

Each feature's quantile bins (n_bins) average the prediction; g is the sum
of the centred bin means, r = f - mean(f) - g. Returns "main", "interaction",
"excess", "main_effects", "interaction_residual", "f_bar", "var_f", "E_g2",
"E_gr", "rho", "alpha", "eta2_main", "eta2_int", "feature_names";
var_f = E_g2 + interaction + 2 E_gr and eta2_main + eta2_int = 1 when
var_f > 0.
)";

// The cutoff is relative: with a largest eigenvalue of 4, those at or below 4e-12 count as null
// space, which keeps log(0) out of G_log.
inline constexpr const char* kTracesDoc = R"(Coupling graph from the logarithm of S', followed over K hops.

S' is symmetric positive semi-definite, so G_log = V diag(log mu) V^T over
the eigenvalues mu above 1e-12 times the largest, and 0 on the null space
(a feature on no split path leaves S' singular); it equals the principal
logarithm when S' is positive definite. A = |G_log| with a zero diagonal;
W = [A, A^2, ..., A^K], T_k = trace(A^k), E_k = ||A^k||_F^2, W_cumulative
= sum gamma^(k-1) A^k.
)";

// Eigenvalues run largest first here, the reverse of G_eigvals, so indices into the two do not
// match.
inline constexpr const char* kStretchAnalysisDoc = R"(The spectrum of S': eigvals (largest first), eigvecs, loadings, diag, E (E^T E = S'), feature_names, G.)";

inline constexpr const char* kFeatureImportanceDoc = R"(Deprecated: cover-weighted |slopes| in S'x space, per feature name.

Use importance_global(mode='slope') for importance in the original space.
)";

// Taking i < j lists each symmetric pair once and skips the diagonal: 4 features give 6 couplings
// before the cut.
inline constexpr const char* kOffDiagonalDoc = R"(The couplings G[i, j] (i < j) as (name_i, name_j, value), largest |value| first (stable), cut to top_k.)";

}  // namespace quorvel::models::directrs::core
