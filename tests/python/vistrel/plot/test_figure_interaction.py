"""The visual-map, brush and event setters of a figure."""
import time

import pytest

from vistrel.plot.config import DEFAULT_SQUENCIAL_PALETTE
from vistrel.plot.src.component import Toolbox
from vistrel.render.local_server.utils import add_share_data, get_resource

# ---------------------------------------------------------------- visual map

VMAP_DEFAULTS = [("type", "continuous"), ("color", DEFAULT_SQUENCIAL_PALETTE), ("calculable", False),
                 ("orient", "vertical"), ("splitNumber", 5), ("right", "auto"), ("top", "auto"), ("bottom", "auto"),
                 ("height", 140), ("width", 20), ("left", "auto")]


@pytest.mark.parametrize("kwargs,expected", [
    ({}, VMAP_DEFAULTS),
    ({"map_min": 0, "map_max": 9, "map_range": [1, 2], "title": "t", "dimension": 2, "precision": 1},
     VMAP_DEFAULTS[:2] + [("min_", 0), ("range_", [1, 2]), ("title", "t"), ("max_", 9)] + VMAP_DEFAULTS[2:]
     + [("dimension", 2), ("precision", 1)]),
    ({"color": None, "split_number": None, "type": "piecewise", "left": "3%"},
     [("type", "piecewise")] + VMAP_DEFAULTS[2:4] + VMAP_DEFAULTS[5:-1] + [("left", "3%")]),
])
def test_visual_map_settings_reach_the_setter_in_order(chart, kwargs, expected):
    fig = chart.Figure()
    fig.set_visualmap(**kwargs)
    (passed,) = chart.calls.of("visualmap_")
    assert list(passed.items()) == expected
    if "color" not in kwargs:
        assert passed["color"] is DEFAULT_SQUENCIAL_PALETTE
    assert fig.visualmap is not None


def test_visual_map_arguments_by_position(chart):
    chart.Figure().set_visualmap("piecewise", ["#000"], -1, 1)
    (passed,) = chart.calls.of("visualmap_")
    assert (passed["type"], passed["color"], passed["min_"], passed["max_"]) == ("piecewise", ["#000"], -1, 1)


def test_first_series_visual_map_request_is_applied(chart, series_factory):
    heat = series_factory("heat", prop={"visualmap": {"map_min": 0, "map_max": 3}})
    fig = chart.Figure(series=[heat])
    (passed,) = chart.calls.of("visualmap_")
    assert (passed["min_"], passed["max_"], passed["type"]) == (0, 3, "continuous")
    assert fig.render()["visualMap"]["max"] == 3


# --------------------------------------------------------------------- brush

@pytest.mark.parametrize("feature,order,brush", [
    ({"dataZoom": {"yAxisIndex": "none"}, "saveAsImage": {}}, ["brush", "dataZoom", "saveAsImage"], {}),
    ({"saveAsImage": {}, "brush": {"type": ["rect"]}}, ["brush", "saveAsImage"], {"type": ["rect"]}),
    ({}, ["brush"], {}),
])
def test_brush_tool_goes_first_in_the_toolbox(chart, feature, order, brush):
    toolbox = Toolbox(feature=dict(feature))
    fig = chart.Figure(toolbox=toolbox)
    fig.set_brush()
    assert list(toolbox.feature) == order and toolbox.feature["brush"] == brush
    fig.set_brush()
    assert list(toolbox.feature) == order and fig.toolbox is toolbox
    assert list(toolbox.get_params()["feature"]) == order


def test_brush_defaults_are_fresh_on_every_call(chart):
    fig, other = chart.Figure(), chart.Figure()
    fig.set_brush()
    other.set_brush()
    first, second = chart.calls.of("brush_")
    assert list(first.items()) == [("toolbox", ["rect", "polygon", "keep", "clear"]),
                                   ("brushStyle", {"borderWidth": 1, "borderColor": "Black"})]
    assert first == second and first["toolbox"] is not second["toolbox"]
    assert first["brushStyle"] is not second["brushStyle"]
    assert fig.toolbox is None and fig.brush.brushStyle == {"borderWidth": 1, "borderColor": "Black"}


def test_brush_arguments_map_to_option_keys(chart):
    fig = chart.Figure()
    fig.set_brush(["lineX"], "lineX", "multiple", {"borderWidth": 2}, False, {"opacity": 1}, {"opacity": 0.1})
    (passed,) = chart.calls.of("brush_")
    assert list(passed.items()) == [("toolbox", ["lineX"]), ("brushType", "lineX"), ("brushMode", "multiple"),
                                    ("brushStyle", {"borderWidth": 2}), ("removeOnClick", False),
                                    ("inBrush", {"opacity": 1}), ("outOfBrush", {"opacity": 0.1})]
    fig.set_brush(brush_mode="single")
    assert fig.brush.brushMode == "single" and fig.brush.brushType == "lineX"


def test_brush_on_a_toolbox_without_tools_fails_before_the_brush(chart):
    fig = chart.Figure(toolbox=Toolbox())
    with pytest.raises(TypeError, match="set_toolbox"):
        fig.set_brush()
    assert fig.brush is None


# --------------------------------------------------------------------- event

def echo(page_input, record):
    return f"<b>{page_input}</b>"


def later_than_every_id(chart, offset):
    """A clock reading `offset` seconds after the latest generated event id."""
    fig = chart.Figure()
    fig.set_event()
    return float(fig.event.event_id) + offset


def test_event_component_and_record(chart):
    fig = chart.Figure()
    info = {"func": "given", "x": 1, "link_id": "given"}
    fig.set_event("ev-record", "out", "click", plot_type="bar", func=echo, additional_info=info)
    (passed,) = chart.calls.of("event_")
    assert list(passed.items()) == [("type_", "click"), ("plot_type", "bar"), ("task", "singleselect"),
                                    ("event_id", "ev-record"), ("link_id", "out")]
    record = get_resource("ev-record")
    assert list(record.items()) == [("func", echo), ("x", 1), ("link_id", "out")]
    assert info == {"func": "given", "x": 1, "link_id": "given"}
    assert fig.event.event_id == "ev-record"


def test_event_without_func_or_info_still_stores_a_record(chart):
    chart.Figure().set_event("ev-bare", task=None)
    (passed,) = chart.calls.of("event_")
    assert list(passed) == ["event_id"]
    assert get_resource("ev-bare") == {"func": None, "link_id": None}


def test_event_id_from_the_clock(chart, monkeypatch):
    reading = later_than_every_id(chart, 10.25)
    monkeypatch.setattr(time, "time", lambda: reading)
    fig = chart.Figure()
    fig.set_event(func=echo)
    assert fig.event.event_id == str(reading)
    assert get_resource(str(reading))["func"] is echo


def test_charts_set_up_within_one_clock_tick_get_their_own_records(chart, monkeypatch):
    reading = later_than_every_id(chart, 20.5)
    monkeypatch.setattr(time, "time", lambda: reading)
    chart.calls.clear()
    first, second = chart.Figure(), chart.Figure()
    first.set_event(func=echo, link_id="first")
    second.set_event(func=len, link_id="second")
    ids = [first.event.event_id, second.event.event_id]
    assert ids[0] == str(reading) and ids[1] != ids[0] and float(ids[1]) > reading
    assert [get_resource(i)["link_id"] for i in ids] == ["first", "second"]
    monkeypatch.setattr(time, "time", lambda: reading - 5)  # the clock set back
    third = chart.Figure()
    third.set_event(link_id="third")
    assert float(third.event.event_id) > float(ids[1])
    assert get_resource(ids[0])["link_id"] == "first"


def test_a_second_event_moves_the_component_and_keeps_the_first_record(chart):
    fig = chart.Figure()
    fig.set_event("ev-one", link_id="a")
    component = fig.event
    fig.set_event("ev-two", link_id="b", task="doubleselect")
    assert fig.event is component and (component.event_id, component.task) == ("ev-two", "doubleselect")
    assert get_resource("ev-one")["link_id"] == "a" and get_resource("ev-two")["link_id"] == "b"


def test_the_same_explicit_id_replaces_the_record(chart):
    add_share_data(id="ev-same", data={"old": True})
    chart.Figure().set_event("ev-same", link_id="new")
    assert get_resource("ev-same") == {"func": None, "link_id": "new"}
