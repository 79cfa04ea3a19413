// The two routers of the local chart server: the chart scripts (general),
// then the calls that pages send back (js2py).
#include "prelude.hpp"

namespace vistrel::render::local_server::local_endpoints {

QV_PACKAGE("vistrel.render.local_server.local_endpoints") {
    m.bind_from("vistrel.render.local_server.local_endpoints.general_endpoint", "general");
    m.bind_from("vistrel.render.local_server.local_endpoints.js2py", "js2py");
    m.set_all({"general", "js2py"});
}

}  // namespace vistrel::render::local_server::local_endpoints
