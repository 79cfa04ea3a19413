"""The line chart: point order, series settings, axes and errors, read from
the rendered option document."""
import gc
import inspect
import json
import math

import numpy as np
import pandas as pd
import pytest

from vistrel import lineplot
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE


def render(fig):
    doc = fig.render()
    return doc["series"], doc["xAxis"][0], doc["yAxis"][0]


def test_signature():
    params = inspect.signature(lineplot).parameters
    assert list(params) == ["x", "y", "label", "label_order", "color", "fill_area", "symbol", "symbol_size",
                            "line_type", "same_x", "sorted_axis", "step"]
    defaults = {k: p.default for k, p in list(params.items())[2:]}
    assert defaults == {"label": None, "label_order": None, "color": None, "fill_area": False, "symbol": "none",
                        "symbol_size": 4, "line_type": "solid", "same_x": False, "sorted_axis": False,
                        "step": None}


def test_one_unnamed_line_with_defaults():
    (s,), xaxis, yaxis = render(lineplot(x=[1, 2, 3], y=[4, 5, 6]))
    assert s["type"] == "line" and "name" not in s and s["color"] == PALETTE[0]
    assert s["data"] == [[1, 4], [2, 5], [3, 6]]
    assert all(type(v) is int for point in s["data"] for v in point)
    assert s["symbol"] == "none" and s["symbolSize"] == 4 and s["lineStyle"] == {"type": "solid"}
    assert "areaStyle" not in s and "step" not in s and s["sorted_axis"] is False
    assert xaxis["type"] == "value" and yaxis["type"] == "value"
    assert fig_tooltip(lineplot(x=[1, 2], y=[1, 2]))["trigger"] == "axis"


def fig_tooltip(fig):
    return fig.render()["tooltip"]


@pytest.mark.parametrize("kwargs, key, expected", [
    (dict(fill_area=True), "areaStyle", {}),
    (dict(line_type="dashed"), "lineStyle", {"type": "dashed"}),
    (dict(symbol="circle", symbol_size=9), "symbol", "circle"),
    (dict(symbol="circle", symbol_size=9), "symbolSize", 9),
    (dict(step="middle"), "step", "middle"),
    (dict(sorted_axis=True), "sorted_axis", True),
    (dict(label="model A"), "name", "model A"),
    (dict(color="red"), "color", "red"),
])
def test_series_settings(kwargs, key, expected):
    series, _, _ = render(lineplot(x=[1, 2], y=[3, 4], **kwargs))
    assert [s[key] for s in series] == [expected]


def test_every_line_gets_its_own_style_records():
    fig = lineplot(x=[1, 2, 1, 2], y=[1, 2, 3, 4], label=["P", "P", "Q", "Q"], fill_area=True)
    a, b = fig.series
    assert a.lineStyle is not b.lineStyle and a.areaStyle is not b.areaStyle


def test_numeric_x_is_sorted_with_its_y():
    series, xaxis, _ = render(lineplot(x=[3, 1, 2, 9, 7], y=[30, 10, 20, 90, 70], label=["P", "P", "P", "Q", "Q"]))
    assert [s["data"] for s in series] == [[[1, 10], [2, 20], [3, 30]], [[7, 70], [9, 90]]]
    assert [s["name"] for s in series] == ["P", "Q"] and xaxis["type"] == "value"
    # same_x changes nothing on a value axis
    again, _, _ = render(lineplot(x=[3, 1, 2, 9, 7], y=[30, 10, 20, 90, 70], label=["P", "P", "P", "Q", "Q"],
                                  same_x=True))
    assert [s["data"] for s in again] == [s["data"] for s in series]


def test_missing_values_keep_their_place():
    (s,), _, _ = render(lineplot(x=[2.0, float("nan"), 1.0], y=[20, 99, None]))
    assert s["data"][0][0] == 1.0 and math.isnan(s["data"][0][1])
    assert s["data"][1] == [2.0, 20] and math.isnan(s["data"][2][0]) and s["data"][2][1] == 99


def test_numeric_text_is_ordered_by_its_numbers():
    (s,), xaxis, _ = render(lineplot(x=["10", "9", "100"], y=[1, 2, 3]))
    assert s["data"] == [["9", 2], ["10", 1], ["100", 3]] and xaxis["type"] == "value"


@pytest.mark.parametrize("same_x, q_points", [
    (False, [["a", 1], ["b", 2], ["c", 3]]),
    (True, [["b", 2], ["a", 1], ["c", 3]]),
])
def test_category_lines_and_same_x(same_x, q_points):
    x = ["b", "a", "c", "a", "b", "c"]
    series, xaxis, _ = render(lineplot(x=x, y=[0, 0, 0, 1, 2, 3], label=["P"] * 3 + ["Q"] * 3, same_x=same_x))
    assert series[0]["data"] == [["b", 0], ["a", 0], ["c", 0]]
    assert series[1]["data"] == q_points
    assert xaxis["type"] == "category"


def test_same_x_leaves_out_a_category_a_line_lacks():
    series, _, _ = render(lineplot(x=["b", "a", "c", "a", "b"], y=[0, 0, 0, 1, 2], label=["P"] * 3 + ["Q"] * 2,
                                   same_x=True))
    assert series[1]["data"] == [["b", 2], ["a", 1]]


def test_same_x_matches_categories_of_mixed_kinds_by_equality():
    # a text compared with a number is unequal, not a match
    x = np.array([1, "a", "a", 1], dtype=object)
    series, _, _ = render(lineplot(x=x, y=[10, 20, 30, 40], label=["P", "P", "Q", "Q"], same_x=True))
    assert series[1]["data"] == [[1, 40], ["a", 30]]


def test_dates_become_categories_in_data_order():
    x = np.array(["2024-01-03", "2024-01-01 12:30:00", "2024-01-02"], dtype="datetime64[s]")
    (s,), xaxis, _ = render(lineplot(x=x, y=pd.Series([3, 1, 2])))
    assert s["data"] == [["2024-01-03", 3], ["2024-01-01 12:30:00", 1], ["2024-01-02", 2]]
    assert xaxis["type"] == "category"


def test_colours_cycle_and_follow_the_order():
    labels = [f"L{i:02d}" for i in range(11)]
    series, _, _ = render(lineplot(x=list(range(11)), y=list(range(11)), label=labels))
    assert [s["color"] for s in series] == PALETTE + [PALETTE[0]]
    series, _, _ = render(lineplot(x=[1, 2, 3], y=[1, 2, 3], label=["P", "Q", "P"], label_order=["Q", "P"],
                                   color=["red", "blue"]))
    assert [(s["name"], s["color"]) for s in series] == [("Q", "red"), ("P", "blue")]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(label=["P", "Q", "R"], color=["red", "blue"]), ValueError, "Color list length must match unique labels"),
    (dict(label=["P", "Q", "R"], label_order=["P", "Q"]), ValueError,
     "value of label_order should be match to label value"),
    (dict(y=[1, 2]), ValueError, "lineplot: y has 2 values but x has 3; pass one y per point, as many as x has."),
    (dict(label=["P", "Q"]), ValueError,
     "lineplot: label has 2 values but x has 3; pass one label per point, as many as x has."),
    (dict(step="bogus"), ValueError, "lineplot: step is 'bogus'; step takes 'start', 'middle' or 'end', or None."),
])
def test_errors(kwargs, error, message):
    kwargs = {"x": [1, 2, 3], "y": [1, 2, 3], **kwargs}
    with pytest.raises(error) as info:
        lineplot(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_empty_input_is_a_clear_error():
    with pytest.raises(ValueError, match="^lineplot needs at least one point: x is empty$"):
        lineplot(x=[], y=[])


@pytest.mark.parametrize("x, y", [
    (np.linspace(0, 1, 50), np.arange(50) % 7 * 0.5),  # float arrays, as the slicing charts' step lines
    (np.array([3, 1, 2]), np.array([True, False, True])),
    (np.array(["b", "a", "c"]), np.array([1.5, 2.5, 3.5], dtype=np.float32)),  # a category axis
    ([2.0, float("nan"), 1.0], [20, 99, None]),
    (pd.Series([1, 2, 3]), pd.Series([0.1, 0.2, 0.3])),
    (["a", "b"], np.array([np.int64(1), np.int64(2)], dtype=object)),
])
def test_one_unnamed_line_is_the_line_drawn_under_one_label(x, y):
    # Without a label, the line is drawn from x and y as they are; under a
    # label its points are selected by their labels first.
    unnamed, named = lineplot(x, y), lineplot(x, y, label="Serie 0")
    docs = [fig.render() for fig in (unnamed, named)]
    assert docs[1]["series"][0].pop("name") == "Serie 0"
    assert json.dumps(docs[0], default=repr) == json.dumps(docs[1], default=repr)
    rows = [fig.series[0].data for fig in (unnamed, named)]
    assert [[type(v) for v in row] for row in rows[0]] == [[type(v) for v in row] for row in rows[1]]
    # Rows of plain values are left to reference counting; a row holding any
    # other object stays with the cyclic collector.
    plain = all(type(v) in (int, float, str, bool, type(None)) for row in rows[0] for v in row)
    assert [gc.is_tracked(row) for row in rows[0]] == [not plain] * len(rows[0])
