// Docstrings of the spectral diagnostics module (diagnostics.cpp only).
#pragma once

namespace quorvel::models::fusekernel::_impl::diagnostics {

// With five components kept, drop_first leaves four columns; with a single component nothing is
// dropped, so the embedding still has a column. fit has to come before transform, because the
// degrees and the eigenbasis it fixes are what later rows are scaled and projected with.
inline constexpr const char* kEmbedderDoc =
    "Degree-normalised Nystrom spectral embedding of a fitted FuseKernelModel's base kernel.\n\n"
    "The landmarks are support rows (n_landmarks drawn without replacement by default_rng(seed),\n"
    "sorted; every support row when there are no more than n_landmarks, or n_landmarks is None);\n"
    "their kernel is cut out of the model's K_ss_, and every other row enters through its kernel\n"
    "block against the landmarks, so no rows x rows affinity is formed. fit(X_ref) fixes the degree\n"
    "universe (a row's degree is its estimated total similarity to X_ref) and the normalised landmark\n"
    "eigenbasis, and returns the embedding of X_ref; transform(X) embeds any rows. An embedding has\n"
    "n_components_ - 1 columns when drop_first holds and more than one component is kept (else\n"
    "n_components_), rows of unit length except those too short to divide (kept as they are). The\n"
    "arithmetic is in the element type of the model's kernel (float32).";

// Degrees are totals against X_ref, so another choice of reference rows changes later embeddings
// even when the landmarks stay the same.
inline constexpr const char* kEmbedderFitDoc =
    "Choose the landmarks, fix the degree universe from X_ref and the eigenbasis; returns the\n"
    "embedding of X_ref (what transform(X_ref) gives afterwards). Sets lidx_, n_components_,\n"
    "Wpinv_s_, dL_isq_, U_ and sig_, in that order.";

// With batch 256, a matrix of 1000 rows takes four blocks, the last of 232 rows.
inline constexpr const char* kCrossDoc =
    "Kernel block between the rows of X and the support rows at positions lidx, (p, len(lidx)),\n"
    "computed `batch` rows at a time through model._block_to without gradient tracking; no rows\n"
    "give a 0 x len(lidx) float64 matrix.";

// Eight clusters ask for nine components by default when drop_first holds, so eight columns remain
// once the first is dropped; without drop_first, eight components give the same eight columns.
inline constexpr const char* kDiagnoseDoc =
    "Clusters the training rows in the geometry of the model's fitted kernel (SpectralEmbedder, then\n"
    "KMeans(n_clusters, random_state=seed, n_init=10)), assigns test rows to the nearest centroid and\n"
    "tabulates the model's metrics per cluster (columns train_* and, when both X_test and y_test are\n"
    "given, test_*; one row per cluster, then \"ALL\"). n_components None means n_clusters + 1 when\n"
    "drop_first holds, else n_clusters. Returns a DiagnosticsResult. An unfitted model is refused\n"
    "with an AssertionError; every other error reaches the caller.";

inline constexpr const char* kResultDoc =
    "The record of a spectral diagnosis: task, n_clusters, the per-cluster table, the training rows'\n"
    "cluster labels and, when test data was used, the test labels; the two embeddings. eigen_gap is\n"
    "kept for callers and filled by nothing here.";

// With train r2 values NaN, 0.2, 0.7 and 0.2 in table order and k = 2, the NaN row and the earlier
// of the two 0.2 rows come back.
inline constexpr const char* kWorstDoc =
    "The k weakest cluster rows of the table by the headline metric of the task (_primary) on\n"
    "`split` (train when the table has no such column): lowest r2 first, highest logloss first, NaN\n"
    "before anything; equal values keep table order; the \"ALL\" row is never returned.";

}  // namespace quorvel::models::fusekernel::_impl::diagnostics
