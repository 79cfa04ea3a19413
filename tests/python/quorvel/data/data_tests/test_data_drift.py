"""The data-drift test: which samples it builds, how it labels them, what it returns."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

from quorvel.data.data_tests.base import DataTesting
from quorvel.data.data_tests.data_drift import DataDriftTest
from quorvel.exceptions import DatasetNotSplitted

DISTANCE = "quorvel.testsuite.utils.distance_utils"


@pytest.fixture
def distance(monkeypatch):
    """A recording stand-in of get_data_distance: the distance of a column
    is the absolute difference of its means in the two samples."""
    calls = []
    module = types.ModuleType(DISTANCE)

    def get_data_distance(X, Y, x_name="Sample-X", y_name="Sample-Y", feature_names=None, feature_types=None,
                          distance_metric="PSI", psi_method="uniform", psi_bins=10, top_n=30):
        calls.append(dict(X=X, Y=Y, x_name=x_name, y_name=y_name, feature_names=feature_names,
                          feature_types=feature_types, distance_metric=distance_metric, psi_method=psi_method,
                          psi_bins=psi_bins))
        d = {n: float(abs(X[:, j].astype(float).mean() - Y[:, j].astype(float).mean()))
             for j, n in enumerate(feature_names)}
        d = dict(sorted(d.items(), key=lambda kv: -kv[1]))
        return d, {"summary": {"chart_id": "s"}, "density": {n: {"chart_id": n} for n in feature_names}}

    module.get_data_distance = get_data_distance
    monkeypatch.setitem(sys.modules, DISTANCE, module)
    return calls


@pytest.fixture
def split(DS):
    ds = DS(name="drifting")
    ds.load_dataframe(pd.DataFrame({"a": np.arange(10.0), "b": np.arange(10.0) ** 2, "off": np.zeros(10),
                                    "w": np.ones(10), "t": np.arange(10.0) * 10}))
    ds.set_sample_weight("w")
    ds.set_inactive_features(["off"])
    ds.set_train_idx(np.arange(6))
    ds.set_test_idx(np.arange(6, 10))
    ds.set_inactive_samples("train", np.array([0]))
    return ds


class Unreadable:
    """A data set whose reading fails: shows that the labels are checked first."""

    def get_X_y_data(self, dataset="main"):
        raise AssertionError("read")


@pytest.mark.parametrize("kwargs", [
    {"dataset1": "test", "dataset2": "test"},
    {"name1": "test"},
    {"name1": "same", "name2": "same"},
])
def test_equal_labels_are_refused_before_any_read(kwargs):
    with pytest.raises(ValueError, match="^name1 and name2 should be different.$"):
        DataDriftTest(dataset=Unreadable()).run(**kwargs)


def test_defaults_compare_train_with_test(split, distance):
    result = DataDriftTest(dataset=split).run()
    (call,) = distance
    x_train, y_train, _ = split.get_X_y_data("train")
    x_test, y_test, _ = split.get_X_y_data("test")
    np.testing.assert_array_equal(call["X"], np.hstack([x_train, y_train]))
    np.testing.assert_array_equal(call["Y"], np.hstack([x_test, y_test]))
    assert call["X"].shape == (5, 3)   # active training rows; features a, b, then the target
    assert (call["x_name"], call["y_name"]) == ("train", "test")
    assert call["feature_names"] == ["a", "b", "t"] and call["feature_types"] == ["numerical"] * 3
    assert (call["distance_metric"], call["psi_method"], call["psi_bins"]) == ("PSI", "uniform", 10)
    assert list(result.inputs.items()) == [("dataset1", "train"), ("dataset2", "test"), ("sample_idx1", None),
                                           ("sample_idx2", None), ("name1", None), ("name2", None),
                                           ("distance_metric", "PSI"), ("psi_method", "uniform"), ("psi_bins", 10)]
    assert (result.key, result.data, result.model, result.func) == ("data_drift", "drifting", None, None)
    scores = result.value["Distance_Scores"]
    assert list(result.value) == ["Distance_Scores"] and list(scores) == ["b", "t", "a"]   # largest first
    assert list(result.table.columns) == ["Distance_Scores"] and result.table.index.tolist() == list(scores)
    assert result.table["Distance_Scores"].tolist() == list(scores.values())
    assert result.get_figure_names() == ["summary", ("density", "a"), ("density", "b"), ("density", "t")]


def test_positions_select_rows_of_the_split_with_repeats(split, distance):
    DataDriftTest(dataset=split).run(dataset1="test", dataset2="test", sample_idx1=[0, 0, 2],
                                     sample_idx2=(3, 1), name1="left", name2="Left", distance_metric="KS")
    (call,) = distance
    x, y, _ = split.get_X_y_data("test")
    joined = np.hstack([x, y])
    np.testing.assert_array_equal(call["X"], joined[[0, 0, 2]])
    np.testing.assert_array_equal(call["Y"], joined[[3, 1]])   # a tuple is a list of rows
    assert (call["x_name"], call["y_name"], call["distance_metric"]) == ("left", "Left", "KS")


def test_the_holder_runs_a_new_test_with_the_same_arguments(split, distance):
    via = DataTesting(dataset=split).data_drift_test("train", "main", [1, 2], None, None, None, "WD1", "quantile", 4)
    direct = DataDriftTest(dataset=split).run("train", "main", [1, 2], None, None, None, "WD1", "quantile", 4)
    assert via.inputs == direct.inputs and via.value == direct.value
    np.testing.assert_array_equal(distance[0]["X"], distance[1]["X"])
    assert vars(DataTesting(dataset=split)) == {"_DataTesting__dataset": split}


@pytest.mark.parametrize("prepare, kwargs, error, message", [
    (None, {"dataset2": "nope"}, ValueError, "^nope not found."),
    ("unsplit", {}, DatasetNotSplitted, "dataset1 'train' needs a train/test split"),
    ("no target", {}, ValueError, "the data set has no target"),
    ("no feature", {"dataset1": "main"}, ValueError, "no active feature to compare"),
    (None, {"sample_idx1": [99]}, IndexError, ""),
])
def test_unusable_samples(DS, split, distance, prepare, kwargs, error, message):
    ds = split
    if prepare == "unsplit":
        ds = DS()
        ds.load_dataframe(pd.DataFrame({"a": np.arange(6.0), "t": np.arange(6.0)}))
    elif prepare == "no target":
        ds.set_target(None)
    elif prepare == "no feature":
        ds = DS()
        ds.load_dataframe(pd.DataFrame({"a": np.arange(6.0), "t": np.arange(6.0)}))
        ds.set_inactive_features(["a"])
    with pytest.raises(error, match=message):
        DataDriftTest(dataset=ds).run(**kwargs)
    assert distance == []
