// Docstrings of quorvel.models.fusekernel._impl.model, kept apart so the
// module file reads as logic.
#pragma once

namespace quorvel::models::fusekernel::_impl::model {

// Adjacent literals join with nothing between them, so the newline escape at the end of a line is
// what separates it from the next, and the last literal leaves it out. On the memory note: at n_s
// = 20,000 one n_s x n_s float32 block takes 20,000^2 x 4 bytes = 1.6 GB, while a 4096 x n_s
// prediction block takes about 0.33 GB.
inline constexpr const char* kModelDoc =
    "Kernel ridge regression on a fixed support set of training rows, with the kernel a convex\n"
    "mixture of a tree co-membership channel and an RBF channel (or one of them), chosen on a\n"
    "held-out query set, plus an optional Nadaraya-Watson correction by the base's out-of-fold\n"
    "residuals. Classification and multi-channel configurations use the general path.\n\n"
    "FuseKernelModel(config=None, **kwargs): the FuseConfig given (keywords then ignored) or one\n"
    "built from the keywords. The device is \"cuda\" when available at construction, else \"cpu\".\n\n"
    "Memory: prediction and variance build kernel blocks of at most 4096 x n_s float32 entries;\n"
    "the fitted state holds n_s x n_s float32 blocks, so support_cap above ~20,000 does not fit\n"
    "24 GiB.";

// Worked split: with n = 1000, query_frac = 0.2 and support_cap = 500, the permutation's first 200
// rows are the query fold, the next 500 the support, and the last 300 shape the standardisation
// alone. Under "auto" a float target holding just 0.0, 1.0 and 2.0 counts as classes, so
// regressing it takes an explicit cfg.task.
inline constexpr const char* kFitDoc =
    "Fits the model on X (n x d, anything numpy turns into float64) and y (one target or label\n"
    "per row, flat or one column) and returns it.\n\n"
    "The task follows cfg.task; \"auto\" classifies integer, boolean, text and object targets, and\n"
    "float targets with at most 20 distinct whole values. Features are standardised on all n\n"
    "rows; a seeded permutation (cfg.seed) puts round(n * query_frac) rows (at least 1) in the\n"
    "query fold and the next support_cap rows in the support; rows past the cap take part in\n"
    "the standardisation only. The boosted trees train on the raw support rows (a classifier on\n"
    "the support's classes numbered 0, 1, ... in label order). Regression with fit_method \"grid\" or\n"
    "\"adam\", no spectral channel and no tree depths takes the classic road: tree and RBF\n"
    "channels mixed by a weight, bandwidth and ridge chosen on the query fold, with the residual\n"
    "correction when residual_nw is on. Every other fit, every classifier included, takes the\n"
    "general road (module general, fit_general); a classifier selects by query accuracy whatever\n"
    "fit_method says.\n\n"
    "The fit seeds torch's and numpy's global generators with cfg.seed and puts the caller's\n"
    "states back on every exit. A refit drops the previous fitted state first, so a fit that\n"
    "fails midway leaves an unfitted model. Refused before anything changes: y with several\n"
    "columns, y not of X's length, and sizes that leave no support row.\n\n"
    "Memory: the support holds n_s x n_s float32 blocks (n_s <= support_cap); the classic road\n"
    "also keeps about four nq x n_s float32 query blocks, twice that under \"adam\", and the query\n"
    "fold is not capped: at the default cap that fits 24 GiB up to about n = 500,000 rows for\n"
    "\"grid\" and 250,000 for \"adam\".";

// With both channels on, rho = 0 mixes them half and half. The mixture of experts reads
// sigmoid(rho_) as the weight of the tree channel, so a change to this parametrisation has to be
// carried over there.
inline constexpr const char* kKernelBuilderDoc =
    "The kernel builder build_K(rho, log_beta) -> (K_ss, K_qs) of the searches over the support and\n"
    "query rows: the tree blocks (recomputed from a trainable tree, else _cached_C) and the RBF\n"
    "blocks rbf(D, log_beta), mixed by sigmoid(rho) as cfg.use_xgb / cfg.use_rbf say. It records\n"
    "gradients when its caller does and caches nothing.";

// The chunks of tensor_split differ by at most one row: 10 rows in 3 folds give 4, 3 and 3.
// Drawing from a generator of its own leaves torch's global random state where it was.
inline constexpr const char* kOofDoc =
    "Out-of-fold residuals y_s - prediction from the other folds, shaped like y_s. The folds are\n"
    "torch.randperm(n) under a generator seeded with cfg.seed + 1, split into cfg.oof_folds\n"
    "chunks as torch.tensor_split does; each fold solves (K_tt + (lam + 1e-06) I) sol = y_t.";

// The 1e-06 comes on top of lam_, and the latent variance below inverts the same matrix; the mean
// and the variance describe one posterior as long as both use the same sum.
inline constexpr const char* kSupportCoefDoc =
    "(K_ss_ + (lam_ + 1e-06) I)^-1 y_s, solved once per fitted state: cached with the K_ss_ and y_s\n"
    "objects and lam_ it was solved for, and solved again when any of them changes.";

// For example, 10,000 rows are predicted in blocks of 4096, 4096 and 1808.
inline constexpr const char* kPredictDoc =
    "Predictions in target units (class labels for a classifier), a flat array. Rows are taken in\n"
    "blocks of 4096, each K(X_block, support) @ the cached support solution (plus gamma_ times the\n"
    "Nadaraya-Watson smoothing of r_oof_ when residual_nw is on and gamma_ is not 0). With\n"
    "return_std, (predictions, predictive standard deviations) of predict_dist (regression only).";

inline constexpr const char* kLatentVarDoc =
    "Latent posterior variance 1 - k^T (K_ss_ + (lam_ + 1e-06) I)^-1 k per row (clamped at 0),\n"
    "float64, kernel blocks built `batch` rows at a time. The prior variance is 1, the unit\n"
    "diagonal of the hard channels; a soft tree on the classic path raises NotImplementedError.";

// Worked case: a latent variance of 0.2, lam_ = 0.1 and a target scale of 2 give var = 0.3 * 4 =
// 1.2, a standard deviation of about 1.095.
inline constexpr const char* kPredictDistDoc =
    "(mean, var) in target units: var = (latent variance + lam_) * scale^2 of the target. `_mean`\n"
    "is returned as the mean when given (predict is not called). Regression only.";

inline constexpr const char* kReportDoc =
    "The configuration and the selected parameters: ten keys for the general path (\"path\":\n"
    "\"general\"), thirteen for the classic path, and \"axis_alignment\" last for a trainable soft\n"
    "tree. A model that was never fitted fails with \"call fit() first\".";

}  // namespace quorvel::models::fusekernel::_impl::model
