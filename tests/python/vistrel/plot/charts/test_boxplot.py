"""The box plot: five-number summaries, outliers, limits, categories,
colours and axes, read from the rendered option document."""
import inspect

import numpy as np
import pytest

from vistrel import boxplot
from vistrel.plot.charts.boxplot import get_box_value
from vistrel.plot.config import DEFAULT_OPACITY_PALETTE as FILLS
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE
from vistrel.plot.utils import auto_lim


def render(fig):
    doc = fig.render()
    return doc["series"], doc["xAxis"][0], doc["yAxis"][0]


def lim(lower, upper):
    return tuple(auto_lim([lower, upper]))


def test_signature_and_doc():
    params = inspect.signature(boxplot).parameters
    assert list(params) == ["x", "y", "order", "label", "label_order", "orient", "color", "outliers"]
    assert params["orient"].default == "horizontal" and params["outliers"].default is True
    assert boxplot.__doc__.startswith("Draw a box plot")


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3, 4, 100], [1.0, 2.0, 3.0, 4.0, 7.0]),
    ([5], [5.0] * 5),
    (np.array([0.1, 0.2, 0.3, 0.4]), [0.1, 0.175, 0.25, 0.325, 0.4]),
    ([1.234567, 2.345678, 3.456789], [1.2346, 1.7901, 2.3457, 2.9012, 3.4568]),
])
def test_get_box_value(values, expected):
    got = get_box_value(values)
    assert got == pytest.approx(expected, abs=1e-12) and all(type(v) is float for v in got)


def test_values_alone_horizontal():
    (box, marks), xaxis, yaxis = render(boxplot([1, 2, 3, 4, 100]))
    assert box["type"] == "boxplot" and "name" not in box
    assert box["data"] == [[1.0, 2.0, 3.0, 4.0, 7.0]] and box["x_value"] == [0.0]
    assert box["itemStyle"] == {"color": "#1f77b4b3", "borderColor": "#1f77b4"}
    assert box["orient"] == "horizontal" and tuple(box["y_lim"]) == lim(1.0, 100.0)
    assert marks["type"] == "pictorialBar" and "name" not in marks
    assert marks["data"] == [[100.0, 0]] and marks["barGap"] == "100.0%"
    assert marks["symbolPosition"] == "end" and marks["symbolSize"] == 8 and marks["itemStyle"] == {"color": "#1f77b4"}
    assert xaxis["type"] == "value" and (xaxis["min"], xaxis["max"]) == lim(1.0, 100.0)
    assert yaxis["type"] == "category" and yaxis["data"] == [0.0]


def test_vertical_and_without_outliers():
    (box, marks), xaxis, yaxis = render(boxplot([1, 2, 3, 4, 100], orient="vertical"))
    assert marks["data"] == [[0, 100.0]]
    assert xaxis["type"] == "category" and yaxis["type"] == "value"
    (box,), _, _ = render(boxplot([1, 2, 3, 4, 100], outliers=False))
    assert tuple(box["y_lim"]) == lim(1.0, 7.0)


def test_a_label_without_values_in_a_category():
    series, _, yaxis = render(boxplot(x=["a", "a", "b"], y=[1, 2, 3], label=["P", "P", "Q"]))
    p, q = series  # no outliers: no mark series
    assert [p["name"], q["name"]] == ["P", "Q"]
    assert p["data"] == [[1.0, 1.25, 1.5, 1.75, 2.0], [0, 0, 0, 0, 0]]
    assert q["data"] == [[0, 0, 0, 0, 0], [3.0] * 5]
    assert tuple(p["y_lim"]) == lim(0, 2.0) and tuple(q["y_lim"]) == lim(0, 3.0)
    assert p["itemStyle"]["borderColor"] == PALETTE[0] and q["itemStyle"] == {"color": FILLS[1],
                                                                             "borderColor": PALETTE[1]}
    assert yaxis["data"] == ["a", "b"]


def test_order_moves_each_box_with_its_category():
    x = ["a", "a", "b", "b", "c", "c"]
    (box,), _, yaxis = render(boxplot(x=x, y=[1, 2, 10, 20, 100, 200], order=["c", "a", "b"]))
    assert box["x_value"] == ["c", "a", "b"] and yaxis["data"] == ["c", "a", "b"]
    assert [rec[2] for rec in box["data"]] == [150.0, 1.5, 15.0]


def test_order_with_a_repeated_entry_uses_its_later_place():
    (box,), _, _ = render(boxplot(x=["a", "b"], y=[1, 2], order=["b", "a", "b"]))
    assert box["x_value"] == ["a", "b"]


@pytest.mark.parametrize("x, y, lower, upper, points", [
    # outliers in the first category only: the limits still reach them
    (["a"] * 5 + ["b"] * 2, [1, 2, 3, 4, 100, 5, 6], 1.0, 100, [[100, 0]]),
    # high outliers in one category, low ones in another
    (["a"] * 5 + ["b"] * 5, [1, 2, 3, 4, 100, -100, 10, 11, 12, 13], -100, 100, [[100, 0], [-100, 1]]),
])
def test_outliers_widen_the_limits(x, y, lower, upper, points):
    (box, marks), _, _ = render(boxplot(x=x, y=y))
    assert tuple(box["y_lim"]) == lim(lower, upper)
    assert marks["data"] == points


def test_outliers_are_judged_against_the_rounded_whiskers():
    (box, marks), _, _ = render(boxplot(x=["a"] * 5, y=[0.12346, 0.2, 0.3, 0.4, 0.5]))
    assert box["data"][0][0] == 0.1235
    assert marks["data"] == [[0.12346, 0]]


@pytest.mark.parametrize("x, categories", [
    ([1.00001, 1.00002], [1.0]),
    ([2, 10, 3], [2.0, 3.0, 10.0]),
    (["2", "10", "3"], [2.0, 3.0, 10.0]),
    (["b", "a"], ["a", "b"]),
])
def test_categories(x, categories):
    (box,), _, _ = render(boxplot(x=x, y=list(range(len(x)))))
    assert box["x_value"] == categories and len(box["data"]) == len(categories)


def test_text_categories_with_a_missing_one():
    # numpy cannot sort text beside a missing value; the missing one is drawn last
    (box,), _, _ = render(boxplot(x=["b", None, "a", None, "b"], y=[1.0, 7.0, 3.0, 9.0, 5.0]))
    first, second, last = box["x_value"]
    assert (first, second) == ("a", "b") and np.isnan(last)
    assert [row[2] for row in box["data"]] == [3.0, 3.0, 8.0]


@pytest.mark.parametrize("color, pairs", [
    ("red", [("#ff0000b3", "#ff0000"), ("#ff0000b3", "#ff0000")]),
    (["red", "blue"], [("#ff0000b3", "#ff0000"), ("#0000ffb3", "#0000ff")]),
    (["red", "blue", "unused"], [("#ff0000b3", "#ff0000"), ("#0000ffb3", "#0000ff")]),
    (None, [(FILLS[0], PALETTE[0]), (FILLS[1], PALETTE[1])]),
])
def test_colours(color, pairs):
    series, _, _ = render(boxplot(x=["a"] * 6, y=[1, 2, 3, 1, 2, 3], label=["P"] * 3 + ["Q"] * 3, color=color))
    assert [(s["itemStyle"]["color"], s["itemStyle"]["borderColor"]) for s in series] == pairs


def test_three_labels_share_the_mark_gap():
    y = [1, 2, 3, 4, 100] * 3
    series, _, _ = render(boxplot(x=["a"] * 15, y=y, label=["P"] * 5 + ["Q"] * 5 + ["R"] * 5))
    assert [s["type"] for s in series] == ["boxplot", "pictorialBar"] * 3
    assert {s["barGap"] for s in series[1::2]} == {"33.333333333333336%"}
    assert [s["name"] for s in series] == ["P", "P", "Q", "Q", "R", "R"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(label=["P", "Q", "P"], label_order=["P"]), "^value of label_order should be match to label value$"),
    (dict(order=["a"]), r"order lacks the category 'b' of x; order takes every category of x \(\['a', 'b'\]\)"),
    (dict(label=["P", "Q", "R"], color=["red"]), "color has 1 values but there are 3 labels"),
    (dict(color="no such colour"), "no such colour"),
    (dict(y=["p", "q", "r"]), r"y holds values that are not numbers \('p' at position 0\)"),
])
def test_errors(kwargs, message):
    kwargs = {"x": ["a", "b", "b"], "y": [1, 2, 3], **kwargs}
    with pytest.raises(ValueError, match=message):
        boxplot(**kwargs)


def test_surplus_colours_are_unused():
    series, _, _ = render(boxplot(x=["a"] * 4, y=[1, 2, 3, 4], label=["P", "P", "Q", "Q"], color=["red", "blue", "x"]))
    assert [s["itemStyle"]["borderColor"] for s in series] == ["#ff0000", "#0000ff"]


@pytest.mark.parametrize("x, message", [
    ([], "^boxplot needs at least one point: x is empty$"),
    (["a", "b"], r"x holds values that are not numbers \('a' at position 0\); x takes numbers when y is None"),
])
def test_values_without_y(x, message):
    with pytest.raises(ValueError, match=message):
        boxplot(x)
