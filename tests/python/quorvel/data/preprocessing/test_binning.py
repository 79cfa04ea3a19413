"""The numerical binning step: edges, codes, midpoints and its fitted state."""
import numpy as np
import pandas as pd
import pytest

from quorvel.data.preprocessing.binning import NumericalBinning


def fitted(core, frame, **kwargs):
    """A step fitted on `frame`, every column typed numerical (small columns
    would otherwise be typed categorical)."""
    ds = core(frame)
    for name in frame.columns:
        ds.set_feature_type(name, "numerical")
    step = NumericalBinning(dataset=ds)
    result = step.run(**kwargs)
    return step, result


def codes(step, frame):
    return {k: v.iloc[:, 0].tolist() for k, v in step.transform(frame).items()}


def mids(step, frame):
    return {k: v.iloc[:, 0].tolist() for k, v in step.inverse_transform(frame).items()}


def test_a_new_step_is_unfitted(core):
    ds = core(pd.DataFrame({"x": [1.0, 2.0]}))
    step = NumericalBinning(dataset=ds)
    assert (step.dataset, step.key, step.fitted_) == (ds, "data_preprocess_binning", False)
    assert not hasattr(step, "config")
    with pytest.raises(AttributeError):
        step.transform(pd.DataFrame({"x": [1.0]}))


# fitting frame, run arguments, frame to code -> codes; codes to decode -> midpoints
CODING = {
    "uniform tens": (
        {"x": np.linspace(0.0, 100.0, 11), "t": np.arange(11.0)}, {"features": "x", "bins": 10},
        {"x": [10.0, 0.0, 100.0, -5.0, 150.0, np.nan]}, [1, 0, 9, 0, 9, 9],
        {"x": [0, 1, 9]}, [5.0, 15.0, 95.0]),
    "precompute listed": (
        {"X0": [0.0, 1.0], "t": [0.0, 1.0]}, {"features": "X0", "method": "precompute", "bins": {"X0": [0.9, 0.1, 0.5, 0.5]}},
        {"X0": [0.05, 0.3, 0.5, 0.95]}, [0, 0, 1, 1],
        {"X0": [0, 1]}, [0.3, 0.7]),
    "precompute unlisted": (
        {"X1": [2.0, 6.0, 4.0], "t": [0.0, 1.0, 2.0]}, {"features": "X1", "method": "precompute", "bins": {"X0": [0.1]}},
        {"X1": [-10.0, 4.0, 99.0]}, [0, 0, 0],
        {"X1": [0, 0]}, [4.0, 4.0]),
    "one bin": (
        {"x": [2.0, 6.0, 4.0], "t": [0.0, 1.0, 2.0]}, {"features": "x", "bins": 1},
        {"x": [1.0, 5.0, 7.0]}, [0, 0, 0],
        {"x": [0]}, [4.0]),
    "constant column": (
        {"x": [3.0, 3.0, 3.0], "t": [0.0, 1.0, 2.0]}, {"features": "x", "bins": 4},
        {"x": [2.0, 3.0, 8.0]}, [0, 3, 3],
        {"x": [0, 3]}, [3.0, 3.0]),
    "quantile on repeats": (
        {"x": [1.0] * 8 + [2.0, 3.0], "t": np.arange(10.0)}, {"features": "x", "method": "quantile", "bins": 5},
        {"x": [0.0, 1.0, 2.5, 3.0]}, [0, 0, 1, 1],
        {"x": [0, 1, 1.9]}, [1.1, 2.1, 2.1]),
    "missing code and fraction": (
        {"x": np.linspace(0.0, 100.0, 11), "t": np.arange(11.0)}, {"features": "x", "bins": 10},
        {"x": [0.0]}, [0],
        {"x": [np.nan, 2.7, -0.5]}, [np.nan, 25.0, 5.0]),
}


@pytest.mark.parametrize("fit_frame, kwargs, to_code, expected_codes, to_decode, expected_mids",
                         CODING.values(), ids=CODING.keys())
def test_codes_and_midpoints(core, fit_frame, kwargs, to_code, expected_codes, to_decode,
                             expected_mids):
    step, _ = fitted(core, pd.DataFrame(fit_frame), **kwargs)
    (name,) = step.config
    got = step.transform(pd.DataFrame(to_code))[name]
    assert got.dtypes.tolist() == [np.dtype("int64")] and got.index.tolist() == list(range(len(got)))
    assert got[name].tolist() == expected_codes
    np.testing.assert_allclose(mids(step, pd.DataFrame(to_decode))[name], expected_mids)


def test_codes_match_a_plain_digitize(core):
    rng = np.random.default_rng(3)
    step, _ = fitted(core, pd.DataFrame({"x": rng.normal(size=200), "t": rng.normal(size=200)}),
                     features=["x"], method="quantile", bins=7)
    edges = step.config["x"]["bins"]
    probe = np.concatenate([rng.normal(scale=3, size=500), edges])
    expected = np.digitize(probe, edges[1:-1], right=False)
    assert codes(step, pd.DataFrame({"x": probe}))["x"] == expected.tolist()
    # an array laid out as all_feature_names_in_ codes the same
    assert step.transform(np.column_stack([probe, probe]))["x"]["x"].tolist() == expected.tolist()


def test_features_none_takes_the_numerical_columns_without_a_role(core):
    frame = pd.DataFrame({"x": np.arange(8.0), "off": np.arange(8.0) * 2, "c": list("abab" * 2),
                          "w": np.arange(8.0) + 1, "t": np.arange(8.0) * 3})
    ds = core(frame)
    ds.set_sample_weight("w")
    ds.set_inactive_features(["off"])
    step = NumericalBinning(dataset=ds)
    step.run()
    assert list(step.config) == ["x", "off"]   # inactive included; target, weight and text not
    assert step.config["off"]["fidx"] == 1 and step.config["x"]["feature_names_out"] == ["x"]
    assert step.all_feature_names_out_ == step.all_feature_names_in_ == ["x", "off", "c", "w", "t"]
    # each column is cut on its own values under its own index
    np.testing.assert_allclose(step.config["x"]["bins"], np.linspace(0.0, 7.0, 11))
    np.testing.assert_allclose(step.config["off"]["bins"], np.linspace(0.0, 14.0, 11))


def test_names_that_are_not_columns_are_ignored(core):
    step, result = fitted(core, pd.DataFrame({"x": [1.0, 2.0], "t": [0.0, 1.0]}), features=("nope",))
    assert step.config == {} and step.transform(pd.DataFrame({"x": [1.0]})) == {} and step.fitted_


def test_the_result_records_the_call(core):
    step, result = fitted(core, pd.DataFrame({"x": [1.0, 2.0, 3.0], "t": [0.0, 1.0, 2.0]}))
    assert result.key == "data_preprocess_binning" and result.data == "core"
    assert result.inputs == {"features": None, "dataset": "main", "method": "uniform", "bins": 10}
    assert result.value is step.config and result.model is result.table is result.options is None
    assert list(step.config["x"]) == ["fidx", "bins", "feature_names_out"]


def test_edges_come_from_the_training_rows_of_a_split(core):
    frame = pd.DataFrame({"x": [0.0, 1.0, 2.0, 3.0, 4.0, 50.0, 60.0], "t": np.arange(7.0)})
    ds = core(frame)
    ds.set_train_idx(np.array([0, 1, 2, 3, 4]))
    ds.set_test_idx(np.array([5, 6]))
    ds.set_inactive_samples("train", np.array([0]))  # inactive training rows still count
    ds._set_raw_extra_data("oot", pd.DataFrame({"x": [10.0, 30.0], "t": [0.0, 1.0]}))
    edges = {}
    for split in ("main", "train", "test", "oot"):
        step = NumericalBinning(dataset=ds)
        step.run(features="x", dataset=split, bins=2)
        edges[split] = step.config["x"]["bins"].tolist()
    assert edges["main"] == edges["train"] == edges["test"] == [0.0, 2.0, 4.0]
    assert edges["oot"] == [10.0, 20.0, 30.0]


def test_a_failed_run_keeps_the_previous_fit(core):
    ds = core(pd.DataFrame({"x": [1.0, 2.0, 3.0], "m": [1, "a", 2.5], "t": [0.0, 1.0, 2.0]}))
    ds.set_feature_type("m", "mixed")
    step = NumericalBinning(dataset=ds)
    step.run(features="x", bins=2)
    before = (step.config, step.all_feature_names_in_, step.all_feature_names_out_)
    with pytest.raises(ValueError, match="^nope not found."):
        step.run(dataset="nope")
    with pytest.raises(KeyError, match="No bin edges for feature 'm'"):
        step.run(features=["x", "m"])
    assert (step.config, step.all_feature_names_in_, step.all_feature_names_out_) == before and step.fitted_
    assert step.config is before[0]


def test_edges_holding_missing_values_are_refused(core):
    step = NumericalBinning(dataset=core(pd.DataFrame({"x": [1.0, 2.0], "t": [0.0, 1.0]})))
    with pytest.raises(ValueError, match="bin edges of feature 'x' hold missing values"):
        step.run(features="x", method="precompute", bins={"x": [np.nan, 1.5]})
    assert step.fitted_ is False


@pytest.mark.parametrize("fit, code, message", [
    ({"bins": 10}, 10, "Code 10 of feature 'x' names no bin: the feature has bins coded 0 to 9."),
    ({"bins": 10}, -1, "Code -1 of feature 'x' names no bin"),
    ({"method": "precompute", "bins": {"x": [0.5]}}, 0, "has a single edge and so no bin to decode"),
])
def test_codes_without_a_bin_are_index_errors(core, fit, code, message):
    step, _ = fitted(core, pd.DataFrame({"x": np.linspace(0.0, 100.0, 11), "t": np.arange(11.0)}),
                     features="x", **fit)
    with pytest.raises(IndexError, match=message):
        step.inverse_transform(pd.DataFrame({"x": [0, code]}))


def test_a_second_run_replaces_the_fit(core):
    step, first = fitted(core, pd.DataFrame({"x": [0.0, 10.0], "y": [0.0, 1.0], "t": [0.0, 1.0]}), features="x")
    old = first.value
    second = step.run(features="y", bins=2)
    assert list(step.config) == ["y"] and list(old) == ["x"] and second.value is step.config is not old
