"""Columns drawn out of each container kind, and the column generator."""
import types

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

from quorvel.models.gaminet.interaction_screening import _clean_x
from quorvel.models.gaminet.interaction_screening._clean_x import (
    _process_dict_column,
    _process_numpy_column,
    _process_pandas_column,
    _process_scipy_column,
    unify_columns,
)


def objects(*items):
    arr = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr


def nan_list(values):
    return [None if isinstance(v, float) and np.isnan(v) else v for v in values]


# ---- extraction by container ---------------------------------------------------------


def test_masked_arrays():
    data = np.array([1.0, 2.0, 3.0])
    kind, values, _, _ = _process_numpy_column(np.ma.masked_array(data), None, "continuous", 0)
    assert kind == "continuous" and values.tolist() == [1.0, 2.0, 3.0]
    _, values, _, _ = _process_numpy_column(np.ma.masked_array(data, mask=[True] * 3), None, "continuous", 0)
    assert nan_list(values.tolist()) == [None, None, None]
    # The masked row and the NaN row both come back missing, in place.
    col = np.ma.masked_array([1.0, np.nan, 3.0, 4.0], mask=[False, False, True, False])
    _, values, _, _ = _process_numpy_column(col, None, "continuous", 0)
    assert nan_list(values.tolist()) == [1.0, None, None, 4.0]
    _, codes, cats, _ = _process_numpy_column(col, None, "nominal", 0)
    assert codes.tolist() == [1, 0, 0, 2] and cats == {"1.0": 1, "4.0": 2}


def test_masked_object_array_merges_both_removals(pandas_flag):
    col = np.ma.masked_array(objects("a", "b", None, "c"), mask=[False, True, False, False])
    _, codes, cats, _ = _process_numpy_column(col, None, "nominal", 0)
    assert codes.tolist() == [1, 0, 0, 2] and cats == {"a": 1, "c": 2}


def test_object_column_missing_rows(pandas_flag):
    _, codes, cats, _ = _process_numpy_column(objects(1, None, float("nan"), "a"), None, None, None)
    assert codes.tolist() == [1, 0, 0, 2] and cats == {"1": 1, "a": 2}


def test_float_column_with_nan_is_handed_on_untouched():
    col = np.array([1.0, np.nan])
    kind, values, _, _ = _process_numpy_column(col, None, "continuous", 0)
    assert values is col


@pytest.mark.parametrize(
    "series, feature_type, expected",
    [
        (pd.Series([3, None, 5], dtype="Int64"), "continuous", [3.0, None, 5.0]),
        (pd.Series([True, None, False], dtype="boolean"), "nominal", [2, 0, 1]),
        (pd.Series(["b", None, "a"]), "nominal", [2, 0, 1]),  # pandas 3 infers its str dtype
        (pd.Series(["b", None, "a"], dtype=object), "nominal", [2, 0, 1]),
        (pd.Series(["b", None, "a"], dtype="string"), "nominal", [2, 0, 1]),
        (pd.Series([1.5, np.nan]), "continuous", [1.5, None]),
        (pd.Series([1, 2], dtype=np.uint8), "continuous", [1.0, 2.0]),
    ],
)
def test_pandas_columns(series, feature_type, expected):
    _, values, _, _ = _process_pandas_column(series, None, feature_type, 0)
    assert nan_list(values.tolist()) == expected


@pytest.mark.parametrize(
    "series",
    [pd.Series([1.5, None], dtype="Float64"), pd.Series([1j, 2j])],
)
def test_unsupported_series_dtypes(refused, series):
    refused(TypeError, f"{type(series.dtype)} not supported", _process_pandas_column, series, None, None, 0)


def test_pandas_categorical_columns():
    unordered = pd.Series(pd.Categorical(["b", None, "a"], categories=["b", "a"]))
    assert _process_pandas_column(unordered, None, "ignore", 0)[:3] == ("ignore", None, None)
    assert _process_pandas_column(unordered, None, "ignore", 0)[3].tolist() == ["b", None, "a"]
    kind, codes, cats, bad = _process_pandas_column(unordered, None, "auto", 0)
    assert (kind, codes.tolist(), cats, bad) == ("nominal", [1, 0, 2], {"b": 1, "a": 2}, None)
    ordered = pd.Series(pd.Categorical([2.5, 1.0], categories=[1.0, 2.5], ordered=True))
    kind, codes, cats, bad = _process_pandas_column(ordered, None, None, 0)
    assert (kind, codes.tolist(), cats) == ("ordinal", [2, 1], {"1.0": 1, "2.5": 2})
    # Against a dictionary the dtype's own ordering names the type.
    given = {"a": 1, "b": 2}
    kind, codes, cats, bad = _process_pandas_column(unordered, given, "ordinal", 0)
    assert (kind, codes.tolist(), cats, bad) == ("nominal", [2, 0, 1], given, None)


def test_sparse_columns():
    col = scipy.sparse.csr_matrix(np.array([[1.0], [0.0], [3.0]]))
    assert _process_scipy_column(col, None, "continuous", 0)[1].tolist() == [1.0, 0.0, 3.0]
    row = scipy.sparse.coo_matrix(np.array([[2, 0, 10]]))
    _, codes, cats, _ = _process_scipy_column(row, None, "nominal", 0)
    assert codes.tolist() == [2, 1, 3] and cats == {"0": 1, "2": 2, "10": 3}


@pytest.mark.parametrize(
    "value, rows",
    [
        (np.zeros((3, 1)), ["0.0"] * 3),
        (np.arange(4).reshape(1, 1, 4), ["0", "1", "2", "3"]),
        (np.array(7), []),
        ("abc", ["abc"]),
        (5, ["5"]),
        (None, [None]),
        ((x for x in "ab"), ["a", "b"]),
        ({3}, ["3"]),
        ([1, 2], ["1", "2"]),
        (pd.DataFrame([[1, 2, 3]]), ["1", "2", "3"]),
        (pd.DataFrame({"a": [1, 2, 3]}), ["1", "2", "3"]),
        (pd.DataFrame(np.zeros((0, 2))), []),
        (pd.Series(["x", "y"]), ["x", "y"]),
        (scipy.sparse.csr_matrix([[1, 2, 3]]), ["1", "2", "3"]),
        (scipy.sparse.csr_matrix(np.zeros((2, 0))), []),
    ],
)
def test_dict_values(value, rows):
    _, _, _, bad = _process_dict_column(value, None, "ignore", 0)
    assert bad.tolist() == rows


@pytest.mark.parametrize(
    "value, shape",
    [(np.zeros((2, 3)), "(2, 3)"), (pd.DataFrame(np.zeros((2, 2))), "(2, 2)"), (scipy.sparse.eye(2).tocsr(), "(2, 2)")],
)
def test_dict_values_of_two_dimensions_are_refused(refused, value, shape):
    refused(ValueError, "Cannot reshape to 1D. Original shape was " + shape, _process_dict_column, value, None, None, 0)


# ---- the generator ----------------------------------------------------------------------

NAMES = ["x0", "x1", "x2"]
TYPES = ["continuous", "ignore", "nominal"]


def drawn(gen):
    return [(kind, None if values is None else values.tolist(), cats) for kind, values, cats, _ in gen]


def test_call_examines_nothing_and_the_first_draw_refuses(refused):
    gen = unify_columns([[1, 2]], [(0, None)], ["a", "b"])
    refused(ValueError, "internal error", next, gen)
    refused(TypeError, "Complex data not supported", next, unify_columns(np.zeros((2, 1), complex), [], ["a"]))
    void = np.zeros((2, 1), dtype="V4")
    refused(TypeError, "np.void data not supported", next, unify_columns(void, [], ["a"]))
    refused(ValueError, "X as pandas.Series is unsupported", next, unify_columns(pd.Series([1]), [], ["a"]))
    assert list(unify_columns(np.zeros((2, 1)), [], ["a"])) == []


def test_requests_out_of_order_and_repeated():
    X = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    requests = iter([(2, None), (0, None), (2, None)])
    out = drawn(unify_columns(X, requests, NAMES, ["continuous"] * 3))
    assert [v for _, v, _ in out] == [[3.0, 6.0], [1.0, 4.0], [3.0, 6.0]]


@pytest.mark.parametrize("go_fast", [False, True])
def test_array_without_ignored_columns(go_fast):
    X = np.array([[1.5, "b"], [2.5, "a"]], dtype=object)
    out = drawn(unify_columns(X, [(0, None), (1, None), (2, None)], NAMES, TYPES, 0, go_fast))
    assert out == [
        ("continuous", [1.5, 2.5], None),
        ("ignore", None, None),
        ("nominal", [2, 1], {"a": 1, "b": 2}),
    ]


def test_array_with_every_column_reads_by_position():
    X = np.array([[1, 2, 3]])
    out = list(unify_columns(X, [(1, None)], NAMES, TYPES))
    assert out[0][0] == "ignore" and out[0][3].tolist() == ["2"]


def test_masked_matrix_rows_stay_aligned():
    X = np.ma.masked_array([[1.0, 5.0], [2.0, 6.0], [3.0, 7.0]], mask=[[False, False], [True, False], [False, False]])
    (kind, values, _, _), = unify_columns(X, [(0, None)], ["a", "b"], ["continuous", "continuous"])
    assert nan_list(values.tolist()) == [1.0, None, 3.0]


@pytest.mark.parametrize(
    "X, types, message",
    [
        (np.zeros((2, 1)), TYPES, "The model has 3 features, but X has 1 columns"),
        (scipy.sparse.csr_matrix(np.zeros((2, 1))), TYPES, "The model has 3 features, but X has 1 columns"),
        (pd.DataFrame({"p": [1], "q": [2], "r": [3], "s": [4]}), TYPES, "The model has 3 features, but X has 4 columns"),
    ],
)
def test_column_count_refusals(refused, X, types, message):
    refused(ValueError, message, next, unify_columns(X, [(0, None)], NAMES, types))


def test_column_count_without_types_is_a_type_error():
    with pytest.raises(TypeError):
        next(unify_columns(np.zeros((2, 2)), [(0, None)], NAMES))


def test_sparse_matrix():
    X = scipy.sparse.csc_matrix(np.array([[1.0, 0.0], [0.0, 2.0]]))
    assert drawn(unify_columns(X, [(2, None), (0, None), (1, None)], NAMES, TYPES)) == [
        ("nominal", [1, 2], {"0.0": 1, "2.0": 2}),
        ("continuous", [1.0, 0.0], None),
        ("ignore", None, None),
    ]


def test_frames_by_name_and_by_position():
    frame = pd.DataFrame({"x2": ["b", "a"], "extra": [0, 0], "x0": [1.0, 2.0]})
    out = drawn(unify_columns(frame, [(0, None), (2, None)], NAMES, TYPES))
    assert out == [("continuous", [1.0, 2.0], None), ("nominal", [2, 1], {"a": 1, "b": 2})]
    numbered = pd.DataFrame([[1.0, 2.0]], columns=[0, 1])
    assert drawn(unify_columns(numbered, [(1, None)], ["0", "1"], ["continuous"] * 2)) == [("continuous", [2.0], None)]
    unnamed = pd.DataFrame([[1.0, 2.0, 3.0]], columns=["p", "q", "r"])
    assert drawn(unify_columns(unnamed, [(2, None)], NAMES, ["continuous"] * 3)) == [("continuous", [3.0], None)]
    shared = pd.DataFrame([[1.0, 2.0]], columns=[1, "1"])
    assert drawn(unify_columns(shared, [(1, None)], ["0", "1"], ["continuous"] * 2)) == [("continuous", [2.0], None)]
    lacking = pd.DataFrame([[1.0, "b"]], columns=["p", "q"])
    assert drawn(unify_columns(lacking, [(2, None), (1, None), (0, None)], NAMES, TYPES)) == [
        ("nominal", [1], {"b": 1}),
        ("ignore", None, None),
        ("continuous", [1.0], None),
    ]


def test_dicts(refused):
    X = {"x0": [1.0, 2.0], "x2": np.array(["b", "a"])}
    gen = unify_columns(X, [(1, None), (2, None), (0, {"1.0": 1})], NAMES, TYPES)
    assert drawn(gen) == [
        ("ignore", None, None),
        ("nominal", [2, 1], {"a": 1, "b": 2}),
        ("continuous", [1.0, 2.0], None),
    ]
    gen = unify_columns({"x0": [1.0]}, [(0, None), (2, None)], NAMES, TYPES)
    assert next(gen)[0] == "continuous"
    with pytest.raises(KeyError):
        next(gen)


@pytest.mark.parametrize(
    "request_, exc, message",
    [
        (5, TypeError, "cannot unpack non-iterable int object"),
        ((0,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((0, None, 1), ValueError, "too many values to unpack (expected 2)"),
    ],
)
def test_requests_must_be_pairs(request_, exc, message):
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")) as caught:
        next(unify_columns(np.zeros((1, 1)), [request_], ["a"]))
    if exc is TypeError:  # the failed iteration stays attached as the cause
        assert isinstance(caught.value.__cause__, TypeError)


def test_existing_dictionary_reaches_the_encoder():
    X = np.array([["a"], ["z"]], dtype=object)
    (kind, codes, cats, bad), = unify_columns(X, [(0, {"a": 1})], ["a"], ["nominal"])
    assert codes.tolist() == [1, -1] and bad.tolist() == [None, "z"]


def test_no_pandas_branch_refuses_frames(monkeypatch, refused):
    monkeypatch.setattr(_clean_x, "_pandas_installed", False)
    refused(ValueError, "internal error", next, unify_columns(pd.DataFrame({"a": [1]}), [(0, None)], ["a"]))
    _, codes, _, _ = next(unify_columns(np.array([["a"], [None]], dtype=object), [(0, None)], ["a"], ["nominal"]))
    assert codes.tolist() == [1, 0]


def test_generator_is_lazy():
    seen = []

    def requests():
        for i in (0, 1):
            seen.append(i)
            yield i, None

    gen = unify_columns(np.zeros((1, 2)), requests(), ["a", "b"], ["continuous"] * 2)
    assert seen == []
    next(gen)
    assert seen == [0]


def test_no_scipy_branch_refuses_sparse_matrices(monkeypatch, refused):
    monkeypatch.setattr(_clean_x, "_scipy_installed", False)
    X = scipy.sparse.csr_matrix(np.eye(2))
    refused(ValueError, "internal error", next, unify_columns(X, [(0, None)], ["a", "b"]))
    refused(ValueError, "internal error", _clean_x.unify_feature_names, X)
