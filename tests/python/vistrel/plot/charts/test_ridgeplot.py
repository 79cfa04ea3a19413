"""The ridge chart builder: panel order, layout, axes and colours."""
import numpy as np
import pytest

from vistrel.plot.charts.combination_charts.ridgeplot import ridgeplot
from vistrel.plot.charts.kdeplot import kdeplot
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE

RNG = np.random.default_rng(2)


def sample(labels, per=40):
    x = np.concatenate([RNG.normal(loc=i, size=per) for i in range(len(labels))])
    label = np.repeat(np.array(labels, dtype=object), per)
    return x, label


def panel_names(chart):
    """The name of each panel's first series, in panel (grid index) order."""
    names = {}
    for s in chart.series:
        names.setdefault(s.xAxisIndex, s.name)
    return [names[k] for k in sorted(names)]


def test_text_labels_sorted_top_to_bottom_with_palette_colours():
    x, label = sample(["b", "a", "c"])
    chart = ridgeplot(x, label)
    assert panel_names(chart) == ["a", "b", "c"]
    colours = {s.name: s.color for s in chart.series}
    assert colours == {"a": PALETTE[0], "b": PALETTE[1], "c": PALETTE[2]}
    assert len(chart.grid) == 3
    assert all(g["left"] == "10%" and g["show"] is False for g in chart.grid)
    doc = chart.render()
    # only the bottom panel shows its x axis, on the common range
    shown = [ax.get("show", True) for ax in doc["xAxis"]]
    assert shown == [False, False, True]
    lim = kdeplot(x=x, label=label).series[0].xlim
    assert all(ax["min"] == pytest.approx(lim[0], abs=1e-3) and ax["max"] == pytest.approx(lim[1], abs=1e-3)
               for ax in doc["xAxis"])
    assert doc["xAxis"][2]["axisLine"] == {"onZero": False}
    for ax, name in zip(doc["yAxis"], ["a", "b", "c"]):
        assert ax["name"] == name and ax["nameGap"] == 5 and ax["nameRotate"] == 360
        assert ax["axisTick"] == {"show": False} and ax["axisLabel"]["show"] is False
    assert doc["legend"] is not None and doc["toolbox"] is not None


def test_panels_overlap_on_a_grid_of_one_more_row():
    x, label = sample(["a", "b", "c"])
    chart = ridgeplot(x, label)
    tops = [float(g["top"].rstrip("%")) for g in chart.grid]
    step = 80 / 4
    assert tops[1] - tops[0] == pytest.approx(step) and tops[2] - tops[1] == pytest.approx(step)


def test_label_order_sets_panels_colours_and_the_bottom_axis():
    x, label = sample(["a", "b", "c"])
    chart = ridgeplot(x, label, label_order=["c", "a", "b"])
    assert panel_names(chart) == ["c", "a", "b"]
    assert {s.name: s.color for s in chart.series}["c"] == PALETTE[0]
    assert [ax.get("show", True) for ax in chart.render()["xAxis"]] == [False, False, True]


def test_label_order_with_fewer_labels_shows_no_x_axis():
    x, label = sample(["a", "b", "c"])
    chart = ridgeplot(x, label, label_order=["a", "b"])
    assert panel_names(chart) == ["a", "b"]
    assert [ax.get("show", True) for ax in chart.render()["xAxis"]] == [False, False]


def test_twelve_labels_cycle_the_palette_and_leave_it_unchanged():
    names = [f"l{i:02d}" for i in range(12)]
    x, label = sample(names, per=15)
    chart = ridgeplot(x, label)
    colours = {s.name: s.color for s in chart.series}
    assert colours["l10"] == PALETTE[0] and colours["l11"] == PALETTE[1]
    assert len(PALETTE) == 10


def test_numeric_labels_sorted_numerically():
    x, _ = sample(["a", "b", "c"])
    label = np.repeat([3, 1, 2], 40)
    chart = ridgeplot(x, label)
    assert panel_names(chart) == [1, 2, 3]


def test_one_label_one_panel_with_x_axis():
    x, label = sample(["only"])
    chart = ridgeplot(x, label)
    assert panel_names(chart) == ["only"]
    assert [ax.get("show", True) for ax in chart.render()["xAxis"]] == [True]


def test_mean_and_scatter_share_name_and_colour_per_panel():
    x, label = sample(["a", "b"])
    chart = ridgeplot(x, label, mean=True, scatter=True)
    assert [s.get_params()["type"] for s in chart.series] == ["line", "line", "scatter"] * 2
    for name, colour in (("a", PALETTE[0]), ("b", PALETTE[1])):
        panel = [s for s in chart.series if s.name == name]
        assert len(panel) == 3 and {s.color for s in panel} == {colour}


def test_a_label_order_entry_without_data_is_refused():
    x, label = sample(["a", "b"])
    with pytest.raises(ValueError, match="label_order holds 'z', which no value of label has"):
        ridgeplot(x, label, label_order=["a", "z"])
