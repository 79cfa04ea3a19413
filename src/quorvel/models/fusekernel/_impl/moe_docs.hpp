// Docstrings of the spectral mixture of experts (moe.cpp only).
#pragma once

namespace quorvel::models::fusekernel::_impl::moe {

// Help text for a gated mixture of kernel ridge experts, kept as string constants and holding no
// executable code. Adjacent literals are joined with nothing added, so each line break must be
// written as \n. The texts describe one pipeline: kernel parts are built against the support rows,
// recombined into a weighted Gram matrix for each expert, optionally searched for hyperparameters,
// then solved for coefficients. Shapes, None cases and formulas recur across the strings, so a
// change to one has to be carried to the others.
inline constexpr const char* kMixtureDoc =
    "Calibrated soft Mixture-of-Experts over the base model's kernel.\n\n"
    "A gate gives each row soft memberships beta_g(x): a Gaussian mixture over the spectral embedding\n"
    "of the fitted kernel, started at the k-means centres of that embedding and temperature-calibrated.\n"
    "Each of the n_experts experts is a weighted Nystrom kernel ridge over the base model's tree and RBF\n"
    "channels with the support rows as landmarks, fitted on every training row weighted by its\n"
    "membership; a prediction is sum_g beta_g(x) f_g(x). With optimize_per_cluster each expert chooses\n"
    "its own channel weight, RBF precision and ridge on a membership-weighted held-out split (val_frac).\n"
    "The experts regress the base model's standardised target, classification labels included.\n\n"
    "Memory: the fit holds the training parts (two n x m float64 matrices, 16 m bytes a row: 96 KB at\n"
    "m = 6000, about 200,000 rows in 24 GiB) and the two m x m support parts; each expert's normal\n"
    "matrix is formed from them natively in blocks of rows, so no n x m kernel block is held.\n"
    "Prediction builds parts `batch` rows at a time. The base model must be fitted on the classic path.";

// The order is forced: k-means needs the embedding, the gate starts from its centres, and experts
// are weighted by the gate's memberships. A val_frac of 0 would leave no rows to score on, and 1
// none to train on.
inline constexpr const char* kMixtureFitDoc =
    "Fit the embedding, k-means, the gate and one expert per component on X, y; returns the mixture.\n"
    "A refit drops the previous fit first. Sets task_, classes_, embedder_, kmeans_, gate_, fit_ and\n"
    "_fitted. A base model fitted on the general path is refused (NotImplementedError), as is a val_frac\n"
    "outside (0, 1) when optimize_per_cluster is on.";

// D carries no RBF precision, so the same parts serve every (alpha, log_beta) candidate without
// being rebuilt.
inline constexpr const char* kPartsDoc =
    "(C, D) of the rows of X against the support, float64 (n, m): the tree co-membership through the\n"
    "base model's leaf codes and the squared standardised distance, `batch` rows at a time without\n"
    "gradient tracking; a part is None when its channel is off. X without rows is refused.";

// Setting the objective's gradient to zero gives A coef = b. Duplicate support rows make equal
// columns in K_nm and K_mm; the jitter on the diagonal keeps A from being singular then.
inline constexpr const char* kSolveDoc =
    "Coefficients minimising sum_i w_i (y_i - K_nm[i] coef)^2 + lam coef' K_mm coef + jitter |coef|^2:\n"
    "A = K_nm' diag(w) K_nm (formed natively by blocks of rows, exactly symmetric) + lam K_mm + jitter I,\n"
    "b = K_nm' (w * y), solved by LU (numpy.linalg.solve).";

// Sharing works because lam enters only through lam K_mm, added after the Gram matrix: 3 alphas, 4
// log_betas and 5 lams need 12 Gram builds for 60 solves. Candidate order decides ties.
inline constexpr const char* kSelectDoc =
    "(alpha, log_beta, lam) of least membership-weighted squared error on the held-out rows val_idx,\n"
    "each candidate trained on fit_idx with the same weights (alphas outermost, lams innermost; the\n"
    "first strictly best wins, the first candidate when none is finite). The Gram matrix of the fitting\n"
    "rows is formed once per (alpha, log_beta) and shared by every ridge.";

// Numbers in parentheses are decimal places. Alpha is left out with a single channel, where there
// is nothing to mix.
inline constexpr const char* kReportDoc =
    "Summary of the fitted mixture: task, n_experts, optimize_per_cluster, weight_mass (1 decimal),\n"
    "temperature (4); with optimize_per_cluster the per-expert alpha (3, both channels on), beta (4, RBF\n"
    "on) and lambda (4); the gate's calibration figures (4) when it was calibrated.";

// With alpha = 0.25, log_beta = 0, C = 1 and D = 2, the entry is 0.25 + 0.75 exp(-2), about 0.35.
inline constexpr const char* kGramDoc =
    "(K' diag(w) K, K' (w * y)) over rows (None: all) of the parts recombined at (alpha, log_beta),\n"
    "alpha C + (1 - alpha) exp(-exp(log_beta) D), C alone when D is None, the radial term alone when C\n"
    "is None. Formed natively in blocks of rows, threaded, with the GIL released; the Gram matrix is\n"
    "exactly symmetric and its value does not depend on the thread count.";

}  // namespace quorvel::models::fusekernel::_impl::moe
