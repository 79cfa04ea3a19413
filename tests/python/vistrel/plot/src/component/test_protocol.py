"""The option component protocol shared by every component class: entries
kept as ordered attributes, the four emission forms, updates by key and the
catalogue."""
import inspect

import pytest

from vistrel.plot.src import component as comp
from vistrel.plot.src.component import axis as axis_pkg
from vistrel.plot.src.component.axis import component as parts
from vistrel.plot.src.component.axis import style as styles

ALL_CLASSES = [getattr(comp, n) for n in comp.__all__] + [
    getattr(axis_pkg, n) for n in axis_pkg.__all__ if n != "Axis"
] + [parts.MinorTick, parts.MinorSplitLine]


class Boom:
    def get_params(self):
        raise RuntimeError("nested failure")


class Empty:
    def get_params(self):
        return {}


def test_catalogue_lists_names_sorted_and_fresh():
    first = comp.get_all_supported_components()
    assert first == [
        "Animation", "Axis", "Brush", "ContinuousVisualMap", "DatazoomInside", "DatazoomSlider", "Event",
        "Figsize", "Grid", "Grid3D", "Legend", "PiecewiseVisualMap", "SubTextStyle", "TextStyle", "Title",
        "Toolbox", "Tooltip",
    ]
    first.append("junk")
    assert comp.get_all_supported_components() == first[:-1]
    names = axis_pkg.get_all_supported_axis_components()
    assert names == [
        "AreaStyle", "Axis", "AxisLabel", "AxisLine", "AxisPointer", "AxisPointerLabel", "AxisTick", "LineStyle",
        "NameTextStyle", "ShadowStyle", "SplitArea", "SplitLine",
    ]
    assert names is not axis_pkg.get_all_supported_axis_components()


def test_export_lists_and_defining_modules():
    assert comp.__all__[:3] == ["Title", "TextStyle", "SubTextStyle"]
    assert comp.Axis is axis_pkg.Axis
    assert comp.Axis.__module__ == "vistrel.plot.src.component.axis.base"
    assert comp.TextStyle.__module__ == "vistrel.plot.src.component.style"
    assert axis_pkg.AxisTick.__module__ == "vistrel.plot.src.component.axis.component"
    assert axis_pkg.LineStyle.__module__ == "vistrel.plot.src.component.axis.style"
    assert not hasattr(axis_pkg, "MinorTick") and not hasattr(axis_pkg, "MinorSplitLine")


def test_label_classes_derive_from_name_text_style_only():
    assert parts.AxisLabel.__bases__ == (styles.NameTextStyle,)
    assert parts.AxisPointerLabel.__bases__ == (styles.NameTextStyle,)
    for cls in ALL_CLASSES:
        if cls not in (parts.AxisLabel, parts.AxisPointerLabel):
            assert cls.__bases__ == (object,), cls


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_every_class_binds_like_a_def_and_emits_stably(cls):
    sig = inspect.signature(cls)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is not p.empty for p in sig.parameters.values())
    with pytest.raises(TypeError, match="unexpected keyword"):
        cls(no_such_option=1)
    obj = cls()
    before = dict(vars(obj))
    first, second = obj.get_params(), obj.get_params()
    assert first == second and first is not second
    assert list(first) == list(second)
    assert vars(obj) == before
    assert None not in first.values()


@pytest.mark.parametrize(
    "make, key",
    [
        (lambda v: comp.Title(text=v), "text"),  # expanding
        (lambda v: comp.Axis(min_=v), "min"),  # renaming
        (lambda v: styles.LineStyle(opacity=v), "opacity"),  # flat
        (lambda v: parts.AxisTick(inside=v), "inside"),  # nested-style
    ],
    ids=["expanding", "renaming", "flat", "nested-style"],
)
@pytest.mark.parametrize("falsy", [False, 0, "", [], {}], ids=repr)
def test_only_none_is_dropped(make, key, falsy):
    assert make(falsy).get_params()[key] == falsy
    assert key not in make(None).get_params()


@pytest.mark.parametrize(
    "obj",
    [comp.Title(), comp.Axis(), styles.LineStyle(), parts.AxisTick(), parts.AxisLabel()],
    ids=lambda o: type(o).__name__,
)
def test_updates_keep_places_and_append_new_keys(obj):
    keys = list(obj.get_params())
    first = next(k for k in vars(obj) if getattr(obj, k) is not None)
    setattr(obj, first, "changed")
    obj.extra_option = 7
    out = obj.get_params()
    assert list(out) == keys + ["extra_option"]
    assert out[keys[0]] == "changed"


def test_all_unset_emits_empty_and_empty_nested_dict_is_kept():
    assert comp.Event().get_params() == {}
    assert parts.MinorSplitLine().get_params() == {}
    assert comp.Legend(**{p: None for p in inspect.signature(comp.Legend).parameters}).get_params() == {}
    assert comp.Title(textStyle=Empty()).get_params()["textStyle"] == {}
    assert parts.AxisTick(lineStyle=Empty()).get_params()["lineStyle"] == {}


def test_plain_values_are_shared_not_copied():
    data = ["a", "b"]
    axis = comp.Axis(data=data)
    assert axis.get_params()["data"] is data
    brush = comp.Brush()
    assert brush.get_params()["toolbox"] is brush.toolbox


def test_list_defaults_are_fresh_for_each_record():
    # Changing one record's default list must not change another's.
    a, b = comp.Brush(), comp.Brush()
    a.toolbox.append("lineX")
    assert b.toolbox == ["rect", "polygon", "keep", "clear"]
    assert comp.Brush().get_params()["toolbox"] == ["rect", "polygon", "keep", "clear"]
    c1, c2 = comp.ContinuousVisualMap(), comp.PiecewiseVisualMap()
    assert c1.color == c2.color and c1.color is not c2.color
    assert parts.AxisLine().symbolSize is not parts.AxisLine().symbolSize
    assert styles.AreaStyle().color is not styles.AreaStyle().color


def test_rename_maps_are_fresh_for_each_record():
    a, b = comp.Axis(), comp.Axis()
    assert a.changed_name_key == b.changed_name_key and a.changed_name_key is not b.changed_name_key
    assert comp.Grid3D().changed_name_key is not comp.Grid3D().changed_name_key


@pytest.mark.parametrize(
    "obj",
    [comp.Title(subtextStyle=Boom()), comp.Axis(axisLabel=Boom()), parts.AxisTick(lineStyle=Boom())],
    ids=lambda o: type(o).__name__,
)
def test_nested_errors_reach_the_caller(obj):
    with pytest.raises(RuntimeError, match="nested failure"):
        obj.get_params()


def test_lists_are_not_walked_in_the_expanding_form():
    inner = [styles.LineStyle()]
    assert comp.Tooltip(textStyle=inner).get_params()["textStyle"] is inner


def test_flat_form_never_expands():
    ls = styles.LineStyle()
    assert comp.TextStyle(width=ls).get_params()["width"] is ls
    assert styles.NameTextStyle(color=ls).get_params()["color"] is ls
