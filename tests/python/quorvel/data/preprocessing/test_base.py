"""The preprocessing queue: records, the runner, replay, undo, reset and the status file."""
import sys
import types

import dill
import numpy as np
import pandas as pd
import pytest

from quorvel.data.preprocessing.base import Preprocessing
from quorvel.data.preprocessing.binning import NumericalBinning
from quorvel.data.preprocessing.encoding import CategoricalEncoding


class Indicator:
    """Recording step double: fills the missing values of its features with
    their mean and adds a "<name>_missing" indicator column after each."""

    def __init__(self, dataset, log=None, fail=None):
        self.dataset, self.key, self.fitted_ = dataset, "data_preprocess_imputing", False
        self.log = [] if log is None else log
        self.fail = fail

    def run(self, features=None, dataset="main", **_):
        self.log.append(("run", features))
        if self.fail == "run":
            raise RuntimeError("run failed")
        values = self.dataset.get_data(dataset)
        self.all_feature_names_in_ = list(self.dataset.all_feature_names)
        self.config, self.all_feature_names_out_ = {}, []
        for i, name in enumerate(self.all_feature_names_in_):
            outs = [name, name + "_missing"] if name in ([features] if isinstance(features, str) else features) else [name]
            if len(outs) > 1:
                self.config[name] = {"fidx": i, "imputer": np.nanmean(values[:, i].astype(float)),
                                     "feature_names_out": outs}
            self.all_feature_names_out_ += outs
        self.fitted_ = True

    def transform(self, data):
        self.log.append(("transform", list(data.columns)))
        out = {}
        for name, entry in self.config.items():
            col = pd.to_numeric(data[name]).reset_index(drop=True)
            out[name] = pd.DataFrame({name: col.fillna(entry["imputer"]), name + "_missing": col.isna().astype(int)})
        return out

    def inverse_transform(self, data):
        self.log.append(("inverse", list(data.columns)))
        return {}


def record(obj, **kwargs):
    return {"name": "test", "test_obj": obj, "kwargs": kwargs}


@pytest.fixture
def frame():
    return pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0, 5.0, np.nan, 7.0, 8.0],
                         "c": list("abababab"), "k": [1, 2, 1, 2, 1, 2, 1, 2],
                         "t": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5]})


@pytest.fixture
def stand_in_steps(monkeypatch):
    """Recording doubles of the imputation and scaling step modules."""
    made = []
    for module_name, cls_name in [("quorvel.data.preprocessing.imputataion", "DataImputation"),
                                  ("quorvel.data.preprocessing.scaling", "NumericalScaling")]:
        module = types.ModuleType(module_name)

        def factory(dataset, _name=cls_name):
            made.append((_name, dataset))
            return Indicator(dataset)

        setattr(module, cls_name, factory)
        monkeypatch.setitem(sys.modules, module_name, module)
    return made


def test_a_new_queue_is_empty(core, frame):
    assert Preprocessing(dataset=core(frame)).get_status() == {"raw_meta_info": None, "pending_steps": [],
                                                               "executed_steps": []}


QUEUED = {
    "impute_missing": ("impute_missing", {"features": None, "dataset": "main", "method": "mean", "fill_value": None,
                                          "missing_values": np.nan, "special_values": None, "add_indicators": True}),
    "scale_numerical": ("scale_numerical", {"features": None, "dataset": "main", "method": "minmax",
                                            "minmax_range": (0, 1), "n_quantiles": 1000}),
    "bin_numerical": ("numerical_binning", {"features": None, "dataset": "main", "method": "uniform", "bins": 10}),
    "encode_categorical": ("categorical_encoding", {"features": None, "dataset": "main", "method": "ordinal",
                                                    "target": None}),
}


@pytest.mark.parametrize("method, step_name, kwargs", [(m, *v) for m, v in QUEUED.items()], ids=QUEUED.keys())
def test_queue_methods_record_a_step_with_every_argument(core, frame, stand_in_steps, method, step_name, kwargs):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    assert getattr(prep, method)() is None
    (rec,) = prep.get_status()["pending_steps"]
    assert list(rec) == ["name", "test_obj", "kwargs"] and rec["name"] == step_name
    assert list(rec["kwargs"]) == list(kwargs)
    assert {k: v for k, v in rec["kwargs"].items() if k != "missing_values"} == {
        k: v for k, v in kwargs.items() if k != "missing_values"}
    if "missing_values" in kwargs:
        assert np.isnan(rec["kwargs"]["missing_values"])
    assert rec["test_obj"].dataset is ds and rec["test_obj"].fitted_ is False


def test_queued_arguments_are_the_objects_passed_and_unchecked(core, frame):
    prep = Preprocessing(dataset=core(frame))
    bins = {"x": [1, 2]}
    prep.bin_numerical("x", "nowhere", "precompute", bins)
    prep.encode_categorical(features=["c", "t"], method="target", target="t")  # fails only when run
    first, second = prep.get_status()["pending_steps"]
    assert first["kwargs"]["bins"] is bins and isinstance(first["test_obj"], NumericalBinning)
    assert isinstance(second["test_obj"], CategoricalEncoding)


def test_a_step_whose_module_is_absent_fails_with_its_module_not_found(core, frame, monkeypatch):
    monkeypatch.setitem(sys.modules, "quorvel.data.preprocessing.imputataion", None)  # as if not built
    prep = Preprocessing(dataset=core(frame))
    with pytest.raises(ModuleNotFoundError, match="quorvel.data.preprocessing.imputataion"):
        prep.impute_missing()
    assert prep.get_status()["pending_steps"] == []


def test_one_step_replaces_configured_columns_in_place(core, frame):
    ds = core(frame)
    step = Indicator(ds)
    out = Preprocessing.preprocess_one_step(frame.set_index(pd.Index(range(10, 18))), record(step, features="x"))
    assert list(out.columns) == ["x", "x_missing", "c", "k", "t"] and out.index.tolist() == list(range(8))
    assert out["x_missing"].tolist() == [0, 1, 0, 0, 0, 1, 0, 0] and out["c"].tolist() == list("abababab")
    # fitted: run is not called again; an empty map keeps the columns with a fresh index
    assert Preprocessing.preprocess_one_step(data=frame, step=record(step)).shape == (8, 5)
    assert step.log.count(("run", "x")) == 1
    nothing = Indicator(ds)
    kept = Preprocessing.preprocess_one_step(frame.iloc[2:5], record(nothing, features=[]))
    assert kept.index.tolist() == [0, 1, 2] and kept.equals(frame.iloc[2:5].reset_index(drop=True))


def split_core(core, frame):
    ds = core(frame)
    ds.set_train_idx(np.arange(6))
    ds.set_test_idx(np.array([6, 7]))
    ds.set_inactive_samples("train", np.array([0, 1]))
    ds.set_inactive_samples("main", np.array([7]))
    ds.set_sample_weight("k")
    ds.set_feature_type("t", "categorical")   # by hand; detection would say numerical
    return ds


def test_column_changes_rebuild_the_meta_info_and_keep_roles_rows_and_types(core, frame):
    ds = split_core(core, frame)
    prep = Preprocessing(dataset=ds)
    pending = prep.get_status()["pending_steps"]
    pending.append(record(Indicator(ds), features="x"))
    pending.append(record(CategoricalEncoding(dataset=ds), features="c", method="onehot"))
    prep.preprocess(ds.to_df(raw_data=True))
    meta = ds.meta_info
    assert meta.all_feature_names == ["x", "x_missing", "c_b", "k", "t"] == list(ds.to_df().columns)
    feats = meta.features_to_dict()
    assert [f["id"] for f in feats.values()] == [0, 1, 2, 3, 4]
    assert feats["x_missing"]["type"] == "categorical" and feats["x_missing"]["active"] is True
    assert not any(feats["c_b"][r] for r in ("target", "sample_weight", "prediction", "prediction_proba"))
    assert "c" not in feats
    assert (meta.target_feature_name, meta.sample_weight_name) == ("t", "k")
    assert feats["t"]["type"] == "categorical"        # the hand-set type survives both rebuilds
    assert (list(meta.raw_train_idx), list(meta.raw_test_idx)) == ([0, 1, 2, 3, 4, 5], [6, 7])
    assert (meta.inactive_sample_idx_train, meta.inactive_sample_idx) == ([0, 1], [7])
    assert ds.train_idx.tolist() == [2, 3, 4, 5]
    assert prep.get_status()["raw_meta_info"].all_feature_names == ["x", "c", "k", "t"]


def test_value_changes_under_the_same_names_keep_the_meta_info(core, frame):
    ds = core(frame)
    meta = ds.meta_info
    prep = Preprocessing(dataset=ds)
    prep.bin_numerical(features="t", bins=2)
    prep.preprocess(ds.to_df(raw_data=True))
    assert ds.meta_info is meta and ds.to_df()["t"].tolist() == [0, 0, 0, 0, 1, 1, 1, 1]


def test_a_failing_step_is_dropped_and_later_ones_stay_pending(core, frame):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    first, broken, third = (record(Indicator(ds), features="x"), record(Indicator(ds, fail="run"), features="t"),
                            record(Indicator(ds), features="t"))
    prep.get_status()["pending_steps"].extend([first, broken, third])
    with pytest.raises(RuntimeError, match="run failed"):
        prep.preprocess(ds.to_df(raw_data=True))
    status = prep.get_status()
    assert status["executed_steps"] == [first] and status["pending_steps"] == [third]
    assert list(ds.to_df().columns) == ["x", "x_missing", "c", "k", "t"]


def test_replay_runs_in_order_and_undo_in_reverse(core, frame):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    log = []
    one, two = Indicator(ds, log), Indicator(ds, log)
    prep.get_status()["pending_steps"].extend([record(one, features="x"), record(two, features="t")])
    prep.preprocess(ds.to_df(raw_data=True))
    del log[:]
    fresh = frame.set_index(pd.Index(range(100, 108)))
    out = prep.transform(fresh)
    assert list(out.columns) == ["x", "x_missing", "c", "k", "t", "t_missing"] and out.index.tolist() == list(range(8))
    assert [e[0] for e in log] == ["transform", "transform"] and log[1][1] == ["x", "x_missing", "c", "k", "t"]
    del log[:]
    back = prep.inverse_transform(out)
    assert [e[1] for e in log] == [list(out.columns), ["x", "x_missing", "c", "k", "t"]]
    # imputation is not undone: indicators leave, imputed values stay
    assert list(back.columns) == ["x", "c", "k", "t"] and not back["x"].isna().any()


def test_transform_without_executed_steps_returns_its_argument(core, frame):
    prep = Preprocessing(dataset=core(frame))
    prep.bin_numerical()
    values = frame.to_numpy()
    assert prep.transform(values) is values and prep.inverse_transform(frame) is frame
    prep.preprocess(frame)
    with pytest.raises(TypeError, match="takes a pandas DataFrame once steps have run; got ndarray"):
        prep.transform(values)


def test_undo_of_one_hot_restores_the_column_in_place(core, frame):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    prep.encode_categorical(features="c", method="onehot")
    prep.preprocess(ds.to_df(raw_data=True))
    assert list(ds.to_df().columns) == ["x", "c_b", "k", "t"]
    back = prep.inverse_transform(ds.to_df())
    assert list(back.columns) == ["x", "c", "k", "t"] and back["c"].tolist() == list("abababab")
    with pytest.raises(KeyError):
        prep.inverse_transform(ds.to_df().drop(columns="k"))


def test_reset_empties_the_queue_and_hands_back_the_raw_meta_info(core, frame):
    ds = core(frame)
    meta = ds.meta_info
    prep = Preprocessing(dataset=ds)
    prep.encode_categorical(features="c", method="onehot")
    before = prep.get_status()
    prep.reset()
    assert ds.meta_info is meta and len(before["pending_steps"]) == 1 and prep.get_status()["pending_steps"] == []
    prep.encode_categorical(features="c", method="onehot")
    prep.preprocess(ds.to_df(raw_data=True))
    raw = prep.get_status()["raw_meta_info"]
    assert ds.meta_info is not meta and raw.all_feature_names == ["x", "c", "k", "t"]
    prep.reset()
    assert ds.meta_info is raw and prep.get_status()["raw_meta_info"] is raw


def test_a_later_run_replays_the_executed_steps_first(core, frame):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    prep.encode_categorical(features="c", method="onehot")
    prep.preprocess(ds.to_df(raw_data=True))
    raw_meta = prep.get_status()["raw_meta_info"]
    prep.bin_numerical(features="t", bins=2)
    prep.preprocess(ds.to_df(raw_data=True))
    assert list(ds.to_df().columns) == ["x", "c_b", "k", "t"]
    assert ds.to_df().equals(prep.transform(frame)) and prep.get_status()["raw_meta_info"] is raw_meta


def test_save_and_load_carry_the_fitted_steps(core, frame, tmp_path):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    prep.encode_categorical(features="c", method="onehot")
    prep.preprocess(ds.to_df(raw_data=True))
    prep.encode_categorical(features="k")
    path = tmp_path / "status.pkl"
    assert prep.save(str(path)) is None
    other_ds = core(frame, name="other")
    other = Preprocessing(dataset=other_ds)
    other.load(path)
    status = other.get_status()
    assert status["raw_meta_info"].all_feature_names == ["x", "c", "k", "t"]
    assert [len(status["pending_steps"]), len(status["executed_steps"])] == [1, 1]
    assert other.transform(frame).equals(prep.transform(frame))
    assert other_ds.to_df() is other_ds.raw_data   # loading runs nothing


def test_a_status_lacking_an_entry_leaves_the_queue_as_it_was(core, frame, tmp_path):
    ds = core(frame)
    prep = Preprocessing(dataset=ds)
    prep.encode_categorical()
    prep.preprocess(ds.to_df(raw_data=True))
    prep.encode_categorical()
    before = prep.get_status()
    path = tmp_path / "partial.pkl"
    with open(path, "wb") as fh:
        dill.dump({"raw_meta_info": None, "pending_steps": []}, fh)
    with pytest.raises(KeyError, match="executed_steps"):
        prep.load(str(path))
    after = prep.get_status()
    assert all(after[k] is before[k] for k in before)
