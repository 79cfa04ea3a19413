// Docstrings of quorvel.models.directrs.icl_moe_api.
#pragma once

namespace quorvel::models::directrs::icl_moe_api {

// run_analysis fetches `iviz` from the module by name on every call, so the name given here has to
// stay the one the module body binds with m.set.
inline constexpr const char* kModuleDoc = R"(The public in-context mixture-of-experts estimators.

Each is fitted over a DirectRS estimator that is already fitted
(`directrs_model`); the charts come from
`quorvel.models.directrs.icl_moe_visualize`, here `iviz`.
)";

// X stays out of `inputs` because no row of the analyses table lists it there, although every row
// passes it to the core. None stays None since `inputs` takes the arguments as the caller gave
// them.
inline constexpr const char* kMixinDoc = R"(The interpretation methods of the mixture-of-experts estimators.

Each runs one analysis of the fitted core (`_icl_core`) and returns a
ValidationResult whose value is the core's record itself (all rows of X),
with a table and the charts of `iviz`; X is never recorded in `inputs`,
and a feature_names of None stays None there. Nothing is caught.
)";

// The core is called without sample_index and explains all rows; local_table then picks the one
// shown. With 10 rows, -1 shows row 9, and a row out of range fails in the table, before any chart
// is drawn.
inline constexpr const char* kLocalDoc = R"(Additive decomposition of every row of X (key "icl_moe_local").

The table ("Name", "Effect") and the chart show row sample_index; a
negative index counts from the last row. Fewer names than features fail
in the table.
)";

// "Importance" is the record's normalised "importance", not "importance_raw": raw values of 3 and
// 1 appear as 0.75 and 0.25.
inline constexpr const char* kImportanceDoc = R"(Global importance from the local contributions on X (key "icl_moe_importance").

mode is "contrib_abs" (mean absolute contribution) or "contrib_rms" (root
mean square); the table has the columns "Name" and "Importance".
)";

// The table's labels come from neighbor_indices, the chart's from positions in the record. The
// nearest neighbour, if it is training row 17, is therefore "n17" in the table and "n0" in the
// weight bars.
inline constexpr const char* kNeighborDoc = R"(The neighbours that gate row sample_index of X (key "icl_moe_neighbors").

The table ("Neighbor", "Weight", "Target") labels each neighbour "n" and its
training row, nearest first; the charts are "weight_bar" and
"neighbor_scatter".
)";

// Three leaf weights give "leaf_0" to "leaf_2". The chart sorts its bars by weight but keeps these
// positions as labels, so a label means the same leaf in both.
inline constexpr const char* kLeafGatingDoc = R"(The leaf experts of tree tree_index at row sample_index of X (key "icl_moe_leaf_gating").

The table ("Leaf", "Weight", "Prediction", "Cover") labels the leaves
"leaf_0", "leaf_1", ... by their position in the tree; the variants
"leaf_expert" and "hierarchical" only.
)";

// The defaults repeat the parameter string in estimator() and must change together with it.
// Settings are read from the attributes when fit runs, so setting one on a fitted estimator has no
// effect until the next fit.
inline constexpr const char* kRegressorDoc = R"(Mixture of experts gated by the k nearest training rows in the stretch embedding S'x of a fitted DirectRS model.
)"
    R"(
Parameters
----------
directrs_model : fitted QvDirectRSRegressor or QvDirectRSClassifier
    Kept by reference; each fit reads its current core. A clone holds an
    unfitted clone of it (fit that first).
name : str, default=None
    "ICL-MoE" when empty or None.
variant : {"point_expert", "local_linear", "leaf_expert", "hierarchical"}, default="hierarchical"
    The expert: softmax-weighted neighbour targets, a weighted local ridge,
    the trees' routed linear leaves, or leaves plus a local ridge on their
    residuals.
k : int, default=50
    Neighbours per query (1 to the number of training rows).
tau : float, default=1.0
    Softmax temperature of the gate (positive).
ridge_lambda : float, default=1.0
    Penalty of the local ridge, intercept included.
top_m : int, default=5
    Shown in the verbose summary only.

Settings are checked when fit builds the core. sample_weight is accepted
and has no effect.
)";

// A core output of 0 gives (0.5, 0.5), and one of 2 gives about (0.119, 0.881). A non-classifier
// is refused before a core is built, because a regressor's outputs passed through the logistic
// function would be no probabilities.
inline constexpr const char* kClassifierDoc = R"(Binary mixture of experts in the logit space of a fitted DirectRS classifier.

Parameters as QvDirectRSICLRegressor ("ICL-MoE-Cls" when name is empty or
None). The core's targets are the DirectRS classifier's logits for the
training rows, so fit refuses a directrs_model that is no classifier; predict_proba
is (1 - p, p), p the logistic function of the core's output. sample_weight is
accepted and has no effect.

The model learns the DirectRS classifier's logits, not the labels: with the
default variant ("hierarchical") its probabilities reproduce the DirectRS
model's own to rounding, by design. A clone shares directrs_model (it is kept
by reference, fitted).
)";

// The old core goes before the inputs are even validated, so a bad X also leaves the estimator
// unfitted, and predictions then raise NotFittedError until a fit succeeds.
inline constexpr const char* kFitDoc = R"(Builds and fits a new ICLMoECore over directrs_model's current core; returns self.

The previous core is dropped first and the new one kept only when its fit
succeeds. A refit of directrs_model reaches this model only at its own
next fit. verbose prints the core's progress lines.
)";

}  // namespace quorvel::models::directrs::icl_moe_api
