"""The subplot layout (SubPlots) and the grid template."""
import pytest

from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE
from vistrel.plot.src.component import Title
from vistrel.plot.src.component.axis import Axis, AxisLabel, AxisTick
from vistrel.plot.src.series import LineSeries, TreeSeries

P = "%"


def axis(lo=None, hi=None, type_="value", data=None):
    return Axis(type_=type_, min_=lo, max_=hi, data=data, axisTick=AxisTick(), axisLabel=AxisLabel())


def cells(layout):
    """The grid entries as (top, bottom, left, right) rows."""
    return [tuple(g.values()) for g in layout.grid]


def labels_shown(axes):
    return [(a.axisTick.show, a.axisLabel.show) == (True, True) for a in axes]


@pytest.fixture
def fig(chart, placed_series):
    """A figure of given series on given axes (one value axis each by default)."""

    def build(series=None, x=None, y=None, **kwargs):
        series = series if series is not None else [placed_series()]
        return chart.Figure(series=series, xAxis=x if x is not None else [axis(0, 1)],
                            yAxis=y if y is not None else [axis(0, 1)], **kwargs)

    return build


def test_three_figures_stacked_by_default(chart, fig):
    plots = [fig(), fig(), fig()]
    layout = chart.SubPlots(plots)
    assert cells(layout) == [("10.0%", "63.33333333333333%", "10.0%", "10.0%"),
                             ("36.66666666666667%", "36.666666666666664%", "10.0%", "10.0%"),
                             ("63.333333333333336%", "10.0%", "10.0%", "10.0%")]
    assert list(layout.grid[0]) == ["top", "bottom", "left", "right"]
    assert layout.xAxis == [p.xAxis[0] for p in plots] and [a.gridIndex for a in layout.yAxis] == [0, 1, 2]
    assert layout.series == [p.series[0] for p in plots]
    assert layout.figsize.get_params() == {"height": 800, "width": 600}
    assert layout.color is DEFAULT_QUALITATIVE_PALETTE
    assert (layout.title, layout.tooltip, layout.visualmap, layout.radar, layout.legend) == (None,) * 5
    assert layout.xaxis_ind == {} and layout.toolbox is not None


def test_explicit_grid_cells_and_title_placement(chart, fig):
    titled = fig(title=Title(text="lower"))
    layout = chart.SubPlots([fig(), titled], subplots_grid=[10, 10],
                            subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    assert cells(layout) == [("10.0%", "42.0%", "10.0%", "10.0%"), ("62.0%", "18.0%", "10.0%", "10.0%")]
    assert layout.title is titled.title
    assert (layout.title.left, layout.title.top) == ("50.0%", "57.0%")


@pytest.mark.parametrize("titled,expected", [((), None), ((1,), "one"), ((0, 2), "list")])
def test_titles(chart, fig, titled, expected):
    plots = [fig(title=Title(text=str(k)) if k in titled else None) for k in range(3)]
    layout = chart.SubPlots(plots)
    if expected is None:
        assert layout.title is None
    elif expected == "one":
        assert layout.title is plots[1].title and layout.title.top == "31.66666666666667%"
    else:
        assert layout.title == [plots[0].title, plots[2].title]


def test_axis_indices_are_renumbered_over_the_layout(chart, fig, placed_series):
    first = [placed_series("a"), placed_series("b", xAxisIndex=1), placed_series("c", xAxisIndex=5)]
    second = [placed_series("d", xAxisIndex=0, yAxisIndex=0), placed_series("e")]
    layout = chart.SubPlots([fig(first, x=[axis(), axis()]), fig(second)])
    assert [a.gridIndex for a in layout.xAxis] == [0, 0, 1]
    assert [(s.name, s.xAxisIndex, s.yAxisIndex) for s in layout.series] == [
        ("a", 1, 0), ("b", 1, 0), ("c", 1, 0), ("d", 2, 1), ("e", 2, 1)]


def test_two_figures_without_indices(chart, fig):
    layout = chart.SubPlots([fig(), fig()])
    assert [(s.xAxisIndex, s.yAxisIndex) for s in layout.series] == [(0, 0), (1, 1)]
    assert [a.gridIndex for a in layout.xAxis + layout.yAxis] == [0, 1, 0, 1]


@pytest.mark.parametrize("bounds,expected", [
    ([(0, 10), (5, 20)], (0, 20)),
    ([(None, 10), ("null", None)], (None, 10)),
    ([(None, "null"), ("null", None)], (None, None)),
    ([(3, 4), (-2, 1), (0, 9)], (-2, 9)),
])
def test_sharing_over_every_axis(chart, fig, bounds, expected):
    layout = chart.SubPlots([fig(x=[axis(lo, hi)]) for lo, hi in bounds], sharex=True)
    assert [(a.min_, a.max_) for a in layout.xAxis] == [expected] * len(bounds)
    assert all(labels_shown(layout.xAxis))
    assert [(a.min_, a.max_) for a in layout.yAxis] == [(0, 1)] * len(bounds)


def test_category_axes_take_the_first_axis_categories(chart, fig):
    plots = [fig(y=[axis(type_="category", data=["a", "b"])]), fig(y=[axis(0, 5)]),
             fig(y=[axis(type_="category", data=["c"])]), fig(y=[axis(1, 2, type_="log")])]
    layout = chart.SubPlots(plots, sharey=True)
    assert [a.data for a in layout.yAxis] == [["a", "b"], None, ["a", "b"], None]
    assert [(a.min_, a.max_) for a in layout.yAxis[1::2]] == [(0, 5), (1, 2)]


def test_rows_share_y_and_only_the_leftmost_keeps_labels(chart, fig):
    left, right = fig(y=[axis(0, 3)]), fig(y=[axis(-1, 2)])
    layout = chart.SubPlots([left, right], subplots_grid=[10, 10],
                            subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]], sharey="row")
    assert cells(layout) == [("10.0%", "18.0%", "18.0%", "50.0%"), ("10.0%", "18.0%", "58.0%", "10.0%")]
    assert [(a.min_, a.max_) for a in layout.yAxis] == [(-1, 3), (-1, 3)]
    assert labels_shown(layout.yAxis) == [True, False]
    assert all(labels_shown(layout.xAxis))


def test_rightmost_first_in_the_list_still_hides_the_others(chart, fig):
    plots = [fig(), fig(), fig()]
    layout = chart.SubPlots(plots, subplots_grid=[3, 1], subplots_position=[[[2, 3], [0, 1]], [[0, 1], [0, 1]],
                                                                               [[1, 2], [0, 1]]], sharey="row")
    assert labels_shown(layout.yAxis) == [False, True, False]


@pytest.mark.parametrize("mode,shown,ranges", [
    ("col", [False, False, True], [(-4, 7)] * 3),
    ("row", [True, True, True], [(0, 1), (-4, 2), (3, 7)]),
])
def test_column_and_row_groups_on_stacked_figures(chart, fig, mode, shown, ranges):
    plots = [fig(x=[axis(0, 1)]), fig(x=[axis(-4, 2)]), fig(x=[axis(3, 7)])]
    layout = chart.SubPlots(plots, sharex=mode)
    assert labels_shown(layout.xAxis) == shown
    assert [(a.min_, a.max_) for a in layout.xAxis] == ranges


def test_y_columns_share_ranges_and_hide_nothing(chart, fig):
    layout = chart.SubPlots([fig(y=[axis(0, 1)]), fig(y=[axis(5, 6)])], sharey="col")
    assert [(a.min_, a.max_) for a in layout.yAxis] == [(0, 6), (0, 6)] and all(labels_shown(layout.yAxis))


def test_spans_group_by_their_exact_text(chart, fig):
    plots = [fig(x=[axis(0, 1)]), fig(x=[axis(5, 6)])]
    layout = chart.SubPlots(plots, subplots_grid=[10, 10],
                            subplots_position=[[[0, 10], [0, 5]], [[0.0, 10.0], [5, 10]]], sharex="col")
    assert [(a.min_, a.max_) for a in layout.xAxis] == [(0, 1), (5, 6)]
    assert all(labels_shown(layout.xAxis))


def test_grouped_sharing_covers_every_axis_of_each_plot(chart, fig):
    # the upper figure has two x axes, the lower one: the column group is
    # both figures, so all three axes share and only the lower one shows labels
    upper = fig(x=[axis(0, 1), axis(0, 2)])
    lower = fig(x=[axis(5, 9)])
    layout = chart.SubPlots([upper, lower], sharex="col")
    assert [(a.min_, a.max_) for a in layout.xAxis] == [(0, 9)] * 3
    assert labels_shown(layout.xAxis) == [False, False, True]


def test_grouped_sharing_skips_a_plot_without_axes(chart, fig, placed_series):
    layout = chart.SubPlots([fig(y=[]), fig(y=[axis(2, 3)]), fig(y=[axis(-1, 0)])], sharey="col")
    assert [(a.min_, a.max_) for a in layout.yAxis] == [(-1, 3), (-1, 3)]
    assert [s.yAxisIndex for s in layout.series] == [-1, 0, 1]


def test_radar_figure_gets_radius_and_center(chart, fig, placed_series):
    radar = {"indicator": [{"name": "a"}]}
    plot = fig([placed_series(type="radar")], radar=radar)
    layout = chart.SubPlots([plot], subplots_grid=[1, 1])
    assert cells(layout) == [("10.0%",) * 4]
    assert layout.radar is radar and radar == {"indicator": [{"name": "a"}], "radius": "80.0%",
                                               "center": ["50.0%", "50.0%"]}


def test_radar_of_a_narrow_cell(chart, fig, placed_series):
    plot = fig([placed_series(type="radar")], radar={})
    layout = chart.SubPlots([fig(), plot], subplots_grid=[4, 1],
                            subplots_position=[[[0, 2], [0, 1]], [[2, 3], [0, 1]]])
    assert layout.radar == {"radius": "20.0%", "center": ["60.0%", "50.0%"]}


def test_tree_series_are_placed_in_their_cell(chart, fig):
    tree = TreeSeries(data=[{"name": "root"}])
    layout = chart.SubPlots([fig(), fig([tree])])
    assert (tree.top, tree.bottom, tree.left, tree.right) == ("50.0%", "10.0%", "10.0%", "10.0%")
    keys = list(tree.get_params())
    assert keys.index("coordinateSystem") < keys.index("left") < keys.index("top") < keys.index("right")
    assert keys[keys.index("left"):keys.index("left") + 4] == ["left", "top", "right", "bottom"]


def test_visual_maps_and_tooltips(chart, fig, placed_series):
    first, second, third = fig(visualmap="first"), fig(), fig(visualmap="third")
    tooltip = chart.Component(trigger="axis")
    second.tooltip = tooltip
    layout = chart.SubPlots([first, second, third])
    assert layout.visualmap == "third"
    assert layout.tooltip == {} and second.series[0].tooltip is tooltip
    assert first.series[0].tooltip is None


def test_no_tooltip_leaves_the_layout_tooltip_unset(chart, fig):
    assert chart.SubPlots([fig()]).tooltip is None


def test_series_lists_get_axes_from_their_first_series(chart, fig, placed_series):
    first = [placed_series("a", axis={"x": {"axis_type": "category", "data": ["u"]},
                                      "y": {"axis_type": "value", "lim": (0, 4)}}), placed_series("b")]
    second = [placed_series("c", axis={"x": {"axis_type": "value", "lim": (2, 3)},
                                       "y": {"axis_type": "value", "lim": (5, 6)}})]
    layout = chart.SubPlots([first, fig(), second])
    assert [(kw["axis_dim"], kw.get("axis_type")) for kw in chart.calls.of("axis_")] == [
        ("x", "category"), ("y", "value"), ("x", "value"), ("y", "value")]
    # each list gets copies of what the layout's own setters left, so the
    # second list's settings do not show through the first one's axes
    assert [(a.min_, a.max_, a.gridIndex) for a in layout.yAxis] == [(0, 4, 0), (0, 1, 1), (5, 6, 2)]
    assert len({id(a) for a in layout.yAxis}) == 3
    assert [(s.name, s.xAxisIndex, s.yAxisIndex) for s in layout.series] == [
        ("a", 0, 0), ("b", 0, 0), ("s", 1, 1), ("c", 2, 2)]
    assert layout.title is None and layout.tooltip is None


def test_plots_are_consumed_in_place(chart, fig):
    plot = fig()
    layout = chart.SubPlots([fig(), plot])
    assert plot.xAxis[0] is layout.xAxis[1] and plot.xAxis[0].gridIndex == 1
    assert plot.series[0].xAxisIndex == 1


def test_layout_renders_one_grid_per_plot(chart, fig):
    layout = chart.SubPlots([fig(), fig()], chart_id="c", figsize=(9, 4), silent=True, auto_size=False)
    doc = layout.render()
    assert doc["grid"] == layout.grid and [a["gridIndex"] for a in doc["xAxis"]] == [0, 1]
    assert (doc["chart_id"], doc["figsize"], layout.silent, doc["auto_size"]) == (
        "c", {"height": 400, "width": 900}, True, False)


def test_an_empty_layout_is_an_empty_canvas(chart):
    layout = chart.SubPlots()
    assert (layout.series, layout.xAxis, layout.yAxis, layout.grid) == ([], [], [], [])
    doc = layout.render()
    assert (doc["series"], doc["grid"], doc["xAxis"]) == ([], [], [])


@pytest.mark.parametrize("grid,message", [([0, 2], "columns is 0"), ([2, 0], "rows is 0")])
def test_a_zero_in_the_grid_is_refused(chart, fig, grid, message):
    with pytest.raises(ValueError, match=message):
        chart.SubPlots([fig(), fig()], subplots_grid=grid)


def test_positions_shorter_than_plots_fail(chart, fig):
    with pytest.raises(IndexError):
        chart.SubPlots([fig(), fig()], subplots_position=[[[0, 1], [0, 1]]])


def test_figure_without_series_fails(chart, fig):
    with pytest.raises(IndexError):
        chart.SubPlots([fig([])])


# ------------------------------------------------------------- grid template

def test_template_of_three_figures_in_two_columns(chart, fig):
    layout = chart.grid_template([fig(), fig(), fig()])
    assert isinstance(layout, chart.SubPlots)
    assert layout.figsize.get_params() == {"height": 900, "width": 1200}
    assert cells(layout) == [("10.0%", "60.0%", "10.0%", "63.33333333333333%"),
                             ("10.0%", "60.0%", "50.0%", "23.33333333333333%"),
                             ("50.0%", "20.0%", "10.0%", "63.33333333333333%")]


@pytest.mark.parametrize("count,cols,height,first_cell", [
    (1, 2, 450, ("10.0%", "30.0%", "10.0%", "63.33333333333333%")),
    (2, 2, 450, ("10.0%", "30.0%", "10.0%", "63.33333333333333%")),
    (3, 1, 1350, ("10.0%", "70.0%", "10.0%", "36.666666666666664%")),
    (5, 2, 1350, ("10.0%", "70.0%", "10.0%", "63.33333333333333%")),
])
def test_template_rows_and_size(chart, fig, count, cols, height, first_cell):
    layout = chart.grid_template([fig() for _ in range(count)], cols=cols)
    assert layout.figsize.get_params() == {"height": height, "width": 1200}
    assert cells(layout)[0] == first_cell and len(layout.grid) == count


def test_template_keeps_a_given_size(chart, fig):
    assert chart.grid_template([fig()] * 1, figsize=(3, 2)).figsize.get_params() == {"height": 200, "width": 300}


def test_template_passes_sharing_modes_on(chart, fig):
    plots = [fig(x=[axis(0, 1)]), fig(x=[axis(4, 5)]), fig(x=[axis(2, 3)])]
    layout = chart.grid_template(plots, cols=1, sharex="col", sharey=True)
    assert labels_shown(layout.xAxis) == [False, False, True]
    assert [(a.min_, a.max_) for a in layout.xAxis] == [(0, 5)] * 3


@pytest.mark.parametrize("cols", [0, -1])
def test_template_refuses_fewer_than_one_column(chart, fig, cols):
    with pytest.raises(ValueError, match="cols"):
        chart.grid_template([fig()], cols=cols)


def test_template_of_no_figures_is_an_empty_canvas(chart):
    layout = chart.grid_template([])
    assert layout.grid == [] and layout.figsize.get_params() == {"height": 0, "width": 1200}


@pytest.mark.parametrize("mode,categories,shown", [
    ("col", [["a", "b"], ["p", "q"], ["a", "b"], ["p", "q"]], [False, False, True, True]),
    ("row", [["a", "b"], ["a", "b"], ["a"], ["a"]], [True] * 4),
    (True, [["a", "b"]] * 4, [True] * 4),
])
def test_category_axes_of_a_group_take_the_group_categories(chart, fig, mode, categories, shown):
    plots = [fig(x=[axis(type_="category", data=d)]) for d in (["a", "b"], ["p", "q"], ["a"], ["p"])]
    layout = chart.grid_template(plots, sharex=mode)
    assert [a.data for a in layout.xAxis] == categories
    assert labels_shown(layout.xAxis) == shown
