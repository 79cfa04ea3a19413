"""The renderer: pages built from a copy of the document, the page scripts
in every page, the server started once per process."""
import copy
import json
import math
import re

import numpy as np
import pytest

from vistrel.render import renderer as r


def document(**changes):
    doc = {
        "chart_id": "chart-1", "link_id": None, "figname": "", "title": {"text": "sales"}, "grid": None,
        "legend": None, "brush": None,
        "yAxis": [{"type": "value", "nameGap": 30, "nameLocation": "center"}],
        "xAxis": [{"type": "category", "data": ["a", "b"]}],
        "parallelAxis": None, "series": [{"type": "bar", "data": [1, 2]}], "visualMap": None,
        "toolbox": {"show": True, "popup": True}, "tooltip": None, "dataZoom": None, "event": None,
        "graphic": None, "radar": None, "figsize": {"height": 400, "width": 600}, "color": ["#3b6fd4"],
        "save_img": False, "auto_size": True, "style": {"overflow": "auto"},
    }
    doc.update(changes)
    return doc


class Shown(list):
    """Stands in for IPython's display module and keeps what was shown."""

    def HTML(self, text):
        return ("HTML", text)

    def display(self, obj):
        self.append(obj[1])


@pytest.fixture
def shown(monkeypatch, chart_server):
    out = Shown()
    monkeypatch.setattr(r, "display", out)
    # a new kernel session: no chart has carried the libraries into the
    # notebook page yet
    monkeypatch.setattr(r, "loaded", False)
    return out


@pytest.fixture
def offline(monkeypatch):
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", False)


def has(text, part):
    """`part in text`, as a plain truth value: a failed assertion then does
    not diff pages of megabytes."""
    return part in text


def page_option(page):
    """The option text of the standalone page's own script."""
    return re.search(r"\noption = (.*);\n", page).group(1)


def page_doc(page):
    return json.loads(page_option(page).replace("<\\/", "</"))


def render(doc, **kw):
    kw.setdefault("return_html", True)
    kw.setdefault("silent", True)
    return r.renderer({"options": doc}, **kw)


def read_js(name, kind="js"):
    import os

    with open(os.path.join(os.path.dirname(r.__file__), "frontend", "dist", kind, name), encoding="utf-8") as f:
        return f.read()


def test_page_is_built_from_a_copy(shown):
    doc = document(chart_id=None)
    before = copy.deepcopy(doc)
    r._id_generator, saved = type("G", (), {"random": staticmethod(lambda: 0.123456789)})(), r._id_generator
    try:
        page = render(doc)
    finally:
        r._id_generator = saved
    assert doc == before and "port" not in doc
    chart_id = page_doc(page)["chart_id"]
    assert chart_id.endswith("0.1234") and chart_id.count(".") == 2
    assert math.isclose(float(chart_id[:-6]), __import__("time").time(), abs_tol=60)
    assert has(page, f'<div id="{chart_id}" style="height: 400px; width: 600px; overflow: auto"></div>')
    assert shown == []


def test_given_ids(shown):
    page = render(document(chart_id="kept"))
    assert has(page, '<div id="kept" ') and page_doc(page)["chart_id"] == "kept"
    linked = render(document(chart_id="own", link_id="target"))
    assert not has(linked, '<div id="own" style="height: 400px')
    assert has(linked, "vistrel_when_ready('target', ")


def test_chart_ids_leave_the_global_random_stream(shown):
    np.random.seed(7)
    expected = np.random.random(3)
    np.random.seed(7)
    for _ in range(3):
        render(document(chart_id=None))
    assert np.array_equal(np.random.random(3), expected)


def test_port_and_key_in_every_page(shown, chart_server):
    doc = document()
    option = page_doc(render(doc))
    assert option["port"] == str(chart_server.port) and r.port == chart_server.port
    assert option["server_key"] == chart_server.server_key
    assert "port" not in doc and "server_key" not in doc


def test_save_path(shown, chart_server, tmp_path):
    doc = document()
    before = copy.deepcopy(doc)
    target = str(tmp_path / "chart.png")
    page = render(doc, save_fig_path=target)
    option = page_doc(page)
    assert option["toolbox"]["show"] is False and option["save_img"] is True and option["figname"] == target
    assert has(page, "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});")
    assert target in chart_server.image_targets
    assert doc == before
    chart_server.image_targets.pop(target)


@pytest.mark.parametrize("platform", ["jupyter", "colab"])
def test_every_page_carries_its_page_scripts(shown, platform):
    plugin = read_js("echarts_plugin.js")
    r.render_component({"options": document()}, platform=platform)
    r.render_component({"options": document()}, platform=platform)
    returned = r.render_component({"options": document()}, return_html=True, platform=platform)
    assert len(shown) == 3 and all(has(page, plugin) for page in shown)
    assert shown[2] is returned
    if platform == "jupyter":
        assert r.loaded is True


def test_silent_and_returned(shown):
    assert r.renderer({"options": document()}, False, True) is None
    assert shown == []
    page = r.renderer({"options": document()}, True, False)
    assert shown == [page]


def test_text_values_in_both_option_texts(shown):
    doc = document(title={"text": 'line\none "quoted" back\\slash'}, series=[{"type": "bar", "data": [float("nan"), 1]}])
    page = render(doc)
    option = page_option(page)
    assert r'"text": "line\none \"quoted\" back\\slash"' in option
    assert '"data": [NaN, 1]' in option
    # the pop-up page sits in a template literal, whose escapes give back
    # exactly the same option text
    literal = re.search(r"inner_html=`(.*?)`\);", page, re.S).group(1)
    assert r'"text": "line\\none \\"quoted\\" back\\\\slash"' in literal


def test_page_scripts_read_from_the_package():
    assert r.load_js() == read_js("utils.js") + read_js("echarts_general_plugin.js") + read_js("echarts_plugin.js")
    assert r.load_js(inner_html=True).endswith(read_js("echarts_inner_plugin.js"))
    assert r.load_css() is None
    assert r.load_css(inner_html=True) == read_js("inner_html.css", kind="css")


@pytest.mark.parametrize(
    "doc, save, error",
    [
        ({k: v for k, v in document().items() if k != "figsize"}, None, KeyError),
        (document(style="auto"), None, TypeError),
        (document(toolbox=None), "x.png", TypeError),
        (document(series=[{"type": "bar", "data": np.array([1, 2])}]), None, TypeError),
        (document(series=[{"type": "bar", "data": [np.int64(1)]}]), None, TypeError),
    ],
)
def test_bad_documents_show_nothing(shown, chart_server, doc, save, error):
    with pytest.raises(error):
        r.renderer({"options": doc}, silent=False, save_fig_path=save)
    assert shown == []
    assert "x.png" not in chart_server.image_targets


def test_the_first_render_starts_the_server_once(fresh_python):
    out = fresh_python("""
        import threading, sys
        from vistrel.render import renderer as r
        class Quiet:
            HTML = staticmethod(lambda text: text)
            display = staticmethod(lambda obj: None)
        r.display = Quiet
        print(r.connected, r.port, "vistrel.render.local_server.base" in sys.modules)
        calls = []
        real = r.connect_server
        def counting(*args):
            calls.append(args)
            return real(*args)
        r.connect_server = counting
        doc = {"chart_id": "c", "link_id": None, "figsize": {"height": 0, "width": 0}, "style": {"overflow": "auto"},
               "series": [], "yAxis": None, "toolbox": None, "event": None, "auto_size": True, "save_img": False}
        r.renderer({"options": doc})
        port = r.port
        r.renderer({"options": doc}, return_html=True)
        from vistrel.render.local_server.base import LocalServer
        print(r.connected, len(calls), port == r.port == LocalServer.port, LocalServer.started,
              sum(t.name == "vistrel-chart-server" for t in threading.enumerate()))
    """)
    assert out.splitlines() == ["False None False", "True 1 True True 1"]


def test_a_failed_start_is_tried_again(fresh_python):
    out = fresh_python("""
        from vistrel.render import renderer as r
        shown = []
        class Record:
            HTML = staticmethod(lambda text: text)
            display = staticmethod(shown.append)
        r.display = Record
        real = r.connect_server
        def failing():
            raise Exception("Not able to run local server this time. Please try again later.")
        r.connect_server = failing
        doc = {"chart_id": "c", "link_id": None, "figsize": {"height": 1, "width": 1}, "style": {"overflow": "auto"},
               "series": [], "yAxis": None, "toolbox": None, "event": None, "auto_size": True, "save_img": False}
        try:
            r.renderer({"options": doc})
        except Exception as e:
            print("raised", e)
        print(r.connected, len(shown))
        r.connect_server = real
        r.renderer({"options": doc})
        print(r.connected, len(shown))
    """)
    assert out.splitlines() == ["raised Not able to run local server this time. Please try again later.",
                                "False 0", "True 1"]


LIBRARY_GUARD = "if (typeof window['echarts'] === 'undefined') {"


def carries_library(page):
    return page.count(LIBRARY_GUARD) == 1 and len(page) > 1_000_000


def test_a_kernel_session_carries_the_libraries_into_the_notebook_once(shown, offline):
    for _ in range(3):
        r.render_component({"options": document(chart_id=None)})
    assert [carries_library(page) for page in shown] == [True, False, False]
    assert all(LIBRARY_GUARD not in page for page in shown[1:])
    # the reusing pages are small, yet each carries its own page scripts
    assert all(len(page) < 100_000 and has(page, read_js("echarts_plugin.js")) for page in shown[1:])
    # a new session (the flag cleared) carries them again
    r.loaded = False
    r.render_component({"options": document()})
    assert carries_library(shown[-1])


@pytest.mark.parametrize("kw", [dict(return_html=True), dict(return_html=True, silent=True),
                                dict(platform="colab"), dict(save_fig_path="chart.png", return_html=True)])
def test_pages_that_stand_alone_carry_the_libraries_whole(shown, offline, chart_server, tmp_path, kw):
    r.render_component({"options": document()})
    if "save_fig_path" in kw:
        kw["save_fig_path"] = str(tmp_path / kw["save_fig_path"])
    page = r.render_component({"options": document()}, **kw)
    page = page if page is not None else shown[-1]
    assert carries_library(page)
    if "save_fig_path" in kw:
        chart_server.image_targets.pop(kw["save_fig_path"])


@pytest.mark.parametrize("first", ["silent", "returned", "failed"])
def test_a_page_not_shown_as_an_output_does_not_count_as_the_carrier(shown, offline, first):
    if first == "failed":
        with pytest.raises(TypeError):
            r.render_component({"options": document(style="auto")})
    else:
        r.render_component({"options": document()}, silent=True, return_html=first == "returned")
    r.render_component({"options": document()})
    assert carries_library(shown[-1]) and r.loaded is True


def test_online_pages_load_the_libraries_from_the_network(shown, monkeypatch):
    from vistrel.render.frontend import html_template

    monkeypatch.setattr(html_template, "network_available", True)
    r.render_component({"options": document()})
    r.render_component({"options": document()})
    heads = [page.split("<div id=", 1)[0] for page in shown]
    assert all(head.count('<script type="text/javascript" src="https://') == 4 for head in heads)
    assert all(LIBRARY_GUARD not in page for page in shown)


@pytest.mark.parametrize("figsize", [{"height": 0, "width": 0}, {"height": "0px", "width": 500},
                                     {"height": 300, "width": "0%"}])
def test_a_box_of_no_size_draws_nothing_and_carries_no_library(shown, offline, figsize):
    r.render_component({"options": document(figsize=figsize)})
    probe = shown[0]
    assert LIBRARY_GUARD not in probe and "echarts.init" not in probe and "vistrel_when_ready(" not in probe
    assert len(probe) < 50_000
    # it still reports the screen size to the chart server
    assert has(probe, "getScreenSize(option=option);") and page_doc(probe)["server_key"]
    # and the next chart is the one that carries the libraries
    r.render_component({"options": document()})
    assert carries_library(shown[1])


def test_the_screen_probe_of_the_dashboard_shows_no_chart_library(shown, offline):
    import vistrel

    vistrel.render_init()
    vistrel.render_init()
    assert len(shown) == 2
    assert all(LIBRARY_GUARD not in page and "echarts.init" not in page and len(page) < 50_000 for page in shown)
    assert r.loaded is False
