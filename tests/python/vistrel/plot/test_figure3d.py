"""The three-dimensional figure."""
import inspect

import pytest

from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE

KEYS3D = ["chart_id", "link_id", "figname", "title", "grid3D", "legend", "xAxis3D", "yAxis3D", "zAxis3D", "brush",
          "series", "visualMap", "toolbox", "tooltip", "dataZoom", "radar", "event", "graphic", "figsize", "color",
          "save_img", "auto_size", "style"]

GRID3D = {"left": "5%", "top": "10%", "right": "5%", "bottom": "5%"}


def test_empty_3d_figure(chart):
    fig = chart.Figure3D()
    assert isinstance(fig, chart.Figure)
    assert fig.zAxis is None and fig.grid is None and fig.toolbox is None
    assert fig.parallelAxis is None and fig.animation is None
    doc = fig.render()
    assert list(doc) == KEYS3D
    assert doc["figname"] == "" and doc["series"] == [] and doc["figsize"] == {"height": 600, "width": 800}
    assert doc["color"] == PALETTE and doc["save_img"] is False and doc["auto_size"] is True
    assert doc["style"] == {"overflow": "auto"}
    assert all(doc[k] is None for k in KEYS3D if k not in
               ("figname", "series", "figsize", "color", "save_img", "auto_size", "style"))


def test_3d_document_leaves_out_animation_and_colour_extension(chart):
    fig = chart.Figure3D(series=[{"type": "scatter3D"}] * 12, color=["#000001"])
    fig.animation = chart.Component(animation=True)
    doc = fig.render()
    assert list(doc) == KEYS3D and doc["color"] == ["#000001"]


def test_constructor_keeps_the_z_axes_first(chart):
    z = [chart.Axis(name_="depth")]
    fig = chart.Figure3D(zAxis=z, meta_info={"m": 1})
    assert list(vars(fig))[0] == "zAxis" and fig.zAxis is z and fig.meta_info == {"m": 1}
    params = list(inspect.signature(chart.Figure3D).parameters)
    assert params[7] == "zAxis" and "parallelAxis" not in params and "animation" not in params


def test_figures_get_their_own_style(chart):
    a, b = chart.Figure3D(), chart.Figure3D()
    a.render()["style"]["overflow"] = "hidden"
    assert b.style == {"overflow": "auto"}


def test_set_grid_passes_a_camera_view(chart):
    fig = chart.Figure3D()
    fig.set_grid()
    assert chart.calls.of("grid_") == [{"show": True, "top": "10%", "left": "5%", "bottom": "5%", "right": "5%",
                                        "height": "auto", "width": "auto", "backgroundColor": None,
                                        "viewControl": {"alpha": 45, "beta": 45, "maxAlpha": 360, "distance": 250}}]
    grid = fig.grid
    fig.set_grid(alpha=30)
    assert fig.grid is grid and grid.viewControl == {"alpha": 30, "beta": 45, "maxAlpha": 360, "distance": 250}
    with pytest.raises(TypeError):
        fig.set_grid(contain_label=True)


def test_set_toolbox_passes_its_six_settings(chart):
    chart.Figure3D().set_toolbox()
    assert chart.calls.of("toolbox_") == [{"show": True, "orient": "horizontal", "right": "1%", "top": "auto",
                                           "tool_list": ["dataView", "saveAsImage"], "popup": True}]


@pytest.mark.parametrize("setter,dim", [("set_xaxis", "x"), ("set_yaxis", "y"), ("set_zaxis", "z")])
def test_axis_setters_defaults(chart, setter, dim):
    getattr(chart.Figure3D(), setter)()
    assert chart.calls.of("axis_") == [{"axis_dim": dim, "show": True, "fontsize": 12, "axisLabel_overflow": "none",
                                        "splitNumber": 3, "splitArea_show": False, "splitLine_show": True,
                                        "axisTick_align": "none", "ignored": False, "dimension": "3d"}]


@pytest.mark.parametrize("setter,bad", [("set_zaxis", "inverse"), ("set_zaxis", "axis_label_interval"),
                                        ("set_yaxis", "axis_label_rotate"), ("set_xaxis", "name_location")])
def test_axis_setters_reject_foreign_keywords(chart, setter, bad):
    with pytest.raises(TypeError):
        getattr(chart.Figure3D(), setter)(**{bad: 1})


def test_set_zaxis_creates_then_renames(chart):
    fig = chart.Figure3D()
    fig.set_zaxis(axis_name="depth")
    axis = fig.zAxis[0]
    fig.set_zaxis(axis_name="height")
    assert fig.zAxis == [axis] and axis.name_ == "height"


def test_title_and_visual_map_placement(chart):
    fig = chart.Figure3D(grid=dict(GRID3D), title={"left": "50%", "top": "auto"}, visualmap={"left": "auto"})
    doc = fig.render()
    assert doc["title"] == {"left": "50%", "top": "5%"}
    assert doc["visualMap"] == {"left": "auto", "right": "0%"}
    fig.grid["right"] = "15%"
    assert fig.render()["title"]["left"] == "47.5%"


@pytest.mark.parametrize("vmap,expected", [({"left": "8%", "right": "auto"}, {"left": "8%", "right": "auto"}),
                                           ({"left": "auto", "right": "12%"}, {"left": "auto", "right": "0%"})])
def test_visual_map_is_placed_by_its_left_edge(chart, vmap, expected):
    assert chart.Figure3D(grid=dict(GRID3D), visualmap=vmap).render()["visualMap"] == expected


def test_rendering_twice_leaves_titles_as_they_were(chart):
    title = {"left": "50%", "top": "auto"}
    fig = chart.Figure3D(grid={**GRID3D, "right": "15%"}, title=[title])
    assert fig.render() == fig.render()
    assert title == {"left": "50%", "top": "auto"}


def test_config_entries_get_the_axis_names(chart):
    series = {"type": "surface", "config": {"xAxis3D": {"default": ""}, "zAxis3D": {"default": "z"}}}
    fig = chart.Figure3D(series=[series], xAxis=[chart.Axis(name_="age")], yAxis=[chart.Axis()],
                         zAxis=[chart.Axis()])
    doc = fig.render()
    assert doc["series"][0] is series
    assert series["config"] == {"xAxis3D": {"default": "age"}, "zAxis3D": {"default": "z"}}


def test_config_entry_naming_a_missing_axis_list_fails(chart):
    fig = chart.Figure3D(series=[{"config": {"zAxis3D": {}}}], xAxis=[chart.Axis()], yAxis=[chart.Axis()])
    with pytest.raises(TypeError):
        fig.render()


def test_tuple_component_renders_as_none(chart, capsys):
    doc = chart.Figure3D(brush=(1,)).render()
    assert doc["brush"] is None and capsys.readouterr().out == "Wrong Input\n"
