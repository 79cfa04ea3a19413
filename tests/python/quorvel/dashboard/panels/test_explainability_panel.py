"""The explainability panel on a real workspace (temporary tracking store)
with a decision tree, a logistic regression registered under a name holding
"-" and a three-expert mixture: the tables it hands the framework, each
tab's requests, layout and stored result (with a recording view where exact
arguments matter, with the real view otherwise), the expert index, the
defaults a model load fixes, Register after a click, and bad input."""
import uuid

import pytest

import quorvel.dashboard.panels.explainability_panel as ep
from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.explainability_panel import ExplainabilityPanel
from quorvel.models import QvDecisionTreeClassifier, QvLogisticRegression, QvMoEClassifier
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.utils.results import ValidationResult
from vistrel.render.local_server.utils import add_share_data, get_resource

INHERENT, POST_HOC = "Inherent Interpretability", "Post-hoc Explainability"


pytestmark = pytest.mark.usefixtures("still_screen")


@pytest.fixture
def drawn(monkeypatch):
    """What the panel draws and displays, in order; placeholders recorded."""
    shown = {"charts": [], "texts": [], "figures": []}

    class Placeholder:
        def __init__(self, **kw):
            shown["figures"].append(kw)

        def show(self):
            pass

    monkeypatch.setattr(ep, "vistrel_plot", shown["charts"].append)
    monkeypatch.setattr(ep, "display", shown["texts"].append)
    monkeypatch.setattr(ep, "clear_output", lambda: None)
    monkeypatch.setattr(ep, "Figure", Placeholder)
    return shown


@pytest.fixture(scope="module")
def ws(workspace_store, noisy_classification):
    exp = Experiment("expl-" + uuid.uuid4().hex[:8])
    exp.data_load(noisy_classification("expl-" + exp.name, seed=3))
    zoo = LocalModelZoo(dataset=exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    for name, model in (("lr-one", QvLogisticRegression()), ("tree", QvDecisionTreeClassifier(max_depth=2)),
                        ("moe", QvMoEClassifier(n_clusters=3, max_depth=1))):
        zoo.add_model(model, name=name)
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    return exp


class RecordingView:
    """Stands in for the Explainability view: records each request with its
    keyword arguments and returns small documents (the importance chart
    highlights its last bar "c" and has an event record in the store)."""

    calls = []
    fail = {}

    def __init__(self, ts, model_name=""):
        self.ts, self.model_name = ts, model_name

    def _record(self, name, kw):
        RecordingView.calls.append((name, kw))
        if name in RecordingView.fail:
            raise RecordingView.fail[name]

    def _importance(self, name, kw):
        self._record(name, kw)
        event_id = str(len(RecordingView.calls)) + uuid.uuid4().hex
        add_share_data(event_id, {"link_id": kw["link_id"]})
        doc = {"series": [{"x_value": ["a", "b", "c"],
                           "data": [{"value": 1}, {"value": 2}, {"value": 3, "itemStyle": {"color": "#ff7f0e"}}]}],
               "event": {"event_id": event_id, "link_id": kw["link_id"]}}
        return ValidationResult(key=name, options=doc)

    def _chart(self, name, kw, options=True):
        self._record(name, kw)
        return ValidationResult(key=name, options={"name": name, "chart_id": kw.get("chart_id"),
                                                   "link_id": kw.get("chart_id")} if options else None)

    def interpret_global_fi(self, **kw):
        return self._importance("interpret_global_fi", kw)

    def explain_global_fi(self, **kw):
        return self._importance("explain_global_fi", kw)

    def interpret_global_effect(self, **kw):
        return self._chart("interpret_global_effect", kw, options="no_effect" not in RecordingView.fail)

    def explain_gloabl_effect(self, **kw):
        return self._chart("explain_gloabl_effect", kw)

    def interpret_local_fi(self, **kw):
        return self._chart("interpret_local_fi", kw)

    def interpret_local_ei(self, **kw):
        if "no_ei" in RecordingView.fail:
            self._record("interpret_local_ei", kw)
            return None
        return self._chart("interpret_local_ei", kw)

    def explain_local_lime(self, **kw):
        return self._chart("explain_local_lime", kw)

    def explain_local_shap(self, **kw):
        return self._chart("explain_local_shap", kw)


@pytest.fixture
def recording(monkeypatch):
    RecordingView.calls, RecordingView.fail = [], {}
    monkeypatch.setattr(ep, "Explainability", RecordingView)
    return RecordingView


def choose_model(p, name):
    p.model_select.v_model = name
    ep._connect_model(p, None, None, name)


def calls_of(view, name):
    return [kw for n, kw in view.calls if n == name]


def set_output(p, tab, key, value):
    p.param_dict[tab][key]["output"] = value


def two_column(p):
    return (p.flex_width(cols=2), p.flex_height(cols=2))


# ---- frame ----

def test_tables_are_fresh_per_panel_and_a_given_table_is_used(ws, drawn, recording):
    p, q = ExplainabilityPanel(ws), ExplainabilityPanel(ws)
    assert p.param_dict == q.param_dict and p.param_dict["local"]["method"] is not q.param_dict["local"]["method"]
    assert p.param_dict["global"]["method"]["output"] == INHERENT
    assert p.param_dict["local"]["sample_idx"]["output"] == 0 and p.data_select.v_model == "test"
    assert list(p.switch_dict) == ["global", "local"]
    assert [p.switch_dict[k]["display_name"] for k in p.switch_dict] == ["Global", "Local"]
    assert p.event_id is None and p.model.name == "lr-one"  # only the version is cut off
    own = {"global": {"method": {"default": POST_HOC, "type": str, "info": [INHERENT, POST_HOC], "label": "M"}},
           "local": {"method": {"default": POST_HOC, "type": str, "info": [INHERENT, POST_HOC], "label": "M"},
                     "sample_idx": {"default": "4", "type": int, "info": {"step": 1, "min": 0, "max": 9},
                                    "label": "S"}}}
    r = ExplainabilityPanel(ws, param_dict=own)
    assert r.param_dict is own


def test_the_launcher_shows_the_global_tab_and_computes_both(ws, drawn, recording):
    whole = ws.test_explainability()
    assert whole is not None
    assert [n for n, _ in recording.calls] == ["interpret_local_fi", "interpret_local_ei", "interpret_global_fi",
                                               "interpret_global_effect"]


def test_bad_input_is_refused_with_the_argument_named(ws, drawn, recording):
    with pytest.raises(TypeError, match="data_select_disable"):
        ExplainabilityPanel(ws, data_select_disable="yes")
    with pytest.raises(TypeError, match="param_dict"):
        ExplainabilityPanel(ws, param_dict=[1])
    p = ExplainabilityPanel(ws)
    p.show_panel()
    with pytest.raises(ValueError, match="'nope' is not a model registered"):
        ep._connect_model(p, None, None, "nope")
    with pytest.raises(TypeError, match="one registered model name"):
        ep._connect_model(p, None, None, ["lr-one"])
    assert p.model.name == "lr-one"


def test_a_data_set_without_models_shows_the_alert(workspace_store, noisy_classification, drawn, recording):
    exp = Experiment("expl-bare-" + uuid.uuid4().hex[:8])
    exp.data_load(noisy_classification("expl-bare-" + exp.name, seed=3))
    p = ExplainabilityPanel(exp)
    p.show_panel()
    alerts = p.whole_panel.children[1].children[0].children
    assert [a.children for a in alerts] == [["No related model is registered"]]
    ep._connect_data(p, None, None, "train")
    assert [a.children for a in p.whole_panel.children[1].children[0].children] == [["No related model is registered"]]
    assert recording.calls == []


# ---- global tab ----

@pytest.mark.parametrize("method, importance, effect, prefix", [
    (INHERENT, "interpret_global_fi", "interpret_global_effect", "interpret_effect"),
    (POST_HOC, "explain_global_fi", "explain_gloabl_effect", "explain_effect"),
])
def test_global_run_requests_draws_and_stores(ws, drawn, recording, method, importance, effect, prefix):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    set_output(p, "global", "method", method)
    recording.calls.clear()
    drawn["charts"].clear()
    p._update_global()
    width, height = two_column(p)
    [fi] = calls_of(recording, importance)
    [ef] = calls_of(recording, effect)
    chart_id = fi["link_id"]
    assert chart_id.startswith(prefix) and float(chart_id[len(prefix):]) > 0
    if method == INHERENT:
        assert fi == {"link_id": chart_id, "dataset": "test", "model_idx": 0, "figsize": (height, height)}
        assert ef == {"chart_id": chart_id, "model_idx": 0, "dataset": "test", "defalut_feature": "c",
                      "figsize": (width, height)}
    else:
        assert fi == {"link_id": chart_id, "dataset": "test", "figsize": (width, height)}
        assert ef == {"default_feature": "c", "chart_id": chart_id, "dataset": "test", "figsize": (width, height)}
    # on the page: the effect chart in its placeholder, the highlighted importance chart
    placeholder_width = width if isinstance(width, str) else width / 100
    assert drawn["figures"][-1] == {"chart_id": chart_id, "figsize": (placeholder_width, height / 100)}
    effect_doc, importance_doc = drawn["charts"]
    assert effect_doc["link_id"] == chart_id and importance_doc["series"][0]["data"][2]["itemStyle"]["color"] == "#ff7f0e"
    assert len(p.global_output_widgets.children) == 2
    assert p.event_id == importance_doc["event"]["event_id"]
    stored = p.switch_dict["global"]["latest_result"]
    assert (stored.key, stored.data, stored.model) == ("explain_global", ws.ds.name, "lr-one")
    assert stored.inputs == {"dataset": "test", "feature": "c"}
    assert stored.options["result1"]["series"][0]["data"][2]["itemStyle"]["color"] == "#1f77b4"
    assert stored.options["result2"]["chart_id"] is None and stored.options["result2"]["link_id"] is None
    # a second run makes a new chart id and event record
    first_event = p.event_id
    p._update_global()
    assert p.event_id != first_event and calls_of(recording, importance)[-1]["link_id"] != chart_id


def test_a_tab_is_built_once_per_initialisation(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    before = len(recording.calls)
    ep._switch_btn(p, None, None, 1)
    ep._switch_btn(p, None, None, 0)
    ep._switch_btn(p, None, None, 1)
    assert len(recording.calls) == before
    p.data_select.v_model = "train"
    ep._connect_data(p, None, None, "train")
    assert len(recording.calls) == before * 2
    assert {kw["dataset"] for _, kw in recording.calls[before:]} == {"train"}


def test_failing_inherent_requests_show_an_alert_and_keep_the_result(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    kept_global = p.switch_dict["global"]["latest_result"]
    kept_local = p.switch_dict["local"]["latest_result"]
    kept_event = p.event_id
    recording.fail.update(interpret_global_fi=ValueError("Model does not support this function"),
                          interpret_local_ei=RuntimeError("no local effect"))
    p._update_global()
    p._update_local()
    for row, message in ((p.global_output_widgets, "Model does not support this function"),
                         (p.local_output_widgets, "no local effect")):
        [col] = row.children
        [alert] = col.children
        assert (alert.children, alert.type, col.class_) == ([message], "error", "d-flex pt-2 pb-0")
    assert p.switch_dict["global"]["latest_result"] is kept_global and p.event_id == kept_event
    assert p.switch_dict["local"]["latest_result"] is kept_local


def test_failing_post_hoc_requests_reach_the_caller(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    set_output(p, "local", "method", POST_HOC)
    kept = p.switch_dict["local"]["latest_result"]
    cards = list(p.local_output_widgets.children)
    recording.fail["explain_local_shap"] = RuntimeError("shap failed")
    with pytest.raises(RuntimeError, match="shap failed"):
        p._update_local()
    assert p.switch_dict["local"]["latest_result"] is kept and list(p.local_output_widgets.children) == cards


def test_an_effect_without_chart_shows_the_message(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    recording.fail["no_effect"] = True
    p.show_panel()
    assert "No llm for this feature" in drawn["texts"]
    assert p.switch_dict["global"]["latest_result"].options["result2"] is None


# ---- local tab ----

@pytest.mark.parametrize("method, first, second", [
    (INHERENT, "interpret_local_fi", "interpret_local_ei"),
    (POST_HOC, "explain_local_lime", "explain_local_shap"),
])
def test_local_run_requests_and_stores(ws, drawn, recording, method, first, second):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    set_output(p, "local", "method", method)
    set_output(p, "local", "sample_idx", 5)
    recording.calls.clear()
    p._update_local()
    expected = {"dataset": "test", "sample_idx": 5, "figsize": two_column(p)}
    if method == INHERENT:
        expected["model_idx"] = 0
    assert calls_of(recording, first) == [expected] and calls_of(recording, second) == [expected]
    stored = p.switch_dict["local"]["latest_result"]
    assert (stored.key, stored.model, stored.inputs) == ("explain_local", "lr-one", {"dataset": "test", "sample_idx": 5})
    assert stored.options["result1"]["name"] == first and stored.options["result2"]["name"] == second
    assert len(p.local_output_widgets.children) == 2


def test_no_local_effect_leaves_the_second_card_empty(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    recording.fail["no_ei"] = True
    p.show_panel()
    assert len(p.local_output_widgets.children) == 2
    assert p.switch_dict["local"]["latest_result"].options["result2"] is None


def test_a_decision_tree_gets_one_wide_card_in_both_tabs(ws, drawn):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    choose_model(p, "tree")
    for tab, row in (("global", p.global_output_widgets), ("local", p.local_output_widgets)):
        [card] = row.children
        stored = p.switch_dict[tab]["latest_result"]
        assert stored.options["result2"] is None and stored.model == "tree"
        # the chart keeps room for its node texts: each side holds the widest
        # text of the shown levels, each level that text's width, and the chart
        # is at least as wide as its card (which scrolls when narrower)
        figure = stored.options["result1"]
        [series] = figure["series"]
        shown, nodes = [], [(node, 0) for node in series["data"]]
        while nodes:  # the nodes of the levels the chart opens with, by depth
            node, depth = nodes.pop()
            shown.append((depth, node["name"]))
            if depth < series["initialTreeDepth"]:
                nodes += [(child, depth + 1) for child in node.get("children", [])]
        texts = [line for _, name in shown for line in name.split("\n")]
        text_width = max(map(len, texts)) * 5.6
        assert series["left"] == series["right"] and series["left"] >= text_width
        width = figure["figsize"]["width"]
        assert width.startswith(f"max({p.flex_width()}, ") and width.endswith("px)")
        levels = max(depth for depth, _ in shown)
        assert levels >= 1 and int(width[width.index(", ") + 2:-3]) >= 2 * series["left"] + levels * text_width
        assert figure["figsize"]["height"] >= p.flex_height()
        assert series["label"]["lineHeight"] == series["leaves"]["label"]["lineHeight"] > series["label"]["fontSize"]
    assert p.switch_dict["global"]["latest_result"].inputs == {"dataset": "test"}
    assert p.event_id is None
    # model-agnostic: two cards again
    set_output(p, "global", "method", POST_HOC)
    p._update_global()
    assert len(p.global_output_widgets.children) == 2 and p.event_id is not None


# ---- expert index and defaults ----

def test_a_mixture_of_experts_gets_an_expert_index_in_both_tabs(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    assert "model_idx" not in p.param_dict["global"] and "model_idx" not in p.param_dict["local"]
    choose_model(p, "moe")
    for tab in ("global", "local"):
        entry = p.param_dict[tab]["model_idx"]
        assert (entry["info"], entry["output"], entry["label"], entry["disabled"]) == (["0", "1", "2"], 0,
                                                                                         "model_idx", False)
    assert p.param_dict["global"]["model_idx"] is not p.param_dict["local"]["model_idx"]
    set_output(p, "local", "model_idx", "2")
    set_output(p, "local", "sample_idx", 3)
    recording.calls.clear()
    p._update_local()
    assert [kw["model_idx"] for _, kw in recording.calls] == [2, 2]
    assert p.switch_dict["local"]["latest_result"].inputs == {"dataset": "test", "sample_idx": 3}
    # a split change reloads the model: index back to 0, method and sample kept
    set_output(p, "local", "method", POST_HOC)
    p.data_select.v_model = "train"
    ep._connect_data(p, None, None, "train")
    assert p.param_dict["local"]["model_idx"]["output"] == 0
    assert (p.param_dict["local"]["method"]["output"], p.param_dict["local"]["sample_idx"]["output"]) == (POST_HOC, 3)
    # another kind of model drops the index from both tabs
    choose_model(p, "lr-one")
    assert "model_idx" not in p.param_dict["global"] and "model_idx" not in p.param_dict["local"]


def test_the_expert_index_starts_disabled_under_the_post_hoc_global_method(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    set_output(p, "global", "method", POST_HOC)
    choose_model(p, "moe")
    assert p.param_dict["global"]["model_idx"]["disabled"] and p.param_dict["local"]["model_idx"]["disabled"]


def test_a_data_set_change_restores_the_values_of_the_last_model_load(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    set_output(p, "local", "method", POST_HOC)
    set_output(p, "local", "sample_idx", 7)
    choose_model(p, "moe")
    set_output(p, "local", "method", INHERENT)
    set_output(p, "local", "sample_idx", 3)
    ep._connect_dataset(p, None, None, p.dataset_select.v_model)
    assert (p.param_dict["local"]["method"]["output"], p.param_dict["local"]["sample_idx"]["output"]) == (POST_HOC, 7)
    widgets = p.param_widgets_dict["local"]
    assert (widgets["method"].v_model, str(widgets["sample_idx"].v_model)) == (POST_HOC, "7")
    assert p.model_select.v_model == "lr-one" and p.model.name == "lr-one"


# ---- register and model change ----

@pytest.mark.parametrize("method, effect", [(INHERENT, "interpret_global_effect"),
                                            (POST_HOC, "explain_gloabl_effect")])
def test_register_stores_the_effect_of_the_clicked_feature(ws, drawn, recording, monkeypatch, method, effect):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    set_output(p, "global", "method", method)
    p._update_global()
    registered = []
    monkeypatch.setattr(p, "register_test_general", lambda: registered.append(
        {k: p.switch_dict[k]["latest_result"] for k in p.switch_dict}))
    before = p.switch_dict["global"]["latest_result"]
    ep._register_test(p)  # no click yet: as stored
    assert registered[-1]["global"].options == before.options and registered[-1]["global"].inputs["feature"] == "c"
    get_resource(p.event_id)["selected"] = "a"
    recording.calls.clear()
    ep._register_test(p)
    [kw] = calls_of(recording, effect)
    assert kw["chart_id"] is None and kw.get("default_feature", kw.get("defalut_feature")) == "a"
    assert "model_idx" not in kw and kw["figsize"] == two_column(p)
    result = registered[-1]["global"]
    assert result.inputs == {"dataset": "test", "feature": "a"} and result.options["result2"]["name"] == effect
    assert result.options["result1"] == before.options["result1"] and set(result.options) == {"result1", "result2"}
    assert registered[-1]["local"] is p.switch_dict["local"]["latest_result"] is not None


def test_a_model_change_clears_what_the_old_model_left(ws, drawn, recording):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    assert p.event_id is not None
    recording.fail["interpret_global_fi"] = ValueError("Model does not support this function")
    recording.fail["interpret_local_fi"] = ValueError("Model does not support this function")
    choose_model(p, "moe")
    assert p.switch_dict["global"]["latest_result"] is None and p.switch_dict["local"]["latest_result"] is None
    assert p.event_id is None and p.explainability_obj.model_name == "QvMoEClassifier"


def test_the_real_views_fill_both_tabs_and_register(ws, drawn, monkeypatch):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    stored = p.switch_dict["global"]["latest_result"]
    assert stored.inputs["feature"] in {"a", "b", "c"} and stored.options["result1"]["event"]["event_id"] == p.event_id
    assert p.switch_dict["local"]["latest_result"].options["result1"] is not None
    get_resource(p.event_id)["selected"] = "b"
    registered = {}
    monkeypatch.setattr(ws, "register_testsuite", lambda name, test_result: registered.__setitem__(name, test_result))
    ep._register_test(p)
    assert set(registered) == {"Global-Result", "Local-Result"}
    result = registered["Global-Result"]
    assert result.inputs["feature"] == "b" and result.options["result2"] is not None
    assert result.options["result2"]["chart_id"] is None


@pytest.mark.parametrize("value", ["-1", "rows", "99999"])
def test_the_sample_index_takes_the_rows_of_the_chosen_split(ws, drawn, recording, value):
    p = ExplainabilityPanel(ws)
    p.show_panel()
    p.selected_item.v_model = 1
    p.switch_tab_general(1)
    rows = len(ws.ds.get_X_y_data("test")[0])
    field = p.param_widgets_dict["local"]["sample_idx"]
    assert (p.param_dict["local"]["sample_idx"]["info"]["max"], field.max) == (rows - 1, rows - 1)
    recording.calls.clear()
    kept = p.switch_dict["local"]["latest_result"]
    field.vue_change_func(str(rows) if value == "rows" else value)  # the field's change, as the page sends it
    shown = p.whole_panel.children[1].children[0].children
    assert [type(w).__name__ for w in shown] == ["Alert"]
    said = "rows" if value == "rows" else value
    assert shown[0].children[0] == (f"Sample Index: {rows if said == 'rows' else said} is not taken; enter a whole "
                                    f"number from 0 to {rows - 1} in the settings.")
    assert recording.calls == [] and p.switch_dict["local"]["latest_result"] is kept
    field.vue_change_func(str(rows - 1))  # the split's last row is taken
    assert calls_of(recording, "explain_local_lime") + calls_of(recording, "interpret_local_fi")
