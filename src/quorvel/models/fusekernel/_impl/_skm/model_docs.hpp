// Docstrings of quorvel.models.fusekernel._impl._skm.model (MSSKM).
#pragma once

namespace quorvel::models::fusekernel::_impl::_skm::model {

// Holds the help text for a spectral kernel model as compile-time string constants, one for the
// model as a whole and the rest for its fit, class-probability and transform calls. Adjacent
// literals join into one string with nothing added between them, so each line break must be
// written as \n. The pointers are constexpr at namespace scope and thus have internal linkage,
// which lets several source files include the header without duplicate definitions.
constexpr const char* kMsskmDoc =
    "Multi-scale spectral kernel machine for tabular regression and classification.\n\n"
    "The kernel K(x, x') = sum_h w_h k_h(phi_h(x), phi_h(x')) of a spectral front end\n"
    "(SpectralMixture, or GramMixture for kernel='gram') is learned end to end by the Gaussian-process\n"
    "negative log marginal likelihood on random row subsets (decoder='krr') or by the leave-one-out\n"
    "Nadaraya-Watson error (decoder='nw'), with early stopping on a validation fold. Predictions\n"
    "decode the trained kernel by kernel ridge at the learned noise (solver 'lanczos', 'matfree',\n"
    "'nystrom', or 'auto' by row count against n_dense; the Gram kernel takes its exact primal ridge)\n"
    "or by Nadaraya-Watson smoothing. Class probabilities are calibrated by a softmax temperature,\n"
    "and transform() maps rows into the kernel's Nystrom feature space.\n\n"
    "Settings are keyword-only and stored as given (task as task_arg); decoder, solver and spectral\n"
    "are checked at construction. Not a scikit-learn estimator: there is no get_params. Tensors are\n"
    "float64 on dev (device, else 'cuda' when available, else 'cpu'). fit seeds torch's global\n"
    "generator with seed and restores the caller's generator state when it returns or fails.";

// For example, n = 1000 with m_nlml = 300 gives m = 300 and 3 steps per epoch, while m_nlml >= n
// gives one step on all the rows. The text contains a bare percent sign, so pass it to
// printf-style functions as an argument, not as the format.
constexpr const char* kFitDoc =
    "Train the kernel on X, y and precompute the readout; returns self.\n\n"
    "Without X_val, 20% of the rows (stratified for classification) validate and y_val is ignored.\n"
    "task 'auto' classifies integer, boolean, object and text targets and float targets with at most\n"
    "20 distinct whole values. Each epoch takes max(1, n // m) steps on m = min(m_nlml, n) random rows\n"
    "and validates on a fixed m-row support subset; training stops after more than patience epochs\n"
    "without an improvement of more than 1e-06 and keeps the best epoch. A constant regression\n"
    "target is kept with unit spread (the model predicts the constant). Raises ValueError for\n"
    "epochs < 1 and RuntimeError when no epoch gives a finite validation value.";

// In the Nadaraya-Watson case, scores (-0.2, 0.3, 0.1) clip to (0, 0.3, 0.1) and normalise to (0,
// 0.75, 0.25).
constexpr const char* kPredictProbaDoc =
    "Class probabilities (n, C), columns in classes_ order.\n\n"
    "Kernel ridge: softmax of the scores at temperature T_cal_ (1 when calibrated is false).\n"
    "Nadaraya-Watson: the scores clipped at 0 and normalised per row. A regressor raises ValueError.";

// Ascending order puts the direction with the largest eigenvalue in the last column of the cached
// projection.
constexpr const char* kTransformDoc =
    "Rows mapped into the Nystrom feature space of the trained kernel, a float64 array (q, r).\n\n"
    "rank None uses the cached projector (nystrom_rank, eigen-directions in ascending order);\n"
    "an integer rank builds a projector of at most that many leading directions for this call.";

}  // namespace quorvel::models::fusekernel::_impl::_skm::model
