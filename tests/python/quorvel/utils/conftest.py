import importlib

import pytest

# The tracking library's modules that hold the default artefact location.
HOLDERS = [
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
]


def sqlite_store_problem():
    """Why the SQLite tracking store cannot be opened here, or None."""
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        return f"the SQLite tracking store does not load in this environment: {e}"
    return None


@pytest.fixture
def mlflow_defaults():
    """Restores the tracking library's default artefact locations afterwards."""
    modules = [importlib.import_module(h) for h in HOLDERS]
    saved = [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in modules]
    yield modules
    for m, value in zip(modules, saved):
        m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value


@pytest.fixture
def store_home(tmp_path, monkeypatch, mlflow_defaults):
    """A temporary MLFLOW_HOME; HOME points at a temporary folder too."""
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    return tmp_path / "store"


@pytest.fixture
def require_sqlite():
    """Skips a test that opens a SQLite tracking store where none can be opened."""
    problem = sqlite_store_problem()
    if problem:
        pytest.skip(problem)
