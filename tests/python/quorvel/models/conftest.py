import importlib
import sys
import types

import numpy as np
import pandas as pd
import pytest

# The tracking library's modules that hold the default artefact location.
HOLDERS = [
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
]


@pytest.fixture
def stand_in(monkeypatch):
    """Installs a stand-in module under a dotted name for the test's duration:
    stand_in("a.b.c", Name=obj, ...) returns the module."""

    def install(dotted, **names):
        module = types.ModuleType(dotted)
        for key, value in names.items():
            setattr(module, key, value)
        monkeypatch.setitem(sys.modules, dotted, module)
        return module

    return install


@pytest.fixture
def mlflow_defaults():
    """Restores the tracking library's process-wide settings afterwards."""
    import mlflow
    import mlflow.tracking.fluent as fluent

    modules = [importlib.import_module(h) for h in HOLDERS]
    saved = [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in modules]
    uri = mlflow.get_tracking_uri()
    yield modules
    for m, value in zip(modules, saved):
        m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
    mlflow.set_tracking_uri(uri)
    fluent._active_experiment_id = None


@pytest.fixture
def store(tmp_path, monkeypatch, mlflow_defaults):
    """A temporary MLFLOW_HOME over a real SQLite store; returns its folder."""
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    monkeypatch.chdir(tmp_path)
    return tmp_path / "store"


@pytest.fixture
def xy():
    """A small regression problem: 40 rows, 3 features."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    return X, 2 * X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=40)


@pytest.fixture
def make_data():
    """Builds a small data set on the data set core: 30 rows, features a and b,
    a target y (numeric, or 0/1 labels), optionally a weight column w, split
    70/30 unless told otherwise."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    def make(kind="regression", split=True, weights=False, name="toy"):
        rng = np.random.default_rng(0)
        frame = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30)})
        if weights:
            frame["w"] = rng.uniform(1, 2, size=30)
        frame["y"] = frame.a * 2 + 0.1 * rng.normal(size=30) if kind == "regression" else (frame.a > 0).astype(int)
        ds = Data(name=name)
        ds.load_dataframe(frame)
        if weights:
            ds.set_sample_weight("w")
        if split:
            ds.set_random_split(test_ratio=0.3)
        return ds

    return make
