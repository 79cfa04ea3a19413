"""The figure classes: class tree, method table and the constructor's axis maps."""
import inspect

import pytest

import vistrel
from vistrel.plot import container
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE, DEFAULT_SQUENCIAL_PALETTE

AXIS_2D = ("fontsize=None", "lim=None", "boundary_gap=None")

FIGURE_METHODS = {
    "__init__": "chart_id=None, link_id=None, title=None, grid=None, legend=None, yAxis=None, xAxis=None, "
                "parallelAxis=None, series=None, visualmap=None, toolbox=None, tooltip=None, brush=None, "
                "dataZoom=None, event=None, graphic=None, radar=None, animation=None, figsize=(8, 6), color=PALETTE, "
                "silent=False, meta_info={}, auto_size=True, style={'overflow': 'auto'}",
    "__repr__": "",
    "show": "options=None, return_html=False, silent=False",
    "save": "options=None, file_name='vistrel', format='png'",
    "add": "plot, serie_name=None, xaxis_idx=0, yaxis_idx=0",
    "_initialization": "",
    "_check_property": "property",
    "render": "",
    "set_figsize": "figsize",
    "set_animation": "allow_animation=True",
    "set_title": "text=None, show=True, left='50%', right='auto', top='auto', bottom='auto', fontsize=15, "
                 "color=None, text_align='auto'",
    "set_brush": "toolbox=None, brush_type=None, brush_mode=None, brush_style=None, remove_on_click=None, "
                 "in_brush=None, out_of_brush=None",
    "set_legend": "show=True, data=None, loc='outer top right', left=None, right=None, top=None, bottom=None, "
                  "width='auto', height='auto', orient='vertical', unselected=[], legend_type='plain', "
                  "text_width=None, tooltip_title=None, title=None",
    "set_grid": "show=True, left=None, top='10%', right='10%', bottom=None, width='auto', height='auto', "
                "contain_label=True, background_color=None",
    "set_yaxis": "show=True, axis_type=None, axis_name=None, data=None, fontsize=None, lim=None, boundary_gap=None, "
                 "inverse=None, name_location=None, name_gap=None, axis_label_width=None, "
                 "axis_label_overflow='none', axis_label_interval=None, split_number=None, split_area_show=False, "
                 "split_line_show=True, axis_tick_align='none', axis_list=None, ignored=False",
    "set_xaxis": "show=True, axis_type=None, axis_name=None, data=None, fontsize=None, lim=None, boundary_gap=None, "
                 "name_gap=None, name_location=None, axis_label_interval=None, axis_label_width=None, "
                 "axis_label_overflow='none', axis_label_rotate=None, split_number=None, split_area_show=False, "
                 "split_line_show=True, axis_tick_align='none', axis_list=None, ignored=False",
    "set_toolbox": "show=True, orient='horizontal', left='auto', right='1%', bottom='auto', top='auto', "
                   "tool_list=['dataZoom', 'saveAsImage'], item_size=15, item_gap=8, popup=True",
    "set_tooltip": "show=True, trigger=None, trigger_on=None, type=None, formatter=None, precision=None, "
                   "custom_tooltip=None, extra_css_text=None",
    "set_datazoom": "show=True, horizontal_inside=True, vertical_inside=False, horizontal_slider=True, "
                    "vertical_slider=False",
    "set_visualmap": "type='continuous', color=SEQUENTIAL, map_min=None, map_max=None, map_range=None, "
                     "split_number=5, calculable=False, orient='vertical', left='auto', bottom='auto', "
                     "right='auto', top='auto', height=140, width=20, title=None, dimension=None, precision=None",
    "set_event": "event_id=None, link_id=None, type_=None, task='singleselect', plot_type=None, func=None, "
                 "additional_info=None",
    "set_radar": "names",
    "add_hline": "y, series_ind=None, color=None, line_type=None, show_label=False, silent=True",
    "add_vline": "x, series_ind=None, color=None, line_type=None, show_label=False, silent=True",
    "add_annotation": "text_list=[], left_list=[], top_list=[], right_list=[], bottom_list=[], silent=True, "
                      "fontsize=12",
}

FIGURE3D_METHODS = {
    "__init__": "chart_id=None, link_id=None, title=None, grid=None, legend=None, yAxis=None, xAxis=None, "
                "zAxis=None, series=None, visualmap=None, toolbox=None, tooltip=None, brush=None, dataZoom=None, "
                "event=None, graphic=None, radar=None, figsize=(8, 6), color=PALETTE, silent=False, meta_info={}, "
                "auto_size=True, style={'overflow': 'auto'}",
    "_initialization": "",
    "__repr__": "",
    "render": "",
    "set_zaxis": "show=True, axis_type=None, axis_name=None, data=None, fontsize=12, lim=None, boundary_gap=None, "
                 "name_gap=None, axis_label_width=None, axis_label_overflow='none', axis_label_rotate=None, "
                 "split_number=3, split_area_show=False, split_line_show=True, axis_tick_align='none', "
                 "axis_list=None, ignored=False",
    "set_yaxis": "show=True, axis_type=None, axis_name=None, data=None, fontsize=12, lim=None, boundary_gap=None, "
                 "inverse=None, name_gap=None, axis_label_width=None, axis_label_overflow='none', "
                 "axis_label_interval=None, split_number=3, split_area_show=False, split_line_show=True, "
                 "axis_tick_align='none', axis_list=None, ignored=False",
    "set_xaxis": "show=True, axis_type=None, axis_name=None, data=None, fontsize=12, lim=None, boundary_gap=None, "
                 "name_gap=None, axis_label_width=None, axis_label_overflow='none', axis_label_interval=None, "
                 "axis_label_rotate=None, split_number=3, split_area_show=False, split_line_show=True, "
                 "axis_tick_align='none', axis_list=None, ignored=False",
    "set_grid": "show=True, left='5%', top='10%', right='5%', bottom='5%', width='auto', height='auto', "
                "background_color=None, alpha=45, beta=45, distance=250",
    "set_toolbox": "show=True, orient='horizontal', right='1%', top='auto', tool_list=['dataView', 'saveAsImage'], "
                   "popup=True",
}

SUBPLOTS_METHODS = {
    "__init__": "plots=[], subplots_grid=None, subplots_position=None, sharex=None, sharey=None, chart_id=None, "
                "link_id=None, figsize=(6, 8), silent=False, auto_size=True",
}

# Methods of the display and export module, which defines them in this class.
DISPLAY = {"__repr__", "show", "save"}


def parameters(function):
    """The parameter list after self as text; the palettes by name."""
    out = []
    for p in list(inspect.signature(function).parameters.values()):
        if p.name == "self":
            continue
        if p.default is inspect.Parameter.empty:
            out.append(p.name)
        elif p.default is DEFAULT_QUALITATIVE_PALETTE:
            out.append(f"{p.name}=PALETTE")
        elif p.default is DEFAULT_SQUENCIAL_PALETTE:
            out.append(f"{p.name}=SEQUENTIAL")
        else:
            out.append(f"{p.name}={p.default!r}")
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    return ", ".join(out)


@pytest.mark.parametrize("cls,table", [(container.Figure, FIGURE_METHODS), (container.Figure3D, FIGURE3D_METHODS),
                                       (container.SubPlots, SUBPLOTS_METHODS)], ids=["Figure", "Figure3D", "SubPlots"])
def test_method_table(cls, table):
    own = [name for name in vars(cls) if callable(vars(cls)[name])]
    missing = [name for name in table if name not in own]
    assert set(missing) <= DISPLAY
    assert own == [name for name in table if name in own]
    for name in own:
        assert parameters(getattr(cls, name)) == table[name], name


def test_class_tree_and_module_names():
    assert container.SubPlots.__bases__ == (container.Figure,)
    assert container.Figure3D.__bases__ == (container.Figure,)
    names = [k for k in vars(container) if not k.startswith("__")]
    assert names == ["Figure", "SubPlots", "grid_template", "Figure3D"]
    assert parameters(container.grid_template) == "subplots, cols=2, sharex=False, sharey=False, figsize=None"
    assert container.grid_template.__doc__.startswith("Template to generate grid subplot")
    assert vistrel.SubPlots is container.SubPlots and "SubPlots" in vistrel.__all__


@pytest.mark.parametrize("series,expected", [(None, {}), ([], {}), ([{"type": "bar"}] * 3, {0: 0, 1: 0, 2: 0})])
def test_constructor_binds_every_series_to_the_first_axes(chart, series, expected):
    fig = chart.Figure(series=series)
    assert fig.xaxis_ind == expected and fig.yaxis_ind == expected
    assert fig.xaxis_ind is not fig.yaxis_ind
    keys = list(vars(fig))
    assert keys[keys.index("series"):keys.index("series") + 3] == ["series", "xaxis_ind", "yaxis_ind"]


def test_maps_are_filled_before_initialization(chart, series_factory, monkeypatch):
    seen = []
    monkeypatch.setattr(chart.Figure, "_initialization", lambda self: seen.append(dict(self.xaxis_ind)))
    chart.Figure(series=[series_factory(), series_factory()])
    assert seen == [{0: 0, 1: 0}]
