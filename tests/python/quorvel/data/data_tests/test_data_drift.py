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
    """The test suite's get_data_distance, which runs the same distances: the
    reference a run's scores are checked against on the samples it should
    have built. Outside the reference's own calls the test suite's module is
    replaced by one that fails when read, so a data-drift run that still went
    through it fails."""
    from quorvel.testsuite.utils.distance_utils import get_data_distance

    real = sys.modules[DISTANCE]
    trap = types.ModuleType(DISTANCE)

    def __getattr__(name):
        raise AssertionError(f"the data-drift test read {DISTANCE}.{name}")

    trap.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, DISTANCE, trap)

    def reference(*args, **kwargs):
        with monkeypatch.context() as m:
            m.setitem(sys.modules, DISTANCE, real)
            return get_data_distance(*args, **kwargs)

    return reference


def scores_of(result):
    return list(result.value["Distance_Scores"].items())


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
    x_train, y_train, _ = split.get_X_y_data("train")
    x_test, y_test, _ = split.get_X_y_data("test")
    first, second = np.hstack([x_train, y_train]), np.hstack([x_test, y_test])
    assert first.shape == (5, 3)   # active training rows; features a, b, then the target
    want, options = distance(first, second, x_name="train", y_name="test", feature_names=["a", "b", "t"],
                             feature_types=["numerical"] * 3, distance_metric="PSI", psi_method="uniform",
                             psi_bins=10)
    assert scores_of(result) == list(want.items())
    # the inactive first training row is left out: with it the scores differ
    a = np.arange(6.0)
    with_inactive = distance(np.column_stack([a, a ** 2, a * 10]), second, feature_names=["a", "b", "t"],
                             feature_types=["numerical"] * 3)[0]
    assert scores_of(result) != list(with_inactive.items())
    assert result.options["density"].keys() == options["density"].keys()
    assert list(result.inputs.items()) == [("dataset1", "train"), ("dataset2", "test"), ("sample_idx1", None),
                                           ("sample_idx2", None), ("name1", None), ("name2", None),
                                           ("distance_metric", "PSI"), ("psi_method", "uniform"), ("psi_bins", 10)]
    assert (result.key, result.data, result.model, result.func) == ("data_drift", "drifting", None, None)
    scores = result.value["Distance_Scores"]
    assert list(result.value) == ["Distance_Scores"] and list(scores.values()) == sorted(scores.values(), reverse=True)
    assert list(result.table.columns) == ["Distance_Scores"] and result.table.index.tolist() == list(scores)
    assert result.table["Distance_Scores"].tolist() == list(scores.values())
    assert result.get_figure_names() == ["summary", ("density", "a"), ("density", "b"), ("density", "t")]


def test_positions_select_rows_of_the_split_with_repeats(split, distance):
    result = DataDriftTest(dataset=split).run(dataset1="test", dataset2="test", sample_idx1=[0, 0, 2],
                                     sample_idx2=(3, 1), name1="left", name2="Left", distance_metric="KS")
    x, y, _ = split.get_X_y_data("test")
    joined = np.hstack([x, y])
    # a tuple is a list of rows
    want = distance(joined[[0, 0, 2]], joined[[3, 1]], x_name="left", y_name="Left", feature_names=["a", "b", "t"],
                    feature_types=["numerical"] * 3, distance_metric="KS")[0]
    assert scores_of(result) == list(want.items())


def test_the_holder_runs_a_new_test_with_the_same_arguments(split, distance):
    via = DataTesting(dataset=split).data_drift_test("train", "main", [1, 2], None, None, None, "WD1", "quantile", 4)
    direct = DataDriftTest(dataset=split).run("train", "main", [1, 2], None, None, None, "WD1", "quantile", 4)
    assert via.inputs == direct.inputs and via.value == direct.value
    x_train, y_train, _ = split.get_X_y_data("train")
    x_main, y_main, _ = split.get_X_y_data("main")
    want = distance(np.hstack([x_train, y_train])[[1, 2]], np.hstack([x_main, y_main]), feature_names=["a", "b", "t"],
                    feature_types=["numerical"] * 3, distance_metric="WD1", psi_method="quantile", psi_bins=4)[0]
    assert scores_of(direct) == list(want.items())
    assert vars(DataTesting(dataset=split)) == {"_DataTesting__dataset": split}


@pytest.mark.parametrize("prepare, kwargs, error, message", [
    (None, {"dataset2": "nope"}, ValueError, "^nope not found."),
    ("unsplit", {}, DatasetNotSplitted, "dataset1 'train' needs a train/test split"),
    ("no target", {}, ValueError, "the data set has no target"),
    ("no feature", {"dataset1": "main"}, ValueError, "no active feature to compare"),
    (None, {"sample_idx1": [99]}, ValueError, r"^DataSet.data_drift_test: sample_idx1 holds 99; .*the split 'train' "
                                              r"has 5 rows, so a position runs from -5 to 4\.$"),
    (None, {"sample_idx2": [10 ** 9], "dataset2": "main"}, ValueError,
     r"sample_idx2 holds 1000000000; .*'main' has 10 rows"),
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


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_a_column_holding_infinities_is_compared_and_charted(DS, distance, metric):
    rng = np.random.default_rng(6)
    a = rng.normal(size=40)
    a[[3, 11]] = np.inf, -np.inf  # both in the first half, the training rows
    ds = DS(name="infinite")
    ds.load_dataframe(pd.DataFrame({"a": a, "t": rng.normal(size=40)}))
    ds.set_train_idx(np.arange(20))
    ds.set_test_idx(np.arange(20, 40))
    result = DataDriftTest(dataset=ds).run(distance_metric=metric)
    x_train, y_train, _ = ds.get_X_y_data("train")
    x_test, y_test, _ = ds.get_X_y_data("test")
    want, options = distance(np.hstack([x_train, y_train]), np.hstack([x_test, y_test]), x_name="train",
                             y_name="test", feature_names=["a", "t"], feature_types=["numerical"] * 2,
                             distance_metric=metric)
    assert scores_of(result) == list(want.items())
    assert result.options["density"] == options["density"]
    title = result.options["density"]["a"]["title"]
    title = title[0] if isinstance(title, list) else title
    assert title["text"].endswith("\ninfinite values left out of the curves: 2 of train, 0 of test")
    curves = [s for s in result.options["density"]["a"]["series"] if s["name"] in ("train", "test")]
    assert len(curves) == 2
