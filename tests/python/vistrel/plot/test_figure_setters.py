"""Figure option and axis setters: what they hand to the component functions."""
import numpy as np
import pytest

AXIS_DEFAULTS = {"show": True, "axisLabel_overflow": "none", "splitArea_show": False, "splitLine_show": True,
                 "axisTick_align": "none", "ignored": False}


@pytest.fixture
def fig(chart):
    return chart.Figure()


@pytest.mark.parametrize("call,callee,expected", [
    (lambda f: f.set_title(text="T"), "title_",
     {"text": "T", "show": True, "left": "50%", "right": "auto", "top": "auto", "bottom": "auto", "fontsize": 15,
      "color": None, "textAlign": "auto"}),
    (lambda f: f.set_title(text="T", left="center", text_align="left", fontsize=20), "title_",
     {"text": "T", "show": True, "left": "center", "right": "auto", "top": "auto", "bottom": "auto",
      "fontsize": 20, "color": None, "textAlign": "left"}),
    (lambda f: f.set_grid(), "grid_",
     {"show": True, "top": "10%", "left": "5%", "bottom": "5%", "right": "10%", "containLabel": True,
      "height": "auto", "width": "auto", "backgroundColor": None}),
    (lambda f: f.set_grid(contain_label=False), "grid_",
     {"show": True, "top": "10%", "left": "10%", "bottom": "10%", "right": "10%", "containLabel": False,
      "height": "auto", "width": "auto", "backgroundColor": None}),
    (lambda f: f.set_grid(left="3%", background_color="#eee", contain_label=0), "grid_",
     {"show": True, "top": "10%", "left": "3%", "bottom": "10%", "right": "10%", "containLabel": 0,
      "height": "auto", "width": "auto", "backgroundColor": "#eee"}),
    (lambda f: f.set_toolbox(), "toolbox_",
     {"show": True, "orient": "horizontal", "right": "1%", "top": "auto", "itemSize": 15, "itemGap": 8,
      "left": "auto", "bottom": "auto", "tool_list": ["dataZoom", "saveAsImage"], "popup": True}),
    (lambda f: f.set_tooltip(precision=3), "tooltip_",
     {"show": True, "trigger": None, "triggerOn": None, "type": None, "formatter": None, "precision": 3,
      "custom_tooltip": None, "extraCssText": None}),
    (lambda f: f.set_tooltip(trigger="axis", trigger_on="click", type="cross", extra_css_text="x"), "tooltip_",
     {"show": True, "trigger": "axis", "triggerOn": "click", "type": "cross", "formatter": None, "precision": None,
      "custom_tooltip": None, "extraCssText": "x"}),
    (lambda f: f.set_datazoom(vertical_slider=True), "datazoom_",
     {"show": True, "horizontal_inside": True, "vertical_inside": False, "horizontal_slider": True,
      "vertical_slider": True}),
    (lambda f: f.set_xaxis(), "axis_", dict(AXIS_DEFAULTS, axis_dim="x")),
    (lambda f: f.set_yaxis(axis_name="y", lim=(0, 1)), "axis_",
     dict(AXIS_DEFAULTS, axis_dim="y", axis_name="y", lim=(0, 1))),
    (lambda f: f.set_xaxis(show=False, axis_label_overflow=None), "axis_",
     {k: v for k, v in dict(AXIS_DEFAULTS, axis_dim="x", show=False).items() if k != "axisLabel_overflow"}),
    (lambda f: f.set_xaxis(axis_label_rotate=45, boundary_gap=False, split_number=0), "axis_",
     dict(AXIS_DEFAULTS, axis_dim="x", axisLabel_rotate=45, boundaryGap=False, splitNumber=0)),
    (lambda f: f.set_yaxis(inverse=True, name_gap=30, name_location="middle", axis_label_width=50,
                           axis_label_interval=2, axis_list=[], fontsize=14, axis_type="category",
                           data=["a"]), "axis_",
     dict(AXIS_DEFAULTS, axis_dim="y", inverse=True, nameGap=30, nameLocation="middle", axisLabel_width=50,
          axisLabel_interval=2, axis_list=[], fontsize=14, axis_type="category", data=["a"])),
])
def test_setters_hand_their_settings_on(chart, fig, call, callee, expected):
    call(fig)
    assert chart.calls.of(callee) == [expected]


@pytest.mark.parametrize("setter,bad", [("set_xaxis", "inverse"), ("set_yaxis", "axis_label_rotate")])
def test_axis_setters_reject_the_other_directions_keywords(fig, setter, bad):
    with pytest.raises(TypeError):
        getattr(fig, setter)(**{bad: 1})


def test_axis_setter_parameter_orders(chart):
    import inspect

    names = lambda f: list(inspect.signature(f).parameters)[1:]
    assert names(chart.Figure.set_yaxis)[6:12] == ["boundary_gap", "inverse", "name_location", "name_gap",
                                                   "axis_label_width", "axis_label_overflow"]
    assert names(chart.Figure.set_xaxis)[6:13] == ["boundary_gap", "name_gap", "name_location",
                                                   "axis_label_interval", "axis_label_width", "axis_label_overflow",
                                                   "axis_label_rotate"]
    assert len(names(chart.Figure.set_xaxis)) == len(names(chart.Figure.set_yaxis)) == 19


def test_second_axis_call_updates_the_same_axis(chart, fig):
    fig.set_xaxis(axis_type="value", axis_name="age")
    first = fig.xAxis[0]
    fig.set_xaxis(lim=(1, 9))
    assert fig.xAxis == [first] and (first.name_, first.min_, first.max_) == ("age", 1, 9)


@pytest.mark.parametrize("kwargs,grid_calls", [
    ({}, [{"right": "20%"}]),
    ({"loc": "outer bottom left"}, [{"left": "20%"}]),
    ({"loc": "top center"}, [{"top": "15%"}]),
    ({"loc": "outer bottom center"}, [{"bottom": "20%"}]),
    ({"loc": "bottom right"}, [{"right": "15%"}]),
    ({"loc": "outer top bottom"}, [{"top": "20%"}, {"bottom": "20%"}]),  # then refused by the legend setter
    ({"loc": "center"}, []),
    ({"loc": "outer top right", "top": "5%"}, []),
])
def test_legend_claims_a_grid_margin(chart, fig, kwargs, grid_calls):
    claimed = []
    fig.set_grid = lambda **kw: claimed.append(kw)
    if kwargs.get("loc") == "outer top bottom":
        with pytest.raises(ValueError, match="loc should in"):
            fig.set_legend(**kwargs)
    else:
        fig.set_legend(**kwargs)
    assert claimed == grid_calls
    (legend_kw,) = chart.calls.of("legend_")
    assert list(legend_kw) == ["show", "data", "loc", "width", "height", "orient", "top", "bottom", "left", "right",
                               "unselected", "legend_type", "text_width", "tooltip_title", "title"]
    assert legend_kw["loc"] == kwargs.get("loc", "outer top right") and legend_kw["orient"] == "vertical"


def test_legend_margin_resets_the_rest_of_the_grid(chart, fig):
    fig.set_grid(top="3%", background_color="#eee")
    fig.set_legend()
    assert chart.calls.of("grid_")[-1] == {"show": True, "top": "10%", "left": "5%", "bottom": "5%", "right": "20%",
                                           "containLabel": True, "height": "auto", "width": "auto",
                                           "backgroundColor": None}


def test_legend_loc_without_containment_is_a_type_error(chart, fig):
    with pytest.raises(TypeError):
        fig.set_legend(loc=5)
    assert chart.calls == []


def test_set_figsize(fig):
    fig.set_figsize((10, 4))
    assert fig.figsize.get_params() == {"height": 400, "width": 1000}
    fig.set_figsize([2, 3, 99])
    assert fig.figsize.get_params() == {"height": 300, "width": 200}
    before = fig.figsize
    with pytest.raises(IndexError):
        fig.set_figsize((5,))
    assert fig.figsize is before


@pytest.mark.parametrize("names,expected", [
    (["a", "b"], [{"name": "a"}, {"name": "b"}]),
    ([], []),
    (np.array([1, 2]), [{"name": 1}, {"name": 2}]),
])
def test_set_radar(fig, names, expected):
    fig.set_radar(names)
    assert fig.radar == {"indicator": expected}
    assert fig.render()["radar"] is fig.radar


def test_set_radar_with_non_iterable_keeps_the_record(fig):
    fig.set_radar(["a"])
    with pytest.raises(TypeError):
        fig.set_radar(3)
    assert fig.radar == {"indicator": [{"name": "a"}]}


def test_two_datazoom_calls_leave_the_second_list(chart, fig):
    fig.set_datazoom()
    fig.set_datazoom(show=False)
    assert len(fig.dataZoom) == 3 and fig.dataZoom[1].show is False


def test_setters_return_none(fig):
    assert fig.set_title(text="a") is None
    assert fig.set_grid() is None
    assert fig.set_radar(["a"]) is None
    assert fig.set_xaxis() is None
