// Docstrings of quorvel.models.fusekernel._impl._skm.variational (VariationalMSSKM).
#pragma once

namespace quorvel::models::fusekernel::_impl::_skm::variational {

// Holds the help texts that define_variational attaches to the class and to fit. In the formula
// for q(u), the inducing values are u = L v with v drawn from N(m, S), which is why the code
// stores and penalises only m and S.
constexpr const char* kVariationalDoc =
    "Sparse variational Gaussian process on a learned spectral-mixture kernel.\n\n"
    "The front end (SpectralMixture), M inducing inputs Z_ and a whitened posterior\n"
    "q(u) = N(L m, L S L^T) (L = chol(K_ZZ), m = m_v_, S = L_S L_S^T from _LS) are trained together by\n"
    "the evidence lower bound in minibatches: a Gaussian likelihood with learned noise for regression,\n"
    "a Bernoulli likelihood with a logistic link (Gauss-Hermite quadrature) for binary classification.\n"
    "predict_dist gives a mean and a variance in target units, predict_proba_dist the class-1\n"
    "probability with its spread.\n\n"
    "Settings are keyword-only (task kept as task_arg, n_inducing as M; a fit on fewer rows lowers M).\n"
    "Not a scikit-learn estimator. fit seeds torch's global generator with seed and restores the\n"
    "caller's generator state when it returns or fails.";

// Repeats numbers and rules that the code sets elsewhere: the two-label check sits in
// encode_targets, min(batch, n) in train and the choice of log loss or RMSE in val_metric. A
// change there needs the same change in this text.
constexpr const char* kVariationalFitDoc =
    "Train on X, y by the evidence lower bound; returns self.\n\n"
    "Without X_val, 20% of the rows (stratified for classification) validate. Each epoch runs Adam over\n"
    "minibatches of min(batch, n) rows; the validation value (log loss, or RMSE in target units) drives\n"
    "early stopping after more than patience epochs without an improvement of more than 1e-06, and\n"
    "the best epoch's state is restored. Classification must have exactly two labels (ValueError).\n"
    "A constant regression target is kept with unit spread. Raises ValueError for epochs < 1 and\n"
    "RuntimeError when no epoch gives a finite validation value.";

}  // namespace quorvel::models::fusekernel::_impl::_skm::variational
