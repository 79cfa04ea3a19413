// The dashboard's widget package: the index through which the panels import
// the fifteen widget classes of its submodules. A row goes live when its
// module is in the build (the data-processing form comes with its panel).
#include "prelude.hpp"

#include "runtime/module_table.hpp"

#include <vector>

namespace quorvel::dashboard::custom_widgets {

constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets"};

namespace {

struct Row {
    const char* module;              // submodule of the package
    std::vector<const char*> names;  // classes bound on the package, in this order
};

// Importing any submodule runs this index first, so it loads all of them.
const std::vector<Row>& rows() {
    static const std::vector<Row>* table = new std::vector<Row>{
        {"inputs", {"QuorvelNumberField", "QuorvelRangeSlider", "QuorvelChipSelect", "QuorvelMultiSelect"}},
        {"table",
         {"QuorvelSimpleTable", "QuorvelRegisterTable", "QuorvelRowSelectableTable", "QuorvelRegisteredTable",
          "QuorvelDatasetTable", "QuorvelSelectDatasetTable", "QuorvelRegisterDataTable",
          "QuorvelRegisteredDataTable"}},
        {"registry", {"RegistryWidget"}},
        {"file_inputs", {"QuorvelFileInput"}},
        {"process", {"DataProcessWidget"}},
    };
    return *table;
}

bool live(qv::Module& m, const std::string& module) {
    return qv::truthy(m.obj().attr("_module_in_build")(py::str(module)));
}

void bind_rows(qv::Module& m) {
    for (const Row& row : rows()) {
        std::string module = m.name() + "." + row.module;
        if (!live(m, module)) continue;
        for (const char* name : row.names) m.bind_from(module.c_str(), name);
    }
}

}  // namespace

QV_PACKAGE(self_module.name) {
    m.doc("Template widgets of the dashboard: inputs, tables, the registry browser and the file picker.");
    m.def(
        "_module_in_build", "name", [](qv::Args& a) { return qv::in_build(self_module(), a["name"]); },
        "Whether the submodule `name` (dotted) is compiled into this library.");
    bind_rows(m);
    m.set_all({"QuorvelNumberField", "QuorvelRangeSlider", "QuorvelChipSelect", "QuorvelMultiSelect",
               "QuorvelSimpleTable", "QuorvelRegisterTable", "QuorvelRowSelectableTable", "QuorvelRegisteredTable",
               "QuorvelDatasetTable", "QuorvelSelectDatasetTable", "RegistryWidget", "QuorvelFileInput",
               "DataProcessWidget", "QuorvelRegisterDataTable", "QuorvelRegisteredDataTable"});
}

}  // namespace quorvel::dashboard::custom_widgets
