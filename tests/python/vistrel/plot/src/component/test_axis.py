"""The axis, its parts (line, ticks, split lines and bands, labels, pointer)
and their styles."""
import inspect

import pytest

from vistrel.plot.src.component.axis import (
    AreaStyle, Axis, AxisLabel, AxisLine, AxisPointer, AxisPointerLabel, AxisTick, LineStyle, NameTextStyle,
    ShadowStyle, SplitArea, SplitLine,
)
from vistrel.plot.src.component.axis.component import MinorSplitLine, MinorTick

RENAME = {"min_": "min", "max_": "max", "type_": "type", "name_": "name"}
STYLE_TAIL = ["fontStyle", "fontWeight", "fontFamily", "fontSize", "backgroundColor", "borderType", "shadowColor",
              "textBorderType", "textShadowColor", "overflow", "ellipsis"]

SIGNATURES = {
    Axis: "show data type_ position name_ gridIndex nameLocation nameTextStyle nameGap nameRotate inverse "
          "boundaryGap min_ max_ scale splitNumber minInterval maxInterval interval logBase silent triggerEvent "
          "zlevel z axisLine axisTick minorTick axisLabel splitLine minorSplitLine splitArea textStyle "
          "axisPointer dimension ignored",
    NameTextStyle: "color fontStyle fontWeight fontFamily fontSize align verticalAlign lineHeight backgroundColor "
                   "borderColor borderWidth borderType borderDashOffset borderRadius padding shadowColor shadowBlur "
                   "shadowOffsetX shadowOffsetY width height textBorderColor textBorderWidth textBorderType "
                   "textBorderDashOffset textShadowColor textShadowBlur textShadowOffsetX textShadowOffsetY "
                   "overflow ellipsis",
    LineStyle: "color width type dashOffset cap join miterLimit shadowBlur shadowColor shadowOffsetX shadowOffsetY "
               "opacity",
    AreaStyle: "color shadowBlur shadowColor shadowOffsetX shadowOffsetY opacity",
    ShadowStyle: "color shadowBlur shadowColor shadowOffsetX shadowOffsetY opacity",
    AxisLine: "show onZero onZeroAxisIndex symbol symbolSize symbolOffset lineStyle",
    AxisTick: "show alignWithLabel interval inside length lineStyle",
    MinorTick: "show splitNumber length lineStyle",
    SplitLine: "show interval lineStyle",
    MinorSplitLine: "show lineStyle",
    SplitArea: "show interval areaStyle",
    AxisLabel: "show interval inside rotate margin formatter formatter_func showMinLabel showMaxLabel hideOverlap "
               "color fontStyle fontWeight fontFamily fontsize align verticalAlign lineHeight backgroundColor "
               "borderColor borderWidth borderType borderDashOffset borderRadius padding shadowColor shadowBlur "
               "shadowOffsetX shadowOffsetY width height textBorderColor textBorderWidth textBorderType "
               "textBorderDashOffset textShadowColor textShadowBlur textShadowOffsetX textShadowOffsetY overflow "
               "ellipsis",
    AxisPointerLabel: "show precision margin formatter color fontStyle fontWeight fontFamily fontsize lineHeight "
                      "backgroundColor borderColor borderWidth padding shadowColor shadowBlur shadowOffsetX "
                      "shadowOffsetY width height textBorderColor textBorderWidth textBorderType "
                      "textBorderDashOffset textShadowColor textShadowBlur textShadowOffsetX textShadowOffsetY "
                      "overflow ellipsis",
    AxisPointer: "show type_ snap z label lineStyle shadowStyle value status",
}

DEFAULTS = {
    Axis: {"show": True, "type": "category", "position": "bottom", "name": "", "nameLocation": "center",
           "nameGap": 30, "splitNumber": 5, "logBase": 10, "dimension": "2d", "ignored": False,
           "changed_name_key": RENAME},
    NameTextStyle: {"color": "#747475", "fontStyle": "normal", "fontWeight": "normal", "fontFamily": "sans-serif",
                    "fontSize": 12, "backgroundColor": "", "borderType": "solid", "shadowColor": "transparent",
                    "textBorderType": "solid", "textShadowColor": "transparent", "overflow": "none",
                    "ellipsis": "..."},
    LineStyle: {"color": "#333", "width": 1, "type": "solid", "cap": "butt", "join": "bevel", "miterLimit": 10},
    AreaStyle: {"color": ["rgba(250,250,250,0.3)", "rgba(200,200,200,0.3)"]},
    ShadowStyle: {"color": "rgba(150,150,150,0.3)"},
    AxisLine: {"show": True, "onZero": True, "symbol": "none", "symbolSize": [10, 15], "symbolOffset": [0, 0]},
    AxisTick: {"show": True, "interval": "auto", "length": 5},
    MinorTick: {"splitNumber": 5, "length": 3},
    SplitLine: {"show": True, "interval": "auto"},
    MinorSplitLine: {},
    SplitArea: {"interval": "auto"},
    AxisLabel: dict(zip(["show", "interval", "margin"] + STYLE_TAIL,
                        [True, "auto", 8, "normal", "normal", "sans-serif", 12, "transparent", "solid",
                         "transparent", "solid", "transparent", "none", "..."])),
    AxisPointerLabel: dict(zip(["precision", "margin"] + STYLE_TAIL,
                               ["auto", 3, "normal", "normal", "sans-serif", 12, "transparent", "solid",
                                "transparent", "solid", "transparent", "none", "..."])),
    AxisPointer: {"show": True, "type": "line"},
}


def items(d):
    return list(d.items())


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_signature_and_default_emission(cls):
    assert list(inspect.signature(cls).parameters) == SIGNATURES[cls].split()
    assert items(cls().get_params()) == items(DEFAULTS[cls])


def test_declared_annotations():
    params = inspect.signature(AxisLabel).parameters
    assert params["showMinLabel"].annotation == "bool" and params["fontStyle"].annotation == "str"


# (constructor call, expected emitted pairs in order, or a predicate on the output)
AXIS_CASES = [
    (lambda: Axis(gridIndex=1),
     lambda o: list(o)[-4:] == ["dimension", "gridIndex", "ignored", "changed_name_key"] and o["gridIndex"] == 1),
    (lambda: Axis(dimension="3d", gridIndex=0),
     lambda o: list(o)[-4:] == ["dimension", "grid3DIndex", "ignored", "changed_name_key"] and "gridIndex" not in o),
    (lambda: Axis(dimension="polar", gridIndex=2),
     lambda o: o["dimension"] == "polar" and "gridIndex" not in o and "grid3DIndex" not in o),
    (lambda: Axis(min_=0, max_=10, inverse=False),
     lambda o: (o["min"], o["max"], o["inverse"]) == (0, 10, False) and "min_" not in o
     and list(o).index("min") == list(o).index("boundaryGap" if "boundaryGap" in o else "inverse") + 1),
    (lambda: Axis(type_="value", name_="x"),
     lambda o: list(o)[:4] == ["show", "type", "position", "name"] and o["type"] == "value" and o["name"] == "x"),
    (lambda: Axis(ignored=True), lambda o: o["ignored"] is True and len(o) == 11),
    (lambda: Axis(nameTextStyle=NameTextStyle(fontSize=9), axisLine={"show": False}),
     lambda o: o["nameTextStyle"]["fontSize"] == 9 and o["axisLine"] == {"show": False}),
    (lambda: Axis(axisTick=AxisTick(lineStyle=LineStyle(width=2)), axisLabel=AxisLabel(rotate=45)),
     lambda o: o["axisTick"]["lineStyle"]["width"] == 2 and o["axisLabel"]["rotate"] == 45),
    (lambda: Axis(False, ["a", "b"], "category", "top"),
     lambda o: o["show"] is False and o["data"] == ["a", "b"] and o["position"] == "top"),
]


@pytest.mark.parametrize("make, check", AXIS_CASES)
def test_axis_emission(make, check):
    assert check(make().get_params())


def test_axis_set_params_updates_in_place():
    axis = Axis(min_=1, max_=5, name_="old")
    order = list(axis.get_params())
    axis.set_params(min_=None, name_="new")
    out = axis.get_params()
    assert "min" not in out and out["name"] == "new"
    assert [k for k in order if k != "min"] == list(out)
    axis.set_params(brandNew=3, type="value")
    out = axis.get_params()
    assert list(out)[-2:] == ["changed_name_key", "brandNew"]
    assert "type" in vars(axis) and vars(axis)["type_"] == "category"
    assert axis.set_params() is None
    with pytest.raises(TypeError):
        axis.set_params({"min_": 1})


def test_axis_dimension_is_not_applied_again():
    axis = Axis(gridIndex=1)
    axis.set_params(dimension="3d")
    assert axis.get_params()["gridIndex"] == 1 and "grid3DIndex" not in axis.get_params()
    axis3 = Axis(dimension="3d", gridIndex=0)
    axis3.set_params(gridIndex=4)
    out = axis3.get_params()
    assert out["grid3DIndex"] == 0 and list(out)[-1] == "gridIndex" and out["gridIndex"] == 4


def test_axis_entries_are_attributes_under_parameter_names():
    axis = Axis(min_=2, type_="value", gridIndex=3, axisTick=AxisTick())
    assert (axis.min_, axis.type_, axis.gridIndex, axis.name_) == (2, "value", 3, "")
    axis.gridIndex = 0
    axis.axisTick.show = False
    axis.max_ = 9
    out = axis.get_params()
    assert out["gridIndex"] == 0 and out["axisTick"]["show"] is False and out["max"] == 9


STYLE_CASES = [
    (NameTextStyle, {"color": None}, lambda o: "color" not in o and list(o)[0] == "fontStyle"),
    (LineStyle, {"opacity": 0, "type": "dashed"}, lambda o: o["opacity"] == 0 and o["type"] == "dashed"),
    (AreaStyle, {"color": None}, lambda o: o == {}),
    (ShadowStyle, {"opacity": 0.5}, lambda o: o == {"color": "rgba(150,150,150,0.3)", "opacity": 0.5}),
    (NameTextStyle, {"shadowBlur": 1, "shadowColor": "red"},
     lambda o: list(o).index("shadowColor") < list(o).index("shadowBlur")),
    (AreaStyle, {"shadowColor": "red", "shadowBlur": 1},
     lambda o: list(o) == ["color", "shadowBlur", "shadowColor"]),
]


@pytest.mark.parametrize("cls, kwargs, check", STYLE_CASES)
def test_style_emission(cls, kwargs, check):
    assert check(cls(**kwargs).get_params())


PART_CASES = [
    (SplitArea, {"show": False}, {"show": False, "interval": "auto"}),
    (SplitLine, {"interval": None}, {"show": True}),
    (MinorTick, {"show": True, "lineStyle": LineStyle(color="red")},
     {"show": True, "splitNumber": 5, "length": 3,
      "lineStyle": {**DEFAULTS[LineStyle], "color": "red"}}),
    (SplitArea, {"areaStyle": AreaStyle(opacity=0)},
     {"interval": "auto", "areaStyle": {"color": ["rgba(250,250,250,0.3)", "rgba(200,200,200,0.3)"],
                                        "opacity": 0}}),
    (AxisTick, {"alignWithLabel": True}, {"show": True, "alignWithLabel": True, "interval": "auto", "length": 5}),
    # A plain dictionary in the style slot is emitted as it is.
    (AxisLine, {"lineStyle": {"color": "#000"}}, {**DEFAULTS[AxisLine], "lineStyle": {"color": "#000"}}),
    (SplitLine, {"lineStyle": {}}, {"show": True, "interval": "auto", "lineStyle": {}}),
]


@pytest.mark.parametrize("cls, kwargs, expected", PART_CASES)
def test_part_emission(cls, kwargs, expected):
    assert items(cls(**kwargs).get_params()) == items(expected)


def test_nested_style_keeps_the_component_and_only_named_entries_expand():
    ls = LineStyle(width=3)
    tick = AxisTick(lineStyle=ls, inside=LineStyle())
    first = tick.get_params()
    assert first == tick.get_params() and tick.lineStyle is ls
    assert first["lineStyle"] == ls.get_params() and first["lineStyle"] is not ls.get_params()
    assert isinstance(first["inside"], LineStyle)  # not a named entry: emitted as it is


@pytest.mark.parametrize("value", ["dashed", 3, ["a"]], ids=repr)
def test_nested_style_rejects_other_values_with_a_clear_error(value):
    with pytest.raises(TypeError, match=r"AxisLine\.lineStyle holds a .*give it a LineStyle component, a plain dict"):
        AxisLine(lineStyle=value).get_params()
    with pytest.raises(TypeError, match=r"AxisPointer\.label .*AxisPointerLabel component"):
        AxisPointer(label=value).get_params()


LABEL_CASES = [
    (lambda: AxisLabel(fontsize=14), lambda o: o["fontSize"] == 14 and "fontsize" not in o),
    (lambda: AxisLabel(showMinLabel=False, rotate=None), lambda o: o["showMinLabel"] is False and "rotate" not in o),
    (lambda: AxisLabel(formatter_func="fmt", color="red"),
     lambda o: list(o)[:5] == ["show", "interval", "margin", "formatter_func", "color"]),
    # By position: the 15th argument is the font size, the 11th the colour.
    (lambda: AxisLabel(False, "auto", None, 30, 8, None, None, None, None, None, "blue", "italic", "bold",
                       "serif", 20),
     lambda o: (o["show"], o["rotate"], o["color"], o["fontStyle"], o["fontSize"]) == (False, 30, "blue",
                                                                                      "italic", 20)),
    (lambda: AxisPointerLabel(show=True, fontsize=9, color="red"),
     lambda o: list(o)[:4] == ["show", "precision", "margin", "color"] and o["fontSize"] == 9),
    (lambda: AxisPointerLabel(None, 2, 4, "{value}", "red"),
     lambda o: (o["precision"], o["margin"], o["formatter"], o["color"]) == (2, 4, "{value}", "red")),
    (lambda: AxisPointer(type_="shadow"), lambda o: o == {"show": True, "type": "shadow"}),
    (lambda: AxisPointer(snap=True, shadowStyle=ShadowStyle()),
     lambda o: list(o) == ["show", "type", "snap", "shadowStyle"] and o["shadowStyle"] == DEFAULTS[ShadowStyle]),
]


@pytest.mark.parametrize("make, check", LABEL_CASES)
def test_label_and_pointer_emission(make, check):
    assert check(make().get_params())


def test_pointer_label_style_order_and_fixed_base_fields():
    keys = list(vars(AxisPointerLabel()))
    assert keys[:4] == ["show", "precision", "margin", "formatter"]
    assert keys[4:19] == ["color", "fontStyle", "fontWeight", "fontFamily", "fontSize", "align", "verticalAlign",
                          "lineHeight", "backgroundColor", "borderColor", "borderWidth", "borderType",
                          "borderDashOffset", "borderRadius", "padding"]
    with pytest.raises(TypeError, match="unexpected keyword"):
        AxisPointerLabel(borderType="dashed")
    label = AxisPointerLabel()
    label.borderRadius = 4
    assert label.get_params()["borderRadius"] == 4


def test_pointer_keeps_its_label_component():
    label = AxisPointerLabel(precision=1)
    pointer = AxisPointer(label=label)
    out = pointer.get_params()
    assert out == pointer.get_params() and out["label"] == label.get_params() and pointer.label is label


def test_label_defaults_replace_the_name_style_ones():
    assert "color" not in AxisLabel().get_params()
    assert AxisLabel().get_params()["backgroundColor"] == "transparent"
    assert isinstance(AxisLabel(), NameTextStyle)
