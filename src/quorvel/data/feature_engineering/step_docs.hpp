// Help texts of the feature-engineering steps, kept apart from the logic;
// only the step modules include this file.
#pragma once

// The parameters every step's run starts with.
#define QV_FE_COMMON_PARAMS                                                                 \
    "Parameters\n"                                                                          \
    "----------\n"                                                                          \
    "features : str or tuple, default=None\n"                                               \
    "    The input columns, in this order; None takes every numerical column without a\n"   \
    "    role (never the target, sample-weight or prediction columns).\n"                   \
    "dataset : str, default='main'\n"                                                       \
    "    The split whose rows the step is fitted on: once the data set is split, 'main',\n" \
    "    'train' and 'test' use the training rows; before a split, every row; an extra\n"   \
    "    split, its own rows.\n"

// The close of every step's run documentation.
#define QV_FE_RETURNS(key)                                              \
    "\n"                                                                \
    "Returns\n"                                                         \
    "-------\n"                                                         \
    "ValidationResult\n"                                                \
    "    key '" key                                                     \
    "'; value {'n_features_out', 'feature_names_out'}. A failing run\n" \
    "    leaves the step as it was."

// The leading newline gives the blank line after a summary, and the text closes with its own blank
// line. A summary placed before this note therefore ends in a single "\n", while a summary
// followed directly by QV_FE_COMMON_PARAMS supplies "\n\n" itself.
#define QV_FE_TARGET_NOTE "\nThe step requires a target variable: the transformer is fitted on it as well.\n\n"

namespace quorvel::data::feature_engineering::step_docs {

// One class text serves several steps, so it has to stay free of parameters and column names;
// those belong in the run texts below.
inline constexpr const char* kStepClass =
    "Feature-engineering step: `run` fits its transformer on chosen numerical columns of\n"
    "the data set, `transform` turns a table with those columns into the new columns.";

// QV_FE_RETURNS joins its key by literal concatenation, so the key must be a string literal, and
// the text before it must end in one "\n" for the section break to come out as one blank line.
// Counting each unordered pair of different columns once, 25 columns give 25 * 24 / 2 = 300 pairs,
// which the default limit still holds; 30 columns give 435, and `selection` decides.
inline constexpr const char* kBivector =
    "Generates bivector (pairwise product) features x_i * x_j of the chosen columns.\n\n" QV_FE_COMMON_PARAMS
    "max_features : int, default=300\n"
    "    The most pairs kept; all pairs when there are no more.\n"
    "selection : {'variance', 'random', 'all'}, default='variance'\n"
    "    How pairs are kept when there are more: the largest product variances (listed\n"
    "    from the smallest), a seeded random draw, or every pair.\n"
    "\nThe columns are named 'bv_' + first name + '*' + second name.\n" QV_FE_RETURNS("data_fe_bivector");

// Unlike the 'bv_' names, these carry positions and not feature names, so the same name refers to
// another pair once the features are given in another order. The selection text also differs from
// kBivector in what it says of other values and of listing order; keep those differences when
// editing both.
inline constexpr const char* kWedgeBivector =
    "Generates wedge-weighted bivector features x_i * x_j * sin(angle between columns i and j).\n\n" QV_FE_COMMON_PARAMS
    "max_features : int, default=300\n"
    "    The most pairs kept; all pairs when there are no more.\n"
    "selection : {'variance', 'random', 'all'}, default='variance'\n"
    "    How pairs are kept when there are more: the largest product variances, a seeded\n"
    "    random draw (also for any other value), or every pair.\n"
    "\nThe columns are named 'wbv_wedge_f<i>^f<j>', i and j the positions of the pair's\n"
    "columns among the chosen features.\n" QV_FE_RETURNS("data_fe_wedge_bivector");

// The feature in a column's name is a label by position, not the source of its values. With
// features ('a', 'b'), 'wh_a' is the direction of largest variance even when that direction lies
// mostly along b.
inline constexpr const char* kWhitening =
    "Applies rotor whitening (GA Mahalanobis transformation).\n\n" QV_FE_COMMON_PARAMS
    "regularization : float, default=1e-08\n"
    "    Regularization for variance computation.\n"
    "\nColumn i, named 'wh_' + the i-th feature, is the coordinate along the i-th principal\n"
    "direction (largest variance first), scaled to unit variance.\n" QV_FE_RETURNS("data_fe_whitening");

// The comparison is strict, so at the default of 0.0 a coefficient of exactly 0 is skipped, which
// changes nothing because its shear would subtract zero.
inline constexpr const char* kShear =
    "Applies pairwise shear (decorrelation via residualization).\n\n" QV_FE_COMMON_PARAMS
    "threshold : float, default=0.0\n"
    "    Only apply shear if |beta_ij| > threshold.\n"
    "\nColumn i, named 'sh_' + the i-th feature, is that feature less its linear shear by\n"
    "every other chosen feature.\n" QV_FE_RETURNS("data_fe_shear");

// The sampling limit starts to matter at eight columns: seven have 35 different triplets, eight
// have 56, which is more than the default 50.
inline constexpr const char* kGradeRatio =
    "Generates grade-ratio shape feature measuring 3-way vs 2-way interaction complexity.\n\n" QV_FE_COMMON_PARAMS
    "max_triplets : int, default=50\n"
    "    The most column triplets sampled for the three-way energy.\n"
    "regularization : float, default=1e-08\n"
    "    Regularization of the whitening.\n"
    "\nOne column, 'grade_ratio', at least 0.\n" QV_FE_RETURNS("data_fe_grade_ratio");

// The number of columns is contexts times grades: a target with three contexts and grades=[2, 3]
// gives six. The summary ends in a single newline because the target note follows it.
inline constexpr const char* kMultiGradeShape =
    "Generates multi-grade shape features (context distances using grades 2-4).\n" QV_FE_TARGET_NOTE QV_FE_COMMON_PARAMS
    "grades : list of int, default=None\n"
    "    Grades among 2 (Mahalanobis), 3 (skewness-weighted) and 4 (kurtosis-weighted);\n"
    "    None means [2].\n"
    "n_bins : int, default=5\n"
    "    Quantile bins of a target that is not a few whole-number classes.\n"
    "regularization : float, default=1e-08\n"
    "    Added to the diagonal of each context covariance before inversion.\n"
    "\nOne column per context of the target and grade, named e.g. 'mahal_ctx1.0'; a\n"
    "context with fewer than two fitting rows holds 1000000.0.\n" QV_FE_RETURNS("data_fe_multi_grade_shape");

// The added 1e-10 puts a floor under the logarithm: a row with density 0 gets log(1e-10), about
// -23.03, instead of minus infinity.
inline constexpr const char* kDensity = "Generates RBF kernel density feature per sample.\n\n" QV_FE_COMMON_PARAMS
                                        "bandwidth : str or float, default='median'\n"
                                        "    The kernel width; 'median' estimates it from the reference rows.\n"
                                        "n_reference : int, default=500\n"
                                        "    The number of reference rows drawn from the fitting rows.\n"
                                        "log_density : bool, default=True\n"
                                        "    Whether the column holds log(density + 1e-10) rather than the density.\n"
                                        "\nOne column, 'coord_density'.\n" QV_FE_RETURNS("data_fe_density");

// The output has eight columns whatever the number of chosen features, so the names listed here
// are fixed text and not a pattern.
inline constexpr const char* kBladeSpectrum =
    "Generates local blade energy spectrum features from k-NN neighborhood.\n\n" QV_FE_COMMON_PARAMS
    "n_neighbors : int, default=10\n"
    "    The neighbourhood size k.\n"
    "\nEight columns: 'bs_E1', 'bs_E2', 'bs_E3', 'bs_lam1', 'bs_lam2', 'bs_lam3', 'bs_alpha',\n"
    "'bs_kstar'.\n" QV_FE_RETURNS("data_fe_blade_spectrum");

// A small fitting split limits the width: 30 fitting rows with the default 50 landmarks give
// 'rfp_0' to 'rfp_29'. The defaults written here are repeated in the signature string of
// FERFProximity and must be changed in both places.
inline constexpr const char* kRFProximity =
    "Generates RF leaf co-occurrence proximity features via Nystrom approximation.\n" QV_FE_TARGET_NOTE
        QV_FE_COMMON_PARAMS
    "n_estimators : int, default=100\n"
    "    The number of trees in the forest.\n"
    "max_depth : int, default=6\n"
    "    The maximum tree depth.\n"
    "n_landmarks : int, default=50\n"
    "    The number of landmark rows of the feature map.\n"
    "\nColumns 'rfp_0', 'rfp_1', ..., min(n_landmarks, fitting rows) of them.\n" QV_FE_RETURNS("data_fe_rf_proximity");

// The limit is one below the number of fitting rows: 8 rows with the default 10 components give
// seven columns, 'spe_0' to 'spe_6'.
inline constexpr const char* kSpectralProximity =
    "Generates spectral embedding features from RF proximity kernel.\n" QV_FE_TARGET_NOTE QV_FE_COMMON_PARAMS
    "n_estimators : int, default=100\n"
    "    The number of trees in the forest.\n"
    "max_depth : int, default=6\n"
    "    The maximum tree depth.\n"
    "n_components : int, default=10\n"
    "    The number of spectral components.\n"
    "\nColumns 'spe_0', 'spe_1', ..., min(n_components, fitting rows - 1) of them.\n" QV_FE_RETURNS(
        "data_fe_spectral_proximity");

// The forest defaults are smaller than those of the two proximity steps (50 trees of depth 4
// against 100 of depth 6), so this parameter text cannot be shared with them. The column count
// follows the chosen features, and the names carry numbers in place of feature names.
inline constexpr const char* kDirectRS =
    "Generates DirectRS stretch features from random forest leaf geometry.\n" QV_FE_TARGET_NOTE QV_FE_COMMON_PARAMS
    "n_estimators : int, default=50\n"
    "    The number of trees in the forest.\n"
    "max_depth : int, default=4\n"
    "    The maximum tree depth.\n"
    "regularization : float, default=1e-08\n"
    "    Added to the diagonal of the leaf-geometry matrix before its eigendecomposition.\n"
    "\nColumns 'drs_0', 'drs_1', ..., one per chosen feature.\n" QV_FE_RETURNS("data_fe_direct_rs");

// Five thresholds lie at the percentiles 0, 25, 50, 75 and 100, so the outer two are the column's
// minimum and maximum. Three features then give 15 phase columns, or 18 with include_original.
inline constexpr const char* kPhaseEncoder =
    "Generates phase-encoded features: cos(phase(x) - phase(threshold)) for thresholds at evenly\n"
    "spaced percentiles of each chosen column.\n\n" QV_FE_COMMON_PARAMS
    "n_thresholds : int, default=5\n"
    "    The thresholds per feature, at the percentiles 0..100.\n"
    "include_original : bool, default=False\n"
    "    Whether the chosen columns themselves come first, named 'ph_' + the feature.\n"
    "\nThe phase columns are named 'ph_f<i>_q<j>' (feature position i, threshold j).\n" QV_FE_RETURNS(
        "data_fe_phase_encoder");

// Step-major order means that the values of one step stand together: six features with T = 3 and d
// = 2 are read as steps (0, 1), (2, 3) and (4, 5). That gives 2 + 2 + 3 = 7 columns; with both
// parameters None, d is 1 and T is 6, which gives 1 + 1 + 3 = 5.
inline constexpr const char* kKinematics =
    "Generates kinematic features, reading the chosen columns of each row as a series of\n"
    "n_timesteps steps of n_features_per_step values (step-major, in the order of features).\n\n" QV_FE_COMMON_PARAMS
    "n_timesteps : int, default=None\n"
    "    The number of steps T; None derives it from the feature count.\n"
    "n_features_per_step : int, default=None\n"
    "    The values per step d; None derives it (1 when both are None).\n"
    "\nT * d must equal the number of features. Columns: the last velocity 'kin_vel_<k>' and\n"
    "acceleration 'kin_acc_<k>' (d each), 'kin_mean_speed', 'kin_energy', 'kin_persistence'.\n" QV_FE_RETURNS(
        "data_fe_kinematics");

}  // namespace quorvel::data::feature_engineering::step_docs

#undef QV_FE_COMMON_PARAMS
#undef QV_FE_RETURNS
#undef QV_FE_TARGET_NOTE
