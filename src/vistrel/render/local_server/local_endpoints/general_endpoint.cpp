// The router general of the local chart server: the offline chart scripts
// from the package data, and a fixed test answer.
#include "prelude.hpp"

#include "vistrel/render/local_server/async_handler.hpp"

namespace vistrel::render::local_server::local_endpoints::general_endpoint {

namespace {

namespace ah = async_handler;

// Each row drives one pass of the loop in the module body: handler becomes the function's name and
// module attribute, path its GET route, file the script it serves. The handler keeps only the file
// pointer, so that text must outlive it, as a string literal does.
struct ScriptRoute {
    const char* handler;
    const char* path;
    const char* file;
};

// The offline chart libraries, in the order pages load them.
const ScriptRoute kScripts[] = {
    {"get_echarts_js", "/resources/echarts_js", "echarts.min.js"},
    {"get_echarts_gl_js", "/resources/echarts_gl_js", "echarts-gl.min.js"},
    {"get_dat_js", "/resources/dat_js", "dat.gui.min.js"},
    {"get_echarts_wc_js", "/resources/echarts_wc_js", "echarts-wordcloud.min.js"},
};

// <render>/frontend/dist/js/<file>, from this module's own location:
// <render>/local_server/local_endpoints/general_endpoint.
py::object script_path(const py::object& module_file, const char* file) {
    py::handle ospath = qv::import("os.path");
    // The first dirname drops the module's file name, the second local_endpoints, the third
    // local_server, which leaves <render>. Moving this module to another depth changes the number
    // of calls needed.
    py::object render = ospath.attr("dirname")(ospath.attr("dirname")(ospath.attr("dirname")(module_file)));
    return ospath.attr("join")(render, "frontend", "dist", "js", file);
}

}  // namespace

QV_MODULE("vistrel.render.local_server.local_endpoints.general_endpoint") {
    py::object general = qv::import("fastapi").attr("APIRouter")();
    m.set("general", general);
    py::object module_file = m.obj().attr("__file__");
    py::list get;
    get.append(py::str("GET"));

    for (const ScriptRoute& route : kScripts) {
        // A copy of the pointer, so that the lambda holds no reference to the loop variable.
        const char* file = route.file;
        std::string doc = std::string("The offline chart script ") + file + ".";
        py::object handler = ah::mark_async(qv::make_function(
            {route.handler, route.handler, m.name(), "", nullptr, {}}, [module_file, file](qv::Args&) {
                // Path and file are looked up on each request, so a missing script fails its own
                // route with 404 and not the import of the module.
                py::object path = script_path(module_file, file);
                if (!qv::import("os.path").attr("isfile")(path).cast<bool>())
                    ah::raise_http(404, std::string("the chart script ") + file + " is missing from the package data");
                return ah::done(qv::import("fastapi.responses").attr("FileResponse")(path));
            }));
        handler.attr("__doc__") = py::str(doc);
        m.set(route.handler, handler);
        general.attr("add_api_route")(route.path, handler, py::arg("methods") = get);
    }

    // As the default of data, Body() makes FastAPI fill it from the request body; a plain default
    // would make it a query parameter. The handler never reads it.
    py::object body = qv::import("fastapi").attr("Body")();
    py::object test = ah::mark_async(
        qv::make_function({"test", "test", m.name(), "data=?", "Answer a fixed test record.", {body}}, [](qv::Args&) {
            py::dict answer;
            answer["test"] = py::str("success");
            return ah::done(answer);
        }));
    m.set("test", test);
    py::list post;
    post.append(py::str("POST"));
    general.attr("add_api_route")("/function/test", test, py::arg("methods") = post);
}

}  // namespace vistrel::render::local_server::local_endpoints::general_endpoint
