// The quorvel package: process-wide warning and logging settings, torch
// bound as `_torch` on first read when it is installed, and the public names.
#include "prelude.hpp"
#include "runtime/lazy_names.hpp"

namespace quorvel {

namespace {

struct PublicName {
    const char* alias;
    const char* module;
    const char* name;
};

// The public names, imported in this order. Each component adds its line
// here when it lands.
const std::vector<PublicName> kPublic = {
    {"DataSet", "quorvel.data.local_dataset", "LocalDataSet"},
    {"ModelZoo", "quorvel.models.local_model_zoo", "LocalModelZoo"},
    {"TestSuite", "quorvel.testsuite.local_testsuite", "LocalTestSuite"},
    {"check_dependencies", "quorvel._deps", "check_dependencies"},
};

}  // namespace

QV_PACKAGE("quorvel") {
    // Every warning of every category is ignored from here on, for the whole
    // process, including those raised while the toolkit's imports run.
    py::object warnings = py::reinterpret_borrow<py::object>(qv::import("warnings"));
    m.set("warnings", warnings);
    warnings.attr("filterwarnings")("ignore");

    // torch takes seconds to load, so it loads when `_torch` is first read
    // (or when a torch-based family first runs), after the models package
    // has made its environment settings; a read where torch cannot be
    // imported finds no `_torch` (AttributeError, caused by the import's
    // error), as a failed import leaves it unbound.
    qv::bind_lazy(m, "_torch", "torch", nullptr, /*optional=*/true);

    for (const auto& p : kPublic) m.bind_from(p.module, p.name, p.alias);

    py::object sys = py::reinterpret_borrow<py::object>(qv::import("sys"));
    py::object logging = py::reinterpret_borrow<py::object>(qv::import("logging"));
    m.set("sys", sys);
    m.set("logging", logging);
    logging.attr("disable")(py::int_(PY_SSIZE_T_MAX));

    m.set_all({"DataSet", "ModelZoo", "TestSuite", "check_dependencies"});
    m.bind_from("quorvel._version", "__version__");
    m.set("__date__", py::str("2025.09"));
}

}  // namespace quorvel
