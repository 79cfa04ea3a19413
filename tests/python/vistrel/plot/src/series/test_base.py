"""The series base: options kept as ordered attributes and emitted as the
series' entry, the base axis rule over a table of rows, and the property
request record."""
import inspect

import pytest

from vistrel.plot.src.series.base import SeriesBase
from vistrel.plot.src.series.property import Property

BASE_DEFAULT = {
    "type": "line", "colorBy": "series", "z": 2, "legendHoverLink": True, "stackStrategy": "samesign",
    "cursor": "pointer", "clip": True, "seriesLayoutBy": "column", "animation": True, "animationThreshold": 2000,
    "animationDuration": 1000, "animationEasing": "linear", "animationDurationUpdate": 300,
    "animationEasingUpdate": "cubicOut",
}

CREATION_ORDER = (
    "id type name colorBy zlevel z xAxisIndex yAxisIndex polarIndex legendHoverLink stack stackStrategy cursor "
    "clip label labelLine labelLayout itemStyle lineStyle areaStyle emphasis blur select selectedMode sampling "
    "dimensions encode seriesLayoutBy datasetIndex dataGroupId data markPoint markLine markArea silent animation "
    "animationThreshold animationDuration animationEasing animationDelay animationDurationUpdate "
    "animationEasingUpdate animationDelayUpdate universalTransition tooltip color"
).split()


class Nested:
    def get_params(self):
        return {"show": True}


def test_defaults_emit_fourteen_keys_in_creation_order():
    assert list(SeriesBase().get_params().items()) == list(BASE_DEFAULT.items())


def test_every_argument_becomes_an_attribute_in_creation_order():
    params = list(inspect.signature(SeriesBase).parameters)
    assert len(params) == 46 and params[:4] == ["type_", "id_", "name_", "colorBy"] and params[-1] == "color"
    # Every argument set to a distinct value shows the creation order.
    s = SeriesBase(**{p: i for i, p in enumerate(params)})
    # Independent of the tables: each argument lands in an attribute of its own.
    assert sorted(vars(s).values()) == list(range(len(params)))
    assert list(vars(s)) == CREATION_ORDER
    assert list(s.get_params()) == CREATION_ORDER
    assert s.get_params()["type"] == 0 and s.get_params()["id"] == 1


def test_positional_arguments_follow_the_signature():
    s = SeriesBase("bar", "i", "n")
    assert list(s.get_params())[:3] == ["id", "type", "name"]
    assert (s.type, s.id, s.name) == ("bar", "i", "n")


def test_falsy_values_are_emitted_and_none_is_skipped_keeping_places():
    s = SeriesBase(clip=False, z=0, label={})
    out = s.get_params()
    assert out["clip"] is False and out["z"] == 0 and out["label"] == {}
    s.cursor = None
    assert "cursor" not in s.get_params()
    s.cursor = "move"
    assert list(s.get_params()) == list(out)
    s.extra = 1
    assert list(s.get_params())[-1] == "extra"


def test_only_direct_values_with_get_params_are_expanded():
    inner = Nested()
    marks = [inner, None]
    data = [[1, 2]]
    s = SeriesBase(tooltip=Nested(), markLine=marks, data=data)
    out = s.get_params()
    assert out["tooltip"] == {"show": True}
    assert out["markLine"] is marks and out["markLine"][0] is inner
    assert out["data"] is data
    assert s.get_params() is not out


def test_nested_error_propagates():
    class Boom:
        def get_params(self):
            raise RuntimeError("nested failure")

    with pytest.raises(RuntimeError, match="nested failure"):
        SeriesBase(tooltip=Boom()).get_params()


@pytest.mark.parametrize(
    "rows, expected",
    [
        pytest.param(
            [(1, 10), (2, 20), (2, 30)],
            {"x": {"axis_type": "value", "data": [1, 2, 2], "lim": (0.9, 2.1)},
             "y": {"axis_type": "value", "data": [10, 20, 30], "lim": (8.0, 32.0)}},
            id="numbers",
        ),
        pytest.param(
            [("b", 1), ("a", 2), ("b", 3)],
            {"x": {"axis_type": "category", "data": ["a", "b"]},
             "y": {"axis_type": "value", "data": [1, 2, 3], "lim": (0.8, 3.2)}},
            id="text-sorted-distinct",
        ),
        pytest.param(
            [(1, 5), ("a", 6)],
            {"x": {"axis_type": "category", "data": ["1", "a"]},
             "y": {"axis_type": "value", "data": [5, 6], "lim": (4.9, 6.1)}},
            id="number-and-text",
        ),
        pytest.param(
            [("1", 5), ("2.5", 6)],
            {"x": {"axis_type": "value", "data": ["1", "2.5"], "lim": (0.85, 2.65)},
             "y": {"axis_type": "value", "data": [5, 6], "lim": (4.9, 6.1)}},
            id="numeric-text",
        ),
        pytest.param(
            [("3", 1, "3"), ("4", 2, "4")],
            {"x": {"axis_type": "value", "data": ["3", "4"], "lim": (2.9, 4.1)},
             "y": {"axis_type": "value", "data": [1, 2], "lim": (0.9, 2.1)},
             "z": {"axis_type": "category", "data": ["3", "4"]}},
            id="numeric-text-z-is-category",
        ),
        pytest.param(
            [(1, 2, 3.5), (2, 3, 4.5)],
            {"x": {"axis_type": "value", "data": [1, 2], "lim": (0.9, 2.1)},
             "y": {"axis_type": "value", "data": [2, 3], "lim": (1.9, 3.1)},
             "z": {"axis_type": "value", "data": [3.5, 4.5], "lim": (3.4, 4.6)}},
            id="three-columns",
        ),
        pytest.param(
            [(1, 2, 3, 4), (2, 3, 4, 5)],
            {"x": {"axis_type": "value", "data": [1, 2], "lim": (0.9, 2.1)},
             "y": {"axis_type": "value", "data": [2, 3], "lim": (1.9, 3.1)}},
            id="four-columns-no-z",
        ),
    ],
)
def test_base_axis_rule(utils, rows, expected):
    info = SeriesBase(data=rows).get_axis()
    assert info == expected
    assert list(info) == list(expected)
    for entry, want in zip(info.values(), expected.values()):
        assert list(entry) == list(want)


@pytest.mark.parametrize("data", [None, [1, 2, 3], [[1, 2], [3]]], ids=["none", "flat", "ragged"])
def test_base_axis_needs_a_table_of_two_columns(utils, data):
    s = SeriesBase(data=data)
    with pytest.raises(IndexError):
        s.get_axis()
    assert s.get_params()["type"] == "line"


def test_base_property_asks_for_nothing():
    p = SeriesBase().get_property()
    assert isinstance(p, Property)
    assert all(v is None for v in vars(p).values())
    assert p is not SeriesBase().get_property()


PROPERTY_FIELDS = [
    "title", "grid", "legend", "yAxis", "xAxis", "visualmap", "toolbox", "tooltip", "brush", "dataZoom", "event",
    "graphic", "radar", "animation", "figsize",
]


def test_property_fields_in_order_stored_unchanged():
    assert list(inspect.signature(Property).parameters) == PROPERTY_FIELDS
    assert list(vars(Property())) == PROPERTY_FIELDS
    grid = {"show": False}
    p = Property(*range(15))
    assert [getattr(p, f) for f in PROPERTY_FIELDS] == list(range(15))
    assert Property(grid=grid).grid is grid
    assert not hasattr(Property, "get_params")
