"""The 3-D scatter chart: groups, rows, sampling, cleaning and floating labels."""
import math
import sys
import warnings

import numpy as np
import pytest

import vistrel.plot.charts.scatter3Dplot  # noqa: F401  (the module, by name below)
from vistrel.calculation.utils import Jitter
from vistrel.plot.charts import scatter3Dplot
from vistrel.plot.container import Figure3D

module = sys.modules["vistrel.plot.charts.scatter3Dplot"]
get_label_pos = module._get_label_pos


def series_of(fig):
    return fig.render()["series"]


def test_only_coordinates():
    fig = scatter3Dplot([3, 1, 2], [30, 10, 20], [0.3, 0.1, 0.2])
    assert isinstance(fig, Figure3D) and list(fig.meta_info) == ["lim_x", "lim_y", "lim_z"]
    doc = fig.render()
    (series,) = doc["series"]
    assert series["type"] == "scatter3D" and "name" not in series and "color" not in series
    assert series["silent"] is False and series["symbolSize"] == 10 and series["symbol"] == "circle"
    assert series["data"] == [{"value": [x, 10 * x, x / 10], "itemStyle": {"opacity": 1.0}} for x in (1, 2, 3)]
    assert series["emphasis"] == {"label": {"show": False}} and series["legendHoverLink"] is False
    assert not doc.get("visualMap")
    assert not (doc.get("tooltip") or {}).get("custom_tooltip")


@pytest.mark.parametrize("n, silent", [(5000, False), (5001, True)])
def test_silent_above_5000_points(n, silent):
    x = np.arange(n, dtype=float)
    fig = scatter3Dplot(x, x, x, label=np.where(x < 10, "a", "b"))
    assert [s.silent for s in fig.series] == [silent, silent]


@pytest.mark.parametrize("n, kept", [(50, 50), (3000, 300), (20000, 500)])
def test_default_sampling_is_repeatable_and_leaves_numpys_stream_alone(n, kept):
    x = np.arange(n, dtype=float)
    np.random.seed(7)
    state = np.random.get_state()
    first = scatter3Dplot(x, -x, 2 * x, sampling=True)
    second = scatter3Dplot(x, -x, 2 * x, sampling=True)
    after = np.random.get_state()
    assert after[0] == state[0] and np.array_equal(after[1], state[1]) and after[2:] == state[2:]
    rows = [item["value"] for item in first.series[0].data]
    assert len(rows) == kept and len({r[0] for r in rows}) == kept
    assert rows == [item["value"] for item in second.series[0].data]
    assert all(r[1] == -r[0] and r[2] == 2 * r[0] for r in rows)  # coordinates stay together


def test_opacity_and_tooltips_follow_their_points_through_ordering_and_sampling():
    n = 1000
    x = np.random.RandomState(0).permutation(n).astype(float)
    opacity = list(x / n)
    tips = [f"p{int(v)}" for v in x]
    fig = scatter3Dplot(x, x, x, opacity=opacity, custom_tooltip=tips, sampling=True)
    data = fig.series[0].data
    assert len(data) == 100
    assert [d["value"][0] for d in data] == sorted(d["value"][0] for d in data)
    assert all(d["itemStyle"]["opacity"] == d["value"][0] / n and d["value"][3] == f"p{int(d['value'][0])}"
               for d in data)


def test_five_entry_rows_and_the_colour_scale():
    fig = scatter3Dplot([2, 1], [0, 0], [0, 0], custom_tooltip=["two", "one"], samples_color=[5.0, -1.5])
    doc = fig.render()
    assert doc["series"][0]["data"] == [{"value": [1, 0, 0, "one", -1.5], "itemStyle": {"opacity": 1.0}},
                                        {"value": [2, 0, 0, "two", 5.0], "itemStyle": {"opacity": 1.0}}]
    (vm,) = doc["visualMap"] if isinstance(doc["visualMap"], list) else [doc["visualMap"]]
    assert (vm["min"], vm["max"]) == (-1.5, 5.0)
    assert doc["tooltip"]["custom_tooltip"] is True


@pytest.mark.parametrize("show_label, names", [(True, ["say 'hi'", "b"]), (False, ['say "hi"', "b"])])
def test_labels_and_tooltips_are_cleaned_on_copies(show_label, names):
    labels = np.array(['say "hi"', "b", 'say "hi"', "b"])
    tips = np.array(["`x`", "y", "z", 'w"'])
    kept_labels, kept_tips = labels.copy(), tips.copy()
    fig = scatter3Dplot([0, 1, 2, 3], [0, 1, 0, 1], [1, 0, 1, 0], label=labels, custom_tooltip=tips,
                        show_label=show_label)
    points = fig.series[::3] if show_label else fig.series
    assert [s.name for s in points] == names
    assert sorted(d["value"][3] for s in points for d in s.data) == ["'x'", "w'", "y", "z"]
    assert np.array_equal(labels, kept_labels) and np.array_equal(tips, kept_tips)


def test_show_label_series_order_statistics_and_leader_lines():
    x = [0, 1, 0, 1, 10, 11, 10, 11]
    y = [0, 0, 1, 1, 10, 10, 11, 11]
    z = [0] * 4 + [4] * 4
    fig = scatter3Dplot(x, y, z, label=["A"] * 4 + ["B"] * 4, show_label=True, color=["red", "blue"])
    assert list(fig.meta_info) == ["lim_x", "lim_y", "lim_z", "mean_x", "mean_y", "mean_z", "mean_dist"]
    assert (fig.meta_info["mean_x"], fig.meta_info["mean_z"]) == (5.5, 2.0)
    centres = {"A": (0.5, 0.5, 0.0), "B": (10.5, 10.5, 4.0)}
    assert fig.meta_info["mean_dist"] == pytest.approx(math.dist(centres["A"], (5.5, 5.5, 2.0)))
    doc = fig.render()
    assert [(s["type"], s["name"]) for s in doc["series"]] == [
        ("scatter3D", "A"), ("scatter3D", "A"), ("line3D", "A"), ("scatter3D", "B"), ("scatter3D", "B"),
        ("line3D", "B")]
    for point, text, line in (doc["series"][:3], doc["series"][3:]):
        name = point["name"]
        assert point["color"] == text["color"] == line["color"] == {"A": "red", "B": "blue"}[name]
        assert text["symbolSize"] == 1 and "silent" not in text
        assert text["label"] == {"show": True, "formatter": name, "fontSize": 12, "width": 200, "overflow": "break"}
        assert line["data"][0] == text["data"][0]
        assert line["data"][1] == {"value": list(centres[name])}
        label_at = text["data"][0]["value"]
        assert math.dist(label_at, (5.5, 5.5, 2.0)) > math.dist(centres[name], (5.5, 5.5, 2.0))


def test_label_order_and_colours_follow_the_group_position():
    args = ([0, 1, 2], [0, 1, 2], [0, 1, 2])
    fig = scatter3Dplot(*args, label=["p", "q", "p"], label_order=["q", "p"], color=["c0", "c1"])
    assert [(s.name, s.color) for s in fig.series] == [("q", "c0"), ("p", "c1")]
    single = scatter3Dplot(*args, label=["p", "q", "p"], color="black")
    assert [(s.name, s.color) for s in single.series] == [("p", "black"), ("q", "black")]
    with pytest.raises(ValueError, match="Color list length must match unique labels"):
        scatter3Dplot(*args, label=["p", "q", "r"], color=["c0", "c1"])
    with pytest.raises(ValueError, match="label_order"):
        scatter3Dplot(*args, label=["p", "q", "p"], label_order=["p"])


def test_jitter_moves_each_coordinate_it_is_given_for():
    x = np.array([1.0, 2.0, 3.0])
    fig = scatter3Dplot(x, x, x, jitter_z=Jitter(width=0.5, seed=1))
    rows = [d["value"] for d in fig.series[0].data]
    moved = x + (np.random.default_rng(1).uniform(-0.5, 0.5, 3)) * x * 0.5
    assert [r[:2] for r in rows] == [[1, 1], [2, 2], [3, 3]]
    assert [r[2] for r in rows] == pytest.approx(list(moved))


def meta(center=(0.0, 0.0, 0.0), mean_dist=1.0, lims=((-2, 2), (-2, 2), (-2, 2))):
    return {"lim_x": lims[0], "lim_y": lims[1], "lim_z": lims[2], "mean_x": center[0], "mean_y": center[1],
            "mean_z": center[2], "mean_dist": mean_dist}


@pytest.mark.parametrize("group, info, ratio, expected", [
    # along x only: the first candidate beyond the x limit (r = 1.05)
    (([1, 1], [0, 0], [0, 0]), meta(), None, (2.05, 0, 0)),
    # x and y leave together at every candidate: the last one, r = 1.95
    (([1], [1], [0]), meta(mean_dist=math.sqrt(2)), None, (2.95, 2.95, 0)),
    # a candidate exactly on a limit is inside: 1.5 stays, 1.55 leaves
    (([1], [0], [0]), meta(lims=((-2, 1.5), (-2, 2), (-2, 2))), None, (1.55, 0, 0)),
    # a given ratio is used as it is, inside the box or not
    (([1], [0], [0]), meta(mean_dist=2.0), 1, (3, 0, 0)),
    (([1], [0], [0]), meta(mean_dist=2.0), 0, (1, 0, 0)),
    (([1], [0], [0]), meta(mean_dist=2.0), -0.25, (0.5, 0, 0)),
    # no direction (the centre is the overall centre): the label stays at the centre
    (([1, 3], [2, 2], [5, 5]), meta(center=(2, 2, 5), mean_dist=0.0, lims=((0, 9),) * 3), None, (2, 2, 5)),
    (([1, 3], [2, 2], [5, 5]), meta(center=(2, 2, 5), mean_dist=3.0, lims=((0, 9),) * 3), 1, (2, 2, 5)),
])
def test_label_placement(group, info, ratio, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pos = get_label_pos(tmp_x=np.array(group[0], float), tmp_y=np.array(group[1], float),
                            tmp_z=np.array(group[2], float), meta_info=info, label_distance_ratio=ratio)
    assert pos == pytest.approx(expected)


def test_one_group_labels_sit_at_the_centre_without_nan_or_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fig = scatter3Dplot([0.1, 0.2, 0.7], [1, 2, 3], [0.3, 0.3, 0.3], label="only", show_label=True)
        doc = fig.render()
    point, text, line = doc["series"]
    assert text["data"][0]["value"] == pytest.approx([1 / 3, 2, 0.3])
    assert line["data"][1]["value"] == pytest.approx([1 / 3, 2, 0.3])
    assert not any(math.isnan(v) for v in text["data"][0]["value"])


def test_labels_need_numeric_coordinates():
    with pytest.raises(TypeError, match="show_label .* but x holds values that are not") as info:
        scatter3Dplot(["a", "b"], [1, 2], [1, 2], show_label=True)
    assert info.value.__cause__ is not None
    assert len(scatter3Dplot(["a", "b"], [1, 2], [1, 2]).series) == 1  # a category axis without labels is fine


def test_labels_need_numeric_limits():
    with pytest.raises(TypeError, match="lim_x"):
        get_label_pos(tmp_x=[1.0], tmp_y=[1.0], tmp_z=[1.0], meta_info=meta(lims=((None, None), (0, 1), (0, 1))),
                      label_distance_ratio=None)
