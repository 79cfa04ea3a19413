"""The bar chart: its series, items, styles, axes and errors, read from the
rendered option document."""
import inspect

import numpy as np
import pandas as pd
import pytest

from vistrel import barplot
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE

BLUE, ORANGE = PALETTE[0], PALETTE[1]


def render(fig):
    doc = fig.render()
    return doc["series"], doc["xAxis"][0], doc["yAxis"][0]


def values(series):
    return [item["value"] for item in series["data"]]


def test_signature():
    params = inspect.signature(barplot).parameters
    assert list(params) == ["x", "y", "label", "label_order", "orient", "multiple", "color", "bar_color", "bar_name",
                            "bar_width", "support_visualmap", "show_label"]
    assert params["orient"].default == "vertical" and params["multiple"].default == "dodge"
    assert params["bar_name"].default == [] and params["support_visualmap"].default is False


def test_horizontal_categories():
    (s,), xaxis, yaxis = render(barplot(x=["a", "b", "c"], y=[3, 1, 2], orient="horizontal"))
    assert s["type"] == "bar" and "name" not in s
    assert s["data"] == [{"value": [3, "a"], "itemStyle": {"color": BLUE}, "visualMap": False},
                         {"value": [1, "b"], "itemStyle": {"color": BLUE}, "visualMap": False},
                         {"value": [2, "c"], "itemStyle": {"color": BLUE}, "visualMap": False}]
    assert s["data_value"] == [["a", 3], ["b", 1], ["c", 2]]
    assert s["x_value"] == ["a", "b", "c"] and s["barWidth"] == "90%" and s["showBackground"] is True
    assert s["stack"] == "" and s["barGap"] == "0" and s["itemStyle"] == {} and s["color"] == BLUE
    assert s["backgroundStyle"] == {"color": "rgba(180, 180, 180, 0.2)"} and s["orient"] == "horizontal"
    assert s["label"] == {"show": False, "color": "black", "position": None, "fontSize": 12}
    assert yaxis["type"] == "category" and yaxis["data"] == ["a", "b", "c"]
    assert xaxis["type"] == "value"


def test_vertical_categories_and_numbers():
    (s,), xaxis, yaxis = render(barplot(x=["a", "b", "c"], y=[3, 1, 2]))
    assert values(s) == [["a", 3], ["b", 1], ["c", 2]]
    assert xaxis["type"] == "category" and xaxis["data"] == ["a", "b", "c"] and yaxis["type"] == "value"
    assert yaxis["min"] <= 0 < 3 <= yaxis["max"]  # the value axis reaches down to zero
    (s,), xaxis, _ = render(barplot(x=np.array([1, 2, 3]), y=[3, 1, 2]))
    assert values(s) == [[1.0, 3], [2.0, 1], [3.0, 2]] and all(type(v[0]) is float for v in values(s))
    assert s["showBackground"] is False and s["barWidth"] == "90%" and xaxis["type"] == "value"


def test_filler_bars_for_absent_combinations():
    series, xaxis, _ = render(barplot(x=["a", "b", "a"], y=[1, 2, 3], label=["P", "P", "Q"]))
    p, q = series
    assert (p["name"], q["name"]) == ("P", "Q")
    assert values(p) == [["a", 1], ["b", 2]]
    assert values(q) == [["a", 3], ["b", 0]]  # the filler follows the input bars
    assert p["x_value"] == q["x_value"] == ["a", "b"] and xaxis["data"] == ["a", "b"]
    assert (p["color"], q["color"]) == (BLUE, ORANGE) and p["barWidth"] == "45%"


def test_complete_combinations_keep_numeric_x():
    series, xaxis, _ = render(barplot(x=[1, 2, 1, 2], y=[1, 2, 3, 4], label=["P", "P", "Q", "Q"]))
    assert [values(s) for s in series] == [[[1.0, 1], [2.0, 2]], [[1.0, 3], [2.0, 4]]]
    assert xaxis["type"] == "value"


def test_a_filler_keeps_a_numeric_axis_numeric():
    series, xaxis, _ = render(barplot(x=[1, 3, 1, 2, 3], y=[5, 6, 7, 8, 9], label=["P", "P", "Q", "Q", "Q"]))
    p, q = series
    assert values(p) == [[1.0, 5], [3.0, 6], [2.0, 0]]
    assert values(q) == [[1.0, 7], [2.0, 8], [3.0, 9]]
    assert all(type(v[0]) is float for s in series for v in values(s))
    assert xaxis["type"] == "value" and p["showBackground"] is False


@pytest.mark.parametrize("x", [
    ["b", "a", "b", "c"],
    np.array([3, 1, 3, 2]),
    np.array([0.5, 0.25, 0.5, 1.0]),
    [1, "a", 1, 2],
], ids=["texts", "integers", "floats", "mixed"])
@pytest.mark.parametrize("label", [None, "one", ["P"] * 4], ids=["none", "text", "list"])
def test_one_label_needs_no_filler(x, label):
    # One label has a bar at every x value, which a single label is known to
    # without the distinct values. The same label held as numpy texts takes
    # the full check: both render the same document, or fail alike.
    def rendered(labels):
        try:
            return repr(barplot(x=x, y=[4, 1, 2, 3], label=labels).render())
        except Exception as e:  # the error itself is compared
            return type(e)

    slow = None if label is None else np.array([np.str_(v) for v in np.broadcast_to(label, 4)], dtype=object)
    if label is None:
        doc = barplot(x=x, y=[4, 1, 2, 3]).render()
        assert [v[1] for v in values(doc["series"][0])] == [4, 1, 2, 3]  # the input bars, none added
    else:
        assert rendered(label) == rendered(slow)


@pytest.mark.parametrize("n, multiple, bar_width, expected", [
    (3, "dodge", "50%", {"barWidth": "30%", "stack": "", "barGap": "0", "itemStyle": {}}),
    (7, "dodge", None, {"barWidth": "12%", "stack": "", "barGap": "0", "itemStyle": {}}),
    (2, "stack", None, {"barWidth": "80%", "stack": "total", "barGap": "0", "itemStyle": {}}),
    (2, "stack", "33%", {"barWidth": "33%", "stack": "total", "barGap": "0", "itemStyle": {}}),
    (2, "layer", None, {"barWidth": "80%", "stack": "", "barGap": "-100%", "itemStyle": {"opacity": 0.8}}),
    (1, "layer", None, {"barWidth": "80%", "stack": "", "barGap": "-100%", "itemStyle": {}}),
])
def test_arrangements(n, multiple, bar_width, expected):
    labels = [f"L{i}" for i in range(n)]
    series, _, _ = render(barplot(x=["a"] * n, y=list(range(n)), label=labels, multiple=multiple,
                                  bar_width=bar_width))
    assert len(series) == n
    for s in series:
        assert {k: s[k] for k in expected} == expected


def test_per_bar_colours_names_and_labels():
    (s,), _, _ = render(barplot(x=["a", "b", "c"], y=[1, 2, 3], bar_color=["red", "black", "blue"],
                                bar_name=["x1", "x2", "x3"], support_visualmap=True, show_label="top"))
    assert [item["itemStyle"]["color"] for item in s["data"]] == ["red", "black", "blue"]
    assert s["color"] == "blue"  # the colour of the last bar
    assert [item["name"] for item in s["data"]] == ["x1", "x2", "x3"]
    assert all("visualMap" not in item for item in s["data"])
    assert [list(item) for item in s["data"]][0] == ["value", "name", "itemStyle"]
    assert s["label"] == {"show": True, "color": "black", "position": "top", "fontSize": 12}


@pytest.mark.parametrize("kwargs, names, colours", [
    (dict(label="model A"), ["model A"], [BLUE]),
    (dict(label=[f"L{i:02d}" for i in range(11)]), [f"L{i:02d}" for i in range(11)], PALETTE + [PALETTE[0]]),
    (dict(label=["P", "Q"] * 5 + ["P"], color="red"), ["P", "Q"], ["red", "red"]),
    (dict(label=["P", "Q"] * 5 + ["P"], color=["red", "blue"], label_order=["Q", "P"]), ["Q", "P"],
     ["red", "blue"]),
])
def test_series_names_order_and_colours(kwargs, names, colours):
    series, _, _ = render(barplot(x=[f"c{i}" for i in range(11)], y=list(range(11)), **kwargs))
    assert [s["name"] for s in series] == names
    assert [s["color"] for s in series] == colours


def test_dates_and_series_inputs():
    x = pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"]), index=[5, 6])
    (s,), xaxis, _ = render(barplot(x=x, y=pd.Series([1.5, 2.5])))
    assert values(s) == [["2024-01-01", 1.5], ["2024-01-02", 2.5]]
    assert xaxis["type"] == "category"


@pytest.mark.parametrize("kwargs, message", [
    # an invalid orient is reported first, in the words callers match
    (dict(orient="diagonal"), "^Orient should be either vertical or horizontal .barplot: orient is 'diagonal'"),
    (dict(orient="diagonal", label=["P", "Q", "R"], color=["red"]), "^Orient should be either vertical or horizontal"),
    (dict(label=["P", "Q", "R"], color=["red", "blue"]), "^Color list length must match unique labels$"),
    (dict(label=["P", "Q", "P"], label_order=["P"]), "^value of label_order should be match to label value$"),
    (dict(label=["P", "Q"]), "label has 2 values but x has 3"),
    (dict(y=[1, 2]), "y has 2 values but x has 3"),
    (dict(bar_color=["red"]), "bar_color has 1 values but label 'Serie 0' has 3 bars"),
    (dict(bar_name=["only one"]), "bar_name has 1 values but label 'Serie 0' has 3 bars"),
    (dict(multiple="spread"), "multiple is 'spread'; multiple takes 'dodge', 'stack' or 'layer'"),
])
def test_errors(kwargs, message):
    kwargs = {"x": ["a", "b", "c"], "y": [1, 2, 3], **kwargs}
    with pytest.raises(ValueError, match=message):
        barplot(**kwargs)


def test_per_bar_lists_cover_the_bars_of_each_label():
    # P has bars at a and b, Q only at a and then a filler bar at b: two
    # entries serve every label, a third one is unused
    fig = barplot(x=["a", "b", "a"], y=[1, 2, 3], label=["P", "P", "Q"], bar_color=["red", "blue", "unused"])
    series, _, _ = render(fig)
    assert [[i["itemStyle"]["color"] for i in s["data"]] for s in series] == [["red", "blue"], ["red", "blue"]]


@pytest.mark.parametrize("x", [[], np.array([]), pd.Series([], dtype=float)])
def test_empty_input_is_a_clear_error(x):
    with pytest.raises(ValueError, match="^barplot needs at least one bar: x is empty$"):
        barplot(x=x, y=[])
