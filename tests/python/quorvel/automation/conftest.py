import importlib

import pytest

HOLDERS = ["mlflow.store.tracking", "mlflow.store.model_registry", "mlflow.store.tracking.file_store",
           "mlflow.store.model_registry.file_store", "mlflow.tracking._tracking_service.utils"]


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A temporary tracking store, also the working directory; the tracking
    library's process-wide settings are restored afterwards."""
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")
    import mlflow
    import mlflow.tracking.fluent as fluent

    holders = [importlib.import_module(h) for h in HOLDERS]
    saved = [h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for h in holders]
    uri = mlflow.get_tracking_uri()
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    for h, value in zip(holders, saved):
        h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
    mlflow.set_tracking_uri(uri)
    fluent._active_experiment_id = None
