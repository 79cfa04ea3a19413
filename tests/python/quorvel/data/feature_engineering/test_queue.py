"""The feature-engineering queue: records, status, engineer, transform and the
status file, on real steps over a small split data set."""
import numpy as np
import pandas as pd
import pytest

TRAIN = list(range(9))   # the training rows of the data set the fixtures make

from quorvel.data.feature_engineering.bivector import FEBivector
from quorvel.data.feature_engineering.rotation import FEShear
from quorvel.data.feature_engineering.row_geometry import FEDensity


@pytest.mark.parametrize("call, name, cls, kwargs", [
    (lambda fe: fe.fe_kinematics(), "fe_kinematics", "FEKinematics",
     {"features": None, "dataset": "main", "n_timesteps": None, "n_features_per_step": None}),
    (lambda fe: fe.fe_shear(threshold=0.5), "fe_shear", "FEShear",
     {"features": None, "dataset": "main", "threshold": 0.5}),
    (lambda fe: fe.fe_bivector(["x1", "x2"], "train"), "fe_bivector", "FEBivector",
     {"features": ["x1", "x2"], "dataset": "train", "max_features": 300, "selection": "variance"}),
    (lambda fe: fe.fe_multi_grade_shape(n_bins=3), "fe_multi_grade_shape", "FEMultiGradeShape",
     {"features": None, "dataset": "main", "grades": None, "n_bins": 3, "regularization": 1e-08}),
])
def test_a_queue_method_records_its_arguments_and_runs_nothing(queue, core, call, name, cls, kwargs):
    fe = queue(core)
    assert call(fe) is None
    (record,) = fe.get_status()["pending_steps"]
    assert list(record) == ["name", "test_obj", "kwargs"] and record["name"] == name
    assert type(record["test_obj"]).__name__ == cls and record["test_obj"].dataset is core
    assert not record["test_obj"].fitted_
    assert list(record["kwargs"].items()) == list(kwargs.items())


def test_identical_calls_queue_distinct_steps_that_both_run(queue, core):
    fe = queue(core)
    fe.fe_density(features=["a", "b"])
    fe.fe_density(features=["a", "b"])
    first, second = fe.get_status()["pending_steps"]
    assert first["test_obj"] is not second["test_obj"]
    fe.engineer(core.to_df())
    assert first["test_obj"].fitted_ and second["test_obj"].fitted_
    assert fe.get_status()["executed_steps"] == [first, second] and fe.get_status()["pending_steps"] == []


def test_the_status_holds_the_live_lists_and_reset_replaces_them(queue, core):
    assert queue(object()).get_status() == {"raw_meta_info": None, "pending_steps": [], "executed_steps": []}
    queue(object()).reset()   # nothing engineered or loaded: the data set is not asked
    fe = queue(core)
    before = fe.get_status()
    before["pending_steps"].append({"name": "fe_shear", "test_obj": FEShear(dataset=core),
                                    "kwargs": {"features": ["a", "b"]}})
    fe.engineer(core.to_df())
    assert core.all_feature_names[-2:] == ["sh_a", "sh_b"] and len(before["executed_steps"]) == 1
    fe.reset()
    after = fe.get_status()
    assert len(before["executed_steps"]) == 1 and after["executed_steps"] == [] and after["pending_steps"] == []
    assert after["pending_steps"] is not before["pending_steps"]


def test_reset_hands_back_the_meta_info_of_the_latest_engineer(queue, core):
    fe = queue(core)
    fe.fe_density(features=["a", "b"])
    fe.engineer(core.to_df())
    after_first = core.meta_info.to_dict()
    fe.fe_shear(features=["a", "b"])
    fe.engineer(core.to_df())
    raw = fe.get_status()["raw_meta_info"]
    fe.reset()
    assert core.meta_info is raw and core.meta_info.to_dict() == after_first
    assert "coord_density" in core.all_feature_names and "sh_a" not in core.all_feature_names


def snapshots(ds):
    """Records the columns and meta info each time the data set's table is written."""
    seen, original = [], ds._set_data

    def recording(data=None):
        seen.append((list(data.columns), list(data.index), ds.meta_info.to_dict()))
        return original(data=data)

    ds._set_data = recording
    return seen


def test_engineer_writes_table_and_meta_info_after_every_step(queue, core, frame):
    fe = queue(core)
    types = dict(zip(core.all_feature_names, core.all_feature_types))
    seen = snapshots(core)
    fe.fe_density(features=["a", "b"])
    fe.fe_shear(features=["coord_density", "c"])          # fitted on the first step's column
    fe.fe_bivector(features=["sh_coord_density", "a"])
    data = core.to_df().set_axis(range(100, 112))
    assert fe.engineer(data) is None
    base = ["a", "b", "c", "w", "t"]
    assert [cols for cols, _, _ in seen] == [
        base + ["coord_density"], base + ["coord_density", "sh_coord_density", "sh_c"],
        base + ["coord_density", "sh_coord_density", "sh_c", "bv_sh_coord_density*a"]]
    for cols, index, meta in seen:
        assert index == list(range(12)) and list(meta["features"]) == cols
        assert [f["id"] for f in meta["features"].values()] == list(range(len(cols)))
        assert [f["type"] for f in meta["features"].values()] == [types[n] for n in base] + ["numerical"] * (
            len(cols) - 5)
        assert meta["features"]["t"]["target"] and meta["features"]["w"]["sample_weight"]
        assert all(meta["features"][n]["active"] and not any(meta["features"][n][r] for r in (
            "target", "sample_weight", "prediction", "prediction_proba")) for n in cols[5:])
    shear = fe.get_status()["executed_steps"][1]["test_obj"]
    assert shear.feature_names_in_ == ["coord_density", "c"]
    assert core.to_df().equals(fe.transform(frame))


def test_a_failing_step_leaves_the_steps_before_it_written(queue, core, frame):
    fe = queue(core)
    fe.fe_density(features=["a", "b"])
    fe.fe_bivector(features=["a", "nope"])
    fe.fe_shear(features=["a", "b"])
    with pytest.raises(ValueError, match="'nope', which is not a column of the data set"):
        fe.engineer(core.to_df())
    status = fe.get_status()
    assert [r["name"] for r in status["executed_steps"]] == ["fe_density"]
    assert [r["name"] for r in status["pending_steps"]] == ["fe_shear"]
    assert core.all_feature_names == list(core.to_df().columns) == list(frame.columns) + ["coord_density"]


def test_a_step_without_columns_writes_the_table_and_keeps_the_meta_info(queue, core, frame):
    fe = queue(core)
    fe.fe_bivector(features=["a"])    # one column: no pair
    meta = core.meta_info
    fe.engineer(core.to_df().set_axis(range(50, 62)))
    assert core.meta_info is meta and list(core.to_df().index) == list(range(12))
    assert list(core.to_df().columns) == list(frame.columns)


def test_transform_replays_the_executed_steps_on_any_rows(queue, core, frame):
    fe = queue(core)
    unchanged = frame.set_axis(range(7, 19))
    assert fe.transform(unchanged) is unchanged
    fe.fe_density(features=["a", "b"])
    fe.fe_phase_encoder(features=["c"], n_thresholds=3)
    fe.engineer(core.to_df())
    engineered = core.to_df()
    part = frame.iloc[3:8]
    replayed = fe.transform(part)
    assert list(replayed.index) == list(range(5))
    assert replayed.equals(engineered.iloc[3:8].reset_index(drop=True))
    shuffled = part[["t", "c", "b", "a", "w"]].assign(extra=1.0)
    new = ["coord_density", "ph_f0_q0", "ph_f0_q1", "ph_f0_q2"]
    assert fe.transform(shuffled)[new].equals(replayed[new])
    with pytest.raises(TypeError, match="takes a pandas DataFrame"):
        fe.transform(frame.to_numpy())
    with pytest.raises(KeyError):
        fe.transform(frame.drop(columns="b"))


# --- the mends: rows, roles, types, splits, names, row counts ---

def test_features_none_leaves_the_role_columns_out(queue, core):
    fe = queue(core)
    fe.fe_whitening()
    fe.engineer(core.to_df())
    step = fe.get_status()["executed_steps"][0]["test_obj"]
    assert step.feature_names_in_ == ["a", "b", "c"] and core.all_feature_names[-3:] == ["wh_a", "wh_b", "wh_c"]


def test_a_step_fits_on_the_training_rows_of_a_split_data_set(queue, core, make_core, frame):
    for split in ["main", "train", "test"]:
        fe = queue(core)
        fe.fe_phase_encoder(features="a", dataset=split)
        fe.engineer(frame)
        encoder = fe.get_status()["executed_steps"][0]["test_obj"].orvik_transformer_
        expected = np.percentile(frame["a"].to_numpy(np.float32)[TRAIN], [0, 25, 50, 75, 100])
        np.testing.assert_allclose(encoder.thresholds_.ravel(), expected, rtol=1e-6)
    unsplit = make_core(split=False)
    fe = queue(unsplit)
    fe.fe_phase_encoder(features="a")
    fe.engineer(unsplit.to_df())
    encoder = fe.get_status()["executed_steps"][0]["test_obj"].orvik_transformer_
    assert encoder.thresholds_[0, -1] == np.float32(frame["a"].max())
    assert not unsplit.is_splitted() and unsplit.raw_train_idx is None


def test_engineering_keeps_stored_types_and_split_lists(queue, core):
    core.set_feature_type("b", "categorical")
    core.set_inactive_samples("train", np.array([0, 1]))
    fe = queue(core)
    fe.fe_density(features=["a", "c"])
    fe.engineer(core.to_df())
    assert core.meta_info.get_feature("b").type == "categorical"
    assert list(core.raw_train_idx) == TRAIN and core.inactive_sample_idx_train == [0, 1]
    assert core.train_idx.tolist() == TRAIN[2:]


def test_a_name_already_taken_gets_the_first_free_suffix(queue, core, frame):
    fe = queue(core)
    fe.fe_density(features=["a", "b"])
    fe.fe_density(features=["b", "c"])
    fe.fe_density(features=["a", "c"], log_density=False)
    fe.engineer(core.to_df())
    names = ["coord_density", "coord_density_2", "coord_density_3"]
    assert core.all_feature_names[5:] == names and list(core.to_df().columns[5:]) == names
    assert not core.to_df()["coord_density"].equals(core.to_df()["coord_density_2"])
    assert [core.meta_info.get_feature(n).id for n in names] == [5, 6, 7]
    assert list(fe.transform(frame).columns[5:]) == names


class ShortStep:
    """A step whose transform drops its last row."""

    def __init__(self, dataset):
        self.fitted_ = True

    def transform(self, data):
        return pd.DataFrame({"short": np.zeros(len(data) - 1)})


def test_a_step_returning_other_rows_is_refused_before_anything_is_written(queue, core):
    fe = queue(core)
    fe.get_status()["pending_steps"].append({"name": "fe_short", "test_obj": ShortStep(core), "kwargs": {}})
    before, meta = core.to_df(), core.meta_info
    with pytest.raises(ValueError, match="'fe_short' \\(ShortStep\\) returned 11 rows for a table of 12 rows"):
        fe.engineer(before)
    assert core.to_df() is before and core.meta_info is meta


# --- the status file ---

def test_a_loaded_pending_step_fits_on_its_saved_data_set_and_writes_into_the_loader(queue, core, make_core,
                                                                                     tmp_path, frame):
    fe = queue(core)
    fe.fe_phase_encoder(features="a", n_thresholds=2)
    fe.save(str(tmp_path / "status.pkl"))
    other = make_core(frame=frame.assign(a=frame["a"] * 10.0), name="other")
    loader = queue(other)
    assert loader.load(str(tmp_path / "status.pkl")) is None
    assert other.all_feature_names == list(frame.columns)       # loading runs nothing
    loader.engineer(other.to_df())
    (record,) = loader.get_status()["executed_steps"]
    assert record["test_obj"].dataset is not other and record["test_obj"].dataset.name == "fe"
    assert record["test_obj"].orvik_transformer_.vmin_[0] == np.float32(frame["a"].min())   # the saved rows
    assert other.all_feature_names[-2:] == ["ph_f0_q0", "ph_f0_q1"]
    assert core.all_feature_names == list(frame.columns)


def test_the_status_round_trip_replays_identical_columns(queue, core, make_core, tmp_path, frame):
    fe = queue(core)
    fe.fe_wedge_bivector()
    fe.fe_rf_proximity(features=["a", "b"], n_estimators=4, max_depth=2)
    fe.fe_kinematics(features=["a", "b", "c"])
    fe.engineer(core.to_df())
    fe.fe_shear()      # still pending
    fe.save(str(tmp_path / "status.pkl"))
    loader = queue(make_core(name="other"))
    loader.load(str(tmp_path / "status.pkl"))
    status = loader.get_status()
    assert [r["name"] for r in status["executed_steps"]] == ["fe_wedge_bivector", "fe_rf_proximity", "fe_kinematics"]
    assert [r["name"] for r in status["pending_steps"]] == ["fe_shear"]
    assert status["raw_meta_info"].to_dict() == fe.get_status()["raw_meta_info"].to_dict()
    rows = frame.iloc[::2]
    assert loader.transform(rows).equals(fe.transform(rows))


def test_a_failed_load_changes_nothing(queue, core, tmp_path):
    import dill

    fe = queue(core)
    fe.fe_shear()
    with open(tmp_path / "partial.pkl", "wb") as fh:
        dill.dump({"raw_meta_info": None, "pending_steps": []}, fh)
    with pytest.raises(KeyError, match="executed_steps"):
        fe.load(str(tmp_path / "partial.pkl"))
    with pytest.raises(FileNotFoundError):
        fe.load(str(tmp_path / "missing.pkl"))
    assert [r["name"] for r in fe.get_status()["pending_steps"]] == ["fe_shear"]
