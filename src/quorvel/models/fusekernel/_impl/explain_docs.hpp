// Docstrings of quorvel.models.fusekernel._impl.explain (included by that
// module file only).
#pragma once

namespace quorvel::models::fusekernel::_impl::explain {

// Each text here is one string: adjacent literals are joined with nothing between them, so a line
// break or a space between two pieces has to be written inside the quotes. The constants are
// constexpr at namespace scope and so have internal linkage.
constexpr const char* kExplainerDoc =
    "Evidence-based local explanations of a fitted FuseKernelModel on its classic two-channel path.\n\n"
    "FuseExplainer(model, X_background=None, *, background_size=100, seed=0) snapshots the model's\n"
    "standardised support rows (Xs_std, float64), their labels (y_s_std standardised, y_s_orig in\n"
    "target units), m and p, the feature names x0 ... x<p-1>, the task of the rounded support labels\n"
    "(\"regression\", \"binary\" or \"multiclass\") with its classes, the tree back end's parsed forest\n"
    "(use_xgb) and the SHAP background: X_background (default: the raw support rows) as float64,\n"
    "cut to background_size distinct rows drawn by numpy's default_rng(seed) when it has more.\n"
    "The model is kept by reference and never changed.\n\n"
    "Raises AssertionError \"fit the model first\" for an unfitted model and the estimator's own\n"
    "NotImplementedError for a model fitted on the general path.";

// The return type follows the rank of the input, so by this text a 1 x p matrix gives a list of
// one record while the same row passed as 1-D gives the bare record.
constexpr const char* kExplainDoc =
    "Local explanations of X0: one FuseExplanation for a 1-D query row, a list (in row order) for a\n"
    "2-D matrix of queries. The kernel rows, the label influence and the SHAP values are computed\n"
    "once for all queries; top_k neighbour rows per record (None: all), SHAP and its rank\n"
    "comparison only when with_shap is true (shap_nsamples goes to Kernel SHAP unchanged).";

constexpr const char* kOneDoc =
    "The record of one query from its raw row, its tree and RBF rows over the support (None when the\n"
    "channel is off), the tree weight a, its fused kernel row, its label influence s, top_k and its\n"
    "SHAP values and base (None without SHAP).";

// The mix is linear in a: a tree entry of 0.8 and an RBF entry of 0.4 with a = 0.25 fuse to 0.25 *
// 0.8 + 0.75 * 0.4 = 0.5.
constexpr const char* kPartsDoc =
    "(C, R, a) for a q x p matrix of raw query rows: the tree co-membership rows (None without the\n"
    "tree channel), the RBF rows exp(-beta d) on standardised rows (None without the RBF channel),\n"
    "both q x m float32 on the host, and the tree weight a = sigmoid(rho_) (1.0 tree only, 0.0 RBF\n"
    "only). a * C + (1 - a) * R is the model's own fused kernel row.";

// For a symmetric K_ss_, the ridge prediction k^T (K + c I)^-1 y equals s^T y, so one solve per
// query shows how much each support label contributes. With lam_ = 0.01 the value added to the
// diagonal is 0.010001.
constexpr const char* kInfluenceDoc =
    "S (m x q, float32 on the host): column i solves (K_ss_ + (lam_ + 1e-06) I) s = K_xs[i], the exact\n"
    "label influence of each support row on query i's ridge prediction; one LU solve on the device.";

// The comparison matters exactly at a border: a value equal to its threshold goes right under x <
// threshold and left under x <= threshold. Precision matters too, as two doubles that differ can
// round to the same float32.
constexpr const char* kTreeUsageDoc =
    "Each feature's share of the splits on the query's root-to-leaf paths over all trees (a zero\n"
    "vector without a tree channel, leaves or splits). Every split is routed by its back end's own\n"
    "rule: XGBoost x < threshold in float32, LightGBM x <= threshold in double, CatBoost x <= border\n"
    "in float32 (any other back end: x < threshold in double); a missing value goes right.";

// Two limits apply in turn: a background_size of 300 can leave 300 rows in the snapshot, of which
// Kernel SHAP still sees at most 100.
constexpr const char* kShapDoc =
    "(values q x p, base) of Kernel SHAP on the model's predict against shap.sample of the\n"
    "background (at most 100 rows, random_state=seed). Kernel SHAP draws its coalitions from numpy's\n"
    "global generator: it is seeded with seed for the run and its state put back on every exit, so\n"
    "explanations repeat and the caller's stream is untouched. Kept as documented: any error (a\n"
    "missing shap included) gives (None, None) and leaves its repr in _shap_error.";

// With p of 3 or less, m equals p, both top sets hold every feature and overlap_geom is 1 whatever
// the values, so the share tells something from p = 4 on.
constexpr const char* kRankCompareDoc =
    "{m, rho_geom, rho_contrast, rho_hetero, overlap_geom}: m = min(3, p); the Spearman correlations\n"
    "of |phi| with R_j, |A_j^std| and B_j (0.0 where undefined, as for a constant vector) and the\n"
    "share of the m largest |phi| among the m largest R_j (equal values: the lower index first).";

constexpr const char* kInterpretDoc =
    "One line reading a comparison mapping: the mechanism of the largest signed correlation (None\n"
    "counts as -9, the first of equals wins) when it reaches 0.3, else the weak-alignment text.";

constexpr const char* kExplanationDoc =
    "The explanation of one query: the query row, the prediction (pred = pred_base + pred_corr) and\n"
    "the local-measure prediction pred_nw in target units, the task, the neighbourhood diagnostics\n"
    "(n_eff, entropy, w_max, delta_y, delta_x, tree_mass, rbf_mass), the top neighbours and the\n"
    "per-feature scores (pandas frames), the SHAP-versus-mechanism comparison, the local class\n"
    "probabilities (classification tasks), the SHAP base value and the feature names. Printing it\n"
    "shows summary().";

constexpr const char* kSummaryDoc =
    "The explanation as text: prediction, neighbourhood diagnostics, class probabilities, the first\n"
    "k neighbours, the k features of largest |R_j| and, when SHAP was compared with the mechanism,\n"
    "the rank agreement and its reading. Lines joined by \"\\n\", none after the last.";

}  // namespace quorvel::models::fusekernel::_impl::explain
