// LocalResourceContainer: one record of the shared record store, kept as
// the very object that was stored.
#include "prelude.hpp"

namespace vistrel::render::local_server::local_resource_container {

QV_MODULE("vistrel.render.local_server.local_resource_container") {
    auto cls = m.cls("LocalResourceContainer", py::tuple(),
                     "LocalResourceContainer to be added to the local server. A simple pointer to local resource.");
    cls.method("__init__", "self, resource, id='1'", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("id") = a["id"];
        self.attr("resource") = a["resource"];
    });
    // The very object that was stored: records are shared, never copied.
    cls.method(
        "unwrap", "self", [](qv::Args& a) { return a.self().attr("resource"); }, "Retrieve resource from container");
    cls.build(m);
}

}  // namespace vistrel::render::local_server::local_resource_container
