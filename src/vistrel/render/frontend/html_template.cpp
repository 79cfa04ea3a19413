// The chart pages as text: the standalone page and the pop-up page, the
// script tags of the chart libraries (online or offline copies) and the
// network check that picks between them.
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
};

// Every page loads these four scripts, in this order.
const Library kLibraries[] = {
    {kCdnHost, "/ajax/libs/echarts/5.5.0/echarts.min.js", "echarts.min.js", "/resources/echarts_js"},
    {kCdnHost, "/ajax/libs/echarts-gl/2.0.8/echarts-gl.min.js", "echarts-gl.min.js", "/resources/echarts_gl_js"},
    {kCdnHost, "/ajax/libs/dat-gui/0.7.9/dat.gui.min.js", "dat.gui.min.js", "/resources/dat_js"},
    {kNpmCdnHost, "/npm/echarts-wordcloud@2.1.0/dist/echarts-wordcloud.min.js", "echarts-wordcloud.min.js",
     "/resources/echarts_wc_js"},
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

std::string html_prefix(const std::string& new_div_id, py::handle html_id, py::handle height, py::handle width,
                        py::handle overflow) {
    std::string out =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\" style=\"height: 100%\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "</head>\n"
        "<body style=\"height: 100%; margin: 0\">\n";
    bool online = py::bool_(self_module().attr("network_available"));
    if (online) {
        for (const Library& lib : kLibraries)
            out += "<script type=\"text/javascript\" src=\"" + network_url(lib) + "\"></script>\n";
    } else {
        py::list texts = offline_scripts()[1];
        for (py::handle text : texts)
            out += "<script type=\"text/javascript\">" + text.cast<std::string>() + "</script>\n";
    }
    std::string target;
    if (html_id.is_none()) {
        out += "<div id=\"" + pt::html(new_div_id) +
               "\" style=\"height: " + pt::html(py::str(height).cast<std::string>()) +
               "; width: " + pt::html(py::str(width).cast<std::string>()) +
               "; overflow: " + pt::html(py::str(overflow).cast<std::string>()) + "\"></div>\n";
        target = new_div_id;
    } else {
        target = py::str(html_id).cast<std::string>();
    }
    out +=
        "<script type=\"text/javascript\">\n"
        "var dom = document.getElementById('" +
        pt::js_string(target) +
        "');\n"
        "dom.innerHTML = ''\n"
        "dom.setAttribute('_echarts_instance_', '')\n";
    out += kChartInit;
    return out;
}

std::string html_suffix(py::handle end_functions) {
    std::string out =
        "if (option && typeof option === 'object') {\n"
        "myChart.setOption(option);\n"
        "}\n";
    if (!end_functions.is_none()) out += require_text(end_functions, "end_functions") + "\n";
    out += "</script>\n</body>\n</html>\n";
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
        "get_html_prefix", "new_div_id, html_id, height, width, overflow='auto', platform='jupyter', js_load=False",
        [](qv::Args& a) {
            return html_prefix(py::str(a["new_div_id"]).cast<std::string>(), a["html_id"], a["height"], a["width"],
                               a["overflow"]);
        },
        "The standalone page up to and including the statement \"var option;\".");
    m.def(
        "get_html_suffix", "end_functions=None", [](qv::Args& a) { return html_suffix(a["end_functions"]); },
        "The standalone page from the drawing statement to the end of the document.");
    m.def(
        "html_template",
        "new_div_id, html_id, height, width, overflow, option, js_functions, end_functions, css=None, "
        "platform='jupyter', js_load=False",
        [](qv::Args& a) {
            std::string option = require_text(a["option"], "option");
            std::string js_functions = require_text(a["js_functions"], "js_functions");
            std::string height = with_unit(a["height"]);
            std::string width = with_unit(a["width"]);
            std::string page = html_prefix(py::str(a["new_div_id"]).cast<std::string>(), a["html_id"], py::str(height),
                                           py::str(width), a["overflow"]);
            page += "option = " + pt::script_json(option) + ";\n";
            page += js_functions + "\n";
            page += html_suffix(a["end_functions"]);
            page += style_block(a["css"]);
            return page;
        },
        "The standalone chart page: chart libraries, chart element, option and page-script calls.");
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
