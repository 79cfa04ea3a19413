"""Grids, data zooms, visual maps, animation, event and figure size."""
import inspect

import pytest

from vistrel.plot.src.component import (
    Animation, ContinuousVisualMap, DatazoomInside, DatazoomSlider, Event, Figsize, Grid, Grid3D,
    PiecewiseVisualMap,
)
from vistrel.plot.src.component.axis import AxisLine, AxisPointer

PALETTE = ["#bf444c", "#d88273", "#f6efa6"]
ZOOM_CORE = ("disabled xAxisIndex yAxisIndex radiusAxisIndex angleAxisIndex filterMode start end startValue "
             "endValue minSpan minValueSpan maxSpan maxValueSpan orient zoomLock throttle rangeMode")

SIGNATURES = {
    Grid: "id_ show zlevel z left top right bottom width height containLabel backgroundColor borderColor "
          "borderWidth shadowBlur shadowColor shadowOffsetX shadowOffsetY tooltip",
    Grid3D: "show boxWidth boxHeight boxDepth axisLine axisTick axisLabel splitLine splitArea axisPointer "
            "environment light postEffect temporalSuperSampling viewControl zlevel left top right bottom width "
            "height",
    DatazoomInside: "type_ " + ZOOM_CORE + " zoomOnMouseWheel moveOnMouseMove moveOnMouseWheel "
                    "preventDefaultMouseMove",
    DatazoomSlider: "id_ show type_ " + ZOOM_CORE + " backgroundColor dataBackground fillerColor borderColor "
                    "handleIcon handleSize handleStyle moveHandleIcon moveHandleSize moveHandleStyle "
                    "labelPrecision labelFormatter showDetail showDataShadow realtime textStyle zlevel z left top "
                    "right bottom width height brushSelect brushStyle",
    ContinuousVisualMap: "type_ id_ show color left top right bottom min_ max_ range_ calculable realtime inverse "
                         "precision itemWidth itemHeight align text textGap dimension hoverLink inRange outOfRange "
                         "controller zlevel z padding backgroundColor borderColor borderWidth textStyle handleIcon "
                         "handleStyle indicatorSize indicatorStyle orient",
    PiecewiseVisualMap: "type_ id_ splitNumber pieces categories min_ max_ minOpen maxOpen selectedMode inverse "
                        "precision itemWidth itemHeight align text textGap showLabel itemGap itemSymbol show "
                        "dimension seriesIndex hoverLink inRange outOfRange controller zlevel z color left top "
                        "right bottom orient padding backgroundColor borderColor borderWidth textStyle formatter",
    Animation: "animation animationThreshold animationDuration animationEasing animationDelay "
               "animationDurationUpdate animationEasingUpdate animationDelayUpdate duration easing",
    Event: "type_ task plot_type event_id link_id",
    Figsize: "width height",
}

DEFAULTS = {
    Grid: {"show": True, "width": "auto", "height": "auto", "z": 2, "left": "5%", "top": "10%", "right": "5%",
           "bottom": "5%", "borderColor": "#ccc", "borderWidth": 1, "containLabel": True,
           "backgroundColor": "transparent", "changed_name_key": {"id_": "id"}},
    Grid3D: {"show": True, "width": "auto", "height": "auto", "zlevel": -10, "left": "10%", "top": "10%",
             "right": "10%", "bottom": "auto", "boxWidth": 100, "boxHeight": 100, "boxDepth": 100,
             "environment": "auto", "changed_name_key": {}},
    DatazoomInside: {"type": "inside", "filterMode": "filter", "end": 100, "throttle": 100,
                     "zoomOnMouseWheel": True, "moveOnMouseMove": True, "preventDefaultMouseMove": True,
                     "changed_name_key": {"type_": "type"}},
    DatazoomSlider: {"type": "slider", "filterMode": "filter", "end": 100, "throttle": 100, "show": True,
                     "borderColor": "#ddd", "handleSize": "100%", "moveHandleSize": 7, "labelPrecision": "auto",
                     "showDetail": True, "showDataShadow": "auto", "realtime": True, "z": 2, "brushSelect": True},
    ContinuousVisualMap: {"show": True, "type": "continuous", "color": PALETTE, "left": "auto", "top": "auto",
                          "right": "auto", "bottom": "auto", "calculable": True, "realtime": True, "itemWidth": 20,
                          "itemHeight": 140, "align": "auto", "textGap": 10, "hoverLink": True, "z": 4,
                          "padding": 0, "backgroundColor": "rgba(0,0,0,0)", "borderColor": "#ccc",
                          "indicatorSize": "50%", "orient": "vertical",
                          "changed_name_key": {"id_": "id", "type_": "type", "min_": "min", "max_": "max",
                                               "range_": "range"}},
    PiecewiseVisualMap: {"show": True, "type": "piecewise", "color": PALETTE, "left": "auto", "top": "auto",
                         "right": "auto", "bottom": "auto", "splitNumber": 5, "itemWidth": 20, "itemHeight": 14,
                         "align": "auto", "textGap": 10, "hoverLink": True, "z": 4, "padding": 5,
                         "backgroundColor": "rgba(0,0,0,0)", "borderColor": "#ccc", "selectedMode": "multiple",
                         "orient": "vertical", "itemGap": 10, "itemSymbol": "roundRect",
                         "changed_name_key": {"id_": "id", "type_": "type", "min_": "min", "max_": "max"}},
    Animation: {"animation": True, "animationThreshold": 2000, "animationDuration": 1000,
                "animationEasing": "cubicOut", "animationDelay": 0, "animationDurationUpdate": 300,
                "animationEasingUpdate": "cubicOut", "animationDelayUpdate": 0,
                "stateAnimation": {"duration": 300, "easing": "cubicOut"}},
    Event: {},
    Figsize: {"height": 600, "width": 800},
}


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_signature_and_default_emission(cls):
    assert list(inspect.signature(cls).parameters) == SIGNATURES[cls].split()
    out = cls().get_params()
    assert list(out.items()) == list(DEFAULTS[cls].items())
    for k, v in out.items():
        if isinstance(v, dict):
            assert list(v.items()) == list(DEFAULTS[cls][k].items())


def keys(o):
    return list(o)


CASES = [
    # grid
    (lambda: Grid(id_="g"), lambda o: keys(o)[0] == "id" and "id_" not in o),
    (lambda: Grid(left=None, containLabel=False, borderWidth=0),
     lambda o: "left" not in o and o["containLabel"] is False and o["borderWidth"] == 0),
    (lambda: Grid(tooltip=AxisPointer()), lambda o: o["tooltip"] == {"show": True, "type": "line"}),
    (lambda: Grid3D(axisLine=AxisLine(show=False), axisTick={"show": False}, light={"main": 1}),
     lambda o: o["axisLine"]["show"] is False and o["axisTick"] == {"show": False}
     and keys(o).index("light") < keys(o).index("environment")),
    (lambda: Grid3D(viewControl={"alpha": 45, "beta": 45, "maxAlpha": 360, "distance": 250}, left="5%",
                    right="5%", bottom="5%"),
     lambda o: keys(o)[-2:] == ["viewControl", "changed_name_key"] and o["bottom"] == "5%"),
    # data zoom
    (lambda: DatazoomInside(disabled=True, orient="vertical"),
     lambda o: o["disabled"] is True and keys(o).index("orient") == keys(o).index("end") + 1
     and keys(o).index("throttle") == keys(o).index("orient") + 1),
    (lambda: DatazoomInside(disabled=False), lambda o: keys(o)[:2] == ["type", "disabled"]),
    (lambda: DatazoomSlider(show=True, orient="vertical", left="1%"),
     lambda o: keys(o).index("orient") == keys(o).index("end") + 1 and keys(o).index("left") == keys(o).index("z") + 1),
    (lambda: DatazoomSlider(id_="s"),
     lambda o: keys(o).index("id") == keys(o).index("throttle") + 1 and keys(o).index("show") == keys(o).index("id") + 1),
    (lambda: DatazoomSlider(show=False), lambda o: o["show"] is False and "changed_name_key" not in o),
    (lambda: DatazoomSlider(None, True, "slider", None, 0), lambda o: o["xAxisIndex"] == 0),
    # visual maps
    (lambda: ContinuousVisualMap(min_=0, max_=1, range_=[0, 1]),
     lambda o: keys(o)[6:10] == ["bottom", "min", "max", "range"]
     and not any(k.endswith("_") for k in o)),
    (lambda: PiecewiseVisualMap(min_=0, max_=9),
     lambda o: keys(o)[6:9] == ["bottom", "min", "max"] and not any(k.endswith("_") for k in o)),
    (lambda: ContinuousVisualMap(calculable=False, padding=0),
     lambda o: o["calculable"] is False and o["padding"] == 0),
    (lambda: ContinuousVisualMap(textStyle={"fontSize": 12, "width": 35, "overflow": "none", "ellipsis": ".."},
                                 text=["title"], id_="v"),
     lambda o: keys(o)[:3] == ["show", "type", "id"] and o["textStyle"]["ellipsis"] == ".." and o["text"] == ["title"]),
    (lambda: PiecewiseVisualMap(formatter="{value}", seriesIndex=0),
     lambda o: keys(o)[-3:] == ["seriesIndex", "formatter", "changed_name_key"]),
    # animation, event, size
    (lambda: Animation(animation=False), lambda o: o["animation"] is False),
    (lambda: Animation(animationDelay=None), lambda o: "animationDelay" not in o and len(o) == 8),
    (lambda: Animation(duration=None), lambda o: o["stateAnimation"] == {"duration": None, "easing": "cubicOut"}),
    (lambda: Event(link_id="l", type_="click", task="singleselect"),
     lambda o: keys(o) == ["type_", "task", "link_id"]),
    (lambda: Figsize(4.5, 3), lambda o: keys(o) == ["height", "width"] and o == {"height": 300, "width": 450.0}),
    (lambda: Figsize("100%", 4), lambda o: o == {"height": 400, "width": "100%"}),
    (lambda: Figsize(0, 0), lambda o: o == {"height": 0, "width": 0}),
    (lambda: Figsize(8, 6), lambda o: isinstance(o["height"], int) and isinstance(o["width"], int)),
]


@pytest.mark.parametrize("make, check", CASES)
def test_emission(make, check):
    assert check(make().get_params())


@pytest.mark.parametrize("cls, kwarg", [(PiecewiseVisualMap, "range_"), (PiecewiseVisualMap, "calculable"),
                                        (ContinuousVisualMap, "splitNumber"), (Grid3D, "backgroundColor"),
                                        (AxisLine, "interval")])
def test_keywords_outside_the_table_are_rejected(cls, kwarg):
    with pytest.raises(TypeError, match="unexpected keyword"):
        cls(**{kwarg: 1})


def test_figsize_rejects_what_is_neither_a_number_nor_a_string():
    with pytest.raises(TypeError, match=r"Figsize width must be a number of figure units .* got a NoneType") as info:
        Figsize(None, 6)
    assert isinstance(info.value.__cause__, TypeError)


def test_updates_by_key():
    vm = ContinuousVisualMap()
    order = keys(vm.get_params())
    vm.min = 3          # the entry that the map translates "min_" to
    vm.itemHeight = 200
    out = vm.get_params()
    assert out["min"] == 3 and out["itemHeight"] == 200
    assert keys(out) == [k for k in vars(vm) if getattr(vm, k) is not None]
    assert keys(out).index("min") == order.index("bottom") + 1
    grid = Grid()
    grid.viewControl = {"alpha": 1}
    assert keys(grid.get_params())[-2:] == ["changed_name_key", "viewControl"]
    ev = Event()
    ev.event_id = "42"
    ev.type_ = "click"
    assert keys(ev.get_params()) == ["type_", "event_id"]
    anim = Animation()
    anim.animation = False
    assert keys(anim.get_params()) == keys(DEFAULTS[Animation]) and anim.get_params()["animation"] is False
