"""Input normalisation, labels, opacities, colours and bar and area styles
shared by the chart builders."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from vistrel.plot.charts import utils as u
from vistrel.plot.config import DEFAULT_OPACITY_PALETTE, DEFAULT_QUALITATIVE_PALETTE


def is_nan(v):
    return isinstance(v, float) and math.isnan(v)


# ------------------------------------------------------------------ check_input

def test_check_input_shapes_of_the_result():
    assert u.check_input([]) == []
    one = u.check_input([[1, 2, 3]])
    assert isinstance(one, np.ndarray) and one.tolist() == [1, 2, 3] and one.dtype.kind == "i"
    three = u.check_input([[1, 2], None, "a"])
    assert isinstance(three, list) and len(three) == 3
    assert three[0].tolist() == [1, 2] and three[1] is None and three[2] == "a"
    # any iterable is accepted; one that cannot be iterated fails
    assert u.check_input(iter([None, None])) == [None, None]
    with pytest.raises(TypeError):
        u.check_input(5)


@pytest.mark.parametrize("item", [
    (1, 2), pd.DataFrame({"a": [1]}), pd.Index([1, 2]), pd.array([1, 2], dtype="Int64"), 3.5, "text",
], ids=["tuple", "frame", "index", "extension", "number", "str"])
def test_check_input_passes_other_kinds_through(item):
    assert u.check_input([item, None])[0] is item


def test_check_input_series_and_arrays():
    s = pd.Series([3, 4], index=["p", "q"])
    out = u.check_input([s])
    assert isinstance(out, np.ndarray) and out.tolist() == [3, 4]
    numeric = np.array([1.5, 2.5])
    flags = np.array([True, False])
    a, b = u.check_input([numeric, flags])
    assert a is numeric and b is flags  # numeric arrays: the same object, no copy
    two_d = u.check_input([[[1, 2], [3, 4]]])
    assert two_d.shape == (2, 2) and two_d.dtype.kind == "i"
    text_2d = np.array([["a", "b"], ["c", "d"]])
    assert u.check_input([text_2d, None])[0] is text_2d  # cannot be a series: falls back unchanged
    cat = pd.Series(["x", "y", "x"], dtype="category")
    out = u.check_input([cat])
    assert isinstance(out, pd.Categorical) and list(out) == ["x", "y", "x"]


@pytest.mark.parametrize("values, expected", [
    (np.array(["2024-03-01T00:00:00", "2024-03-01T14:05:09", "NaT"], dtype="datetime64[ns]"),
     ["2024-03-01", "2024-03-01 14:05:09", "nan"]),
    (np.array(["2024-03-01T00:00:00.500"], dtype="datetime64[ms]"), ["2024-03-01"]),
    (["2024-03-01", "b"], ["2024-03-01", "b"]),
    (np.array(["2024-03-01", "b", ""]), ["2024-03-01", "b", ""]),
    ([1, None], [1, "nan"]),
    ([datetime.datetime(2023, 1, 2, 3, 4, 5), datetime.datetime(2023, 1, 2)], ["2023-01-02 03:04:05", "2023-01-02"]),
    (pd.Series(pd.to_datetime(["2020-05-06 07:08:09", None])), ["2020-05-06 07:08:09", "nan"]),
], ids=["datetime64", "fraction-of-second", "strings", "text-array", "int-and-None", "datetime-objects", "datetime-series"])
def test_check_input_shows_date_times_as_text(values, expected):
    out = u.check_input([values])
    assert isinstance(out, np.ndarray) and out.dtype == object and len(out) == len(expected)
    for got, want in zip(out.tolist(), expected):
        if want == "nan":
            assert is_nan(got)
        else:
            assert got == want and type(got) is type(want)


def test_calendar_dates_are_not_formatted():
    days = [datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)]
    out = u.check_input([days])
    assert out.dtype == object and out.tolist() == days


# -------------------------------------------------- handle_datetime_array, format_datetime

def test_handle_datetime_array_falls_back_on_failure():
    # an element whose missing-value test is not one truth value
    ragged = np.empty(2, dtype=object)
    ragged[0], ragged[1] = [1, 2], [3]
    assert u.handle_datetime_array(ragged) is ragged
    numeric = np.arange(3)
    assert u.handle_datetime_array(numeric) is numeric


@pytest.mark.parametrize("value, expected", [
    (pd.Timestamp("2024-03-01"), "2024-03-01"),
    (pd.Timestamp("2024-03-01 00:00:01"), "2024-03-01 00:00:01"),
    (datetime.datetime(1999, 12, 31, 23, 59, 59, 999), "1999-12-31 23:59:59"),
    (datetime.datetime(1999, 12, 31, 0, 0, 0, 999), "1999-12-31"),
    ("2024-03-01 10:00", "2024-03-01 10:00"),
    (7, 7),
])
def test_format_datetime(value, expected):
    assert u.format_datetime(value) == expected


@pytest.mark.parametrize("missing", [None, float("nan"), pd.NaT, np.datetime64("NaT")])
def test_format_datetime_missing_is_nan(missing):
    out = u.format_datetime(missing)
    assert is_nan(out)


def test_module_binds_its_imports():
    assert u.np is np and u.pd is pd and u.datetime is datetime.datetime
    import matplotlib.colors

    assert u.colors is matplotlib.colors
    assert u.DEFAULT_QUALITATIVE_PALETTE is DEFAULT_QUALITATIVE_PALETTE
    assert u.DEFAULT_OPACITY_PALETTE is DEFAULT_OPACITY_PALETTE


# ------------------------------------------------------------ labels

@pytest.mark.parametrize("label, texts, without_name", [
    (None, ["Serie 0"] * 3, True),
    ("A", ["A"] * 3, False),
    ([1, 2.5, None], ["1", "2.5", "None"], False),
    ([True, float("nan"), "x"], ["True", "nan", "x"], False),
    (np.array([1.0, 2.0, 3.0]), ["1.0", "2.0", "3.0"], False),
])
def test_initialize_label(label, texts, without_name):
    arr, flag = u.initialize_label([10, 20, 30], label)
    assert isinstance(arr, np.ndarray) and arr.dtype.kind == "U"
    assert arr.tolist() == texts and flag is without_name


@pytest.mark.parametrize("label", ["", "A", "Serie 0", "größe ≥ 1", "x" * 40])
def test_initialize_label_text_type_is_that_of_its_copies(label):
    arr, _ = u.initialize_label(np.zeros(4), label)
    assert arr.dtype == np.array([label] * 4).dtype and arr.tolist() == [label] * 4


def test_initialize_label_of_no_points_is_text():
    arr, flag = u.initialize_label([], None)
    assert arr.dtype.kind == "U" and len(arr) == 0 and flag is True


@pytest.mark.parametrize("labels, order, expected", [
    (["b", "a", "b", "c"], None, ["b", "a", "c"]),
    (["b", "a", "b", "c"], ["c", "a", "b"], ["c", "a", "b"]),
    (["b", "a", "b", "c"], ["a", "a", "b", "c"], ["a", "a", "b", "c"]),
    ([1, 2, 1], [2, 1], ["2", "1"]),
])
def test_get_unique_label(labels, order, expected):
    label, _ = u.initialize_label(labels, labels)
    # as builders see them: after check_input, an object array of the texts
    label = u.check_input([label])
    assert u.get_unique_label(label, order).tolist() == expected
    assert u.get_unique_label(label=label, label_order=order).tolist() == expected


@pytest.mark.parametrize("labels, order", [
    (["b", "a", "b", "c"], ["a", "b"]),
    (["b", "a"], ["a", "b", "z"]),
    ([1.0, 2.0], [1, 2]),  # the texts are 1.0 and 2.0
])
def test_get_unique_label_rejects_other_orders(labels, order):
    label, _ = u.initialize_label(labels, labels)
    with pytest.raises(ValueError, match="^value of label_order should be match to label value$"):
        u.get_unique_label(label, order)


@pytest.mark.parametrize("opacity, default, expected", [
    (None, 0.8, [0.8, 0.8, 0.8]),
    (1, 0.8, [1.0, 1.0, 1.0]),
    (True, 0.8, [1.0, 1.0, 1.0]),
    (np.float64(0.25), 0.8, [0.25, 0.25, 0.25]),
    (None, 1, [1.0, 1.0, 1.0]),
])
def test_initialize_opacity_repeats_a_number(opacity, default, expected):
    out = u.initialize_opacity([1, 2, 3], opacity, default)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.tolist() == expected


def test_initialize_opacity_keeps_a_sequence():
    per_point = [0.1, 0.2, 0.3]
    assert u.initialize_opacity(x=[1, 2, 3], opacity=per_point, opacity_default=0.8) is per_point


# ------------------------------------------------------------ colours

def test_color_setter_attributes_and_defaults():
    cs = u.ColorSetter(color="red", valid_length=2)
    assert [k for k in vars(cs)] == ["color", "single_color", "valid_length", "default_palette", "opacity_palette"]
    assert cs.default_palette is DEFAULT_QUALITATIVE_PALETTE and cs.opacity_palette is DEFAULT_OPACITY_PALETTE
    assert cs.single_color is None
    assert u.ColorSetter.__doc__ == "Centralized color management for plots."


@pytest.mark.parametrize("kwargs, idx, expected", [
    ({"color": None}, [0, 1, 11], [DEFAULT_QUALITATIVE_PALETTE[0], DEFAULT_QUALITATIVE_PALETTE[1],
                                   DEFAULT_QUALITATIVE_PALETTE[1]]),
    ({"color": ""}, [2], [DEFAULT_QUALITATIVE_PALETTE[2]]),
    ({"color": "red"}, [0, 5], ["red", "red"]),
    ({"color": ["a", "b", "c"]}, [0, 2], ["a", "c"]),
    ({"color": None, "default_palette": ["p", "q"]}, [0, 1, 2, 3], ["p", "q", "p", "q"]),
])
def test_get_color(kwargs, idx, expected):
    kwargs.setdefault("valid_length", 3)
    cs = u.ColorSetter(**kwargs)
    assert [cs.get_color(i) for i in idx] == expected


def test_get_color_per_element_wins_over_a_bad_list():
    cs = u.ColorSetter(color=["only one"], valid_length=3, single_color=["x", "y"])
    assert cs.get_color(label_idx=2, single_idx=1) == "y"
    # an empty per-element list counts as not set
    cs = u.ColorSetter(color="red", valid_length=1, single_color=[])
    assert cs.get_color(0) == "red"


@pytest.mark.parametrize("color", [["red", "blue"], []])
def test_get_color_list_length_must_match(color):
    cs = u.ColorSetter(color=color, valid_length=3)
    with pytest.raises(ValueError, match="^Color list length must match unique labels$"):
        cs.get_color(0)


@pytest.mark.parametrize("color, idx, expected", [
    (None, 0, (DEFAULT_OPACITY_PALETTE[0], DEFAULT_QUALITATIVE_PALETTE[0])),
    (None, 12, (DEFAULT_OPACITY_PALETTE[2], DEFAULT_QUALITATIVE_PALETTE[2])),
    ([], 1, (DEFAULT_OPACITY_PALETTE[1], DEFAULT_QUALITATIVE_PALETTE[1])),
    ("red", 4, ("#ff0000b3", "#ff0000")),
    ("#ABC", 0, ("#aabbccb3", "#aabbcc")),
    ((0.0, 0.5, 1.0, 0.3), 0, ("#0080ffb3", "#0080ff")),
    (["red", "blue"], 1, ("#0000ffb3", "#0000ff")),
])
def test_get_box_colors(color, idx, expected):
    # the list length is not compared here
    cs = u.ColorSetter(color=color, valid_length=3)
    assert cs.get_box_colors(label_idx=idx) == expected


def test_get_box_colors_ignores_per_element_colours_and_rejects_unknown_names():
    cs = u.ColorSetter(color=None, valid_length=1, single_color=["red"])
    assert cs.get_box_colors(0) == (DEFAULT_OPACITY_PALETTE[0], DEFAULT_QUALITATIVE_PALETTE[0])
    with pytest.raises(ValueError):
        u.ColorSetter(color="no such colour", valid_length=1).get_box_colors(0)


# ------------------------------------------------------------ styles

FLOATS = np.array([0.5, 1.5])
TEXTS = np.array(["a", "b"])


@pytest.mark.parametrize("x, labels, width, multiple, expected", [
    (FLOATS, ["p", "q"], None, "dodge", ("", "0", "45%", False, {})),
    (TEXTS, ["p"], None, "stack", ("total", "0", "80%", True, {})),
    (FLOATS, ["p", "q"], None, "layer", ("", "-100%", "100%", False, {"opacity": 0.8})),
    (FLOATS, ["p"], None, "layer", ("", "-100%", "100%", False, {})),
    (TEXTS, ["p", "q"], "50%", "dodge", ("", "0", "45%", True, {})),
    (TEXTS, ["p"], "33%", "stack", ("total", "0", "33%", True, {})),
    (np.array([1, 2]), ["p"] * 7, None, "dodge", ("", "0", "12%", True, {})),
    (np.array([1, 2], dtype=np.float32), ["p"], None, "other", ("", "0", "80%", True, {})),
    (TEXTS, ["p"] * 91, None, "dodge", ("", "0", "0%", True, {})),
    (TEXTS, ["p"], None, "dodge", ("", "0", "90%", True, {})),
])
def test_set_bar_style(x, labels, width, multiple, expected):
    got = u.StyleSetter.set_bar_style(x=x, unique_label=np.array(labels), bar_width=width, multiple=multiple)
    assert got == expected
    assert type(got[3]) is bool


def test_style_records_are_new_on_every_call():
    a = u.StyleSetter.set_bar_style(FLOATS, ["p", "q"], None, "layer")[4]
    a["opacity"] = 0.1
    assert u.StyleSetter.set_bar_style(FLOATS, ["p", "q"], None, "layer")[4] == {"opacity": 0.8}
    b = u.StyleSetter.get_kde_style(True, ["p"])
    b["x"] = 1
    assert u.StyleSetter().get_kde_style(True, ["p"]) == {}


@pytest.mark.parametrize("fill, labels, expected", [
    (True, ["p", "q"], {"opacity": 0.8}),
    (True, ["p"], {}),
    (True, [], None),
    (False, ["p", "q"], None),
    (0, ["p"], None),
])
def test_get_kde_style(fill, labels, expected):
    assert u.StyleSetter.get_kde_style(fill_area=fill, unique_label=labels) == expected
