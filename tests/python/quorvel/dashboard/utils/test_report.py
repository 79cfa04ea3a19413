"""The standalone report page: its parts in order, the chart library's two
sources (the content-delivery address of the module setting, then the
package's own copy carried inline), the records literal as the page's script
reads it, text that cannot end the script or become markup, and the layout
the page builds in a browser."""
import json
import pathlib
import re
import shutil
import subprocess

import pytest

from quorvel.dashboard.utils import report
from quorvel.dashboard.utils.report import create_html_reprt

SHIPPED = pathlib.Path(__import__("vistrel.render.frontend", fromlist=["x"]).__file__).parent / "dist/js"


def record(name="acc", tables="[]", plots="[]", **texts):
    base = {"name": name, "data": '"credit"', "model": '"xgb"', "inputs": '{"metric": "MSE"}', "tables": tables,
            "plots": plots}
    base.update(texts)
    return base


def literal_of(page):
    return page.split("var results = ", 1)[1].rsplit(";\nfor (var i = 0;", 1)[0]


def test_the_parts_in_order():
    page = create_html_reprt("suite", [])
    assert page.startswith("<!DOCTYPE html>")
    marks = ["<title>Quorvel Report</title>", f'src="{report.ECHARTS_CDN_URL}"', "if (typeof echarts === 'undefined')",
             "</head>", "<style>", ".plot-section { display: flex; flex-wrap: wrap; }", "<body>",
             "<h2>Report: suite</h2>", "<hr>", '<section id="tests">', "function setup(idx, data)",
             "function createChart(id, option)", "function createTable(data, ele)", "var results = [];",
             "for (var i = 0; i < results.length; i++)", "</script>\n</body>\n</html>\n"]
    places = [page.index(m) for m in marks]
    assert places == sorted(places)
    assert page.count("<script") == 3  # the library from the network, its shipped copy, the page's own
    assert "echarts@5.5.1/dist/echarts.min.js" in report.ECHARTS_CDN_URL


def test_the_address_is_the_module_setting_at_the_call(monkeypatch):
    monkeypatch.setattr(report, "ECHARTS_CDN_URL", "https://mirror.example/lib.js?a=1&b=2")
    page = create_html_reprt("suite", [])
    assert '<script type="text/javascript" src="https://mirror.example/lib.js?a=1&amp;b=2"></script>' in page
    assert "jsdelivr" not in page


def fallback_of(page):
    return page.split("<script", 3)[2].split(">", 1)[1].split("</script>", 1)[0]


def test_the_page_carries_the_shipped_library_unchanged(tmp_path):
    node = shutil.which("node")
    if not node:
        pytest.skip("node is not installed")
    # the fallback script, run with a stand-in document, hands this text to
    # the script element it adds
    script = tmp_path / "fallback.js"
    script.write_text("var added = []; var document = {createElement: function () { return {}; },\n"
                      "  head: {appendChild: function (s) { added.push(s.text); }}};\n"
                      + fallback_of(create_html_reprt("suite", []))
                      + "\nprocess.stdout.write(added.join('|'));\n", encoding="utf-8")
    out = subprocess.run([node, str(script)], capture_output=True, check=True)
    assert out.stdout == (SHIPPED / "echarts.min.js").read_bytes()
    # with the library there, the fallback adds nothing
    script.write_text("var echarts = {};\n" + script.read_text(encoding="utf-8"), encoding="utf-8")
    assert subprocess.run([node, str(script)], capture_output=True, check=True).stdout == b""


def test_a_missing_shipped_library_is_refused_with_its_path(monkeypatch, tmp_path):
    import vistrel.render.frontend as frontend

    monkeypatch.setattr(frontend, "__file__", str(tmp_path / "frontend" / "__init__"))
    with pytest.raises(OSError, match="`make web` copies it there; .* build the wheel again") as caught:
        create_html_reprt("suite", [])
    assert str(tmp_path / "frontend" / "dist" / "js" / "echarts.min.js") in str(caught.value)
    assert isinstance(caught.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize("texts", [
    {"name": "plain"},
    {"name": "it's", "inputs": '{"a": "it\'s"}'},
    {"name": 'both \' and "', "data": "back\\slash"},
    {"name": "lines\nand\ttabs", "model": "Größe ✓"},
])
def test_the_literal_is_the_list_in_the_interpreters_notation(texts):
    records = [record(**texts), record("second")]
    assert literal_of(create_html_reprt("suite", records)) == str(records)


HOSTILE = "</script><script>alert(1)</script><!--<script>"


def test_no_text_ends_the_script_or_becomes_markup():
    page = create_html_reprt("<b>" + HOSTILE, [record(HOSTILE, inputs=json.dumps({"f": HOSTILE}))])
    assert "<h2>Report: &lt;b&gt;&lt;/script&gt;" in page
    script = page.split('<section id="tests">', 1)[1]
    assert script.count("</script") == 1 and "<!--" not in script


def node_eval(literal):
    node = shutil.which("node")
    if not node:
        pytest.skip("node is not installed")
    out = subprocess.run([node, "-e", f"process.stdout.write(JSON.stringify({literal}))"], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def test_the_page_script_reads_the_records_back():
    records = [record(HOSTILE, inputs=json.dumps({"f": HOSTILE}), data="it's \\ \"quoted\"", model="\u2028 Größe")]
    assert node_eval(literal_of(create_html_reprt("suite", records))) == records


def rendered(tmp_path, page):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        pytest.skip("no headless browser")
    # the page's chart library from the package data instead of the network
    page = re.sub(r'src="https://cdn[^"]*echarts.min.js"', f'src="file://{SHIPPED}/echarts.min.js"', page)
    path = tmp_path / "page.html"
    path.write_text(page, encoding="utf-8")
    out = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
                          "--dump-dom", path.as_uri()], capture_output=True, text=True, timeout=120)
    return out.stdout.split('<section id="tests">', 1)[1].split("</script>", 1)[1]  # the blocks built


def test_the_layout_in_a_browser(tmp_path):
    table = {"index": ["r0", "r1"], "columns": [["a", "1"], ["a", "2"], "<i>c</i>"],
             "data": [[1.5, 2, "x"], [None, 3, "<b>y</b>"]]}
    chart = {"chart_id": "c", "series": [{"type": "bar", "data": [1, 2]}], "xAxis": {"data": ["a", "b"]},
             "yAxis": {}}
    records = [record("first", json.dumps([table]), json.dumps([chart, chart]), inputs='{"f": "<img src=x>"}'),
               record("second")]
    dom = rendered(tmp_path, create_html_reprt("suite", records))
    first, second = dom.split("<h3>")[1:3]
    assert first.startswith("first</h3>") and second.startswith("second</h3>")
    assert '<div class="item-right">{"f": "&lt;img src=x&gt;"}</div>' in first
    # columns of two labels head two rows, a shared first label spanning its columns; a column of one label
    # sits on the last row
    assert ('<tr><th></th><th colspan="2">a</th><th></th></tr>'
            "<tr><th></th><th>1</th><th>2</th><th>&lt;i&gt;c&lt;/i&gt;</th></tr>") in first
    assert ("<tr><td>r0</td><td>1.5</td><td>2</td><td>x</td></tr>"
            "<tr><td>r1</td><td>null</td><td>3</td><td>&lt;b&gt;y&lt;/b&gt;</td>") in first
    assert first.index('id="tables-0"') < first.index('id="plots-0"')
    # each chart in its 600 by 500 box, drawn by the chart library
    assert re.findall(r'id="(plot-\d-\d)" style="width: 600px; height: 500px;', first) == ["plot-0-0", "plot-0-1"]
    assert first.count("<canvas") == 2
    assert 'id="tables-1"></section>' in second and 'id="plots-1" class="plot-section"></section>' in second
