"""Artefact files, registration and loading against a real SQLite tracking store."""
import json
import os

import numpy as np
import pandas as pd
import pytest


def rows(n):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["x", "y", "z"], size=n),
                         "t": rng.normal(size=n)})


def run_files(ds, run_id):
    return sorted(f.path for f in ds.mlflow_client.list_artifacts(run_id))


def test_connection(store):
    one, two = store(), store()
    assert one.experiment_id == two.experiment_id and one.experiment_name == "default"
    assert one.mlflow_tag == "quorvel_dataset"
    exp = one.mlflow_client.get_experiment(one.experiment_id)
    assert exp.tags["register_purpose"] == "True"  # stored as text, not as a SQLite 1
    other = store(experiment_name="elsewhere")
    assert other.experiment_id != one.experiment_id and other.experiment_name == "elsewhere"
    run_id = one._get_mlflow_run_id_()
    assert one._get_mlflow_run_id_() == run_id
    assert len(one.mlflow_client.search_runs([one.experiment_id])) == 1
    assert os.path.isfile(f"{os.environ['MLFLOW_HOME']}/quorvel.db")


def test_artefact_files(store, tmp_path):
    ds = store()
    ds.load_dataframe(pd.DataFrame({"a": [1, 2, 3], "b": [0, 1, 0]}))
    run_id = ds._get_mlflow_run_id_()
    ds.save(str(tmp_path / "p"), run_id=run_id)
    ds.save_meta_info(None, run_id)
    assert run_files(ds, run_id) == ["dataset.json", "p-data.csv", "p-raw-data.csv"]
    assert (tmp_path / "p-data.csv").read_text() == (tmp_path / "p-raw-data.csv").read_text() == "a,b\n1,0\n2,1\n3,0\n"
    assert json.loads((tmp_path / "dataset.json").read_text()) == ds.meta_info.to_dict()

    ds.set_raw_extra_data("oot", pd.DataFrame({"a": [4, 5, 6], "b": [1, 1, 0]}, index=[7, 8, 9]))
    ds.set_raw_extra_data("next", pd.DataFrame({"a": [7], "b": [0]}))
    ds.set_protected_extra_data("oot", pd.DataFrame({"g": [1, 2, 3]}))
    ds.set_protected_extra_data("next", pd.DataFrame({"g": [4], "h": ["q"]}))
    second = ds.mlflow_client.create_run(ds.experiment_id).info.run_id
    ds.save(str(tmp_path / "q"), second)
    assert (tmp_path / "q-raw-extra-data.csv").read_text().splitlines() == [
        "a,b,Data-Name", "4,1,oot", "5,1,oot", "6,0,oot", "7,0,next"]
    assert (tmp_path / "q-extra-data.csv").read_text().splitlines()[1] == "8,2,oot"  # the preprocessed tables
    assert (tmp_path / "q-protected-extra-data.csv").read_text().splitlines() == [
        "g,Data-Name,h", "1,oot,", "2,oot,", "3,oot,", "4,next,q"]
    assert list(ds.raw_extra_data["oot"].columns) == ["a", "b"] and list(ds.protected_extra_data["oot"].columns) == ["g"]
    assert len(run_files(ds, second)) == 5
    with pytest.raises(TypeError):
        ds.save(tmp_path / "r", second)  # a path object cannot take the suffix


def test_register_a_fresh_data_set(store):
    ds = store()
    ds.load_dataframe(rows(500))
    ds.register()
    entry = ds.mlflow_client.get_registered_model("dataset")
    assert entry.tags == {"artifact_type": "quorvel_dataset"}
    v = ds.mlflow_client.get_model_version("dataset", 1)
    assert v.description == "" and v.source == f"runs:/{v.run_id}"
    assert v.tags == {"splitted": "False", "dataset": "dataset", "data_splits": "{'main': 500}"}
    assert ds.version == 1 and ds.meta_info.tags == {"splitted": False, "dataset": "dataset", "data_splits": {"main": 500}}
    assert run_files(ds, v.run_id) == ["dataset-data.csv", "dataset-raw-data.csv", "dataset.json", "dataset.pkl"]
    listed = ds.list_registered_data()
    assert list(listed["Name"]) == ["dataset"] and list(listed.columns) == ["Name", "Latest Version", "Updated Time"]
    assert list(ds.list_registered_data("dataset")["Version"]) == [1]


def test_register_tags_count_the_rows_of_each_split(store):
    ds = store()
    ds.load_dataframe(rows(500))
    ds.set_random_split()
    ds.set_raw_extra_data("oot", rows(50))
    ds.register(name="credit", description="first", tags={"dataset": "mine", "owner": "me"})
    tags = ds.meta_info.tags
    assert list(tags) == ["splitted", "dataset", "data_splits", "owner"]
    assert tags["splitted"] is True and tags["dataset"] == "mine" and tags["owner"] == "me"
    assert tags["data_splits"] == {"main": 500, "train": 400, "test": 100, "oot": 50}
    assert ds.mlflow_client.get_model_version("credit", 1).description == "first"


def test_override_and_other_kinds_of_entry(store):
    ds = store()
    ds.load_dataframe(rows(20))
    ds.register()
    with pytest.raises(ValueError, match='Register name is exist, set argument "override" to True'):
        ds.register()
    assert ds.version == 1
    ds.register(override=True)
    assert ds.version == 2 and ds.mlflow_client.get_registered_model("dataset").tags == {"artifact_type": "quorvel_dataset"}

    ds.mlflow_client.create_registered_model("a_model", tags={"artifact_type": "quorvel_model"})
    runs_before = len(ds.mlflow_client.search_runs([ds.experiment_id]))
    for override in (False, True):
        with pytest.raises(ValueError, match="is held by a registry entry that is not a data set"):
            ds.register(name="a_model", override=override)
    assert ds.mlflow_client.search_model_versions("name='a_model'") == []
    assert len(ds.mlflow_client.search_runs([ds.experiment_id])) == runs_before
    with pytest.raises(ValueError, match="is not a data set"):
        ds.delete_registered_data("a_model")
    assert ds.mlflow_client.get_registered_model("a_model")


def test_register_removes_models_of_the_same_data_set_in_its_experiment(store):
    ds = store()
    ds.load_dataframe(rows(20))
    c = ds.mlflow_client
    for exp in (ds.experiment_id, "other"):
        name = f"model_{exp}"
        c.create_registered_model(name, tags={"artifact_type": "quorvel_model", "experiment_id": exp})
        c.create_model_version(name, "file:///nowhere", tags={"dataset": "dataset"})
    ds.register()
    assert sorted(m.name for m in c.search_registered_models()) == ["dataset", "model_other"]


@pytest.mark.parametrize("name", ["../outside", "a/b", "", ".."])
def test_names_that_would_leave_the_folder(store, name):
    ds = store()
    ds.load_dataframe(rows(5))
    with pytest.raises(ValueError, match="must not be empty and must not contain a path separator"):
        ds.register(name=name)
    with pytest.raises(ValueError, match="must not be empty and must not contain a path separator"):
        ds.load_registered_data(name)
    assert ds.mlflow_client.search_registered_models() == []
    assert ds.mlflow_client.search_runs([ds.experiment_id]) == []


def full_data_set(store, experiment_name="default"):
    ds = store(name="credit", experiment_name=experiment_name)
    ds.load_dataframe(rows(30))
    ds.set_random_split(test_ratio=0.3)
    ds.set_inactive_samples("train", np.array([0, 1]))
    ds.set_inactive_samples(sample_idx=np.array([29]))
    ds.set_protected_data(pd.DataFrame({"sex": ["f", "m"] * 15}))
    ds.set_raw_extra_data("oot", rows(4))
    ds.set_raw_extra_data("2023", rows(3))
    ds.set_raw_extra_data("NA", rows(2))
    ds.set_protected_extra_data("oot", pd.DataFrame({"g": [1, 2, 3, 4]}))
    ds.set_protected_extra_data("2023", pd.DataFrame({"g": [5, 6, 7]}))
    ds._set_data(ds.raw_data.assign(a=ds.raw_data["a"] * 10))
    ds.set_target("t")
    ds.set_inactive_features(["b"])
    ds.status = {"raw_meta_info": {"k": 1}, "pending_steps": [], "executed_steps": [{"name": "scale"}]}
    ds.register(description="full", tags={"owner": "me"})
    return ds


def test_register_and_load_back_everything(store):
    ds = full_data_set(store)
    back = store(name="other")
    back.load_dataframe(rows(3))
    back.load_registered_data("credit")
    assert back.name == "credit" and back.is_built_in() is False
    pd.testing.assert_frame_equal(back.raw_data, ds.raw_data)
    pd.testing.assert_frame_equal(back.data, ds.data)
    pd.testing.assert_frame_equal(back.protected_data, ds.protected_data)
    # split names come back as the texts they were, digits and all
    assert back.get_extra_data_list() == ["oot", "2023", "NA"] and list(back.raw_extra_data) == ["oot", "2023", "NA"]
    assert list(back.protected_extra_data) == ["oot", "2023"]
    for name in ("oot", "2023", "NA"):
        pd.testing.assert_frame_equal(back.raw_extra_data[name], ds.raw_extra_data[name])
        pd.testing.assert_frame_equal(back.extra_data[name], ds.extra_data[name])
        if name in ds.protected_extra_data:
            pd.testing.assert_frame_equal(back.protected_extra_data[name], ds.protected_extra_data[name])
    assert back.meta_info.to_dict() == json.loads(json.dumps(ds.meta_info.to_dict()))
    assert back.version == 1 and back.meta_info.description == "full"
    assert back.raw_train_idx == ds.raw_train_idx and back.train_idx.tolist() == ds.train_idx.tolist()
    assert back.active_sample_idx.tolist() == list(range(29)) and back.feature_names == ["a"]
    assert back.status == ds.status
    x, y, _ = back.get_X_y_data("test")
    np.testing.assert_allclose(x.astype(float), ds.get_X_y_data("test")[0].astype(float))


def test_versions_and_experiments(store):
    ds = store()
    ds.load_dataframe(rows(5))
    ds.register()
    ds.load_dataframe(rows(8))
    ds.register(override=True)
    elsewhere = store(experiment_name="elsewhere")  # the files come from the registered version's own run
    elsewhere.load_registered_data("dataset")
    assert elsewhere.shape == (8, 3) and elsewhere.version == 2
    elsewhere.load_registered_data("dataset", version=1)
    assert elsewhere.shape == (5, 3) and elsewhere.version == 1
    with pytest.raises(ValueError, match="^Cannot find registered dataset version 7.$") as missing_version:
        elsewhere.load_registered_data("dataset", version=7)
    with pytest.raises(ValueError, match="^Cannot find registered dataset nope.$") as missing_name:
        elsewhere.load_registered_data("nope")
    # the store's own error stays the cause
    assert [type(info.value.__cause__).__name__ for info in (missing_version, missing_name)] == ["MlflowException"] * 2
    assert elsewhere.shape == (5, 3)


def test_failed_load_leaves_the_data_set_as_it_was(store, run_folder):
    ds = store()
    ds.load_dataframe(rows(5))
    ds.register()
    v = ds.mlflow_client.get_model_version("dataset", 1)
    folder = run_folder(ds, v.run_id)
    assert folder.startswith(f"{os.environ['MLFLOW_HOME']}/mlruns/")
    os.remove(f"{folder}/dataset-data.csv")
    target = store(name="keep")
    target.load_dataframe(rows(9))
    target.set_random_split()
    before = (target.data, target.meta_info, target.raw_train_idx)
    with pytest.raises(FileNotFoundError):
        target.load_registered_data("dataset")
    assert (target.data, target.meta_info, target.raw_train_idx) == before and target.name == "keep"


def test_delete_registered_data(store):
    ds = store()
    assert ds.list_registered_data().empty
    ds.load_dataframe(rows(5))
    ds.register()
    ds.delete_registered_data("dataset")
    assert ds.list_registered_data().empty
    with pytest.raises(ValueError, match="Cannot find registered dataset dataset."):
        ds.load_registered_data("dataset")
    ds.register()
    assert ds.version == 1
    from mlflow.exceptions import MlflowException

    with pytest.raises(MlflowException):
        ds.delete_registered_data("nope")


def test_store_operations_need_the_connection(frame):
    from quorvel.data.base import DataSetBase

    ds = DataSetBase()
    ds.load_dataframe(frame)
    with pytest.raises(AttributeError, match="mlflow_client"):
        ds.register()
