// Docstrings of quorvel.models.kernel_xgb.core (LeafKernelCore and the
// module's readers), kept apart so the module file reads as logic.
#pragma once

namespace quorvel::models::kernel_xgb::core::docs {

// Stores the Python help texts of the leaf-kernel engine as constant C strings, one per documented
// entry. Read in order they follow the data: leaves are read and a ridge fitted, shared-leaf
// counts become neighbour weights, the heads predict from those, and cohort gates scale a residual
// correction before the diagnostics judge the result. Adjacent literals join with nothing between
// them, so each line needs its own \n or the words run together. The texts quote limits and
// constants as plain words, so a change to the engine's numbers must be repeated here by hand.
inline constexpr const char* kModuleDoc =
    "The leaf-kernel engine over a fitted XGBoost ensemble.\n"
    "\n"
    "Two rows are similar in proportion to the number of trees in which they reach the same leaf.\n"
    "LeafKernelCore predicts on that kernel through five heads (_VALID_HEADS): the exact ensemble,\n"
    "the kernel-weighted average of the training labels or of the ensemble's training outputs, kernel\n"
    "ridge on the one-hot leaf basis, and the exact output plus a cluster-gated smooth of the training\n"
    "residuals fitted on validation rows.";

// The numeric settings are converted, so a kernel_topk of 50.0 is stored as 50. The width check
// matters because a row with the wrong number of columns would otherwise be routed to leaves
// without any error.
inline constexpr const char* kCore =
    "Leaf-kernel engine over a fitted XGBoost ensemble (or a wrapper holding it in `estimator`).\n"
    "\n"
    "The constructor stores the configuration (kernel_topk, n_clusters, nystrom_landmarks and\n"
    "random_state as int, kernel_rho, ridge_lambda, residual_gamma_max, gate_tmin and shrink_tau as\n"
    "float; base_model, classification and gate_mode unchanged) and sets the fitted state to None.\n"
    "Every operation that routes rows through the ensemble's apply first checks their column count\n"
    "against the ensemble's n_features_in_ (ValueError): XGBoost itself accepts any width.";

// With 1,000 rows and 6,400 leaves the row side means a 1,000-square system instead of a
// 6,400-square one. The two forms agree only for a positive ridge_lambda. At zero Z^T Z is
// singular from two trees on, since each tree's columns sum to the same vector of ones. A dense
// float64 matrix of side 30,000 already takes 7.2 GB.
inline constexpr const char* kFit =
    "Read the ensemble's leaves and fit the leaf basis, the base score and the kernel ridge; with\n"
    "X_val and y_val both given, fit the residual correction too. Returns the core.\n"
    "\n"
    "The ridge coefficients solve (Z^T Z + ridge_lambda I) beta = Z^T target in float64. With\n"
    "ridge_lambda > 0 the system is solved on its smaller side (over the rows as\n"
    "beta = Z^T (Z Z^T + lambda I)^-1 target when there are fewer rows than leaves, the same beta);\n"
    "when rows and leaves both exceed _DENSE_RIDGE_LIMIT (30,000), by conjugate gradients on the\n"
    "sparse Z to a relative residual of 1e-10, without a dense matrix. A lower Cholesky factorisation\n"
    "that finds the matrix not positive definite falls back to a general dense solve.";

// Since "gnw_label" is already a share, a caller turning classifier margins into probabilities
// must not pass it through the sigmoid as well.
inline constexpr const char* kPredict =
    "The head's prediction of X: one of _VALID_HEADS (default \"exact_gbdt\", the ensemble's raw\n"
    "output). Margins for a classifier except \"gnw_label\" (a weighted share of positive labels).";

// For scale, 10,000 queries against 100,000 training rows take 8 GB.
inline constexpr const char* kCounts =
    "(counts, leaf ids of X): counts[i, j] the number of trees in which query i and training row j\n"
    "share a leaf (float64). This holds the whole n_query x n_train matrix (8 bytes a cell); the\n"
    "neighbour heads never form it and go through _normalized_weights instead.";

// With 4 trees, shared counts of 4 and 2 give kvals 1.0 and 0.5; kernel_rho 2 makes them 1 and
// 0.25, and dividing by 1.25 gives weights 0.8 and 0.2. The 1e-12 keeps a row whose powers are all
// zero at zero weights instead of NaN.
inline constexpr const char* kWeights =
    "(idx, w) or, with return_aux, (idx, w, kvals), each n_query x k with k = min(kernel_topk,\n"
    "n_train): the training rows sharing the most leaves with each query (kernel value count / T,\n"
    "largest first, equal values in ascending row), and w = max(kvals, 0) ** kernel_rho divided by\n"
    "its row sum plus 1e-12. The training side is read from _leaf_idx_train at every call. Memory is\n"
    "the k neighbours per query plus one count per training row and thread: no query x training\n"
    "matrix is formed.";

inline constexpr const char* kResidualFit =
    "Fit the residual correction on validation rows: the training residuals, the global factor\n"
    "(least squares clipped to [0, 1] for a regressor, a log-loss grid for a classifier), the cohorts\n"
    "of the validation rows and the per-cohort gates (gate_mode \"defensive\", else adaptive).";

// The rank is capped by m because features on m landmarks have at most m singular vectors.
inline constexpr const char* kClusters =
    "Cohort label of each validation row: Nystrom features of the validation leaf kernel on\n"
    "min(nystrom_landmarks, n_val) landmarks drawn by RandomState(random_state), the leading\n"
    "min(n_clusters, m) left singular vectors row-normalised, KMeans into n_clusters (n_init 10).";

// A slope of 0.8 that passes the test, with n_g 30 and shrink_tau 20, gives 30 / 50 * 0.8 = 0.48.
// Small cohorts are pulled harder towards 0.
inline constexpr const char* kAdaptive =
    "Per-cohort factors of the adaptive gate: 0 unless the cohort's least-squares slope of e_val on\n"
    "q_val is positive with |t| >= gate_tmin, then n_g / (n_g + shrink_tau) times the slope clipped\n"
    "to [0, 1]. y_val and p_val_base are not read.";

// Zero is itself a candidate, so a finite winner is no worse on these rows than no correction. If
// q_val is all zero, every candidate ties and 0.0 is kept.
inline constexpr const char* kGrid =
    "The classifier's global factor: of `grid` values from 0 to residual_gamma_max, the one with the\n"
    "lowest validation log loss of sigmoid(logit(p_base) + gamma * q_val), the correction the\n"
    "residual head applies to the margin (q_val the kernel-smoothed training residual of each\n"
    "validation row); ties keep the smaller, and no finite loss gives 0.0.";

// The default is the reverse of the adaptive gate's: a cohort keeps its factor until there is
// evidence of harm. With gate_tmin 2, a t of -2.5 closes the gate and -1.5 leaves it open.
inline constexpr const char* kDefensive =
    "Per-cohort factors of the defensive gate: every cohort keeps _global_gamma unless the one-sided\n"
    "t statistic of its per-row loss improvement is below -gate_tmin (then 0.0); cohorts of fewer\n"
    "than 2 rows keep it.";

// Totals decide, not the nearest row: two rows of cohort 0 at 0.5 each beat one row of cohort 1 at
// 0.9.
inline constexpr const char* kAssign =
    "Cohort of each query: the 25 validation rows sharing the most leaves with it vote their kernel\n"
    "value for their cohort; the largest total wins, the lowest cohort on a tie (0 when no row\n"
    "shares a leaf). RuntimeError without a validation fit.";

// An exact output of 0.30, a factor of 0.5 and a mean residual of 0.12 give 0.36; a factor of 0
// leaves the exact output.
inline constexpr const char* kResidualHead =
    "The exact output plus the cohort's factor times the kernel-weighted mean training residual of\n"
    "the query's neighbours; without a validation fit, the exact output and a UserWarning.";

inline constexpr const char* kLedger =
    "The local evidence ledger of X: the exact predictions, each query's top-k neighbours (indices,\n"
    "weights, targets, fitted outputs, kernel values) and six diagnostics (neff, delta_y, delta_q,\n"
    "G_q, delta_K, C_cal), the feature names (x0, x1, ... when None) and X as float64.";

// Node ids also number the split nodes, so leaf ids have gaps: a single split has leaves 1 and 2
// and no entry for 0.
inline constexpr const char* kExtract =
    "Per tree (0 to the largest tree number among the leaf rows) a mapping of leaf node id to leaf\n"
    "value, from the booster's trees_to_dataframe; a repeated (tree, node) keeps the later value.";

// For the row 3, 5, 5, 1 and k = 2 the result is columns 1, 2 with values 5, 5.
inline constexpr const char* kTopk =
    "(idx, vals): per row of a dense matrix its min(k, columns) largest values and their columns,\n"
    "largest first, equal values in ascending column (NaN last); a selection per row, then a sort of\n"
    "the kept values.";

// The product of two such rows is the number of leaves they share, which links the ridge to the
// kernel. The map is per tree because leaf ids repeat between trees.
inline constexpr const char* kIndicator =
    "The one-hot leaf rows of leaf_idx as a float32 CSR matrix (n, total_cols): one 1 per tree, at\n"
    "leaf_to_col[t][leaf id]; a leaf id missing from its tree's map raises KeyError.";

// A feature with variance 4 and neighbour dispersion 1 scores 1 - 0.25 = 0.75 before normalising;
// one with dispersion 4 scores 0.
inline constexpr const char* kImportance =
    "Kernel-weighted feature importance of the query rows X: {'feature_names', 'importance'}. Per\n"
    "feature, the mean over queries of the weighted squared distance of its neighbours' values from\n"
    "the query's, over the feature's training variance, clipped to [0, 1]; importance = 1 minus that,\n"
    "normalised to sum to 1 (all 0 when every feature disperses as much as it varies). Names default\n"
    "to x0, x1, ...; given names are returned as a list. The neighbour features are gathered in\n"
    "blocks of query rows of at most about 256 MB.";

// Two weights of 0.5 give a neff of 2, and a single weight of 1 gives 1.
inline constexpr const char* kNeighbors =
    "The neighbour record of row sample_index of X: its neighbours' indices, weights, labels, fitted\n"
    "outputs and kernel values (by descending kernel value), the exact output for the row (a margin\n"
    "for a classifier) and neff = 1 / (sum of squared weights + 1e-12). A negative index counts from\n"
    "the end; one past the rows raises IndexError.";

// Z^T Z and Z Z^T share their nonzero eigenvalues, so the smaller one suffices. Eigenvalues 9 and
// 1 with ridge_lambda 1 give df_lambda 0.9 + 0.5 = 1.4.
inline constexpr const char* kNominate =
    "Validation error of each head on (X_val, y_val) (mean squared error; for a classifier the mean\n"
    "log loss clipped at 1e-6) in the order exact_gbdt, gnw_label, gnw_leaf, krr, then residual_gnw\n"
    "after a validation fit; a failing gnw_label, gnw_leaf or krr scores NaN. The recommended head\n"
    "is the first with the smallest error (NaN never wins). Beside them: B_R and V_R, the mean\n"
    "within-leaf variances of the training outputs and residuals in the first tree's leaves of two\n"
    "rows or more; df_lambda = sum of l / (l + ridge_lambda) and C_m = share of the ten largest in\n"
    "the total, over the eigenvalues l of the leaf Gram matrix, computed in float64 on the smaller of\n"
    "Z^T Z and Z Z^T. When both sides exceed _DENSE_RIDGE_LIMIT, C_m takes its ten largest from\n"
    "Lanczos and df_lambda is a stochastic trace estimate (30 probes of a RandomState(random_state),\n"
    "conjugate gradients; NaN when ridge_lambda <= 0).";

// A cluster of 25 out of 100 rows with L_g 0.6 against a mean loss of 0.4 gets W_g = 1.5 * 0.5 =
// 0.75, so size counts as well as loss. Writing into the returned cluster_labels or X_val changes
// the core itself.
inline constexpr const char* kWeakness =
    "Where the exact model does worst on the validation rows. cluster_table: per non-empty cluster\n"
    "its size n_g, mean loss L_g (absolute error; log loss clipped at 1e-6 for a classifier), mean\n"
    "residual bias_g and W_g = L_g / max(mean loss, 1e-12) * sqrt(n_g / n_val), by W_g descending;\n"
    "weak_cluster, the first cluster of it; js_table: per feature the Jensen-Shannon divergence of its\n"
    "values inside and outside the weak cluster over n_bins quantile bins of the outside values,\n"
    "the two means and Cohen's d, by js descending and cut to top_features rows. Ties keep the lower\n"
    "cluster or feature first. When the weak cluster holds every validation row, js, mean_out and\n"
    "cohen_d are NaN. cluster_labels and X_val are the core's own arrays. RuntimeError without a\n"
    "validation fit; ValueError for n_bins < 1 or top_features < 0.";

}  // namespace quorvel::models::kernel_xgb::core::docs
