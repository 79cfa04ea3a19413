"""The figure classes over the real series, option components, setter
functions and layout helpers: from series to option document."""
import pytest

from vistrel.plot.container import Figure, Figure3D, SubPlots, grid_template
from vistrel.plot.src.component import Brush, ContinuousVisualMap, Event, PiecewiseVisualMap
from vistrel.plot.src.component.grid import Grid3D
from vistrel.plot.src.series import LineSeries, Scatter3DSeries
from vistrel.render.local_server.utils import get_resource


def line(*points):
    return Figure(series=[LineSeries(data=[list(p) for p in points])])


def test_added_chart_widens_the_shared_axes():
    fig, other = line((0, 1), (1, 2)), line((0, -5), (3, 9))
    fig.add(other, serie_name="overlay")
    lo_x, hi_x = fig.xAxis[0].min_, fig.xAxis[0].max_
    assert (lo_x, hi_x) == (other.xAxis[0].min_, other.xAxis[0].max_)
    assert fig.yAxis[0].min_ < -5 and fig.yAxis[0].max_ > 9
    doc = fig.render()
    assert [(s["xAxisIndex"], s["yAxisIndex"]) for s in doc["series"]] == [(0, 0), (0, 0)]
    assert doc["series"][1]["name"] == "overlay" and len(doc["xAxis"]) == len(doc["yAxis"]) == 1


def test_layout_document_holds_one_grid_and_axis_pair_per_plot():
    layout = SubPlots([line((0, 1), (1, 2)), line(("a", 1), ("b", 2)), line((5, 5), (6, 7))], sharex="col")
    doc = layout.render()
    assert [g["top"] for g in doc["grid"]] == ["10.0%", "36.66666666666667%", "63.333333333333336%"]
    assert [a["gridIndex"] for a in doc["xAxis"]] == [0, 1, 2] == [a["gridIndex"] for a in doc["yAxis"]]
    assert [a["axisLabel"]["show"] for a in doc["xAxis"]] == [False, False, True]
    assert [a["axisTick"]["show"] for a in doc["xAxis"]] == [False, False, True]
    assert doc["xAxis"][0]["min"] == doc["xAxis"][2]["min"] and doc["xAxis"][0]["max"] == doc["xAxis"][2]["max"]
    assert doc["xAxis"][1]["data"] == doc["xAxis"][0].get("data")
    assert [(s["xAxisIndex"], s["yAxisIndex"]) for s in doc["series"]] == [(0, 0), (1, 1), (2, 2)]
    assert list(doc["toolbox"]["feature"]) == ["dataZoom", "saveAsImage"]


def test_template_document():
    doc = grid_template([line((0, 1), (1, 2)) for _ in range(3)], sharey=True).render()
    assert [(g["left"], g["right"]) for g in doc["grid"]] == [("10.0%", "63.33333333333333%"),
                                                            ("50.0%", "23.33333333333333%"),
                                                            ("10.0%", "63.33333333333333%")]
    assert doc["figsize"] == {"height": 900.0, "width": 1200}
    assert len({(a["min"], a["max"]) for a in doc["yAxis"]}) == 1


def test_3d_scatter_figure_gets_three_axes_its_grid_and_toolbox():
    fig = Figure3D(series=[Scatter3DSeries(data=[{"value": [0, 1, 2]}, {"value": [1, 2, 30]}])])
    assert [len(fig.xAxis), len(fig.yAxis), len(fig.zAxis)] == [1, 1, 1]
    assert fig.zAxis[0].min_ < 2 and fig.zAxis[0].max_ > 30
    assert isinstance(fig.grid, Grid3D)
    doc = fig.render()
    assert doc["grid3D"]["viewControl"] == {"alpha": 45, "beta": 45, "maxAlpha": 360, "distance": 250}
    assert list(doc["toolbox"]["feature"]) == ["dataView", "saveAsImage"]
    assert doc["zAxis3D"][0]["type"] == "value"


@pytest.mark.parametrize("first,second,cls,types", [
    ("continuous", None, ContinuousVisualMap, ["continuous"]),
    ("piecewise", None, PiecewiseVisualMap, ["piecewise"]),
    ("piecewise", "continuous", PiecewiseVisualMap, ["piecewise", "continuous"]),
    ("continuous", "piecewise", ContinuousVisualMap, ["continuous", "piecewise"]),
])
def test_visual_map_keeps_its_first_kind(first, second, cls, types):
    fig = line((0, 1), (1, 2))
    seen = []
    for kind in filter(None, (first, second)):
        fig.set_visualmap(type=kind, map_min=0)
        seen.append(fig.render()["visualMap"]["type"])
    assert type(fig.visualmap) is cls and seen == types
    doc = fig.render()["visualMap"]
    assert (doc["min"], doc["itemHeight"], doc["itemWidth"], doc["orient"]) == (0, 140, 20, "vertical")


def test_brush_on_a_figure_with_the_default_toolbox():
    fig = line((0, 1), (1, 2))
    fig.set_brush(brush_type="lineX")
    assert isinstance(fig.brush, Brush)
    doc = fig.render()
    assert list(doc["toolbox"]["feature"]) == ["brush", "dataZoom", "saveAsImage"]
    assert (doc["brush"]["toolbox"], doc["brush"]["brushType"]) == (["rect", "polygon", "keep", "clear"], "lineX")


def test_event_reaches_the_document_and_the_record_store():
    fig = line((0, 1), (1, 2))
    fig.set_event(link_id="panel", type_="click", plot_type="line", func=len, additional_info={"k": 1})
    assert isinstance(fig.event, Event)
    doc = fig.render()["event"]
    assert (doc["type_"], doc["plot_type"], doc["task"], doc["link_id"]) == ("click", "line", "singleselect", "panel")
    assert get_resource(doc["event_id"]) == {"k": 1, "func": len, "link_id": "panel"}
