"""The text chart: labels written at x/y positions."""
import inspect

import numpy as np
import pandas as pd
import pytest

from vistrel.plot.charts.text import text


class Captured:
    """Stands in for Figure: keeps what the builder hands it."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.series = kwargs["series"]


@pytest.fixture
def captured(monkeypatch):
    import vistrel.plot.container as container

    monkeypatch.setattr(container, "Figure", Captured)


def items_of(fig):
    (series,) = fig.series
    return series.data


def test_signature():
    params = inspect.signature(text).parameters
    assert list(params) == ["x", "y", "text", "color", "fontsize"]
    assert params["color"].default == "#000000" and params["fontsize"].default == 14
    assert all(p.default is inspect.Parameter.empty for p in list(params.values())[:3])


def test_series_and_defaults(captured):
    fig = text([1, 2], [3.5, 4.5], ["a", "b"])
    assert list(fig.kwargs) == ["series"]
    (series,) = fig.series
    assert type(series).__name__ == "ScatterSeries"
    assert series.type == "scatter" and series.silent is True and series.symbolSize == 0 and series.is_text is True
    assert series.data == [
        {"value": [1, 3.5], "label": {"show": True, "formatter": "a", "color": "#000000", "fontSize": 14}},
        {"value": [2, 4.5], "label": {"show": True, "formatter": "b", "color": "#000000", "fontSize": 14}},
    ]
    assert [list(item) for item in series.data] == [["value", "label"]] * 2
    assert list(series.data[0]["label"]) == ["show", "formatter", "color", "fontSize"]


@pytest.mark.parametrize("color, fontsize, colours, sizes", [
    ("red", 9, ["red", "red", "red"], [9, 9, 9]),
    (["r", "g", "b", "unused"], [1, 2, 3], ["r", "g", "b"], [1, 2, 3]),
    ("#123456", True, ["#123456"] * 3, [True] * 3),
    (("r", "g", "b"), (7, 8, 9), ["r", "g", "b"], [7, 8, 9]),
    ("red", np.int64(3), ["red"] * 3, [3] * 3),
])
def test_colours_and_font_sizes(captured, color, fontsize, colours, sizes):
    fig = text(x=[0, 1, 2], y=[0, 1, 2], text=["p", "q", "r"], color=color, fontsize=fontsize)
    labels = [item["label"] for item in items_of(fig)]
    assert [lab["color"] for lab in labels] == colours
    assert [lab["fontSize"] for lab in labels] == sizes


def test_values_are_plain_and_dates_become_text(captured):
    x = pd.Series(pd.to_datetime(["2024-03-01 00:00:00", "2024-03-01 14:05:09"]), index=[7, 8])
    fig = text(x, np.array([1, 2], dtype=np.int64), np.array([0.5, 2]))
    items = items_of(fig)
    assert [item["value"] for item in items] == [["2024-03-01", 1], ["2024-03-01 14:05:09", 2]]
    assert [type(v) for v in items[0]["value"]] == [str, int]
    assert [item["label"]["formatter"] for item in items] == [0.5, 2.0]
    assert type(items[1]["label"]["formatter"]) is float


def test_two_dimensional_positions_are_flattened(captured):
    fig = text([[1, 2], [3, 4]], [[5, 6], [7, 8]], ["a", "b", "c", "d"])
    assert [item["value"] for item in items_of(fig)] == [[1, 5], [2, 6], [3, 7], [4, 8]]


def test_extra_texts_are_ignored(captured):
    assert [i["label"]["formatter"] for i in items_of(text([1], [2], ["a", "b"]))] == ["a"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(x=[1, 2], y=[1], text=["a", "b"]), ValueError, "y has 1 values but x has 2"),
    (dict(x=[1, 2], y=[1, 2], text=["a"]), ValueError, "text has 1 values but x has 2; pass at least one text"),
    (dict(x=[1, 2], y=[1, 2], text=["a", "b"], color=["red"]), ValueError, "color has 1 values but x has 2"),
    (dict(x=[1, 2], y=[1, 2], text=["a", "b"], fontsize=12.0), TypeError,
     r"fontsize is a float \(12.0\).*pass int\(fontsize\)"),
    (dict(x=(1, 2), y=[1, 2], text=["a", "b"]), TypeError, r"x is a tuple.*pass list\(x\)"),
    (dict(x=[], y=[], text=[]), ValueError, "^text needs at least one position: x is empty$"),
])
def test_mismatches_fail_without_a_figure(captured, kwargs, error, message):
    with pytest.raises(error, match=message):
        text(**kwargs)


@pytest.mark.parametrize("x, x_type", [([1, 2], "value"), (["p", "q"], "category")])
def test_rendered_figure(x, x_type):
    doc = text(x, [3, 4], ["a", "b"], color=["red", "blue"]).render()
    (series,) = doc["series"]
    assert series["type"] == "scatter" and series["symbolSize"] == 0 and series["silent"] is True
    assert series["is_text"] is True
    assert [(i["value"], i["label"]["color"]) for i in series["data"]] == [([x[0], 3], "red"), ([x[1], 4], "blue")]
    assert doc["xAxis"][0]["type"] == x_type and doc["yAxis"][0]["type"] == "value"
    assert doc["tooltip"]["trigger"] == "item"
