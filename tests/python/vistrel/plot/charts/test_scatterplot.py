"""The scatter chart builder: series, items, column map, axes and colours."""
import numpy as np
import pytest

from vistrel.calculation.utils import Jitter
from vistrel.plot.charts.scatterplot import scatterplot

X = [1.0, 2.0, 3.0]
Y = [4.0, 5.0, 6.0]


def params(fig):
    return [s.get_params() for s in fig.series]


def values(series_params):
    return [item["value"] for item in series_params["data"]]


def test_defaults_one_unnamed_series():
    fig = scatterplot(x=[1, 2, 3], y=Y)
    (p,) = params(fig)
    assert "name" not in p and "color" not in p
    assert p["data"] == [{"value": [1, 4.0], "itemStyle": {"opacity": 0.8}},
                         {"value": [2, 5.0], "itemStyle": {"opacity": 0.8}},
                         {"value": [3, 6.0], "itemStyle": {"opacity": 0.8}}]
    assert type(p["data"][0]["value"][0]) is int  # integers stay integers
    assert (p["type"], p["symbol"], p["symbolSize"]) == ("scatter", "circle", 10)
    assert (p["large"], p["largeThreshold"], p["emphasis"], p["data_dict"]) == (True, 1000, {"focus": "none"}, {})
    doc = fig.render()
    assert doc["xAxis"][0]["type"] == "value" and doc["yAxis"][0]["type"] == "value"
    assert doc["xAxis"][0]["min"] <= 1 and doc["xAxis"][0]["max"] >= 3
    assert doc["tooltip"]["trigger"] == "item"


@pytest.mark.parametrize("kwargs, expected", [
    ({"allow_large": False}, {"large": False, "largeThreshold": 2000}),
    ({"symbol_type": "diamond", "emphasis": "series"}, {"symbol": "diamond", "emphasis": {"focus": "series"}}),
    ({"symbol_size": 7}, {"symbolSize": 7}),
    ({"symbol_size": np.int64(7)}, {"symbolSize": 7}),
    ({"symbol_size": [4, 8, 12]}, {"symbolSize": "array_size", "data_dict": {"size": 2}}),
    ({"show_label": "point"}, {"label": "show_label", "data_dict": {"label": 2}}),
    ({"symbol_size": [4, 8, 12], "show_label": "point"},
     {"symbolSize": "array_size", "data_dict": {"size": 2, "label": 3}}),
    ({"symbol_size": [4, 8, 12], "custom_tooltip": ["a", "b", "c"], "samples_color": [1, 2, 3]},
     {"data_dict": {"size": 4}}),
])
def test_series_keywords(kwargs, expected):
    (p,) = params(scatterplot(X, Y, **kwargs))
    for key, value in expected.items():
        assert p[key] == value, key


def test_labels_give_one_series_per_group_in_order_of_appearance():
    fig = scatterplot([1, 2, 3], [4, 5, 6], label=["a", "b", "a"])
    pa, pb = params(fig)
    assert (pa["name"], pb["name"]) == ("a", "b")
    assert values(pa) == [[1, 4], [3, 6]] and values(pb) == [[2, 5]]
    assert pa["data_dict"] is pb["data_dict"] or pa["data_dict"] == pb["data_dict"] == {}
    fig = scatterplot([1, 2, 3], [4, 5, 6], label=["a", "b", "a"], label_order=["b", "a"])
    assert [p["name"] for p in params(fig)] == ["b", "a"]


def test_one_text_label_names_the_single_series():
    (p,) = params(scatterplot(X, Y, label="all"))
    assert p["name"] == "all" and len(p["data"]) == 3


def test_point_labels_end_every_value_and_add_no_centre_series():
    fig = scatterplot([1, 2, 3], [4, 5, 6], label=["a", "b", "a"], show_label="point")
    pa, pb = params(fig)
    assert len(fig.series) == 2
    assert values(pa) == [[1, 4, "a"], [3, 6, "a"]] and values(pb) == [[2, 5, "b"]]
    assert pa["label"] == pb["label"] == "show_label" and pa["data_dict"] == {"label": 2}


@pytest.mark.parametrize("show_label, centred", [("serie", ["a", "b"]), (["b"], ["b"]), (None, [])])
def test_centre_labels(show_label, centred):
    fig = scatterplot([1, 2, 3], [4, 5, 6], label=["a", "b", "a"], show_label=show_label, color=["red", "blue"])
    out = params(fig)
    texts = [p for p in out if p.get("is_text")]
    assert [p["name"] for p in texts] == centred
    # each centre series follows its group's point series
    for p in texts:
        before = out[out.index(p) - 1]
        assert before["name"] == p["name"] and not before.get("is_text")
    if "a" in centred:
        (a,) = [p for p in texts if p["name"] == "a"]
        assert a["symbolSize"] == 0 and a["silent"] is True
        (item,) = a["data"]
        assert item["value"] == [2.0, 5.0]
        assert item["label"] == {"show": True, "color": "#ffffff", "formatter": "a", "fontSize": 14,
                                 "textBorderColor": "red", "fontWeight": "bold", "textBorderWidth": 2}


def test_centre_label_without_label_argument_uses_internal_name():
    out = params(scatterplot(X, Y, show_label="serie"))
    assert "name" not in out[0]
    assert out[1]["name"] == "Serie 0" and out[1]["data"][0]["label"]["formatter"] == "Serie 0"
    assert out[1]["data"][0]["label"]["textBorderColor"] is None


def test_quotes_in_labels_are_cleaned_only_when_labels_are_shown():
    (p,) = params(scatterplot(X, Y, label='say "hi"', show_label="point"))
    assert p["name"] == "say 'hi'" and values(p)[0][-1] == "say 'hi'"
    (p,) = params(scatterplot(X, Y, label='say "hi"'))
    assert p["name"] == 'say "hi"'


def test_custom_tooltips_are_cleaned_and_mark_the_tooltip_custom():
    fig = scatterplot(X, Y, custom_tooltip=["a`b", "c", "d"])
    (p,) = params(fig)
    assert [v[2] for v in values(p)] == ["a'b", "c", "d"]
    assert fig.render()["tooltip"]["custom_tooltip"] is True


@pytest.mark.parametrize("tooltip, dimension", [(None, 2), (["t1", "t2", "t3"], 3)])
def test_colour_values_add_a_visual_map(tooltip, dimension):
    fig = scatterplot(X, Y, samples_color=[0.1, 0.5, 0.9], custom_tooltip=tooltip)
    (p,) = params(fig)
    assert [v[dimension] for v in values(p)] == [0.1, 0.5, 0.9]
    vm = fig.render()["visualMap"]
    assert (vm["min"], vm["max"], vm["dimension"], vm["type"]) == (0.1, 0.9, dimension, "continuous")


def test_sampling_true_keeps_small_sets_whole_and_thins_large_ones():
    (p,) = params(scatterplot(np.arange(500.0), np.arange(500.0), sampling=True))
    assert len(p["data"]) == 500
    n = 5000
    x = np.arange(n, dtype=float)
    (p,) = params(scatterplot(x, x * 2, sampling=True, custom_tooltip=[str(i) for i in range(n)]))
    kept = values(p)
    assert len(kept) == 500 and len({v[0] for v in kept}) == 500
    # every per-point input followed the rows the sampler kept
    assert all(v[1] == 2 * v[0] and v[2] == str(int(v[0])) for v in kept)


def test_sampler_object_order_is_kept_for_every_per_point_input():
    class Keep:
        def sample(self, rows):
            return rows[[5, 2, 9]]

    x = np.arange(10)
    fig = scatterplot(x, x * 10, sampling=Keep(), opacity=list(np.linspace(0, 0.9, 10)),
                      custom_tooltip=[f"t{i}" for i in range(10)], samples_color=list(range(100, 110)),
                      symbol_size=list(range(20, 30)))
    (p,) = params(fig)
    assert values(p) == [[5, 50, "t5", 105, 25], [2, 20, "t2", 102, 22], [9, 90, "t9", 109, 29]]
    assert [item["itemStyle"]["opacity"] for item in p["data"]] == pytest.approx([0.5, 0.2, 0.9])
    vm = fig.render()["visualMap"]
    assert (vm["min"], vm["max"]) == (102, 109)


def test_smoothing_line_follows_its_group():
    x = np.linspace(0, 1, 30)
    fig = scatterplot(x, 2 * x + 1, label="g", smoother_order=1)
    points, line = params(fig)
    assert line["type"] == "line" and line["name"] == "g"
    assert (line["symbolSize"], line["z"]) == (0, 5) and "color" not in line
    assert len(line["data"]) <= 100
    assert line["data"][0][0] == pytest.approx(0) and line["data"][-1][0] == pytest.approx(1)
    assert line["data"][-1][1] == pytest.approx(3)


def test_smoothing_failure_prints_a_warning_and_keeps_the_points(capsys):
    fig = scatterplot(["a", "b", "c"], Y, smoother_order=2)
    assert len(fig.series) == 1
    assert "Warning: Smoother order is not valid for the data." in capsys.readouterr().out


def test_one_colour_reaches_points_lines_and_centre_labels():
    x = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    fig = scatterplot(x, x, label=["a", "a", "a", "b", "b", "b"], color="red", smoother_order=1, show_label="serie")
    out = params(fig)
    assert [p["type"] for p in out] == ["scatter", "line", "scatter"] * 2
    assert all(p["color"] == "red" for p in out if not p.get("is_text"))
    assert all(p["data"][0]["label"]["textBorderColor"] == "red" for p in out if p.get("is_text"))


def test_colour_list_per_group():
    out = params(scatterplot([1, 2], [3, 4], label=["a", "b"], color=["red", "blue"]))
    assert [p["color"] for p in out] == ["red", "blue"]


@pytest.mark.parametrize("kwargs, message", [
    ({"label": ["a", "b", "a"], "color": ["red"]}, "Color list length must match unique labels"),
    ({"label": ["a", "b", "a"], "label_order": ["a"]}, "value of label_order should be match to label value"),
    ({"y": [1.0, 2.0]}, "y has 2 values but x has 3"),
    ({"label": ["a", "b"]}, "label has 2 values but x has 3"),
    ({"custom_tooltip": ["t"]}, "custom_tooltip has 1 values but x has 3"),
])
def test_errors(kwargs, message):
    args = {"x": X, "y": Y, **kwargs}
    with pytest.raises(ValueError, match=message):
        scatterplot(**args)


def test_jitter_moves_x_only():
    x = np.array([1.0, 2.0, 3.0])
    (p,) = params(scatterplot(x, Y, jitter_x=Jitter(width=0.5, seed=3)))
    expected = Jitter(width=0.5, seed=3).jitter(x)
    got = values(p)
    assert [v[0] for v in got] == pytest.approx(list(expected)) and [v[0] for v in got] != list(x)
    assert [v[1] for v in got] == Y


def test_empty_input_gives_a_figure_without_series():
    fig = scatterplot([], [])
    assert fig.series == []


def test_dates_become_text_on_a_category_axis():
    dates = np.array(["2024-03-01", "2024-03-02"], dtype="datetime64[ns]")
    fig = scatterplot(dates, [1, 2])
    (p,) = params(fig)
    assert [v[0] for v in values(p)] == ["2024-03-01", "2024-03-02"]
    axis = fig.render()["xAxis"][0]
    assert axis["type"] == "category" and axis["data"] == ["2024-03-01", "2024-03-02"]
