"""The bar-stem chart: signed bars, stems, limits and the two y axes, read
from the rendered option document."""
import inspect

import numpy as np
import pytest

from vistrel import barstemplot
from vistrel.plot.utils import auto_lim


def render(fig):
    doc = fig.render()
    return doc["series"], doc["xAxis"], doc["yAxis"]


def test_signature():
    params = inspect.signature(barstemplot).parameters
    assert list(params) == ["x", "y", "stem_value", "value", "pos_color", "neg_color", "symmetric"]
    assert [params[k].default for k in list(params)[2:]] == [None, None, "#ff7f0e", "#1f77b4", True]


def test_signed_bars_and_one_axis_of_rows():
    series, (xaxis,), (yaxis,) = render(barstemplot(x=["a", "b", "c"], y=[2, -1, 0]))
    neg, pos = series
    assert neg["data"] == [[0, "a"], [-1, "b"], [0, "c"]] and pos["data"] == [[2, "a"], [0, "b"], [0, "c"]]
    assert all(type(item[0]) is int for item in neg["data"] + pos["data"])
    for s, colour in [(neg, "#1f77b4"), (pos, "#ff7f0e")]:
        assert s["type"] == "bar" and s["name"] == "effect" and s["stack"] == "total"
        assert s["color"] == colour and s["x_value"] == ["a", "b", "c"]
    low, high = auto_lim([2, -1, 0])
    m = max(abs(low), abs(high))
    assert xaxis["type"] == "value" and (xaxis["min"], xaxis["max"]) == (-m, m)
    assert yaxis["type"] == "category" and yaxis["data"] == ["a", "b", "c"]
    assert yaxis["axisLabel"]["width"] == 80 and yaxis["axisLabel"]["overflow"] == "none"


@pytest.mark.parametrize("symmetric, limits", [(True, (-1.1, 1.1)), (False, (-0.55, 1.1))])
def test_stems(symmetric, limits):
    series, (xaxis,), _ = render(barstemplot(x=["a", "b"], y=[1.0, -0.5], stem_value=[0.3, -0.2],
                                             symmetric=symmetric))
    assert len(series) == 6
    stems = [(s["type"], s["name"], s["color"], s["data"]) for s in series[2:]]
    assert stems == [
        ("line", "weight", "#27ae60", [[0, 0], [0, 0]]),
        ("line", "weight", "#e74c3c", [[0, 0], [0.3, 0]]),
        ("line", "weight", "#27ae60", [[0, 1], [-0.2, 1]]),
        ("line", "weight", "#e74c3c", [[0, 1], [0, 1]]),
    ]
    assert (xaxis["min"], xaxis["max"]) == limits


def test_a_zero_stem_gives_two_empty_stems():
    series, _, _ = render(barstemplot(x=["a"], y=[1.0], stem_value=[0]))
    assert [s["data"] for s in series[2:]] == [[[0, 0], [0, 0]], [[0, 0], [0, 0]]]


def test_missing_values_stay_out_of_the_limits():
    _, (xaxis,), _ = render(barstemplot(x=["a", "b", "c"], y=[1.0, float("nan"), -2.0], stem_value=[0.5, 0.1,
                                                                                                      float("nan")],
                                        symmetric=False))
    assert (xaxis["min"], xaxis["max"]) == (-2.2, 1.1)


def test_value_labels_on_a_second_axis():
    value = np.array([0.123456, 12.3456789, 0.0])
    _, _, (rows, labels) = render(barstemplot(x=["a", "b", "c"], y=[1, 2, 3], value=value))
    assert value.tolist() == [0.123456, 12.3456789, 0.0]  # the caller's array is not changed
    assert rows["data"] == ["a", "b", "c"] and rows["axisLabel"]["width"] == 80
    assert labels["data"] == [0.1235, 12.3457, 0.0] and labels["name"] == ""
    assert labels["axisLabel"]["width"] == 120 and labels["axisLabel"]["overflow"] == "none"
    assert rows["type"] == labels["type"] == "category"
    _, _, (_, labels) = render(barstemplot(x=["a", "b"], y=[1, 2], value=[3, 7]))
    assert labels["data"] == [3, 7]


@pytest.mark.parametrize("kwargs, message", [
    (dict(x=[], y=[]), "^barstemplot needs at least one row: x is empty$"),
    (dict(stem_value=[]), "stem_value has 0 values but x has 2"),
    (dict(stem_value=[0.5]), "stem_value has 1 values but x has 2"),
    (dict(value=[1, 2, 3]), "value has 3 values but x has 2"),
    (dict(y=["p", "q"]), r"y holds values that are not numbers \('p' at position 0\)"),
    (dict(y=[1, 2, 3]), "y has 3 values but x has 2"),
    (dict(y=[float("nan")] * 2), "y holds no number to scale the axis by"),
    (dict(y=[float("nan")] * 2, stem_value=[float("nan")] * 2), "y and stem_value hold no number"),
])
def test_errors(kwargs, message):
    kwargs = {"x": ["a", "b"], "y": [1, -1], **kwargs}
    with pytest.raises(ValueError, match=message):
        barstemplot(**kwargs)


def test_missing_bar_lengths_beside_stems_take_the_stems_for_the_limits():
    _, (xaxis,), _ = render(barstemplot(x=["a", "b"], y=[float("nan")] * 2, stem_value=[0.5, -1.0], symmetric=False))
    assert (xaxis["min"], xaxis["max"]) == (-1.1, 0.55)
