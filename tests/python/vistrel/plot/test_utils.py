"""Axis limits, decimal counts and rounding, axis merging and layout metrics."""
import math
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from vistrel.plot.utils import (
    auto_bound, auto_lim, auto_round, auto_round_num, auto_round_num_by_bound, calculate_gridrelated_margin,
    combine_axis, get_ax_grid_property, get_decimal_length, get_integer_length, get_itemheight, get_relative_left,
)

NAN = float("nan")


def same(a, b):
    """Equality that lets NaN equal NaN, for scalars and pairs."""
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a is None) is type(b is None)


# ------------------------------------------------------------- bound, decimals

@pytest.mark.parametrize("max_, min_, bound", [
    (10.0, 0.0, 1.0), (5.0, 5.0, 1), (25.0, 25.0, 2), (-5.0, -5.0, 1), (0.0, 0.0, 0.1), (0.5, 0.5, 0.05),
    (NAN, NAN, 0.1), (-0.5, -0.5, 0.05), (3.0, -1.0, 0.4),
])
def test_auto_bound(max_, min_, bound):
    got = auto_bound(max_, min_)
    assert got == pytest.approx(bound)
    assert type(got) is type(bound)  # whole-number bounds of a one-value range are integers


@pytest.mark.parametrize("bound, plain, kept", [
    (0, 4, 4), (0.5, 1, 1), (1, 1, 1), (5, 1, 1), (10, 1, 1), (10.5, 0, 0), (100, 0, 0), (0.1, 2, 2),
    (0.05, 2, 2), (0.001, 4, 4), (1e-05, 4, 6), (2.5e-05, 4, 5),
])
def test_auto_round_num_by_bound(bound, plain, kept):
    assert auto_round_num_by_bound(bound) == plain
    assert auto_round_num_by_bound(bound, keep_original=True) == kept


def test_negative_bound_is_refused():
    with pytest.raises(ValueError, match="0 or more"):
        auto_round_num_by_bound(-1.0)


@pytest.mark.parametrize("x, plain, kept", [
    ([1, 2, 3, 4, 10], 1, 1), ([0.12, 0.5, 0.93], 2, 2), ([100, 300], 0, 0), ([0.001, 0.0011], 4, 6),
    (np.array([[1.0, 2.0], [3.0, 4.0]]), 1, 1), ([1.0, NAN, 10.0], 1, 1),
    # no number: the spread of NaN, whose bound is 0.1
    ([NAN, NAN], 2, 2), (np.full((2, 2), np.nan), 2, 2),
])
def test_auto_round_num(x, plain, kept):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # an all-NaN input is read without numpy's All-NaN warning
        assert auto_round_num(x) == plain and auto_round_num(x, keep_original=True) == kept


@pytest.mark.parametrize("x", [["a", "b"], ["1", "x"], (1, 2), 3.0], ids=["texts", "mixed", "tuple", "number"])
def test_values_that_are_no_numbers_give_none(x):
    assert auto_round_num(x) is None
    assert auto_lim(x) == (None, None)


def test_none_among_numbers_is_a_missing_value():
    assert auto_lim([1, None, 3]) == auto_lim([1.0, NAN, 3.0]) == (0.8, 3.2)
    assert auto_round_num([1, None]) == 1


# -------------------------------------------------------------------- rounding

@pytest.mark.parametrize("x, n, expected", [
    (1234.567, 2, 1234.57), (0.001234, 2, 0.0012), (-0.0456, 2, -0.046), (0.000123456, 3, 0.000123),
    (123456.0, 4, 123456.0), (0.0, 3, 0.0), (-0.0, 3, 0.0), (2.5, 0, 2.0), (3.5, 0, 4.0),
    (np.float64(9.87654), 1, 9.9), (7, 2, 7.0), (np.int64(12), 1, 12.0),
])
def test_auto_round_scalar(x, n, expected):
    got = auto_round(x, n)
    assert isinstance(got, float) and got == expected
    assert math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.parametrize("x", [float("inf"), -float("inf"), NAN])
def test_auto_round_keeps_what_is_not_finite(x):
    assert same(auto_round(x, 2), x)


@pytest.mark.parametrize("x", ["12.5%", None, "auto"])
def test_auto_round_leaves_text_and_none(x):
    assert auto_round(x, 2) is x


def test_auto_round_matches_the_numeric_library_on_ties():
    # decimals and ties as np.round gives them
    values = [0.125, 0.375, 2.675, 1.005, 12.345, -0.0125, 5e-7, 123.456789]
    for v in values:
        d = max(3, 0, 3 - 1 - math.floor(math.log10(abs(v))))
        assert auto_round(v, 3) == np.round(v, d)


@pytest.mark.parametrize("x, n, expected", [
    ([0, 0.01234, 5.678, -123.4], 2, [0.0, 0.012, 5.68, -123.4]),
    ([0.0, 1.0], 9, [1e-10, 1.0]),
    ([0.0, 1.0], 8, [0.0, 1.0]),
    ([NAN, float("inf"), 1.23456], 2, [NAN, float("inf"), 1.23]),
    ([], 2, []),
])
def test_auto_round_arrays(x, n, expected):
    got = auto_round(x, n)
    assert isinstance(got, np.ndarray)
    np.testing.assert_array_equal(got, np.array(expected, dtype=float))


def test_auto_round_array_is_new_and_keeps_its_type():
    ints = np.array([3, -7, 12])
    out = auto_round(ints, 0)
    assert out is not ints and out.dtype == ints.dtype and out.tolist() == [3, -7, 12]
    floats = np.array([1.23456, 0.0], dtype=np.float32)
    out = auto_round(floats, 2)
    assert out.dtype == np.float32 and floats.tolist() == pytest.approx([1.23456, 0.0])
    np.testing.assert_allclose(out, [1.23, 0.0])
    series = pd.Series([1.2345, 2.5])
    np.testing.assert_array_equal(auto_round(series, 1), [1.2, 2.5])
    assert series.tolist() == [1.2345, 2.5]


# ---------------------------------------------------------------------- limits

@pytest.mark.parametrize("x, kwargs, expected", [
    ([1, 2, 3, 4, 10], {}, (0.1, 10.9)),
    ([0.12, 0.5, 0.93], {}, (0.039, 1.01)),
    ([5, 5, 5], {}, (4.0, 6.0)),
    ([0, 0], {}, (-0.1, 0.1)),
    ([3, 7, 12], {"from_zero": True}, (-1.2, 13.2)),
    ([-3, 7], {"from_zero": True}, (-4.0, 8.0)),
    ([0.0001, 0.0002], {}, (9e-05, 0.00021)),
    ([100, 300], {}, (80.0, 320.0)),
    ([1000.001, 1000.002], {"round_num": 1}, (1000.001, 1000.002)),
    ([1, 2, 3], {"round_num": 4}, (0.8, 3.2)),
    ([1.0, NAN, 3.0], {}, (0.8, 3.2)),
    (np.array([[1, 2], [3, 4]]), {}, (0.7, 4.3)),
    (pd.Series([10.0, 20.0]), {}, (9.0, 21.0)),
])
def test_auto_lim(x, kwargs, expected):
    got = auto_lim(x, **kwargs)
    assert isinstance(got, tuple) and len(got) == 2
    assert same(tuple(float(v) for v in got), expected)


def test_auto_lim_gives_up_adding_decimals_after_ten():
    # two ends that no count of decimals up to 11 tells apart
    lo, hi = auto_lim([1.0, 1.0 + 1e-13], round_num=1)
    assert lo == hi


@pytest.mark.parametrize("x", [[], [NAN, NAN], np.array([], dtype=float)], ids=["empty", "all-nan", "empty-array"])
def test_auto_lim_without_any_number_gives_no_limits(x, recwarn):
    assert auto_lim(x) == (None, None)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_auto_lim_leaves_its_input_alone():
    x = [3, 1, 2]
    arr = np.array([3.0, 1.0])
    auto_lim(x)
    auto_lim(arr, from_zero=True)
    assert x == [3, 1, 2] and arr.tolist() == [3.0, 1.0]


# --------------------------------------------------------------- text lengths

@pytest.mark.parametrize("x, integer, decimal", [
    (123.45, 3, 2), (-12.5, 2, 1), (7, 1, 0), (100.0, 3, 1), (1e-05, 4, 0), (1.5e-05, 1, 5), ("-0.25", 1, 2),
])
def test_text_lengths(x, integer, decimal):
    assert get_integer_length(x) == integer and get_decimal_length(x) == decimal


# ------------------------------------------------------------------ axis merge

def value(lim, **extra):
    return {"axis_type": "value", "lim": lim, **extra}


def category(data, **extra):
    return {"axis_type": "category", "data": data, **extra}


@pytest.mark.parametrize("records, expected", [
    ([value((0.1, 10.9)), value((-2.0, 22.0))], {"axis_type": "value", "lim": (-2.0, 22.0)}),
    ([value((0.1, 10.9)), value((0, 100), ignored=True)], {"axis_type": "value", "lim": (0.1, 10.9)}),
    ([category(["b", "a"]), category(["a", "c", "b"])], {"axis_type": "category", "data": ["b", "a", "c"]}),
    ([value((0.1, 10.9)), category(["x", "y"])], {"axis_type": "category", "lim": None, "data": ["x", "y"]}),
    ([category(["x", "y"]), value((0.1, 10.9))], {"axis_type": "category", "data": ["x", "y"], "lim": (0.1, 10.9)}),
    ([value((None, 5.0))], {"axis_type": "value", "lim": (4.0, 6.0)}),
    ([value((None, None))], {"axis_type": "value", "lim": (None, None)}),
    ([], {}),
    ([{}, {}], {}),
    ([category([1, "a", 1])], {"axis_type": "category", "data": ["1", "a"]}),
    ([category([[1, 2], [2, 3]])], {"axis_type": "category", "data": [1, 2, 3]}),
    ([category(None), category(["a"])], {"axis_type": "category", "data": ["a"]}),
    ([category(None)], {"axis_type": "category", "data": None}),
    ([category(["a"], ignored=True), value((0.1, 10.9), ignored=False)],
     {"axis_type": "value", "lim": (0.1, 10.9), "ignored": False}),
    ([value((0.1, 10.9), axis_name="age"), value((0.1, 10.9), axis_name="years", split_number=3)],
     {"axis_type": "value", "lim": (0.1, 10.9), "axis_name": "years", "split_number": 3}),
])
def test_combine_axis(records, expected):
    before = [dict(r) for r in records]
    merged = combine_axis(records)
    assert merged == expected and list(merged) == list(expected)
    assert records == before  # the records are left unchanged
    if "lim" in merged and merged["lim"] is not None:
        assert merged["lim"] == auto_lim(
            [v for r in records if not r.get("ignored") and "lim" in r for v in trimmed(r["lim"])], round_num=4)


def trimmed(lim):
    lo, hi = lim
    trim = 0 if lo is None or hi is None else (hi - lo) / 12
    return [v for v in (None if lo is None else lo + trim, None if hi is None else hi - trim) if v is not None]


@pytest.mark.parametrize("records, error", [
    ([{"lim": (1, 2)}], KeyError),          # limits but no axis type
    ([{"axis_type": "value", "lim": (1,)}], IndexError),
])
def test_combine_axis_failures(records, error):
    with pytest.raises(error):
        combine_axis(records)


# ------------------------------------------------------------ layout metrics

def figure(grid):
    return types.SimpleNamespace(grid=grid)


class GridRecord:
    def __init__(self, **edges):
        self.__dict__.update(edges)


@pytest.mark.parametrize("grid, pos, title, expected", [
    (GridRecord(top="10%"), "top", None, "10%"),
    (GridRecord(top="10%"), "top", "T", "11%"),
    (GridRecord(top="12.7%"), "top", "T", "13%"),
    (GridRecord(left=8), "left", None, 8),          # the stored value, unchanged
    ([{"top": "10%"}, {"top": "55%"}], "top", None, "10%"),
    ([{"top": "10.9%"}, {"top": "55%"}], "top", "", "11%"),
    (None, "top", None, "15%"),
    (None, "top", "T", "16%"),
    ([], "top", None, "15%"),
    ([{"top": "auto"}], "top", None, "15%"),
    ([{"left": "5%"}], "top", None, "15%"),
    (GridRecord(left="5%"), "top", None, "15%"),
    ({"top": "10%"}, "top", None, "15%"),
])
def test_calculate_gridrelated_margin(grid, pos, title, expected):
    assert calculate_gridrelated_margin(figure(grid), pos, title=title) == expected


def test_figure_without_grid_gets_the_default_margin():
    assert calculate_gridrelated_margin(object(), "right") == "15%"


@pytest.mark.parametrize("stored", ["auto", 8, None])
def test_margin_with_title_needs_a_percentage(stored):
    with pytest.raises((TypeError, ValueError)):
        calculate_gridrelated_margin(figure(GridRecord(top=stored)), "top", title="T")


@pytest.mark.parametrize("grid, position, expected", [
    ([{"left": "10%"}, {"left": "15.5%"}], "left", "10%"),
    ({"bottom": "7%"}, "bottom", "7%"),
    (GridRecord(right="12.9%"), "right", "12%"),
    ([GridRecord(top="20%"), {"top": "3%"}], "top", "3%"),
    ([{"left": "auto"}, {"left": "15%"}], "left", "15%"),
    ({"left": "auto"}, "left", "auto"),
])
def test_get_ax_grid_property(grid, position, expected):
    assert get_ax_grid_property(grid, position) == expected


@pytest.mark.parametrize("grid, error", [
    (None, AttributeError), ({"left": "center"}, ValueError), ({"left": 5}, TypeError), ({}, KeyError),
])
def test_get_ax_grid_property_failures(grid, error):
    with pytest.raises(error):
        get_ax_grid_property(grid, "left")


@pytest.mark.parametrize("left, grid_left, grid_right, with_labels, without_labels", [
    ("50%", "10%", "10%", "52.5%", "50.0%"),
    ("30%", "15%", "10%", "41.0%", "37.5%"),
    ("auto", "auto", "auto", "52.5%", "50.0%"),
    ("20%", "12.7%", "auto", "33.6%", "29.6%"),
    ("0%", "10%", "10%", "15.0%", "10.0%"),   # at the chart's left edge: the grid's own edge
])
def test_get_relative_left(left, grid_left, grid_right, with_labels, without_labels):
    assert get_relative_left(left, grid_left, grid_right) == with_labels
    assert get_relative_left(left, grid_left, grid_right, containlabel=False) == without_labels


@pytest.mark.parametrize("args, error", [(("center", "10%", "10%"), ValueError), ((50, "10%", "10%"), TypeError),
                                         (("50%", None, "10%"), TypeError)])
def test_get_relative_left_failures(args, error):
    with pytest.raises(error) as info:
        get_relative_left(*args)
    if error is ValueError:   # text that is no number: the parser's error is the cause
        assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((500,), {}, 400.0), ((500, "15%", "5%"), {"with_title": True}, 380.0), ((400, 10, 10), {"with_title": True}, 300.0),
    ((300, "0%", 0), {}, 300.0),
])
def test_get_itemheight(args, kwargs, expected):
    got = get_itemheight(*args, **kwargs)
    assert isinstance(got, float) and got == expected


def test_get_itemheight_needs_whole_percentages():
    with pytest.raises(ValueError, match="whole percentage") as info:
        get_itemheight(500, "12.5%")
    assert isinstance(info.value.__cause__, ValueError)
