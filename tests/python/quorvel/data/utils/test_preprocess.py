import dill
import numpy as np
import pandas as pd
import pytest

from quorvel.data.utils.preprocess import clean_nan_inf, preprocess_data


def test_encoding_and_scaling():
    X = pd.DataFrame({"n": [1.0, 2.0, 3.0, 4.0], "c": ["a", "b", "c", "a"], "m": [9, 9, 9, 9]})
    scaled, transform = preprocess_data(X, ["numerical", "categorical", "mixed"])
    assert scaled.shape == (4, 3)                       # n, then indicators of b and c; m is dropped
    raw = np.column_stack([X.n, X.c == "b", X.c == "c"]).astype(float)
    assert np.allclose(scaled, (raw - raw.mean(0)) / raw.std(0))
    assert np.allclose(transform(X), scaled)
    assert transform.__name__ == "transform" and np.allclose(dill.loads(dill.dumps(transform))(X), scaled)
    # a category unseen at fit time is encoded as all zeros, as scikit-learn warns
    with pytest.warns(UserWarning, match="^Found unknown categories in columns"):
        new = transform(pd.DataFrame({"n": [2.0], "c": ["zz"], "m": [9]}))
    zeros = (np.zeros(2) - raw[:, 1:].mean(0)) / raw[:, 1:].std(0)
    assert np.allclose(new[0, 1:], zeros)


def test_without_categorical_columns():
    X = np.array([[1.0, 5.0], [3.0, 5.0]])
    scaled, transform = preprocess_data(X, ["numerical", "date"])
    assert np.allclose(scaled, [[-1.0, 0.0], [1.0, 0.0]])
    only_cat, _ = preprocess_data(np.array([["a"], ["b"]], dtype=object), ["categorical"])
    assert only_cat.shape == (2, 1)


def test_clean_nan_inf():
    data = np.array([[1.0, np.inf], [2.0, 3.0], [np.nan, 4.0]])
    np.testing.assert_array_equal(clean_nan_inf(data, [1]), [[2.0, 3.0], [np.nan, 4.0]])
    np.testing.assert_array_equal(clean_nan_inf(data), [[2.0, 3.0]])
    np.testing.assert_array_equal(clean_nan_inf(data, [0]), [[1.0, np.nan], [2.0, 3.0]])
    np.testing.assert_array_equal(clean_nan_inf(data, []), [[1.0, np.nan], [2.0, 3.0], [np.nan, 4.0]])
    assert clean_nan_inf(np.array([[np.nan, 1.0]])).shape == (0, 2)


def test_clean_nan_inf_downcasts_object_columns_as_pandas_did_and_silently():
    import warnings

    data = pd.DataFrame({"a": np.array([1, 2, 3], dtype=object), "b": np.array([np.inf, 2.0, 1.0], dtype=object),
                         "c": [1.0, -np.inf, 2.0]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = clean_nan_inf(data)
    # The object columns come back numeric, so the rows are a float matrix, not objects.
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[3.0, 1.0, 2.0]])


def test_clean_nan_inf_needs_no_downcasting_option(monkeypatch):
    # pandas 3 has no "future.no_silent_downcasting" to set (its replace no
    # longer downcasts): a pandas that refuses the option gives the same rows
    data = pd.DataFrame({"a": np.array([1, 2, 3], dtype=object), "b": np.array([np.inf, 2.0, 1.0], dtype=object),
                         "c": [1.0, -np.inf, 2.0], "d": ["x", "y", "z"]})
    want = clean_nan_inf(data, [0, 1, 2])

    def refuse(original):
        def call(*args, **kwargs):
            if any("downcasting" in str(a) for a in args):
                raise pd.errors.OptionError("No such keys(s): 'future.no_silent_downcasting'")
            return original(*args, **kwargs)
        return call

    for name in ("option_context", "get_option", "set_option", "describe_option"):
        monkeypatch.setattr(pd, name, refuse(getattr(pd, name)))
    out = clean_nan_inf(data, [0, 1, 2])
    assert out.dtype == want.dtype == object and out.tolist() == want.tolist() == [[3, 1.0, 2.0, "z"]]
