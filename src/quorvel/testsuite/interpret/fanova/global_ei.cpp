// GlobalEffectImportance: the mixin that gives an interpreter its global
// effect importance test, run_ei, over the host's calculate_ei.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/global_importance.hpp"

namespace quorvel::testsuite::interpret::fanova::global_ei {

namespace {

const global_importance::GlobalImportance kEffectImportance{
    .cls = "GlobalEffectImportance",
    .computation = "calculate_ei",
    .visualize = "_visualize_ei",
    .test = "run_ei",
    .key = "interpret_ei",
    .column = "Importance",
    .title = "Effect Importance",
    .class_doc =
        "Mixin giving an interpreter the global effect importance test run_ei; the host supplies "
        "calculate_ei.",
    .computation_doc = "Return (effect names, effect importances) for the feature matrix X; supplied by the host.",
    .visualize_doc =
        "Horizontal bars of the effect importances, ascending by absolute value; returns the rendered "
        "option document.",
    .test_doc = R"(Calculate and visualize the global effect importance.

Parameters
----------
dataset : str, default="test"
    The split to compute the importances on: "main", "train", "test" or
    the name of an extra data set.

Returns
-------
ValidationResult
    key "interpret_ei"; value and table hold "Name" and "Importance" in
    the order the interpreter computes them (main effects of every feature,
    then the pairwise interactions); options hold a horizontal bar chart
    with the importance on the horizontal axis, largest bar last.
)",
};

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.global_ei") { global_importance::define(m, kEffectImportance); }

}  // namespace quorvel::testsuite::interpret::fanova::global_ei
