// The standalone HTML report page of a test suite's registered results
// (`create_html_reprt`): a heading, then one block per report record with
// its name, data set, model, arguments, tables and charts, laid out in the
// reader's browser by the page's own script.
#include "prelude.hpp"

#include "vistrel/render/frontend/page_text.hpp"

namespace quorvel::dashboard::utils::report {

namespace {

namespace pt = vistrel::render::frontend::page_text;

// From the document type up to and including "Report: " of the heading.
// The chart library is the core build of ECharts 5.5.1 from a public
// content-delivery network; no extension is loaded.
constexpr const char* kHead =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Quorvel Report</title>\n"
    "<script type=\"text/javascript\" src=\"https://cdn.jsdelivr.net/npm/echarts@5.5.1/dist/echarts.min.js\">"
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
    "</style>\n"
    "<body>\n"
    "<h2>Report: ";

// From the end of the heading up to and including "var results = ". Every
// text a record brings (names, arguments, labels, cells) is shown as text:
// `asText` escapes it before it joins the markup, so a feature name such as
// "<img onerror=...>" is displayed, not run.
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
    "  var chart = echarts.init(document.getElementById(id));\n"
    "  chart.setOption(option);\n"
    "}\n"
    "function createTable(data, ele) {\n"
    "  var table = document.createElement('table');\n"
    "  var head = '<tr><th></th>';\n"
    "  for (var c = 0; c < data['columns'].length; c++) head += '<th>' + asText(data['columns'][c]) + '</th>';\n"
    "  table.innerHTML = head + '</tr>';\n"
    "  for (var i = 0; i < data['data'].length; i++) {\n"
    "    var row = table.insertRow();\n"
    "    for (var j = 0; j < data['data'][i].length; j++) {\n"
    "      if (j == 0) row.insertCell().innerHTML = asText(data['index'][i]);\n"
    "      row.insertCell().innerHTML = asText(data['data'][i][j]);\n"
    "    }\n"
    "  }\n"
    "  document.getElementById(ele).appendChild(table);\n"
    "}\n"
    "var results = ";

// The driving loop and the closing tags.
constexpr const char* kTail =
    ";\n"
    "for (var i = 0; i < results.length; i++) {\n"
    "  setup(i, results[i]);\n"
    "  var plots = JSON.parse(results[i]['plots']);\n"
    "  if (plots.length > 0) {\n"
    "    var section = document.getElementById('plots-' + i);\n"
    "    for (var j = 0; j < plots.length; j++) {\n"
    "      var box = document.createElement('div');\n"
    "      box.id = 'plot-' + i + '-' + j;\n"
    "      box.setAttribute('style', 'width: 600px; height:500px;');\n"
    "      section.appendChild(box);\n"
    "      createChart(box.id, plots[j]);\n"
    "    }\n"
    "  }\n"
    "  var tables = JSON.parse(results[i]['tables']);\n"
    "  for (var j = 0; j < tables.length; j++) createTable(tables[j], 'tables-' + i);\n"
    "}\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

// The page: the heading shows the text form of `exp_name` as text; the
// records enter the script as the text form of the list (the interpreter's
// literal notation, which the page script reads as an array of objects),
// escaped as the chart pages escape their option JSON, so that no text in a
// record can end the script element or open a comment there. All of these
// texts stand inside quoted literals, where the escapes keep their value.
std::string page(py::handle exp_name, py::handle data) {
    std::string heading = py::str(exp_name).cast<std::string>();
    std::string results = py::str(data).cast<std::string>();
    return std::string(kHead) + pt::html(heading) + kMiddle + pt::script_json(results) + kTail;
}

}  // namespace

QV_MODULE("quorvel.dashboard.utils.report") {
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
        "    The page text. The page loads the chart library from a public\n"
        "    content-delivery network; every text of a record is shown as text.");
}

}  // namespace quorvel::dashboard::utils::report
