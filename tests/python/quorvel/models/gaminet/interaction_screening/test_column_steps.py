"""Single-column steps: continuous conversion, category discovery and
encoding, object densification, the type dispatch and pandas categories."""
import numpy as np
import pytest

from quorvel.models.gaminet.interaction_screening._clean_x import (
    _densify_object_ndarray,
    _encode_categorical_existing,
    _encode_pandas_categorical_existing,
    _encode_pandas_categorical_initial,
    _process_column_initial,
    _process_continuous,
    _process_ndarray,
)


def objects(*items):
    arr = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr


def mask(*flags):
    return np.array(flags, dtype=bool)


def same(a, b):
    """Arrays equal entry for entry, NaN equal to NaN, None to None."""
    assert len(a) == len(b), (a, b)
    for x, y in zip(list(a), list(b)):
        if isinstance(x, float) and np.isnan(x):
            assert isinstance(y, float) and np.isnan(y)
        else:
            assert x == y and type(x == y) is bool or x is y, (a, b)


# ---- continuous conversion -----------------------------------------------------


def test_float64_column_is_returned_as_it_is():
    col = np.array([1.0, np.nan])
    floats, bad = _process_continuous(col, None)
    assert floats is col and bad is None


@pytest.mark.parametrize(
    "col, nonmissings, floats, bad",
    [
        (np.array([1.5, 2.5], np.float32), None, [1.5, 2.5], None),
        (np.array([5, 7]), mask(True, False, True), [5.0, np.nan, 7.0], None),
        (np.array([5, 7], np.uint16), None, [5.0, 7.0], None),
        (np.array([True, False]), None, [1.0, 0.0], None),
        (objects("1.5", 2, "abc"), None, [1.5, 2.0, 0.0], [None, None, "abc"]),
        (np.array(["3", "x"]), None, [3.0, 0.0], [None, "x"]),
        (objects("1", "2"), None, [1.0, 2.0], None),
        (objects("a"), mask(False, True), [np.nan, 0.0], [None, "a"]),
        (objects(), None, [], None),
        (objects("", "2"), None, [0.0, 2.0], ["", None]),
        (objects({}, 1), None, [0.0, 1.0], ["{}", None]),
        # A masked float column comes back over the caller's rows.
        (np.array([1.0, 2.0]), mask(False, True, True), [np.nan, 1.0, 2.0], None),
    ],
)
def test_continuous(col, nonmissings, floats, bad):
    out, out_bad = _process_continuous(col, nonmissings)
    assert out.dtype == np.float64
    same(out.tolist(), floats)
    if bad is None:
        assert out_bad is None
    else:
        assert out_bad.dtype == object and out_bad.tolist() == bad


def test_continuous_leaves_the_column_alone():
    col = objects("1.5", "x")
    _process_continuous(col, None)
    assert col.tolist() == ["1.5", "x"]


# ---- category discovery ----------------------------------------------------------


@pytest.mark.parametrize(
    "col, processing, categories, encoded",
    [
        (np.array([2.5, np.nan, 2.5, 1.0]), None, {"1.0": 1, "2.5": 2}, [2, 0, 2, 1]),
        (np.array([10, 2, 2]), None, {"2": 1, "10": 2}, [2, 1, 1]),
        (np.array([10, 2, 2]), "nominal_alphabetical", {"10": 1, "2": 2}, [1, 2, 2]),
        (np.array([10, 2, 2]), "nominal_prevalence", {"2": 1, "10": 2}, [2, 1, 1]),
        (np.array([10, 2, 10, 2, 3]), "nominal_prevalence", {"2": 1, "10": 2, "3": 3}, [2, 1, 2, 1, 3]),
        (np.array(["b", "a", "b", "a"]), "nominal_prevalence", {"a": 1, "b": 2}, [2, 1, 2, 1]),
        (np.array(["10", "9", "x"]), None, {"10": 1, "9": 2, "x": 3}, [1, 2, 3]),
        (np.array([True, False]), None, {"False": 1, "True": 2}, [2, 1]),
        (np.array([2.0, 10.0, -1.0]), "nominal_alphabetical", {"-1.0": 1, "10.0": 2, "2.0": 3}, [3, 2, 1]),
        (np.array(["1.0", "1", "0.5"]), None, {"0.5": 1, "1": 2, "1.0": 3}, [3, 2, 1]),
        (np.array([np.float32(0.1)]), None, {"0.10000000149011612": 1}, [1]),
        (np.array([np.nan, np.nan]), None, {}, [0, 0]),
        (objects(), None, {}, []),
        (objects(1, "a", 1), None, {"1": 1, "a": 2}, [1, 2, 1]),
    ],
)
def test_discovered_categories(col, processing, categories, encoded):
    codes, found = _process_column_initial(col, None, processing, None)
    assert found == categories and list(found) == list(categories)
    assert codes.dtype == np.int64 and codes.tolist() == encoded


@pytest.mark.parametrize(
    "col, threshold, continuous",
    [
        (np.array([1, 2, 3]), 3, True),
        (np.array([1, 2, 2]), 3, False),
        (np.array(["1", "1.0", "2"]), 3, False),
        (np.array(["1", "1.0", "2"]), 2, True),
        (np.array(["a", "1"]), 0, False),
        (objects(), 0, True),
        (np.array([1, 2, 3]), None, False),
    ],
)
def test_continuous_threshold(col, threshold, continuous):
    values, found = _process_column_initial(col, None, None, threshold)
    assert (found is None) == continuous
    if continuous:
        assert values.dtype == np.float64


def test_discovery_with_a_mask_spreads_over_the_rows():
    values, found = _process_column_initial(np.array([5, 7]), mask(True, False, True), None, 2)
    assert found is None
    same(values.tolist(), [5.0, np.nan, 7.0])
    codes, found = _process_column_initial(np.array(["b", "a"]), mask(True, False, True), None, None)
    assert codes.tolist() == [2, 0, 1] and found == {"a": 1, "b": 2}


def test_float_mask_and_nan_rows_merge():
    # Rows 0 and 3 masked by the caller; row 2 (second kept value) is NaN.
    col = np.array([1.0, np.nan, 2.0])
    nonmissings = mask(False, True, True, False, True)
    codes, found = _process_column_initial(col, nonmissings, None, None)
    assert codes.tolist() == [0, 1, 0, 0, 2] and found == {"1.0": 1, "2.0": 2}
    assert nonmissings.tolist() == [False, True, True, False, True]
    floats, _ = _process_column_initial(col, nonmissings, None, 0)
    same(floats.tolist(), [np.nan, 1.0, np.nan, np.nan, 2.0])


# ---- encoding against a dictionary ------------------------------------------------------


@pytest.mark.parametrize(
    "col, nonmissings, categories, encoded, bad",
    [
        (np.array([10, 3, 2]), None, {"2": 1, "10": 2}, [2, -1, 1], [None, "3", None]),
        (np.array([10, 3, 2]), mask(True, False, True, True), {"2": 1, "10": 2}, [2, 0, -1, 1], [None, None, "3", None]),
        (np.array([10, 2]), mask(True, False, True), {"2": 1, "10": 2}, [2, 0, 1], None),
        (np.array([1.0]), None, {"1": 1}, [-1], ["1.0"]),
        (np.array([np.float32(0.1), np.nan]), None, {"0.10000000149011612": 4}, [4, 0], None),
        (objects("a", "b"), None, {"a": 1}, [1, -1], [None, "b"]),
    ],
)
def test_encoding_against_a_dictionary(col, nonmissings, categories, encoded, bad):
    codes, out_bad = _encode_categorical_existing(col, nonmissings, categories)
    assert codes.dtype == np.int64 and codes.tolist() == encoded
    assert (out_bad is None) if bad is None else out_bad.tolist() == bad


# ---- object densification ----------------------------------------------------------------


@pytest.mark.parametrize(
    "items, dtype",
    [
        ((), np.uint8),
        (("a", "b"), np.str_),
        ((True, False), np.bool_),
        ((np.bool_(True),), np.str_),
        ((1, 2), np.int64),
        ((1, 2**70), np.str_),
        ((np.uint8(1), np.uint16(2)), np.uint16),
        ((np.uint64(1),), np.uint64),
        ((np.uint32(1), np.uint8(2)), np.uint32),
        ((np.uint8(1), np.int8(2)), np.int16),
        ((np.uint16(1), np.int8(2)), np.int32),
        ((np.uint32(1), np.int32(2)), np.int64),
        ((np.int8(1),), np.int8),
        ((np.float16(1), np.float32(2)), np.float32),
        ((np.float16(1),), np.float16),
        ((1.5, 2.5), np.float64),
        ((1.5, np.float32(2)), np.float64),
        ((1, 1.5), np.str_),
        ((True, 1), np.str_),
        (("a", np.float64(0.5)), np.str_),
        (("a", np.datetime64("2020-01-01")), np.str_),
    ],
)
def test_densified_dtype(items, dtype):
    col = objects(*items)
    out = _densify_object_ndarray(col)
    assert out.dtype.type is dtype and len(out) == len(items) and out is not col


def test_mixed_floats_print_as_float64_values_and_the_caller_keeps_its_items():
    col = objects("a", np.float32(0.1), 1.5)
    out = _densify_object_ndarray(col)
    assert out.tolist() == ["a", "0.10000000149011612", "1.5"]
    assert type(col[1]) is np.float32
    assert _densify_object_ndarray(objects(1, 2.5)).tolist() == ["1", "2.5"]


class Bag:
    def __iter__(self):
        return iter(())


class Box:
    def __contains__(self, item):
        return False


class Mute:
    pass


class Text(str):
    pass


class Named:
    def __str__(self):
        return "named"


@pytest.mark.parametrize(
    "item, message",
    [
        ([1], "X contains the disallowed type <class 'list'>"),
        ((1,), "X contains the disallowed type <class 'tuple'>"),
        (range(2), "X contains the disallowed type <class 'range'>"),
        ({}, "X contains the disallowed type <class 'dict'>"),
        (frozenset(), "X contains the disallowed type <class 'frozenset'>"),
        (b"x", "X contains the disallowed type <class 'bytes'>"),
        (1j, "X contains the disallowed type <class 'complex'>"),
        (Ellipsis, "X contains the disallowed type <class 'ellipsis'>"),
        (np.complex64(1j), "X contains the disallowed type <class 'numpy.complex64'>"),
        (np.void(b"ab"), "X contains the disallowed type <class 'numpy.void'>"),
        (Bag(), f"X contains the disallowed iterable type {Bag}"),
        (Text("a"), f"X contains the disallowed iterable type {Text}"),
        (Box(), f"X contains the disallowed set type {Box}"),
        (Mute(), f"X contains the type {Mute} which does not define a __str__ function"),
    ],
)
def test_disallowed_items_are_refused(refused, item, message):
    col = objects("a", item)
    refused(TypeError, message, _densify_object_ndarray, col)
    assert col[1] is item


def test_an_item_with_its_own_text_is_accepted():
    assert _densify_object_ndarray(objects("a", Named())).tolist() == ["a", "named"]


# ---- type dispatch --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "processing",
    ["continuous", "quantile", "rounded_quantile", "uniform", "winsorized", [], [1, 2.5], (np.float32(1), np.int8(2))],
)
def test_continuous_requests(processing):
    kind, values, categories, bad = _process_ndarray(objects("1", "x"), None, {"1": 1}, processing, None)
    assert kind == "continuous" and categories is None
    assert values.tolist() == [1.0, 0.0] and bad.tolist() == [None, "x"]


def test_nominal_and_ordinal_discover_or_encode():
    col = np.array(["b", "a", "c"])
    kind, codes, found, bad = _process_ndarray(col, None, None, "nominal", None)
    assert (kind, codes.tolist(), found, bad) == ("nominal", [2, 1, 3], {"a": 1, "b": 2, "c": 3}, None)
    given = {"a": 1, "b": 2}
    kind, codes, found, bad = _process_ndarray(col, None, given, "ordinal", None)
    assert kind == "ordinal" and found is given and codes.tolist() == [2, 1, -1] and bad.tolist() == [None, None, "c"]


@pytest.mark.parametrize(
    "processing, threshold, kind",
    [(None, 3, "continuous"), ("auto", 3, "continuous"), ("auto", 4, "nominal"), (None, None, "nominal"),
     (3, None, "continuous"), (5, 0, "nominal"), (True, None, "continuous")],
)
def test_types_chosen_from_the_data(processing, threshold, kind):
    out = _process_ndarray(np.array([1, 2, 3]), None, {"x": 1}, processing, threshold)
    assert out[0] == kind and out[3] is None
    assert (out[2] is None) == (kind == "continuous")
    if kind == "nominal":
        assert out[2] == {"1": 1, "2": 2, "3": 3}


def test_ordering_requests():
    col = np.array([10, 2, 2])
    assert _process_ndarray(col, None, None, "nominal_alphabetical", 0)[2] == {"10": 1, "2": 2}
    assert _process_ndarray(col, None, None, "nominal_prevalence", 0)[:1] == ("nominal",)


@pytest.mark.parametrize(
    "processing, categories",
    [(["low", "high"], {"low": 1, "high": 2}), (["a", "b", "a"], {"a": 3, "b": 2})],
)
def test_ordinal_lists(processing, categories):
    kind, codes, found, bad = _process_ndarray(np.array(["high", "low", "a"]), None, None, processing, None)
    assert kind == "ordinal" and found == categories and list(found) == list(categories)
    assert codes.tolist() == [categories.get("high", -1), categories.get("low", -1), categories.get("a", -1)]


def test_ignored_column_names_every_row():
    out = _process_ndarray(np.array(["b", "a"]), mask(True, False, True), None, "ignore", None)
    assert out[:3] == ("ignore", None, None) and out[3].tolist() == ["b", None, "a"]


@pytest.mark.parametrize(
    "processing, exc, message",
    [
        ("categorical", ValueError, "categorical type invalid"),
        (["low", 3], TypeError, "['low', 3] type invalid"),
        ([None], TypeError, "[None] type invalid"),
        (0.5, TypeError, "0.5 type invalid"),
    ],
)
def test_dispatch_refusals(refused, processing, exc, message):
    refused(exc, message, _process_ndarray, np.array([1, 2]), None, None, processing, None)


# ---- pandas categorical codes ----------------------------------------------------------------


LABELS = np.array(["a", "b", "c"])


@pytest.mark.parametrize(
    "ordered, processing", [(False, "nominal"), (True, "ordinal"), (False, None), (True, "auto")]
)
def test_categorical_codes_first_time(ordered, processing):
    codes = np.array([2, -1, 0], dtype=np.int8)
    encoded, categories = _encode_pandas_categorical_initial(codes, LABELS, ordered, processing)
    assert encoded.dtype == np.int64 and encoded.tolist() == [3, 0, 1]
    assert list(categories.items()) == [("a", 1), ("b", 2), ("c", 3)]


@pytest.mark.parametrize(
    "ordered, processing, message",
    [
        (True, "nominal", "nominal type invalid for ordered pandas.CategoricalDtype"),
        (False, "ordinal", "ordinal type invalid for unordered pandas.CategoricalDtype"),
        (False, "nominal_prevalence", "nominal_prevalence type invalid for pandas.CategoricalDtype"),
        (False, "nominal_alphabetical", "nominal_alphabetical type invalid for pandas.CategoricalDtype"),
        (False, "quantile", "quantile type invalid for pandas.CategoricalDtype"),
        (True, "continuous", "continuous type invalid for pandas.CategoricalDtype"),
        (False, [], "continuous type invalid for pandas.CategoricalDtype"),
        (False, [1, 2.5], "continuous type invalid for pandas.CategoricalDtype"),
        (True, ["a", "b"], "cannot specify ordinal categories for a pandas.CategoricalDtype which already has categories"),
        (False, ["a", "b"], "ordinal type invalid for unordered pandas.CategoricalDtype"),
        (False, ["a", 1], "['a', 1] type invalid for pandas.CategoricalDtype"),
        (False, [None], "[None] type invalid for pandas.CategoricalDtype"),
        (False, 5, "5 type invalid for pandas.CategoricalDtype"),
    ],
)
def test_categorical_requests_refused(refused, ordered, processing, message):
    refused(ValueError, message, _encode_pandas_categorical_initial, np.array([0]), LABELS, ordered, processing)


@pytest.mark.parametrize(
    "labels, categories, codes, encoded, bad",
    [
        (["a", "b"], {"a": 1, "b": 2, "c": 3}, [1, -1, 0], [2, 0, 1], None),
        (["a", "b", "z"], {"a": 1, "b": 2}, [2, 0, -1, 2], [-1, 1, 0, -1], ["z", None, None, "z"]),
        (["b", "a"], {"a": 1, "b": 2}, [0, 1, -1], [2, 1, 0], None),
        (["b", "z"], {"a": 1, "b": 2}, [0, 1, -1], [2, -1, 0], [None, "z", None]),
        (["a"], {}, [0, -1], [-1, 0], ["a", None]),
        ([], {"a": 1}, [-1, -1], [0, 0], None),
    ],
)
def test_categorical_codes_against_a_dictionary(labels, categories, codes, encoded, bad):
    out, out_bad = _encode_pandas_categorical_existing(
        np.array(codes, dtype=np.int8), np.array(labels, dtype=np.str_), categories
    )
    assert out.dtype == np.int64 and out.tolist() == encoded
    assert (out_bad is None) if bad is None else out_bad.tolist() == bad
