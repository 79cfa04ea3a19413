import json
import os
import re

import pytest

from vistrel.render.frontend import html_template as ht

LIBS = ["echarts.min.js", "echarts-gl.min.js", "dat.gui.min.js", "echarts-wordcloud.min.js"]
ROUTES = ["/resources/echarts_js", "/resources/echarts_gl_js", "/resources/dat_js", "/resources/echarts_wc_js"]
NET_URLS = [
    "https://cdnjs.cloudflare.com/ajax/libs/echarts/5.5.0/echarts.min.js",
    "https://cdnjs.cloudflare.com/ajax/libs/echarts-gl/2.0.8/echarts-gl.min.js",
    "https://cdnjs.cloudflare.com/ajax/libs/dat-gui/0.7.9/dat.gui.min.js",
    "https://cdn.jsdelivr.net/npm/echarts-wordcloud@2.1.0/dist/echarts-wordcloud.min.js",
]


def page(**kw):
    args = dict(new_div_id="c1", html_id=None, height=600, width="80%", overflow="auto", option="{}",
                js_functions="var calls = 1;", end_functions=None)
    args.update(kw)
    return ht.html_template(**args)


@pytest.fixture
def offline(monkeypatch):
    monkeypatch.setattr(ht, "network_available", False)


@pytest.fixture
def online(monkeypatch):
    monkeypatch.setattr(ht, "network_available", True)


def loader():
    with open(os.path.join(os.path.dirname(ht.__file__), "dist", "js", "page_loader.js"), encoding="utf-8") as f:
        return f.read()


def test_standalone_page_layout(online):
    text = page()
    assert text.startswith('<!DOCTYPE html>\n<html lang="en" style="height: 100%">\n<head>\n<meta charset="utf-8">\n'
                           '</head>\n<body style="height: 100%; margin: 0">\n')
    assert re.findall(r'<script type="text/javascript" src="([^"]+)"></script>', text) == NET_URLS
    assert '<div id="c1" style="height: 600px; width: 80%; overflow: auto"></div>' in text
    body = text.split('<script type="text/javascript">\n', 1)[1]
    # the page loader, then the drawing function it starts once the chart
    # can be drawn; the function's variables are its own
    assert body.startswith(loader())
    assert body[len(loader()):].splitlines()[:13] == [
        "vistrel_when_ready('c1', null, function (dom) {",
        "dom.innerHTML = ''",
        "dom.setAttribute('_echarts_instance_', '')",
        "var myChart = echarts.init(dom, null, {",
        "renderer: 'canvas',",
        "useDirtyRect: false",
        "});",
        "var app = {};",
        "var option;",
        "window.myChart = myChart;",
        "option = {};",
        "var calls = 1;",
        "if (option && typeof option === 'object') {",
    ]
    assert text.endswith("if (option && typeof option === 'object') {\nmyChart.setOption(option);\n}\n"
                         "if (option && typeof option === 'object') vistrel_fit_chart(myChart, option);\n"
                         "});\n</script>\n</body>\n</html>\n")
    assert "vistrel_when_ready('c1', 5001, function" in page(port=5001)


@pytest.mark.parametrize("height, width, expected", [(600, "80%", "600px; width: 80%"),
                                                     (550.0, "300px", "550.0px; width: 300px")])
def test_size_units(online, height, width, expected):
    assert f"height: {expected};" in page(height=height, width=width)


def test_drawing_into_an_existing_element(online):
    text = page(html_id="abc", end_functions="done();", css="b {}")
    assert "<div" not in text
    assert "vistrel_when_ready('abc', null, function (dom) {" in text
    assert text.endswith("}\ndone();\nif (option && typeof option === 'object') vistrel_fit_chart(myChart, option);\n"
                         "});\n</script>\n</body>\n</html>\n<style>b {}</style>")


GLOBALS = ["echarts", "echarts-gl", "dat", "echarts-wordcloud"]


def test_offline_pages_inline_the_libraries(offline):
    paths, texts = ht.get_trusted_html_for_vulcanized_js()
    assert [os.path.basename(p) for p in paths] == LIBS
    for path, text in zip(paths, texts):
        with open(path, encoding="utf-8") as f:
            same = text == f.read().replace("\r", "").replace("\n", "")
        assert same, path
    text = page()
    assert '<script type="text/javascript" src=' not in text
    # each library is defined only when the window lacks its global, so the
    # outputs of one notebook page run it once
    expected = "".join(f"<script type=\"text/javascript\">if (typeof window['{name}'] === 'undefined') {{\n{t}\n}}"
                       "</script>\n" for name, t in zip(GLOBALS, texts))
    libraries = text.split('<body style="height: 100%; margin: 0">\n', 1)[1]
    inlined = libraries.startswith(expected + '<div id="c1"')
    assert inlined


@pytest.mark.parametrize("network, libraries, inline, sources", [
    (False, "inline", 4, 0), (False, "shared", 0, 0), (False, "none", 0, 0),
    (True, "inline", 0, 4), (True, "shared", 0, 4), (True, "none", 0, 0)])
def test_what_a_page_carries_of_the_libraries(monkeypatch, network, libraries, inline, sources):
    monkeypatch.setattr(ht, "network_available", network)
    text = page(libraries=libraries)
    assert text.count("if (typeof window['") == inline
    assert len(re.findall(r'<script type="text/javascript" src="https://', text)) == sources
    assert '<div id="c1" style="height: 600px; width: 80%; overflow: auto"></div>' in text
    assert ("echarts.init" in text) == (libraries != "none")
    assert ("vistrel_when_ready(" in text) == (libraries != "none")


def test_a_page_that_draws_nothing_runs_its_calls_alone(offline):
    text = page(libraries="none", option='{"port": "5001"}', js_functions="report(option=option);")
    script = text.split('<script type="text/javascript">\n', 1)[1]
    assert script == ('(function () {\nvar myChart = null;\nvar option;\noption = {"port": "5001"};\n'
                      "report(option=option);\n})();\n</script>\n</body>\n</html>\n")


@pytest.mark.parametrize("call", [lambda: page(libraries="some"),
                                  lambda: ht.get_html_prefix("c", None, 1, 1, libraries="none")])
def test_bad_library_choices_say_what_to_pass(offline, call):
    with pytest.raises(ValueError, match='"inline"'):
        call()


def test_popup_page(offline):
    text = ht.escaped_html_template(new_div_id="c2", option="{}", js_functions="go();", css="p {}", port=5001)
    assert text.startswith('<html lang="en" style="height: 100%; text-align: -webkit-center; '
                           'align-content: center">\n<title>Vistrel</title>\n<head>')
    assert re.findall(r'src="([^"]+)"', text) == ["http://127.0.0.1:5001" + r for r in ROUTES]
    assert '<div id="c2" style="height: 90%; width: 90%"></div>' in text
    assert "dom.innerHTML" not in text
    assert text.endswith("option_copy['figsize']['width'] = myChart.getWidth();\nmyChart.setOption(option_copy);\n"
                         "});\n</script>\n</body>\n</html>\n<style>p {}</style>")
    assert ht.get_escaped_html_prefix("c2", "90%", "90%", 5003).count("http://127.0.0.1:5003/resources/") == 4


@pytest.mark.parametrize("flags", [dict(platform="colab", js_load=True), dict(platform="x", js_load=False)])
def test_platform_and_js_load_change_nothing(online, flags):
    assert page(**flags) == page()
    assert ht.escaped_html_template("c", "{}", "", platform=flags["platform"]) == ht.escaped_html_template("c", "{}", "")


@pytest.mark.parametrize("name", ["option", "js_functions"])
def test_text_arguments(online, name):
    with pytest.raises(TypeError, match=name):
        page(**{name: 5})


HOSTILE = {"title": "</script><script>window.hacked = 1</script><!-- \u2028\u2029 `${x}` \\ '\""}


def test_option_text_cannot_end_the_script(online):
    option = json.dumps(HOSTILE, ensure_ascii=False)
    text = page(option=option)
    script = text.split("option = ", 1)[1].split(";\nvar calls", 1)[0]
    assert "</" not in script and "<!--" not in script and "\u2028" not in script
    assert json.loads(script) == HOSTILE


def test_ids_are_escaped_for_attribute_and_script(online):
    text = page(new_div_id="a'\"<b>")
    assert '<div id="a&#39;&quot;&lt;b&gt;"' in text
    assert "vistrel_when_ready('a\\'\\\"\\x3Cb\\x3E', null" in text


class FakeAnswer:
    def __init__(self, status):
        self.status_code = status

    def close(self):
        pass


@pytest.mark.parametrize("outcome, expected", [(200, True), (404, False), ("connect", False), ("timeout", False),
                                               ("read", False)])
def test_reachability(monkeypatch, outcome, expected):
    import requests

    calls = []

    def fake_get(url, **kw):
        calls.append((url, kw.get("timeout")))
        if outcome == "connect":
            raise requests.ConnectionError("unreachable")
        if outcome == "timeout":
            raise requests.ConnectTimeout("slow")
        if outcome == "read":
            raise requests.ReadTimeout("slow answer")
        return FakeAnswer(outcome)

    monkeypatch.setattr(requests, "get", fake_get)
    assert ht.is_network_available() is expected
    assert calls == [(NET_URLS[0], 3)]


def test_import_is_quick_and_offline_without_network(python_process):
    proc = python_process(
        "import time; t = time.monotonic(); import vistrel\n"
        "from vistrel.render.frontend import html_template\n"
        "print(html_template.network_available, time.monotonic() - t < 5)",
        env={"HTTPS_PROXY": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "True"]
