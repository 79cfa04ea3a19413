// The tree-ensemble geometric post-processor family. The package binds the
// public estimators of its modules as each module lands in the build; the
// tree parsers and the chart functions live in modules of their own.
#include "prelude.hpp"
#include "runtime/module_table.hpp"

namespace quorvel::models::directrs {

namespace {

struct PublicRow {
    const char* module;              // relative to the package
    std::vector<const char*> names;  // bound on the package, in this order
};

// Rows whose module is not in this build stay dormant and go live,
// unchanged, once it is compiled in.
const std::vector<PublicRow>& public_rows() {
    static const std::vector<PublicRow>* rows = new std::vector<PublicRow>{
        {"api", {"QvDirectRSRegressor", "QvDirectRSClassifier"}},
        {"icl_moe_api", {"QvDirectRSICLRegressor", "QvDirectRSICLClassifier"}},
    };
    return *rows;
}

}  // namespace

QV_PACKAGE("quorvel.models.directrs") {
    const std::string package = m.name() + ".";
    for (const PublicRow& row : public_rows()) {
        std::string dotted = package + row.module;
        if (!qv::in_build(m.obj(), py::str(dotted))) continue;
        for (const char* name : row.names) m.bind_from(dotted.c_str(), name);
    }
    m.set_all({"QvDirectRSRegressor", "QvDirectRSClassifier", "QvDirectRSICLRegressor", "QvDirectRSICLClassifier"});
}

}  // namespace quorvel::models::directrs
