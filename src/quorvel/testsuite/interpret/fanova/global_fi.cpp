// GlobalFeatureImportance: the mixin that gives an interpreter its global
// feature importance test, run_fi, over the host's calculate_fi.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/global_importance.hpp"

namespace quorvel::testsuite::interpret::fanova::global_fi {

namespace {

// Kept as documented: the table names its second column "Score" while the
// chart's axis is still named "Importance".
const global_importance::GlobalImportance kFeatureImportance{
    .cls = "GlobalFeatureImportance",
    .computation = "calculate_fi",
    .visualize = "_visualize_fi",
    .test = "run_fi",
    .key = "interpret_fi",
    .column = "Score",
    .title = "Feature Importance",
    .noun = "feature",
    .returns_doc = R"(    key "interpret_fi"; value and table hold "Name" and "Score" in the
    data set's feature order; options hold a horizontal bar chart with the
    importance on the horizontal axis, largest bar last.
)",
};

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.global_fi") { global_importance::define(m, kFeatureImportance); }

}  // namespace quorvel::testsuite::interpret::fanova::global_fi
