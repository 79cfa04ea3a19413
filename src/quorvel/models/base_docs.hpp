// Help texts of quorvel.models.base, kept apart from the logic; only
// base.cpp includes this file.
#pragma once

namespace quorvel::models::base::docs {

// Holds the Python help texts that the class builders attach to the model bases, one constant per
// class or documented method. The two reset texts serve both the regressor and the classifier, so
// their wording has to fit either. Adjacent literals are joined without a separator, so each line
// of a text needs its own newline escape. The texts promise behaviour that is implemented in the
// builders and their helpers, and a change there has to be repeated here.
inline constexpr const char* kModelBase =
    "The base of every model of the package.\n"
    "\n"
    "It gives a model its display name (``name``: the name given, else the class\n"
    "name), its version (always 1), the shared check of fit inputs that the\n"
    "built-in families call first in ``fit`` (``_validate_fit_inputs``), and\n"
    "whole-object files (``save`` and ``load``, written and read with dill).\n"
    "A concrete model declares its parameters in its own constructor.";

inline constexpr const char* kValidateFitInputs =
    "Check and normalise the inputs of fit.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : array-like of shape (n_samples, n_features)\n"
    "    Feature matrix, checked by scikit-learn's estimator validator.\n"
    "y : array-like of shape (n_samples,)\n"
    "    Targets. A classifier's labels are coded 0.0 / 1.0 (1.0 for the label\n"
    "    that sorts last) and recorded in ``classes_``; a classifier target with\n"
    "    more than two labels is refused. A regressor's target becomes numeric.\n"
    "sample_weight : array-like of shape (n_samples,) or None\n"
    "    None gives equal weights; other weights are flattened and rescaled to\n"
    "    sum to n_samples, so their sum must be finite and non-zero.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "X, y, sample_weight : the validated matrix, y flattened to one dimension\n"
    "    and the weights as a one-dimensional float array.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a weight vector whose sum is zero or not finite, a classifier target\n"
    "    with more than two labels, and whatever the validator refuses.";

// Calibration and conformal state need no separate handling, because they are ordinary attributes
// of the instance and the instance is dumped whole.
inline constexpr const char* kSave =
    "Write the whole model, fitted, calibration and conformal state included, to a\n"
    "file as one dill stream.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "file_name : str\n"
    "    Path of the file; it is created or truncated.";

// Callers have to keep the return value: a bare model.load(path) leaves model as it was.
inline constexpr const char* kLoad =
    "Read a model written by ``save``.\n"
    "\n"
    "The model this is called on is not changed: the stored object is returned.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "file_name : str\n"
    "    Path of the file.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "model : the object the file holds.";

// The fit of a family should also record n_features_in_, because predict compares the width of X
// with it and skips that comparison when it is absent.
inline constexpr const char* kRegressor =
    "The base of every regression model.\n"
    "\n"
    "A family supplies ``fit`` and ``_predict(X)``; this base gives ``predict`` and\n"
    "split-conformal prediction intervals (``calibrate_interval``,\n"
    "``predict_interval``, ``reset_calibrate_interval``).";

// The order of the columns is part of the hook's contract. Calibration, prediction sets and the
// two-class decision score read column 1 by position, so a hook that put the positive class first
// would reverse their meaning.
inline constexpr const char* kClassifier =
    "The base of every (binary) classification model.\n"
    "\n"
    "A family supplies ``fit``, ``_predict_proba(X)`` (one column per entry of\n"
    "``classes_``, column 1 the positive class) and ``classes_``; this base gives\n"
    "``predict_proba``, ``predict``, ``decision_function``, probability\n"
    "calibration (``calibrate_proba``, ``reset_calibrate_proba``) and conformal\n"
    "prediction sets (``calibrate_interval``, ``predict_interval``,\n"
    "``reset_calibrate_interval``).";

// The reset stores None, which the guard in predict_interval treats like a missing attribute. The
// probability calibrator is not affected.
inline constexpr const char* kResetInterval =
    "Forget the conformal calibration: ``predict_interval`` raises until\n"
    "``calibrate_interval`` runs again. Does nothing on a model never calibrated.";

// The interval state is kept, so a threshold computed from calibrated probabilities stays in use
// until calibrate_interval runs again.
inline constexpr const char* kResetProba =
    "Forget the probability calibrator, so that predictions use the raw\n"
    "probabilities. Does nothing on a model never calibrated.";

// With the default alpha of 0.1 the two quantile models sit at 0.05 and 0.95. The seed is a fixed
// random_state of 0 passed by the method, so callers have no argument to change it.
inline constexpr const char* kRegressorCalibrateInterval =
    "Fit split-conformal prediction intervals on held-out rows.\n"
    "\n"
    "Half of the rows train a lower and an upper quantile model of the residuals\n"
    "(boosted trees at alpha/2 and 1 - alpha/2); the other half gives the conformal\n"
    "correction applied outside that band. The split and the trees are seeded, so\n"
    "the same data give the same intervals.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "    Held-out feature matrix (rows are selected by position).\n"
    "y : np.ndarray of shape (n_samples,)\n"
    "    Their targets.\n"
    "alpha : float, default=0.1\n"
    "    Expected miscoverage of the intervals.\n"
    "max_depth : int, default=5\n"
    "    Depth of the quantile boosted trees.";

// Column 0 is the prediction plus the lower residual quantile minus the correction; column 1 is
// the prediction plus the upper quantile plus the correction.
inline constexpr const char* kRegressorPredictInterval =
    "Conformal prediction intervals.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray of shape (n_samples, 2): the lower and the upper bound of each row.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When ``calibrate_interval`` has not run (or was reset).";

// Unchanged describes the result only: an unfitted model, or an X of another width than the
// recorded one, is refused before the hook runs.
inline constexpr const char* kRegressorPredict = "Predictions of the model: the family's ``_predict(X)``, unchanged.";

inline constexpr const char* kClassifierCalibrateInterval =
    "Fit conformal prediction sets on held-out rows.\n"
    "\n"
    "The threshold ``quantile_`` is the (1 - alpha) quantile of |y - p| over the\n"
    "rows, p being the positive-class probability that ``predict_proba`` gives now\n"
    "(calibrated when a calibrator is set).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "y : np.ndarray of shape (n_samples,)\n"
    "    The labels as the numbers 0 and 1.\n"
    "alpha : float, default=0.1\n"
    "    Expected miscoverage of the sets.";

inline constexpr const char* kClassifierPredictInterval =
    "Conformal prediction sets.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray of n sets: each holds 0 (the negative class) when p <= quantile_\n"
    "and 1 (the positive class) when 1 - p <= quantile_; the members are column\n"
    "indices, not entries of ``classes_``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When ``calibrate_interval`` has not run (or was reset).";

// Isotonic regression fits the values of y themselves, hence the 0 and 1, whereas logistic
// regression accepts other label pairs. Any other method name raises ValueError.
inline constexpr const char* kCalibrateProba =
    "Calibrate the predicted probabilities on held-out rows.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "y : np.ndarray of shape (n_samples,)\n"
    "    The labels of X's rows (the isotonic method needs them as 0 and 1).\n"
    "sample_weight : np.ndarray of shape (n_samples,), default=None\n"
    "    Passed to the calibrator's fit.\n"
    "method : {'sigmoid', 'isotonic'}, default='sigmoid'\n"
    "    A logistic regression on the raw positive-class probability, or an\n"
    "    isotonic regression of it (clipped to the range seen here).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "self\n"
    "    The model. A failing fit keeps the previous calibrator.";

// The two columns are rebuilt as 1 - c and c from the calibrated value, whereas raw probabilities
// keep the columns of the family's hook.
inline constexpr const char* kPredictProba =
    "Class probabilities, one column per entry of ``classes_``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "calibration : bool, default=True\n"
    "    Apply the probability calibrator when one is set; calibrated\n"
    "    probabilities always have two columns.";

// A row of 0.5, 0.5 gives the first entry of classes_. Calibration can change a label: a positive
// probability that moves from 0.4 to 0.6 switches the answer to the second entry.
inline constexpr const char* kPredict =
    "Predicted labels: for each row, the entry of ``classes_`` with the highest\n"
    "probability (the first on a tie).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "calibration : bool, default=True\n"
    "    Use calibrated probabilities when a calibrator is set.";

// For two classes a score above zero favours the second entry of classes_. A score of exactly zero
// means p = 0.5, where predict returns the first entry.
inline constexpr const char* kDecisionFunction =
    "Decision scores derived from the probabilities (clipped into\n"
    "[1e-07, 0.9999999]): the log-odds of the positive class, shape (n_samples,),\n"
    "for two classes; centred log-probabilities, shape (n_samples, n_classes),\n"
    "for more.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "calibration : bool, default=True\n"
    "    Use calibrated probabilities when a calibrator is set.";

}  // namespace quorvel::models::base::docs
