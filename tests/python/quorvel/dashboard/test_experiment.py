"""The notebook workspace on a real SQLite tracking store: binding to the
three store states, the tag record and its merge, linking, data loading,
model and test-result records, clearing and the panel launchers."""
import sys
import types
import uuid

import mlflow
import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from sklearn.linear_model import Ridge
from sklearn.metrics import mean_squared_error
from sklearn.tree import DecisionTreeRegressor

import quorvel.dashboard.experiment as experiment
from quorvel.dashboard.experiment import Experiment
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.testsuite.local_testsuite import LocalTestSuite
from quorvel.utils.results import ValidationResult

DEMO = {"Demo-BikeShare": "BikeSharing", "Demo-CalHouse": "CaliforniaHousing", "Demo-SimuCredit": "SimuCredit",
        "Demo-TwCredit": "TaiwanCredit"}


def tags(exp):
    return dict(exp.get_mlflow_experiment().tags)


def entries(value):
    return {e for e in value.split(",") if e not in ("", "{}")}


def set_tag(exp, key, value):
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, key, value)


def result(name="diagnose_accuracy_table", model="m"):
    return ValidationResult(key=name, data="Demo-BikeShare", model=model, inputs={"dataset": "test"},
                            value={"MSE": 0.5}, options=None, table=pd.DataFrame({"MSE": [0.5]}))


def registered(name):
    return name in LocalDataSet().list_registered_data()["Name"].tolist()


def own_data(name, rows=24):
    rng = np.random.default_rng(1)
    ds = LocalDataSet(name=name)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    frame["y"] = frame.a * 3
    ds.load_dataframe(frame)
    return ds


@pytest.fixture
def ws(workspace_store, ws_name):
    return Experiment(ws_name)


# ---- binding to the store ----

def absent(name):
    pass


def active(name):
    exp = Experiment(name)
    exp.data_load("Demo-BikeShare")
    exp.support_multiple_datasets()
    exp.register_testsuite("kept", result())


def deleted(name):
    active(name)
    client = MlflowClient()
    client.delete_experiment(client.get_experiment_by_name(name).experiment_id)


# state, expected tags after construction, raw data set loaded, results kept
STATES = [
    (absent, {"md_datasets": "{}", "raw_dataset": "", "models": "{}", "single_dataset": "True"}, False, 0),
    (active, {"md_datasets": "{}", "raw_dataset": "Demo-BikeShare", "models": "{}", "single_dataset": "False"},
     True, 1),
    (deleted, {"md_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}, False, 0),
]


@pytest.mark.parametrize("prepare, expected, loaded, results", STATES, ids=["absent", "active", "deleted"])
def test_construction_on_each_store_state(workspace_store, ws_name, prepare, expected, loaded, results):
    prepare(ws_name)
    from quorvel.utils.mlflow import get_mlflow_config

    before = MlflowClient(tracking_uri=get_mlflow_config()[1]).get_experiment_by_name(ws_name)
    exp = Experiment(ws_name)
    workspace = {k: v for k, v in tags(exp).items() if not k.startswith("mlflow.")}
    assert workspace == expected
    if before is not None:
        assert exp.experiment_id == before.experiment_id
    assert exp.clear_tag is (prepare is deleted)
    assert exp.register_name is None
    assert exp.ds is not exp.mz.dataset
    assert exp.fs.experiment_id == exp.experiment_id
    assert len(exp.list_testsuite()) == results
    if loaded:
        assert exp.ds.name == "Demo-BikeShare" and exp.ds.data is not None
        assert exp.md_data_name == "Demo-BikeShare_md_" + ws_name
    else:
        assert exp.ds.data is None and not hasattr(exp, "md_data_name")
    assert all(registered(name) for name in DEMO)


def test_demo_sets_are_registered_once(workspace_store, ws_name):
    client = MlflowClient()
    Experiment(ws_name)
    for name in DEMO:
        client.delete_registered_model(name)
    del workspace_store[:]
    Experiment(ws_name)
    assert workspace_store == list(DEMO.values())
    Experiment(ws_name)
    assert workspace_store == list(DEMO.values())
    client.delete_registered_model("Demo-CalHouse")
    Experiment(ws_name)
    assert workspace_store[4:] == ["CaliforniaHousing"]
    assert [int(v.version) for v in client.search_model_versions("name='Demo-BikeShare'")] == [1]


def test_two_instances_share_the_record(ws):
    other = Experiment(ws.name)
    assert other.experiment_id == ws.experiment_id
    other.link_dataset("p1", md=True)
    ws.link_dataset("p2", md=True)
    assert entries(tags(other)["md_datasets"]) == {"p1", "p2"}


def test_a_raw_data_set_no_longer_registered_leaves_the_workspace_usable(ws):
    set_tag(ws, "raw_dataset", "Gone-" + ws.name)
    again = Experiment(ws.name)
    assert again.ds.data is None and not hasattr(again, "md_data_name")
    assert tags(again)["raw_dataset"] == "Gone-" + ws.name
    again.clear()
    assert tags(again)["raw_dataset"] == ""


def test_bad_names_are_refused(workspace_store):
    with pytest.raises(TypeError, match="name takes a text"):
        Experiment(3)
    with pytest.raises(ValueError, match="name is empty"):
        Experiment("")


# ---- the merge, linking and unlinking ----

# key, stored value (None: the key is absent), merged name, expected entries (a text: the exact value)
MERGES = [
    ("md_datasets", "{}", "a", {"a"}),
    ("md_datasets", "", "a", {"a"}),
    ("md_datasets", "a", "a", {"a"}),
    ("md_datasets", "a", "b", {"a", "b"}),
    ("models", "{},x:m,", "y:n", {"x:m", "y:n"}),
    ("other", None, "a", "a"),
    ("raw_dataset", "old", "new", "new"),
    ("raw_dataset", "old", "a,b", "a,b"),
]


@pytest.mark.parametrize("key, stored, name, expected", MERGES)
def test_merge(ws, key, stored, name, expected):
    if stored is not None:
        set_tag(ws, key, stored)
    ws._set_experiment_tag_(key, name)
    value = tags(ws)[key]
    assert (value if isinstance(expected, str) else entries(value)) == expected
    assert isinstance(expected, str) or len(value.split(",")) == len(expected)


def test_merge_refuses_a_comma_in_a_list_entry(ws):
    set_tag(ws, "md_datasets", "a")
    for key in ["md_datasets", "models"]:
        with pytest.raises(ValueError, match="holds a comma"):
            ws._set_experiment_tag_(key, "b,c")
    with pytest.raises(TypeError, match="name takes a text"):
        ws.link_dataset(["b"], md=True)
    assert tags(ws)["md_datasets"] == "a" and tags(ws)["models"] == "{}"


def test_link_dataset(ws):
    ws.link_dataset("raw1")
    ws.link_dataset("raw2")
    ws.link_dataset("p1", md=True)
    assert tags(ws)["raw_dataset"] == "raw2" and tags(ws)["md_datasets"] == "p1"


@pytest.mark.parametrize("name", ["", "../x", "a/b", "a\\b"])
def test_link_dataset_refuses_a_name_no_registration_takes(ws, name):
    ws.link_dataset("p1", md=True)
    before = tags(ws)
    for md in (False, True):
        with pytest.raises(ValueError, match="^The link_dataset name .* cannot be used"):
            ws.link_dataset(name, md=md)
    assert tags(ws) == before


@pytest.mark.parametrize("name, md_left, models_left", [
    ("p1", {"p2"}, {"p2:m2", "raw:m3"}),
    ("p", {"p1", "p2"}, {"p1:m1", "p2:m2", "raw:m3"}),
    ("p1:m1", {"p1", "p2"}, {"p1:m1", "p2:m2", "raw:m3"}),
])
def test_unlink_processed_removes_that_entry_and_its_models(ws, name, md_left, models_left):
    set_tag(ws, "md_datasets", "p1,p2")
    set_tag(ws, "models", "p1:m1,p2:m2,raw:m3")
    ws.unlink_dataset(name, md=True)
    assert entries(tags(ws)["md_datasets"]) == md_left
    assert entries(tags(ws)["models"]) == models_left


def test_processing_run_relinks_once_and_keeps_other_links(ws):
    set_tag(ws, "md_datasets", "p1,p2")
    set_tag(ws, "models", "p2:m2")
    for _ in range(2):
        ws.unlink_dataset("p1", md=True)
        ws.link_dataset("p1", md=True)
    assert tags(ws)["md_datasets"].count("p1") == 1
    assert entries(tags(ws)["md_datasets"]) == {"p1", "p2"} and tags(ws)["models"] == "p2:m2"


def test_unlink_creates_no_models_key(workspace_store, ws_name):
    mlflow.create_experiment(ws_name, tags={"md_datasets": "p1", "raw_dataset": ""})
    exp = Experiment(ws_name)
    exp.unlink_dataset("p1", md=True)
    assert tags(exp)["md_datasets"] == "" and "models" not in tags(exp)


def test_unlink_raw(ws):
    ws.data_load("Demo-SimuCredit")
    ws.register_testsuite("t", result())
    ws.unlink_dataset("Demo-BikeShare")
    assert tags(ws)["raw_dataset"] == "Demo-SimuCredit" and len(ws.list_testsuite()) == 1
    ws.support_multiple_datasets()
    ws.unlink_dataset("Demo-SimuCredit")
    assert {k: tags(ws)[k] for k in ["md_datasets", "raw_dataset", "models", "single_dataset"]} == {
        "md_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}
    assert ws.ds.data is None and ws.list_testsuite().empty


# ---- data loading ----

def test_load_by_name_then_refuse_or_override(ws):
    ds = ws.ds
    ws.data_load("Demo-TwCredit")
    assert ws.ds is ds and ds.name == "Demo-TwCredit"
    assert tags(ws)["raw_dataset"] == "Demo-TwCredit" and ws.md_data_name == "Demo-TwCredit_md_" + ws.name
    ws.register_testsuite("t", result())
    with pytest.raises(ValueError, match=r"^run exp\.clear\(\) or set override to True first"):
        ws.data_load("Demo-BikeShare")
    assert tags(ws)["raw_dataset"] == "Demo-TwCredit" and len(ws.list_testsuite()) == 1
    ws.data_load("Demo-BikeShare", override=True)
    assert ws.ds.name == "Demo-BikeShare" and tags(ws)["raw_dataset"] == "Demo-BikeShare"
    assert ws.list_testsuite().empty and tags(ws)["single_dataset"] == "True"


def test_a_mistyped_name_with_override_keeps_the_workspace(ws):
    ws.data_load("Demo-TwCredit")
    ws.support_multiple_datasets()
    ws.register_testsuite("t", result())
    with pytest.raises(ValueError, match="^No registered dataset Demo-Twcredit"):
        ws.data_load("Demo-Twcredit", override=True)
    assert len(ws.list_testsuite()) == 1
    assert tags(ws)["raw_dataset"] == "Demo-TwCredit" and ws.ds.name == "Demo-TwCredit"
    ws.data_load("Demo-SimuCredit", override=True)
    assert tags(ws)["single_dataset"] == "False" and ws.list_testsuite().empty


@pytest.mark.parametrize("registered, table", DEMO.items(), ids=list(DEMO.values()))
def test_a_built_in_tables_name_points_to_its_demonstration_set(ws, registered, table):
    with pytest.raises(ValueError, match=f"^No registered dataset {table} .*the built-in table '{table}' is "
                                         f"registered as the demonstration set '{registered}'; pass '{registered}'"):
        ws.data_load(table)
    assert ws.ds.data is None and tags(ws)["raw_dataset"] == ""
    ws.data_load(registered)  # the way out the message names
    assert ws.ds.name == registered


def test_an_empty_placeholder_accepts_a_load(ws):
    set_tag(ws, "raw_dataset", "{}")
    ws.data_load("Demo-CalHouse")
    assert tags(ws)["raw_dataset"] == "Demo-CalHouse"


@pytest.mark.parametrize("register_name", [None, "given"])
def test_load_an_object(ws, register_name):
    own = own_data("own-" + ws.name)
    registration = own.name if register_name is None else register_name + "-" + ws.name
    ws.data_load(own, register_name=None if register_name is None else registration)
    assert ws.ds is own and own.name == "own-" + ws.name and ws.register_name == registration
    assert registered(registration)
    assert tags(ws)["raw_dataset"] == registration and ws.md_data_name == registration + "_md_" + ws.name


def test_a_refused_object_leaves_ds_alone(ws):
    ws.data_load(own_data("taken-" + ws.name))
    before = ws.ds
    taken = own_data("taken-" + ws.name)
    with pytest.raises(ValueError, match="^Register name is exist, please change another one"):
        ws.data_load(taken, override=True)
    assert ws.ds is before and ws.register_name == "taken-" + ws.name
    assert tags(ws)["raw_dataset"] == "taken-" + ws.name
    with pytest.raises(TypeError, match="dataset takes the name of a registered data set or a LocalDataSet"):
        ws.data_load(3, override=True)
    with pytest.raises(TypeError, match="register_name takes a text"):
        ws.data_load(own_data("x"), register_name=5, override=True)
    assert ws.ds is before


# an empty processed list, and the data set core's refusal of its whole value as a name
EMPTY_LISTS = [("{}", "^Cannot find registered dataset {}."),
               ("", "^The registered data set name '' cannot be used")]


def test_dataset_info_and_copies(ws):
    assert ws.get_dataset_info() == {"all_feature_names": ["", ""], "task_type": "Classification",
                                     "feature_names": [], "target_name": ""}
    with pytest.raises(ValueError, match="^The registered data set name '' cannot be used"):
        ws.get_dataset()
    ws.data_load("Demo-BikeShare")
    info = ws.get_dataset_info()
    assert list(info) == ["all_feature_names", "task_type", "feature_names", "target_name"]
    assert info["all_feature_names"] == ws.ds.all_feature_names and info["task_type"] == ws.ds.task_type
    copy = ws.get_dataset()
    assert copy is not ws.ds and copy.name == "Demo-BikeShare"
    for value, message in EMPTY_LISTS:
        set_tag(ws, "md_datasets", value)
        with pytest.raises(ValueError, match=message):
            ws.get_dataset(processed=True)
    set_tag(ws, "md_datasets", "Demo-SimuCredit,Demo-CalHouse")
    assert ws.get_dataset(processed=True).name == "Demo-SimuCredit"


# ---- models ----

@pytest.fixture
def processed(ws):
    """A processed data set registered under <raw>_md_<workspace>, split, and
    a zoo over it registering into the experiment <processed>:<workspace>."""
    name = "Demo-BikeShare_md_" + ws.name
    ds = own_data(name, rows=30)
    ds.set_random_split(test_ratio=0.3)
    ds.register(name=name)
    ws.link_dataset(name, md=True)
    zoo = LocalModelZoo(ds, experiment_name=name + ":" + ws.name)
    X, y = ds.train_x, ds.train_y
    zoo.add_model(QvSKLearnRegressor(Ridge()).fit(X, y), name="ridge-" + ws.name)
    return name, zoo


def versions(name):
    return sorted(int(v.version) for v in MlflowClient().search_model_versions(f"name='{name}'"))


def test_register_list_and_delete_models(ws, processed):
    data, zoo = processed
    model = "ridge-" + ws.name
    ws.register_model(model, modelzoo=zoo)
    ws.register_model(model, modelzoo=zoo)
    assert tags(ws)["models"] == data + ":" + model and versions(model) == [1, 2]
    rebuilt = ws.get_models()
    first_listed = rebuilt.list_registered_models(name=model).Version.iloc[0]
    assert list(rebuilt.models) == [model] and rebuilt.get_model(model).name == f"{model}-{first_listed}"
    assert rebuilt.dataset.name == data and rebuilt.experiment_name == data + ":" + ws.name
    with pytest.raises(ValueError, match="^Model nope not found"):
        ws.register_model("nope", modelzoo=zoo)
    assert tags(ws)["models"] == data + ":" + model
    ws.delete_model(model, data)
    assert tags(ws)["models"] == "" and versions(model) == []


def test_models_on_another_data_set_or_zoo_stay(ws, processed):
    data, zoo = processed
    model = "ridge-" + ws.name
    other = LocalModelZoo(zoo.dataset, experiment_name="elsewhere-" + ws.name)
    other.add_model(zoo.get_model(model), name=model)
    other.register(model)
    assert list(ws.get_models().models) == [model]
    ws.delete_model(model, "Demo-SimuCredit")
    assert versions(model) == [1]
    set_tag(ws, "models", "a:b,a:b,c:d")
    ws.delete_model("zzz", "Demo-SimuCredit")
    assert sorted(tags(ws)["models"].split(",")) == ["a:b", "c:d"]


def test_models_without_processed_data(ws):
    for value, message in EMPTY_LISTS:
        set_tag(ws, "md_datasets", value)
        with pytest.raises(ValueError, match=message):
            ws.get_models()
    with pytest.raises(ValueError, match="holds a comma"):
        ws.register_model("a,b")


def test_register_model_in_the_own_zoo(ws):
    frame = ws.mz.dataset
    model = "own-" + ws.name
    zoo = ws.mz
    X = np.random.default_rng(0).normal(size=(20, 2))
    zoo.add_model(QvSKLearnRegressor(Ridge()).fit(X, X[:, 0]), name=model)
    ws.register_model(model)
    assert tags(ws)["models"] == frame.name + ":" + model and versions(model) == [1]


@pytest.fixture
def two_workspaces(workspace_store):
    """Workspaces "tw-..." and "bk-...", each with a processed, split data set
    of its own and the zoo over it, registering through the workspace: tw
    two models, then bk fits of its own under the same two names and a name
    of its own. Returns [(workspace, zoo, {name: version registered})]."""
    run = uuid.uuid4().hex[:8]
    shared = {"ridge-" + run: (Ridge(alpha=0.1), Ridge(alpha=30.0)),
              "tree-" + run: (DecisionTreeRegressor(max_depth=1), DecisionTreeRegressor(max_depth=4, random_state=0))}
    made = []
    for side, key in enumerate(["tw", "bk"]):
        ws = Experiment(f"{key}-{run}")
        data = "Demo-BikeShare_md_" + ws.name
        ds = own_data(data, rows=60)
        ds.set_random_split(test_ratio=0.3)
        ds.register(name=data)
        ws.link_dataset(data, md=True)
        zoo = LocalModelZoo(ds, experiment_name=data + ":" + ws.name)
        fits = {name: pair[side] for name, pair in shared.items()}
        if key == "bk":
            fits["tuned-" + run] = Ridge(alpha=3.0)
        for name, estimator in fits.items():
            zoo.add_model(QvSKLearnRegressor(estimator).fit(ds.train_x, ds.train_y.ravel()), name=name)
            ws.register_model(name, modelzoo=zoo)
        made.append((ws, zoo, {name: 1 if key == "tw" or name.startswith("tuned") else 2 for name in fits}))
    return made


def test_workspaces_sharing_model_names_list_rank_and_load_their_own(two_workspaces, monkeypatch):
    from quorvel.dashboard.panels import base

    monkeypatch.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
    monkeypatch.setattr(base, "apply_css", lambda: None)
    monkeypatch.setattr(base, "display", lambda obj: None)
    for ws, zoo, own in two_workspaces:
        X, y = zoo.dataset.test_x, zoo.dataset.test_y.ravel()
        listed = {(name, int(v)) for f in zoo.list_registered_models(flat=True) for name, v in zip(f.Name, f.Version)}
        assert listed == set(own.items())
        rebuilt = ws.get_models()
        assert sorted(rebuilt.models) == sorted(own)
        for name, version in own.items():
            assert rebuilt.get_model(name).name == f"{name}-{version}"
            assert np.array_equal(rebuilt.get_model(name).predict(X), zoo.get_model(name).predict(X))
        # the workspace's leaderboard ranks exactly its models, each scored as its own fit
        panel = experiment.ModelLeaderboardPanel(experiment=ws, data_select_disable=True)
        panel.show_panel()
        ranked = {row["Model"]: row["test MSE"] for row in panel.leaderboard_out.items}
        assert ranked == {name: pytest.approx(mean_squared_error(y, zoo.get_model(name).predict(X)), abs=1e-4)
                          for name in own}


# ---- test results ----

def test_results_register_list_delete_and_clear(ws):
    assert list(ws.list_testsuite().columns) == ["Name", "Start Time", "Tags"]
    ws.register_testsuite("acc", result(model=["m1", "m2"]))
    ws.register_testsuite("acc", result())
    ws.register_testsuite("other", result())
    listed = ws.fs.list_registered_tests()
    assert list(ws.list_testsuite().columns) == ["Name", "Start Time", "Tags"] and len(listed) == 3
    tags_of_runs = [t for n, t in zip(listed.Name, listed.Tags) if n == "acc"]
    assert {t["model"] for t in tags_of_runs} == {"['m1', 'm2']", "m"}
    assert all(t["inputs"] == "{'dataset': 'test'}" and t["dataset"] == "Demo-BikeShare" for t in tags_of_runs)
    first = listed[listed.Name == "acc"].Id.iloc[0]
    ws.delete_testsuite("acc", first)
    assert sorted(ws.list_testsuite().Name) == ["acc", "other"]
    with pytest.raises(TypeError, match="test_result takes a ValidationResult"):
        ws.register_testsuite("bad", {"data": "x"})
    ws.data_load("Demo-BikeShare")
    ws.clear()
    assert ws.list_testsuite().empty and ws.ds.data is None
    assert registered("Demo-BikeShare")


# ---- the store's other experiments ----

def zoo_with_a_model(name):
    """A model zoo of experiment `name` with one registered ridge model."""
    data = own_data("zoo-data-" + name)
    data.register(name="zoo-data-" + name)
    zoo = LocalModelZoo(data, experiment_name=name)
    X = np.random.default_rng(0).normal(size=(20, 2))
    zoo.add_model(QvSKLearnRegressor(Ridge()).fit(X, X[:, 0]), name="ridge-" + name)
    zoo.register("ridge-" + name)
    return zoo


def a_users_run(name):
    """The store's own "Default" experiment with a run of a user's."""
    client = MlflowClient()
    client.create_run(client.get_experiment_by_name("Default").experiment_id, run_name=name)
    return "Default"


# what the experiment of that name is, how it is made, the refusal (None: the workspace may hold it)
OTHER_STORES = [
    ("registry", lambda name: LocalDataSet().experiment_name, "the data-set registry, where every LocalDataSet registers"),
    ("zoo", lambda name: zoo_with_a_model(name).experiment_name, "a model zoo's registered models"),
    ("empty registration", lambda name: LocalDataSet(experiment_name=name).experiment_name,
     "the registrations of a data-set registry or a model zoo"),
    ("registry hub", lambda name: "quorvel_dataset", "the registry hub's own workspace"),
    ("user", a_users_run, None),
    ("test suite", lambda name: LocalTestSuite(name=name).experiment_name, None),
]


@pytest.mark.parametrize("kind, make, refusal", OTHER_STORES, ids=[row[0] for row in OTHER_STORES])
def test_a_workspace_never_takes_or_clears_what_is_not_its_own(workspace_store, ws_name, kind, make, refusal):
    name = make(ws_name)
    client = MlflowClient()
    found = client.get_experiment_by_name(name)
    before = {r.info.run_id for r in client.search_runs([found.experiment_id])} if found else set()
    if refusal is not None:
        with pytest.raises(ValueError, match=f"^Experiment: the name '{name}' is kept for {refusal} in the tracking store, "
                           "so no workspace may take it; pass another name.$"):
            Experiment(name)
    else:
        exp = Experiment(name)
        exp.register_testsuite(ws_name, result())  # a result of the same name as the user's run
        exp.register_testsuite("acc", result())
        assert sorted(exp.list_testsuite().Name) == sorted(["acc", ws_name])
        exp.data_load("Demo-BikeShare")
        exp.data_load("Demo-CalHouse", override=True)
        exp.clear()
        assert exp.list_testsuite().empty
        assert {r.info.run_id for r in client.search_runs([exp.experiment_id])} == before
    for data in LocalDataSet().list_registered_data().Name:
        LocalDataSet().load_registered_data(data)
    if kind == "zoo":
        assert LocalModelZoo(LocalDataSet(), experiment_name=name).load_registered_model("ridge-" + ws_name) is not None


def test_a_test_suites_results_are_the_workspaces_own(workspace_store, ws_name):
    suite = LocalTestSuite(name=ws_name)
    suite.register("earlier", result())
    exp = Experiment(ws_name)
    assert exp.list_testsuite().Name.tolist() == ["earlier"]
    exp.clear()
    assert exp.list_testsuite().empty and MlflowClient().search_runs([exp.experiment_id]) == []


# whose experiment the user's run lies in: one of the user's own, or the store's "Default"
@pytest.mark.parametrize("own", [True, False], ids=["user's experiment", "Default"])
def test_only_what_the_suite_registered_is_listed_or_deleted(workspace_store, ws_name, own):
    from quorvel.utils.mlflow import get_mlflow_config

    mlflow.set_tracking_uri(get_mlflow_config()[1])
    client = MlflowClient()
    name = ws_name if own else "Default"
    eid = client.create_experiment(name) if own else client.get_experiment_by_name(name).experiment_id
    with mlflow.start_run(experiment_id=eid, run_name="report") as users:  # a run that looks like a result
        mlflow.log_dict({"auc": 0.91}, "report.json")
    exp = Experiment(name)
    exp.register_testsuite("report", result())
    exp.register_testsuite("older", result())
    (older,) = exp.fs.list_registered_tests("older").Id
    client.delete_tag(older, "quorvel.test_result")  # registered before the mark: its file's record tells
    listed = exp.fs.list_registered_tests()
    assert sorted(listed.Name) == ["older", "report"] and users.info.run_id not in set(listed.Id)
    assert exp.fs.load_registered_test("report", run_id=users.info.run_id) is None
    exp.delete_testsuite("report", users.info.run_id)  # not a result of the suite: nothing goes
    exp.clear()
    assert exp.list_testsuite().empty
    assert client.get_run(older).info.lifecycle_stage == "deleted"
    kept = client.get_run(users.info.run_id)
    assert kept.info.lifecycle_stage == "active"
    assert mlflow.artifacts.load_dict(kept.info.artifact_uri + "/report.json") == {"auc": 0.91}


def test_a_cut_short_demo_registration_is_repaired(workspace_store, ws_name):
    Experiment(ws_name)
    client = MlflowClient()
    version = client.search_model_versions("name='Demo-TwCredit'")[0]
    client.set_tag(version.run_id, "quorvel.registration", "started")  # what a kill leaves
    with pytest.raises(ValueError, match="has no version whose registration finished"):
        LocalDataSet().load_registered_data("Demo-TwCredit")
    Experiment(ws_name + "-y").data_load("Demo-TwCredit")
    assert LocalDataSet().load_registered_data("Demo-TwCredit") is None
    # the version cut short goes with its run: no listing shows a version that never loads
    (repaired,) = client.search_model_versions("name='Demo-TwCredit'")
    assert int(repaired.version) > int(version.version)
    assert client.get_run(version.run_id).info.lifecycle_stage == "deleted"
    LocalDataSet().load_registered_data("Demo-TwCredit", version=repaired.version)
    Experiment(ws_name)
    assert len(client.search_model_versions("name='Demo-TwCredit'")) == 1  # repaired once


def test_lone_surrogates_are_refused_by_name(ws):
    for call in (lambda: Experiment("a\udc80"), lambda: ws.link_dataset("a\udc80"),
                 lambda: ws.unlink_dataset("a\udc80", md=True), lambda: ws.delete_model("a\udc80", "d")):
        with pytest.raises(ValueError, match="cannot be used: it holds characters that UTF-8 cannot write"):
            call()


# ---- launchers ----

LAUNCHERS = [("data_summary", "DataSummaryPanel", False), ("data_process", "DataProcessingPanel", True),
             ("eda_2d", "EDA2DPanel", False), ("eda_3d", "Scatter3DPanel", False),
             ("eda_multivariate", "EDAMultivariatePanel", False), ("model_compare", "ModelComparePanel", True),
             ("model_train", "ModelZooPanel", True), ("model_tune", "ModelTunePanel", True),
             ("model_leaderboard", "ModelLeaderboardPanel", True), ("model_test", "ModelTestPanel", True),
             ("test_explainability", "ExplainabilityPanel", True), ("test_weakness", "WeaknessSlicingPanel", True),
             ("test_fairness", "FairnessPanel", True)]


@pytest.fixture
def panels(monkeypatch):
    """Recording doubles of the thirteen panels: each built panel's keywords."""
    built = []

    def double(cls_name):
        class Panel:
            def __init__(self, **kwargs):
                built.append((cls_name, kwargs))

            def show_panel(self):
                return ("widget", self)
        return Panel

    for _, cls_name, _ in LAUNCHERS:
        monkeypatch.setitem(vars(experiment), cls_name, double(cls_name))
    return built


def test_launchers_pass_the_workspace_and_the_mode(ws, panels):
    assert [m for m in vars(Experiment) if m in dict((l, 0) for l, _, _ in LAUNCHERS)] == [l for l, _, _ in LAUNCHERS]
    for mode in ["True", "False", "true"]:
        set_tag(ws, "single_dataset", mode)
        del panels[:]
        for launcher, _, _ in LAUNCHERS:
            widget = getattr(ws, launcher)()
            assert widget[0] == "widget"
        assert panels == [(cls_name, {"experiment": ws, "data_select_disable": mode == "True" and from_tag})
                          for _, cls_name, from_tag in LAUNCHERS]
    assert ws.model_train()[1] is not ws.model_train()[1]


def test_launchers_look_their_panel_up_when_called(ws, monkeypatch):
    module = types.ModuleType("quorvel.dashboard.panels.modelzoo_panel")

    class ModelZooPanel:
        def __init__(self, experiment, data_select_disable):
            self.args = (experiment, data_select_disable)

        def show_panel(self):
            return self.args

    module.ModelZooPanel = ModelZooPanel
    monkeypatch.setitem(sys.modules, module.__name__, module)
    assert ws.model_train() == (ws, True)
    with pytest.raises(AttributeError, match="no attribute 'Nothing'"):
        experiment.Nothing


def test_import_binds_no_panel(fresh_python):
    out = fresh_python("""
        import sys
        import quorvel.dashboard as dashboard
        print(sorted(n for n in vars(dashboard) if not n.startswith("__")))
        import quorvel.dashboard.experiment, quorvel.dashboard.api
        print(sorted(m for m in sys.modules if m.startswith("quorvel.dashboard.panels")))
    """)
    assert out.split("\n")[:2] == ["[]", "[]"]


# ---- listing experiments ----

def test_list_experiments(ws):
    foreign = "foreign-" + ws.name
    mlflow.create_experiment(foreign, tags={"owner": "it's me"})
    mlflow.create_experiment("purpose-" + ws.name, tags={"register_purpose": "True"})
    listed = ws.list_experiments()
    assert list(listed.columns) == ["id", "name", "creation_time", "last_update_time", "tags"]
    names = listed.name.tolist()
    assert foreign in names and ws.name in names
    assert "purpose-" + ws.name not in names and "quorvel_dataset" not in names
    assert not any(n.startswith("modelzoo-") for n in names)
    row = listed[listed.name == foreign].iloc[0]
    assert row.tags == "{'owner': \"it's me\"}"
    assert len(row.creation_time) == 19
