"""Fixtures of the dashboard tests: a temporary tracking store per test module
whose built-in sample tables are small stand-ins, so the demonstration data
sets that every workspace registers cost little."""
import importlib
import uuid

import numpy as np
import pandas as pd
import pytest

HOLDERS = ["mlflow.store.tracking", "mlflow.store.model_registry", "mlflow.store.tracking.file_store",
           "mlflow.store.model_registry.file_store", "mlflow.tracking._tracking_service.utils"]
SAMPLES = {"BikeSharing": "regression", "CaliforniaHousing": "regression", "SimuCredit": "classification",
           "TaiwanCredit": "classification"}


def small_sample(name):
    """A 24-row table standing in for a built-in sample: features x1, x2 and
    a target y (numeric or 0/1 by the sample's task)."""
    rng = np.random.default_rng(len(name))
    frame = pd.DataFrame({"x1": rng.normal(size=24), "x2": rng.normal(size=24)})
    frame["y"] = frame.x1 * 2 if SAMPLES[name] == "regression" else (frame.x1 > 0).astype(int)
    return frame


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store per test module, also the working
    directory; the tracking library's process-wide settings are restored
    afterwards. Returns the directory."""
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")
    import mlflow
    import mlflow.tracking.fluent as fluent

    holders = [importlib.import_module(h) for h in HOLDERS]
    saved = [h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for h in holders]
    uri = mlflow.get_tracking_uri()
    root = tmp_path_factory.mktemp("workspace")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "user"))
        mp.setenv("MLFLOW_HOME", str(root / "store"))
        mp.chdir(root)
        yield root
    for h, value in zip(holders, saved):
        h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
    mlflow.set_tracking_uri(uri)
    fluent._active_experiment_id = None


@pytest.fixture(scope="module")
def workspace_store(store):
    """The module's tracking store (`store`) whose built-in samples are
    small; each load is recorded in the returned list."""
    import quorvel.data.base as data_base

    loads = []

    def load_builtin_data(name):
        loads.append(name)
        return small_sample(name)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(data_base, "load_builtin_data", load_builtin_data)
        yield loads


@pytest.fixture
def ws_name():
    """A workspace name no other test uses."""
    return "ws-" + uuid.uuid4().hex[:8]
