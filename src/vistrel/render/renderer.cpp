#include "prelude.hpp"

namespace vistrel::render::renderer {

QV_MODULE("vistrel.render.renderer") {
    // The page builders; the template module decides at its import whether
    // pages load the chart libraries from the network or offline.
    qv::import("vistrel.render.frontend.html_template");
    qv::import("vistrel.render.frontend.js_function");
    // The local chart server's port, once connect_server has run.
    m.set("port", py::none());

    m.def(
        "connect_server", "routers=?",
        [](qv::Args& a) {
            // The server module is loaded here, not at import: loading it
            // picks the server's port.
            py::object server = qv::import_from("vistrel.render.local_server.base", "LocalServer")();
            for (py::handle router : a["routers"]) server.attr("add_router")(router);
            server.attr("run")();
            py::module_::import("vistrel.render.renderer").attr("port") = server.attr("port");
            return server;
        },
        "Start the local chart server, with `routers` added, and return it.\n\n"
        "The server runs on 127.0.0.1 in a daemon thread for the rest of the process;\n"
        "later calls return the same running server.",
        {py::list()});
}

}  // namespace vistrel::render::renderer
