// Documentation of the linear-model wrappers (included by linear_model.cpp only).
#pragma once

namespace quorvel::models::wrappers::builtin::linear_model::docs {

// The encode function produces these blocks, picking columns by fidx and not by name. With learnt
// categories a, b, c, a row holding c becomes 0, 0, 1, while a row holding a, or an unseen value,
// becomes 0, 0, 0.
inline const char* const kWrapperFunc =
    "The encoding function of a set of encoder records.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "encoders : dict\n"
    "    Feature name to record {\"fidx\", \"encoder\", \"feature_names_out\"}, in\n"
    "    feature order, as a linear model's fit makes them (encoders_).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "transform : callable\n"
    "    transform(data) returns the encoded table of the array data: one block of\n"
    "    columns per record, in record order. A feature without encoder is its raw\n"
    "    column; a categorical feature is one column per learnt category, 1.0 where\n"
    "    the row holds it, with the first category's column held at zero (a value\n"
    "    not seen at fit is encoded like the first category).";

// The constructor stores both arguments as given, None included; the defaults are filled in at
// fit, into feature_names_ and feature_types_.
inline const char* const kLinearModelBase =
    "Feature names and types, one-hot encoding of the categorical features, and\n"
    "the functional-ANOVA view of a fitted linear model (one main effect per\n"
    "feature, no interactions).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "feature_names : list of str, default=None\n"
    "    One name per column of X; None names them X0, X1, ...\n"
    "feature_types : list of str, default=None\n"
    "    One type per column of X: \"categorical\" columns are one-hot encoded,\n"
    "    every other type is used as it is; None treats every column as\n"
    "    numerical.";

// fit_linear stores the returned triple only after the estimator has been fitted. For a numerical
// age and a categorical city with values a and b, the names are [age] and [city_a, city_b], and
// the categories are None and [a, b].
inline const char* const kEncodeCategorical =
    "Learn the encoding of X: sets feature_names_ and feature_types_ (copies of\n"
    "the constructor's lists, or the defaults) and returns the triple (encoder\n"
    "records, encoded column names per feature, categories per feature, None\n"
    "for a feature that is not categorical).";

// Coefficients are found by adding up block widths, also for features not asked for: with widths
// 1, 3, 1, position 1 uses coef_[1:4] and position 2 uses coef_[4:5]. A repeated position counts
// once, and an empty list gives zeros.
inline const char* const kPredictEffect =
    "The term of the linear score that belongs to some features.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "fidx : int or list of int\n"
    "    Column positions of the features.\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray of shape (n_samples,)\n"
    "    The encoded columns of those features times their coefficients, every\n"
    "    other column set to zero; no intercept.";

// Needs a fitted model, as it reads coef_ and the stored encoding. Each mean comes from one
// predict_effect call: with coefficients 0 and 2 for categories a and b, the rows a, b, b, b give
// terms 0, 2, 2, 2 and a mean of 1.5.
inline const char* const kExtractModelInfo =
    "Set the effects of the fitted model: quorvel_effects_ holds one main effect\n"
    "per feature ({\"fidx\", \"type\", \"categories\", \"coefs\", \"feature_names_out\"}),\n"
    "main_effect_mean_ the mean term of each feature over X, and\n"
    "quorvel_intercept_ the estimator's intercept as a number, so that the\n"
    "intercept plus the terms of a row is its linear score.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : np.ndarray of shape (n_samples, n_features)\n"
    "    Rows encodable like the training data; they serve the means only.";

// Only train_x is passed to the extraction; names and types are those kept by fit, whereas the
// tree mixin takes them from the data set.
inline const char* const kInterpret =
    "Extract the effects on the data set's training rows and return the\n"
    "linear-model interpreter of this model on the data set.";

// Three named parameters come before *args, so positional arguments for ElasticNet start at the
// fourth place.
inline const char* const kElasticNet =
    "Elastic-net regression (scikit-learn's ElasticNet) on raw features, with\n"
    "the categorical features one-hot encoded inside the model.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.\n"
    "feature_names : list of str, default=None\n"
    "    One name per column of X; None names them X0, X1, ...\n"
    "feature_types : list of str, default=None\n"
    "    One type per column of X (\"numerical\" or \"categorical\"); None treats\n"
    "    every column as numerical.\n"
    "*args, **kwargs\n"
    "    The parameters of the underlying ElasticNet.";

// The two-label limit is checked at the start of fit, before any fitted state is dropped. Scores
// and probabilities both encode their input with the stored encoders_.
inline const char* const kLogisticRegression =
    "Binary logistic regression (scikit-learn's LogisticRegression) on raw\n"
    "features, with the categorical features one-hot encoded inside the model.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.\n"
    "feature_names : list of str, default=None\n"
    "    One name per column of X; None names them X0, X1, ...\n"
    "feature_types : list of str, default=None\n"
    "    One type per column of X (\"numerical\" or \"categorical\"); None treats\n"
    "    every column as numerical.\n"
    "*args, **kwargs\n"
    "    The parameters of the underlying LogisticRegression.";

// Checks run before the old state is dropped, so a refused call keeps the earlier fit. If the
// estimator's own fit throws, encoders_ and coef_ stay absent. With no intercept fitted, the plain
// 0.0 is stored as [0.0].
inline const char* const kFit =
    "Learn the encoding of X and fit the estimator on the encoded table.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : array-like of shape (n_samples, n_features)\n"
    "    Raw features; categorical columns hold their category values.\n"
    "y : array-like of shape (n_samples,)\n"
    "sample_weight : array-like of shape (n_samples,), default=None\n"
    "\n"
    "Sets n_features_in_, feature_names_, feature_types_, encoders_,\n"
    "feature_names_out_list_, categories_list_, coef_ (one coefficient per\n"
    "encoded column) and intercept_ (one element). The effects of an earlier\n"
    "extraction are dropped first.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "self";

// The two added entries are the constructor values, not the fitted copies, so None stays None in a
// clone. The model name is not added here.
inline const char* const kGetParams =
    "Get parameters for this estimator: the estimator's parameters plus\n"
    "feature_names and feature_types, so that a clone encodes the same\n"
    "columns as categorical.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "deep : bool, default=True\n"
    "    Handed on to the estimator's get_params.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "params : dict";

// The model's own two keys are popped first, so the base set_params never receives them. Assigning
// them does not rebuild encoders_, which is why they wait for the next fit.
inline const char* const kSetParams =
    "Set parameters: \"feature_names\" and \"feature_types\" are the model's own\n"
    "(used from the next fit on), \"name\" renames the model, \"estimator\"\n"
    "replaces the estimator, and every other key goes to the estimator.";

}  // namespace quorvel::models::wrappers::builtin::linear_model::docs
