"""Where the tracking store lives, and moving and wiping it."""
import inspect
import os
import sqlite3

import pytest

import quorvel.utils.mlflow as QM


def defaults(modules):
    return [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in modules]


def saved_defaults(modules):
    """MLflow's own default artefact location, in each module that holds it."""
    return ["./mlruns"] * len(modules)


def test_module_names():
    # mlflow is bound on first read, so it joins the namespace then
    names = [k for k in vars(QM) if not k.startswith("__") and k != "mlflow"]
    assert names == ["shutil", "environ", "makedirs", "expanduser", "join", "get_mlflow_config",
                     "set_mlflow_home", "get_mlflow_home", "clear_mlflow_home"]
    assert "mlflow" in dir(QM)
    assert QM.mlflow.__name__ == "mlflow" and QM.environ is os.environ
    assert vars(QM)["mlflow"] is QM.mlflow
    assert str(inspect.signature(QM.set_mlflow_home)) == "(mlflow_home: 'str' = None)"
    assert QM.set_mlflow_home.__doc__.splitlines()[0] == (
        "Set the environment variable MLFLOW_HOME, which is the path of the mlflow home directory.")
    assert QM.get_mlflow_home.__doc__.splitlines()[0] == "Return the path of the mlflow home directory."
    assert QM.clear_mlflow_home.__doc__ == "Delete all the content of the data home cache."
    assert QM.get_mlflow_config.__doc__ is None


def test_default_home(tmp_path, monkeypatch, mlflow_defaults):
    user = tmp_path / "user"
    monkeypatch.setenv("HOME", str(user))
    monkeypatch.delenv("MLFLOW_HOME", raising=False)
    home = f"{user}/quorvel_mlflow"
    assert QM.get_mlflow_config() == (home, f"sqlite:///{home}/quorvel.db", f"{home}/mlruns")
    assert QM.get_mlflow_config()[1].startswith("sqlite:////")
    assert os.path.isdir(home) and os.path.isfile(f"{home}/quorvel.db")
    assert defaults(mlflow_defaults) == saved_defaults(mlflow_defaults)  # MLflow's own are left alone
    assert QM.get_mlflow_home() == home


@pytest.mark.parametrize(
    "value, home",
    [
        ("~/stores/a", "{user}/stores/a"),
        ("{tmp}/data/store/", "{tmp}/data/store/"),  # the trailing slash stays: .../store//quorvel.db
    ],
)
def test_home_from_the_environment(tmp_path, monkeypatch, mlflow_defaults, value, home):
    user = tmp_path / "user"
    monkeypatch.setenv("HOME", str(user))
    monkeypatch.setenv("MLFLOW_HOME", value.format(tmp=tmp_path))
    home = home.format(user=user, tmp=tmp_path)
    assert QM.get_mlflow_config() == (home, f"sqlite:///{home}/quorvel.db", f"{home}/mlruns")
    assert defaults(mlflow_defaults) == saved_defaults(mlflow_defaults)
    assert os.path.isfile(f"{home}/quorvel.db")


def test_relative_home_keeps_its_text(tmp_path, monkeypatch, mlflow_defaults):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_HOME", "rel/store")
    assert QM.get_mlflow_config() == ("rel/store", "sqlite:///rel/store/quorvel.db", "rel/store/mlruns")
    assert defaults(mlflow_defaults) == saved_defaults(mlflow_defaults)
    assert (tmp_path / "rel" / "store" / "quorvel.db").is_file()


def test_empty_home_cannot_be_opened(monkeypatch, mlflow_defaults):
    monkeypatch.setenv("MLFLOW_HOME", "")
    with pytest.raises(FileNotFoundError):
        QM.get_mlflow_config()


def test_set_mlflow_home(tmp_path, monkeypatch, mlflow_defaults):
    user = tmp_path / "user"
    monkeypatch.setenv("HOME", str(user))
    monkeypatch.delenv("MLFLOW_HOME", raising=False)
    before = defaults(mlflow_defaults)
    assert QM.set_mlflow_home() is None
    assert os.environ["MLFLOW_HOME"] == f"{user}/quorvel_mlflow" and os.path.isdir(f"{user}/quorvel_mlflow")
    assert QM.set_mlflow_home("~/x") is None
    assert os.environ["MLFLOW_HOME"] == f"{user}/x" and os.path.isdir(f"{user}/x")
    assert defaults(mlflow_defaults) == before
    assert QM.get_mlflow_home() == f"{user}/x"
    with pytest.raises(TypeError):
        QM.set_mlflow_home(5)


def test_clear_mlflow_home(store_home):
    assert not store_home.exists()
    assert QM.clear_mlflow_home() is None  # creates it, then deletes it
    assert not store_home.exists()
    QM.get_mlflow_home()
    (store_home / "quorvel.db").write_text("x")
    (store_home / "mlruns" / "0").mkdir(parents=True)
    QM.clear_mlflow_home()
    assert not store_home.exists()
    QM.get_mlflow_config()  # a fresh store in place of the wiped one
    assert sorted(os.listdir(store_home)) == ["quorvel.db", "quorvel.db.lock"]
    assert (store_home / "quorvel.db").read_bytes() != b"x"


def test_the_first_data_set_of_a_fresh_process_places_the_store(fresh_python, tmp_path, require_sqlite):
    # Nothing has imported mlflow's store modules yet; the data set's
    # experiment gets its artefact folder from the package, and MLflow's own
    # defaults stay as they are.
    work = tmp_path / "work"
    work.mkdir()
    out = fresh_python(
        """
        import importlib, os, sys
        os.chdir(WORK)
        import quorvel
        assert "mlflow.store.tracking.file_store" not in sys.modules
        ds = quorvel.DataSet(name="fresh", experiment_name="fresh")
        holders = ["mlflow.store.tracking", "mlflow.store.model_registry", "mlflow.store.tracking.file_store",
                   "mlflow.store.model_registry.file_store", "mlflow.tracking._tracking_service.utils"]
        print(sorted({importlib.import_module(h).DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for h in holders}))
        print(ds.mlflow_client.get_experiment(ds.experiment_id).artifact_location)
        print((sorted(os.listdir(os.environ["MLFLOW_HOME"])), os.listdir(".")))
        """.replace("WORK", repr(str(work))),
        env={"MLFLOW_HOME": str(tmp_path / "store"), "HOME": str(tmp_path / "user")},
    )
    home = tmp_path / "store"
    defaults, artifacts, listed = out.splitlines()
    assert defaults == repr(["./mlruns"])
    assert artifacts.startswith(f"file://{home}/mlruns/")
    assert listed == repr((["quorvel.db", "quorvel.db.lock"], []))  # and nothing in the working directory


def test_a_real_store_at_the_configured_place(store_home, require_sqlite):
    from mlflow import MlflowClient

    home, uri, folder = QM.get_mlflow_config()
    client = MlflowClient(uri)
    exp = "0"  # the default experiment, made with the store, keeps its files in the store's folder
    assert client.get_experiment(exp).artifact_location == f"file://{folder}/0"
    run = client.create_run(exp)
    client.log_text(run.info.run_id, "hello", "note.txt")
    assert os.path.isfile(f"{home}/quorvel.db")
    with open(os.path.join(folder, exp, run.info.run_id, "artifacts", "note.txt")) as note:
        assert note.read() == "hello"


def test_a_store_wiped_in_a_process_that_used_it_is_made_again_and_used(fresh_python, tmp_path, require_sqlite):
    # MLflow keeps its connections to the wiped database for the process's
    # life; the data set registered after the wipe must go to the new one.
    out = fresh_python(
        """
        import json
        import numpy as np, pandas as pd
        from quorvel.data.local_dataset import LocalDataSet
        from quorvel.utils.mlflow import clear_mlflow_home
        frame = pd.DataFrame({"a": np.arange(30.0), "b": np.arange(30.0) % 7})
        frame["y"] = frame.a * 2
        def register(name):
            ds = LocalDataSet(name=name)
            ds.load_dataframe(frame)
            ds.register(name=name)
        register("before")
        clear_mlflow_home()
        register("after")
        loaded = LocalDataSet()
        loaded.load_registered_data("after")
        print(json.dumps([sorted(LocalDataSet().list_registered_data().Name), len(loaded.data)]))
        """,
        env={"MLFLOW_HOME": str(tmp_path / "store"), "HOME": str(tmp_path / "user")},
    )
    assert out.strip().splitlines()[-1] == '[["after"], 30]'
    with sqlite3.connect(tmp_path / "store" / "quorvel.db") as con:
        assert con.execute("SELECT name FROM registered_models").fetchall() == [("after",)]
