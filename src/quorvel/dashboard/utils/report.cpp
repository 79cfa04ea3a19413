// The standalone HTML report page of a test suite's registered results
// (`create_html_reprt`): a heading, then one block per report record with
// its name, data set, model, arguments, tables and charts, laid out in the
// reader's browser by the page's own script. The page is one file that
// reads the same with or without a network: it loads the chart library
// from the content-delivery address `ECHARTS_CDN_URL` and, when that did
// not load, runs the copy the package ships, which the page carries inline.
#include "prelude.hpp"

#include "vistrel/render/frontend/page_text.hpp"

namespace quorvel::dashboard::utils::report {

namespace {

namespace pt = vistrel::render::frontend::page_text;

constexpr qv::ThisModule self_module{"quorvel.dashboard.utils.report"};

// The minified core build of ECharts 5.5.1 (no extension); read from the
// module's `ECHARTS_CDN_URL` at every call.
constexpr const char* kEchartsCdnUrl = "https://cdn.jsdelivr.net/npm/echarts@5.5.1/dist/echarts.min.js";

// The shipped copy of the same library: the file that chart pages inline
// when they are offline, in the data folder of `vistrel.render.frontend`.
constexpr const char* kShippedPackage = "vistrel.render.frontend";
constexpr const char* kShippedFile = "echarts.min.js";

// From the document type up to the library's content-delivery address.
constexpr const char* kHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Quorvel Report</title>\n"
    "<script type=\"text/javascript\" src=\"";

// From the end of the address up to the shipped library's text. The
// fallback runs only when the address gave no `echarts`: a script element
// made with a text runs at once, as it joins the document, so the library
// is there before the body's script starts. The text stands in a template
// literal, whose value is exactly the file's text.
constexpr const char* kFallback =
    "\"></script>\n"
    "<script type=\"text/javascript\">\n"
    "if (typeof echarts === 'undefined') {\n"
    "  var shipped = document.createElement('script');\n"
    "  shipped.text = `";

// From the end of the shipped library up to and including "Report: " of
// the heading.
constexpr const char* kStyle =
    "`;\n"
    "  document.head.appendChild(shipped);\n"
    "}\n"
    "</script>\n"
    "</head>\n"
    "<style>\n"
    "body { padding: 20px; }\n"
    ".container { display: flex; }\n"
    ".item-left { flex: 1 1 10%; font-size: 13px; font-family: arial, sans-serif; }\n"
    ".item-right { flex: 1 1 90%; font-size: 13px; font-family: arial, sans-serif; }\n"
    "table { font-size: 13px; font-family: arial, sans-serif; border-collapse: collapse; width: 100%; "
    "margin-bottom: 20px; }\n"
    "td, th { border: 1px solid #dddddd; text-align: left; padding: 8px; }\n"
    "tr:hover { background-color: #dddddd; }\n"
    ".plot-section { display: flex; flex-wrap: wrap; }\n"
    ".note { font-size: 13px; font-family: arial, sans-serif; color: #a94442; }\n"
    "</style>\n"
    "<body>\n"
    "<h2>Report: ";

// From the end of the heading up to and including "var results = ". A
// table whose columns have several levels (each column a list of labels)
// gets one header row per level, a label spanning the neighbouring columns
// that share it. Every
// text a record brings (names, arguments, labels, cells) is shown as text:
// `asText` escapes it before it joins the markup, so a feature name such as
// "<img onerror=...>" is displayed, not run. Each table and each chart is
// drawn in its own guard: one that cannot be drawn leaves a note (class
// "note") where it would stand, and the page goes on with the next.
constexpr const char* kMiddle =
    "</h2>\n"
    "<hr>\n"
    "<section id=\"tests\">\n"
    "<script type=\"text/javascript\">\n"
    "function asText(value) {\n"
    "  return String(value).replace(/[&<>\"']/g, function (c) {\n"
    "    return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '\"': '&quot;', \"'\": '&#39;'}[c];\n"
    "  });\n"
    "}\n"
    "function setup(idx, data) {\n"
    "  var block = document.createElement('div');\n"
    "  document.getElementById('tests').appendChild(block);\n"
    "  block.innerHTML = '<h3>' + asText(data['name']) + '</h3>'\n"
    "    + '<div class=\"container\"><div class=\"item-left\">Data:</div><div class=\"item-right\">'\n"
    "    + asText(data['data']) + '</div></div>'\n"
    "    + '<div class=\"container\"><div class=\"item-left\">Model:</div><div class=\"item-right\">'\n"
    "    + asText(data['model']) + '</div></div>'\n"
    "    + '<div class=\"container\"><div class=\"item-left\">Inputs:</div><div class=\"item-right\">'\n"
    "    + asText(data['inputs']) + '</div></div>'\n"
    "    + '<br><section id=\"tables-' + idx + '\"></section>'\n"
    "    + '<br><section id=\"plots-' + idx + '\" class=\"plot-section\"></section>';\n"
    "}\n"
    "function createChart(id, option) {\n"
    "  if (option === null || typeof option !== 'object' || Array.isArray(option))\n"
    "    throw new Error('the chart document is not an object');\n"
    "  var chart = echarts.init(document.getElementById(id));\n"
    "  chart.setOption(option);\n"
    "}\n"
    "function headerRows(columns) {\n"
    "  var levels = 1;\n"
    "  for (var c = 0; c < columns.length; c++)\n"
    "    if (Array.isArray(columns[c])) levels = Math.max(levels, columns[c].length);\n"
    "  var path = function (c, level) {\n"
    "    if (Array.isArray(columns[c])) return columns[c].slice(0, level + 1);\n"
    "    var blank = [];\n"
    "    for (var k = 0; k < level; k++) blank.push('');\n"
    "    return level === levels - 1 ? blank.concat([columns[c]]) : blank;\n"
    "  };\n"
    "  var rows = '';\n"
    "  for (var level = 0; level < levels; level++) {\n"
    "    rows += '<tr><th></th>';\n"
    "    for (var c = 0; c < columns.length;) {\n"
    "      var key = JSON.stringify(path(c, level)), span = 1;\n"
    "      while (c + span < columns.length && JSON.stringify(path(c + span, level)) === key) span++;\n"
    "      var label = path(c, level).length > level ? path(c, level)[level] : '';\n"
    "      rows += '<th' + (span > 1 ? ' colspan=\"' + span + '\"' : '') + '>' + asText(label) + '</th>';\n"
    "      c += span;\n"
    "    }\n"
    "    rows += '</tr>';\n"
    "  }\n"
    "  return rows;\n"
    "}\n"
    "function createTable(data, ele) {\n"
    "  var table = document.createElement('table');\n"
    "  table.innerHTML = headerRows(data['columns']);\n"
    "  for (var i = 0; i < data['data'].length; i++) {\n"
    "    var row = table.insertRow();\n"
    "    for (var j = 0; j < data['data'][i].length; j++) {\n"
    "      if (j == 0) row.insertCell().innerHTML = asText(data['index'][i]);\n"
    "      row.insertCell().innerHTML = asText(data['data'][i][j]);\n"
    "    }\n"
    "  }\n"
    "  document.getElementById(ele).appendChild(table);\n"
    "}\n"
    "function addNote(ele, what, error) {\n"
    "  var note = document.createElement('p');\n"
    "  note.className = 'note';\n"
    "  note.textContent = what + ': ' + (error && error.message ? error.message : String(error));\n"
    "  ele.appendChild(note);\n"
    "}\n"
    "function readList(text, ele, what) {\n"
    "  try {\n"
    "    var list = JSON.parse(text);\n"
    "    if (Array.isArray(list)) return list;\n"
    "    throw new Error('the text is not a JSON array');\n"
    "  } catch (error) {\n"
    "    addNote(document.getElementById(ele), what, error);\n"
    "    return [];\n"
    "  }\n"
    "}\n"
    "function drawTables(idx, text) {\n"
    "  var ele = 'tables-' + idx;\n"
    "  var tables = readList(text, ele, 'The tables could not be read');\n"
    "  for (var j = 0; j < tables.length; j++) {\n"
    "    try {\n"
    "      createTable(tables[j], ele);\n"
    "    } catch (error) {\n"
    "      addNote(document.getElementById(ele), 'This table could not be drawn', error);\n"
    "    }\n"
    "  }\n"
    "}\n"
    "function drawChart(box, option) {\n"
    "  try {\n"
    "    createChart(box.id, option);\n"
    "  } catch (error) {\n"
    "    var chart = typeof echarts === 'undefined' ? null : echarts.getInstanceByDom(box);\n"
    "    if (chart) chart.dispose();\n"
    "    box.innerHTML = '';\n"
    "    addNote(box, 'This chart could not be drawn', error);\n"
    "  }\n"
    "}\n"
    "function drawCharts(idx, text) {\n"
    "  var section = document.getElementById('plots-' + idx);\n"
    "  var plots = readList(text, section.id, 'The charts could not be read');\n"
    "  for (var j = 0; j < plots.length; j++) {\n"
    "    var box = document.createElement('div');\n"
    "    box.id = 'plot-' + idx + '-' + j;\n"
    "    box.setAttribute('style', 'width: 600px; height:500px;');\n"
    "    section.appendChild(box);\n"
    "    drawChart(box, plots[j]);\n"
    "  }\n"
    "}\n"
    "var results = ";

// The driving loop and the closing tags. The tables come first, so no
// chart can keep them from the page; their section stands above the charts'.
constexpr const char* kTail =
    ";\n"
    "for (var i = 0; i < results.length; i++) {\n"
    "  setup(i, results[i]);\n"
    "  drawTables(i, results[i]['tables']);\n"
    "  drawCharts(i, results[i]['plots']);\n"
    "}\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

// The path of the shipped chart library.
py::object shipped_library_path() {
    py::handle ospath = qv::import("os.path");
    py::object package_file = qv::import(kShippedPackage).attr("__file__");
    return ospath.attr("join")(ospath.attr("dirname")(package_file), "dist", "js", kShippedFile);
}

// The shipped chart library's text. A missing or unreadable file is an
// incomplete installation: the page would then be blank without a network,
// so it is refused with an OSError that names the file.
std::string shipped_library() {
    py::object path = shipped_library_path();
    try {
        py::object text = qv::with_open(path, "r", py::dict("encoding"_a = "utf-8"),
                                        [](py::handle f) { return f.attr("read")(); });
        return text.cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        qv::raise_from(e, PyExc_OSError,
                       "create_html_reprt: the chart library that the report page carries for reading without a "
                       "network cannot be read from " +
                           py::str(path).cast<std::string>() +
                           "; in a source checkout, `make web` copies it there; an installed package lacks it "
                           "only when its wheel was built without the chart libraries: build the wheel again (the "
                           "build takes them from `make web`'s copies or the npm registry, or stops saying why) "
                           "and install it with `pip install --force-reinstall --no-deps`");
    }
}

// The page: the heading shows the text form of `exp_name` as text; the
// records enter the script as the text form of the list (the interpreter's
// literal notation, which the page script reads as an array of objects),
// escaped as the chart pages escape their option JSON, so that no text in a
// record can end the script element or open a comment there. All of these
// texts stand inside quoted literals, where the escapes keep their value.
std::string page(py::handle exp_name, py::handle data) {
    std::string heading = py::str(exp_name).cast<std::string>();
    std::string results = py::str(data).cast<std::string>();
    std::string cdn = py::str(self_module().attr("ECHARTS_CDN_URL")).cast<std::string>();
    return std::string(kHead) + pt::html(cdn) + kFallback + pt::template_literal(shipped_library()) + kStyle +
           pt::html(heading) + kMiddle + pt::script_json(results) + kTail;
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("ECHARTS_CDN_URL", py::str(kEchartsCdnUrl));
    m.def(
        "create_html_reprt", "exp_name, data", [](qv::Args& a) { return page(a["exp_name"], a["data"]); },
        "Return the standalone HTML report page of a test suite's registered results.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "exp_name : str\n"
        "    The heading, shown as \"Report: \" and its text form.\n"
        "data : list of dict\n"
        "    The report records, each with the texts \"name\", \"data\", \"model\",\n"
        "    \"inputs\" (shown as they are), \"tables\" (a JSON array of tables in split\n"
        "    form, drawn as tables) and \"plots\" (a JSON array of option documents,\n"
        "    drawn as charts of 600 by 500 pixels).\n"
        "\n"
        "Returns\n"
        "-------\n"
        "str\n"
        "    The page text, one self-contained file. The page loads the chart\n"
        "    library from the module's ECHARTS_CDN_URL and, when that does not\n"
        "    load (no network), runs the copy the package ships, which it carries\n"
        "    inline. A table or chart that cannot be drawn leaves a note in its\n"
        "    place and the rest of the page is drawn; every text of a record is\n"
        "    shown as text.\n"
        "\n"
        "Raises\n"
        "------\n"
        "OSError\n"
        "    When the package's copy of the chart library cannot be read.");
}

}  // namespace quorvel::dashboard::utils::report
