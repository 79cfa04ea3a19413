"""Registering zoo models in a real SQLite tracking store and loading them back."""
import inspect
import os
import pathlib
import re

import numpy as np
import pytest
from mlflow.entities import ViewType
from mlflow.exceptions import MlflowException
from sklearn.base import clone
from sklearn.linear_model import Ridge
from sklearn.tree import DecisionTreeRegressor

from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.arbitrary import QvRegressor
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor

# The version tag naming the experiment of the zoo that registered the version.
ZOO_TAG = "quorvel.experiment_id"

@pytest.fixture
def zoo(store, xy, make_data):
    X, y = xy
    zoo = LocalModelZoo(make_data(name="toy"), experiment_name="zoo")
    zoo.add_model(QvSKLearnRegressor(Ridge()).fit(X, y), name="xgb")
    return zoo


def artefacts(zoo, run_id):
    return sorted(f.path for f in zoo.mlflow_client.list_artifacts(run_id))


def versions(zoo, name):
    return sorted(zoo.mlflow_client.search_model_versions(f"name='{name}'"), key=lambda v: int(v.version))


def listed(zoo):
    """{(registered name, version)} of the zoo's own listing (flat), checked to agree with its list form."""
    frames = zoo.list_registered_models(flat=True)
    pairs = {(name, int(v)) for frame in frames for name, v in zip(frame.Name, frame.Version)}
    assert {(d["name"], int(d["version"])) for d in zoo.list_registered_models(flat=True, format="list")} == pairs
    return pairs


def test_register_and_load(zoo, xy, run_folder):
    X, _ = xy
    zoo.register("xgb")
    registered = zoo.mlflow_client.get_registered_model("xgb")
    assert registered.tags == {"artifact_type": "quorvel_model", "experiment_id": zoo.experiment_id}
    (v1,) = versions(zoo, "xgb")
    assert (v1.version, v1.tags, v1.source) == (1, {"dataset": "toy", ZOO_TAG: zoo.experiment_id},
                                                 f"{zoo.experiment_id}/{v1.run_id}")
    assert zoo.mlflow_client.get_run(v1.run_id).info.experiment_id == zoo.experiment_id
    assert artefacts(zoo, v1.run_id) == ["xgb.pkl"]
    home = os.environ["MLFLOW_HOME"]
    assert run_folder(zoo, v1.run_id).startswith(f"{home}/mlruns/")
    assert os.path.isfile(os.path.join(run_folder(zoo, v1.run_id), "xgb.pkl"))

    loaded = zoo.load_registered_model("xgb")
    assert loaded.name == "xgb-1" and loaded is not zoo.get_model("xgb")
    assert np.array_equal(loaded.predict(X), zoo.get_model("xgb").predict(X))
    assert zoo.list_model_names() == ["xgb"] and zoo.get_model("xgb").name == "QvSKLearnRegressor"

    zoo.register("xgb", description="second")
    assert zoo.mlflow_client.get_registered_model("xgb").tags == registered.tags
    assert [v.description for v in versions(zoo, "xgb")] == [None, "second"]
    assert zoo.load_registered_model("xgb").name == "xgb-2"
    assert zoo.load_registered_model("xgb", version=1).name == "xgb-1"
    listed = zoo.list_registered_models()
    assert list(listed.columns) == ["Name", "Latest Version"] and listed.Name.tolist() == ["xgb"]
    assert sorted(zoo.list_registered_models(name="xgb").Version.tolist()) == [1, 2]
    assert len(zoo.list_registered_models(flat=True)) == 1


def test_register_names_and_tags(zoo):
    tags = {"team": "risk", "dataset": "mine", ZOO_TAG: "not this zoo"}
    zoo.register("xgb", register_name="booster", tags=tags)
    zoo.register("xgb", register_name="listed", tags=["a", "b"])
    zoo.register("xgb", register_name="plain")
    assert tags == {"team": "risk", "dataset": "mine", ZOO_TAG: "not this zoo"}
    assert inspect.signature(LocalModelZoo.register).parameters["tags"].default == {}
    own = {"dataset": "toy", ZOO_TAG: zoo.experiment_id}  # the zoo's own two, whatever the caller's tags say
    assert versions(zoo, "booster")[0].tags == {"team": "risk", **own}
    assert versions(zoo, "listed")[0].tags == {"a": "a", "b": "b", **own}
    assert versions(zoo, "plain")[0].tags == own
    assert artefacts(zoo, versions(zoo, "booster")[0].run_id) == ["booster.pkl"]
    assert zoo.load_registered_model("booster").name == "booster-1"
    assert zoo.get_model("xgb").name == "QvSKLearnRegressor"


@pytest.mark.parametrize("bad", ["../x", "a/b", "", "..", "c\\d"])
def test_unsafe_names_are_refused_before_anything_is_written(zoo, bad):
    with pytest.raises(ValueError, match="must not be empty and must not contain a path separator"):
        zoo.register("xgb", register_name=bad)
    assert zoo.mlflow_client.search_runs([zoo.experiment_id]) == []
    assert zoo.mlflow_client.search_registered_models() == []
    with pytest.raises(ValueError, match="must not be empty"):
        zoo.load_registered_model(bad)
    with pytest.raises(TypeError, match="must be a text"):
        zoo.register("xgb", register_name=3)


def test_other_runs_and_experiments(zoo, xy, make_data):
    X, _ = xy
    other = LocalModelZoo(make_data(name="other"), experiment_name="elsewhere")
    foreign_run = other.mlflow_client.create_run(other.experiment_id).info.run_id
    zoo.register("xgb", run_id=foreign_run)
    (version,) = versions(zoo, "xgb")
    assert version.source == f"{other.experiment_id}/{foreign_run}"
    assert artefacts(other, foreign_run) == ["xgb.pkl"]
    assert np.array_equal(zoo.load_registered_model("xgb").predict(X), zoo.get_model("xgb").predict(X))
    # the version is the registering zoo's, not that of the zoo whose experiment holds the run
    assert listed(zoo) == {("xgb", 1)} and other.list_registered_models(flat=True) == []
    # a zoo of another experiment loads it too
    assert other.load_registered_model("xgb", 1).name == "xgb-1"

    model = zoo.get_model("xgb")
    zoo._register_model("direct", model)  # no experiment id: a "runs:/" source
    (direct,) = versions(zoo, "direct")
    assert direct.source == f"runs:/{direct.run_id}"
    assert other.load_registered_model("direct").name == "direct-1"


# Each family with the fit of zoo "tw" and that of zoo "bk": the two differ.
SHARED = {"Ridge": (Ridge(alpha=0.1), Ridge(alpha=30.0)),
          "Tree": (DecisionTreeRegressor(max_depth=1), DecisionTreeRegressor(max_depth=4, random_state=0))}


@pytest.fixture
def two_zoos(store, xy, make_data):
    """Zoos "tw" and "bk", each on an experiment and a data set of its own,
    holding a fit of each SHARED family and bk also "bk-only". tw registers
    its two, then bk its three (the shared names take versions 2), then tw
    Ridge again (version 3)."""
    X, y = xy
    zoos = {}
    for side, key in enumerate(["tw", "bk"]):
        zoo = LocalModelZoo(make_data(name=f"data-{key}"), experiment_name=f"zoo-{key}")
        for name, fits in SHARED.items():
            zoo.add_model(QvSKLearnRegressor(clone(fits[side])).fit(X, y), name=name)
        zoos[key] = zoo
    zoos["bk"].add_model(QvSKLearnRegressor(Ridge(alpha=3.0)).fit(X, y), name="bk-only")
    for key in ["tw", "bk"]:
        for name in zoos[key].list_model_names():
            zoos[key].register(name)
    zoos["tw"].register("Ridge")
    return zoos


OWN = {"tw": {("Ridge", 1), ("Tree", 1), ("Ridge", 3)}, "bk": {("Ridge", 2), ("Tree", 2), ("bk-only", 1)}}


def test_zoos_sharing_registered_names_list_and_load_their_own_versions(two_zoos, xy):
    X, _ = xy
    tw, bk = two_zoos["tw"], two_zoos["bk"]
    for name in SHARED:
        assert not np.allclose(tw.get_model(name).predict(X), bk.get_model(name).predict(X))
    for key, zoo in two_zoos.items():
        assert listed(zoo) == OWN[key]
        for name in zoo.list_model_names():
            loaded = zoo.load_registered_model(name)  # the newest version of the zoo's own
            assert loaded.name == f"{name}-{max(v for n, v in OWN[key] if n == name)}"
            assert np.array_equal(loaded.predict(X), zoo.get_model(name).predict(X))
    # the listing of a name is the store's: every zoo's versions; any version loads from any zoo
    assert sorted(tw.list_registered_models(name="Ridge").Version) == [1, 2, 3]
    assert sorted(tw.list_registered_models().Name) == ["Ridge", "Tree", "bk-only"]
    assert np.array_equal(tw.load_registered_model("Ridge", version=2).predict(X), bk.get_model("Ridge").predict(X))
    assert tw.load_registered_model("bk-only").name == "bk-only-1"  # no version of tw's: the newest


def test_versions_registered_before_the_zoo_tag_keep_being_listed(two_zoos, xy):
    X, _ = xy
    client = two_zoos["tw"].mlflow_client
    for v in client.search_model_versions():  # the store as registrations without the tag left it
        client.delete_model_version_tag(v.name, v.version, ZOO_TAG)
    tw, bk = two_zoos["tw"], two_zoos["bk"]
    # the zoo that made a name lists all its versions, as it did; the other finds its own by their runs
    assert listed(tw) == OWN["tw"] | {("Ridge", 2), ("Tree", 2)}
    assert listed(bk) == OWN["bk"]
    assert np.array_equal(bk.load_registered_model("Tree").predict(X), bk.get_model("Tree").predict(X))


def test_function_models_round_trip(zoo, xy):
    X, _ = xy
    zoo.add_model(QvRegressor(lambda X, k=1: X[:, 0] * k, k=3), name="lam")
    zoo.register("lam")
    loaded = zoo.load_registered_model("lam")
    assert loaded.name == "lam-1" and np.array_equal(loaded.predict(X), X[:, 0] * 3)


def test_load_errors(zoo):
    with pytest.raises(ValueError, match=r"^Cannot find registered model nope\.$") as info:
        zoo.load_registered_model("nope")
    assert isinstance(info.value.__cause__, MlflowException)
    zoo.register("xgb")
    with pytest.raises(ValueError, match="Cannot find version 7 of registered model xgb") as info:
        zoo.load_registered_model("xgb", version=7)
    assert isinstance(info.value.__cause__, MlflowException)
    zoo.mlflow_client.create_registered_model("empty")
    with pytest.raises(ValueError, match="'empty' has no version yet"):
        zoo.load_registered_model("empty")
    with pytest.raises(ValueError, match="Model nope not found"):
        zoo.register("nope")


def test_only_an_existing_name_is_ignored(zoo, monkeypatch):
    client = zoo.mlflow_client

    def refuse(*args, **kwargs):
        raise MlflowException("the store is read-only", error_code="PERMISSION_DENIED")

    monkeypatch.setattr(client, "create_registered_model", refuse)
    with pytest.raises(MlflowException, match="read-only"):
        zoo.register("xgb")
    assert client.search_model_versions("name='xgb'") == []


def test_delete(zoo):
    zoo.register("xgb")
    zoo.delete_registered_model("xgb", "another data set")
    assert len(versions(zoo, "xgb")) == 1
    zoo.delete_registered_model("nope", "toy")
    zoo.delete_registered_model("xgb", "toy")
    assert zoo.mlflow_client.search_registered_models() == []


def model_file(run_folder, zoo, store, name, version=1):
    run_id = zoo.mlflow_client.get_model_version(name, version).run_id
    folder = pathlib.Path(run_folder(zoo, run_id))
    assert store / "mlruns" in folder.parents
    return folder / f"{name}.pkl"


def test_runs_end_and_the_model_file_is_checked_at_load(zoo, store, tmp_path, monkeypatch, run_folder):
    import tempfile

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    zoo.register("xgb")
    zoo.register("xgb")
    client = zoo.mlflow_client
    assert [client.get_run(v.run_id).info.status for v in versions(zoo, "xgb")] == ["FINISHED", "FINISHED"]
    path = model_file(run_folder, zoo, store, "xgb", 2)
    content = path.read_bytes()
    path.write_bytes(content[: len(content) // 2])  # cut
    with pytest.raises(ValueError, match=r"The registered model 'xgb' version 2 cannot be loaded: its model file "
                                         r".*xgb.pkl has changed since it was registered: it holds \d+ bytes where"):
        zoo.load_registered_model("xgb")
    path.write_bytes(content[:-1] + bytes([content[-1] ^ 1]))
    with pytest.raises(ValueError, match="its content differs from what was written"):
        zoo.load_registered_model("xgb", version=2)
    assert zoo.load_registered_model("xgb", version=1).name == "xgb-1"

    def refuse(*args, **kwargs):
        raise MlflowException("the store is read-only", error_code="PERMISSION_DENIED")

    monkeypatch.setattr(client, "create_model_version", refuse)
    with pytest.raises(MlflowException, match="read-only"):
        zoo.register("xgb")
    # the failed registration's run is removed, ended as failed first
    assert len(client.search_runs([zoo.experiment_id])) == 2 and len(versions(zoo, "xgb")) == 2
    (removed,) = client.search_runs([zoo.experiment_id], run_view_type=ViewType.DELETED_ONLY)
    assert removed.info.status == "FAILED" and not os.path.exists(run_folder(zoo, removed.info.run_id))
    assert list(scratch.iterdir()) == []


def test_a_registration_that_fails_after_it_began_removes_what_it_wrote(zoo, monkeypatch, run_folder, make_data):
    client = zoo.mlflow_client
    other = LocalModelZoo(make_data(name="other"), experiment_name="theirs")
    theirs = other.mlflow_client.create_run(other.experiment_id).info.run_id

    def refuse(*args, **kwargs):
        raise MlflowException("the store is read-only", error_code="PERMISSION_DENIED")

    monkeypatch.setattr(client, "create_model_version", refuse)
    for run_id in (None, theirs):
        with pytest.raises(MlflowException, match="read-only"):
            zoo.register("xgb", register_name="fresh", run_id=run_id)
        assert client.search_registered_models() == []  # no entry without a version
    assert client.search_runs([zoo.experiment_id]) == []
    (removed,) = client.search_runs([zoo.experiment_id], run_view_type=ViewType.DELETED_ONLY)
    assert removed.info.status == "FAILED" and not os.path.exists(run_folder(zoo, removed.info.run_id))
    assert client.get_run(theirs).info.lifecycle_stage == "active"  # the caller's run stays


# call, error, start of message; each refused before anything is written
REFUSED = [
    (lambda z: z.register("xgb", register_name="m" * 300), ValueError, "is 300 bytes long (UTF-8); at most 230"),
    (lambda z: z.register("xgb", tags=5), TypeError, "The tags 5 (int) cannot be registered"),
    (lambda z: z.register("xgb", tags={"n": float("nan")}), ValueError,
     "The tag 'n' = nan (float) cannot be registered: NaN and infinities have no exact stored form"),
    (lambda z: z.register("xgb", tags={"a|b": "x"}), ValueError, "The tag key 'a|b' cannot be stored"),
    (lambda z: z.register("xgb", tags={"k": "v" * 5001}), ValueError, "holds a value of 5001 characters"),
    (lambda z: z.load_registered_model("m" * 231), ValueError, "is 231 bytes long"),
    (lambda z: z.list_registered_models(name="a/b"), ValueError, "must not contain a path separator"),
    (lambda z: z.delete_registered_model("xgb", "d" * 231), ValueError, "The data set name 'ddd"),
    (lambda z: z.register("xgb", description="\ud800"), ValueError,
     "The description '\\ud800' cannot be used: it holds characters that UTF-8 cannot write (a lone surrogate)"),
    (lambda z: z.register("xgb", description=["x"]), TypeError,
     "The description ['x'] (list) cannot be used: it must be a text (str) or None"),
]


def test_names_and_tags_are_checked_before_anything_is_written(zoo):
    for call, error, message in REFUSED:  # one store for the table: its set-up is the slow part
        with pytest.raises(error, match=re.escape(message)):
            call(zoo)
    assert zoo.mlflow_client.search_runs([zoo.experiment_id]) == []
    assert zoo.mlflow_client.search_registered_models() == []


def test_a_name_with_both_quotes_registers_lists_loads_and_deletes(zoo):
    odd = "it's \"odd\""
    zoo.register("xgb", register_name=odd)
    zoo.register("xgb", register_name="IT_S \"ODD\"")  # found by the same search pattern, not the same name
    assert zoo.list_registered_models(name=odd).Name.tolist() == [odd]
    assert zoo.load_registered_model(odd).name == odd + "-1"
    zoo.delete_registered_model(odd, "toy")
    assert sorted(m.name for m in zoo.mlflow_client.search_registered_models()) == ["IT_S \"ODD\""]
