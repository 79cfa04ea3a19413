"""The tuning and leaderboard panels on a real workspace (temporary tracking
store) with the decision-tree family: the search-space conversion, the
editor's rows, runs and their alerts, the result table, registration, and
the registered-model leaderboard with its parameters and delete."""
import math
import time
import types
import uuid

import mlflow
import pytest
from sklearn.linear_model import Ridge

import quorvel.dashboard.panels.model_tune_panel as mt
from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel
from quorvel.dashboard.panels.model_tune_panel import ModelTunePanel
from quorvel.models import QvDecisionTreeClassifier, QvDecisionTreeRegressor
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS


pytestmark = pytest.mark.usefixtures("still_screen")


@pytest.fixture(scope="module")
def ws(workspace_store, split_data):
    """A workspace with a split regression set (raw) and a split
    classification set (processed)."""
    exp = Experiment("tune-" + uuid.uuid4().hex[:8])
    other = split_data("cls-" + exp.name, classification=True)
    other.register(name=other.name)
    time.sleep(1.1)  # registration times are kept to the second
    exp.data_load(split_data("reg-" + exp.name))  # the newest: the panels load it first
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", other.name)
    return exp


@pytest.fixture
def shown(monkeypatch):
    """What the tuning run displays (alerts by their text and class) and draws."""
    out = types.SimpleNamespace(alerts=[], charts=[])
    monkeypatch.setattr(mt, "display", lambda w: out.alerts.append((w.children[0], w.class_)))
    monkeypatch.setattr(mt, "clear_output", lambda: out.alerts.clear())
    monkeypatch.setattr(mt, "vistrel_plot", out.charts.append)
    return out


@pytest.fixture
def panel(ws, shown):
    ws.ds.load_registered_data("reg-" + ws.name)
    p = ModelTunePanel(ws)
    p.show_panel()
    p.model_type_select.fire_event("change", "DecisionTree")
    return p


def cell(row, i):
    return row.children[i].children[0]


def tuned_row(p, key=None, scaling=None, lo=None, hi=None, n=None):
    ed = p.tune_editor
    ed.add_but.fire_event("click", None)
    row = ed.area.children[-1]
    if key is not None:
        cell(row, 0).v_model = key
        cell(row, 0).fire_event("change", key)
    for i, value in ((1, scaling), (2, lo), (3, hi), (4, n)):
        if value is not None:
            cell(row, i).v_model = value
    return row


def fixed_row(p, key, value):
    ed = p.tune_editor
    ed.second_add_but.fire_event("click", None)
    row = ed.area2.children[-1]
    cell(row, 0).v_model = key
    cell(row, 0).fire_event("change", key)
    cell(row, 1).v_model = value
    return row


def tune(p):
    p.tune_editor.tune_btn.fire_event("click", None)


# ---- the search-space conversion ----

SPACE = ModelTunePanel._get_search_space


@pytest.mark.parametrize("kwargs, expected", [
    (dict(min_=5.0, max_=2.0, grid_=1), [5.0]),
    (dict(min_=-3.0, max_=2.0, grid_=1, transform="Logarithmic", integer=True), [-3.0]),
    (dict(min_=0.0, max_=1.0, grid_=5), [0.0, 0.25, 0.5, 0.75, 1.0]),
    (dict(min_=0.0, max_=1.0, grid_=4), [0.0, 0.3333333333333333, 0.6666666666666666, 1.0]),
    (dict(min_=1.0, max_=10.0, grid_=4, integer=True), [1, 4, 7, 10]),
    (dict(min_=1.0, max_=10.0, grid_=5, integer=True), [1, 3, 5, 7, 9]),
    (dict(min_=0.5, max_=10.5, grid_=3, integer=True), [0, 6, 10]),
    (dict(min_=0.26, max_=0.26, grid_=3), [0.3, 0.3, 0.3]),
    (dict(min_=1.0, max_=1000.0, grid_=4, transform="Logarithmic"), [1.0, 10.0, 100.0, 1000.0]),
    (dict(min_=1.0, max_=3.0, grid_=10, transform="Logarithmic", integer=True), [1, 1, 1, 1, 2, 2, 2, 2, 3, 3]),
    (dict(min_=0.0, max_=2.0, grid_=3, transform="Exponential"), [0.0, math.log10(50.5), 2.0]),
    (dict(min_=0.0, max_=9.99, grid_=2, transform="Exponential"), [0.0, 9.99]),
])
def test_search_space(kwargs, expected):
    got = SPACE(None, **kwargs)
    assert got == pytest.approx(expected, rel=1e-12) and [type(x) for x in got] == [type(x) for x in expected]


def test_search_space_edges():
    assert SPACE(None, min_=0.0, max_=5.0, transform="Logarithmic", grid_=2)[0] == 1e-16
    unbounded = SPACE(None, min_=0.0, max_=1.0, grid_=None, method="Random")
    assert len(unbounded) == 10000 and unbounded[-1] == 1.0


@pytest.mark.parametrize("kwargs, message", [
    (dict(grid_=None, integer=True, method="Random"), "n_grid cannot be None when type is integer"),
    (dict(grid_=None), "n_grid cannot be None when method is grid"),
    (dict(grid_=0), "n_grid must larger than 0"),
    (dict(grid_=-2), "n_grid must larger than 0"),
    (dict(min_=5.0, max_=2.0, grid_=2, transform="Exponential"), "Min value cannot be larger than max value"),
    (dict(min_=1.0, max_=3.0, grid_=4, integer=True), r"n_grid of integer should be less than \(max-min\)"),
    (dict(min_=2.0, max_=2.0, grid_=2, integer=True), r"n_grid of integer should be less than \(max-min\)"),
    (dict(min_=-1.0, transform="Logarithmic"), "Logarithm scale only allows value larger than 0"),
    (dict(max_=10.0, transform="Exponential"), r"Exponential scale only allows range \[0,10\)"),
    (dict(min_=-0.5, transform="Exponential"), r"Exponential scale only allows range \[0,10\)"),
    (dict(transform="Cubic"), "Scaling .transform. must be 'Linear', 'Logarithmic' or 'Exponential'"),
    (dict(max_=float("inf")), "Max must be a finite number"),
    (dict(min_="low"), r"Min must be a number \(it is 'low'\)"),
    (dict(grid_=10 ** 9), "n_grid must be at most 1000000"),
])
def test_search_space_refusals(kwargs, message):
    args = dict(min_=1.0, max_=3.0, grid_=3)
    args.update(kwargs)
    with pytest.raises(ValueError, match="^" + message):
        SPACE(None, **args)


# ---- the panel and its editor ----

def test_construction_and_the_offered_parameters(panel, ws):
    assert panel.model_obj == "QvDecisionTreeRegressor" and panel.model_name == "DecisionTree"
    assert panel.metric_select.items == REGRESSION_METRICS and panel.metric_select.v_model == ["MSE"]
    assert ModelTunePanel(ws).fixed_height == 286 and "d-none" in panel.grid_select.class_
    assert mlflow.get_experiment(panel.model_zoo.experiment_id).name == f"reg-{ws.name}:{ws.name}"
    assert panel.model_param_dict["QvXGBRegressor"]["mono_increasing_list"]["info"] == ["a", "b", "c"]
    row = tuned_row(panel)
    assert cell(row, 0).items == ["max_depth", "criterion"] and cell(row, 0).label == "Parameter: Integer"
    assert [cell(row, i).v_model for i in range(1, 5)] == ["Linear", "1", "10", "5"]
    cell(row, 0).fire_event("change", "criterion")
    assert len(row.children) == 3 and cell(row, 1).v_model == ["squared_error"]
    assert fixed_row(panel, "random_state", "3").children[0].children[0].items == ["max_depth", "criterion",
                                                                                  "random_state"]
    panel.model_type_select.fire_event("change", "LightGBM")
    assert panel.tune_editor.area.children == [] and panel.tune_editor.new_model_name.v_model == "LightGBM-Tuned"
    assert cell(fixed_row(panel, "max_depth", "2"), 0).items == [
        "max_depth", "n_estimators", "learning_rate", "boosting_type", "reg_alpha", "reg_lambda", "random_state",
        "monotone_penalty"]
    assert cell(tuned_row(panel), 0).items == [
        "max_depth", "n_estimators", "learning_rate", "boosting_type", "reg_alpha", "reg_lambda", "monotone_penalty"]
    panel.method_select.v_model = "Random"
    panel.method_select.fire_event("change", "Random")
    assert "d-none" not in panel.grid_select.class_
    assert cell(tuned_row(panel, "learning_rate"), 4).v_model == ""


def test_a_grid_run_fills_the_table_best_first(panel, shown):
    tuned_row(panel, "max_depth", "Linear", "1", "10", "4")
    tune(panel)
    assert shown.alerts == [] and panel.search_result.value["params"] == [{"max_depth": d} for d in (1, 4, 7, 10)]
    table = panel.result_table
    assert [h["value"] for h in table.headers] == ["index", "max_depth", "MSE", "register"]
    assert len(table.items) == 4 and table.sort_metric == "MSE" and table.sort_asc is False
    scores = [r["MSE"] for r in table.items]
    assert scores == sorted(scores) and all(round(s, 4) == s for s in scores)
    axis = [a for a in shown.charts[-1]["parallelAxis"] if a["name"] == "max_depth"][0]
    assert axis["min"] is None and axis["max"] is None and shown.charts[-1]["style"]["overflow"] == "hidden"
    latest = panel.switch_dict["tune"]["latest_result"]
    assert (latest.key, latest.data, latest.model) == ("tune", panel.ds.name, panel.model.name)
    assert panel.tune_editor.new_model_name.disabled is False and "d-none" not in panel.register_card.class_


@pytest.mark.parametrize("rows, message, card_shown", [
    ([("t", "max_depth", "1", "10", "4"), ("t", "max_depth", "1", "10", "3")],
     "Repeated tuning parameters are not allowed", False),
    ([("t", "max_depth", "1", "10", "4"), ("t", "max_depth", "9", "2", "3")],
     "Min value cannot be larger than max value", False),
    ([("t", "max_depth", "1", "10", "4"), ("f", "max_depth", "3")],
     "Same parameter cannot be tuned and fixed at the same time", False),
    ([("f", "random_state", "3"), ("f", "random_state", "4")],
     "Same parameter cannot be tuned and fixed at the same time", False),
    ([("t", "max_depth", "1", "10", "")], "n_grid cannot be None when type is integer", False),
    ([("t", "max_depth", "one", "10", "4")], "Min of the row 'max_depth' must be a number (it is 'one').", False),
    ([("f", "max_depth", "2.5")], "The fixed value of the row 'max_depth' must be a whole number", False),
    ([], "No parameter is set", True),
])
def test_a_refused_run_alerts_and_keeps_the_previous_results(panel, shown, rows, message, card_shown):
    tuned_row(panel, "max_depth", "Linear", "1", "10", "4")
    tune(panel)
    before = (panel.search_result, list(panel.result_table.items), panel.switch_dict["tune"]["latest_result"])
    panel.tune_editor.area.children = []
    for row in rows:
        if row[0] == "t":
            tuned_row(panel, row[1], "Linear", *row[2:])
        else:
            fixed_row(panel, row[1], row[2])
    tune(panel)
    assert len(shown.alerts) == 1 and shown.alerts[0][0].startswith(message)
    assert shown.alerts[0][1] == ("mx-4 py-2" if card_shown else "mx-4 my-2")
    assert (panel.search_result, panel.result_table.items, panel.switch_dict["tune"]["latest_result"]) == before
    assert "d-none" in panel.tune_editor.model_train_progress.class_


class Failing(QvDecisionTreeRegressor):
    def fit(self, *args, **kwargs):
        raise RuntimeError("the stand-in cannot fit")


def test_an_error_of_the_tuner_is_an_alert(panel, shown, monkeypatch):
    tuned_row(panel, "max_depth", "Linear", "1", "10", "4")
    tune(panel)
    kept = list(panel.result_table.items)
    monkeypatch.setitem(mt.MODEL_DICT, "QvDecisionTreeRegressor", Failing)
    tune(panel)
    assert len(shown.alerts) == 1 and "the stand-in cannot fit" in shown.alerts[0][0]
    assert panel.result_table.items == kept and "d-none" in panel.tune_editor.model_train_progress.class_


def test_a_random_search_draws_search_iterations_candidates(panel, shown):
    panel.method_select.v_model = "Random"
    tuned_row(panel, "max_depth", "Linear", "1", "10", "10")
    panel.grid_select.v_model = "many"
    tune(panel)
    assert shown.alerts == [("Search Iterations must be a whole number (it is 'many').", "mx-4 my-2")]
    panel.grid_select.v_model = "3"
    tune(panel)
    assert shown.alerts == [] and panel.search_result.key == "model_tune_random_search"
    assert len(panel.result_table.items) == 3


class BrokenZoo:
    def add_model(self, model, name=None, replace=False):
        self.added = (model, name, replace)

    def train(self, name):
        raise RuntimeError("no training today")


def test_a_failed_registration_is_an_alert_and_frees_the_icons(panel, shown):
    tuned_row(panel, "max_depth", "Linear", "1", "10", "4")
    tune(panel)
    panel.model_zoo = BrokenZoo()
    panel.tune_editor.new_model_name.v_model = "broken"
    panel.result_table.vue_click_btn({"index": 1})
    assert shown.alerts[-1] == ("RuntimeError: no training today", "my-0")
    assert panel.model_zoo.added[0].max_depth == 4 and panel.model_zoo.added[0] is not panel.model
    assert panel.result_table.disable_btn is False and "d-none" in panel.tune_editor.model_train_progress.class_
    assert panel.snackbar.v_model is not True


def test_only_fixed_rows_search_one_candidate_and_removed_rows_are_skipped(panel, shown):
    fixed_row(panel, "random_state", "7")
    removed = fixed_row(panel, "max_depth", "3")
    cell(removed, 2).fire_event("click", None)
    assert removed.children == [] and panel.tune_editor.area2.children == [panel.tune_editor.area2.children[0]]
    tune(panel)
    assert shown.alerts == [] and panel.search_result.value["params"] == [{"random_state": 7}]


def test_registration(panel, shown, ws):
    tuned_row(panel, "max_depth", "Linear", "1", "10", "4")
    tune(panel)
    name_field = panel.tune_editor.new_model_name
    name_field.v_model = "my\ttree"
    panel.result_table.vue_click_btn({"index": 0})
    assert shown.alerts[-1] == ("There can not be space in model name", "my-0")
    assert panel.result_table.disable_btn is False and "d-none" in panel.tune_editor.model_train_progress.class_
    for name, index in (("tree-a", 0), ("tree-b", 3)):
        name_field.v_model = name
        panel.result_table.vue_click_btn({"index": index})
    a, b = (panel.model_zoo.get_model(n) for n in ("tree-a", "tree-b"))
    assert a is not b and (a.max_depth, b.max_depth) == (1, 10)
    assert panel.snackbar.v_model is True and panel.result_table.disable_btn is False
    models = ws.get_mlflow_experiment().tags["models"].split(",")
    assert f"{panel.ds.name}:tree-a" in models and f"{panel.ds.name}:tree-b" in models


def test_another_task_type_renews_the_metrics(panel, shown):
    panel.dataset_select.fire_event("change", "Processed")
    assert panel.model_obj == "QvDecisionTreeClassifier" and panel.model is None
    assert panel.metric_select.items == CLASSIFICATION_METRICS and panel.metric_select.v_model == ["AUC"]
    tuned_row(panel, "max_depth", "Linear", "1", "10", "4")
    tune(panel)
    assert shown.alerts == [] and panel.result_table.sort_metric == "AUC"
    assert panel.result_table.sort_asc == (panel.result_table.items[0]["AUC"] > panel.result_table.items[-1]["AUC"])


# ---- the leaderboard ----

@pytest.fixture(scope="module")
def board_ws(workspace_store, split_data):
    """A workspace whose regression set has three registered models in its
    zoo (two trees and a wrapped ridge), and two tree versions registered on
    the classification set: a model of its own and deep-tree's version 2."""
    exp = Experiment("board-" + uuid.uuid4().hex[:8])
    reg = split_data("breg-" + exp.name)
    exp.data_load(reg)
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    for name, model in (("deep-tree", QvDecisionTreeRegressor(max_depth=6)),
                        ("stump", QvDecisionTreeRegressor(max_depth=1)),
                        ("ridge", QvSKLearnRegressor(Ridge()))):
        zoo.add_model(model, name=name)
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    other = split_data("bcls-" + exp.name, classification=True)
    elsewhere = LocalModelZoo(dataset=other, experiment_name=f"{exp.ds.name}:{exp.name}")
    for name, depth in (("elsewhere", 2), ("deep-tree", 3)):  # deep-tree's version 2 is on the other set
        elsewhere.add_model(QvDecisionTreeClassifier(max_depth=depth), name=name)
        elsewhere.train(name)
        elsewhere.register(name)
    return exp


def test_the_leaderboard_ranks_the_models_of_this_data_set(board_ws):
    p = ModelLeaderboardPanel(board_ws)
    p.show_panel()
    frame = p._get_registered_leaderboard()
    assert list(frame.columns) == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert sorted(frame["Model"]) == ["deep-tree", "ridge", "stump"]
    assert list(frame["test MSE"]) == sorted(frame["test MSE"])
    table = p.leaderboard_out
    assert [h["value"] for h in table.headers][-2:] == ["param", "delete"] and len(table.items) == 3
    assert all(round(r["test MSE"], 4) == r["test MSE"] for r in table.items)
    params = table.item_to_edit
    # the models of the zoo's experiment only: none of the tuning workspace's of this module
    assert set(params) == {"deep-tree", "stump", "ridge", "elsewhere"}
    # deep-tree is ranked at version 1, so its parameters are version 1's, not the latest's
    assert ["max_depth", "6"] in params["deep-tree"]["desserts"] and params["ridge"]["desserts"] == []
    assert ["max_depth", "2"] in params["elsewhere"]["desserts"]
    assert params["ridge"]["headers"] == ["Parameter", "Value"]
    p.leaderboard_out.vue_click_btn({"Model": "stump"})
    assert sorted(r["Model"] for r in p.leaderboard_out.items) == ["deep-tree", "ridge"]


def test_the_display_name_drops_the_version(monkeypatch):
    leaderboard = ModelLeaderboardPanel._get_leaderboard
    fake = types.SimpleNamespace(ds=None)
    models = [types.SimpleNamespace(name=n) for n in ("XGBoost-Tuned-2", "plain")]
    values = {m.name: {"MSE": {"train": 1.0, "test": t}, "R2": {"train": 0, "test": 0}} for m, t in zip(models, (0.5, 0.2))}

    class Suite:
        def __init__(self, ds, models):
            self.models = models

        def compare_accuracy_table(self, **kwargs):
            return types.SimpleNamespace(value=values)

    import quorvel.dashboard.panels.leaderboard_panel as lp
    monkeypatch.setattr(lp, "TestSuite", Suite)
    frame = leaderboard(fake, models)
    assert list(frame["Model"]) == ["", "XGBoost-Tuned"] and list(frame.columns) == ["Model", "train MSE", "test MSE"]
