"""Each graph, tree, parallel, radar, 3-D, surface, word-cloud and
coloured-text chart, saved as a standalone page, drawn by headless Chromium
without a script error."""
import networkx as nx
import numpy as np
import pytest

import vistrel
from vistrel.render import utils as u

# Collects script errors and console errors from the first line of the page on.
ERROR_TRAP = ("<script>window.__errors = [];"
              "window.addEventListener('error', function (e) { __errors.push(String(e.message)); });"
              "var __consoleError = console.error;"
              "console.error = function () { __errors.push(Array.prototype.join.call(arguments, ' '));"
              " __consoleError.apply(console, arguments); };</script>\n")


def charts():
    tree = {"name": "root", "id": "0", "children": [{"name": "left", "id": "1"}, {"name": "right", "id": "2"}]}
    x = np.linspace(0, 1, 30)
    grid = [[a, b, a * b] for a in range(5) for b in range(5)]
    return {
        "graph": (vistrel.graphplot(nx.path_graph(4)), 1),
        "tree": (vistrel.treeplot([tree, tree]), 2),
        "parallel": (vistrel.parallel([[1, 2, 0], [3, 1, 1]], [{"dim": 0}, {"dim": 1},
                                                               {"dim": 2, "type": "category", "data": ["a", "b"]}]), 1),
        "radar": (vistrel.radarplot(["p", "q", "r"] * 2, [1, 2, 3, 3, 2, 1], ["a"] * 3 + ["b"] * 3), 1),
        "scatter3D": (vistrel.scatter3Dplot(x, x ** 2, 1 - x, label=np.where(x < 0.5, "low", "high"),
                                            show_label=True, custom_tooltip=[f"p{i}" for i in range(30)]), 6),
        "surface": (vistrel.surface3Dplot(grid), 1),
        "wordcloud": (vistrel.wordcloud([{"name": w, "value": v} for w, v in zip("abcdef", range(1, 7))]), 1),
    }


@pytest.fixture
def offline(monkeypatch, chart_server):
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", False)


@pytest.mark.parametrize("kind", list(charts()))
def test_the_page_of_each_chart_draws_without_an_error(kind, browser, wait_for, offline, tmp_path):
    fig, series = charts()[kind]
    u.vistrel_save(fig.render(), str(tmp_path / "page"), "html")
    page = tmp_path / "page.html"
    page.write_text(ERROR_TRAP + page.read_text(encoding="utf-8"), encoding="utf-8")
    browser.get(page.as_uri())
    wait_for(browser, "return typeof myChart === 'object' && myChart.getOption() && "
                      f"myChart.getOption().series.length === {series}")
    browser.execute_script("return new Promise(function (done) { setTimeout(done, 300); })")
    assert browser.execute_script("return window.__errors") == []


def test_coloured_text_shows_the_text_and_runs_none_of_it(browser, tmp_path):
    html = vistrel.colored_text("<script>window.ran = 1;</script> the cat", ["the", "cat"], np.array([1.0, -1.0]),
                                silent=True)
    page = tmp_path / "text.html"
    page.write_text(ERROR_TRAP + html, encoding="utf-8")
    browser.get(page.as_uri())
    assert browser.execute_script("return window.ran === undefined && window.__errors.length === 0")
    spans = browser.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('span'), function (s) {"
        " return [s.className, s.textContent, getComputedStyle(s).backgroundColor]; })")
    assert [(c, t) for c, t, _ in spans] == [("span_color-256", "the"), ("span_color-1", "cat")]
    assert spans[0][2] == "rgb(103, 0, 13)"  # the darkest red of the scale
    assert "<script>window.ran" in browser.execute_script("return document.body.textContent")


def test_the_trap_sees_script_and_console_errors(browser, tmp_path):
    page = tmp_path / "faulty.html"
    page.write_text(ERROR_TRAP + "<script>missingFunction();</script><script>console.error('bad', 1);</script>",
                    encoding="utf-8")
    browser.get(page.as_uri())
    errors = browser.execute_script("return window.__errors")
    assert len(errors) == 2 and "missingFunction" in errors[0] and errors[1] == "bad 1"
