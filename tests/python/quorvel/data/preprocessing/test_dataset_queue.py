"""The preprocessing queue run through the data set: main and extra frames,
repeated runs, resets, and the status file locally and in the tracking store."""
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quorvel.data.local_dataset import LocalDataSet

RAW = pd.DataFrame({"x": np.arange(14.0), "c": list("ababababab") + ["q", "a", "b", "a"],
                    "w": np.arange(1.0, 15.0), "t": np.arange(14.0) * 1.5})
OOT = pd.DataFrame({"x": [2.0, 5.0, 8.0, 11.0], "c": list("abab"), "w": 1.0, "t": [0.0, 3.0, 6.0, 9.0]})


def split_data_set(name="dataset"):
    """14 rows: training rows 0-9 (0 and 1 deactivated), test rows 10-13
    (row 10 holds the category "q" no training row has), an extra split."""
    ds = LocalDataSet(name)
    ds.load_dataframe(RAW)
    ds.set_sample_weight("w")
    ds.set_train_idx(np.arange(10))
    ds.set_test_idx(np.arange(10, 14))
    ds.set_inactive_samples("train", np.array([0, 1]))
    ds.set_raw_extra_data("oot", OOT)
    return ds


def codes_q():
    """Coding RAW's "q", which no training row holds: scikit-learn's one-hot
    encoder (the first category dropped) says it codes it as all zeros."""
    return pytest.warns(UserWarning, match=r"^Found unknown categories in columns \[0\] during transform")


def encoded_and_binned(ds):
    ds.encode_categorical(method="onehot")
    ds.bin_numerical(bins=3)
    with codes_q():
        ds.preprocess()
    return ds


def test_steps_fit_on_the_training_rows_and_reach_main_and_extra(store):
    ds = encoded_and_binned(split_data_set())
    main, extra = ds.to_df(), ds.extra_data["oot"]
    assert list(main.columns) == list(extra.columns) == ["x", "c_b", "w", "t"] == ds.all_feature_names
    assert main["x"].tolist() == [0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2]   # edges 0, 3, 6, 9 from rows 0-9
    assert main["c_b"].tolist()[10:] == [0, 0, 1, 0]                         # "q" is not learnt
    encoder = ds.get_preprocessor().get_status()["executed_steps"][0]["test_obj"].config["c"]["encoder"]
    assert encoder.categories_[0].tolist() == ["a", "b"]
    assert main["t"].equals(RAW["t"]) and main["w"].equals(RAW["w"])        # roles are not chosen by None
    assert extra.equals(ds.transform(OOT))
    assert (ds.target_feature_name, ds.sample_weight_name) == ("t", "w")
    assert list(ds.raw_train_idx) == list(range(10)) and ds.inactive_sample_idx_train == [0, 1]
    assert ds.train_idx.tolist() == list(range(2, 10)) and ds.test_idx.tolist() == [10, 11, 12, 13]

    restored = ds.inverse_transform(main)
    assert list(restored.columns) == list(RAW.columns)
    assert restored["c"].tolist() == list("ababababab") + ["a", "a", "b", "a"]
    assert ds.transform(restored).equals(main)


def test_a_second_run_keeps_the_first_runs_steps(store):
    ds = encoded_and_binned(split_data_set())
    first = ds.to_df()
    ds.bin_numerical(features="t", bins=2)
    with codes_q():
        ds.preprocess()
    main, extra = ds.to_df(), ds.extra_data["oot"]
    assert list(main.columns) == list(extra.columns) == ["x", "c_b", "w", "t"]
    assert main[["x", "c_b", "w"]].equals(first[["x", "c_b", "w"]])
    assert main["t"].tolist() == [0] * 5 + [1] * 9 and extra["t"].tolist() == [0, 0, 0, 1]
    with codes_q():
        again = ds.transform(RAW)
    assert main.equals(again) and extra.equals(ds.transform(OOT))
    assert ds.all_feature_names == list(main.columns)


def test_reset_returns_to_the_raw_frames(store):
    ds = split_data_set()
    raw_meta = ds.meta_info.to_dict()
    encoded_and_binned(ds)
    ds.reset_preprocess()
    assert ds.to_df() is ds.to_df(raw_data=True) and ds.extra_data["oot"] is ds.raw_extra_data["oot"]
    assert ds.all_feature_names == list(RAW.columns) and ds.meta_info.to_dict() == raw_meta
    assert ds.get_preprocessor().get_status()["executed_steps"] == []
    # a fresh queue after the reset runs on the raw frame again
    ds.encode_categorical(features="c")
    ds.preprocess()
    assert list(ds.to_df().columns) == list(RAW.columns) and ds.to_df()["c"].tolist()[:2] == [0.0, 1.0]


def test_resetting_feature_engineering_keeps_the_preprocessing(store):
    ds = encoded_and_binned(split_data_set())
    prepared, prepared_extra = ds.to_df(), ds.extra_data["oot"]
    ds.fe_phase_encoder(features="t", n_thresholds=2)
    ds.engineer_features()
    new = ["ph_f0_q0", "ph_f0_q1"]
    assert list(ds.to_df().columns) == ["x", "c_b", "w", "t", *new] == list(ds.extra_data["oot"].columns)
    assert ds.extra_data["oot"][new].equals(ds.transform_features(prepared_extra)[new])
    assert ds.transform_features(prepared).equals(ds.to_df())
    with codes_q():  # the preprocessing is applied to the raw frame again
        ds.reset_feature_engineering()
    assert ds.to_df().equals(prepared) and ds.extra_data["oot"].equals(prepared_extra)
    assert ds.all_feature_names == list(prepared.columns)


def test_the_status_file_restores_the_queue_elsewhere(store, tmp_path):
    ds = encoded_and_binned(split_data_set())
    ds.encode_categorical(features="c")   # still pending
    run_id = ds._get_mlflow_run_id_()
    ds.save_preprocessing(str(tmp_path / "prep"), run_id)
    other = LocalDataSet("other")
    other.load_dataframe(RAW)
    other.load_preprocessing(str(tmp_path / "prep.pkl"))
    status = other.get_preprocessor().get_status()
    assert [len(status["pending_steps"]), len(status["executed_steps"])] == [1, 2]
    assert other.to_df() is other.raw_data              # loading runs nothing
    with codes_q():
        assert other.transform(RAW).equals(ds.transform(RAW))
    names = [f.path for f in ds.mlflow_client.list_artifacts(run_id)]
    assert "prep.pkl" in names


def test_status_file_names(store, tmp_path):
    ds = LocalDataSet("credit")
    ds.load_dataframe(RAW)
    run_id = ds._get_mlflow_run_id_()
    ds.save_preprocessing(None, run_id)
    assert os.path.isfile("credit.pkl")   # the working directory
    (tmp_path / "out").mkdir()
    ds.save_preprocessing(Path("out/prep"), run_id)
    ds.save_preprocessing("out/twice.pkl", run_id)
    assert sorted(os.listdir(tmp_path / "out")) == ["prep.pkl", "twice.pkl.pkl"]
    assert {"credit.pkl", "prep.pkl", "twice.pkl.pkl"} <= {f.path for f in ds.mlflow_client.list_artifacts(run_id)}
    from mlflow.exceptions import MlflowException
    with pytest.raises(MlflowException):
        ds.save_preprocessing("out/lost", "no-such-run")
    assert os.path.isfile(tmp_path / "out" / "lost.pkl")   # written before the upload failed


def test_a_name_that_leaves_the_folder_is_refused_for_the_default_file(store, tmp_path):
    ds = LocalDataSet("../x")
    with pytest.raises(ValueError, match=r"The data set name '\.\./x' cannot be used"):
        ds.save_preprocessing(None, "run")
    assert not (tmp_path.parent / "x.pkl").exists() and not list(tmp_path.glob("*.pkl"))


def test_a_refused_status_file_leaves_the_queue(store, tmp_path):
    import dill

    ds = LocalDataSet()
    ds.load_dataframe(RAW)
    ds.encode_categorical()
    before = ds.get_preprocessor().get_status()
    with open(tmp_path / "bad.pkl", "wb") as fh:
        dill.dump({"raw_meta_info": None, "pending_steps": []}, fh)
    with pytest.raises(KeyError):
        ds.load_preprocessing(str(tmp_path / "bad.pkl"))
    assert ds.get_preprocessor().get_status() == before


def test_registration_carries_the_preprocessing(store):
    ds = encoded_and_binned(split_data_set("prepared"))
    ds.register()
    loaded = LocalDataSet("elsewhere")
    loaded.load_registered_data("prepared")
    status = loaded.get_preprocessor().get_status()
    assert len(status["executed_steps"]) == 2 and status["pending_steps"] == []
    with codes_q():
        assert loaded.transform(RAW).equals(ds.transform(RAW))
    assert loaded.to_df().equals(ds.to_df()) and loaded.all_feature_names == ds.all_feature_names
