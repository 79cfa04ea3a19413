import importlib
import sys
import types

import pytest

HOLDERS = ["mlflow.store.tracking", "mlflow.store.model_registry", "mlflow.store.tracking.file_store",
           "mlflow.store.model_registry.file_store", "mlflow.tracking._tracking_service.utils"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store per test module, also the working
    directory; the tracking library's process-wide settings are restored
    afterwards."""
    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")
    import mlflow
    import mlflow.tracking.fluent as fluent

    holders = [importlib.import_module(h) for h in HOLDERS]
    saved = [h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for h in holders]
    uri = mlflow.get_tracking_uri()
    root = tmp_path_factory.mktemp("suite")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(root / "user"))
        mp.setenv("MLFLOW_HOME", str(root / "store"))
        mp.chdir(root)
        yield root
    for h, value in zip(holders, saved):
        h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
    mlflow.set_tracking_uri(uri)
    fluent._active_experiment_id = None


@pytest.fixture
def recording_tests(monkeypatch):
    """place(package, operations) puts a recording test class under every
    test module's name, for operations of (operation, module under
    `package`, class) rows. It returns the record: `log` lists ("built",
    class, dataset, model) and ("run", class, kwargs) in order; `fail` holds
    exceptions the next runs raise; `runs()` gives the run entries."""
    log, fail = [], []

    def recording(cls_name):
        def __init__(self, *args, **kwargs):
            assert not args, "a test is built with dataset and model by name"
            log.append(("built", cls_name, kwargs["dataset"], kwargs["model"]))

        def run(self, **kwargs):
            log.append(("run", cls_name, kwargs))
            if fail:
                raise fail.pop(0)
            return types.SimpleNamespace(key=cls_name, inputs=kwargs)

        return type(cls_name, (), {"__init__": __init__, "run": run})

    def place(package, operations):
        for _, module, cls_name in operations:
            stand_in = types.ModuleType(f"{package}.{module}")
            setattr(stand_in, cls_name, recording(cls_name))
            monkeypatch.setitem(sys.modules, stand_in.__name__, stand_in)
        return types.SimpleNamespace(log=log, fail=fail, runs=lambda: [e for e in log if e[0] == "run"])

    return place
