"""Column kinds, the column split, frames from arrays and equal-frequency
bins (quantile edges with ties and repeated edges, and the rank path)."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.utils.amif.utils import ensure_dataframe, is_categorical, quantile_bins, split_columns


@pytest.mark.parametrize("series, max_unique, expected", [
    (pd.Series(np.arange(50)), 50, True),
    (pd.Series(np.arange(51)), 50, False),
    (pd.Series([1, 2, 3, 3]), 3, True),
    (pd.Series([1, 2, 3, 4]), 3, False),
    (pd.Series([1, 2, None], dtype="Int64"), 2, True),  # missing values are not counted
    (pd.Series([0.0, 1.0, 0.0]), 50, False),
    (pd.Series([True, False]), 50, False),
    (pd.Series([f"t{i}" for i in range(1000)], dtype=object), 50, True),
    (pd.Series(pd.Categorical(np.arange(100))), 50, True),
])
def test_column_kinds(series, max_unique, expected):
    assert is_categorical(series, max_unique) is expected


def test_split_keeps_the_frame_order_and_an_empty_frame_splits_into_nothing():
    frame = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5], "c": ["x", "y", "z"]})
    assert split_columns(frame) == (["a", "c"], ["b"])
    assert split_columns(pd.DataFrame()) == ([], [])


def test_frames_from_arrays_and_copies_of_frames():
    frame = ensure_dataframe(np.arange(6).reshape(2, 3))
    assert list(frame.columns) == ["x0", "x1", "x2"] and list(frame.index) == [0, 1]
    assert list(ensure_dataframe(np.zeros((1, 2)), ["p", "q"]).columns) == ["p", "q"]
    given = pd.DataFrame({"a": [1.0, 2.0]})
    copy = ensure_dataframe(given, columns=["ignored"])
    copy.loc[0, "a"] = 99.0
    assert list(copy.columns) == ["a"] and given.loc[0, "a"] == 1.0
    with pytest.raises(IndexError):
        ensure_dataframe(np.arange(3))


@pytest.mark.parametrize("values, q, expected", [
    (range(1, 10), 4, [0, 0, 0, 1, 1, 2, 2, 3, 3]),  # a value on an inner edge belongs to the lower bin
    (range(1, 11), 4, [0, 0, 0, 1, 1, 2, 2, 3, 3, 3]),  # edges 3.25, 5.5, 7.75
    ([1] + [2] * 8 + [3, 4, 5], 4, [0] * 9 + [3] * 3),  # repeated edges 2, 2, 2.25 leave bins 1 and 2 empty
    ([1] * 5 + [2] * 5, 4, [0, 0, 0, 1, 1, 2, 2, 2, 3, 3]),  # rank path, step 2.5
    ([7.0, 7.0, 7.0], 10, [0, 1, 2]),  # one distinct value: one bin per value
    ([], 10, []),
])
def test_quantile_bins(values, q, expected):
    bins = quantile_bins(values, q)
    assert bins.dtype == np.int64
    np.testing.assert_array_equal(bins, expected)


def test_the_rank_path_keeps_equal_values_in_input_order():
    values = np.array([2.0, 1.0, 2.0, 1.0, 2.0, 1.0])
    bins = quantile_bins(values, 4)  # two distinct values, step 1.5
    np.testing.assert_array_equal(bins, [2, 0, 2, 0, 3, 1])
