"""vistrel_plot, the HTML form of vistrel_save and its file names, the
figure's show, save and __repr__, and render_init."""
import copy
import os
import stat
import sys
import types
import urllib.parse

import pytest

from vistrel.render import utils as u


def document(**changes):
    doc = {"chart_id": "c1", "link_id": None, "figname": "", "series": [], "yAxis": None, "toolbox": None,
           "event": None, "auto_size": True, "save_img": False, "figsize": {"height": 300, "width": 400},
           "style": {"overflow": "auto"}}
    doc.update(changes)
    return doc


@pytest.fixture
def calls(monkeypatch):
    """Replaces the renderer behind vistrel_plot; keeps its calls."""
    seen = []

    def renderer(**kw):
        seen.append(kw)
        return "<page>" if kw["return_html"] else None

    monkeypatch.setattr(u, "renderer", renderer)
    return seen


@pytest.mark.parametrize("colab", [False, True])
def test_plot_hands_the_document_to_the_renderer(calls, monkeypatch, colab):
    if colab:
        monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    else:
        monkeypatch.delitem(sys.modules, "google.colab", raising=False)
    doc = document()
    assert u.vistrel_plot(doc) is None
    assert u.vistrel_plot(doc, True, True, "x.png") == "<page>"
    platform = "colab" if colab else "jupyter"
    assert calls[0] == {"data": {"options": doc}, "return_html": False, "silent": False, "save_fig_path": None,
                        "platform": platform}
    assert calls[0]["data"]["options"] is doc
    assert calls[1]["return_html"] is True and calls[1]["silent"] is True and calls[1]["save_fig_path"] == "x.png"


@pytest.fixture
def exports(monkeypatch):
    """Replaces the PNG export routine; keeps what it was given."""
    seen = []
    monkeypatch.setattr(u, "fake_browser_save", lambda options, save_path: seen.append((options, save_path)))
    return seen


@pytest.mark.parametrize(
    "file_name, fmt, expected, folder",
    [
        ("vistrel", "png", "vistrel.png", None),
        ("chart.png", "png", "chart.png.png", None),
        ("out/chart", "html", "out/chart.html", "out"),
        ("images/", "html", "images/.html", "images"),
        ("a/b/c", "png", "a/b/c.png", None),
    ],
)
def test_save_paths(chart_server, exports, tmp_path, monkeypatch, file_name, fmt, expected, folder):
    monkeypatch.chdir(tmp_path)
    doc = document()
    before = copy.deepcopy(doc)
    assert u.vistrel_save(doc, file_name, fmt) is None
    if folder:
        assert (tmp_path / folder).is_dir()
    if fmt == "png":
        ((options, path),) = exports
        assert path == expected and options == doc and options is not doc
    else:
        page = (tmp_path / expected).read_text(encoding="utf-8")
        assert (page == u.vistrel_plot(doc, return_html=True, silent=True)) is True
        assert page.count('<div id="c1" style="height: 300px') == 1
    assert doc == before


def test_absolute_names_keep_their_folder(chart_server, exports, tmp_path):
    u.vistrel_save(document(), str(tmp_path / "x"), "html")
    assert (tmp_path / "x.html").exists()
    u.vistrel_save(document(), file_name=str(tmp_path / "y"))
    assert exports[0][1] == str(tmp_path / "y") + ".png"


def test_html_into_a_missing_folder_raises(chart_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        u.vistrel_save(document(), "a/b/c", "html")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt", ["PNG", "svg", "", None])
def test_wrong_format(exports, tmp_path, monkeypatch, fmt):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match='^format should be "png" or "html"$'):
        u.vistrel_save(document(), "out/x", fmt)
    assert (tmp_path / "out").is_dir() and list((tmp_path / "out").iterdir()) == []
    assert exports == []


def test_file_name_must_be_a_path(exports, tmp_path):
    u.vistrel_save(document(), tmp_path / "p", "png")
    assert exports[0][1] == str(tmp_path / "p") + ".png"
    with pytest.raises(TypeError, match="file_name must be text"):
        u.vistrel_save(document(), 3, "png")


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_a_saved_page_holding_the_server_key_is_private(chart_server, tmp_path):
    earlier = tmp_path / "earlier.html"
    earlier.write_text("an earlier page")
    os.chmod(earlier, 0o644)
    for name in ("new", "earlier"):
        u.vistrel_save(document(), str(tmp_path / name), "html")
        page = (tmp_path / f"{name}.html").read_text(encoding="utf-8")
        assert chart_server.server_key in page
        assert mode_of(tmp_path / f"{name}.html") == 0o600
    assert (tmp_path / "earlier.html").read_text(encoding="utf-8") == page


def test_the_page_a_png_export_draws_is_private(chart_server, bar_figure, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    seen = []

    class Browser:
        def set_page_load_timeout(self, seconds):
            pass

        def get(self, url):
            path = urllib.parse.unquote(urllib.parse.urlparse(url).path)
            with open(path, encoding="utf-8") as f:
                seen.append((mode_of(path), chart_server.server_key in f.read()))
            raise RuntimeError("this browser draws nothing")

        def quit(self):
            pass

    monkeypatch.setattr(u, "get_available_browser", Browser)
    with pytest.raises(RuntimeError, match="this browser draws nothing"):
        u.vistrel_save(bar_figure().render(), str(tmp_path / "chart"), "png")
    assert seen == [(0o600, True)]
    assert list(tmp_path.iterdir()) == []


class TestFigure:
    @pytest.fixture
    def delivered(self, monkeypatch):
        seen = []

        def plot(options, return_html=False, silent=False, save_fig_path=None):
            seen.append(("plot", options, return_html, silent))
            return "<page>" if return_html else None

        def save(options, file_name="vistrel", format="png"):
            seen.append(("save", options, file_name, format))

        monkeypatch.setattr(u, "vistrel_plot", plot)
        monkeypatch.setattr(u, "vistrel_save", save)
        return seen

    def test_show(self, delivered):
        from vistrel.plot.container import Figure

        fig = Figure(figsize=(2, 1), silent=True)
        assert fig.show() is None
        assert fig.show(return_html=True) == "<page>"
        assert fig.show({}, True, True) == "<page>"
        other = {"chart_id": "other"}
        fig.show(other)
        (_, first, *flags1), (_, _, *flags2), (_, empty, *flags3), (_, shown_other, *_) = delivered
        assert first == fig.render() and first["figsize"] == {"height": 100, "width": 200}
        assert flags1 == [False, False] and flags2 == [True, False] and flags3 == [True, True]
        assert empty == {} and shown_other is other

    @pytest.mark.parametrize("silent", [False, True])
    def test_repr(self, delivered, silent):
        from vistrel.plot.container import Figure, Figure3D

        for cls in (Figure, Figure3D):
            fig = cls(silent=silent)
            assert repr(fig) == "" and str(fig) == "" and f"{fig}" == ""
        assert len(delivered) == (0 if silent else 6)

    def test_save_renders_the_current_state(self, delivered):
        from vistrel.plot.container import Figure

        fig = Figure()
        assert fig.save() is None
        fig.set_figsize((3, 3))
        fig.save(file_name="out/chart", format="html")
        (_, first, *args1), (_, second, *args2) = delivered
        assert args1 == ["vistrel", "png"] and args2 == ["out/chart", "html"]
        assert first["figsize"] != second["figsize"] == {"height": 300, "width": 300}

    def test_save_errors_reach_the_caller(self, tmp_path, monkeypatch):
        from vistrel.plot.container import Figure

        monkeypatch.chdir(tmp_path)
        with pytest.raises(ValueError, match="format should be"):
            Figure().save(file_name="out/chart", format="svg")
        assert (tmp_path / "out").is_dir()


def test_render_init_starts_the_server_on_the_first_display(fresh_python):
    out = fresh_python("""
        import sys, threading
        import vistrel
        from vistrel.render import renderer as r
        shown = []
        class Record:
            HTML = staticmethod(lambda text: text)
            display = staticmethod(shown.append)
        r.display = Record
        print("vistrel.render.local_server.base" in sys.modules, threading.active_count())
        print(vistrel.render_init(), vistrel.render_init.__doc__)
        vistrel.render_init()
        from vistrel.render.local_server.base import LocalServer
        print(len(shown), LocalServer.started, sum(t.name == "vistrel-chart-server" for t in threading.enumerate()))
        print('style="height: 0px; width: 0px; overflow: auto"' in shown[0], shown[0] != shown[1])
        print([n for n in ("vistrel_plot", "vistrel_save", "render_init") if n in vistrel.__all__])
    """)
    assert out.splitlines() == ["False 1", "None Init empty vistrel figure", "2 True 1", "True True",
                                "['vistrel_plot', 'vistrel_save', 'render_init']"]


def test_public_names_are_the_module_objects():
    import vistrel
    from vistrel.render import renderer, utils
    from vistrel.render.local_server import utils as store

    assert vistrel.vistrel_plot is utils.vistrel_plot and vistrel.vistrel_save is utils.vistrel_save
    assert vistrel.connect_server is renderer.connect_server and vistrel.add_share_data is store.add_share_data
