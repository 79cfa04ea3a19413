"""The weakness slicing panel on a real workspace (temporary tracking store)
with three registered trees: construction, the selectors and their
handlers, the diagnosis table and chart, the refusal of "train" with
"Overfit", a bad setting's error shown in the panel, and the loading alerts. Output areas record what is shown in
them; charts are recorded instead of rendered."""
import time
import uuid

import ipywidgets
import numpy as np
import pandas as pd
import pytest

import quorvel.dashboard.utils.weakness_slicing as ws_module
from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models import QvDecisionTreeRegressor
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

MODELS = ["deep-tree", "m2", "m3"]


def split_data(name, rows=80, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.uniform(0, 20, size=rows), "b": rng.normal(size=rows)})
    frame["y"] = frame.a * 0.3 + frame.b + rng.normal(size=rows) * 0.1
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    return ds


@pytest.fixture(scope="module")
def workspace(workspace_store):
    """A split regression set with three trees registered; registered
    before it, a split set with no model."""
    exp = Experiment("weak-" + uuid.uuid4().hex[:8])
    bare = split_data("bare-" + exp.name, seed=1)
    bare.register(name=bare.name)
    time.sleep(1.1)  # registration times are kept to the second
    exp.data_load(split_data("reg-" + exp.name))
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", bare.name)
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    for depth, name in enumerate(MODELS, start=1):
        zoo.add_model(QvDecisionTreeRegressor(max_depth=depth), name=name)
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    return exp


class Area(ipywidgets.Output):
    """An output area that keeps the widgets shown in it."""
    current = []

    def __init__(self, **kw):
        super().__init__(**kw)
        self.shown = []

    def __enter__(self):
        Area.current.append(self)

    def __exit__(self, *exc):
        Area.current.pop()


@pytest.fixture
def areas(monkeypatch, quiet_panels):
    import IPython.display as shell
    monkeypatch.setattr(ipywidgets, "Output", Area)
    monkeypatch.setattr(shell, "display", lambda w, **kw: Area.current[-1].shown.append(w))
    monkeypatch.setattr(shell, "clear_output", lambda wait=False: Area.current[-1].shown.clear())
    return quiet_panels  # the drawn chart documents


@pytest.fixture
def panel(workspace, areas):
    workspace.ds.load_registered_data("reg-" + workspace.name)
    return WeaknessSlicingPanel(workspace)


def alert_texts(widgets):
    return [w.children[0] for w in widgets if type(w).__name__ == "Alert"]


def test_construction(panel):
    assert panel.target_model_select.items == MODELS and panel.target_model_select.v_model == "deep-tree"
    assert panel.target_model_select.label == "Select Target Model"
    assert panel.model_select.label == "Select Comparison Models"
    assert panel.model_select.items == ["m2", "m3"] and panel.model_select.v_models == []
    assert panel.target_model.name == "deep-tree" and panel.compared_model == []
    assert panel.segmented_analysis.model is panel.target_model
    assert panel.data_select.v_model == "test" and "main" not in panel.data_select.items
    spec = panel.param_dict["diagnose"]
    assert list(spec) == ["weakness_type", "slice_method", "n_bins", "metric", "random_state"]
    assert spec["metric"]["info"] is REGRESSION_METRICS and spec["metric"]["output"] == "MSE"
    assert (spec["n_bins"]["default"], spec["n_bins"]["output"]) == ("5", 5)
    assert (spec["random_state"]["default"], spec["random_state"]["output"]) == ("0", 0)
    record = panel.switch_dict["diagnose"]
    assert (record["display_name"], record["latest_result"], record["output_area"]) == ("Weakness", None, [])
    assert panel.diagnose_out.shown == [] and not hasattr(panel, "data_grid")


def test_diagnosis_table_chart_and_row_clicks(panel, areas):
    widget = panel.show_panel()
    assert widget is panel.whole_panel
    grid = panel.data_grid
    table = panel.segmented_analysis.result.table
    assert grid.headers == list(table.columns) and len(grid.desserts) == min(10, len(table))
    assert grid.desserts[0] == list(table.round(4).iloc[0])
    assert panel.diagnose_out.shown == [grid]
    latest = panel.switch_dict["diagnose"]["latest_result"]
    assert latest.key == "diagnose_slicing_accuracy" and areas[-1] is latest.options
    assert latest.options["figsize"]["width"] == "99%"  # outside the hosted service
    grid.vue_click_row(2)
    assert grid.selected_idx == 2
    chosen = panel.switch_dict["diagnose"]["latest_result"]
    label = str(table.iloc[2]["Segment"])
    counts = chosen.options["series"][1]
    assert counts["data"][counts["x_value"].index(label)]["itemStyle"]["color"] == "#ff7f0e"
    # a settings change reruns the diagnosis with its value; ten rows of a longer table
    panel._update_panel_general("n_bins", "8")
    table = panel.segmented_analysis.result.table
    assert panel.segmented_analysis.bins == 8 and panel.data_grid is not grid
    assert len(table) > 10 and panel.data_grid.desserts == table.round(4).head(10).values.tolist()
    assert panel.data_grid.selected_idx == 0


def test_the_launcher_shows_the_panel(workspace, areas):
    workspace.ds.load_registered_data("reg-" + workspace.name)
    shown = workspace.test_weakness()
    assert type(shown).__name__ == "Card" and len(areas) == 1


def test_comparison_and_target_changes(panel, areas):
    panel.show_panel()
    panel.model_select.v_models = ["m2", "deep-tree"]
    panel.model_select.vue_change_func(["m2", "deep-tree"])
    assert [m.name for m in panel.compared_model] == ["m2"]  # the target is left out
    assert panel.switch_dict["diagnose"]["latest_result"].key == "compare_slicing_accuracy"
    runner = panel.segmented_analysis
    panel.target_model_select.v_model = "m3"
    panel.target_model_select.fire_event("change", "m3")
    assert panel.target_model.name == "m3" and panel.segmented_analysis is not runner
    assert panel.model_select.items == ["deep-tree", "m2"] and panel.model_select.v_models == []
    assert panel.compared_model == []
    assert panel.switch_dict["diagnose"]["latest_result"].key == "diagnose_slicing_accuracy"


def test_train_with_overfit_is_refused(panel, areas):
    panel.show_panel()
    earlier = panel.switch_dict["diagnose"]["latest_result"]
    grid = panel.data_grid
    panel._update_panel_general("weakness_type", "Overfit")  # on "test": runs
    assert panel.segmented_analysis.metric == "overfit"
    grid = panel.data_grid
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert alert_texts(panel.diagnose_out.shown) == ['Overfit does not support data "train"']
    assert panel.diagnose_out2.shown == [] and panel.data_grid is grid
    assert panel.switch_dict["diagnose"]["latest_result"] is not earlier  # the overfit run's chart stays
    panel._update_panel_general("weakness_type", "Performance")  # "train" with another type runs
    assert panel.diagnose_out.shown == [panel.data_grid] and panel.segmented_analysis.dataset_ == "train"


def test_refusal_before_any_table_keeps_its_alert(panel, areas):
    panel.show_panel()
    del panel.data_grid
    panel.data_select.v_model = "train"
    panel._update_panel_general("weakness_type", "Overfit")
    panel.switch_tab_general(0)
    assert alert_texts(panel.diagnose_out.shown) == ['Overfit does not support data "train"']


def test_a_data_set_without_models_shows_the_alert(panel, workspace, areas):
    panel.show_panel()
    panel._update_panel_general("n_bins", "4")
    panel.dataset_select.fire_event("change", "Processed")
    assert panel.ds.name == "bare-" + workspace.name
    assert panel.target_model_select.items == [] and panel.target_model_select.v_model is None
    assert panel.model_select.items == [] and panel.model_select.v_models == []
    assert not hasattr(panel, "target_model") and not hasattr(panel, "segmented_analysis")
    content = panel.whole_panel.children[1].children[0]
    assert alert_texts(content.children) == ["No related model is registered"]
    assert panel.param_dict["diagnose"]["n_bins"]["output"] == 5  # back to the defaults
    # back to the set with models: first as target, second and third compared
    panel.dataset_select.fire_event("change", "Raw")
    assert panel.target_model.name == "deep-tree" and panel.model_select.items == MODELS
    assert panel.model_select.v_models == ["m2", "m3"]
    assert [m.name for m in panel.compared_model] == ["m2", "m3"]
    assert panel.switch_dict["diagnose"]["latest_result"].key == "compare_slicing_accuracy"


def test_bad_arguments(workspace, areas):
    with pytest.raises(TypeError, match="data_select_disable takes True or False"):
        WeaknessSlicingPanel(workspace, data_select_disable="yes")
    with pytest.raises(TypeError, match="param_dict takes a settings dict"):
        WeaknessSlicingPanel(workspace, param_dict=[1])


@pytest.mark.parametrize("key, value, message", [
    ("n_bins", "0", "Max Num of Bins: 0 is not taken; enter a whole number from 1 to 100 in the settings."),
    # bounds the slicing itself would take are still the field's: stated, so enforced
    ("n_bins", "101", "Max Num of Bins: 101 is not taken; enter a whole number from 1 to 100 in the settings."),
    ("random_state", "-3", "Random State: -3 is not taken; enter a whole number from 0 to 10000 in the settings."),
    ("n_bins", "", "Max Num of Bins: '' is not a whole number; enter a whole number in the settings."),  # cleared
    ("n_bins", "x", "Max Num of Bins: 'x' is not a whole number"),
])
def test_a_bad_setting_shows_its_error_in_the_panel(panel, areas, key, value, message):
    panel.show_panel()
    grid, latest = panel.data_grid, panel.switch_dict["diagnose"]["latest_result"]
    field = panel.param_widgets_dict["diagnose"][key]
    field.vue_change_func(value)  # the field's change, as the front end sends it: nothing is raised
    content = panel.whole_panel.children[1].children[0]
    error, = content.children  # no running card, and neither the table nor the chart of the earlier run
    assert alert_texts([error]) and message in error.children[0] and error.type == "error"
    assert panel.data_grid is grid and panel.switch_dict["diagnose"]["latest_result"] is latest
    field.vue_change_func("4")
    assert content.children == panel.switch_dict["diagnose"]["output_area"]
    assert panel.data_grid is not grid and panel.param_dict["diagnose"][key]["output"] == 4


def test_a_workspace_without_split_data_shows_its_alerts(workspace_store, areas):
    exp = Experiment("weak-unsplit-" + uuid.uuid4().hex[:8])
    unsplit = LocalDataSet(name="unsplit-" + exp.name)
    unsplit.load_dataframe(split_data("x").raw_data)
    exp.data_load(unsplit)
    p = WeaknessSlicingPanel(exp)
    assert p.dataset_list == [] and p.model_list == [] and p.target_model_select.v_model is None
    assert not hasattr(p, "target_model") and not hasattr(p, "segmented_analysis")
    p.show_panel()
    content = p.whole_panel.children[1].children[0]
    assert alert_texts(content.children) == ["No splitted data is registered", "No related model is registered"]
    assert p.switch_dict["diagnose"]["latest_result"] is None and areas == []
