// The renderer: one option document becomes one standalone chart page,
// shown in the notebook output area and/or returned as text. The first
// chart rendered in a process starts the local chart server, whose port
// (and key) every page carries.
//
// The module state `connected`, `loaded` and `port` lives in module
// attributes, read and written through the module object at call time.
#include "prelude.hpp"
#include "runtime/lazy_names.hpp"

namespace vistrel::render::renderer {

namespace {

using qv::item;
using qv::truthy;

constexpr qv::ThisModule self_module{"vistrel.render.renderer"};

// Reads one page script or style sheet of frontend/dist/<kind> whole.
std::string read_asset(const char* kind, const char* file) {
    py::handle ospath = qv::import("os.path");
    py::object here = ospath.attr("dirname")(self_module().attr("__file__"));
    py::object path = ospath.attr("join")(here, "frontend", "dist", kind, file);
    py::object text =
        qv::with_open(path, "r", py::dict("encoding"_a = "utf-8"), [](py::handle f) { return f.attr("read")(); });
    return text.cast<std::string>();
}

std::string load_js(bool inner_html) {
    std::string plugin = read_asset("js", inner_html ? "echarts_inner_plugin.js" : "echarts_plugin.js");
    std::string general = read_asset("js", "echarts_general_plugin.js");
    std::string utils = read_asset("js", "utils.js");
    return utils + general + plugin;
}

// True for a chart box size of zero ("0", 0, "0px", "0%"): such a box is
// never seen, so its page draws nothing.
bool zero_size(py::handle size) {
    std::string text = py::str(size).cast<std::string>();
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "px") == 0) text.resize(text.size() - 2);
    else if (!text.empty() && text.back() == '%') text.pop_back();
    if (text.empty()) return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && value == 0.0;
}

// A new chart id: the time in seconds as Python writes the float, then the
// first six characters of a uniform draw from [0, 1). The draw comes from
// the renderer's own generator, so showing a chart leaves numpy's global
// stream (which a user may have seeded) where it was.
std::string new_chart_id() {
    py::object now = qv::import("time").attr("time")();
    py::object draw = self_module().attr("_id_generator").attr("random")();
    std::string digits = py::str(draw).cast<std::string>().substr(0, 6);
    return py::repr(now).cast<std::string>() + digits;
}

py::object render_component(py::handle data, py::handle return_html, py::handle silent, py::handle save_fig_path,
                            py::handle platform) {
    py::module_ mod = self_module();
    py::object doc = item(data, "options");
    py::object figsize = item(doc, "figsize");
    py::object height = item(figsize, "height");
    py::object width = item(figsize, "width");
    py::object overflow = item(item(doc, "style"), "overflow");
    py::object new_div_id = item(doc, "chart_id");
    py::object html_id = item(doc, "link_id");

    py::object used = qv::import("copy").attr("deepcopy")(data);
    py::object used_doc = item(used, "options");
    if (new_div_id.is_none()) {
        new_div_id = py::str(new_chart_id());
        used_doc["chart_id"] = new_div_id;
    }
    bool saving = !save_fig_path.is_none();
    if (saving) {
        item(used_doc, "toolbox")["show"] = py::bool_(false);
        used_doc["save_img"] = py::bool_(true);
        used_doc["figname"] = save_fig_path;
    }

    // Every page carries the page scripts it calls (they are small). The
    // chart libraries (offline copies, when there is no network) are carried
    // once per kernel session: the first chart shown on "jupyter" defines
    // them in the notebook page and later shown charts reuse them. A page
    // returned as text, one shown elsewhere (each output of a hosted
    // notebook stands alone) and an exported one carry them whole. A box of
    // no size (the screen-size probe) draws nothing and carries none.
    bool jupyter = platform.equal(py::str("jupyter"));
    const char* libraries = "inline";
    bool notebook_output = jupyter && !truthy(silent) && !truthy(return_html);
    if (zero_size(height) || zero_size(width)) {
        libraries = "none";
        notebook_output = false;
    } else if (notebook_output && truthy(mod.attr("loaded"))) {
        libraries = "shared";
    }
    py::object js_plugin = mod.attr("load_js")();
    py::object js_inner_plugin = mod.attr("load_js")(py::arg("inner_html") = true);
    py::object inner_css = mod.attr("load_css")(py::arg("inner_html") = true);

    py::handle js_function = qv::import("vistrel.render.frontend.js_function");
    py::handle html_template = qv::import("vistrel.render.frontend.html_template");
    py::object port = mod.attr("port");
    py::object end_functions = js_function.attr("get_end_functions")(py::arg("data") = used);
    py::object js_inner_functions = js_function.attr("get_inner_js_functions")(
        py::arg("data") = used, py::arg("plugin") = js_inner_plugin, py::arg("port") = port);
    py::object dumps = qv::import("json").attr("dumps");
    // The pop-up page goes into the standalone page as a template literal;
    // get_js_functions escapes it for that place, so its option text is
    // plain JSON here.
    py::object inner_option = dumps(used_doc);
    py::object js_inner_html = html_template.attr("escaped_html_template")(
        py::arg("new_div_id") = new_div_id, py::arg("option") = inner_option,
        py::arg("js_functions") = js_inner_functions, py::arg("css") = inner_css, py::arg("port") = port,
        py::arg("platform") = platform);
    py::object js_functions =
        js_function.attr("get_js_functions")(py::arg("data") = used, py::arg("plugin") = js_plugin,
                                             py::arg("inner_html") = js_inner_html, py::arg("port") = port);
    if (std::string(libraries) == "none")
        js_functions = mod.attr("load_js")() + js_function.attr("get_size")();
    py::object option = dumps(used_doc);
    py::object js_html = html_template.attr("html_template")(
        py::arg("new_div_id") = new_div_id, py::arg("html_id") = html_id, py::arg("height") = height,
        py::arg("width") = width, py::arg("overflow") = overflow, py::arg("end_functions") = end_functions,
        py::arg("option") = option, py::arg("js_functions") = js_functions, py::arg("platform") = platform,
        py::arg("js_load") = return_html, py::arg("libraries") = libraries, py::arg("port") = port);

    // The server's image route writes only to paths entered here, once the
    // page that sends the image exists.
    if (saving)
        qv::import_from("vistrel.render.local_server.base", "LocalServer")().attr("add_image_target")(save_fig_path);

    if (!truthy(silent)) {
        py::object display = mod.attr("display");
        display.attr("display")(display.attr("HTML")(js_html));
        // Only a page that was shown defines the libraries for later ones.
        if (notebook_output) mod.attr("loaded") = py::bool_(true);
    }
    if (truthy(return_html)) return js_html;
    return py::none();
}

}  // namespace

QV_MODULE(self_module.name) {
    // The page builders; the template module decides at its import whether
    // pages load the chart libraries from the network or offline.
    qv::import("vistrel.render.frontend.html_template");
    qv::import("vistrel.render.frontend.js_function");
    // IPython loads on first read of `display` (a shown page), not at import.
    qv::bind_lazy(m, "display", "IPython.display");
    m.set("_id_generator", qv::import("numpy").attr("random").attr("default_rng")());

    // True once renderer has started the server; True once a chart shown
    // on "jupyter" carried the chart libraries into the notebook page (later
    // shown charts of this kernel session reuse them; set it to False to
    // have the next one carry them again); the local chart server's port.
    m.set("connected", py::bool_(false));
    m.set("loaded", py::bool_(false));
    m.set("port", py::none());

    m.def("connect_server", "routers=?",
          [](qv::Args& a) {
              // The server module is loaded here, not at import: loading it
              // picks the server's port.
              py::object server = qv::import_from("vistrel.render.local_server.base", "LocalServer")();
              for (py::handle router : a["routers"]) server.attr("add_router")(router);
              server.attr("run")();
              self_module().attr("port") = server.attr("port");
              return server;
          },
          "Start the local chart server, with `routers` added, and return it.\n\n"
          "The server runs on 127.0.0.1 in a daemon thread for the rest of the process;\n"
          "later calls return the same running server.",
          {py::list()});

    m.def(
        "load_js", "inner_html=False", [](qv::Args& a) { return load_js(truthy(a["inner_html"])); },
        "The page scripts of a chart page: utils.js, echarts_general_plugin.js, then\n"
        "echarts_inner_plugin.js (pop-up page, `inner_html` true) or echarts_plugin.js.");

    m.def(
        "load_css", "inner_html=False",
        [](qv::Args& a) -> py::object {
            if (!truthy(a["inner_html"])) return py::none();
            return py::str(read_asset("css", "inner_html.css"));
        },
        "The style sheet of the pop-up page when `inner_html` is true, else None.");

    m.def(
        "render_component", "data, return_html=False, silent=False, save_fig_path=None, platform='jupyter'",
        [](qv::Args& a) {
            return render_component(a["data"], a["return_html"], a["silent"], a["save_fig_path"], a["platform"]);
        },
        "Build the standalone page of data[\"options\"], show it unless `silent`, and\n"
        "return it when `return_html`; does not start the server.\n\n"
        "The caller's document is not changed: the page is built from a deep copy.\n"
        "With `save_fig_path`, the page hides its toolbox and, once drawn, sends its\n"
        "image to the local chart server, which writes it to that path.");

    m.def(
        "renderer", "data, return_html=False, silent=False, save_fig_path=None, platform='jupyter'",
        [](qv::Args& a) {
            py::module_ mod = self_module();
            if (!truthy(mod.attr("connected"))) {
                mod.attr("connect_server")();
                mod.attr("connected") = py::bool_(true);
            }
            return mod.attr("render_component")(
                a["data"], py::arg("return_html") = a["return_html"], py::arg("silent") = a["silent"],
                py::arg("save_fig_path") = a["save_fig_path"], py::arg("platform") = a["platform"]);
        },
        "Render data[\"options\"] as a standalone chart page, starting the local chart\n"
        "server on the first call of the process.\n\n"
        "Parameters\n----------\n"
        "data : dict\n    {\"options\": option document}.\n"
        "return_html : bool\n    Whether to return the page text.\n"
        "silent : bool\n    Whether to show nothing in the notebook output.\n"
        "save_fig_path : str\n    Where the page's browser has the chart image written, or None.\n"
        "platform : str\n    The notebook front end: \"jupyter\" or \"colab\".\n");
}

}  // namespace vistrel::render::renderer
