// The chart pages as text: the standalone page and the pop-up page, the
// script tags of the chart libraries (online or offline copies, the
// offline ones defined once per notebook page) and the network check that
// picks between them.
#include "prelude.hpp"

#include "vistrel/render/frontend/page_text.hpp"

namespace vistrel::render::frontend::html_template {

namespace {

namespace pt = page_text;

constexpr qv::ThisModule self_module{"vistrel.render.frontend.html_template"};

// The content-delivery hosts: the first serves the "/ajax/libs/" paths,
// the second the "/npm/" path.
constexpr const char* kCdnHost = "cdnjs.cloudflare.com";
constexpr const char* kNpmCdnHost = "cdn.jsdelivr.net";

struct Library {
    const char* host;
    const char* path;   // on the content-delivery host
    const char* file;   // offline copy in frontend/dist/js
    const char* route;  // on the local chart server
    const char* global; // the window global the library defines
};

// Every page loads these four scripts, in this order.
const Library kLibraries[] = {
    {kCdnHost, "/ajax/libs/echarts/5.5.0/echarts.min.js", "echarts.min.js", "/resources/echarts_js", "echarts"},
    {kCdnHost, "/ajax/libs/echarts-gl/2.0.8/echarts-gl.min.js", "echarts-gl.min.js", "/resources/echarts_gl_js",
     "echarts-gl"},
    {kCdnHost, "/ajax/libs/dat-gui/0.7.9/dat.gui.min.js", "dat.gui.min.js", "/resources/dat_js", "dat"},
    {kNpmCdnHost, "/npm/echarts-wordcloud@2.1.0/dist/echarts-wordcloud.min.js", "echarts-wordcloud.min.js",
     "/resources/echarts_wc_js", "echarts-wordcloud"},
};

std::string network_url(const Library& lib) { return std::string("https://") + lib.host + lib.path; }

// The caller's text argument, or a TypeError that names it.
std::string require_text(py::handle value, const char* name) {
    if (!py::isinstance<py::str>(value))
        qv::raise(PyExc_TypeError, std::string(name) + " must be text, not " +
                                       py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    return value.cast<std::string>();
}

bool check_network() {
    try {
        py::handle requests = qv::import("requests");
        py::object answer =
            requests.attr("get")(network_url(kLibraries[0]), py::arg("timeout") = 3, py::arg("stream") = true);
        bool ok = py::object(answer.attr("status_code")).equal(py::int_(200));
        answer.attr("close")();
        return ok;
    } catch (py::error_already_set& e) {
        // No network, an unreachable host, a time-out, a refused or broken
        // connection: the pages then use the offline copies.
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

std::string script_folder() {
    py::handle ospath = qv::import("os.path");
    py::object file = self_module().attr("__file__");
    return ospath.attr("join")(ospath.attr("dirname")(file), "dist", "js").cast<std::string>();
}

py::tuple offline_scripts() {
    py::handle ospath = qv::import("os.path");
    std::string folder = script_folder();
    py::list paths, texts;
    for (const Library& lib : kLibraries) {
        py::object path = ospath.attr("join")(folder, lib.file);
        py::object text = qv::with_open(path, "r", py::dict("encoding"_a = "utf-8", "newline"_a = ""),
                                        [](py::handle f) { return f.attr("read")(); });
        text = text.attr("replace")("\r", "").attr("replace")("\n", "");
        paths.append(path);
        texts.append(text);
    }
    return py::make_tuple(paths, texts);
}

const char* kChartInit =
    "var myChart = echarts.init(dom, null, {\n"
    "renderer: 'canvas',\n"
    "useDirtyRect: false\n"
    "});\n"
    "var app = {};\n"
    "var option;\n";

// What a standalone page carries of the chart libraries. Online, every page
// loads them from the content-delivery network. Offline:
//   kInline  - the page defines each library that the window lacks (a page
//              returned as text, a file, an exported image, the first chart
//              output of a kernel session);
//   kShared  - the page carries none and waits for an earlier output of the
//              same notebook page to have defined them;
//   kNone    - the page draws no chart (a box of no size): no library, no
//              chart instance; its script only runs the page calls.
enum class Libraries { kInline, kShared, kNone };

Libraries libraries_mode(py::handle value) {
    std::string mode = require_text(value, "libraries");
    if (mode == "inline") return Libraries::kInline;
    if (mode == "shared") return Libraries::kShared;
    if (mode == "none") return Libraries::kNone;
    qv::raise(PyExc_ValueError, "libraries must be \"inline\" (the page defines the chart libraries it lacks), "
                                "\"shared\" (an earlier output of the notebook page defines them) or \"none\" "
                                "(the page draws no chart), not " +
                                    py::repr(value).cast<std::string>());
}

std::string read_page_script(const char* file) {
    py::handle ospath = qv::import("os.path");
    py::object path = ospath.attr("join")(script_folder(), file);
    py::object text =
        qv::with_open(path, "r", py::dict("encoding"_a = "utf-8"), [](py::handle f) { return f.attr("read")(); });
    return text.cast<std::string>();
}

// The script tags of the chart libraries. An inline library is defined
// only when the window lacks its global, so that a notebook page whose
// outputs each define it runs each library once.
std::string library_scripts(Libraries mode) {
    std::string out;
    bool online = py::bool_(self_module().attr("network_available"));
    if (online) {
        if (mode == Libraries::kNone) return out;
        for (const Library& lib : kLibraries)
            out += "<script type=\"text/javascript\" src=\"" + network_url(lib) + "\"></script>\n";
        return out;
    }
    if (mode != Libraries::kInline) return out;
    py::list texts = offline_scripts()[1];
    std::size_t i = 0;
    for (const Library& lib : kLibraries) {
        out += "<script type=\"text/javascript\">if (typeof window['" + std::string(lib.global) +
               "'] === 'undefined') {\n" + py::str(texts[i++]).cast<std::string>() + "\n}</script>\n";
    }
    return out;
}

const char* kPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\" style=\"height: 100%\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "</head>\n"
    "<body style=\"height: 100%; margin: 0\">\n";

std::string own_box(const std::string& new_div_id, py::handle height, py::handle width, py::handle overflow) {
    return "<div id=\"" + pt::html(new_div_id) + "\" style=\"height: " + pt::html(py::str(height).cast<std::string>()) +
           "; width: " + pt::html(py::str(width).cast<std::string>()) +
           "; overflow: " + pt::html(py::str(overflow).cast<std::string>()) + "\"></div>\n";
}

// The port as a script value: a number, or null when none is known.
std::string port_value(py::handle port) {
    if (port.is_none()) return "null";
    std::string digits = py::str(port).cast<std::string>();
    for (char c : digits)
        if (c < '0' || c > '9') return "null";
    return digits.empty() ? "null" : digits;
}

// The page up to "var option;": the libraries, the chart's own box (unless
// it draws into the page element `html_id`), then the drawing function,
// which page_loader.js starts once the libraries, the element and its size
// are there. The drawing function's variables (dom, myChart, option) are
// its own, so the charts of one notebook page never share them; the chart
// last drawn is also window.myChart.
std::string html_prefix(const std::string& new_div_id, py::handle html_id, py::handle height, py::handle width,
                        py::handle overflow, Libraries mode, py::handle port) {
    std::string out = kPageHead;
    out += library_scripts(mode);
    std::string target;
    if (html_id.is_none()) {
        out += own_box(new_div_id, height, width, overflow);
        target = new_div_id;
    } else {
        target = py::str(html_id).cast<std::string>();
    }
    out += "<script type=\"text/javascript\">\n";
    out += read_page_script("page_loader.js");
    out += "vistrel_when_ready('" + pt::js_string(target) + "', " + port_value(port) +
           ", function (dom) {\n"
           "dom.innerHTML = ''\n"
           "dom.setAttribute('_echarts_instance_', '')\n";
    out += kChartInit;
    out += "window.myChart = myChart;\n";
    return out;
}

std::string html_suffix(py::handle end_functions) {
    std::string out =
        "if (option && typeof option === 'object') {\n"
        "myChart.setOption(option);\n"
        "}\n";
    if (!end_functions.is_none()) out += require_text(end_functions, "end_functions") + "\n";
    // after the page's closing calls, which set the axes' name gaps
    out += "if (option && typeof option === 'object') vistrel_fit_chart(myChart, option);\n";
    out += "});\n</script>\n</body>\n</html>\n";
    return out;
}

// A page that draws no chart: its box, then its option and page calls in a
// function of their own, with no chart instance.
std::string blank_page(const std::string& new_div_id, py::handle height, py::handle width, py::handle overflow,
                       const std::string& option, const std::string& js_functions) {
    std::string out = kPageHead;
    out += own_box(new_div_id, height, width, overflow);
    out += "<script type=\"text/javascript\">\n(function () {\nvar myChart = null;\nvar option;\n";
    out += "option = " + pt::script_json(option) + ";\n";
    out += js_functions + "\n";
    out += "})();\n</script>\n</body>\n</html>\n";
    return out;
}

// A size without a unit is taken in pixels.
std::string with_unit(py::handle size) {
    std::string s = py::str(size).cast<std::string>();
    if (s.find('%') == std::string::npos && s.find("px") == std::string::npos) s += "px";
    return s;
}

std::string escaped_prefix(const std::string& new_div_id, py::handle height, py::handle width, py::handle port) {
    std::string out =
        "<html lang=\"en\" style=\"height: 100%; text-align: -webkit-center; align-content: center\">\n"
        "<title>Vistrel</title>\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "</head>\n"
        "<body style=\"height: 100%; margin: 0\">\n";
    bool online = py::bool_(self_module().attr("network_available"));
    for (const Library& lib : kLibraries) {
        std::string src =
            online ? network_url(lib) : "http://127.0.0.1:" + py::str(port).cast<std::string>() + lib.route;
        out += "<script type=\"text/javascript\" src=\"" + pt::html(src) + "\"></script>\n";
    }
    out += "<div id=\"" + pt::html(new_div_id) + "\" style=\"height: " + pt::html(py::str(height).cast<std::string>()) +
           "; width: " + pt::html(py::str(width).cast<std::string>()) + "\"></div>\n";
    out +=
        "<script type=\"text/javascript\">\n"
        "var dom = document.getElementById('" +
        pt::js_string(new_div_id) + "');\n";
    out += kChartInit;
    return out;
}

const char* kEscapedSuffix =
    "myChart.setOption(option);\n"
    "window.addEventListener('resize', function () {\n"
    "myChart.resize();\n"
    "var option_copy = JSON.parse(JSON.stringify(option));\n"
    "option_copy['figsize']['height'] = myChart.getHeight();\n"
    "option_copy['figsize']['width'] = myChart.getWidth();\n"
    "myChart.setOption(option_copy);\n"
    "});\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

std::string style_block(py::handle css) {
    if (css.is_none()) return "";
    return "<style>" + require_text(css, "css") + "</style>";
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("cdn_host", py::str(kCdnHost));
    m.set("npm_cdn_host", py::str(kNpmCdnHost));

    m.def(
        "is_network_available", "", [](qv::Args&) { return check_network(); },
        "True when the content-delivery network serves the chart library (one GET, 3-second time-out).");
    m.set("network_available", py::bool_(check_network()));

    m.def(
        "get_trusted_html_for_vulcanized_js", "", [](qv::Args&) { return offline_scripts(); },
        "The paths and the texts (line breaks removed) of the four offline chart scripts, in loading order.");
    m.def(
        "get_html_prefix",
        "new_div_id, html_id, height, width, overflow='auto', platform='jupyter', js_load=False, "
        "libraries='inline', port=None",
        [](qv::Args& a) {
            Libraries mode = libraries_mode(a["libraries"]);
            if (mode == Libraries::kNone)
                qv::raise(PyExc_ValueError, "get_html_prefix: a page that draws no chart has no drawing prefix; "
                                            "pass libraries=\"inline\" or \"shared\"");
            return html_prefix(py::str(a["new_div_id"]).cast<std::string>(), a["html_id"], a["height"], a["width"],
                               a["overflow"], mode, a["port"]);
        },
        "The standalone page up to and including the statement \"var option;\" of its drawing function.");
    m.def(
        "get_html_suffix", "end_functions=None", [](qv::Args& a) { return html_suffix(a["end_functions"]); },
        "The standalone page from the drawing statement to the end of the document.");
    m.def(
        "html_template",
        "new_div_id, html_id, height, width, overflow, option, js_functions, end_functions, css=None, "
        "platform='jupyter', js_load=False, libraries='inline', port=None",
        [](qv::Args& a) {
            Libraries mode = libraries_mode(a["libraries"]);
            std::string option = require_text(a["option"], "option");
            std::string js_functions = require_text(a["js_functions"], "js_functions");
            std::string height = with_unit(a["height"]);
            std::string width = with_unit(a["width"]);
            std::string id = py::str(a["new_div_id"]).cast<std::string>();
            std::string page;
            if (mode == Libraries::kNone) {
                page = blank_page(id, py::str(height), py::str(width), a["overflow"], option, js_functions);
            } else {
                page = html_prefix(id, a["html_id"], py::str(height), py::str(width), a["overflow"], mode, a["port"]);
                page += "option = " + pt::script_json(option) + ";\n";
                page += js_functions + "\n";
                page += html_suffix(a["end_functions"]);
            }
            page += style_block(a["css"]);
            return page;
        },
        "The standalone chart page: chart libraries, chart element, option and page-script calls.\n\n"
        "`libraries` says what the page carries of the chart libraries when they are not loaded\n"
        "from the network: \"inline\" defines each one the window lacks (a page that stands alone),\n"
        "\"shared\" carries none and waits until an earlier notebook output has defined them,\n"
        "\"none\" makes a page that draws no chart and only runs its page calls. `port` is the\n"
        "local chart server's, which a page asks for the libraries it still lacks after a wait.\n"
        "The drawing starts once the libraries are defined, the target element is in the page\n"
        "and has a size; `platform` and `js_load` change nothing.");
    m.def(
        "get_escaped_html_prefix", "new_div_id, height, width, port=5001, platform='jupyter'",
        [](qv::Args& a) {
            return escaped_prefix(py::str(a["new_div_id"]).cast<std::string>(), a["height"], a["width"], a["port"]);
        },
        "The pop-up page up to and including the statement \"var option;\".");
    m.def(
        "get_escaped_html_suffix", "", [](qv::Args&) { return std::string(kEscapedSuffix); },
        "The fixed end of the pop-up page.");
    m.def(
        "escaped_html_template", "new_div_id, option, js_functions, css=None, port=5001, platform='jupyter'",
        [](qv::Args& a) {
            std::string option = require_text(a["option"], "option");
            std::string js_functions = require_text(a["js_functions"], "js_functions");
            std::string page =
                escaped_prefix(py::str(a["new_div_id"]).cast<std::string>(), py::str("90%"), py::str("90%"), a["port"]);
            page += "option = " + pt::script_json(option) + ";\n";
            page += js_functions + "\n";
            page += kEscapedSuffix;
            page += style_block(a["css"]);
            return page;
        },
        "The pop-up page of a chart, whose chart element fills 90% of the page.");
}

}  // namespace vistrel::render::frontend::html_template
