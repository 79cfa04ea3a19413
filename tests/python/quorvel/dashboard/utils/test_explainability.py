"""The explainability views on a recording test suite (one table per model
family: the suite calls and keywords, the document edits, the returned copy
against the cached document, the event record) and on a real suite; the
click callbacks from the stored record and through the chart server's
event route; the shared suite lock."""
import copy
import json
import threading
import time
import types
import urllib.request

import numpy as np
import pandas as pd
import pytest

import quorvel.dashboard.utils.explainability as ex
from quorvel.dashboard.utils.explainability import Explainability
from quorvel.utils.results import ValidationResult
from vistrel.render.local_server.utils import get_resource as get_share_data
from vistrel.render.local_server.base import LocalServer

FEATURES = ["a", "b", "c"]


def bars(n=3):
    return {"series": [{"data": [{"value": [i], "itemStyle": {"color": "#5470c6"}} for i in range(n)]}],
            "grid": {"left": "10%"}, "title": None}


def local_doc(title=True):
    doc = {"grid": {"left": "10%"}, "series": []}
    if title:
        doc["title"] = {"text": "Predicted: 1.0000 | Actual: 2.0000"}
    return doc


class RecordingSuite:
    """Answers each operation with a result cached per keyword set, as the
    test suite does, and records (operation, keywords)."""

    def __init__(self, experts=False, profile_none=False):
        self.calls, self.cache = [], {}
        self.experts, self.profile_none = experts, profile_none

    def get_dataset(self):
        return types.SimpleNamespace(feature_names=FEATURES)

    def _result(self, op, doc, **kw):
        self.calls.append((op, kw))
        key = (op, tuple(sorted(kw.items())))
        if key not in self.cache:
            if self.experts:
                self.cache[key] = ValidationResult(key=op, data="d", model="m", inputs={"i": 1},
                                                   value={"0": "v0", "1": "v1"}, table={"0": "t0", "1": "t1"},
                                                   options={"0": doc(), "1": doc()})
            else:
                self.cache[key] = ValidationResult(key=op, data="d", value="v", table=pd.DataFrame({"x": [1]}),
                                                   options=doc())
        return self.cache[key]

    def explain_pfi(self, **kw): return self._result("explain_pfi", bars, **kw)
    def explain_pdp(self, **kw): return self._result("explain_pdp", lambda: {"grid": {}}, **kw)
    def explain_lime(self, **kw): return self._result("explain_lime", local_doc, **kw)
    def explain_shap(self, **kw): return self._result("explain_shap", local_doc, **kw)
    def interpret_fi(self, **kw): return self._result("interpret_fi", bars, **kw)
    def interpret_global_tree(self, **kw): return self._result("interpret_global_tree", bars, **kw)
    def interpret_effects(self, **kw): return self._result("interpret_effects", lambda: {"grid": {}}, **kw)
    def interpret_local_tree(self, **kw): return self._result("interpret_local_tree", local_doc, **kw)
    def interpret_local_linear_fi(self, **kw): return self._result("interpret_local_linear_fi", local_doc, **kw)
    def interpret_local_fi(self, **kw): return self._result("interpret_local_fi", local_doc, **kw)
    def interpret_local_ei(self, **kw): return self._result("interpret_local_ei", local_doc, **kw)

    def interpret_llm_profile(self, **kw):
        return self._result("interpret_llm_profile", (lambda: None) if self.profile_none else (lambda: {"grid": {}}),
                            **kw)


@pytest.fixture
def drawn(monkeypatch):
    """Documents the callbacks render, in order; each answer is "<html>"."""
    seen = []
    import vistrel
    monkeypatch.setattr(vistrel, "vistrel_plot", lambda doc, **kw: seen.append((doc, kw)) or "<html>")
    return seen


def size(w=400, h=400):
    return {"width": w, "height": h}


# ---- model-agnostic views ----

def test_model_agnostic_views_calls_edits_and_copies():
    ts = RecordingSuite()
    e = Explainability(ts)
    lime = e.explain_local_lime()
    shap = e.explain_local_shap("train", 3, (640, 300))
    effect = e.explain_gloabl_effect("b", None)
    assert ts.calls == [("explain_lime", {"dataset": "test", "sample_index": 0}),
                        ("explain_shap", {"dataset": "train", "sample_index": 3, "baseline_sample_size": 100}),
                        ("explain_pdp", {"features": "b", "dataset": "test"})]
    assert lime.options["title"] == {"text": "LIME", "textStyle": {"fontSize": 15}, "left": "center"}
    assert shap.options["title"]["text"] == "SHAP" and shap.options["figsize"] == size(640, 300)
    assert lime.options["figsize"] == size() and lime.options["grid"]["left"] == "5%"
    assert list(lime.options["figsize"]) == ["width", "height"]
    assert (effect.options["chart_id"], effect.options["link_id"], effect.options["auto_size"]) == (None, None, False)
    # the copy shares the cached document; its other fields are its own
    cached = ts.cache[("explain_lime", (("dataset", "test"), ("sample_index", 0)))]
    assert lime is not cached and lime.options is cached.options and lime.key == "explain_lime"
    lime.table.loc[0, "x"] = 99
    assert cached.table.loc[0, "x"] == 1


def test_global_importance_marks_last_bar_and_stores_its_event_record(drawn):
    ts = RecordingSuite()
    e = Explainability(ts, "QvXGBRegressor")
    first = e.explain_global_fi("effect-1", dataset="train", figsize=(500, 300))
    second = e.explain_global_fi("effect-2")
    data = first.options["series"][0]["data"]
    assert [d["itemStyle"]["color"] for d in data] == ["#5470c6", "#5470c6", "#ff7f0e"]
    assert first.options["grid"]["left"] == "5%" and first.options["figsize"] == size(500, 300)
    event = first.options["event"]
    assert list(event) == ["type_", "event_id", "link_id", "task"]
    assert (event["type_"], event["link_id"], event["task"]) == ("click", "effect-1", "singleselect")
    assert event["event_id"] != second.options["event"]["event_id"]
    record = get_share_data(event["event_id"])
    assert list(record) == ["ts", "figsize", "link_id", "func"]
    assert record["ts"] is ts and record["figsize"] == (500, 300) and record["link_id"] == "effect-1"
    # a click on the first chart uses its own split and size, whatever came later
    assert record["func"]({"selected": "c"}, dict(record, selected="c")) == "<html>"
    doc, kw = drawn[-1]
    assert ts.calls[-1] == ("explain_pdp", {"features": "c", "dataset": "train"})
    assert (doc["figsize"], doc["link_id"], doc["auto_size"]) == (size(500, 300), "effect-1", False)
    assert kw == {"return_html": True, "silent": True}


def test_single_feature_importance_marks_its_only_bar():
    ts = RecordingSuite()
    ts.explain_pfi = lambda **kw: ts._result("explain_pfi", lambda: bars(1), **kw)
    out = Explainability(ts).explain_global_fi("x")
    assert out.options["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"


def test_global_effect_error_reaches_the_caller():
    ts = RecordingSuite()

    def failing(**kw):
        print("noise")
        raise ValueError("pdp failed")

    ts.explain_pdp = failing
    with pytest.raises(ValueError, match="pdp failed"):
        Explainability(ts).explain_gloabl_effect("a", "area")


# ---- inherent interpretations ----

FAMILIES = [  # model name, global fi call, local fi call, local ei call, effect call
    ("", "interpret_fi", "interpret_local_fi", "interpret_local_ei", "interpret_effects"),
    ("QvXGBClassifier", "interpret_fi", "interpret_local_fi", "interpret_local_ei", "interpret_effects"),
    ("QvElasticNet", "interpret_fi", "interpret_local_linear_fi", None, "interpret_effects"),
    ("QvLogisticRegression", "interpret_fi", "interpret_local_linear_fi", None, "interpret_effects"),
    ("QvReLUDNNRegressor", "interpret_fi", "interpret_local_linear_fi", None, "interpret_llm_profile"),
    ("QvReLUDNNClassifier", "interpret_fi", "interpret_local_linear_fi", None, "interpret_llm_profile"),
]


@pytest.mark.parametrize("name, fi, local_fi, local_ei, effect", FAMILIES)
def test_interpretation_views_by_family(name, fi, local_fi, local_ei, effect, drawn):
    ts = RecordingSuite()
    e = Explainability(ts, name)
    g = e.interpret_global_fi("area", dataset="train", figsize=(600, 300))
    assert ts.calls[-1] == (fi, {"dataset": "train"})
    assert g is ts.cache[(fi, (("dataset", "train"),))]  # the result itself
    assert g.options["series"][0]["data"][-1]["itemStyle"]["color"] == "#ff7f0e"
    assert (g.options["grid"]["left"], g.options["auto_size"], g.options["figsize"]) == ("5%", False, size(600, 300))
    record = get_share_data(g.options["event"]["event_id"])
    assert list(record) == ["ts", "figsize", "link_id", "func"]
    assert record["func"]({"selected": "b"}, dict(record, selected="b")) == "<html>"
    key = "feature" if effect == "interpret_llm_profile" else "features"
    assert ts.calls[-1] == (effect, {key: "b", "dataset": "train"})
    assert (drawn[-1][0]["link_id"], drawn[-1][0]["figsize"]) == ("area", size(600, 300))

    eff = e.interpret_global_effect(None, "a")
    assert ts.calls[-1] == (effect, {key: "a", "dataset": "test"})
    assert eff.options["link_id"] is None and "chart_id" not in eff.options and eff.options["auto_size"] is False

    lf = e.interpret_local_fi(sample_idx=2)
    assert ts.calls[-1] == (local_fi, {"sample_index": 2, "dataset": "test"})
    e.interpret_local_fi(sample_idx=2)  # the same cached document: one suffix
    assert lf.options["title"]["text"] == "Predicted: 1.0000 | Actual: 2.0000 (FI)"
    assert lf.options["grid"]["left"] == "5%" and lf.options["figsize"] == size()

    n_calls = len(ts.calls)
    le = e.interpret_local_ei()
    if local_ei is None:
        assert le is None and len(ts.calls) == n_calls
    else:
        assert ts.calls[-1] == (local_ei, {"sample_index": 0, "dataset": "test"})
        assert le.options["title"]["text"].endswith(" (EI)") and le.options is not None


def test_decision_tree_views():
    for name in ["QvDecisionTreeRegressor", "QvDecisionTreeClassifier"]:
        ts = RecordingSuite()
        e = Explainability(ts, name)
        before = copy.deepcopy(bars())
        tree = e.interpret_global_fi("area")
        assert tree is ts.cache[("interpret_global_tree", ())] and tree.options == before
        assert "event" not in tree.options
        path = e.interpret_local_fi("train", 1)
        assert ts.calls[-1] == ("interpret_local_tree", {"sample_index": 1, "dataset": "train"})
        assert path.options["title"]["text"] == "Predicted: 1.0000 | Actual: 2.0000"  # no suffix
        assert e.interpret_local_ei() is None


def test_mixture_views_use_the_chosen_expert(drawn):
    ts = RecordingSuite(experts=True)
    e = Explainability(ts, "QvMoEClassifier")
    g = e.interpret_global_fi("area", model_idx=1)
    cached = ts.cache[("interpret_fi", (("dataset", "test"),))]
    assert (g.key, g.model, g.inputs, g.value, g.table, g.data) == ("interpret_fi", "m", {"i": 1}, "v1", "t1", None)
    assert g.options is cached.options["1"]
    record = get_share_data(g.options["event"]["event_id"])
    record["func"]({"selected": "a"}, dict(record, selected="a"))
    assert drawn[-1][0] is ts.cache[("interpret_effects", (("dataset", "test"), ("features", "a")))].options["1"]
    eff = e.interpret_global_effect("area", "a", model_idx=1)
    assert eff.value == "v1" and eff.options["link_id"] == "area"
    lf = e.interpret_local_fi(model_idx=1)
    assert lf.value == {"0": "v0", "1": "v1"} and lf.options["title"]["text"].endswith(" (FI)")
    le = e.interpret_local_ei(model_idx=0)
    assert le.options is ts.cache[("interpret_local_ei", (("dataset", "test"), ("sample_index", 0)))].options["0"]
    with pytest.raises(KeyError, match="model_idx 5 names no expert"):
        e.interpret_local_fi(model_idx=5)


def test_relu_profile_with_nothing_to_draw(drawn):
    ts = RecordingSuite(profile_none=True)
    e = Explainability(ts, "QvReLUDNNRegressor")
    g = e.interpret_global_fi("area")
    record = get_share_data(g.options["event"]["event_id"])
    assert record["func"]({"selected": "a"}, dict(record, selected="a")) == "No llm for this feature"
    assert e.interpret_global_effect("area", "a").options is None


def test_local_chart_without_title_gets_no_suffix():
    ts = RecordingSuite()
    ts.interpret_local_fi = lambda **kw: ts._result("interpret_local_fi", lambda: local_doc(title=False), **kw)
    out = Explainability(ts).interpret_local_fi()
    assert "title" not in out.options


BAD = [
    (lambda e: e.explain_global_fi("x", dataset=3), TypeError, "dataset takes the name of a data split"),
    (lambda e: e.explain_local_lime(figsize=400), TypeError, "figsize takes a pair"),
    (lambda e: e.explain_local_shap(sample_idx="0"), TypeError, "sample_idx takes a whole number"),
    (lambda e: e.explain_gloabl_effect("zz", "area"), ValueError, "'zz' is not an active feature"),
    (lambda e: e.interpret_global_effect("area", "zz"), ValueError, "defalut_feature 'zz' is not an active"),
    (lambda e: e.interpret_local_fi(model_idx=1.5), TypeError, "model_idx takes a whole number"),
]


@pytest.mark.parametrize("call, error, text", BAD)
def test_bad_arguments_are_refused_by_name(call, error, text):
    ts = RecordingSuite()
    with pytest.raises(error, match=text):
        call(Explainability(ts))
    assert ts.calls == []


# ---- the lock ----

def test_a_click_waits_while_a_view_holds_the_work_lock(drawn):
    ts = RecordingSuite()
    e = Explainability(ts)
    record = get_share_data(e.explain_global_fi("x").options["event"]["event_id"])
    answered = []
    LocalServer.work_lock.acquire()
    try:
        t = threading.Thread(target=lambda: answered.append(record["func"]({"selected": "a"}, record)))
        t.start()
        time.sleep(0.3)
        assert answered == [] and t.is_alive()
    finally:
        LocalServer.work_lock.release()
    t.join(5)
    assert answered == ["<html>"]


# ---- a real suite and the chart server ----

@pytest.fixture(scope="module")
def real_suite():
    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.models import QvDecisionTreeRegressor
    from quorvel.testsuite.local_testsuite import LocalTestSuite

    rng = np.random.default_rng(3)
    frame = pd.DataFrame({f: rng.normal(size=80) for f in FEATURES})
    frame["y"] = frame.a * 2 + frame.b
    ds = LocalDataSet(name="explain-ds")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    model = QvDecisionTreeRegressor(max_depth=2)
    model.fit(ds.train_x, ds.train_y.ravel())
    return LocalTestSuite(ds, model=model)


def test_real_suite_views_and_a_click_through_the_event_route(real_suite):
    from vistrel.render.renderer import connect_server

    e = Explainability(real_suite)
    fi = e.explain_global_fi("effect-area", dataset="train")
    assert fi.key == "explain_pfi" and fi.options is real_suite.explain_pfi(dataset="train").options
    assert fi.options["series"][0]["data"][-1]["itemStyle"]["color"] == "#ff7f0e"
    lime = e.explain_local_lime(sample_idx=1)
    assert lime.key == "explain_lime" and lime.options["title"]["text"] == "LIME"

    server = connect_server()
    deadline = time.monotonic() + 10
    while True:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{server.port}/", timeout=2).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    body = {"event_id": fi.options["event"]["event_id"], "js_func_input": {"selected": "a"}}
    request = urllib.request.Request(f"http://127.0.0.1:{server.port}/function/js_call_python_function",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "X-Vistrel-Key": server.server_key})
    with urllib.request.urlopen(request, timeout=60) as answer:
        reply = answer.read().decode()
    assert "effect-area" in reply
    pdp = real_suite.explain_pdp(features="a", dataset="train").options  # drawn on the chart's own split
    assert pdp["link_id"] == "effect-area" and pdp["auto_size"] is False


def test_real_tree_interpretation(real_suite):
    e = Explainability(real_suite, "QvDecisionTreeRegressor")
    tree = e.interpret_global_fi("area")
    assert tree is real_suite.interpret_global_tree() and tree.options.get("event") is None
    path = e.interpret_local_fi(sample_idx=2, figsize=(600, 300))
    cached = real_suite.interpret_local_tree(sample_index=2, dataset="test")
    assert path is not cached and path.options is cached.options and path.options["figsize"] == size(600, 300)
    assert e.interpret_local_ei() is None
