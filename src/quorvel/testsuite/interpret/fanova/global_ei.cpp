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
    .noun = "effect",
    .returns_doc = R"(    key "interpret_ei"; value and table hold "Name" and "Importance" in
    the order the interpreter computes them (main effects of every feature,
    then the pairwise interactions); options hold a horizontal bar chart
    with the importance on the horizontal axis, largest bar last.
)",
};

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.global_ei") { global_importance::define(m, kEffectImportance); }

}  // namespace quorvel::testsuite::interpret::fanova::global_ei
