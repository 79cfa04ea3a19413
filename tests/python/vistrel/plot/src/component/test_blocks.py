"""Title and text styles, legend, tooltip, toolbox and brush."""
import inspect

import pytest

from vistrel.plot.src.component import Brush, Legend, SubTextStyle, TextStyle, Title, Toolbox, Tooltip
from vistrel.plot.src.component.axis import AxisPointer, LineStyle

ID_MAP = {"id_": "id"}

SIGNATURES = {
    Title: "id_ show text link target textStyle subtext sublink subtarget subtextStyle textAlign textVerticalAlign "
           "triggerEvent padding itemGap zlevel z left top right bottom backgroundColor borderColor borderWidth "
           "borderRadius shadowBlur shadowColor shadowOffsetX shadowOffsetY",
    TextStyle: "color fontStyle fontWeight fontFamily fontSize lineHeight width height textBorderColor "
               "textBorderWidth textBorderType textBorderDashOffset textShadowColor textShadowBlur "
               "textShadowOffsetX textShadowOffsetY overflow ellipsis",
    SubTextStyle: "color fontStyle fontWeight fontFamily fontSize align verticalAlign lineHeight width height "
                  "textBorderColor textBorderWidth textBorderType textBorderDashOffset textShadowColor "
                  "textShadowBlur textShadowOffsetX textShadowOffsetY overflow ellipsis",
    Legend: "show type_ data zlevel z left top right bottom width height orient align padding itemGap itemWidth "
            "itemHeight itemStyle lineStyle symbolRotate formatter selectedMode inactiveColor inactiveBorderColor "
            "inactiveBorderWidth selected textStyle tooltip icon borderColor borderWidth borderRadius shadowBlur "
            "shadowColor shadowOffsetX shadowOffsetY scrollDataIndex pageButtonItemGap pageButtonGap "
            "pageButtonPosition pageFormatter pageIcons pageIconColor pageIconInactiveColor pageIconSize "
            "pageTextStyle animationDurationUpdate emphasis selectorLabel selectorItemGap selectorButtonGap",
    Tooltip: "show custom_tooltip trigger axisPointer showContent alwaysShowContent triggerOn showDelay hideDelay "
             "enterable renderMode confine appendToBody className transitionDuration position formatter "
             "valueFormatter precision borderColor borderWidth padding textStyle extraCssText order",
    Toolbox: "id_ show orient itemSize itemGap showTitle feature iconStyle emphasis zlevel z left top right bottom "
             "width height tooltip popup",
    Brush: "id_ toolbox brushLink seriesIndex geoIndex xAxisIndex yAxisIndex brushType brushMode transformable "
           "brushStyle throttleType throttleDelay removeOnClick inBrush outOfBrush z",
}

TEXT_TAIL = {"textBorderType": "solid", "textShadowColor": "transparent", "overflow": "none", "ellipsis": "..."}

DEFAULTS = {
    Title: {"show": True, "text": "", "link": "", "target": "blank", "subtext": "", "sublink": "",
            "subtarget": "blank", "textAlign": "auto", "textVerticalAlign": "auto", "padding": 0, "itemGap": 10,
            "z": 2, "left": "auto", "top": "auto", "right": "auto", "bottom": "auto",
            "backgroundColor": "transparent", "borderColor": "#ccc", "changed_name_key": ID_MAP},
    TextStyle: {"color": "#333", "fontStyle": "normal", "fontWeight": "bolder", "fontFamily": "sans-serif",
                "fontSize": 18, **TEXT_TAIL},
    SubTextStyle: {"color": "#aaa", "fontStyle": "normal", "fontWeight": "normal", "fontFamily": "sans-serif",
                   "fontSize": 12, **TEXT_TAIL},
    Legend: {"show": True, "type": "plain", "width": "auto", "height": "auto", "orient": "horizontal",
             "align": "auto", "itemWidth": 25, "itemHeight": 14, "symbolRotate": "inherit", "selectedMode": True,
             "padding": 5, "itemGap": 10, "z": 4, "left": "auto", "top": "auto", "right": "auto", "bottom": "auto",
             "borderColor": "#ccc", "borderWidth": 1, "inactiveColor": "#ccc", "inactiveBorderColor": "#ccc",
             "inactiveBorderWidth": "auto", "pageButtonItemGap": 5, "pageButtonPosition": "end",
             "pageFormatter": "{current}/{total}", "pageIconColor": "#2f4554", "pageIconInactiveColor": "#aaa",
             "pageIconSize": 15, "animationDurationUpdate": 800, "selectorItemGap": 7, "selectorButtonGap": 10},
    Tooltip: {"show": True, "custom_tooltip": False, "trigger": "item", "showContent": True,
              "triggerOn": "mousemove|click", "hideDelay": 100, "enterable": True, "renderMode": "html",
              "confine": True, "transitionDuration": 0.4, "borderColor": "#333", "padding": 5, "order": "seriesAsc"},
    Toolbox: {"show": True, "orient": "horizontal", "itemSize": 15, "itemGap": 8, "showTitle": True, "z": 2,
              "left": "auto", "top": "auto", "right": "auto", "bottom": "auto", "width": "auto", "height": "auto",
              "popup": True, "changed_name_key": ID_MAP},
    Brush: {"toolbox": ["rect", "polygon", "keep", "clear"], "seriesIndex": "all", "brushType": "rect",
            "brushMode": "single", "transformable": True, "throttleType": "fixRate", "throttleDelay": 0,
            "removeOnClick": True, "z": 10000, "changed_name_key": ID_MAP},
}


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_signature_and_default_emission(cls):
    assert list(inspect.signature(cls).parameters) == SIGNATURES[cls].split()
    assert list(cls().get_params().items()) == list(DEFAULTS[cls].items())


def keys(o):
    return list(o)


CASES = [
    # title
    (lambda: Title(id_="t1"), lambda o: keys(o)[:2] == ["id", "show"] and o["id"] == "t1" and "id_" not in o),
    (lambda: Title(show=False, text=""), lambda o: o["show"] is False and o["text"] == ""),
    (lambda: Title(textStyle=TextStyle(fontSize=15, color=None)),
     lambda o: keys(o["textStyle"]) == ["fontStyle", "fontWeight", "fontFamily", "fontSize", *TEXT_TAIL]
     and o["textStyle"]["fontSize"] == 15),
    (lambda: Title(subtextStyle={"color": "red"}),
     lambda o: o["subtextStyle"] == {"color": "red"} and keys(o).index("subtextStyle") == keys(o).index("subtarget") + 1),
    (lambda: SubTextStyle(align="left"), lambda o: keys(o).index("align") == keys(o).index("fontSize") + 1),
    (lambda: Title(None, True, "Main", "", "self"), lambda o: o["text"] == "Main" and o["target"] == "self"),
    # legend
    (lambda: Legend(type_=None), lambda o: "type" not in o and len(o) == 30),
    (lambda: Legend(selected={}, show=False), lambda o: o["selected"] == {} and o["show"] is False),
    (lambda: Legend(textStyle=TextStyle(fontSize=9), tooltip={"show": True}),
     lambda o: o["textStyle"]["fontSize"] == 9 and o["tooltip"] == {"show": True}
     and keys(o).index("tooltip") == keys(o).index("textStyle") + 1),
    (lambda: Legend(type_="scroll", data=["a"]), lambda o: keys(o)[:3] == ["show", "data", "type"]),
    # tooltip
    (lambda: Tooltip(trigger="axis", precision=2),
     lambda o: keys(o)[2] == "trigger" and o["trigger"] == "axis"
     and keys(o).index("precision") == keys(o).index("transitionDuration") + 1
     and keys(o).index("borderColor") == keys(o).index("precision") + 1),
    (lambda: Tooltip(custom_tooltip=None), lambda o: "custom_tooltip" not in o),
    (lambda: Tooltip(formatter="{b}", axisPointer=AxisPointer(type_="shadow")),
     lambda o: keys(o)[3] == "axisPointer" and o["axisPointer"] == {"show": True, "type": "shadow"}),
    (lambda: Tooltip(textStyle={"fontSize": 10}), lambda o: o["textStyle"] == {"fontSize": 10}),
    # toolbox
    (lambda: Toolbox(feature={"dataZoom": {}, "saveAsImage": {}}),
     lambda o: keys(o)[5] == "feature" and list(o["feature"].items()) == [("dataZoom", {}), ("saveAsImage", {})]),
    (lambda: Toolbox(feature={"dataView": {"readOnly": "false"}}),
     lambda o: o["feature"]["dataView"]["readOnly"] == "false"),
    (lambda: Toolbox(popup=False), lambda o: o["popup"] is False),
    (lambda: Toolbox(popup=None), lambda o: "popup" not in o),
    (lambda: Toolbox(id_="tb"), lambda o: keys(o)[0] == "id"),
    # brush
    (lambda: Brush(brushStyle={"borderWidth": 1, "borderColor": "Black"}),
     lambda o: keys(o).index("brushStyle") == keys(o).index("transformable") + 1),
    (lambda: Brush(id_="b"), lambda o: keys(o)[0] == "id" and o["id"] == "b"),
    (lambda: Brush(toolbox=None, seriesIndex=None), lambda o: "toolbox" not in o and "seriesIndex" not in o),
    (lambda: Brush(throttleDelay=0, transformable=False),
     lambda o: o["throttleDelay"] == 0 and o["transformable"] is False),
]


@pytest.mark.parametrize("make, check", CASES)
def test_emission(make, check):
    assert check(make().get_params())


@pytest.mark.parametrize(
    "obj, key, value",
    [(Title(text="a"), "text", "b"), (Tooltip(), "trigger", "axis"), (Toolbox(), "right", "1%"),
     (Legend(), "selected", {"s1": False}), (Brush(), "brushType", "lineX")],
    ids=lambda x: type(x).__name__ if not isinstance(x, (str, dict)) else None,
)
def test_setter_writes_keep_the_order(obj, key, value):
    before = keys(obj.get_params())
    setattr(obj, key, value)
    out = obj.get_params()
    assert out[key] == value
    expected = before if key in before else [k for k in vars(obj) if getattr(obj, k) is not None]
    assert keys(out) == expected


def test_title_extra_entry_goes_after_the_rename_map():
    title = Title()
    title.triggerEvent = True
    title.subtitleFont = 3
    out = title.get_params()
    assert keys(out)[-2:] == ["changed_name_key", "subtitleFont"]
    assert out["triggerEvent"] is True and keys(out).index("triggerEvent") == keys(out).index("textVerticalAlign") + 1


def test_attributes_read_and_write():
    title = Title(left="10%")
    assert title.left == "10%" and title.id is None and title.changed_name_key == ID_MAP
    title.left = "center"
    assert title.get_params()["left"] == "center"
    tip = Tooltip(axisPointer=AxisPointer())
    tip.axisPointer.lineStyle = LineStyle(width=2)
    assert tip.get_params()["axisPointer"]["lineStyle"]["width"] == 2
