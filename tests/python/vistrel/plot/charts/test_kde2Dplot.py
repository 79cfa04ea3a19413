"""The two-dimensional density contour builder: contour lines per group,
their names, colours and cutting, the point overlay, and the caller's
plotting state."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.path import Path  # noqa: E402

import vistrel.calculation.sns_utils as sns_utils  # noqa: E402
from vistrel.plot.charts.kde2Dplot import kde2Dplot  # noqa: E402
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE  # noqa: E402

RNG = np.random.default_rng(1)
X = RNG.normal(size=300)
Y = 0.5 * X + RNG.normal(scale=0.7, size=300)


def params(fig):
    return [s.get_params() for s in fig.series]


def test_one_group_defaults():
    fig = kde2Dplot(X, Y)
    out = params(fig)
    assert out, "the density gives contour lines"
    for p in out:
        assert (p["name"], p["color"], p["type"], p["symbol"], p["symbolSize"]) == (
            "kde2D", PALETTE[0], "line", "none", 4)
        assert p["lineStyle"] == {"type": "solid"} and p["sorted_axis"] is False and "step" not in p
        assert len(p["data"]) > 5 and all(len(v) == 2 for v in p["data"])
    doc = fig.render()
    assert doc["xAxis"][0]["type"] == "value" and doc["yAxis"][0]["type"] == "value"
    assert doc["tooltip"]["trigger"] == "item"


def names_in_order(fig):
    seen = []
    for s in fig.series:
        if not seen or seen[-1] != s.name:
            seen.append(s.name)
    return seen


@pytest.mark.parametrize("label_order, names", [(None, ["b", "a"]), (["a", "b"], ["a", "b"])])
def test_groups_follow_first_appearance_or_label_order(label_order, names):
    x = np.r_[X, X + 6]
    y = np.r_[Y, Y]
    label = ["b"] * 300 + ["a"] * 300
    fig = kde2Dplot(x, y, label=label, label_order=label_order)
    assert names_in_order(fig) == names
    colours = {s.name: s.color for s in fig.series}
    assert colours == {names[0]: PALETTE[0], names[1]: PALETTE[1]}


def test_integer_labels_are_named_by_their_text():
    fig = kde2Dplot(np.r_[X, X + 6], np.r_[Y, Y], label=[0] * 300 + [1] * 300)
    assert names_in_order(fig) == ["0", "1"]


@pytest.mark.parametrize("kwargs, check", [
    ({"color": "red"}, lambda p: p["color"] == "red"),
    ({"line_type": "dashed"}, lambda p: p["lineStyle"] == {"type": "dashed"}),
])
def test_style_arguments(kwargs, check):
    out = params(kde2Dplot(np.r_[X, X + 6], np.r_[Y, Y], label=["a"] * 300 + ["b"] * 300, **kwargs))
    assert out and all(check(p) for p in out)


@pytest.mark.parametrize("kwargs, message", [
    ({"label": ["a"] * 300 + ["b"] * 300, "color": ["red", "green", "blue"]},
     "Color list length must match unique labels"),
    ({"levels": [0.2, 1.5]}, r"levels must be in \[0, 1\]"),
    ({"label": ["a"] * 10}, "label has 10 values but x has 600"),
])
def test_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        kde2Dplot(np.r_[X, X + 6], np.r_[Y, Y], **kwargs)


def test_points_without_variance_warn_and_draw_nothing():
    with pytest.warns(UserWarning, match="KDE cannot be estimated"):
        fig = kde2Dplot([1.0] * 10, [2.0] * 10)
    assert fig.series == []


def test_a_group_without_variance_keeps_the_others_named_right():
    x = np.r_[[1.0] * 10, X]
    y = np.r_[[2.0] * 10, Y]
    with pytest.warns(UserWarning):
        fig = kde2Dplot(x, y, label=["flat"] * 10 + ["spread"] * 300)
    assert names_in_order(fig) == ["spread"] and fig.series[0].color == PALETTE[0]


def test_show_scatter_appends_the_points():
    fig = kde2Dplot(X, Y, show_scatter=True, color="red")
    types = [s.get_params()["type"] for s in fig.series]
    assert types[-1] == "scatter" and set(types[:-1]) == {"line"}
    points = fig.series[-1].get_params()
    assert points["symbolSize"] == 5 and points["color"] == "red"
    assert len(points["data"]) == 300  # at most 500 points are all kept
    assert fig.render()["tooltip"]["trigger"] == "item"


def test_the_callers_pyplot_figure_is_left_alone():
    plt.close("all")
    mine = plt.figure()
    ax = mine.add_subplot()
    kde2Dplot(X, Y)
    assert plt.fignum_exists(mine.number) and plt.gcf() is mine
    assert len(ax.collections) == 0 and plt.get_fignums() == [mine.number]
    plt.close(mine)


def contour_from(paths, monkeypatch):
    """Makes the contour plotter hand back one contour set whose level paths
    have the given vertices."""
    fig = matplotlib.figure.Figure()
    ax = fig.add_subplot()
    grid = np.arange(4.0)
    cset = ax.contour(grid, grid, np.add.outer(grid, grid), levels=[2.0])
    cset.get_paths = lambda: [Path(np.asarray(v, dtype=float)) if len(v) else Path(np.zeros((0, 2)))
                              for v in paths]
    monkeypatch.setattr(sns_utils, "kdeplot", lambda **kw: ax)


@pytest.mark.parametrize("xs, pieces", [
    (list(range(10)) + list(range(19, 29)), [10, 10]),
    (list(range(4)) + list(range(13, 29)), [16]),
    (list(range(4)) + list(range(13, 17)), [8]),
])
def test_level_paths_are_cut_at_long_steps(xs, pieces, monkeypatch):
    contour_from([[(x, 0.0) for x in xs], []], monkeypatch)
    fig = kde2Dplot([0.0, 1.0], [0.0, 1.0])
    assert [len(s.data) for s in fig.series] == pieces
    assert fig.series[0].data[0] == [float(xs[0] if pieces != [16] else 13), 0.0]
