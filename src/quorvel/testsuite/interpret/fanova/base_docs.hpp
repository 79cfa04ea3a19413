// The documentation of InterpretFANOVA.
#pragma once

namespace quorvel::testsuite::interpret::fanova::base::docs {

// Supplies the Python docstrings of the interpreter class and its methods as text constants with
// static storage, so a pointer to one stays valid for the whole run. The raw literals keep their
// line breaks and indentation exactly as typed, so re-indenting the source changes the help text.
inline constexpr const char* kClass = R"(The functional-ANOVA interpreter of one model on one data set.

The model carries its effects dictionary: quorvel_effects_ (effect kind ->
effect name -> item holding "fidx", the feature positions), quorvel_intercept_
and predict_effect(fidx, X). The interpreter reads it afresh on every call
and takes its tests (run_effects, run_ei, run_fi, run_local_ei,
run_local_fi) from its five mixins.

Parameters
----------
dataset : DataSet
    The data set whose active features the effects' positions refer to.
model : object
    The fitted model carrying the effects dictionary.
)";

// The zero columns keep column j aligned with feature position j even when the model lacks some
// main effects.
inline constexpr const char* kPredictMainEffect =
    R"(Returns numpy array of main effects' raw prediction.

One row per row of X and one column per active feature; column j holds the
main effect of feature j, zero for a feature without one.
)";

inline constexpr const char* kPredictInteraction =
    R"(Returns numpy array of interactions' raw prediction.

One row per row of X and one column per pairwise interaction, in the effects
dictionary's order; no columns when the model has none.
)";

inline constexpr const char* kCalculateFi =
    R"(Update the feature importance using custom data.

Returns (feature names, feature importance): each feature's share of the
summed variance of its main effect plus half of each of its interactions.
)";

// Names and importances pair up by position. Output variances of 3, 1 and 4 give importances
// 0.375, 0.125 and 0.5. GlobalEffects looks an effect up here by name, a pair being joined with "
// & ".
inline constexpr const char* kCalculateEi =
    R"(Update the effect importance.

Returns (effect names, effect importance): the feature names then the
interaction names, each effect's share of the summed variance of all effect
outputs (all zeros when that sum is zero or not a number).
)";

// The scores are raw outputs while a classifier's prediction is a probability, so the scores need
// not add up to it.
inline constexpr const char* kCalculateLocalEi =
    R"(Extract the main effects and interactions values of a given sample.

X is one sample as a one-row array. Returns (effect names, effect values,
effect scores, prediction): "Intercept", every feature, every interaction;
their value labels; their raw outputs; the model's prediction (the class-1
probability for classification).
)";

// Halving shares a pair's output equally between its two features: a main effect of 0.4 and one
// interaction of 0.2 give 0.5.
inline constexpr const char* kCalculateLocalFi =
    R"(Extract the main effects and interactions values of a given sample.

X is one sample, a vector of feature values or a one-row array. Returns
(feature names, feature scores, prediction): each feature's main effect plus
half of each of its interactions at the sample, not centred.
)";

inline constexpr const char* kGetMainEffects = "Return the list of main effects.";

inline constexpr const char* kGetInteractions = "Return the list of pairwise interactions.";

}  // namespace quorvel::testsuite::interpret::fanova::base::docs
