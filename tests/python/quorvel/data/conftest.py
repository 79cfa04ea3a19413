import contextlib
import importlib

import dill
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


def make_subclass():
    """A small stand-in for the facade: a Python subclass of DataSetBase that
    supplies the three operations the base class calls on the instance."""
    from quorvel.data.base import DataSetBase

    class PlainDataSet(DataSetBase):
        def __init__(self, name="dataset", experiment_name="default", connect=True):
            super().__init__(name=name, experiment_name=experiment_name)
            self.status = {"raw_meta_info": None, "pending_steps": [], "executed_steps": []}
            self.preprocess_calls = 0
            if connect:
                self._init_mlflow_settings()

        # the "preprocessing" doubles every numeric cell of an extra split
        def transform(self, frame):
            return frame.apply(lambda c: c * 2 if pd.api.types.is_numeric_dtype(c) else c)

        def _preprocess_data(self):
            self.preprocess_calls += 1
            for name in self.get_extra_data_list():
                self._set_extra_data(name=name, data=self.transform(self.raw_extra_data[name]))

        def save_preprocessing(self, path_or_buf, run_id):
            path = ("./" + self.name if path_or_buf is None else path_or_buf) + ".pkl"
            with open(path, "wb") as fh:
                dill.dump(self.status, fh)
            self.mlflow_client.log_artifact(run_id, path)

        def load_preprocessing(self, path_or_buf):
            with open(path_or_buf, "rb") as fh:
                self.status = dill.load(fh)

    return PlainDataSet


@pytest.fixture
def DS():
    """The subclass, not connected to a store unless asked."""
    cls = make_subclass()
    return lambda *a, connect=False, **k: cls(*a, connect=connect, **k)


@pytest.fixture
def frame():
    """Six rows: a numeric feature, a categorical text feature, a weight and a numeric target."""
    return pd.DataFrame({
        "a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        "b": ["x", "y", "x", "y", "x", "z"],
        "w": [1.0, 2.0, 1.0, 2.0, 1.0, 2.0],
        "t": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5],
    })


@pytest.fixture
def loaded(DS, frame):
    ds = DS()
    ds.load_dataframe(frame)
    return ds


@contextlib.contextmanager
def kept_mlflow_settings():
    """Restores the tracking library's process-wide settings afterwards."""
    import mlflow
    import mlflow.tracking.fluent as fluent

    modules = [importlib.import_module(h) for h in HOLDERS]
    saved = [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in modules]
    uri = mlflow.get_tracking_uri()
    try:
        yield modules
    finally:
        for m, value in zip(modules, saved):
            m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
        mlflow.set_tracking_uri(uri)
        fluent._active_experiment_id = None


def require_sqlite_store():
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")


@pytest.fixture
def mlflow_defaults():
    with kept_mlflow_settings() as modules:
        yield modules


@pytest.fixture(scope="module")
def module_store(tmp_path_factory):
    """Like `store`, but one store for a whole test module (the store's set-up
    costs about a second); returns the subclass and the store's home folder."""
    require_sqlite_store()
    root = tmp_path_factory.mktemp("store")
    with kept_mlflow_settings(), pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "user"))
        mp.setenv("MLFLOW_HOME", str(root / "store"))
        mp.chdir(root)
        yield make_subclass(), root / "store"


@pytest.fixture
def store(tmp_path, monkeypatch, mlflow_defaults):
    """A temporary MLFLOW_HOME over a real SQLite store; returns the subclass
    whose instances connect to it on construction."""
    require_sqlite_store()
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    monkeypatch.chdir(tmp_path)
    return make_subclass()


def arr(values):
    return np.asarray(values)
