"""The numerical scaling step, directly on a data set core and through the
data set's preprocessing queue together with imputation."""
import warnings

import dill
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import QuantileTransformer

from quorvel.data.local_dataset import LocalDataSet
from quorvel.data.preprocessing.scaling import NumericalScaling

nan = np.nan


@pytest.fixture
def table():
    """u, w numeric (u with a gap), c categorical, v constant (typed categorical
    by its few values), t the numeric target."""
    return pd.DataFrame({"u": [0.0, 1.0, 2.0, 3.0, nan, 9.0], "c": list("abcabc"),
                         "v": [5.0, 5.0, 5.0, 5.0, 5.0, 5.0], "w": [5.0, 6.0, 7.0, 8.0, 9.0, 10.0],
                         "t": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})


def fitted(core, table, **kwargs):
    ds = core(table)
    step = NumericalScaling(ds)
    return ds, step, step.run(**kwargs)


# Each method against a plain computation on u's values 0, 1, 2, 3, 9 (NaN left out).
U = np.array([0.0, 1.0, 2.0, 3.0, 9.0])


@pytest.mark.parametrize("kwargs, expected", [
    ({}, U / 9),
    ({"method": "minmax", "minmax_range": (-1, 1)}, U / 9 * 2 - 1),
    ({"method": "standardize"}, (U - U.mean()) / U.std()),
    ({"method": "log1p"}, np.log1p(U)),
    ({"method": "square"}, U ** 2),
    ({"method": "quantile"}, "library"),
])
def test_methods_and_round_trip(core, table, kwargs, expected):
    if isinstance(expected, str):  # the library's own ranks, fitted on the same rows (one quantile per row)
        expected = np.delete(QuantileTransformer(n_quantiles=len(table), random_state=0).fit_transform(table[["u"]]), 4)
    with warnings.catch_warnings():
        # nor a quantile count beyond the rows, nor a NaN row failing an inverse check
        warnings.simplefilter("error", UserWarning)
        ds, step, result = fitted(core, table, features="u", **kwargs)
    assert result.key == "data_preprocess_scaling" and result.value is step.config and step.fitted_
    out = step.transform(ds.to_df())
    assert list(out) == ["u"] and list(out["u"].columns) == ["u"]
    scaled = out["u"]["u"].to_numpy()
    assert np.isnan(scaled[4]) and np.allclose(np.delete(scaled, 4), expected)
    back = step.inverse_transform(out["u"])
    assert list(back) == ["u"] and list(back["u"].columns) == ["u"]
    assert np.allclose(back["u"]["u"], table["u"], equal_nan=True)


def test_defaults_and_bookkeeping(core, table):
    ds, step, result = fitted(core, table)
    assert list(step.config) == ["u", "w"]  # numerical and without a role: never the target t
    assert result.inputs == {"features": None, "dataset": "main", "method": "minmax", "minmax_range": (0, 1),
                             "n_quantiles": 1000}
    assert {k: v["fidx"] for k, v in step.config.items()} == {"u": 0, "w": 3}
    assert step.all_feature_names_in_ == step.all_feature_names_out_ == ["u", "c", "v", "w", "t"]
    assert step.config["w"]["feature_names_out"] == ["w"]
    ds, step, _ = fitted(core, table, features="v")
    assert step.transform(ds.to_df())["v"]["v"].tolist() == [0.0] * 6  # a constant column goes to the lower end
    assert NumericalScaling._trans_feature_names_out(None, ("a", "b")) == ["a", "b"]


@pytest.mark.parametrize("features, config", [
    ("v", ["v"]), (("w", "u"), ["u", "w"]), (["u", "nope"], ["u"]), (["nope"], []), (["c"], None)])
def test_feature_choice(core, table, features, config):
    ds = core(table)
    step = NumericalScaling(ds)
    if config is None:
        with pytest.raises(ValueError, match="Feature 'c' holds values that are not numbers") as info:
            step.run(features=features)
        assert info.value.__cause__ is not None and step.fitted_ is False
        return
    result = step.run(features=features)
    assert list(step.config) == config and result.inputs["features"] is features
    assert list(step.transform(ds.to_df())) == config and step.all_feature_names_out_ == ["u", "c", "v", "w", "t"]


def test_constant_column_under_standardize_and_new_values(core, table):
    ds, step, _ = fitted(core, table, features=("u", "v"), method="standardize")
    assert step.transform(ds.to_df())["v"]["v"].tolist() == [0.0] * 6
    ds, step, _ = fitted(core, table, features="u", method="minmax", minmax_range=(-1, 1))
    assert step.transform(pd.DataFrame({"u": [18.0]}))["u"]["u"].tolist() == [3.0]  # no clipping
    ds, step, _ = fitted(core, table, features="u", method="quantile")
    back = step.inverse_transform(step.transform(pd.DataFrame({"u": [-5.0, 50.0]}))["u"])
    assert back["u"]["u"].tolist() == [0.0, 9.0]  # outside the fitted range: the nearer end


@pytest.mark.parametrize("asked, used", [(1000, 200), (201, 200), (200, 200), (50, 50)])
def test_quantiles_are_limited_by_the_rows(core, asked, used):
    frame = pd.DataFrame({"u": np.linspace(0, 1, 200), "t": np.arange(200.0)})
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # the count is cut before the library would cut it with a warning
        ds, step, result = fitted(core, frame, method="quantile", n_quantiles=asked)
    scaler = step.config["u"]["scaler"]
    assert isinstance(scaler, QuantileTransformer) and scaler.random_state == 0
    assert scaler.n_quantiles == scaler.n_quantiles_ == used and result.inputs["n_quantiles"] == asked


@pytest.mark.parametrize("column, method, fragment", [
    ([0.0, -1.0, 2.0], "log1p", "Feature 'u' holds values at or below -1 (the smallest is -1.0)"),
    ([0.0, -2.0, 2.0], "log1p", "which 'log1p' maps to -inf or NaN"),
    ([1.0, -3.0, 2.0], "square", "Feature 'u' holds negative values (the smallest is -3.0), whose sign 'square'"),
])
def test_lossy_function_transforms_are_refused(core, column, method, fragment):
    ds = core(pd.DataFrame({"u": column, "t": [1.0, 2.0, 3.0]}))
    step = NumericalScaling(ds)
    step.run(features="u")
    before = step.config
    with pytest.raises(ValueError) as info:
        step.run(features="u", method=method)
    assert fragment in str(info.value)
    assert step.config is before and step.fitted_


@pytest.mark.parametrize("method", ["Standardize", "robust", None])
def test_unknown_methods_are_refused_first(core, table, method):
    ds, step, _ = fitted(core, table, method="minmax")
    before = step.config
    with pytest.raises(ValueError, match="is not a scaling method; choose one of 'standardize'"):
        step.run(features=["nope"], method=method)
    assert step.config is before


def test_a_rerun_replaces_the_fit_and_failed_runs_keep_it(core, table):
    ds, step, _ = fitted(core, table, method="minmax")
    step.run(method="standardize")
    assert {type(v["scaler"]).__name__ for v in step.config.values()} == {"StandardScaler"}
    before = step.config
    with pytest.raises(ValueError, match="^nope not found."):
        step.run(dataset="nope")
    with pytest.raises(ValueError):
        step.run(minmax_range=(1, 0))  # refused by the scaler
    assert step.config is before


def test_fits_on_the_training_rows_and_pickles_whole(core, table):
    ds = core(table)
    ds.set_train_idx(np.array([0, 1, 2]))
    ds.set_test_idx(np.array([3, 4, 5]))
    step = NumericalScaling(ds)
    step.run(features="u", method="log1p", dataset="test")
    step.run(features="u", dataset="train")
    assert step.config["u"]["scaler"].data_max_.tolist() == [2.0]  # rows 0-2 only
    step.run(features="u", method="log1p")
    copy = dill.loads(dill.dumps(step))
    assert np.allclose(copy.transform(ds.to_df())["u"]["u"], np.log1p(table["u"]), equal_nan=True)


# ---- through the data set's queue ----

def queued_data_set():
    """A split data set whose numeric target misses a value."""
    frame = pd.DataFrame({"x": [1.0, nan, 3.0, 4.0, 10.0, nan, 20.0, 30.0], "c": list("ababbaab"),
                          "t": [0.5, 1.5, nan, 3.5, 4.5, 5.5, 6.5, 7.5]})
    ds = LocalDataSet("queued")
    ds.load_dataframe(frame)
    ds.set_train_idx(np.array([0, 1, 2, 3]))
    ds.set_test_idx(np.array([4, 5, 6, 7]))
    return ds, frame


def test_imputation_and_scaling_through_the_queue(store):
    ds, frame = queued_data_set()
    assert ds.impute_missing() is None and ds.scale_numerical(method="standardize") is None
    ds.preprocess()
    data = ds.to_df()
    assert list(data.columns) == ["x", "x_missing_nan", "c", "t"]
    assert np.isnan(data["t"][2]) and data["t"].drop(2).tolist() == frame["t"].drop(2).tolist()  # target untouched
    train_x = np.array([1.0, 3.0, 4.0])
    fill = train_x.mean()
    filled = frame["x"].fillna(fill).to_numpy()
    steps = ds.get_preprocessor().get_status()["executed_steps"]
    scaler = steps[1]["test_obj"].config["x"]["scaler"]
    assert scaler.mean_[0] == pytest.approx(np.r_[train_x, fill].mean())  # the training rows, filled
    assert np.allclose(data["x"], (filled - scaler.mean_[0]) / scaler.scale_[0])
    assert data["x_missing_nan"].tolist() == [0, 1, 0, 0, 0, 1, 0, 0]
    back = ds.inverse_transform(data)
    assert list(back.columns) == ["x", "c", "t"] and np.allclose(back["x"], filled)
    assert ds.transform(frame).equals(data)
