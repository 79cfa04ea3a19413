// The page-script calls a chart page runs before and after drawing: fixed
// calls, the tooltip, axis-name gap and pop-up calls, and the scripts of the
// standalone and the pop-up page.
#include "prelude.hpp"

#include "vistrel/render/frontend/page_text.hpp"

namespace vistrel::render::frontend::js_function {

namespace {

using qv::contains;
using qv::truthy;

namespace pt = page_text;

// Each fixed call ends in a semicolon, because general_calls joins them with nothing in between.
// They act on the page's own variable `option`, which the page has to declare and fill before this
// text runs; most of them assign their result back to it, so each call works on what the one
// before it left.
constexpr const char* kScientificNotation = "option = support_scientific_notation(option=option);";
constexpr const char* kCustomScatterSize = "option = custom_scatter_size(option=option);";
constexpr const char* kShowScatterLabel = "option = show_scatter_label(option=option);";
constexpr const char* kCustomAxisLabel = "option = custom_axis_label(option=option);";
constexpr const char* kBrushEvent = "option = support_brush_event(option=option);";
constexpr const char* kClickEvent = "option = support_click_event(option=option);";
constexpr const char* kHideMinMaxAxisLabel = "option = hide_min_max_axis_label(option=option);";
constexpr const char* kAutoComponentSize = "option = auto_component_size(option=option);";
constexpr const char* kGetSize = "getScreenSize(option=option);";
// Registers a handler instead of calling save_img directly, so the export waits for the chart's
// 'finished' event. It needs a live myChart.
constexpr const char* kSaveImg =
    "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});";

// The dimension goes in unquoted and unescaped as a script number: 3 gives "option =
// custom_tooltip(option=option, dimension=3);".
std::string tooltip_call(py::handle dimension) {
    return "option = custom_tooltip(option=option, dimension=" + py::str(dimension).cast<std::string>() + ");";
}

// Python's text for a list of integers is also a valid script array, so the positions [0, 2] are
// written as they are. Only the axis type, which lands between quotes, is escaped.
std::string axis_namegap_call(py::handle positions, py::handle axis_type) {
    return "auto_axis_namegap(echarts_instance=myChart, auto_axis_list=" + py::str(positions).cast<std::string>() +
           ", axis_type=\"" + pt::js_string(py::str(axis_type).cast<std::string>()) + "\");";
}

// The pop-up page is a whole document with line breaks and its own script tags. It therefore goes
// into a template literal, whose escaping also keeps an inner "</script>" from ending the outer
// script element.
std::string popup_call(py::handle height, py::handle width, py::handle inner_html) {
    if (!py::isinstance<py::str>(inner_html)) qv::raise(PyExc_TypeError, "inner_html must be text (the pop-up page)");
    return "option = support_popup(option=option, height=\"" + pt::js_string(py::str(height).cast<std::string>()) +
           "\", width=\"" + pt::js_string(py::str(width).cast<std::string>()) + "\", inner_html=`" +
           pt::template_literal(inner_html.cast<std::string>()) + "`);";
}

// The slot number fixes a call's place in the output, whatever order the code fills the slots in;
// an unfilled slot stays empty and adds nothing. A 2D chart with a y axis, a first series of type
// "scatter", no event and no auto_size fills slots 0, 2, 3, 4, 5 and 8.
std::string general_calls(py::handle data) {
    py::object doc = data[py::str("options")];
    std::string slots[9];
    bool auto_size = truthy(doc[py::str("auto_size")]);
    bool three_d = contains(doc, "yAxis3D");
    // The test on three_d comes first, so yAxis is looked up only when there is no yAxis3D. In
    // that case the key has to exist, though its value may be None.
    if (!three_d && !doc[py::str("yAxis")].is_none()) slots[0] = kScientificNotation;
    py::object event = doc[py::str("event")];
    // Any event type other than "brushselected" gets the click call.
    if (!event.is_none())
        slots[1] = py::object(event[py::str("type_")]).equal(py::str("brushselected")) ? kBrushEvent : kClickEvent;
    py::object series = doc[py::str("series")];
    // Only the first series decides: a line series followed by a scatter series gets no scatter
    // calls. With no series at all, slots 2 to 4 stay empty and the page has no tooltip call.
    if (py::len(series) > 0) {
        py::object kind = series[py::int_(0)][py::str("type")];
        if (kind.equal(py::str("scatter"))) {
            slots[3] = kCustomScatterSize;
            slots[4] = kShowScatterLabel;
        }
        bool dim3 = kind.equal(py::str("scatter3D")) || kind.equal(py::str("surface"));
        slots[2] = tooltip_call(py::int_(dim3 ? 3 : 2));
    }
    if (!three_d && !doc[py::str("yAxis")].is_none()) slots[5] = kCustomAxisLabel;
    if (auto_size) slots[6] = kAutoComponentSize;
    if (three_d) slots[7] = kHideMinMaxAxisLabel;
    slots[8] = kGetSize;
    std::string out;
    for (const auto& s : slots) out += s;
    return out;
}

// Unlike general_calls, this accepts a document with neither y-axis key: the axes then stay None
// and no name-gap call is made. When both keys exist, yAxis3D wins.
std::string end_calls(py::handle data) {
    py::object doc = data[py::str("options")];
    std::string namegap, save;
    std::string axis_type;
    py::object axes = py::none();
    if (contains(doc, "yAxis3D")) {
        axis_type = "3d";
        axes = doc[py::str("yAxis3D")];
    } else {
        axis_type = "2d";
        if (contains(doc, "yAxis")) axes = doc[py::str("yAxis")];
    }
    if (!axes.is_none()) {
        py::list positions;
        // Counts every axis, including those that do not match, so a position is an index into the
        // document's axis list. With three axes of which the first and third have an "auto" gap
        // and a "center" name, the result is [0, 2].
        long i = 0;
        for (py::handle axis : axes) {
            if (py::object(axis[py::str("nameGap")]).equal(py::str("auto")) &&
                py::object(axis[py::str("nameLocation")]).equal(py::str("center")))
                positions.append(py::int_(i));
            ++i;
        }
        if (py::len(positions) > 0) namegap = axis_namegap_call(positions, py::str(axis_type));
    }
    if (truthy(doc[py::str("save_img")])) save = kSaveImg;
    return namegap + save;
}

// Writes the server's port into the document, and the key that the
// server's calls back require once the server runs in this process.
void set_port(py::handle data, py::handle port) {
    // Changes the caller's document in place, so the port and key are still there after the call
    // returns. The port is stored as text: 5001 becomes "5001".
    py::object doc = data[py::str("options")];
    if (doc.is_none()) return;
    doc[py::str("port")] = py::str(port);
    // Looks the server module up among those already loaded instead of importing it, so building a
    // page never loads the server.
    py::dict modules = qv::import("sys").attr("modules");
    if (!modules.contains("vistrel.render.local_server.base")) return;
    py::object key = modules["vistrel.render.local_server.base"].attr("LocalServer").attr("server_key");
    // While the key is None, nothing is written and a server_key already in the document stays.
    if (!key.is_none()) doc[py::str("server_key")] = key;
}

// The lambda keeps only the pointer, so `text` must outlive the module; the constants passed below
// do. The docstring is built at run time and set on the finished function.
void define_call(qv::Module& m, const char* name, const char* text) {
    std::string doc = std::string("The page-script call \"") + text + "\".";
    py::object f = m.def(name, "", [text](qv::Args&) { return std::string(text); });
    f.attr("__doc__") = py::str(doc);
}

}  // namespace

QV_MODULE("vistrel.render.frontend.js_function") {
    define_call(m, "scientific_notation", kScientificNotation);
    define_call(m, "custom_scatter_size", kCustomScatterSize);
    define_call(m, "show_scatter_label", kShowScatterLabel);
    define_call(m, "custom_axis_label", kCustomAxisLabel);
    define_call(m, "brush_event", kBrushEvent);
    define_call(m, "click_event", kClickEvent);
    define_call(m, "hide_min_max_axis_label", kHideMinMaxAxisLabel);
    define_call(m, "auto_component_size", kAutoComponentSize);
    define_call(m, "get_size", kGetSize);
    define_call(m, "save_img", kSaveImg);

    m.def(
        "custom_tooltip", "dimension", [](qv::Args& a) { return tooltip_call(a["dimension"]); },
        "The tooltip call for a chart of `dimension` (2 or 3) dimensions.");
    m.def(
        "auto_axis_namegap", "auto_axis_list, axis_type",
        [](qv::Args& a) { return axis_namegap_call(a["auto_axis_list"], a["axis_type"]); },
        "The call that sets the name gaps of the listed y axes (\"2d\" or \"3d\") once the chart is drawn.");
    m.def(
        "popup", "height, width, inner_html",
        [](qv::Args& a) { return popup_call(a["height"], a["width"], a["inner_html"]); },
        "The call that adds the pop-up tool showing `inner_html` (a whole page) at the given size.");
    m.def(
        "get_general_functions", "data", [](qv::Args& a) { return general_calls(a["data"]); },
        "The page-script calls that every chart page of this option document runs before drawing.");
    m.def(
        "get_end_functions", "data", [](qv::Args& a) { return end_calls(a["data"]); },
        "The calls the standalone page runs after drawing: axis-name gaps, then the image export.");
    // The pop-up call is built last but placed before the general calls, directly after the plugin
    // text.
    m.def(
        "get_js_functions", "data, plugin, inner_html, port=5001",
        [](qv::Args& a) {
            py::object data = a["data"];
            set_port(data, a["port"]);
            std::string general = general_calls(data);
            py::object doc = data[py::str("options")];
            py::object figsize = doc[py::str("figsize")];
            std::string height = py::str(figsize[py::str("height")]).cast<std::string>();
            std::string width = py::str(figsize[py::str("width")]).cast<std::string>();
            // A percentage in either dimension replaces both: "90%" by "400px" becomes 800px wide
            // and 600px high.
            if (height.find('%') != std::string::npos || width.find('%') != std::string::npos) {
                height = "600px";
                width = "800px";
            }
            // A bare number counts as pixels: "500" becomes "500px", while "500px" stays
            // unchanged.
            if (height.find("px") == std::string::npos) height += "px";
            if (width.find("px") == std::string::npos) width += "px";
            std::string popup;
            py::object toolbox = doc[py::str("toolbox")];
            // inner_html is type-checked only inside popup_call, so a chart without the pop-up
            // tool may pass None for it.
            if (!toolbox.is_none() && truthy(toolbox[py::str("popup")]))
                popup = popup_call(py::str(height), py::str(width), a["inner_html"]);
            return a["plugin"] + py::str(popup + general);
        },
        "The script of the standalone page: plugin text, pop-up call when the toolbox asks for it, general calls.");
    // Adds no pop-up call, so a pop-up page does not contain another one. Setting the port after
    // building the calls is harmless, since general_calls reads neither the port nor the key.
    m.def(
        "get_inner_js_functions", "data, plugin, port=5001",
        [](qv::Args& a) {
            py::object data = a["data"];
            std::string general = general_calls(data);
            set_port(data, a["port"]);
            return a["plugin"] + py::str(general);
        },
        "The script of the pop-up page: plugin text and general calls.");
}

}  // namespace vistrel::render::frontend::js_function
