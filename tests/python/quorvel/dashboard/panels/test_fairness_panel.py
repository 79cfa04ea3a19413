"""The fairness panel on a real workspace (temporary tracking store) with two
registered decision trees: the group rows and their configuration, the tab
guard and enabling, and each analysis tab (when it reruns, what it keeps and
what it draws), with the suite's own tests and, where a case needs exact
values, a recording suite."""
import copy
import time
import types
import uuid

import numpy as np
import pandas as pd
import pytest

import quorvel.dashboard.panels.fairness_panel as fp
from quorvel.utils.results import ValidationResult
from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.fairness_panel import FairnessPanel
from quorvel.models import QvDecisionTreeClassifier
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.testsuite.utils.fairness_utils import create_grouping_variable

ROWS = 80


def protected_frame():
    i = np.arange(ROWS)
    return pd.DataFrame({
        "origin": np.where(i % 2 == 0, "A: B", "C"),          # text holding ": "
        "grade": i % 3 + 1,                                   # integers
        "score": np.where(i % 4 < 2, 0.5, 1.5),               # floats
        "member": i % 2 == 0,                                  # truth values
        "age": np.linspace(18.0, 80.0, ROWS),                 # a numeric range
    })


def fairness_data(noisy_classification, name):
    ds = noisy_classification(name, seed=7, rows=ROWS)
    ds.set_protected_data(protected_frame())
    return ds


pytestmark = pytest.mark.usefixtures("still_screen")


@pytest.fixture
def drawn(monkeypatch):
    """The option documents the panel draws, in order."""
    charts = []
    monkeypatch.setattr(fp, "vistrel_plot", charts.append)
    monkeypatch.setattr(fp, "display", lambda obj: None)
    monkeypatch.setattr(fp, "clear_output", lambda: None)
    return charts


@pytest.fixture(scope="module")
def ws(workspace_store, noisy_classification):
    exp = Experiment("fair-" + uuid.uuid4().hex[:8])
    exp.data_load(fairness_data(noisy_classification, "fair-" + exp.name))
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    for name, depth in (("tree-a", 2), ("tree-b", 3)):
        zoo.add_model(QvDecisionTreeClassifier(max_depth=depth), name=name)
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    return exp


@pytest.fixture
def panel(ws, drawn):
    """A shown panel on tree-a alone (all tabs open), at its Settings tab."""
    p = FairnessPanel(ws)
    p.show_panel()
    choose_models(p, ["tree-a"])
    return p


def choose_models(p, names):
    p.model_select.v_models = names
    p.model_select.vue_change_func(names)


def open_tab(p, position):
    p.selected_item.v_model = position
    p.selected_item.fire_event("change", position)


def main_children(p):
    return p.whole_panel.children[1].children[0].children


def add_group(p, feature, protected=None, reference=None):
    p.select_feature.v_model = feature
    p.select_feature.fire_event("change", feature)
    if protected is not None:
        kind = "category" if p.tmp_type != "numerical" else "range"
        getattr(p, f"select_protected_{kind}").v_model = protected
        getattr(p, f"select_reference_{kind}").v_model = reference
    p.add_but.fire_event("click", {})


def rows(p):
    return [c for c in p._group_area.children if len(c.children) == 4]


def delete(row):
    row.children[3].children[0].fire_event("click", {})


def counting(p, name):
    """Counts the calls of the panel suite's `name`, which still runs."""
    calls = []
    real = getattr(p.ts, name)

    def run(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    setattr(p.ts, name, run)
    return calls


# ---- frame ----

def test_two_models_open_two_tabs_and_one_model_all(ws, drawn):
    p = FairnessPanel(ws)
    p.show_panel()
    assert p.model_select.v_models == ["tree-a", "tree-b"] and not p.single_model
    assert [m.name for m in p.models] == ["tree-a", "tree-b"]  # hyphens kept, versions cut
    assert [bool(i.disabled) for i in p.selected_item.children] == [False, False, True, True, True, True]
    assert p.param_dict["metrics"]["metric"]["info"] == ["AIR", "PR", "RR", "KS"]
    assert [p.param_dict[t]["bins"]["output"] for t in ("diagnose", "binning")] == [5, 10]
    open_tab(p, 1)
    alert = main_children(p)[0]
    assert alert.children == ["Please set protected feature first"] and alert.type == "error"
    p.selected_item.fire_event("change", {})
    assert main_children(p) == p.switch_dict["settings"]["output_area"]

    choose_models(p, ["tree-b"])
    assert p.single_model and [bool(i.disabled) for i in p.selected_item.children] == [False] * 6
    suite = p.ts
    choose_models(p, [])
    assert main_children(p)[0].children == ["No model is selected"]
    assert p.ts is suite and p.single_model


def test_a_regression_task_offers_smd_and_the_regression_metrics(ws, drawn, monkeypatch):
    info = dict(ws.get_dataset_info(), task_type="Regression")
    monkeypatch.setattr(ws, "get_dataset_info", lambda: info)
    p = FairnessPanel(ws)
    assert p.param_dict["metrics"]["metric"]["info"] == ["SMD", "KS"]
    assert p.param_dict["diagnose"]["metric"]["output"] == "SMD"
    assert p.param_dict["thresholding"]["performance_metric"]["info"] == ["MSE", "MAE", "R2"]


@pytest.mark.parametrize("call, error, fragment", [
    (lambda p: choose_models(p, ["no-such-model"]), ValueError, "'no-such-model'"),
    (lambda p: fp._connect_model(p, None, None, "tree-a"), TypeError, "list of selected model names"),
    (lambda p: fp._category_change(p, None, None, "x9"), ValueError, "not a protected column"),
])
def test_bad_handler_input_is_refused_by_name(panel, call, error, fragment):
    with pytest.raises(error, match=fragment):
        call(panel)


def test_construction_refuses_bad_arguments(ws):
    with pytest.raises(TypeError, match="data_select_disable"):
        FairnessPanel(ws, data_select_disable="yes")
    with pytest.raises(TypeError, match="param_dict"):
        FairnessPanel(ws, param_dict=["metrics"])


# ---- group rows ----

@pytest.mark.parametrize("feature, protected, reference, texts", [
    ("origin", "A: B", "C", ("Protected: A: B", "Reference: C")),
    ("grade", 1, 2, ("Protected: 1", "Reference: 2")),
    ("score", 0.5, 1.5, ("Protected: 0.5", "Reference: 1.5")),
    ("member", True, False, ("Protected: True", "Reference: False")),
])
def test_a_category_row_reads_back_as_the_column_value(panel, feature, protected, reference, texts):
    open_tab(panel, 0)
    add_group(panel, feature)  # the first category against the second
    row = rows(panel)[-1]
    assert tuple(c.children[0].children[0] for c in row.children[1:3]) == texts
    spec = panel.get_group_config()[feature]
    assert spec == {"feature": feature, "protected": protected, "reference": reference}
    assert type(spec["protected"]) is type(protected) and type(spec["reference"]) is type(reference)
    column = panel.ds.protected_data
    assert create_grouping_variable(column, spec["protected"], feature).sum() == (column[feature] == protected).sum()


def test_range_rows_keep_a_shared_end_with_the_lower_group(panel):
    add_group(panel, "age")
    slider = panel.select_protected_range
    assert (slider.min, slider.max) == (18.0, 80.0) and slider.step == pytest.approx(0.62)
    assert panel.select_reference_range.v_model == [49.0, 80.0]
    assert rows(panel)[0].children[1].children[0].children[0] == "Protected: [18.0, 49.0]"
    spec = panel.get_group_config()["age"]
    assert spec["protected"] == {"lower": 18.0, "upper": 49.0, "lower_inclusive": True, "upper_inclusive": True}
    assert spec["reference"] == {"lower": 49.0, "upper": 80.0, "lower_inclusive": False, "upper_inclusive": True}
    data = pd.DataFrame({"age": [18.0, 49.0, 80.0]})  # the minimum, the median, the maximum
    member = {side: list(create_grouping_variable(data, copy.deepcopy(spec[side]), "age"))
              for side in ("protected", "reference")}
    assert member == {"protected": [1, 1, 0], "reference": [0, 0, 1]}


@pytest.mark.parametrize("protected, reference, flags", [
    ([49.0, 80.0], [18.0, 49.0], (False, True, True, True)),   # reference below, touching
    ([18.0, 30.0], [40.0, 80.0], (True, True, True, True)),    # disjoint
    ([18.0, 50.0], [40.0, 80.0], (True, True, True, True)),    # overlapping
])
def test_range_flags(panel, protected, reference, flags):
    add_group(panel, "age", protected, reference)
    spec = panel.get_group_config()["age"]
    assert (spec["protected"]["lower_inclusive"], spec["protected"]["upper_inclusive"],
            spec["reference"]["lower_inclusive"], spec["reference"]["upper_inclusive"]) == flags


def test_names_follow_the_live_rows(panel):
    assert panel.get_group_config() == {}
    add_group(panel, "grade", 1, 2)
    add_group(panel, "grade", 3, 2)
    add_group(panel, "grade", 3, 2)  # the same group twice: one entry
    add_group(panel, "age", [18.0, 30.0], [30.0, 80.0])
    assert list(panel.get_group_config()) == ["grade(Ref:2 Pro:1)", "grade(Ref:2 Pro:3)", "age"]
    panel.select_feature.v_model = "origin"
    panel.select_feature.fire_event("change", "origin")  # the form moves, the rows stay
    assert list(panel.get_group_config()) == ["grade(Ref:2 Pro:1)", "grade(Ref:2 Pro:3)", "age"]
    for row in rows(panel)[1:3]:
        delete(row)
    assert list(panel.get_group_config()) == ["grade", "age"]
    assert panel._group_area.children[3].class_ and "d-none" in panel._group_area.children[3].class_


def test_adding_a_row_marks_four_tabs_for_a_rerun(panel):
    for key in ("metrics", "two_sample_test", "thresholding", "binning", "diagnose"):
        panel.switch_dict[key]["output_area"] = ["built"]
    add_group(panel, "grade", 1, 2)
    assert [bool(panel.switch_dict[k]["output_area"]) for k in
            ("metrics", "two_sample_test", "thresholding", "binning", "diagnose")] == [False] * 4 + [True]
    delete(rows(panel)[0])
    assert panel.switch_dict["diagnose"]["output_area"] == ["built"]


# ---- Disparity Metrics ----

def test_metrics_one_model_rerun_only_when_needed(panel, drawn):
    add_group(panel, "origin")
    add_group(panel, "grade", 1, 2)
    calls = counting(panel, "diagnose_fairness")
    open_tab(panel, 1)
    assert [c["metric"] for c in calls] == ["AIR"] and calls[0]["dataset"] == "test"
    kept = panel.switch_dict["metrics"]["latest_result"]
    assert kept.options is drawn[-1] and kept.options["figsize"] == {"height": panel.flex_height(),
                                                                      "width": panel.flex_width()}
    assert panel.switch_dict["metrics"]["group_config"] == panel.get_group_config()
    open_tab(panel, 0)
    open_tab(panel, 1)
    assert len(calls) == 1  # a revisit runs nothing
    delete(rows(panel)[1])
    open_tab(panel, 1)
    assert len(calls) == 2 and list(calls[1]["group_config"]) == ["origin"]

    panel._update_panel_general("metric", "KS")
    assert calls[-1]["metric"] is None
    chart = drawn[-1]
    assert chart["yAxis"][0]["name"] == "KS" and chart["tooltip"]["precision"] == 4
    assert [item["value"] for item in chart["series"][0]["data"]] == [["origin", pytest.approx(
        panel.switch_dict["metrics"]["latest_result"].value["origin"]["distance"])]]


def test_metrics_two_models_compare(ws, drawn):
    p = FairnessPanel(ws)
    p.show_panel()
    open_tab(p, 0)
    add_group(p, "origin")
    calls = counting(p, "compare_fairness")
    open_tab(p, 1)
    def title(document):
        return document["title"][0]["text"] if isinstance(document["title"], list) else document["title"]["text"]

    assert calls[-1]["metric"] == "AIR" and title(drawn[-1]) == "Fairness Comparison"
    p._update_panel_general("metric", "KS")
    assert calls[-1]["metric"] is None and title(drawn[-1]) == "Distance Comparison"
    assert drawn[-1] is p.switch_dict["metrics"]["latest_result"].options


def test_a_failed_run_is_tried_again_at_the_next_visit(panel, drawn):
    add_group(panel, "origin")
    open_tab(panel, 1)
    real = panel.ts.diagnose_fairness
    add_group(panel, "grade", 1, 2)
    panel.ts.diagnose_fairness = lambda **kw: (_ for _ in ()).throw(RuntimeError("suite down"))
    with pytest.raises(RuntimeError, match="suite down"):
        open_tab(panel, 1)
    assert not any(type(w).__name__ == "Card" and w.children and w.children[0] is panel.circular_progress
                   for w in main_children(panel))  # nothing left spinning
    assert list(panel.switch_dict["metrics"]["group_config"]) == ["origin"]
    panel.ts.diagnose_fairness = real
    open_tab(panel, 1)
    assert list(panel.switch_dict["metrics"]["group_config"]) == ["origin", "grade"]


# ---- Two Sample Test, mitigation ----

def test_two_sample_cards_per_group(panel, drawn):
    add_group(panel, "origin")
    add_group(panel, "grade", 1, 2)
    open_tab(panel, 3)
    kept = panel.switch_dict["two_sample_test"]["latest_result"]
    cards = panel.two_sample_test_output_widgets.children
    assert len(cards) == 2 and list(kept.options)[-1] == "fairness"
    assert [d["figsize"] for d in drawn[-2:]] == [{"height": panel.flex_height(cols=2),
                                                   "width": panel.flex_width(cols=2)}] * 2


def test_thresholding_passes_thirty_cut_offs_and_refuses_regression(panel, drawn, monkeypatch):
    add_group(panel, "origin")
    calls = counting(panel, "diagnose_mitigate_unfair_thresholding")
    open_tab(panel, 4)
    assert calls[-1]["proba_cutoff"] == 30 and calls[-1]["favorable_label"] == 1
    assert len(panel.thresholding_output_widgets.children) == 1
    kept = panel.switch_dict["thresholding"]["latest_result"]
    monkeypatch.setattr(panel, "ds", types.SimpleNamespace(task_type="Regression",
                                                            protected_data=panel.ds.protected_data))
    panel._update_panel_general("metric", "PR")
    assert panel.thresholding_output_widgets.children[0].children == ["Not support for regression task"]
    assert len(calls) == 1 and panel.switch_dict["thresholding"]["latest_result"] is kept


def test_binning_keeps_the_fairness_table_and_the_cached_result_whole(panel, drawn):
    add_group(panel, "origin")
    calls = counting(panel, "diagnose_mitigate_unfair_binning")
    panel.param_dict["binning"]["binning_method"]["output"] = "Quantile"
    panel.param_dict["binning"]["bins"]["output"] = 3
    open_tab(panel, 5)
    assert calls[-1]["binning_method"] == "quantile" and calls[-1]["bins"] == 3
    kept = panel.switch_dict["binning"]["latest_result"]
    assert isinstance(kept.table, pd.DataFrame)
    again = type(panel.ts).diagnose_mitigate_unfair_binning(panel.ts, **calls[-1])  # the suite's cached result
    assert set(again.table) == {"Fairness", "Performance"} and again.table["Fairness"] is kept.table
    panel.switch_dict["binning"]["output_area"] = []
    open_tab(panel, 5)
    assert panel.switch_dict["binning"]["latest_result"].table is kept.table


# ---- Diagnose ----

def segment_result(metric, values, groups=("g1", "g2")):
    """A slicing result of two groups, one feature "a", with the given metric
    values spread over the groups in turn."""
    tables, options = {}, {"a": {}}
    for k, group in enumerate(groups):
        mine = values[k::len(groups)]
        tables[group] = pd.DataFrame({"Feature": "a", "Segment": [f"[{i}, {i + 1})" for i in range(len(mine))],
                                      "Size": 5, metric: mine, "Threshold": 0.8, "Weak": False})
        options["a"][group] = {"chart_id": group, "xAxis": [{}, {"axisLabel": {"rotate": 20}}],
                               "grid": [{}, {}]}
    return ValidationResult(key="x", table=tables, options=options)


@pytest.mark.parametrize("metric, values, ranked", [
    ("SMD", [-0.8, 0.5, np.nan], [-0.8, 0.5, np.nan]),
    ("AIR", [1.2, 0.6, np.nan, 0.9], [0.6, 0.9, 1.2, np.nan]),
])
def test_diagnose_ranks_and_charts_the_clicked_row(panel, drawn, metric, values, ranked):
    add_group(panel, "origin")
    result = segment_result(metric, values)
    calls = []
    panel.ts = types.SimpleNamespace(diagnose_slicing_fairness=lambda **kw: calls.append(kw) or result)
    panel.param_dict["diagnose"]["metric"]["output"] = metric
    panel.param_dict["diagnose"]["binning_method"]["output"] = "Quantile"
    panel.param_dict["diagnose"]["bins"]["output"] = 8
    open_tab(panel, 2)
    assert (calls[0]["method"], calls[0]["bins"], calls[0]["features"]) == ("quantile", 8, (("a",), ("b",), ("c",)))
    grid = panel.data_grid
    shown = [row[3] for row in grid.desserts]
    assert shown[:-1] == ranked[:-1] and np.isnan(shown[-1])
    assert grid.headers[-1] == "Group" and grid.selected_idx == 0
    top = panel.switch_dict["diagnose"]["latest_result"].options
    assert top is drawn[-1] and top["grid"][1] == {"left": "15%", "containLabel": False}
    assert top["xAxis"][1]["axisLabel"]["rotate"] == 0 and "formatter_func" in top["xAxis"][1]["axisLabel"]
    grid.vue_click_row(1)
    assert grid.selected_idx == 1 and drawn[-1] is panel.switch_dict["diagnose"]["latest_result"].options
    assert drawn[-1]["chart_id"] == "g2"  # ranked row 1, not joined row 1
    open_tab(panel, 0)
    open_tab(panel, 2)
    assert len(calls) == 1 and grid.selected_idx == 1
    with pytest.raises(ValueError, match="position of a shown row, 0 to"):
        grid.vue_click_row(len(values))


def test_diagnose_with_the_suite(panel, drawn):
    add_group(panel, "origin")
    panel.param_dict["diagnose"]["binning_method"]["output"] = "Uniform"
    panel.param_dict["diagnose"]["bins"]["output"] = 3
    open_tab(panel, 2)
    kept = panel.switch_dict["diagnose"]["latest_result"]
    assert "Group" in kept.table["origin"].columns and kept.options is drawn[-1]
    assert kept.options["figsize"] == {"height": panel.flex_height(cols=2), "width": panel.flex_width(cols=2)}


# ---- data-set change ----

@pytest.fixture(scope="module")
def two_set_ws(workspace_store, noisy_classification):
    """A workspace whose classification set has one registered tree, with a
    linked regression set (protected data too) that has no model."""
    exp = Experiment("fair2-" + uuid.uuid4().hex[:8])
    reg = fairness_data(noisy_classification, "freg-" + exp.name)
    reg.set_task_type("Regression")
    reg.register(name=reg.name)
    time.sleep(1.1)  # registration times are kept to the second
    exp.data_load(fairness_data(noisy_classification, "fcls-" + exp.name))
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", reg.name)
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    zoo.add_model(QvDecisionTreeClassifier(max_depth=2), name="tree-c")
    zoo.train("tree-c")
    exp.register_model("tree-c", modelzoo=zoo)
    return exp


def test_a_data_set_change_renews_the_metric_settings_and_resets_every_setting(two_set_ws, drawn):
    p = FairnessPanel(two_set_ws)
    p.show_panel()
    entry = {p.get_registered_data_name(x): x for x in p.dataset_select.items}
    regression, classification = (entry[n + two_set_ws.name] for n in ("freg-", "fcls-"))
    p.dataset_select.fire_event("change", classification)
    assert p.single_model and p.param_dict["metrics"]["metric"]["info"] == ["AIR", "PR", "RR", "KS"]
    p.param_dict["diagnose"]["bins"]["output"] = 9
    p.dataset_select.fire_event("change", regression)
    assert p.ds.task_type == "Regression"
    settings = p.param_dict
    assert (settings["metrics"]["metric"]["info"], settings["metrics"]["metric"]["output"]) == (["SMD", "KS"], "SMD")
    assert [settings[t]["performance_metric"]["output"] for t in ("thresholding", "binning")] == ["MSE", "MSE"]
    assert settings["diagnose"]["bins"]["output"] == 5 and settings["binning"]["favorable_label"]["output"] == 1
    assert main_children(p)[0].children == ["No related model is registered"]
    p.dataset_select.fire_event("change", classification)
    assert [m.name for m in p.models] == ["tree-c"] and settings["diagnose"]["metric"]["output"] == "AIR"


@pytest.mark.parametrize("position, test", [(3, "diagnose_fairness"), (4, "diagnose_mitigate_unfair_thresholding"),
                                            (5, "diagnose_mitigate_unfair_binning")])
def test_a_revisit_reruns_only_after_a_group_change(panel, drawn, position, test):
    add_group(panel, "origin")
    add_group(panel, "grade", 1, 2)
    panel.param_dict["binning"]["binning_method"]["output"] = "Uniform"  # no boosted binning fit
    calls = counting(panel, test)
    open_tab(panel, position)
    open_tab(panel, 0)
    open_tab(panel, position)
    assert len(calls) == 1
    delete(rows(panel)[1])
    open_tab(panel, position)
    assert len(calls) == 2 and list(calls[-1]["group_config"]) == ["origin"]
    assert main_children(panel) == panel.switch_dict[list(panel.switch_dict)[position]]["output_area"]


def test_the_tab_handler_waits_for_the_work_lock(panel, drawn):
    import threading

    from vistrel.render.local_server.base import LocalServer
    add_group(panel, "origin")
    finished = []
    with LocalServer.work_lock:  # a chart call-back of another panel at work
        worker = threading.Thread(target=lambda: (open_tab(panel, 1), finished.append(time.monotonic())))
        worker.start()
        time.sleep(0.3)
        released = time.monotonic()
    worker.join(30)
    assert finished and finished[0] > released
    assert panel.switch_dict["metrics"]["latest_result"] is not None


def test_a_workspace_without_protected_data_shows_its_alert(workspace_store, noisy_classification, drawn):
    exp = Experiment("fair-none-" + uuid.uuid4().hex[:8])
    exp.data_load(noisy_classification("fair-none-" + exp.name, seed=3, rows=ROWS))
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    zoo.add_model(QvDecisionTreeClassifier(max_depth=2), name="tree")
    zoo.train("tree")
    exp.register_model("tree", modelzoo=zoo)
    p = FairnessPanel(exp)
    p.show_panel()
    shown = [w.children[0] for w in p.whole_panel.children[1].children[0].children if type(w).__name__ == "Alert"]
    assert "No related protected dataset is registered" in shown
