"""First pass over a feature matrix: forms, reshapes and sample counts."""
import numpy as np
import pandas as pd
import pytest
import scipy.sparse

from quorvel.models.gaminet.interaction_screening import _clean_x
from quorvel.models.gaminet.interaction_screening._clean_x import _determine_min_cols, _reshape_1D_if_possible, preclean_X


@pytest.mark.parametrize("shape, n", [((3, 1), 3), ((1, 1, 4), 4), ((1, 0), 0), ((), 0), ((5,), 5)])
def test_reshape_1d_flattens_what_is_one_dimensional(shape, n):
    col = np.zeros(shape, dtype=np.int8)
    out = _reshape_1D_if_possible(col)
    assert out.shape == (n,) and out.dtype == np.int8
    if col.ndim == 1:
        assert out is col


def test_reshape_1d_refuses_two_extents(refused):
    refused(ValueError, "Cannot reshape to 1D. Original shape was (2, 3)", _reshape_1D_if_possible, np.zeros((2, 3)))


@pytest.mark.parametrize(
    "names, types, expected",
    [
        (None, None, None),
        (["a", "b"], None, 2),
        (None, ["continuous", "ignore", "nominal"], 2),
        (["a", "b"], ["continuous", "ignore", "nominal"], 2),
        (["a", "b", "c"], ["continuous", "ignore", "nominal"], 2),
        (None, [["low", "high"], "ignore"], 1),
    ],
)
def test_min_cols(names, types, expected):
    assert _determine_min_cols(names, types) == expected


def test_names_types_mismatch_is_refused_before_x_is_read(refused):
    msg = "feature_names has length 1 which does not match the length of feature_types 3"
    refused(ValueError, msg, preclean_X, None, ["a"], ["continuous", "ignore", "nominal"])


@pytest.mark.parametrize(
    "values, names, n_samples, shape",
    [
        (4, None, None, (4, 1)),
        (4, ["a", "b", "c", "d"], None, (1, 4)),
        (5, None, 5, (5, 1)),
        (5, None, 1, (1, 5)),
        (1, None, 1, (1, 1)),
    ],
)
def test_vector_becomes_one_feature_or_one_sample(values, names, n_samples, shape):
    X, n = preclean_X(np.arange(values), names, None, n_samples)
    assert X.shape == shape and n == shape[0]


@pytest.mark.parametrize(
    "X, names, n_samples, source, message",
    [
        (np.arange(4), ["a"] * 5, None, "y", "X is 1 dimensional"),
        (np.arange(5), None, 3, "y", "y has 3 samples, but X has 5"),
        (np.zeros((2, 3, 4)), None, None, "y", "X must have 2 dimensions, but has 3"),
        (np.array(3.0), None, 2, "y", "y has 2 samples, but X has 0"),
        (np.zeros((4, 2)), None, 3, "sample_weight", "sample_weight has 3 samples, but X has 4"),
        ({"a": [1, 2, 3], "b": [4]}, None, 5, "y", "y has 5 samples, but X has 3"),
        ({}, None, 5, "y", "y has 5 samples, but X has 0"),
    ],
)
def test_value_refusals(refused, X, names, n_samples, source, message):
    refused(ValueError, message, preclean_X, X, names, None, n_samples, source)


@pytest.mark.parametrize(
    "X, message",
    [(None, "X cannot be None"), ("abc", "X cannot be a str type"), (5, "X must be an iterable")],
)
def test_type_refusals(refused, X, message):
    refused(TypeError, message, preclean_X, X, None, None)


@pytest.mark.parametrize("X", [np.array(2.5), np.array([], dtype=np.float32), np.zeros((0, 3, 4))])
def test_empty_inputs_become_empty_matrices(X):
    out, n = preclean_X(X, None, None)
    assert out.shape == (0, 0) and out.dtype == X.dtype and n == 0


def test_containers_pass_through_unchanged():
    arr = np.zeros((3, 2))
    frame = pd.DataFrame({"a": [1, 2]})
    series = pd.Series([1, 2, 3])
    sparse = scipy.sparse.csr_matrix(np.eye(4))
    for X, n in [(arr, 3), (frame, 2), (series, 3), (sparse, 4)]:
        out, count = preclean_X(X, None, None)
        assert out is X and count == n
    assert preclean_X(series, ["a"], None)[0] is series
    d = {"a": [1, 2, 3], "b": [4, 5]}
    assert preclean_X(d, None, None) == (d, 3)
    assert preclean_X({"a": np.array(1.0), "b": [1, 2]}, None, None)[1] == 0


def test_series_with_several_features_is_refused(refused):
    refused(ValueError, "X cannot be a pandas.Series unless there is only 1 feature",
            preclean_X, pd.Series([1, 2]), ["a", "b"], None)


def test_row_lists_become_object_matrices_without_touching_the_caller():
    rows = [[1, 2], [3, 4]]
    X, n = preclean_X(rows, None, None)
    assert X.dtype == object and X.shape == (2, 2) and n == 2 and X.tolist() == [[1, 2], [3, 4]]
    assert rows == [[1, 2], [3, 4]]

    row2 = pd.DataFrame({"a": [3, 4]})
    rows_t = ([1, 2], row2)
    X, n = preclean_X(rows_t, None, None)
    assert X.shape == (2, 2) and X[1].tolist() == [3, 4]
    assert rows_t[1] is row2


@pytest.mark.parametrize(
    "row, expected",
    [
        (np.ma.masked_array([1.0, 2.0], mask=[False, True]), [1.0, np.nan]),
        (np.array([[5, 6]]), [5, 6]),
        (pd.Series([7, 8], index=["x", "y"]), [7, 8]),
        (pd.DataFrame([[1, 2]]), [1, 2]),
        (scipy.sparse.csr_matrix([[1], [2]]), [1, 2]),
        ((x for x in [9, 10]), [9, 10]),
    ],
    ids=["masked", "2d-row", "series", "frame-row", "sparse-column", "generator"],
)
def test_each_row_kind_becomes_a_flat_row(row, expected):
    X, n = preclean_X([[0, 0], row], None, None)
    assert X.shape == (2, 2) and n == 2
    np.testing.assert_array_equal(X[1].astype(float), np.array(expected, dtype=float))


@pytest.mark.parametrize("shape", [(1, 0), (0, 3)])
def test_empty_table_rows_become_empty_rows(shape):
    X, n = preclean_X([pd.DataFrame(np.zeros(shape))], None, None)
    assert X.shape == (1, 0) and n == 1


def test_table_row_of_two_dimensions_is_refused(refused):
    refused(ValueError, "Cannot reshape to 1D. Original shape was (2, 2)", preclean_X, [pd.DataFrame(np.eye(2))], None, None)


@pytest.mark.parametrize("X, n", [([1, 2, 3], 3), (["ab", "cd"], 2)])
def test_flat_lists_are_one_feature(X, n):
    out, count = preclean_X(X, None, None)
    assert out.shape == (n, 1) and out.dtype == object and count == n


def test_generator_rows_are_copied_once():
    def rows():
        yield [1, 2]
        yield np.array([[3, 4]])

    X, n = preclean_X(rows(), None, None)
    assert X.tolist() == [[1, 2], [3, 4]] and n == 2


def test_no_pandas_branch_treats_frames_as_array_likes(monkeypatch):
    monkeypatch.setattr(_clean_x, "_pandas_installed", False)
    X, n = preclean_X(pd.DataFrame({"a": [1, 2], "b": [3, 4]}), None, None)
    assert isinstance(X, np.ndarray) and X.shape == (2, 2) and n == 2
