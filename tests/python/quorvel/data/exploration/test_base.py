"""The exploration facade: forwarding with its own defaults, fresh workers, absent workers, the data set's forwarders."""
import importlib
import inspect
import sys

import pytest

from quorvel.data.exploration.base import DataExplorer
from quorvel.data.exploration.eda1d import EDA1D

# operation, worker module, worker class, the positional arguments a call needs, the keywords the worker receives
FORWARDED = [
    ("eda_1d", "eda1d", "EDA1D", ("a",), {"feature": "a", "dataset": "main", "plot_type": "density", "bins": 10,
                                         "sample_size": None, "random_state": 0}),
    ("eda_2d", "eda2d", "EDA2D", ("a", "b"), {"feature_x": "a", "feature_y": "b", "feature_color": None,
                                             "dataset": "main", "sample_size": None, "smoother_order": None,
                                             "random_state": 0}),
    ("eda_3d", "eda3d", "EDA3D", ("a", "b", "t"), {"feature_x": "a", "feature_y": "b", "feature_z": "t",
                                                  "feature_color": None, "dataset": "main", "sample_size": 1000,
                                                  "random_state": 0}),
    ("eda_correlation", "eda_correlation", "EDACorrelation", (), {"features": None, "dataset": "main",
                                                                 "method": "pearson", "sample_size": None,
                                                                 "random_state": 0}),
]


@pytest.mark.parametrize("operation, module, cls, args, passed", FORWARDED)
def test_an_operation_builds_a_fresh_worker_and_passes_its_own_defaults(monkeypatch, operation, module, cls, args,
                                                                        passed):
    built = []

    class Worker:
        def __init__(self, dataset):
            built.append(self)
            self.dataset = dataset

        def run(self, **kwargs):
            return ("result", self, kwargs)

    monkeypatch.setattr(importlib.import_module(f"quorvel.data.exploration.{module}"), cls, Worker)
    explorer = DataExplorer("the data set")
    first, second = getattr(explorer, operation)(*args), getattr(explorer, operation)(*args)
    assert first[2] == passed and list(first[2]) == list(passed)
    assert first[1] is built[0] and second[1] is built[1] and built[0] is not built[1]
    assert built[0].dataset == "the data set"
    with pytest.raises(TypeError):
        getattr(explorer, operation)(*args, sample_method="random")         # not an argument of the facade


def test_the_facade_keeps_only_the_data_set():
    explorer = DataExplorer("ds")
    assert vars(explorer) == {"_DataExplorer__dataset": "ds"}
    with pytest.raises(TypeError):
        explorer.eda_1d()


def test_the_data_set_forwards_through_the_explorer(ds):
    from quorvel.data.local_dataset import LocalDataSet

    assert type(ds._LocalDataSet__explorer) is DataExplorer
    assert LocalDataSet.eda_1d.__doc__ == EDA1D.run.__doc__
    assert inspect.signature(LocalDataSet.eda_1d).parameters["plot_type"].default == "density"
    result = ds.plot("c")
    assert result.key == "data_eda_1d" and result.inputs["feature"] == "c" and "chart_id" in result.options
    assert ds.eda_1d("c") is not ds.eda_1d("c")
    assert ds.eda_correlation(features=["a", "b"], dataset="train").table.loc["a", "b"] > 0.99
