// Docstrings of quorvel.models.fusekernel._impl._skm.interpret
// (SpectralInterpreter, FanovaResult and the two module conveniences).
#pragma once

namespace quorvel::models::fusekernel::_impl::_skm::interpret {

// Adjacent literals are joined with nothing between them, so each line break has to be written as
// \n inside the quotes. A constexpr pointer at namespace scope has internal linkage, so several
// sources can include this header without clashing definitions.
constexpr const char* kModuleDoc =
    "Readings of a fitted spectral kernel machine straight from its learned kernel: ARD importance,\n"
    "metric interaction, interventional partial dependence and interaction surfaces, the per-bank split\n"
    "of the kernel-ridge prediction, a generalized functional ANOVA and their figures. Loads numpy\n"
    "only; torch and matplotlib are imported by the operations that need them.";

// The copied values stay as they were at construction while the interaction matrix and effects
// read the live model, so changing a model in place calls for a new reader.
constexpr const char* kInterpreterDoc =
    "Reader of a fitted MSSKM, VariationalMSSKM, or of an adapter presenting a fused model.\n\n"
    "The model must carry its spectral front end as ``smix_`` and answer ``predict`` (and\n"
    "``predict_proba`` when ``is_clf_`` is true). The relevance, amplitudes, frequencies and bank\n"
    "weights are copied once at construction; the interaction matrix and every effect read the\n"
    "bound front end and model when called. A front end in density mode is read through the\n"
    "frequencies of its quadrature atoms. Effects query the model only through\n"
    "``_response_batched``: at most ``batch`` rows per call, the swept rows built chunk by chunk,\n"
    "so neither the model's kernel block nor the sweep outgrows ``batch`` rows.";

// A wrong count is an error only for names the caller gives; on the model or scaler it just falls
// through to the next choice. The braces are literal text: d = 3 gives x0, x1, x2.
constexpr const char* kFeatureNamesDoc =
    "The d feature names: the given ones (as they are; a ValueError when their count is not d),\n"
    "else the model's or its scaler's ``feature_names_in_`` as text when it has d entries, else\n"
    "'x0' .. 'x{d-1}'.";

// With one bank, unit weight and amplitude, s = (2, 1) and omega = (1, 3), the raw values are 4
// and 9, normalised to about 0.31 and 0.69. The omitted constant would cancel in that division.
constexpr const char* kImportanceDoc =
    "ARD importance per feature (d,): s_j^2 sum_h w_h sum_k a_hjk^2 omega_hjk^2, the second moment of\n"
    "feature j's learned spectral measure times its squared relevance (the gradient energy of the\n"
    "embedding without the constant (2 pi)^2). Normalised to sum 1 when the total is positive.";

// Clearing comes first so that the diagonal cannot set the scale: with 8 on the diagonal and 2 off
// it, the pair scales to 1 instead of 0.25.
constexpr const char* kInteractionDoc =
    "Metric interaction (d, d): with the shared encoder W, the Frobenius norms of the 2K x 2K blocks\n"
    "of W^T W coupling two features; with the block-diagonal encoder only the diagonal (the norms\n"
    "of Wb_j Wb_j^T). ``zero_diagonal`` clears the diagonal before the optional scaling by the\n"
    "largest entry (an all-zero matrix is left as it is).";

// The intercept belongs to no bank and is added once, after the sum. For 10000 rows the blocks
// hold 4096, 4096 and 1808.
constexpr const char* kBankDoc =
    "Exact split of the kernel-ridge prediction over the H banks.\n\n"
    "Regression: (components (H, N) in target units, intercept y_mean_), components.sum(0) +\n"
    "intercept = predict(X) for a model decoded from dense coefficients. Classification:\n"
    "(components (H, N, C) of class scores, None). Needs ``coef_`` and ``emb_tr_`` (TypeError\n"
    "otherwise: VariationalMSSKM, the 'nystrom' and 'gram_primal' solvers, a fused adapter).\n"
    "Rows go through in blocks of 4096, so one block's N x n_train kernel exists at a time.";

// For example, 20000 rows with a batch of 4096 take five calls, the last with 3616 rows.
constexpr const char* kBatchedDoc =
    "The response of Z computed ``batch`` rows at a time into one float64 array; a batch that is\n"
    "not a positive whole number is refused before the model is asked.";

// Between grid values 2 and 4, a point at 2.5 gets weight 0.25, and a point at 5 reads the edge at
// 4. The zero weight for equal neighbours avoids 0/0.
constexpr const char* kBilinearDoc =
    "Bilinear reading of the surface Z (len(gx), len(gy)) at the points (px, py), edges held (no\n"
    "extrapolation). Where the two bracketing grid values are equal the weight is 0, and an axis of\n"
    "one value reads its one row, so constant features give finite values.";

// Centring averages over rows, not grid points: a curve of 0 and 2 at grid values 0 and 1, with
// rows at 0, 0, 0, 1, is lowered by 0.5, not 1.
constexpr const char* kMainEffectDoc =
    "Interventional main effect of one feature: (grid, effect), the mean response over the reference\n"
    "rows with the feature set to each grid value (default: n_grid points from the 2% to the 98%\n"
    "quantile). Centred, the curve read at the rows' own values averages to zero.";

// Subtracting the main effects leaves only what is not additive, so a response that is a sum of
// one-feature terms gives a zero surface.
constexpr const char* kInteractionEffectDoc =
    "Pure pairwise interaction surface: (gj, gk, surface), the joint partial dependence minus the\n"
    "grand mean and both centred main effects; centred, its bilinear reading at the reference rows'\n"
    "pairs averages to zero. ``grids`` takes exactly two sequences.";

// The cap limits features, not pairs: 4 features allow up to 6 surfaces.
constexpr const char* kFanovaDoc =
    "Generalized functional ANOVA of the model's responses on (at most ref_size of) the reference\n"
    "rows: grand mean, one penalised main effect per requested feature over its quantile bins, and\n"
    "purified pairwise surfaces among the max_interaction_features most ARD-important of them,\n"
    "fitted by backfitting; returns a FanovaResult whose variances balance exactly against the\n"
    "response variance (components + covariance + remainder). The subsample comes from a private\n"
    "RandomState(seed); numpy's global stream is untouched.";

// Because the arrays are shared, an in-place edit shows on both sides. Pair keys are ordered, so a
// lookup with the names swapped does not match.
constexpr const char* kResultDoc =
    "Functional-ANOVA record: f0, total_var, explained_var, covariance, remainder, main (name ->\n"
    "(centers, values, variance)) and interaction ((name_j, name_k) -> (centers_j, centers_k,\n"
    "surface, variance)). The arrays are shared with the producer, not copied.";

}  // namespace quorvel::models::fusekernel::_impl::_skm::interpret
