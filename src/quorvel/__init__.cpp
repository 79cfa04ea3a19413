// The quorvel package: process-wide warning and logging settings, torch
// loaded first when it is installed, and the public names.
#include "prelude.hpp"

namespace quorvel {

namespace {

struct PublicName {
    const char* alias;
    const char* module;
    const char* name;
};

// The public names, imported in this order after torch. Each component adds
// its line here when it lands.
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

    // torch loads before the rest of the toolkit when it can; any ordinary
    // failure to import it is ignored.
    try {
        m.set("_torch", py::reinterpret_borrow<py::object>(qv::import("torch")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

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
