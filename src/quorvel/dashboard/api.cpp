// The dashboard's entry point `registry_hub`: the registry hub panel, built
// anew on every call. `RegistryPanel` is looked up when called (the
// module's `__getattr__` resolves it from its own module), so importing this
// module imports no panel.
#include "prelude.hpp"

namespace quorvel::dashboard::api {

constexpr qv::ThisModule self_module{"quorvel.dashboard.api"};

namespace {

constexpr const char* kPanelModule = "quorvel.dashboard.panels.registry_panel";

py::object late_name(qv::Args& a) {
    if (qv::equals(a["name"], "RegistryPanel")) return qv::import_from(kPanelModule, "RegistryPanel");
    qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " +
                                        py::repr(a["name"]).cast<std::string>());
}

}  // namespace

QV_MODULE(self_module.name) {
    m.def("__getattr__", "name", late_name);
    m.def(
        "registry_hub", "",
        [](qv::Args&) { return self_module().attr("RegistryPanel")().attr("show_panel")(); },
        "Panel including experiment registry management");
}

}  // namespace quorvel::dashboard::api
