"""The model test and model compare panels on a real workspace (temporary
tracking store) with registered decision trees: settings by task and after
a data-set change, the exact coverage and noise-level arguments, the linked
distance charts and what registration stores, a bad setting's error shown
in place of the tab's charts, the model selection of the
compare panel and its alerts."""
import json
import time
import urllib.request
import uuid

import pytest

from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.compare_panel import ModelComparePanel
from quorvel.dashboard.panels.test_panel import ModelTestPanel
from quorvel.models import QvDecisionTreeClassifier, QvDecisionTreeRegressor
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from vistrel.render.local_server.utils import update_resource


def register_trees(exp, ds, depths, classification=False):
    zoo = LocalModelZoo(dataset=ds, experiment_name=f"{ds.name}:{exp.name}")
    cls = QvDecisionTreeClassifier if classification else QvDecisionTreeRegressor
    for i, depth in enumerate(depths):
        name = f"tree-{i}"
        zoo.add_model(cls(max_depth=depth), name=name)
        zoo.train(name)
        zoo.register(name)


@pytest.fixture(scope="module")
def ws(workspace_store, split_data):
    """A workspace with a classification set (processed, one tree) and a
    newer regression set (raw, five trees named "tree-0" to "tree-4")."""
    exp = Experiment("mt-" + uuid.uuid4().hex[:8])
    other = split_data("cls-" + exp.name, rows=300, classification=True)
    other.register(name=other.name)
    register_trees(exp, other, [2], classification=True)
    time.sleep(1.1)  # registration times are kept to the second
    exp.data_load(split_data("reg-" + exp.name, rows=300))  # the newest: the panels load it first
    register_trees(exp, exp.ds, [1, 2, 3, 4, 5])
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", other.name)
    return exp


@pytest.fixture(scope="module")
def drawn():
    """Module-wide: the panel base's screen (1000 x 800), style sheet and
    displays stand still, charts handed to vistrel_plot are recorded, and
    the suite's boosters run on one thread (a team per fit only waits on
    a shared machine)."""
    import vistrel
    from threadpoolctl import threadpool_limits

    from quorvel.dashboard.panels import base

    charts = []
    with pytest.MonkeyPatch.context() as mp, threadpool_limits(limits=1):
        mp.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
        mp.setattr(base, "apply_css", lambda: None)
        mp.setattr(base, "display", lambda obj: None)
        mp.setattr(vistrel, "vistrel_plot", lambda options, **kw: charts.append(options))
        yield charts


def shown(panel_class, ws, **kwargs):
    ws.ds.load_registered_data("reg-" + ws.name)
    p = panel_class(ws, **kwargs)
    p.show_panel()
    return p


@pytest.fixture(scope="module")
def test_panel(ws, drawn):
    """One test panel for the tests that change only settings."""
    return shown(ModelTestPanel, ws)


def settings(p, tab):
    return p.param_dict[tab]


def test_the_test_panel_opens_on_the_first_model_and_test_split(test_panel):
    p = test_panel
    assert p.data_select.v_model == "test" and p.target_model_select.v_model == p.model_list[0]
    assert p.target_model.name == p.model_list[0]  # the version is cut off
    assert list(p.switch_dict) == ["performance", "reliability", "robustness", "resilience"]
    assert all(r["latest_result"] is not None for r in p.switch_dict.values())
    perf = p.switch_dict["performance"]["latest_result"]
    assert perf.key == "diagnose_residual" and list(perf.table.columns) == ["index", "MSE", "MAE", "R2"]
    # the residual chart starts on the target column
    assert settings(p, "performance")["residual_feature"]["output"] == "y" and perf.inputs["features"] == "y"
    assert p.performance_table.headers == ["", "MSE", "MAE", "R2"]
    assert [r[0] for r in p.performance_table.desserts] == ["train", "test", "GAP"]
    assert all(round(x, 6) == x for r in p.performance_table.desserts for x in r[1:])
    for tab in ("reliability", "robustness", "resilience"):
        stored = p.switch_dict[tab]["latest_result"]
        assert list(stored.options) == ["summary", "distance", "distribution_shift"]
        assert getattr(p, tab + "_event_id") == stored.options["distance"]["event"]["event_id"]


@pytest.mark.parametrize("coverage, alpha", [(0.9, 0.1), (0.7, 0.3), (0.8, 0.2), (1.0, 0.0), (0.0, 1.0)])
def test_coverage_becomes_the_exact_miscoverage(test_panel, coverage, alpha):
    p = test_panel
    before = p.reliability_event_id
    settings(p, "reliability")["alpha"]["output"] = coverage
    try:
        if alpha in (0.0, 1.0):  # the suite takes 0 < alpha < 1 and names the value it got
            with pytest.raises(ValueError, match=f"alpha is {alpha!r};"):
                p._update_reliability()
            assert p.reliability_event_id == before
            return
        p._update_reliability()
    finally:
        settings(p, "reliability")["alpha"]["output"] = 0.9
    stored = p.switch_dict["reliability"]["latest_result"]
    assert repr(stored.inputs["alpha"]) == repr(alpha)
    assert p.reliability_event_id != before


def test_noise_levels_are_exact_multiples(test_panel):
    p = test_panel
    settings(p, "robustness")["noise_levels"]["output"] = 0.3
    p._update_robustness()
    stored = p.switch_dict["robustness"]["latest_result"]
    assert list(stored.inputs["noise_levels"]) == [0.3, 0.6, 0.9, 1.2] == list(stored.value)


@pytest.mark.parametrize("half_width, shown_width", [("99%", "99%"), (640, 640)])
def test_chart_sizes_follow_the_two_column_width(test_panel, monkeypatch, half_width, shown_width):
    p = test_panel
    monkeypatch.setattr(p, "flex_width", lambda cols=1: half_width if cols == 2 else "99%", raising=False)
    p._update_robustness()
    options = p.switch_dict["robustness"]["latest_result"].options
    height = p.flex_height(cols=2, rows=2)
    assert options["distance"]["figsize"]["width"] == shown_width
    assert options["distribution_shift"]["figsize"] == {"height": height, "width": half_width}
    assert options["distribution_shift"]["link_id"].startswith("distribution_shift")
    assert options["distribution_shift"]["style"]["overflow"] == "hidden"
    assert options["summary"]["figsize"] == {"height": height, "width": "99%"}


def test_register_stores_the_clicked_feature_density(test_panel, ws, monkeypatch):
    p = test_panel
    stored = {}
    monkeypatch.setattr(ws, "register_testsuite", lambda name, test_result: stored.__setitem__(name, test_result))
    first_shown = p.switch_dict["robustness"]["latest_result"].options["distribution_shift"]
    update_resource(p.reliability_event_id, {"selected": "b"})
    p.register_test()
    assert set(stored) == {"Performance-Result", "Reliability-Result", "Robustness-Result", "Resilience-Result"}
    reliability = stored["Reliability-Result"]
    assert reliability.inputs["feature"] == "b"
    assert reliability.options["distribution_shift"] is p.reliability_dist_shift.options_all["density"]["b"]
    robustness = stored["Robustness-Result"]
    assert "feature" not in robustness.inputs and robustness.options["distribution_shift"] == first_shown


def test_a_click_relayed_by_the_chart_server_is_what_registration_stores(test_panel, ws, monkeypatch):
    import vistrel
    from vistrel.render.renderer import connect_server
    from vistrel.render.utils import vistrel_plot

    p = test_panel
    monkeypatch.setattr(vistrel, "vistrel_plot", vistrel_plot)  # the click answers with the real page
    server = connect_server()
    body = json.dumps({"event_id": p.resilience_event_id, "js_func_input": {"selected": "c"}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{server.port}/function/js_call_python_function", data=body,
                                     headers={"Content-Type": "application/json", "X-Vistrel-Key": server.server_key},
                                     method="POST")
    with urllib.request.urlopen(request, timeout=20) as answer:
        reply = json.loads(answer.read())
    placeholder = p.switch_dict["resilience"]["latest_result"].options["distribution_shift"]["link_id"]
    assert reply["link_id"] == placeholder and "<html" in reply["html"].lower()
    stored = {}
    monkeypatch.setattr(ws, "register_testsuite", lambda name, test_result: stored.__setitem__(name, test_result))
    p.register_test()
    resilience = stored["Resilience-Result"]
    assert resilience.inputs["feature"] == "c"
    assert resilience.options["distribution_shift"]["legend"]["data"] == ["Worst", "Base"]
    assert p.switch_dict["resilience"]["latest_result"] is resilience


def test_an_unknown_data_set_is_refused_by_name(ws, drawn):
    p = shown(ModelComparePanel, ws)
    with pytest.raises(ValueError, match="no-such-set"):
        p.dataset_select.fire_event("change", "no-such-set")


def test_an_error_of_a_test_propagates_and_keeps_the_result(test_panel):
    p = test_panel
    before, event_id = p.switch_dict["resilience"]["latest_result"], p.resilience_event_id
    settings(p, "resilience")["metric"]["output"] = "NoSuchMetric"
    try:
        with pytest.raises(ValueError, match="metric"):
            p._update_resilience()
    finally:
        settings(p, "resilience")["metric"]["output"] = "MSE"
    assert p.switch_dict["resilience"]["latest_result"] is before and p.resilience_event_id == event_id


TABS = ["performance", "reliability", "robustness", "resilience"]


@pytest.mark.parametrize("tab, key, value, good, message", [
    ("robustness", "noise_levels", -1, "0.1", "Noise Level: -1.0 is not taken; enter a number from 0.0 to 10.0 in the "
                                              "settings."),
    ("robustness", "noise_levels", "", "0.1", "Noise Level: '' is not a number; enter a number in the settings."),
    ("robustness", "random_state", "abc", "0", "Random State: 'abc' is not a whole number"),
    # a share strictly between 0 and 1: the field's ends are refused too
    ("robustness", "threshold", 0, "0.1",
     "Worst Ratio: 0.0 is not taken; enter a number above 0.0 and below 1.0 in the settings."),
    ("reliability", "threshold", 1, "0.1", "Worst Ratio: 1.0 is not taken; enter a number above 0.0 and below 1.0"),
    ("reliability", "threshold", 2, "0.1", "Worst Ratio: 2.0 is not taken; enter a number above 0.0 and below 1.0"),
])
def test_a_bad_setting_shows_its_error_in_the_panel(test_panel, tab, key, value, good, message):
    p = test_panel
    index = TABS.index(tab)
    p.selected_item.v_model = index
    p.switch_tab_general(index)
    before, event_id = p.switch_dict[tab]["latest_result"], getattr(p, tab + "_event_id")
    widget = p.param_widgets_dict[tab][key]
    try:
        widget.vue_change_func(value)  # the settings field's change, as the front end sends it
        error, = main_area(p)  # in place of the tab's charts, not beside them
        assert type(error).__name__ == "Alert" and error.type == "error" and message in error.children[0]
        assert p.switch_dict[tab]["latest_result"] is before and getattr(p, tab + "_event_id") == event_id
    finally:
        widget.vue_change_func(good)
    assert main_area(p) == p.switch_dict[tab]["output_area"]
    assert p.switch_dict[tab]["latest_result"] is not before


def test_settings_by_task_and_after_a_data_set_change(ws, drawn):
    p = shown(ModelTestPanel, ws)
    assert settings(p, "performance")["metric"]["info"] == list(REGRESSION_METRICS)
    assert settings(p, "performance")["metric"]["output"] == "MSE"
    assert settings(p, "reliability")["alpha"]["disabled"] is False
    assert settings(p, "performance")["residual_feature"]["info"] == ["y", "a", "b", "c"]
    assert settings(p, "resilience")["alpha"]["info"] == [f"0.{i}" for i in range(1, 10)]
    settings(p, "robustness")["noise_levels"]["output"] = 0.5
    p.dataset_select.fire_event("change", "Processed")
    assert p.ds.name == "cls-" + ws.name and p.ds.task_type == "Classification"
    for tab in ("performance", "robustness", "resilience"):
        assert settings(p, tab)["metric"]["info"] == list(CLASSIFICATION_METRICS)
        assert settings(p, tab)["metric"]["output"] == "AUC"
    assert settings(p, "reliability")["alpha"]["disabled"] is True
    assert settings(p, "robustness")["noise_levels"]["output"] == 0.1
    assert settings(p, "robustness")["perturb_features"]["info"] == ["All Features", "a", "b", "c"]
    assert p.target_model_select.items == ["tree-0"] and p.data_select.v_model == "test"
    assert settings(p, "performance")["residual_feature"]["output"] == "y"
    assert p.switch_dict["robustness"]["latest_result"].inputs["metric"] == "AUC"


# ---- the compare panel ----

@pytest.fixture
def compare_panel(ws, drawn):
    return shown(ModelComparePanel, ws)


def main_area(p):
    return p.whole_panel.children[1].children[0].children


def test_the_compare_panel_compares_the_first_three_models(compare_panel):
    p = compare_panel
    assert p.model_select.v_models == ["tree-0", "tree-1", "tree-2"] and len(p.model_list) == 5
    assert [m.name for m in p.models] == ["tree-0", "tree-1", "tree-2"]
    perf = p.switch_dict["performance"]["latest_result"]
    assert set(perf.value) == {"tree-0", "tree-1", "tree-2"}
    assert perf.options["MSE"]["figsize"] == {"height": p.flex_height(), "width": p.flex_width()}
    rel = p.switch_dict["reliability"]["latest_result"].options
    assert rel["width"]["legend"]["show"] is False and rel["coverage"]["xAxis"][0]["axisLabel"]["rotate"] == 45
    assert list(p.switch_dict["robustness"]["latest_result"].inputs["noise_levels"]) == [0.1, 0.2, 0.3, 0.4]


def test_a_metric_change_draws_from_the_same_result(compare_panel, drawn):
    p = compare_panel
    before = p.switch_dict["performance"]["latest_result"]
    settings(p, "performance")["metric"]["output"] = "MAE"
    p._update_performance()
    assert p.switch_dict["performance"]["latest_result"] is before
    assert drawn[-1] is before.options["MAE"]


def test_model_selection_one_model_and_none(compare_panel):
    p = compare_panel
    p.model_select.vue_change_func(["tree-4"])
    assert set(p.switch_dict["performance"]["latest_result"].value) == {"tree-4"}
    suite = p.ts
    p.model_select.vue_change_func([])
    assert [a.children[0] for a in main_area(p)] == ["No model is selected"]
    assert p.ts is suite and p.models == []


def test_unknown_model_name_is_refused(compare_panel):
    with pytest.raises(ValueError, match="no-such"):
        compare_panel.model_select.vue_change_func(["no-such"])
