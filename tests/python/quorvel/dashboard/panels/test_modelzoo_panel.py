"""The model zoo panel on a real workspace (temporary tracking store): the
parameter form read back per class, training names and layouts, failing
clicks, registration, deletion, the registered leaderboard and the
parameter tables. Only decision trees are trained."""
import time
import uuid

import pytest

from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.modelzoo_panel import ModelZooPanel
from quorvel.models import QvDecisionTreeRegressor
from quorvel.models.local_model_zoo import LocalModelZoo


pytestmark = pytest.mark.usefixtures("still_screen")


@pytest.fixture(scope="module")
def ws(workspace_store, split_data):
    """A split regression set over a, b, c (raw, loaded first) and a split
    classification set over p, q, r (processed)."""
    exp = Experiment("zoo-" + uuid.uuid4().hex[:8])
    other = split_data("zcls-" + exp.name, list("pqr"), classification=True)
    other.register(name=other.name)
    time.sleep(1.1)  # registration times are kept to the second
    exp.data_load(split_data("zreg-" + exp.name, list("abc")))
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", other.name)
    return exp


@pytest.fixture
def panel(ws):
    ws.ds.load_registered_data("zreg-" + ws.name)
    p = ModelZooPanel(ws)
    p.show_panel()
    return p


def choose(p, family):
    p.model_type_select.v_model = family
    p.model_type_select.fire_event("change", family)


def train(p, name=None):
    if name is not None:
        p.name_wid.v_model = name
    p.train_model()


def drawer_alerts(p):
    slot = p.whole_panel.children[0].children[-2]
    return [w.children[0] for w in slot.children if type(w).__name__ == "Alert"]


def form_row(p):
    return p.whole_panel.children[1].children[0].children[0].children[1]


# ---- the form ----

ZEROS = (0, 0, 0)


@pytest.mark.parametrize("data_set, family, expected", [
    ("Raw", "LightGBM", {"max_depth": 2, "n_estimators": 100, "learning_rate": 0.1, "boosting_type": "gbdt",
                         "reg_alpha": 0.0, "reg_lambda": 1.0, "random_state": 0, "monotone_penalty": 0.0,
                         "monotone_constraints": ZEROS, "verbose": -1}),
    ("Processed", "CatBoost", {"max_depth": 2, "n_estimators": 100, "learning_rate": 0.1, "random_state": 0,
                               "silent": True}),
    ("Raw", "GAMINet", {"feature_names": ["a", "b", "c"], "feature_types": None, "interact_num": 10,
                        "batch_size": 1000, "random_state": 0, "mono_increasing_list": [],
                        "mono_decreasing_list": []}),
    ("Raw", "GLM", {"feature_names": ["a", "b", "c"], "feature_types": None, "alpha": 0.1, "l1_ratio": 0.1,
                    "random_state": 0}),
])
def test_the_form_reads_back_as_keywords(panel, data_set, family, expected):
    if data_set != "Raw":
        panel.dataset_select.fire_event("change", data_set)
    choose(panel, family)
    got = panel._render_params()
    if "feature_types" in expected:
        expected = dict(expected, feature_types=list(panel.ds.feature_types))
        got["feature_types"] = list(got["feature_types"])
        got["feature_names"] = list(got["feature_names"])
    assert list(got) == list(expected) and got == expected
    assert len(panel.initial_params) == len(panel.model_param_dict[panel.model_obj])
    assert [c.children[0] for c in form_row(panel).children] == panel.initial_params


def test_monotone_constraints_none_and_a_bad_whole_number(panel):
    fields = panel.initial_params  # XGBoost, regression
    assert panel.model_obj == "QvXGBRegressor" and panel._render_params()["monotone_constraints"] == ZEROS
    fields[-2].v_model = ["c", "a"]
    fields[-1].v_model = ["a", "b"]
    got = panel._render_params()
    assert got["monotone_constraints"] == (1, -1, 1)
    assert "mono_increasing_list" not in got and "mono_decreasing_list" not in got
    keys = list(panel.model_param_dict["QvXGBRegressor"])
    fields[keys.index("max_depth")].v_model = "None"
    assert panel._render_params()["max_depth"] is None
    for bad in ("2.5", "two", ""):
        fields[keys.index("max_depth")].v_model = bad
        with pytest.raises(ValueError, match="must be a whole number"):
            panel._render_params()


def test_families_tasks_and_the_choices_after_a_data_set_change(panel):
    assert (panel.model_obj, panel.name_wid.v_model, panel.model_type_select.v_model) == \
        ("QvXGBRegressor", "XGBoost", "XGBoost")
    panel.name_wid.v_model = "typed"
    choose(panel, "GLM")
    assert (panel.model_obj, panel.name_wid.v_model) == ("QvElasticNet", "GLM")
    panel.dataset_select.fire_event("change", "Processed")
    assert panel.model_obj == "QvLogisticRegression" and panel.name_wid.v_model == "GLM"
    choose(panel, "XGBoost")
    assert panel.model_param_dict["QvXGBClassifier"]["mono_increasing_list"]["info"] == ["p", "q", "r"]
    assert panel.initial_params[-1].items == ["p", "q", "r"]
    assert panel._render_params()["monotone_constraints"] == ZEROS
    with pytest.raises(ValueError, match="Model Type 'Nope'"):
        choose(panel, "Nope")


# ---- training, registration, deletion ----

def test_training_names_count_up_to_a_free_one(panel):
    choose(panel, "DecisionTree")
    for _ in range(3):
        train(panel, "XGBoost")
    for name in ("a", "a_v2", "a"):
        train(panel, name)
    assert sorted(r[0] for r in panel.table_out.desserts) == ["XGBoost", "XGBoost_v2", "XGBoost_v3", "a", "a_v2", "a_v3"]
    assert panel.repeated_model_dict == {"XGBoost": 3, "a": 3}
    # a new zoo after a data-set change; the numbers go on counting
    panel.dataset_select.fire_event("change", "Processed")
    choose(panel, "DecisionTree")
    train(panel, "XGBoost")
    train(panel, "XGBoost")
    assert sorted(r[0] for r in panel.table_out.desserts) == ["XGBoost", "XGBoost_v4"]


@pytest.mark.parametrize("data_set, headers, sort_col, ascending", [
    ("Raw", ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"], 4, True),
    ("Processed", ["Model", "Start Time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"], 4, False),
])
def test_the_trained_leaderboard_layouts(panel, data_set, headers, sort_col, ascending):
    if data_set != "Raw":
        panel.dataset_select.fire_event("change", data_set)
    choose(panel, "DecisionTree")
    assert "d-none" in panel.trained_card.class_
    keys = list(panel.model_param_dict[panel.model_obj])
    for depth in ("1", "3", "6"):
        panel.initial_params[keys.index("max_depth")].v_model = depth
        train(panel, "tree")
    table = panel.table_out
    assert table.headers == headers and len(table.desserts) == 3
    scores = [r[sort_col] for r in table.desserts]
    assert scores == sorted(scores, reverse=not ascending)
    assert all(round(x, 4) == x for r in table.desserts for x in r[2:])
    assert "d-none" not in panel.trained_card.class_ and "d-none" in panel.model_train_progress.class_
    assert set(table.item_to_edit) == {"tree", "tree_v2", "tree_v3"}
    assert ["max_depth", "6"] in table.item_to_edit["tree_v3"]["desserts"]
    assert table.item_to_edit["tree"]["headers"] == ["Parameter", "Value"]


def test_failing_clicks_alert_hide_the_bar_and_still_raise(panel):
    choose(panel, "DecisionTree")
    keys = list(panel.model_param_dict[panel.model_obj])
    panel.initial_params[keys.index("max_depth")].v_model = "2.5"
    with pytest.raises(ValueError, match=r"max_depth\)? must be a whole number"):
        train(panel)
    assert "d-none" in panel.model_train_progress.class_
    assert drawer_alerts(panel)[0].startswith("ValueError: ") and "must be a whole number" in drawer_alerts(panel)[0]
    panel.initial_params[keys.index("max_depth")].v_model = "2"
    train(panel, "a\tb")
    assert drawer_alerts(panel)[0] == "There can not be space in model name"  # the newest first
    assert panel.model is not None and panel.model_zoo.list_model_names() == []
    with pytest.raises(ValueError, match="register_model: data must be the clicked row"):
        panel.register_model([])
    assert panel.table_out.disable_click is False
    # the snackbar came before the alerts
    slot = panel.whole_panel.children[0].children[-2]
    assert slot.children.index(panel.snackbar) < slot.children.index(next(w for w in slot.children if type(w).__name__ == "Alert"))


def test_register_then_delete_the_last_row_hides_the_card(ws):
    ws.ds.load_registered_data("zreg-" + ws.name)
    p = ModelZooPanel(ws)  # the only test registering in the workspace's own zoo experiment
    p.show_panel()
    assert "d-none" in p.register_card.class_ and p.leaderboard_out.desserts == []
    choose(p, "DecisionTree")
    train(p, "zt")
    p.table_out.vue_click_btn(["zt"])
    assert p.snackbar.v_model is True and p.table_out.disable_click is False
    assert "d-none" not in p.register_card.class_
    assert p.leaderboard_out.headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert [r[0] for r in p.leaderboard_out.desserts] == ["zt"]
    assert all(round(x, 4) == x for x in p.leaderboard_out.desserts[0][1:])
    assert "zt" in p.leaderboard_out.item_to_edit
    train(p, "zu")
    p.table_out.vue_click_btn(["zu"])
    assert sorted(r[0] for r in p.leaderboard_out.desserts) == ["zt", "zu"]
    p.leaderboard_out.vue_click_btn(["zt"])
    assert [r[0] for r in p.leaderboard_out.desserts] == ["zu"] and "d-none" not in p.register_card.class_
    p.leaderboard_out.vue_click_btn(["zu"])
    assert p.leaderboard_out.desserts == [] and "d-none" in p.register_card.class_


# ---- the registered leaderboard and parameter tables ----

@pytest.fixture(scope="module")
def board(ws, split_data):
    """In one zoo experiment: "deep" (depth 6) and "stump" registered on the
    regression set; "deep" again (depth 2, its latest version) and "far"
    registered on a set that is not the workspace's."""
    ws.ds.load_registered_data("zreg-" + ws.name)
    experiment = "board-" + uuid.uuid4().hex[:8]
    zoo = LocalModelZoo(dataset=ws.ds, experiment_name=experiment)
    for name, depth in (("deep", 6), ("stump", 1)):
        zoo.add_model(QvDecisionTreeRegressor(max_depth=depth), name=name)
        zoo.train(name)
        zoo.register(name)
    stranger = split_data("stranger-" + ws.name, list("abc"))
    far = LocalModelZoo(dataset=stranger, experiment_name=experiment)
    for name, depth in (("deep", 2), ("far", 3)):
        far.add_model(QvDecisionTreeRegressor(max_depth=depth), name=name)
        far.train(name)
        far.register(name)
    return experiment


def test_the_registered_leaderboard_and_its_parameters(ws, board):
    ws.ds.load_registered_data("zreg-" + ws.name)
    p = ModelZooPanel(ws)
    p.model_zoo = LocalModelZoo(dataset=p.ds, experiment_name=board)
    frame = p._get_registered_leaderboard()
    assert list(frame.columns) == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert sorted(frame["Model"]) == ["deep", "stump"] and list(frame["test MSE"]) == sorted(frame["test MSE"])
    params = p._get_registered_model_params()
    assert set(params) == {"deep", "stump", "far"}
    # deep is ranked at version 1 (depth 6), not its latest; far, not ranked, shows its latest
    assert ["max_depth", "6"] in params["deep"]["desserts"] and ["max_depth", "3"] in params["far"]["desserts"]
    assert p._get_trained_model_params() == {}


def test_an_empty_registry_gives_empty_tables(ws):
    p = ModelZooPanel(ws)
    p.model_zoo = LocalModelZoo(dataset=p.ds, experiment_name="empty-" + uuid.uuid4().hex[:8])
    frame = p._get_registered_leaderboard()
    assert frame.shape == (0, 0) and p._get_registered_model_params() == {}


def test_training_runs_under_the_work_lock(panel):
    from vistrel.render.local_server.base import LocalServer

    lock, seen = LocalServer.work_lock, []
    zoo = panel.model_zoo
    original = zoo.train
    zoo.train = lambda name: (seen.append(lock._is_owned()), original(name))
    choose(panel, "DecisionTree")
    train(panel, "locked")
    assert seen == [True] and not lock._is_owned()


def test_a_family_change_under_the_loading_alert_skips_the_form(ws):
    import ipyvuetify as v

    ws.ds.load_registered_data("zreg-" + ws.name)
    p = ModelZooPanel(ws)
    alert = v.Alert(children=["No splitted data is registered"])
    p.get_loading_error = lambda: [alert]
    p.show_panel()
    choose(p, "GLM")
    shown = p.whole_panel.children[1].children[0].children
    assert list(shown) == [alert] and p.name_wid.v_model == "GLM" and p.model_obj == "QvElasticNet"
    assert len(p.initial_params) == len(p.model_param_dict["QvElasticNet"])


def test_a_failed_train_adds_nothing_and_a_success_clears_the_alerts(panel):
    choose(panel, "DecisionTree")
    keys = list(panel.model_param_dict[panel.model_obj])
    panel.initial_params[keys.index("max_depth")].v_model = "-1"  # refused by the tree's own fit
    with pytest.raises(Exception):
        train(panel, "tree")
    assert panel.model_zoo.list_model_names() == [] and "tree" not in panel.model_zoo.run_logs
    assert len(drawer_alerts(panel)) == 1
    panel.initial_params[keys.index("max_depth")].v_model = "2"
    train(panel, "tree")
    assert panel.model_zoo.list_model_names() == ["tree"]  # the name was free again
    assert drawer_alerts(panel) == []


def test_a_family_change_in_an_empty_workspace(workspace_store):
    p = ModelZooPanel(Experiment("zoo-empty-" + uuid.uuid4().hex[:8]))
    p.show_panel()
    choose(p, "GLM")
    assert p.model_obj == "QvLogisticRegression" and p.name_wid.v_model == "GLM"
