"""Figure state and its option document."""
import inspect

import pytest

from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE

KEYS = ["chart_id", "link_id", "figname", "title", "grid", "legend", "brush", "yAxis", "xAxis", "parallelAxis",
        "series", "visualMap", "toolbox", "tooltip", "dataZoom", "event", "graphic", "radar", "figsize", "color",
        "save_img", "auto_size", "style"]

def snapshot(obj):
    """A deep, plain copy of an object's state, for comparisons."""
    if isinstance(obj, dict):
        return {k: snapshot(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [snapshot(v) for v in obj]
    if hasattr(obj, "__dict__"):
        return (type(obj).__name__, snapshot(vars(obj)))
    return obj


DEFAULT_GRID = {"left": "5%", "top": "10%", "right": "10%", "bottom": "5%", "containLabel": True}


def test_constructor_signature():
    from vistrel.plot.container import Figure

    params = list(inspect.signature(Figure).parameters.values())
    assert [p.name for p in params] == [
        "chart_id", "link_id", "title", "grid", "legend", "yAxis", "xAxis", "parallelAxis", "series", "visualmap",
        "toolbox", "tooltip", "brush", "dataZoom", "event", "graphic", "radar", "animation", "figsize", "color",
        "silent", "meta_info", "auto_size", "style"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    by_name = {p.name: p for p in params}
    assert by_name["figsize"].default == (8, 6)
    assert by_name["color"].default is PALETTE
    assert by_name["style"].default == {"overflow": "auto"}
    assert by_name["visualmap"].annotation == "Union[PiecewiseVisualMap, ContinuousVisualMap]"
    assert Figure.__doc__ is None and Figure.__init__.__doc__.startswith("Figure object")


def test_empty_figure_with_the_real_size_component():
    from vistrel.plot.container import Figure

    doc = Figure(figsize=(4, 3)).render()
    assert list(doc) == KEYS
    assert doc["figsize"] == {"height": 300, "width": 400}


def test_empty_figure_state(chart):
    fig = chart.Figure()
    assert fig.series == [] and fig.figname == "" and fig.save_img is False
    for attr in ("chart_id", "link_id", "title", "grid", "legend", "xAxis", "yAxis", "toolbox", "tooltip",
                 "visualmap", "brush", "dataZoom", "event", "graphic", "radar", "animation", "parallelAxis"):
        assert getattr(fig, attr) is None, attr
    assert fig.color is PALETTE
    assert chart.calls == []  # no series: nothing derived


def test_empty_figure_renders_the_23_keys_in_order(chart):
    doc = chart.Figure().render()
    assert list(doc) == KEYS
    assert doc["series"] == [] and doc["figname"] == ""
    assert doc["color"] == PALETTE and doc["color"] is not PALETTE
    assert doc["figsize"] == {"height": 600, "width": 800}
    assert doc["save_img"] is False and doc["auto_size"] is True and doc["style"] == {"overflow": "auto"}
    assert all(doc[k] is None for k in KEYS if k not in
               ("series", "figname", "color", "figsize", "save_img", "auto_size", "style"))


@pytest.mark.parametrize("figsize,expected", [((0, 0), {"height": 0, "width": 0}),
                                              (("100%", 6), {"height": 600, "width": "100%"}),
                                              ((10, 4, 99), {"height": 400, "width": 1000})])
def test_figure_size(chart, figsize, expected):
    assert chart.Figure(figsize=figsize).render()["figsize"] == expected


def test_figures_get_their_own_style_and_meta_info(chart):
    a, b = chart.Figure(), chart.Figure()
    a.style["overflow"] = "hidden"
    a.render()["style"]["extra"] = 1
    assert b.style == {"overflow": "auto"}
    a.meta_info["k"] = 1
    assert b.meta_info == {}
    given = {"overflow": "scroll"}
    assert chart.Figure(style=given).style is given


def test_document_shares_the_figures_strings_and_dicts(chart):
    radar = {"indicator": [{"name": "a"}]}
    fig = chart.Figure(radar=radar, series=[{"type": "bar"}], chart_id="c1")
    doc = fig.render()
    assert doc["style"] is fig.style and doc["radar"] is radar and doc["series"][0] is fig.series[0]
    assert doc["series"] is not fig.series


@pytest.mark.parametrize("n_series,colours,expected", [
    (9, None, PALETTE),
    (10, None, PALETTE * 2),
    (25, None, PALETTE * 3),
    (3, ["#000001", "#000002", "#000003", "#000004"], ["#000001", "#000002", "#000003", "#000004"]),
    # just enough (or too few) own colours are repeated, never replaced
    (3, ["#000001", "#000002", "#000003"], ["#000001", "#000002", "#000003"] * 2),
    (1, ["#ff0000"], ["#ff0000"] * 2),
    (2, [], PALETTE),
])
def test_colour_list_covers_every_series(chart, n_series, colours, expected):
    kwargs = {} if colours is None else {"color": colours}
    fig = chart.Figure(series=[{"type": "bar"} for _ in range(n_series)], **kwargs)
    assert fig.render()["color"] == expected


def test_worked_example_title_placement(chart):
    fig = chart.Figure(grid=dict(DEFAULT_GRID), title={"text": "t", "left": "50%", "top": "auto"})
    doc = fig.render()
    assert doc["title"]["left"] == "50.0%" and doc["title"]["top"] == "5%"
    # an outer legend widens the right margin to 20%: the title centres over the plot
    fig.grid["right"] = "20%"
    assert fig.render()["title"]["left"] == "45.0%"


@pytest.mark.parametrize("grid,title,expected", [
    ({"left": "10%", "right": "10%", "top": "10%"}, {"left": "50%", "top": "8%"}, {"left": "50%", "top": "8%"}),
    ({"left": "10%", "right": "10%", "top": "3%"}, {"left": "50%", "top": "auto"}, {"left": "50%", "top": "0%"}),
    ({"left": "5%", "right": "10%", "top": "10%"}, {"left": "0%", "top": "auto"}, {"left": "10.0%", "top": "5%"}),
])
def test_title_placement_cases(chart, grid, title, expected):
    assert chart.Figure(grid=grid, title=title).render()["title"] == expected


def test_list_of_titles_and_grids(chart):
    grids = [{"left": "5%", "right": "10%", "top": "12%"}, {"left": "8%", "right": "12%", "top": "10%"}]
    titles = [chart.Component(left="50%", top="auto"), chart.Component(left="25%", top="2%")]
    doc = chart.Figure(grid=grids, title=titles).render()
    # smallest margins over the grids: left 5%, right 10%, top 10%
    assert doc["title"] == [{"left": "50.0%", "top": "5%"}, {"left": "30.0%", "top": "2%"}]


def test_title_without_grid_is_left_as_given(chart):
    doc = chart.Figure(title={"left": "50%", "top": "auto"}).render()
    assert doc["title"] == {"left": "50%", "top": "auto"}


@pytest.mark.parametrize("right,grid_right,expected", [("auto", "20%", "10%"), ("auto", "5%", "0%"),
                                                       ("15%", "20%", "15%")])
def test_visual_map_right_edge(chart, right, grid_right, expected):
    fig = chart.Figure(grid={"left": "5%", "right": grid_right, "top": "10%"}, visualmap={"right": right})
    assert fig.render()["visualMap"]["right"] == expected


@pytest.mark.parametrize("figsize,grid,label,expected", [
    ((8, 6), DEFAULT_GRID, {}, 40.0),
    ((8, 6), DEFAULT_GRID, {"width": 77}, 77),
    (("100%", 6), DEFAULT_GRID, {}, 80),
    (("100%", 6), {**DEFAULT_GRID, "containLabel": False}, {}, 60),
    (("100%", 6), [{"left": "5%"}, DEFAULT_GRID], {}, 60),  # only the first grid is asked
])
def test_y_axis_label_width(chart, figsize, grid, label, expected):
    fig = chart.Figure(figsize=figsize, grid=grid, yAxis=[{"axisLabel": dict(label)}])
    width = fig.render()["yAxis"][0]["axisLabel"]["width"]
    assert width == expected and type(width) is type(expected)


@pytest.mark.parametrize("figsize,label,name_gap,expected_width,expected_gap", [
    ((8, 6), {"rotate": 45}, 30, 48.0, 30),
    ((8, 6), {"rotate": 0}, 30, None, 30),
    ((8, 6), {}, 30, None, 30),
    ((8, 6), {"width": 33, "rotate": 45}, 30, 33, 30),
    ((8, "100%"), {"rotate": 45}, 30, 80, 30),
    ((8, 3), {}, 30, None, 20),
    ((8, 3), {}, 12, None, 12),
    ((8, 4), {}, 30, None, 30),
    ((8, 4.5), {}, 30, None, 30),  # a floating-point height never shortens the gap
    ((8, 3.5), {}, 30, None, 30),
])
def test_x_axis_label_width_and_name_gap(chart, figsize, label, name_gap, expected_width, expected_gap):
    fig = chart.Figure(figsize=figsize, grid=DEFAULT_GRID, xAxis=[{"axisLabel": dict(label), "nameGap": name_gap}])
    axis = fig.render()["xAxis"][0]
    assert "width" in axis["axisLabel"] and axis["axisLabel"]["width"] == expected_width
    assert axis["nameGap"] == expected_gap


def test_axis_without_label_dict_is_an_error(chart):
    with pytest.raises(KeyError):
        chart.Figure(yAxis=[{"name": "y"}]).render()


def test_animation_keys_follow_style(chart, series_factory):
    fig = chart.Figure()
    fig.set_animation(False)
    doc = fig.render()
    assert list(doc)[:23] == KEYS and list(doc)[23:] == [
        "animation", "animationThreshold", "animationDuration", "animationEasing", "animationDelay",
        "animationDurationUpdate", "animationEasingUpdate", "animationDelayUpdate", "stateAnimation"]
    assert doc["animation"] is False and doc["animationDuration"] == 1000
    assert chart.calls.of("animation_") == [{"animation": False}]


def test_unrenderable_component_prints_wrong_input(chart, capsys):
    doc = chart.Figure(brush=3, legend=(1, 2)).render()
    assert doc["brush"] is None and doc["legend"] is None
    assert capsys.readouterr().out == "Wrong Input\nWrong Input\n"


def test_series_that_renders_as_none_fails(chart):
    fig = chart.Figure()
    fig.series = 5
    with pytest.raises(TypeError):
        fig.render()


def test_rendering_twice_gives_equal_documents_and_leaves_the_figure_alone(chart):
    fig = chart.Figure(
        figsize=(8, 3),
        grid={"left": "5%", "right": "20%", "top": "10%"},
        title=[{"left": "50%", "top": "auto"}, chart.Component(left="30%", top="auto")],
        visualmap={"right": "auto"},
        xAxis=[{"axisLabel": {"rotate": 30}, "nameGap": 40}],
        yAxis=[chart.Axis(axisLabel={}), {"axisLabel": {}}],
        series=[{"type": "bar"}] * 10,
    )
    before = snapshot(fig)
    first, second = fig.render(), fig.render()
    assert first == second
    assert first["title"][0] == {"left": "45.0%", "top": "5%"}
    assert first["visualMap"]["right"] == "10%"
    assert first["xAxis"][0] == {"axisLabel": {"rotate": 30, "width": 24.0}, "nameGap": 20}
    assert [a["axisLabel"]["width"] for a in first["yAxis"]] == [40.0, 40.0]
    assert snapshot(fig) == before
