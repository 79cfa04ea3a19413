"""Chart outputs of one kernel session on one notebook page, in headless
Chromium: the first output defines the chart libraries, the later ones
reuse them, in whatever order the outputs render; a page whose libraries
are missing asks the chart server for them, or says so in its box; a chart
waits for its box to be in the page and to have a size."""
import json
import socket

import pytest

from vistrel.render import renderer as r

# The host page adds each output the way a notebook front end does: the
# output's HTML becomes an element's content, then each of its scripts is
# made anew in order (an inline one runs as it joins the page). Script
# errors and console errors and warnings are collected.
HOST = """<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script>
window.__errors = [];
window.addEventListener('error', function (e) { __errors.push(String(e.message)); });
['error', 'warn'].forEach(function (level) {
  var real = console[level];
  console[level] = function () { __errors.push(Array.prototype.join.call(arguments, ' ')); real.apply(console, arguments); };
});
function addOutput(html, parent) {
  var area = document.createElement('div');
  area.className = 'output';
  (parent || document.body).appendChild(area);
  area.innerHTML = html;
  Array.prototype.slice.call(area.querySelectorAll('script')).forEach(function (old) {
    var script = document.createElement('script');
    script.text = old.textContent;
    old.parentNode.replaceChild(script, old);
  });
}
</script>
</body></html>
"""

def drawn(ids):
    """A script giving, for each chart id, whether its box holds a canvas."""
    return ("return %s.map(function (id) { var box = document.getElementById(id);"
            " return !!(box && box.querySelector('canvas')); })" % json.dumps(ids))


def all_drawn(ids):
    return drawn(ids) + ".every(Boolean)"


@pytest.fixture
def outputs(monkeypatch, chart_server, bar_figure):
    """Renders `count` bar charts as one kernel session shows them on
    "jupyter" offline; returns the page texts and chart ids."""
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", False)
    monkeypatch.setattr(r, "loaded", False)
    shown = []
    monkeypatch.setattr(r, "display", type("D", (), {"HTML": staticmethod(lambda t: t),
                                                      "display": staticmethod(shown.append)}))

    def make(count, **figure):
        ids = []
        for i in range(count):
            doc = bar_figure(values=(i + 1, 5, 3, 2), **figure).render()
            doc["chart_id"] = f"chart-{i}"
            ids.append(doc["chart_id"])
            r.render_component({"options": doc})
        return shown[-count:], ids

    return make


@pytest.fixture
def host(browser, tmp_path):
    page = tmp_path / "notebook.html"
    page.write_text(HOST, encoding="utf-8")
    browser.get(page.as_uri())
    return browser


def add(browser, html, parent=None):
    browser.execute_script("addOutput(arguments[0], arguments[1] ? document.getElementById(arguments[1]) : null)",
                           html, parent)


def errors(browser):
    return browser.execute_script("return window.__errors")


@pytest.mark.parametrize("order", [[0, 1, 2], [2, 1, 0], [1, 0, 2]])
def test_outputs_sharing_one_library_all_draw(outputs, host, wait_for, order):
    pages, ids = outputs(3)
    assert len(pages[0]) > 1_000_000 and all(len(p) < 100_000 for p in pages[1:])
    for index in order:
        add(host, pages[index])
    wait_for(host, all_drawn(ids))
    assert errors(host) == []
    # the library ran once: each chart is its own instance on one echarts
    assert host.execute_script("return arguments[0].map(function (id) {"
                               " return echarts.getInstanceByDom(document.getElementById(id)).getOption()"
                               ".series[0].data[0][1]; })", ids) == [1, 2, 3]


def test_a_page_without_its_defining_output_asks_the_chart_server(outputs, host, wait_for):
    pages, ids = outputs(2)
    add(host, pages[1])
    wait_for(host, "return typeof echarts === 'object'", timeout=20)
    wait_for(host, all_drawn(ids[1:]))
    sources = host.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('script[src]'), function (s) { return s.src; })")
    assert [s.split("/resources/")[1] for s in sources] == ["echarts_js", "echarts_gl_js", "dat_js", "echarts_wc_js"]
    assert errors(host) == []


def test_a_page_whose_libraries_cannot_be_had_says_so_in_its_box(outputs, host, wait_for):
    pages, ids = outputs(2)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    page = pages[1].replace(f"vistrel_when_ready('{ids[1]}', {r.port},", f"vistrel_when_ready('{ids[1]}', {dead},")
    assert page != pages[1]
    add(host, page)
    note = wait_for(host, "var n = document.querySelector('#%s .vistrel-chart-note'); return n && n.textContent"
                    % ids[1], timeout=30)
    assert "echarts" in note and "run this cell again" in note
    # the defining output, run later, still lets the chart draw
    add(host, pages[0])
    wait_for(host, all_drawn(ids))
    assert host.execute_script("return document.querySelectorAll('.vistrel-chart-note').length") == 0


def test_a_chart_in_a_hidden_box_draws_once_the_box_is_shown(outputs, host, wait_for):
    pages, ids = outputs(2)
    host.execute_script("var d = document.createElement('div'); d.id = 'tab'; d.style.display = 'none';"
                        " document.body.appendChild(d);")
    for page in pages:
        add(host, page, "tab")
    host.execute_script("return new Promise(function (done) { setTimeout(done, 500); })")
    assert host.execute_script(drawn(ids)) == [False, False]
    host.execute_script("document.getElementById('tab').style.display = 'block'")
    wait_for(host, all_drawn(ids))
    assert errors(host) == []


def test_a_chart_for_an_element_that_joins_the_page_later(outputs, host, wait_for, bar_figure):
    pages, ids = outputs(1)
    add(host, pages[0])
    wait_for(host, all_drawn(ids))
    doc = bar_figure().render()
    doc["chart_id"], doc["link_id"] = "linked-chart", "answer-box"
    linked = r.render_component({"options": doc}, return_html=True, silent=True)
    # the page is added while its target is not in the page yet
    add(host, linked)
    host.execute_script("return new Promise(function (done) { setTimeout(done, 300); })")
    assert errors(host) == []
    host.execute_script("var d = document.createElement('div'); d.id = 'answer-box';"
                        " d.style.cssText = 'width: 400px; height: 300px'; document.body.appendChild(d);")
    wait_for(host, "var b = document.getElementById('answer-box'); return b.querySelector('canvas')")
    assert errors(host) == []
    assert host.execute_script("return myChart.getDom().id") == "answer-box"
