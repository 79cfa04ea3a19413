#include "prelude.hpp"

namespace vistrel::render::local_server::local_endpoints {

// The two routers of the local chart server: the chart scripts, then the
// calls that pages send back.
QV_PACKAGE("vistrel.render.local_server.local_endpoints") {
    m.bind_from("vistrel.render.local_server.local_endpoints.general_endpoint", "general");
    m.bind_from("vistrel.render.local_server.local_endpoints.js2py", "js2py");
    m.set_all({"general", "js2py"});
}

}  // namespace vistrel::render::local_server::local_endpoints
