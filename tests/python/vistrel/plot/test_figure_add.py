"""Merging one figure into another (Figure.add)."""
import pytest


@pytest.fixture
def make(chart, placed_series):
    """A figure with one series per given name, on given axis bounds."""

    def build(names=("a",), x=(0, 10), y=(0, 10), cls=None, **kwargs):
        kwargs.setdefault("xAxis", [chart.Axis(min_=x[0], max_=x[1])])
        kwargs.setdefault("yAxis", [chart.Axis(min_=y[0], max_=y[1])])
        return (cls or chart.Figure)(series=[placed_series(n) for n in names], **kwargs)

    return build


def bounds(axis):
    return axis.min_, axis.max_


@pytest.mark.parametrize("target,added,expected", [
    ((0, 10), (-5, 5), (-5, 10)),
    ((None, None), (-5, 5), (-5, 5)),
    ((0, 10), (None, None), (0, 10)),
    ((0, None), (None, 3), (0, 3)),
    ((2, 4), (3, 3.5), (2, 4)),
])
def test_bounds_of_the_target_axes_widen(make, target, added, expected):
    fig, other = make(x=target, y=target), make(["b"], x=added, y=added)
    x_axis, y_axis = fig.xAxis[0], fig.yAxis[0]
    fig.add(other)
    assert fig.xAxis == [x_axis] and fig.yAxis == [y_axis]
    assert bounds(x_axis) == bounds(y_axis) == expected
    assert bounds(other.xAxis[0]) == added
    assert [(s.xAxisIndex, s.yAxisIndex) for s in fig.series] == [(0, 0), (0, 0)]
    assert fig.series[1] is other.series[0]


@pytest.mark.parametrize("requested", [1, 7])
def test_an_index_beyond_the_axes_appends_the_added_axis(make, requested):
    fig, other = make(["a"]), make(["b", "c"], y=(100, 200))
    fig.add(other, yaxis_idx=requested)
    assert fig.yAxis[1] is other.yAxis[0] and len(fig.yAxis) == 2
    assert bounds(fig.yAxis[0]) == (0, 10)
    assert fig.yaxis_ind == {0: 0, 1: 1, 2: 1} and fig.xaxis_ind == {0: 0, 1: 0, 2: 0}
    assert [s.yAxisIndex for s in fig.series] == [0, 1, 1]
    assert [s.yAxisIndex for s in other.series] == [1, 1]  # the series are shared


@pytest.mark.parametrize("name,expected", [("merged", ["a", "merged", "merged"]), (None, ["a", "b", "c"])])
def test_serie_name_renames_every_added_series(make, name, expected):
    fig = make(["a"])
    fig.add(make(["b", "c"]), serie_name=name)
    assert [s.name for s in fig.series] == expected


def test_only_the_first_x_axis_of_the_added_chart_is_read(chart, make):
    other = make(["b"], xAxis=[chart.Axis(min_=-1, max_=1), chart.Axis(min_=-50, max_=50)])
    fig = make(["a"])
    fig.add(other)
    assert bounds(fig.xAxis[0]) == (-1, 10) and len(fig.xAxis) == 1


def test_a_figure_without_series_or_axes_takes_the_added_lists(chart, make):
    fig = chart.Figure()
    other = make(["b", "c"])
    fig.add(other, xaxis_idx=3, yaxis_idx=2)
    assert fig.xAxis is other.xAxis and fig.yAxis is other.yAxis
    assert fig.xaxis_ind == {0: 3, 1: 3} and fig.yaxis_ind == {0: 2, 1: 2}
    assert [(s.xAxisIndex, s.yAxisIndex) for s in fig.series] == [(3, 2), (3, 2)]
    # initialization ran again: the toolbox and grid defaults are there now
    assert fig.toolbox is not None and fig.grid is not None


@pytest.mark.parametrize("mine,theirs,expected", [("own", "added", "added"), ("own", {}, {}), ("own", None, "own"),
                                                  (None, None, None)])
def test_the_added_visual_map_replaces_unless_none(make, mine, theirs, expected):
    fig, other = make(), make(["b"])
    fig.visualmap, other.visualmap = mine, theirs
    fig.add(other)
    assert fig.visualmap == expected


def test_map_entries_override_indices_set_by_other_means(make):
    fig = make(["a"])
    fig.series[0].xAxisIndex = 1
    fig.add(make(["b"]))
    assert fig.series[0].xAxisIndex == 0


def test_several_charts_in_turn(make):
    fig = make(["a"])
    fig.add(make(["b"]), yaxis_idx=1)
    fig.add(make(["c", "d"], y=(-3, 20)), yaxis_idx=1)
    assert fig.yaxis_ind == {0: 0, 1: 1, 2: 1, 3: 1}
    assert bounds(fig.yAxis[1]) == (-3, 20) and bounds(fig.yAxis[0]) == (0, 10)


@pytest.mark.parametrize("plot,message", [
    ({"series": []}, "plot need to be Figure object"),
    ("two y axes", "Not support add combine plot for now"),
])
def test_refused_plots_change_nothing(chart, make, plot, message):
    fig = make(["a"])
    if plot == "two y axes":
        plot = make(["b"], yAxis=[chart.Axis(min_=-9, max_=9), chart.Axis()])
        plot.visualmap = "theirs"
    before = (list(fig.series), dict(fig.xaxis_ind), bounds(fig.yAxis[0]), fig.visualmap)
    with pytest.raises(ValueError, match=message):
        fig.add(plot)
    assert (list(fig.series), dict(fig.xaxis_ind), bounds(fig.yAxis[0]), fig.visualmap) == before


def test_a_3d_figure_runs_its_own_initialization(chart, make):
    fig = chart.Figure3D()
    other = make(["p"], cls=chart.Figure3D, zAxis=None)
    other.zAxis = None
    chart.calls.clear()
    fig.add(other)
    assert fig.xAxis is other.xAxis and [kw["axis_dim"] for kw in chart.calls.of("axis_")] == ["z"]
    assert chart.calls.of("axis_")[0]["dimension"] == "3d" and fig.zAxis is not None
    assert chart.calls.of("toolbox_")[0]["tool_list"] == ["dataView", "saveAsImage"]


def test_series_of_a_layout_keep_their_own_indices(chart, make):
    layout = chart.SubPlots([make(["a"]), make(["b"])])
    layout.add(make(["c"], y=(-1, 30)), xaxis_idx=1, yaxis_idx=1)
    assert [(s.xAxisIndex, s.yAxisIndex) for s in layout.series] == [(0, 0), (1, 1), (1, 1)]
    assert layout.xaxis_ind == {0: 0, 1: 1, 2: 1}
    assert bounds(layout.yAxis[1]) == (-1, 30) and bounds(layout.yAxis[0]) == (0, 10)


def test_indices_written_later_keep_their_place_in_the_series_entry(chart, make):
    from vistrel.plot.src.series import LineSeries

    fig = make(["a"])
    line = LineSeries(data=[[0, 1], [1, 2]])
    other = chart.Figure(series=[line], xAxis=[chart.Axis()], yAxis=[chart.Axis()])
    before = list(line.get_params())
    fig.add(other, yaxis_idx=1)
    keys = list(line.get_params())
    assert "xAxisIndex" not in before
    assert keys == [k for k in vars(line) if k in keys]
    assert keys[keys.index("z") + 1:keys.index("z") + 3] == ["xAxisIndex", "yAxisIndex"]
    assert (line.get_params()["xAxisIndex"], line.get_params()["yAxisIndex"]) == (0, 1)
