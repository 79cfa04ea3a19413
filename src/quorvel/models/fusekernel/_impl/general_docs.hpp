// Docstrings of quorvel.models.fusekernel._impl.general (included by
// general.cpp only).
#pragma once

namespace quorvel::models::fusekernel::_impl::general::docs {

// Holds the text Python shows for a kernel-fusion module: one string per function or channel
// class, plus one for the module. Read together they give the path of a fit: channels are built on
// the support, weight candidates are laid out, a selector picks weights and ridge, a classifier
// gets a temperature, and new rows are decoded from the cached support solution. The strings state
// formulas, floors and tie rules, so a change to an algorithm has to be matched by hand in its
// text.
inline constexpr const char* kModuleDoc =
    "The general fusion road of the fused-kernel model: kernel channels over raw rows, convex weight\n"
    "candidates, the weight-and-ridge selectors (query fold, marginal likelihood, exact leave-one-out,\n"
    "GCV and SURE) and the softmax temperature of a classifier.";

// With total 2 and 2 parts the order is (0, 2), (1, 1), (2, 0). The grid candidates follow this
// order, so a selector that keeps the first best score settles its ties by it.
inline constexpr const char* kCompositions =
    "Every composition of `total` into `parts` non-negative integer parts, as tuples, lazily and in\n"
    "ascending lexicographic order (first entry slowest): (0, ..., 0, total) first, (total, 0, ..., 0)\n"
    "last. `parts` must be at least 1 and `total` at least 0.";

inline constexpr const char* kSimplexGrid =
    "The points of the simplex grid of resolution `res` over C channels, lazily: each composition of\n"
    "`res` into C parts (in `_compositions` order) as a float64 array divided by `res`.";

// The cap bounds the number of grid points, which grows fast with r. For C = 3 the count is (r +
// 2)(r + 1) / 2, so a cap of 70 gives r = 10 with 66 points, since r = 11 would need 78. The floor
// of 2 wins over the cap: C = 3 with a cap of 3 still gives 6 points.
inline constexpr const char* kGridRes =
    "The largest resolution r whose simplex grid over C channels, comb(r + C - 1, C - 1) points, does\n"
    "not exceed `cap`, but never less than 2 (exact integer arithmetic). C must be at least 2.";

// For three channels at resolution 2 the list has 6 grid points, 3 vertices and the uniform
// vector, 10 in all. The vertices repeat grid points; a repeat with the same score cannot displace
// the earlier one where the winner must be strictly better.
inline constexpr const char* kWeightCandidates =
    "The ordered convex weight candidates for C channels (float64 arrays of length C, not\n"
    "de-duplicated): [1.0] for one channel; [1 - t, t] for t in linspace(0, 1, 21) for two; for three\n"
    "or more the simplex grid of resolution _grid_res(C, fusion_cap), then the C vertices in channel\n"
    "order, then the uniform vector.";

inline constexpr const char* kKrrQueryR2 =
    "Query R2 of the fused kernel ridge with weights `w` (cast to float32) and ridge `lam`:\n"
    "1 - SSE / SST of krr_solve(mix_n(blocks_ss, w), mix_n(blocks_qs, w), y_s, lam, I_ss) against y_q,\n"
    "in float32; constant query targets give -inf (or NaN for a perfect fit).";

// SST is the same for each pair on a given query fold, so R2 falls exactly as the squared error
// rises: with SST = 10, errors of 2 and 3 give 0.8 and 0.7. Ranking by the error therefore keeps
// the order and still works when SST is 0.
inline constexpr const char* kSelectQuery =
    "Grid over the simplex x lambda by query R2 (used by fit_method 'grid').\n\n"
    "Returns (weights, ridge): the winning candidate array itself and its grid value as a float; the\n"
    "first pair with the strictly best score wins, NaN never does. When the query targets have no\n"
    "spread (every R2 would be -inf or NaN) the pairs are ranked by their query sum of squared errors\n"
    "instead, the same order R2 gives whenever it is defined.";

inline constexpr const char* kSelectQueryClf =
    "Classification fusion: grid over the simplex x ridge by held-out query ACCURACY.\n"
    "The fused KRR decodes one-hot targets to per-class scores; the class is the argmax.\n\n"
    "Returns (weights, ridge); the first pair reaching the best accuracy wins.";

// The starting logits reproduce the initial weights, because softmax(log w) = w when w sums to 1.
// The floor 1e-6 keeps the log of a zero weight finite, so that channel can still gain weight.
inline constexpr const char* kSelectAdam =
    "Continuous fit of softmax weights + softplus ridge by query MSE (fit_method 'adam').\n\n"
    "Starts at log(max(init_w, 1e-6)) and the inverse softplus of max(init_lam, 1e-6), takes exactly\n"
    "`steps` Adam steps and returns the last iterate: (float32 host weights, ridge as a float).";

inline constexpr const char* kSelectNlml =
    "Channel weights (softmax of logits) and ridge (softplus + 1e-6) by Adam on the Gaussian negative\n"
    "log marginal likelihood of the support targets divided by n, in float64, starting from uniform\n"
    "weights and ridge 0.1. Each step factorises K(w) + (ridge + jitter) I with the jitter 1e-6, then\n"
    "tenfold up to 0.1; a step where all six fail raises RuntimeError chained to the last failure.\n"
    "Returns the last iterate: (float64 host weights, ridge as a float).";

inline constexpr const char* kSelectOof =
    "Channel weights and ridge by exact leave-one-out error on the support: one float64 eigen-\n"
    "decomposition of the fused kernel per weight candidate, every ridge of `lam_grid` scored in closed\n"
    "form by _loo_sweep. Returns (weights, ridge) of the strictly smallest error, [1, 0, ..., 0] and\n"
    "the first grid value when no candidate gives a number.";

// An eigenvalue of 1 with lam = 1 keeps 1 / (1 + 1), half of its coordinate. The floor on 1 - S_ii
// matters for rows the fit reproduces almost exactly, where the division would otherwise blow up.
inline constexpr const char* kLooSweep =
    "(mse, ridge): the smallest leave-one-out mean squared error over `lam_grid` of the kernel ridge\n"
    "with eigenvalues `theta`, eigenvectors `V` and Vty = V^T y, residuals (y - S y) / max(1 - S_ii,\n"
    "1e-6) with S = V diag(theta / (theta + lam)) V^T; (inf, None) when no ridge gives a number. `n`\n"
    "is not read: the sizes come from the tensors.";

// The noise estimate with n = 10, df = 4 and rss = 3 is 3 / max(10 - 4, 1) = 0.5; the 1 inside the
// max keeps the divisor positive when df comes close to n.
inline constexpr const char* kSelectGcvSure =
    "Channel weights and ridge by generalised cross-validation (criterion \"gcv\") or Stein's unbiased\n"
    "risk estimate (any other criterion) on the support, in float64 on the host: one eigen-\n"
    "decomposition per weight candidate, every ridge scored in closed form. \"sure\" without `sigma2`\n"
    "first estimates it as rss / max(n - df, 1), floored at 1e-8, from the GCV-best fit; a pilot that\n"
    "finds no finite GCV score raises ValueError. Returns (weights, ridge, noise variance), the last\n"
    "being `sigma2` as given unless it was estimated.";

// With rss = 3, df = 4 and n = 10, GCV is 0.3 / (0.6^2 + 1e-12), about 0.833, and SURE with sigma2
// = 0.5 is 0.3 + 0.4 - 0.5 = 0.2. The 1e-12 keeps GCV finite when df reaches n.
inline constexpr const char* kLamSweepGcvSure =
    "(score, ridge, {\"rss\", \"df\", \"n\"}) of the best ridge of the grid for one fused kernel with\n"
    "clamped eigenvalues `theta` and squared target coordinates `c2`: GCV (rss / n) / ((1 - df / n)^2\n"
    "+ 1e-12) for criterion \"gcv\", otherwise SURE rss / n + 2 sigma2 df / n - sigma2; (inf, None,\n"
    "None) when no ridge gives a number.";

// The scan runs from about 0.032 to 100. A coarse winner T0 = 3 is refined between 2 and 4.5, and
// since T0 itself is tried again first, refining cannot end with a larger loss.
inline constexpr const char* kFitTemperature =
    "Temperature that minimizes softmax NLL of `scores` (n, C) against class indices `yidx`.\n\n"
    "A coarse scan of logspace(-1.5, 2, 80), then T0 and 60 points from T0 / 1.5 to 1.5 T0; the first\n"
    "smallest loss wins. The loss is evaluated in float64, true-class probabilities clipped at 1e-12.";

inline constexpr const char* kBuildChannels =
    "The fusion channels of a general fit, in weight order: one fresh hard tree channel per entry of\n"
    "cfg.tree_depths (a regression back end of that depth fitted on the support rows; a classifier's\n"
    "trees regress on the class indices), else the model's own tree as \"tree\" when use_xgb; then\n"
    "\"rbf\" when use_rbf; then \"spectral\" (fitted on the support) when use_spectral. Only support\n"
    "rows (model.si) are seen.";

inline constexpr const char* kTreeChannel =
    "Fusion channel of a hard tree kernel: block(A_raw, B_raw) is the float32 share of trees in which\n"
    "two raw rows reach the same leaf seen on the support (unit diagonal on the support rows).";

inline constexpr const char* kRBFChannel =
    "Fusion channel of the Gaussian kernel exp(-exp(log_beta) |a - b|^2) on rows standardised by `xs`.";

inline constexpr const char* kSpectralChannel =
    "Fusion channel of a fitted spectral kernel: block(A_raw, B_raw) is sk.gram on the raw rows.";

inline constexpr const char* kFitGeneral =
    "Trains the general road on a model whose split fields are set (si, qi, y_s, I_ss, xs, tree,\n"
    "log_beta0; ys for regression; classes_, _yidx_ and _yq_idx_ for a classifier) and returns the\n"
    "model. Builds the channels on the support, one support block per channel, and hands the\n"
    "selector of the task and cfg.fit_method at most cfg.select_cap support and query rows (a draw\n"
    "of numpy's default_rng(cfg.seed), support first, each ascending); query blocks are built for\n"
    "the selected query rows only. A classifier is always selected by query accuracy. Then fuses\n"
    "K_ss_ on the full support, calibrates T_cal_ (classifier) and fits gamma_ (regression with\n"
    "residual_nw) on the whole query fold, 4096 rows at a time.\n\n"
    "Writes channels_, Xs_raw, gen_w_ (the selector's array), weights_ (channel name -> weight;\n"
    "channels sharing a name add up), lam_, sigma2_, K_ss_, T_cal_, gamma_, r_oof_, base_, then\n"
    "_general and _fitted. `_fitted` and `_general` are removed first, so a failure leaves a model\n"
    "that says \"call fit() first\".\n\n"
    "Memory: one n_s x n_s float32 block per channel during the fit and K_ss_ after it; the\n"
    "selectors see at most select_cap^2 entries per channel; the query fold is never held as one\n"
    "block.";

inline constexpr const char* kFusedBlock =
    "The fused kernel block K(X, support) under gen_w_: float32 (rows of X, n_s) on the model's\n"
    "device, each channel's block against Xs_raw mixed in channel order, 4096 rows of X at a time.";

inline constexpr const char* kGeneralScores =
    "(scores, K_xs): the ridge scores K_xs @ (K_ss_ + (lam_ + 1e-6) I)^-1 y_s from the model's\n"
    "cached support solution ((n, 1) for regression, (n, C) for a classifier) and the fused block.";

inline constexpr const char* kPredictGeneral =
    "Predictions of a model fitted on the general road: target values for regression (plus gamma_\n"
    "times the Nadaraya-Watson smoothing of r_oof_ when residual_nw is on and gamma_ is not 0), the\n"
    "label of the largest probability (the first on ties) for a classifier. Rows are decoded 4096\n"
    "at a time against the cached support solution.";

// Subtracting the row maximum leaves the softmax unchanged and keeps exp from overflowing: scores
// (1000, 999) become (0, -1), which gives about 0.73 and 0.27.
inline constexpr const char* kPredictProbaGeneral =
    "Class probabilities (n, C) in float32, columns in classes_ order: the softmax of the ridge\n"
    "scores divided by T_cal_ (by 1 when `calibrated` is false or T_cal_ is 0 or None), each row\n"
    "shifted by its maximum first. Rows are decoded 4096 at a time.";

}  // namespace quorvel::models::fusekernel::_impl::general::docs
