"""Where the tracking store lives, and moving and wiping it."""
import inspect
import os

import pytest

import quorvel.utils.mlflow as QM


def defaults(modules):
    return [m.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in modules]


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
    assert os.path.isdir(home)
    assert defaults(mlflow_defaults) == [f"file://{home}/mlruns"] * 5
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
    assert defaults(mlflow_defaults) == [f"file://{home}/mlruns"] * 5
    assert os.path.isdir(home)


def test_relative_home_keeps_its_text(tmp_path, monkeypatch, mlflow_defaults):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_HOME", "rel/store")
    assert QM.get_mlflow_config() == ("rel/store", "sqlite:///rel/store/quorvel.db", "rel/store/mlruns")
    assert defaults(mlflow_defaults) == ["file:///rel/store/mlruns"] * 5
    assert (tmp_path / "rel" / "store").is_dir()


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
    assert defaults(mlflow_defaults) == before  # only the next configuration call rewrites them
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
    QM.get_mlflow_config()
    assert store_home.is_dir() and not any(store_home.iterdir())


def test_the_first_data_set_of_a_fresh_process_places_the_store(fresh_python, tmp_path, require_sqlite):
    # Nothing has imported mlflow's store modules yet: the configuration
    # imports each module whose default location it sets.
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
    assert defaults == repr([f"file://{home}/mlruns"])
    assert artifacts.startswith(f"file://{home}/mlruns/")
    assert listed == repr((["quorvel.db"], []))  # and nothing in the working directory


def test_a_real_store_at_the_configured_place(store_home, require_sqlite):
    from mlflow import MlflowClient

    home, uri, folder = QM.get_mlflow_config()
    client = MlflowClient(uri)
    exp = client.create_experiment("placed")
    run = client.create_run(exp)
    client.log_text(run.info.run_id, "hello", "note.txt")
    assert os.path.isfile(f"{home}/quorvel.db")
    with open(os.path.join(folder, exp, run.info.run_id, "artifacts", "note.txt")) as note:
        assert note.read() == "hello"
