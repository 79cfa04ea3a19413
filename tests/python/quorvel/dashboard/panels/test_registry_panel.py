"""The registry hub on a real SQLite tracking store, driven through the
registry tables' own click operations (vue_*): each page's headers, rows,
crumbs, handlers and back navigation, deletions, and the CSV upload through
a file input whose get_files hands out an in-memory stream."""
import io
import uuid

import mlflow
import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient

from quorvel.dashboard.api import registry_hub
from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels import base
from quorvel.dashboard.panels.registry_panel import RegistryPanel
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models import QvDecisionTreeRegressor
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.utils.results import ValidationResult
from sklearn.linear_model import Ridge

DEMO = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]


@pytest.fixture(autouse=True)
def headless(monkeypatch):
    """No browser: a fixed screen and no style block."""
    monkeypatch.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
    monkeypatch.setattr(base, "apply_css", lambda: None)


@pytest.fixture
def fresh_store(workspace_store, tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))


def uid(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def rows_named(table, *names):
    return {row["name"]: row for row in table.items if row["name"] in names}


def crumbs(table):
    return [(c["text"], c["disabled"]) for c in table.breadcrumbs]


def values(table):
    return [h["value"] for h in table.headers]


def own_data(name, rows=12, columns=("a", "b", "y")):
    rng = np.random.default_rng(2)
    ds = LocalDataSet(name=name)
    ds.load_dataframe(pd.DataFrame(rng.normal(size=(rows, len(columns))), columns=list(columns)))
    return ds


def result(data, inputs, model="m"):
    return ValidationResult(key="k", data=data, model=model, inputs=inputs, value={}, table=None, options=None)


# ---- frame ----

def test_a_fresh_store(fresh_store):
    panel = RegistryPanel()
    assert panel.exps == [] and panel.exp_registry_widget.items == []
    listed = panel.ds_registry_widget.items
    assert sorted(r["Name"] for r in listed) == DEMO
    assert all(r["disable_delete"] is True and r["disable_detail"] is False for r in listed)
    assert values(panel.ds_registry_widget) == ["Name", "Updated Time", "view_detail", "delete"]
    assert values(panel.exp_registry_widget) == ["name", "last_update_time", "dataset", "view_detail",
                                                 "view_processing", "view_model", "view_testsuite", "delete"]
    assert list(panel.switch_dict) == ["datasets", "experiments"]
    assert [t["display_name"] for t in panel.switch_dict.values()] == ["DataSet", "Experiment"]
    assert panel.show_panel() is panel.whole_panel
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["experiments"]["output_area"] == [panel.exp_registry_widget]
    panel.selected_item.fire_event("change", 0)
    outer = panel.switch_dict["datasets"]["output_area"][0]
    assert outer.children[1] is panel.ds_registry_widget
    widget = registry_hub()
    assert type(widget).__name__ == "Card" and widget is not panel.whole_panel


# ---- workspaces ----

@pytest.fixture
def workspaces(workspace_store):
    """Three workspaces: empty; on a raw data set; with processed data, a
    model entry and a test result. A foreign experiment without workspace
    tags sits beside them."""
    empty, raw, full = Experiment(uid("empty")), Experiment(uid("raw")), Experiment(uid("full"))
    raw.data_load("Demo-BikeShare")
    full.data_load("Demo-SimuCredit")
    processed = "Demo-SimuCredit_md_" + full.name
    data = own_data(processed)
    data.register(name=processed)
    full.link_dataset(processed, md=True)
    full._set_experiment_tag_("models", processed + ":m")
    full.register_testsuite("t", result(processed, {"dataset": "train", "test_dataset": "test"}))
    mlflow.create_experiment(uid("foreign"), tags={"owner": "x"})
    return empty, raw, full


def test_workspace_rows(workspaces):
    empty, raw, full = workspaces
    panel = RegistryPanel()
    rows = rows_named(panel.exp_registry_widget, empty.name, raw.name, full.name)
    assert list(rows[full.name]) == ["id", "name", "creation_time", "last_update_time", "dataset", "tags",
                                     "disable_detail", "disable_processing", "disable_model", "disable_testsuite"]
    flags = {n: [rows[n][k] for k in ["disable_detail", "disable_processing", "disable_model", "disable_testsuite"]]
             for n in rows}
    assert flags == {empty.name: [True, True, True, True], raw.name: [False, True, True, True],
                     full.name: [False, False, False, False]}
    assert rows[raw.name]["dataset"] == "Demo-BikeShare" and rows[empty.name]["tags"] == "{}"
    names = [r["name"] for r in panel.exps]
    assert not any(n.startswith(("foreign-", "modelzoo-")) or n in ("Default", "quorvel_dataset") for n in names)


def test_every_page_of_the_search_is_read(workspaces):
    panel = RegistryPanel()
    everything = {r["name"] for r in panel.exps}
    search = panel.mlflow_client.search_experiments
    calls = []

    def small_pages(page_token=None):
        calls.append(page_token)
        return search(max_results=2, page_token=page_token)

    panel.mlflow_client.search_experiments = small_pages
    panel._get_experiments_()
    assert {r["name"] for r in panel.exps} == everything and len(calls) > 2


def test_details_and_back(workspaces):
    empty, raw, full = workspaces
    panel = RegistryPanel()
    table = panel.exp_registry_widget
    rows = rows_named(table, raw.name, full.name)
    table.vue_view_detail(rows[raw.name])
    assert table.page == "view" and table.title == "Data Details"
    assert values(table) == ["Name", "sample_size"]
    assert table.items == [{"Name": "main", "sample_size": 24, "disable_delete": True}]
    assert crumbs(table) == [("All", False), (raw.name, True)]
    table.vue_view_detail(rows[full.name])
    assert table.items == [{"Name": "main", "sample_size": 12, "disable_delete": True}]
    table.vue_go_back("All")
    assert table.page == "All" and values(table)[0] == "name" and table.items == panel.exps
    table.vue_go_back("no such workspace")
    assert table.items == panel.exps


def test_delete_a_workspace(workspaces):
    empty, raw, full = workspaces
    # a raw data set no longer registered does not keep the workspace from being deleted
    raw.mlflow_client.set_experiment_tag(raw.experiment_id, "raw_dataset", "unregistered")
    panel = RegistryPanel()
    table = panel.exp_registry_widget
    table.vue_delete_item(rows_named(table, full.name)[full.name])
    table.vue_delete_item(rows_named(table, raw.name)[raw.name])
    assert not {full.name, raw.name} & {r["name"] for r in table.items}
    assert MlflowClient().get_experiment(full.experiment_id).lifecycle_stage == "deleted"
    assert full.fs.list_registered_tests().empty
    assert "Demo-SimuCredit" in LocalDataSet().list_registered_data().Name.tolist()


def test_deleting_keeps_what_is_not_the_workspaces(workspaces):
    empty, raw, full = workspaces
    client = MlflowClient()
    users = client.create_run(empty.experiment_id, run_name="mine").info.run_id
    empty.register_testsuite("acc", ValidationResult(key="k", data="d", model="m", inputs={}, value={}, options=None,
                                                     table=None))
    panel = RegistryPanel()
    table = panel.exp_registry_widget
    unknown = uid("never-made")
    table.vue_delete_item({"name": unknown, "id": "0"})
    assert mlflow.get_experiment_by_name(unknown) is None
    table.vue_delete_item(rows_named(table, empty.name)[empty.name])
    assert client.get_experiment(empty.experiment_id).lifecycle_stage == "active"  # kept as an empty workspace
    assert [r.info.run_id for r in client.search_runs([empty.experiment_id])] == [users]
    assert rows_named(table, empty.name)[empty.name]["disable_testsuite"]


def test_the_stores_default_experiment_taken_as_a_workspace_is_listed_and_kept(fresh_store):
    ws = Experiment("Default")
    ws.data_load("Demo-BikeShare")
    ws.register_testsuite("acc", ValidationResult(key="k", data="d", model="m", inputs={}, value={}, options=None,
                                                  table=None))
    panel = RegistryPanel()  # opens its own workspace, a name no user's workspace takes
    table = panel.exp_registry_widget
    assert [r["name"] for r in table.items] == ["Default"]
    row = table.items[0]
    assert (row["dataset"], row["disable_testsuite"]) == ("Demo-BikeShare", False)
    table.vue_delete_item(row)
    # the store never loses its default experiment: it stays, as an empty workspace
    default = MlflowClient().get_experiment_by_name("Default")
    assert default.lifecycle_stage == "active" and Experiment("Default").list_testsuite().empty
    assert rows_named(table, "Default")["Default"]["disable_testsuite"]


# ---- models ----

@pytest.fixture
def models(workspace_store):
    """A workspace whose processed data set P has a tree registered on it
    (version 1, max_depth 2) through the zoo P:<workspace>, a second version
    (max_depth 3) on another data set, and an unlisted wrapper class."""
    ws = Experiment(uid("models"))
    ws.data_load("Demo-BikeShare")
    processed = "Demo-BikeShare_md_" + ws.name
    data = own_data(processed, rows=30)
    data.set_random_split(test_ratio=0.3)
    data.register(name=processed)
    ws.link_dataset(processed, md=True)
    zoo = LocalModelZoo(data, experiment_name=processed + ":" + ws.name)
    tree, ridge = uid("tree"), uid("ridge")
    zoo.add_model(QvDecisionTreeRegressor(max_depth=2).fit(data.train_x, data.train_y), name=tree)
    zoo.add_model(QvSKLearnRegressor(Ridge()).fit(data.train_x, data.train_y), name=ridge)
    ws.register_model(tree, modelzoo=zoo)
    ws.register_model(ridge, modelzoo=zoo)
    other = own_data(uid("other"), rows=30)
    other.set_random_split(test_ratio=0.3)
    other_zoo = LocalModelZoo(other, experiment_name=uid("elsewhere"))
    other_zoo.add_model(QvDecisionTreeRegressor(max_depth=3).fit(data.train_x, data.train_y), name=tree)
    other_zoo.register(tree)
    return ws, tree, ridge


def test_model_pages(models):
    ws, tree, ridge = models
    panel = RegistryPanel()
    table = panel.exp_registry_widget
    table.vue_view_model(rows_named(table, ws.name)[ws.name])
    assert table.title == "Model" and values(table) == ["Name", "view_model", "delete"]
    assert sorted(r["Name"] for r in table.items) == sorted([tree, ridge])
    assert crumbs(table) == [("All", False), (ws.name, True)]
    tree_row = next(r for r in table.items if r["Name"] == tree)
    table.vue_view_model(tree_row)
    assert table.title == "Parameters" and values(table) == ["Parameter", "Value"]
    assert [r["Parameter"] for r in table.items] == ["criterion", "max_depth", "random_state"]
    assert {r["Parameter"]: r["Value"] for r in table.items}["max_depth"] == "2"
    assert crumbs(table) == [("All", False), (ws.name, False), (tree, True)]
    assert panel.params[ridge]["desserts"] == []
    table.vue_go_back(ws.name)
    assert table.title == "Model" and len(table.items) == 2
    table.vue_delete_item(tree_row)
    assert [r["Name"] for r in table.items] == [ridge]
    assert ":".join([ws.md_data_name, tree]) not in ws.get_mlflow_experiment().tags["models"]


# ---- test results and processing ----

def test_testsuite_page(workspace_store):
    ws = Experiment(uid("suite"))
    processed = "credit_md_" + ws.name
    ws.register_testsuite("both", result(processed, {"dataset": "train", "test_dataset": "test"}))
    ws.register_testsuite("test-only", result("credit_md_other", {"test_dataset": "test"}, model=["a", "b"]))
    ws.register_testsuite("neither", result("credit", {}))
    ws.fs.register("odd", result("credit", {}), tags={"dataset": "credit", "model": "m", "inputs": "<object>"})
    panel = RegistryPanel()
    table = panel.exp_registry_widget
    table.vue_view_testsuite(rows_named(table, ws.name)[ws.name])
    assert table.title == "Testsuite"
    assert values(table) == ["Name", "update_time", "dataset", "model", "data", "delete"]
    rows = {r["Name"]: r for r in table.items}
    assert rows["both"]["data"] == "train" and rows["both"]["dataset"] == "credit_md"
    assert rows["test-only"]["data"] == "test" and rows["test-only"]["dataset"] == "credit_md_other"
    assert rows["test-only"]["model"] == "['a', 'b']"
    assert "data" not in rows["neither"] and "data" not in rows["odd"]
    assert len(rows["both"]["update_time"]) == 19
    table.vue_delete_item(rows["both"])
    assert sorted(r["Name"] for r in table.items) == ["neither", "odd", "test-only"]
    assert sorted(ws.list_testsuite().Name) == ["neither", "odd", "test-only"]


def test_processing_view(workspace_store):
    ws = Experiment(uid("proc"))
    ws.data_load("Demo-CalHouse")
    processed = "Demo-CalHouse_md_" + ws.name
    features = [{"name": n, "type": "numerical", "imputation": "-", "binning": "-", "encoding": "-",
                 "scaling": "standard", "missing": 0, "unique": 12} for n in ["a", "b", "y"]]
    status = {"features": features, "global_settings": {"active": ["a", "y"], "target_feature": "y"}}
    own_data(processed).register(name=processed, tags={"preprocessing": status})
    ws.link_dataset(processed, md=True)
    panel = RegistryPanel()
    table = panel.exp_registry_widget
    row = rows_named(table, ws.name)[ws.name]
    for _ in range(2):
        table.vue_view_processing(row)
        assert table.title == "Processing" and crumbs(table) == [("All", False), (ws.name, True)]
        assert [(r["name"], r["active"], r["target_feature"], r["sample_weight"]) for r in table.items] == [
            ("a", "Yes", "-", "-"), ("b", "-", "-", "-"), ("y", "Yes", "Yes", "-")]
        assert all("missing" not in r and "unique" not in r for r in table.items)
    # a processed set registered outside the processing panel has no steps to show
    own_data(processed).register(name=processed, override=True)
    table.vue_view_processing(row)
    assert table.title == "Processing" and table.items == []


# ---- data sets and uploads ----

@pytest.fixture
def upload(workspace_store):
    """The hub with its DataSet tab built, and a step that uploads a file
    (the browser's change call on the file input, then the button's click)."""
    panel = RegistryPanel()
    panel._datasets_panel()
    dialog = panel.switch_dict["datasets"]["output_area"][0].children[0]
    card, snackbar, error = dialog.children
    form = card.children[1]
    file_input, data_type = form.children[:2]

    def send(content, name="credit.csv", kind="Main", parent=None, register_name=None, override=False):
        file_input.get_files = lambda timeout=30: [{"name": name, "file_obj": io.BytesIO(content)}]
        file_input.vue_change_func([{"name": name}])
        data_type.fire_event("change", kind)
        data_type.v_model = kind
        fields = {type(w).__name__: w for w in form.children}
        if parent is not None:
            fields["Select"] = [w for w in form.children if getattr(w, "label", None) == "Dataset"][0]
            fields["Select"].v_model = parent
        if register_name is not None:
            fields["TextField"].v_model = register_name
        fields["Checkbox"].v_model = override
        snackbar.v_model = error.v_model = False
        fields["Btn"].fire_event("click", None)
        return (snackbar.v_model, error.v_model, error.children[0] if error.v_model else None)

    return panel, form, file_input, data_type, send


CSV = b"a,b,y\n1,2,3\n4,5,6\n"


def test_upload_form(upload):
    panel, form, file_input, data_type, send = upload
    button = form.children[-1]
    assert button.disabled is True
    assert file_input.multiple is False  # one file per upload
    file_input.vue_change_func([{"name": "credit.csv"}])
    assert form.children[2].v_model == "credit" and button.disabled is False
    file_input.vue_change_func([])
    assert button.disabled is True
    data_type.fire_event("change", "Extra")
    assert [getattr(w, "label", None) for w in form.children[2:4]] == ["Dataset", "Extra Data Name"]
    data_type.fire_event("change", "Main")
    assert len(form.children) == 5 and form.children[2].label == "Data Name"


def test_upload_main_and_extra(upload, capsys):
    panel, form, file_input, data_type, send = upload
    name = uid("up")
    assert send(CSV, register_name=name) == (True, False, None)
    assert panel.ds_registry_widget.items[0]["Name"] == name
    data_type.fire_event("change", "Extra")
    assert name in form.children[2].items
    ws = Experiment(uid("user"))
    ws.data_load(name)
    ok, failed, message = send(CSV, register_name=name)
    assert (ok, failed) == (False, True) and message.startswith("Register name is exist")
    assert send(b"a,b,y\n7,8,9\n", register_name=name, override=True)[:2] == (True, False)
    assert f"Experiment {ws.name} is reset because it is related to data {name}" in capsys.readouterr().out
    assert ws.get_mlflow_experiment().tags["raw_dataset"] == ""
    assert LocalDataSet().list_registered_data(name).shape[0] == 2

    cases = [  # extra name, file, override, success, error text
        ("ext1", CSV, False, True, None),
        ("ext1", CSV, False, False, 'This name is registered before. Please check "Override" to register.'),
        ("ext1", b"a,b,y\n0,0,0\n", True, True, None),
        ("main", CSV, False, False, 'This name is registered before. Please check "Override" to register.'),
        ("main", CSV, True, False, "This name is already in use."),
        ("ext2", b"b,a,y\n1,2,3\n", False, False, "This data is inconsistent with the original data."),
    ]
    for extra, content, override, ok, text in cases:
        got = send(content, kind="Extra", parent=name, register_name=extra, override=override)
        assert got[:2] == (ok, not ok), (extra, got)
        if text:
            assert got[2].startswith(text)

    table = panel.ds_registry_widget
    row = next(r for r in table.items if r["Name"] == name)
    table.vue_view_detail(row)
    assert table.items == [{"Name": "main", "sample_size": 1, "disable_delete": True},
                           {"Name": "ext1", "sample_size": 1, "disable_delete": False}]
    assert crumbs(table) == [("All", False), (name, True)] and table.title == "Data Details"
    table.vue_view_processing(table.items[0])
    assert table.title == "Preview" and values(table) == ["a", "b", "y"] and table.items == [{"a": 7, "b": 8, "y": 9}]
    assert crumbs(table) == [("All", False), (name, False), ("main", True)]
    table.vue_go_back(name)
    assert table.title == "Data Details"
    table.vue_delete_item(table.items[1])
    assert [r["Name"] for r in table.items] == ["main"]
    table.vue_go_back("All")
    assert values(table)[0] == "Name" and table.items[0]["Name"] == name


@pytest.mark.parametrize("content, fragment", [(b"a,b\n\xff\xfe,1\n", "utf-8"), (b"", "No columns to parse")])
def test_unreadable_uploads_show_their_error(upload, content, fragment):
    panel, form, file_input, data_type, send = upload
    ok, failed, message = send(content, register_name=uid("bad"))
    assert (ok, failed) == (False, True) and fragment in message


def test_delete_a_data_set_resets_its_workspaces(upload, capsys):
    panel, form, file_input, data_type, send = upload
    name = uid("gone")
    send(CSV, register_name=name)
    first, second, other = Experiment(uid("a")), Experiment(uid("b")), Experiment(uid("c"))
    first.data_load(name)
    second.data_load(name)
    other.link_dataset(name, md=True)
    table = panel.ds_registry_widget
    table.vue_delete_item(next(r for r in table.items if r["Name"] == name))
    lines = [l for l in capsys.readouterr().out.splitlines() if l.endswith("related to data " + name)]
    assert sorted(lines) == sorted(f"Experiment {w.name} is reset because it is related to data {name}"
                                   for w in (first, second))
    assert name not in [r["Name"] for r in table.items]
    assert other.get_mlflow_experiment().tags["md_datasets"] == name
    assert panel._get_data_splits(name) == []


def test_split_data_sets_are_not_listed(workspace_store):
    name = uid("split")
    data = own_data(name, rows=20)
    data.set_random_split(test_ratio=0.3)
    data.register(name=name)
    panel = RegistryPanel()
    assert name not in [r["Name"] for r in panel.all_dataset_list]
    panel._get_all_datasets(splitted=True)
    assert name in [r["Name"] for r in panel.all_dataset_list]


# ---- the rows the handlers are given ----

WORKSPACE_ROW = {"id": "0", "name": "w", "dataset": "d", "disable_processing": True}
HANDLERS = {  # handler: (argument, a well-formed row of its table)
    "_view_detail_": ("exp", WORKSPACE_ROW), "_view_model_": ("exp", WORKSPACE_ROW),
    "_view_testsuite_": ("exp", WORKSPACE_ROW), "_view_processing_": ("exp", WORKSPACE_ROW),
    "_delete_experiment_": ("item", WORKSPACE_ROW), "_view_dataset_": ("dataset", {"Name": "d"}),
    "_delete_dataset_": ("dataset", {"Name": "d"}), "_view_perview_": ("dataset", {"Name": "main"}),
    "_delete_detail_": ("detail", {"Name": "main"}), "_view_parameter_": ("model", {"Name": "m"}),
    "_delete_model_": ("model", {"Name": "m"}), "_delete_testsuite_": ("fs", {"Name": "t", "ID": "r"}),
}
NAME_KEY = {"exp": "name", "item": "name"}


def page_of(panel):
    return [(t.title, t.headers, t.items) for t in (panel.exp_registry_widget, panel.ds_registry_widget)]


@pytest.fixture(scope="module")
def hub(workspace_store):
    """One hub for the refusals below: none of them opens a page or changes one."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
        mp.setattr(base, "apply_css", lambda: None)
        yield RegistryPanel()


@pytest.mark.parametrize("handler", HANDLERS)
def test_a_lone_surrogate_in_a_rows_name_gets_the_store_name_message(hub, handler):
    argument, row = HANDLERS[handler]
    panel = hub
    before = page_of(panel)
    key = NAME_KEY.get(argument, "Name")
    with pytest.raises(ValueError, match=rf"^RegistryPanel\.{handler}: The .*name {argument}\['{key}'\] 'a\\udc80' "
                                         r"cannot be used: it holds characters that UTF-8 cannot write"):
        getattr(panel, handler)(dict(row, **{key: "a\udc80"}))
    assert page_of(panel) == before


@pytest.mark.parametrize("handler", ["_view_detail_", "_view_model_", "_view_processing_"])
def test_a_lone_surrogate_in_a_workspaces_data_set_is_refused(hub, handler):
    panel = hub
    with pytest.raises(ValueError, match=rf"^RegistryPanel\.{handler}: The exp\['dataset'\] 'a\\udc80' cannot be "
                                         r"used: it holds characters that UTF-8 cannot write"):
        getattr(panel, handler)(dict(WORKSPACE_ROW, dataset="a\udc80"))


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("row, error, problem", [
    (None, TypeError, r"is None \(NoneType\)"),
    ("w", TypeError, r"is 'w' \(str\)"),
    ([("name", "w")], TypeError, r"is \[\('name', 'w'\)\] \(list\)"),
    ({}, ValueError, "lacks '(name|Name)'"),
    ({"name": 3, "Name": 3, "id": "0", "ID": "r", "dataset": "d", "disable_processing": True}, TypeError,
     r"the [\w ]+ name \w+\['(name|Name)'\] is 3 \(int\); a row holds it as a text"),
])
def test_a_row_that_is_not_one_is_refused_naming_the_handler(hub, handler, row, error, problem):
    argument, _ = HANDLERS[handler]
    panel = hub
    before = page_of(panel)
    with pytest.raises(error, match=rf"^RegistryPanel\.{handler}: (?:{argument} )?{problem}") as info:
        getattr(panel, handler)(row)
    assert "a mapping holding" in str(info.value) or "a row holds it as a text" in str(info.value)
    assert page_of(panel) == before


@pytest.mark.parametrize("handler, key", [("_view_detail_", "disable_processing"), ("_view_model_", "dataset"),
                                          ("_view_testsuite_", "id"), ("_delete_testsuite_", "ID")])
def test_a_row_without_a_key_its_handler_reads_is_refused(hub, handler, key):
    argument, row = HANDLERS[handler]
    panel = hub
    short = {k: v for k, v in row.items() if k != key}
    with pytest.raises(ValueError, match=rf"^RegistryPanel\.{handler}: {argument} lacks '{key}'; {argument} takes "
                                         r".*: a mapping holding .*'" + key + "'"):
        getattr(panel, handler)(short)


@pytest.mark.parametrize("handler, row, how", [
    ("_view_perview_", {"Name": "main"}, r"no data set is open; open one first with _view_dataset_\(row\)"),
    ("_delete_detail_", {"Name": "main"}, r"no data set is open; open one first with _view_dataset_\(row\)"),
    ("_view_parameter_", {"Name": "m"}, r"no workspace's model list is open; open one first with _view_model_"),
    ("_delete_model_", {"Name": "m"}, r"no workspace is open; open one first with _view_model_\(row\)"),
    ("_delete_testsuite_", {"Name": "t", "ID": "r"}, r"no workspace is open; open one first with _view_testsuite_"),
])
def test_handlers_of_a_page_not_open_say_which_to_open(hub, handler, row, how):
    panel = hub
    with pytest.raises(ValueError, match=rf"^RegistryPanel\.{handler}: {how}"):
        getattr(panel, handler)(row)


@pytest.mark.parametrize("handler", ["_go_back_", "_go_back2_"])
def test_a_crumb_page_that_is_no_text_is_refused(hub, handler):
    panel = hub
    with pytest.raises(TypeError, match=rf"^RegistryPanel\.{handler}: page is 3 \(int\); page takes a crumb's text"):
        getattr(panel, handler)(3)
    with pytest.raises(ValueError, match=rf"^RegistryPanel\._go_back2_: no data set is open"):
        panel._go_back2_("some data set")
