// The dashboard's panels package: the thirteen analysis panel classes, each
// bound from its own module. A row goes live when its module is in the
// build; `__all__` is the documented order cut to the names bound.
#include "prelude.hpp"

#include "runtime/module_table.hpp"

#include <vector>

namespace quorvel::dashboard::panels {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels"};

namespace {

struct Row {
    const char* module;  // submodule of the package
    const char* name;    // the panel class it binds
};

// Bound in this order.
const std::vector<Row>& rows() {
    static const std::vector<Row>* table = new std::vector<Row>{
        {"data_processing_panel", "DataProcessingPanel"},
        {"data_summary_panel", "DataSummaryPanel"},
        {"eda2d_panel", "EDA2DPanel"},
        {"scatter3d_panel", "Scatter3DPanel"},
        {"eda_multivariate_panel", "EDAMultivariatePanel"},
        {"test_panel", "ModelTestPanel"},
        {"compare_panel", "ModelComparePanel"},
        {"explainability_panel", "ExplainabilityPanel"},
        {"weakness_slicing_panel", "WeaknessSlicingPanel"},
        {"fairness_panel", "FairnessPanel"},
        {"modelzoo_panel", "ModelZooPanel"},
        {"model_tune_panel", "ModelTunePanel"},
        {"leaderboard_panel", "ModelLeaderboardPanel"},
    };
    return *table;
}

void bind_rows(qv::Module& m) {
    for (const Row& row : rows()) {
        std::string module = m.name() + "." + row.module;
        if (!qv::truthy(m.obj().attr("_module_in_build")(py::str(module)))) continue;
        m.bind_from(module.c_str(), row.name);
    }
}

}  // namespace

QV_PACKAGE(self_module.name) {
    m.doc("The dashboard's analysis panels, built on the panel base of quorvel.dashboard.panels.base.");
    m.def(
        "_module_in_build", "name", [](qv::Args& a) { return qv::in_build(self_module(), a["name"]); },
        "Whether the submodule `name` (dotted) is compiled into this library.");
    bind_rows(m);
    m.set_all({"DataProcessingPanel", "DataSummaryPanel", "EDA2DPanel", "Scatter3DPanel", "EDAMultivariatePanel",
               "ModelTunePanel", "ModelComparePanel", "ExplainabilityPanel", "WeaknessSlicingPanel", "ModelZooPanel",
               "FairnessPanel", "ModelTestPanel", "ModelLeaderboardPanel"});
}

}  // namespace quorvel::dashboard::panels
