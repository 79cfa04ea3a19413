// Docstrings of quorvel.models.kernel_xgb.api (the leaf-kernel estimators
// and their interpretation mixin), kept apart so the module file reads as
// logic.
#pragma once

namespace quorvel::models::kernel_xgb::api::docs {

// Holds the Python help text of the two leaf-kernel estimators as constexpr string literals;
// nothing executes here. The texts describe behaviour that LeafKernelCore in core.cpp carries out,
// such as the head names, the clipping and the validation fit, so a change there has to be
// mirrored here by hand. Adjacent literals are joined by the language, which is why a line of help
// output needs its own \n.
inline constexpr const char* kModuleDoc =
    "QvGBDTKernelRegressor and QvGBDTKernelClassifier: a fitted XGBoost ensemble reused as a learned\n"
    "similarity, two rows being close when they fall into the same leaves.\n"
    "\n"
    "Every interpretation method returns a ValidationResult (draw it with plot(), raw numbers in\n"
    "value). The default head \"exact_gbdt\" reproduces the ensemble's own prediction exactly; the\n"
    "others (\"gnw_label\", \"gnw_leaf\", \"krr\", \"residual_gnw\") are chosen with the `head`\n"
    "argument of predict and predict_proba.";

// In the core, gate_tmin is read by both gate rules but shrink_tau only by the adaptive one, and
// random_state seeds the landmark draw, the k-means and the trace probes. kernel_topk is capped at
// the number of training rows.
inline constexpr const char* kParamsDoc =
    "Parameters\n"
    "----------\n"
    "base_model : XGBoost estimator or QvXGBRegressor / QvXGBClassifier\n"
    "    The fitted ensemble; never trained or changed here, and kept by reference by a clone.\n"
    "name : str, default=None\n"
    "    None or \"\" gives \"GBDTKernel\" (regressor) or \"GBDTKernel-Cls\" (classifier).\n"
    "kernel_topk : int, default=200\n"
    "    Training neighbours kept per query by the neighbour heads.\n"
    "kernel_rho : float, default=1.0\n"
    "    Exponent of the kept kernel values before their weights are normalised.\n"
    "ridge_lambda : float, default=1.0\n"
    "    Ridge penalty of the \"krr\" head on the one-hot leaf basis.\n"
    "n_clusters : int, default=8\n"
    "    Cohorts of the validation rows in the gated residual correction.\n"
    "gate_mode : str, default=\"defensive\"\n"
    "    \"defensive\" gates; any other value the adaptive gates.\n"
    "nystrom_landmarks : int, default=300\n"
    "residual_gamma_max : float, default=1.5\n"
    "    Upper end of the classifier's grid of correction strengths.\n"
    "gate_tmin : float, default=1.96\n"
    "shrink_tau : float, default=20.0\n"
    "random_state : int, default=0";

inline constexpr const char* kRegressor =
    "Leaf-kernel regressor over a fitted XGBoost regressor.\n"
    "\n"
    "Heads: the exact ensemble, a Nadaraya-Watson smoother of the training labels (\"gnw_label\") or\n"
    "of the ensemble's training predictions (\"gnw_leaf\"), kernel ridge regression on the\n"
    "leaf-indicator basis (\"krr\"), and a cluster-gated residual correction on top of the ensemble\n"
    "(\"residual_gnw\", fitted when fit gets X_val and y_val).";

// The label head is kept apart from the margins because the logistic function would squeeze a
// share: 0.9 would come out as about 0.71.
inline constexpr const char* kClassifier =
    "Leaf-kernel classifier of two classes over a fitted XGBoost classifier.\n"
    "\n"
    "The heads give margins (log-odds), except \"gnw_label\", a weighted share of the second class;\n"
    "predict_proba applies the logistic function to margins and clips label shares to [0, 1].\n"
    "predict_proba and predict take no calibration: a calibrator fitted by calibrate_proba is kept\n"
    "and not applied.";

// A new core per fit matters because the core's constructor is what sets the fitted fields to
// None; its fit method leaves the validation fields as they were when no validation data is given.
inline constexpr const char* kFit =
    "Validate X and y through the model base, record feature_names_ (the given names as a list,\n"
    "else x0, x1, ...), build a new LeafKernelCore from the estimator's settings and fit it. X_val\n"
    "and y_val, when both given, fit the residual correction: X_val is checked as X (its column\n"
    "count too) and a classifier's y_val is encoded by the fitted label binarizer, as y. The fit\n"
    "is unweighted: sample_weight only has to pass validation. Returns the estimator.";

inline constexpr const char* kProba =
    "(n, 2) probabilities of the two classes: 1 - p and p, with p the logistic function of the\n"
    "head's margin, or the \"gnw_label\" share clipped to [0, 1].";

inline constexpr const char* kMixin =
    "The interpretation surface of the leaf-kernel estimators: six analyses of the fitted core\n"
    "returned as ValidationResults (keys \"gbdt_kernel_...\"), charts from the family's chart module,\n"
    "and predict_with_context.";

// Fewer than 20 rows appear when kernel_topk or the training set is smaller than 20.
inline constexpr const char* kExplainLocal =
    "The local evidence ledger of X (key \"gbdt_kernel_local\"): the table lists the up to 20\n"
    "heaviest neighbours of row int(sample_index); the value is the whole ledger.";

inline constexpr const char* kEvidence =
    "The evidence ledger of X summarised (key \"gbdt_kernel_evidence_diagnostics\"): mean, median,\n"
    "10th and 90th percentile of neff, delta_y, delta_q, G_q, delta_K and C_cal.";

// The core scales the importances to sum to 1, so they rank features against each other within one
// X and give no absolute effect.
inline constexpr const char* kImportance =
    "Global kernel importance of the features over X (key \"gbdt_kernel_importance\"), the table in\n"
    "decreasing importance. feature_names None uses the fitted feature names.";

inline constexpr const char* kNeighbors =
    "The neighbours of one query row (key \"gbdt_kernel_neighbors\"), all of them, heaviest first.";

// The core records NaN for a neighbour or krr head whose prediction raised, so such a head stays
// visible in the table.
inline constexpr const char* kNominate =
    "Validation errors of the heads and the nominated head (key \"gbdt_kernel_head_nomination\"):\n"
    "tables \"errors\" (increasing error, NaN last) and \"diagnostics\" (one row).";

// The core raises RuntimeError here unless fit received X_val and y_val. Its feature table holds
// only column indices, hence the labelling by name.
inline constexpr const char* kWeakness =
    "The weakness diagnosis of the validation cohorts (key \"gbdt_kernel_weakness\"): tables\n"
    "\"clusters\" and \"js\", the latter a copy of the core's feature table labelled by name.";

// The swap works because the core reads its training leaf ids again for each neighbour search and
// keeps no built index; a concurrent call would therefore search the context rows too.
inline constexpr const char* kContext =
    "(predictions, weights, idx) of a neighbour head (\"gnw_label\" or \"gnw_leaf\") answered from the\n"
    "context rows in place of the training rows, under the same fitted leaf kernel. The core's\n"
    "neighbour memory is replaced for this call only and put back whatever happens; no other call\n"
    "on the same estimator may run meanwhile.";

}  // namespace quorvel::models::kernel_xgb::api::docs
