"""The histogram builder: common bins, stats, bar styles and colours."""
import numpy as np
import pytest

from vistrel.plot.charts.histogramplot import histplot
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE


def params(fig):
    return [s.get_params() for s in fig.series]


def heights(p):
    return [v for _, v in p["data"]]


def test_one_sample_three_bins():
    fig = histplot([1.0, 2.0, 2.5, 4.0], bins=3)
    (p,) = params(fig)
    assert "name" not in p
    assert p["data"] == [[1.5, 1.0], [2.5, 2.0], [3.5, 1.0]]
    assert all(type(v) is float for pair in p["data"] for v in pair)
    assert p["x_value"] == [1.5, 2.5, 3.5]
    assert (p["barWidth"], p["barGap"], p["itemStyle"], p["stack"]) == ("100%", "-100%", {}, "")
    assert (p["barMaxWidth"], p["orient"], p["label"], p["color"]) == ("100%", "vertical", {}, PALETTE[0])
    doc = fig.render()
    assert doc["xAxis"][0]["type"] == "value" and doc["yAxis"][0]["type"] == "value"
    assert doc["xAxis"][0]["min"] < 1.0 and doc["xAxis"][0]["max"] > 4.0


X2 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
L2 = ["a", "a", "b", "b", "b", "b"]


@pytest.mark.parametrize("multiple, expected", [
    ("layer", {"barGap": "-100%", "itemStyle": {"opacity": 0.8}, "barWidth": "100%", "stack": ""}),
    ("dodge", {"barGap": "0", "itemStyle": {}, "barWidth": "45%", "stack": ""}),
    ("stack", {"barGap": "0", "itemStyle": {}, "barWidth": "100%", "stack": "total"}),
])
def test_multiple_arrangements(multiple, expected):
    out = params(histplot(X2, label=L2, multiple=multiple))
    assert [p["name"] for p in out] == ["a", "b"]
    assert [p["color"] for p in out] == PALETTE[:2]
    for p in out:
        for key, value in expected.items():
            assert p[key] == value, key


def test_integer_values_take_narrower_bars():
    (p,) = params(histplot([1, 2, 3, 4]))
    assert p["barWidth"] == "80%"


@pytest.mark.parametrize("stat, totals", [("count", [2.0, 4.0]), ("percent", [100.0, 100.0])])
def test_groups_are_normalised_separately(stat, totals):
    out = params(histplot(X2, label=L2, stat=stat, bins=5))
    assert [sum(heights(p)) for p in out] == pytest.approx(totals)
    # both groups are binned on the same centres, zero where they hold nothing
    assert out[0]["x_value"] == out[1]["x_value"] and len(out[0]["data"]) == 5
    assert heights(out[0])[-1] == 0.0 and heights(out[1])[0] == 0.0


def test_density_has_unit_area():
    x = np.random.default_rng(0).normal(size=400)
    (p,) = params(histplot(x, stat="density", bins=12))
    centres = p["x_value"]
    width = (max(centres) - min(centres)) / 11
    assert sum(heights(p)) * width == pytest.approx(1.0, rel=1e-3)


def test_centres_are_rounded_to_four_decimals():
    (p,) = params(histplot([0.0, 1.0], bins=3))
    assert p["x_value"] == [0.1667, 0.5, 0.8333]


def test_missing_values_are_not_counted_and_do_not_move_edges():
    (p,) = params(histplot([1.0, np.nan, 2.0, 3.0], bins=2))
    assert p["data"] == [[1.5, 1.0], [2.5, 2.0]]


def test_all_values_equal_widen_the_range():
    (p,) = params(histplot([2.0, 2.0, 2.0], bins=2))
    assert p["x_value"] == [1.75, 2.25] and sum(heights(p)) == 3.0


@pytest.mark.parametrize("show_label, expected", [
    (None, {}),
    ("top", {"show": True, "color": "black", "position": "top"}),
    ("insideTop", {"show": True, "color": "black", "position": "insideTop"}),
])
def test_bar_labels(show_label, expected):
    (p,) = params(histplot([1.0, 2.0], show_label=show_label))
    assert p["label"] == expected


def test_text_label_names_the_single_series_and_order_and_colours_follow_arguments():
    (p,) = params(histplot([1.0, 2.0], label="sample"))
    assert p["name"] == "sample"
    out = params(histplot(X2, label=L2, label_order=["b", "a"], color=["red", "blue"]))
    assert [(p["name"], p["color"]) for p in out] == [("b", "red"), ("a", "blue")]
    out = params(histplot(X2, label=L2, color="green"))
    assert [p["color"] for p in out] == ["green", "green"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"y": [1, 2]}, ValueError, "Not support input y with label"),
    ({"label": L2, "label_order": ["a"]}, ValueError, "value of label_order should be match to label value"),
    ({"label": L2, "label_order": ["a"], "y": [1]}, ValueError, "value of label_order should be match"),
    ({"label": L2, "color": ["red"]}, ValueError, "Color list length must match unique labels"),
    ({"stat": "frequency"}, ValueError, "stat"),
    ({"label": ["a", "b"]}, ValueError, "label has 2 values but x has 6"),
    ({"multiple": "other"}, ValueError, "multiple is 'other'; multiple takes 'layer', 'dodge' or 'stack'"),
])
def test_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        histplot(X2, **kwargs)


@pytest.mark.parametrize("x, message", [([], "^histplot needs at least one point: x is empty$"),
                                        ([np.nan, np.nan], "only missing values"), (["a", "b"], "not numbers")])
def test_nothing_to_bin(x, message):
    with pytest.raises(ValueError, match=message):
        histplot(x)
