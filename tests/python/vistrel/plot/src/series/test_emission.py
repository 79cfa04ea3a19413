"""Every series kind: its constructor's parameters, the keys and key order
of its emitted entry, the package's exports and what the kinds inherit."""
import inspect

import pytest

import vistrel.plot.src.series as series_pkg
from vistrel.plot.src.series import (
    BarSeries, BoxSeries, GraphSeries, HeatmapSeries, Line3DSeries, LineSeries, ParallelSeries, PictorialBarSeries,
    Scatter3DSeries, ScatterSeries, Surface3DSeries, TreeSeries, WordcloudSeries,
)
from vistrel.plot.src.series.base import SeriesBase
from vistrel.plot.src.series.radarseries import RadarSeries

# The base defaults, with the kind's type and easing.
def base(type_, easing="cubicOut"):
    return {
        "type": type_, "colorBy": "series", "z": 2, "legendHoverLink": True, "stackStrategy": "samesign",
        "cursor": "pointer", "clip": True, "seriesLayoutBy": "column", "animation": True,
        "animationThreshold": 2000, "animationDuration": 1000, "animationEasing": easing,
        "animationDurationUpdate": 300, "animationEasingUpdate": "cubicOut",
    }


def with_data(entry, data, before="animation"):
    out = {}
    for k, v in entry.items():
        if k == before:
            out["data"] = data
        out[k] = v
    return out


DATA = [{"value": [1, 2, 3]}]

DEFAULTS = [
    pytest.param(LineSeries, {"data": [[1, 2]]}, {
        **with_data(base("line", "linear"), [[1, 2]]), "symbol": "emptyCircle", "coordinateSystem": "cartesian2d",
        "symbolSize": 4, "symbolOffset": [0, 0], "showSymbol": True, "showAllSymbol": "auto",
        "tooltip_trigger": "axis"}, id="line"),
    pytest.param(BarSeries, {}, {
        **base("bar"), "coordinateSystem": "cartesian2d", "barGap": "30%", "barCategoryGap": "20%",
        "largeThreshold": 400, "progressive": 5000, "progressiveThreshold": 3000, "progressiveChunkMode": "mod",
        "tooltip_type": "axis", "hist": False}, id="bar"),
    pytest.param(BoxSeries, {}, {**base("boxplot"), "hoverAnimation": True, "coordinateSystem": "cartesian2d"},
                 id="box"),
    pytest.param(PictorialBarSeries, {}, {
        **base("pictorialBar"), "hoverAnimation": True, "coordinateSystem": "cartesian2d", "symbolPosition": "end",
        "symbolSize": 8}, id="pictorial-bar"),
    pytest.param(HeatmapSeries, {}, {
        **base("heatmap"), "coordinateSystem": "cartesian2d", "pointSize": 20, "blurSize": 10, "maxOpacity": 1,
        "progressive": 400, "progressiveThreshold": 3000, "visualmap_type": "continuous"}, id="heatmap"),
    pytest.param(GraphSeries, {}, {
        **base("graph"), "symbol": "circle", "symbolSize": 10, "symbolOffset": [0, 0], "zoom": 1, "layout": "none",
        "nodeScaleRatio": 0.6, "left": "center", "top": "middle", "right": "auto", "bottom": "auto",
        "width": "auto", "height": "auto"}, id="graph"),
    pytest.param(Line3DSeries, {"data": DATA}, {
        "type": "line3D", "colorBy": "series", "zlevel": -10, "z": 2, "legendHoverLink": True,
        "stackStrategy": "samesign", "cursor": "pointer", "clip": True, "seriesLayoutBy": "column", "data": DATA,
        "animation": True, "animationThreshold": 2000, "animationDuration": 1000, "animationEasing": "linear",
        "animationDurationUpdate": 500, "animationEasingUpdate": "cubicOut", "coordinateSystem": "cartesian3D"},
        id="line3d"),
    pytest.param(ParallelSeries, {"data": DATA}, {
        **with_data(base("parallel", "linear"), DATA), "coordinateSystem": "parallel", "inactiveOpacity": 0.05,
        "activeOpacity": 1, "realtime": True, "progressive": 500, "progressiveThreshold": 3000,
        "progressiveChunkMode": "sequential"}, id="parallel"),
    pytest.param(RadarSeries, {"data": DATA}, {
        **with_data({**base("radar"), "colorBy": "data"}, DATA), "symbol": "circle", "symbolSize": 4,
        "symbolOffset": [0, 0]}, id="radar"),
    pytest.param(ScatterSeries, {"data": DATA}, {
        **with_data(base("scatter"), DATA), "coordinateSystem": "cartesian2d", "symbol": "circle",
        "symbolSize": 10, "symbolOffset": [0, 0], "largeThreshold": 2000, "progressive": 400,
        "progressiveThreshold": 3000, "is_text": False, "ignore_axis": False}, id="scatter"),
    pytest.param(TreeSeries, {"data": DATA}, {
        **with_data(base("tree"), DATA), "coordinateSystem": "cartesian2d", "left": "12%", "top": "12%",
        "right": "12%", "bottom": "12%", "zoom": 1, "layout": "orthogonal", "orient": "LR",
        "symbol": "emptyCircle", "symbolSize": 7, "symbolOffset": [0, 0], "edgeShape": "curve",
        "edgeForkPosition": "50%", "expandAndCollapse": True, "initialTreeDepth": 2}, id="tree"),
    pytest.param(Scatter3DSeries, {}, {
        **base("scatter3D"), "blendMode": "source-over", "symbol": "circle", "symbolSize": 10,
        "symbolOffset": [0, 0], "largeThreshold": 2000, "progressive": 400, "progressiveThreshold": 3000},
        id="scatter3d"),
    pytest.param(Surface3DSeries, {}, {
        "type": "surface", "colorBy": "series", "zlevel": -10, "z": 2, "legendHoverLink": True,
        "stackStrategy": "samesign", "cursor": "pointer", "clip": True, "seriesLayoutBy": "column",
        "animation": True, "animationThreshold": 2000, "animationDuration": 1000, "animationEasing": "linear",
        "animationDurationUpdate": 500, "animationEasingUpdate": "cubicOut", "coordinateSystem": "cartesian3D"},
        id="surface3d"),
    pytest.param(WordcloudSeries, {}, {
        **base("wordCloud"), "shape": "circle", "left": "12%", "top": "12%", "right": "12%", "bottom": "12%",
        "keepAspect": False, "sizeRange": [12, 60], "rotationRange": [-90, 90], "rotationStep": 45,
        "gridSize": 8, "drawOutOfBound": False, "shrinkToFit": False, "layoutAnimation": True}, id="wordcloud"),
]


@pytest.mark.parametrize("cls, kwargs, expected", DEFAULTS)
def test_default_entry_keys_and_order(cls, kwargs, expected):
    assert list(cls(**kwargs).get_params().items()) == list(expected.items())


def keys_of(cls, **kwargs):
    return list(cls(**kwargs).get_params())


def between(keys, key, left, right):
    i = keys.index(key)
    return keys[i - 1] == left and keys[i + 1] == right


@pytest.mark.parametrize(
    "cls, kwargs, check",
    [
        pytest.param(BarSeries, {"roundCap": True, "data_value": [[1, 2]], "x_value": ["a"]},
                     lambda k: k[-5:] == ["progressiveChunkMode", "x_value", "tooltip_type", "hist", "data_value"]
                     and k.index("roundCap") == k.index("coordinateSystem") - 1, id="bar-own-keys"),
        pytest.param(BoxSeries, {"x_value": ["a"], "orient": "horizontal", "y_lim": (0, 1)},
                     lambda k: k[-5:] == ["hoverAnimation", "coordinateSystem", "x_value", "orient", "y_lim"],
                     id="box-steering-keys"),
        pytest.param(PictorialBarSeries, {"barGap": "-100%", "layout": "x"},
                     lambda k: k[-6:] == ["hoverAnimation", "coordinateSystem", "layout", "symbolPosition",
                                          "symbolSize", "barGap"], id="pictorial-own-order"),
        pytest.param(HeatmapSeries, {"colsize": 1, "extent": [0, 1, 0, 1], "map_range": (0, 1),
                                     "hierarchical_sorted_idx": [0], "row_names": ["a"], "col_names": ["b"],
                                     "geoIndex": 0},
                     lambda k: k[-7:] == ["colsize", "extent", "visualmap_type", "map_range",
                                          "hierarchical_sorted_idx", "row_names", "col_names"]
                     and k.index("geoIndex") == k.index("coordinateSystem") - 1, id="heatmap-bookkeeping"),
        pytest.param(GraphSeries, {"color": "red", "nodes": [1], "links": [2], "coordinateSystem": "none"},
                     lambda k: between(k, "color", "animationEasingUpdate", "coordinateSystem")
                     and k.index("nodes") < k.index("links") < k.index("left"), id="graph-color-and-records"),
        pytest.param(Line3DSeries, {"grid3DIndex": 0, "color": "red", "data": DATA},
                     lambda k: k[-3:] == ["color", "grid3DIndex", "coordinateSystem"], id="line3d-index"),
        pytest.param(ParallelSeries, {"lineStyle": {}, "emphasis": {}, "smooth": True, "parallelIndex": 0},
                     lambda k: k[k.index("clip") + 1:k.index("clip") + 4] == ["lineStyle", "emphasis",
                                                                               "seriesLayoutBy"]
                     and k[k.index("animationEasingUpdate") + 1:k.index("coordinateSystem")]
                     == ["parallelIndex", "smooth"], id="parallel-given-keys"),
        pytest.param(RadarSeries, {"Indexnumber": 0, "label": {}, "blur": {}, "tooltip": {}},
                     lambda k: between(k, "Indexnumber", "tooltip", "symbol")
                     and k[k.index("clip") + 1:k.index("clip") + 4] == ["label", "blur", "seriesLayoutBy"]
                     and between(k, "tooltip", "animationEasingUpdate", "Indexnumber"), id="radar-given-keys"),
        pytest.param(ScatterSeries, {"data_dict": {"size": 2}, "large": True, "color": "red"},
                     lambda k: k[-3:] == ["data_dict", "is_text", "ignore_axis"]
                     and between(k, "color", "animationEasingUpdate", "coordinateSystem")
                     and between(k, "large", "symbolOffset", "largeThreshold"), id="scatter-own-keys"),
        pytest.param(Scatter3DSeries, {"coordinateSystem": "cartesian3D", "grid3DIndex": 0},
                     lambda k: k[-9:-6] == ["grid3DIndex", "blendMode", "coordinateSystem"], id="scatter3d-own"),
        pytest.param(Surface3DSeries, {"itemStyle": {}, "data": [[0, 0, 1]], "wireframe": {}},
                     lambda k: k.index("itemStyle") < k.index("data") < k.index("seriesLayoutBy") + 4
                     and k[-2:] == ["coordinateSystem", "wireframe"], id="surface-rewritten-keep-place"),
        pytest.param(WordcloudSeries, {"width": 10, "height": 20, "emphasis": {}, "data": [1]},
                     lambda k: k[k.index("bottom") + 1:k.index("keepAspect")] == ["width", "height"]
                     and between(k, "emphasis", "clip", "seriesLayoutBy")
                     and between(k, "data", "seriesLayoutBy", "animation"), id="wordcloud-sizes"),
    ],
)
def test_given_keys_take_their_places(cls, kwargs, check):
    assert check(keys_of(cls, **kwargs))


@pytest.mark.parametrize(
    "cls, count, first, last",
    [
        (LineSeries, 64, ["type_", "id_", "name_", "colorBy", "coordinateSystem", "xAxisIndex"],
         ["smoothMonotone", "color", "xlim", "ylim", "sorted_axis", "tooltip_trigger"]),
        (BarSeries, 68, ["type_", "id_", "name_", "color", "colorBy", "coordinateSystem", "xAxisIndex"],
         ["tooltip_type", "hist", "data_value"]),
        (BoxSeries, 52, ["type_", "id_", "name_", "colorBy", "coordinateSystem", "xAxisIndex"],
         ["tooltip", "hoverAnimation", "layout", "boxWidth", "x_value", "orient", "y_lim"]),
        (PictorialBarSeries, 51, ["type_", "id_", "name_", "colorBy", "coordinateSystem", "xAxisIndex"],
         ["tooltip", "hoverAnimation", "layout"]),
        (HeatmapSeries, 61, ["type_", "id_", "name_", "colorBy", "coordinateSystem"],
         ["hierarchical_sorted_idx", "row_names", "col_names", "visualmap_type"]),
        (GraphSeries, 75, ["type_", "id_", "name_", "colorBy", "coordinateSystem"], ["width", "height"]),
        (Line3DSeries, 13, ["type_", "id_", "name_", "coordinateSystem", "grid3DIndex", "lineStyle", "data"],
         ["animationDurationUpdate", "animationEasingUpdate", "color"]),
        (ParallelSeries, 27, ["type_", "id_", "name_", "colorBy", "coordinateSystem", "parallelIndex"],
         ["animationEasingUpdate", "animationDelayUpdate"]),
        (RadarSeries, 27, ["type_", "id_", "name_", "colorBy", "Indexnumber", "symbol"],
         ["universalTransition", "tooltip"]),
        (ScatterSeries, 61, ["type_", "id_", "name_", "colorBy", "coordinateSystem"],
         ["progressiveThreshold", "color", "data_dict", "is_text", "ignore_axis"]),
        (TreeSeries, 67, ["type_", "id_", "name_", "colorBy", "coordinateSystem"],
         ["expandAndCollapse", "initialTreeDepth", "leaves"]),
        (Scatter3DSeries, 60, ["type_", "id_", "name_", "colorBy", "coordinateSystem"],
         ["progressiveThreshold", "color"]),
        (Surface3DSeries, 20, ["type_", "id_", "name_", "coordinateSystem", "grid3DIndex"],
         ["animationDurationUpdate", "animationEasingUpdate"]),
        (WordcloudSeries, 62, ["colorBy", "coordinateSystem", "xAxisIndex"],
         ["textStyle", "emphasis", "data", "tooltip"]),
    ],
)
def test_signatures(cls, count, first, last):
    params = list(inspect.signature(cls).parameters)
    assert len(params) == count
    assert params[:len(first)] == first and params[-len(last):] == last


@pytest.mark.parametrize(
    "cls",
    [BoxSeries, PictorialBarSeries, HeatmapSeries, TreeSeries, WordcloudSeries, Surface3DSeries, ParallelSeries,
     RadarSeries],
)
def test_kinds_without_a_color_parameter_refuse_it(cls):
    with pytest.raises(TypeError, match="color"):
        cls(color="red")
    assert "color" not in cls().get_params()


def test_colour_reaches_the_base_attribute():
    for cls in (LineSeries, BarSeries, GraphSeries, Line3DSeries, ScatterSeries, Scatter3DSeries):
        assert cls(color="red").get_params()["color"] == "red"


def test_kinds_store_every_argument_unchanged_by_keyword_and_by_position():
    data = [[1, 2]]
    s = LineSeries("line", None, "n", "series", "polar", data=data, xlim=[0, 1])
    assert s.coordinateSystem == "polar" and s.data is data and s.xlim == [0, 1]
    assert BarSeries("bar", None, None, "red").color == "red"
    assert PictorialBarSeries(*(["pictorialBar"] + [None] * 12), "start").symbolPosition == "start"


def test_wordcloud_accepts_coordinate_system_without_keeping_it():
    s = WordcloudSeries(coordinateSystem="polar")
    assert "coordinateSystem" not in vars(s)


def test_list_defaults_are_fresh_per_series():
    a, b = LineSeries(), LineSeries()
    a.symbolOffset.append(5)
    assert b.symbolOffset == [0, 0]
    assert GraphSeries().symbolOffset == [0, 0]


def test_package_exports_in_order_and_modules():
    assert series_pkg.__all__ == [
        "ScatterSeries", "LineSeries", "BarSeries", "HeatmapSeries", "BoxSeries", "TreeSeries", "GraphSeries",
        "Scatter3DSeries", "Line3DSeries", "WordcloudSeries", "Surface3DSeries", "PictorialBarSeries",
        "ParallelSeries",
    ]
    for name in ("RadarSeries", "SeriesBase", "Property"):
        assert not hasattr(series_pkg, name)
    assert PictorialBarSeries.__module__ == "vistrel.plot.src.series.other_series"
    for name in series_pkg.__all__:
        cls = getattr(series_pkg, name)
        if cls is not PictorialBarSeries:
            assert cls.__module__ == "vistrel.plot.src.series." + name.lower()
        assert cls.__bases__ == (SeriesBase,)
        assert cls.get_params is SeriesBase.get_params


OWN_AXIS_AND_PROPERTY = {
    LineSeries: True, BarSeries: True, HeatmapSeries: True, GraphSeries: True, ScatterSeries: True,
    TreeSeries: True, BoxSeries: False, PictorialBarSeries: False, ParallelSeries: False, RadarSeries: False,
    Line3DSeries: False, Scatter3DSeries: False, Surface3DSeries: False, WordcloudSeries: False,
}


@pytest.mark.parametrize("cls, own_property", list(OWN_AXIS_AND_PROPERTY.items()))
def test_every_kind_has_its_own_axis_rule(cls, own_property):
    assert cls.get_axis is not SeriesBase.get_axis
    assert (cls.get_property is not SeriesBase.get_property) == own_property


def test_series_import_without_the_figure(fresh_python):
    out = fresh_python(
        """
        import sys
        import vistrel
        before = set(sys.modules)
        import vistrel.plot.src.series
        import vistrel.plot.src.series.radarseries
        print(sorted(m for m in set(sys.modules) - before if m.startswith("vistrel.") and ".src" not in m))
        """
    )
    assert out.strip() == "[]"
