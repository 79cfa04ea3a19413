"""ValidationResult.plot and plot_save, the bar cut and the iframe wrapper,
with the charting package's display and export functions replaced."""
import copy
import html
import warnings

import pytest

from quorvel.utils import results
from quorvel.utils.results import ValidationResult, _wrap_in_iframe


def doc(n, **changes):
    d = {"chart_id": f"c{n}", "link_id": None, "toolbox": {"show": True, "popup": True},
         "series": [{"type": "line", "data": [1, 2]}], "yAxis": [{"type": "value"}],
         "figsize": {"height": 1, "width": 1}}
    d.update(changes)
    return d


def bars(n, categories):
    return doc(n, series=[{"type": "line"}, {"type": "bar", "data": list(range(categories))}],
               yAxis=[{"type": "category", "data": [f"f{i}" for i in range(categories)]}, {"type": "value", "data": [1]}])


@pytest.fixture
def plotted(monkeypatch):
    """vistrel_plot returns "<p>chart id</p>"; the documents it got are kept."""
    seen = []

    def vistrel_plot(options, return_html=False, silent=False, save_fig_path=None):
        assert return_html is True and silent is True and save_fig_path is None
        seen.append(copy.deepcopy(options))
        return f"<p>{options['chart_id']}</p>"

    import vistrel.render.utils

    monkeypatch.setattr(vistrel.render.utils, "vistrel_plot", vistrel_plot)
    return seen


@pytest.fixture
def saved(monkeypatch):
    seen = []

    def vistrel_save(options, file_name="vistrel", format="png"):
        seen.append((file_name, format, copy.deepcopy(options)))

    import vistrel.render.utils

    monkeypatch.setattr(vistrel.render.utils, "vistrel_save", vistrel_save)
    return seen


def iframe(text, w, h):
    return (f'<iframe srcdoc="{html.escape(text, quote=True)}" style="width:100%;max-width:{w}px;height:{h}px;'
            'border:none;overflow:hidden;margin:0.5em 0;" loading="lazy"></iframe>')


def test_plot_joins_one_wrapped_page_per_figure(plotted, monkeypatch):
    shown = []
    monkeypatch.setattr(results, "ipy_display", shown.append)
    options = {"a": doc(1), "b": {"c": doc(2, link_id="c1")}, "n": None}
    result = ValidationResult("k", options=options)
    before = copy.deepcopy(options)
    out = result.plot()
    assert isinstance(out, results.HTML)
    assert out.data == "<div>" + iframe("<p>c1</p>", 640, 660) + "<p>c2</p></div>"
    assert [d["figsize"] for d in plotted] == [{"width": 600, "height": 600}] * 2
    assert list(plotted[0]["figsize"]) == ["width", "height"]
    assert shown == [] and result.options == before
    with warnings.catch_warnings():
        # one page alone is still one block, which IPython's HTML takes without
        # its advice to show a lone iframe through IFrame
        warnings.simplefilter("error", UserWarning)
        result.plot(name="a", figsize=(8, 4), display=True)
    assert plotted[-1]["figsize"] == {"width": 800, "height": 400}
    assert len(shown) == 1 and shown[0].data == "<div>" + iframe("<p>c1</p>", 840, 460) + "</div>"


def test_plot_options_are_applied_to_copies(plotted):
    options = {"bars": bars(1, 25), "few": bars(2, 6), "line": doc(3)}
    result = ValidationResult("k", options=options)
    before = copy.deepcopy(options)
    result.plot(n_bars=10, popup=False)
    many, few, line = plotted
    assert many["yAxis"][0]["data"] == [f"f{i}" for i in range(15, 25)]
    assert many["yAxis"][1]["data"] == [1] and len(many["series"][1]["data"]) == 25
    assert few["yAxis"][0]["data"] == [f"f{i}" for i in range(6)]
    assert line["yAxis"] == [{"type": "value"}]
    assert all(d["toolbox"]["popup"] is False for d in plotted)
    assert result.options == before


@pytest.mark.parametrize("n_bars, kept", [(3, [7, 8, 9]), (0, list(range(10))), (-2, list(range(2, 10)))])
def test_bar_cut(n_bars, kept):
    d = bars(1, 10)
    out = ValidationResult("k")._bar_plot_setting(options=d, n_bars=n_bars)
    assert out is d and d["yAxis"][0]["data"] == [f"f{i}" for i in kept]


@pytest.mark.parametrize(
    "options, name, expected",
    [
        (None, None, None),
        ({}, None, ""),
        ({"a": {"b": doc(1)}}, "a", "c1"),
        ({"a": {"b": doc(1)}}, ("a", "b"), "c1"),
        ({"a": {"b": doc(1)}}, ["a", "b"], "c1"),
        ({("g", "h"): {"x": doc(1)}}, ("g", "h"), "c1"),
        ({0: doc(1), 1.5: {"x": doc(2)}}, None, "c1c2"),
        ({"a": None}, "a", ""),
        (doc(1), None, "c1"),
    ],
)
def test_plot_selection(plotted, options, name, expected):
    out = ValidationResult("k", options=options).plot(name=name)
    if expected is None:
        assert out is None and plotted == []
    else:
        assert "".join(d["chart_id"] for d in plotted) == expected


@pytest.mark.parametrize(
    "name, error",
    [("missing", ValueError), (("a", "zz"), KeyError), (("g", "h", "x"), KeyError), ({"a"}, TypeError)],
)
def test_plot_bad_names(plotted, name, error):
    options = {"a": {"b": doc(1)}, ("g", "h"): {"x": doc(2)}}
    with pytest.raises(error) as info:
        ValidationResult("k", options=options).plot(name=name)
    if error is ValueError:
        assert str(info.value) == "Invalid name; call result.get_figure_names() to get the feasible names."
    assert plotted == []


@pytest.mark.parametrize(
    "kw, names",
    [
        ({}, ["images/k-a", "images/k-b-c"]),
        ({"name": "b"}, ["images/k-c"]),
        ({"name": ("b", "c")}, ["images/k"]),
        ({"name": ["b", "c"]}, ["images/k"]),
        ({"name": "a", "file_name": "out/report"}, ["out/report"]),
        ({"file_name": "report"}, ["report-a", "report-b-c"]),
        ({"file_name": "/tmp/x", "format": "html"}, ["/tmp/x-a", "/tmp/x-b-c"]),
    ],
)
def test_plot_save_names(saved, kw, names):
    options = {"a": doc(1), "b": {"c": doc(2)}}
    result = ValidationResult("k", options=options)
    before = copy.deepcopy(options)
    assert result.plot_save(**kw) is None
    assert [n for n, _, _ in saved] == names
    assert all(f == kw.get("format", "png") for _, f, _ in saved)
    assert all(d["figsize"] == {"width": 600, "height": 600} for _, _, d in saved)
    assert result.options == before


def test_plot_save_single_document_and_bad_keys(saved):
    ValidationResult("diagnose_accuracy_table", options=doc(1)).plot_save(figsize=(8, 4))
    assert saved[0][0] == "images/diagnose_accuracy_table"
    assert saved[0][2]["figsize"] == {"width": 800, "height": 400}
    assert ValidationResult("k").plot_save() is None
    with pytest.raises(ValueError, match="^Invalid key type$"):
        ValidationResult("k", options={"a": doc(1), 3: doc(2)}).plot_save()
    assert [n for n, _, _ in saved[1:]] == ["images/k-a"]
    with pytest.raises(TypeError):
        ValidationResult("k", options={"g": {1: {"x": doc(1)}}}).plot_save()


@pytest.mark.parametrize(
    "text, wrapped",
    [
        (None, False),
        ("no markup", False),
        ("   <IFRAME src='x'></IFRAME>", False),
        ("<p>see <iframe></iframe></p>", True),
        ("<p a='1' b=\"2\">&</p>", True),
    ],
)
def test_wrap_in_iframe(text, wrapped):
    out = _wrap_in_iframe(text, 600, 650.0)
    if not wrapped:
        assert out is text
    else:
        assert out == iframe(text, 640, 710.0)
        assert "max-width:640px;height:710.0px;" in out


def test_signatures_and_docs():
    import inspect

    assert list(inspect.signature(ValidationResult.plot).parameters) == ["self", "name", "figsize", "display",
                                                                        "n_bars", "popup"]
    assert list(inspect.signature(ValidationResult.plot_save).parameters) == ["self", "name", "figsize",
                                                                             "file_name", "format"]
    assert ValidationResult.plot.__doc__.splitlines()[0] == "Show the figure results."
    assert ValidationResult.plot_save.__doc__.splitlines()[0] == "Generate and save figures based on validation options."
    assert [n for n in vars(ValidationResult) if not n.startswith("__")] == [
        "_flatten_options", "get_figure_names", "plot_save", "_bar_plot_setting", "plot"]
