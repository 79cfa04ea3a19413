"""The weakness slicing runner: its keywords to the suite (a recording suite,
one table of cases), a failing run, the marginal, two-feature and
multi-model charts and the distribution shift on a real suite over a small
split data set (with an extra split), and the drill-down callback from its
stored record."""
import copy
import types

import numpy as np
import pandas as pd
import pytest

import quorvel.testsuite.local_testsuite as lts
import quorvel.dashboard.utils.weakness_slicing as ws_module
from quorvel.dashboard.utils.weakness_slicing import WeaknessSlicing
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models import QvDecisionTreeRegressor
from vistrel.render.local_server.utils import get_resource as get_share_data
from vistrel.render.local_server.base import LocalServer


def frame(rows=120, seed=0):
    rng = np.random.default_rng(seed)
    f = pd.DataFrame({"a": rng.uniform(0, 20, size=rows), "b": rng.normal(size=rows),
                      "c": rng.choice([0, 1, 2], size=rows)})
    f["y"] = f.a * 0.5 + f.b + (f.c == 1) * 3 + rng.normal(size=rows) * 0.1
    return f


@pytest.fixture(scope="module")
def data():
    ds = LocalDataSet(name="weak-ds")
    ds.load_dataframe(frame())
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    ds.set_random_split()
    ds.set_raw_extra_data("oot", frame(rows=40, seed=5))
    return ds


def fitted(ds, name, depth=2):
    m = QvDecisionTreeRegressor(max_depth=depth, name=name)
    m.fit(ds.train_x, ds.train_y.ravel())
    return m


@pytest.fixture(scope="module")
def models(data):
    return [fitted(data, "tree", 3), fitted(data, "m1", 1), fitted(data, "m2", 2)]


@pytest.fixture(scope="module")
def runner(data, models):
    return WeaknessSlicing(dataset=data, model=models[0])


# ---- the keywords, on a recording suite ----

class Recorder:
    log = []

    def __init__(self, dataset, model=None, models=None):
        self.models = models

    def __getattr__(self, op):
        def call(**kw):
            names = [m.name for m in self.models] if self.models else None
            Recorder.log.append((op, names, kw))
            if kw.get("method") == "broken":
                raise ValueError("unsupported method")
            return types.SimpleNamespace(op=op, kw=kw)
        return call


@pytest.fixture
def recorded(monkeypatch, data, models):
    monkeypatch.setattr(lts, "LocalTestSuite", Recorder)
    Recorder.log = []
    return WeaknessSlicing(dataset=data, model=models[0])


CASES = [  # arguments, single-model keywords
    ({}, {"features": (("a",), ("b",), ("c",)), "method": "uniform", "dataset": "test", "bins": 5, "metric": None}),
    ({"method": "auto", "metric": "overfit", "performance_metric": "MAE"},
     {"features": (("a",), ("b",), ("c",)), "method": "auto-xgb1", "test_dataset": "test", "bins": 5,
      "metric": "MAE"}),
    ({"metric": "reliability", "dataset": "oot", "performance_metric": "MSE", "bins": 3},
     {"features": (("a",), ("b",), ("c",)), "method": "uniform", "test_dataset": "oot", "train_dataset": "oot",
      "bins": 3}),
    ({"metric": "robustness", "features": (("b",),), "method": "quantile"},
     {"features": (("b",),), "method": "quantile", "dataset": "test", "bins": 5, "metric": None}),
]
OPS = {"performance": "accuracy", "overfit": "overfit", "reliability": "reliability", "robustness": "robustness"}


@pytest.mark.parametrize("args, expected", CASES)
def test_run_keywords_by_weakness_type(recorded, models, args, expected):
    compared = [models[1], models[2]]
    held = list(compared)
    recorded.slicing_diagnose(compared_models=compared, **args)
    kind = args.get("metric", "performance")
    op, names, kw = Recorder.log[0]
    assert (op, names, kw) == (f"diagnose_slicing_{OPS[kind]}", None, expected)
    assert list(kw) == list(expected)  # keyword order too
    rest = Recorder.log[1:]
    assert [r[2]["features"] for r in rest] == ["a", "b", "c"]  # every feature, whatever `features` held
    assert all(r[0] == f"compare_slicing_{OPS[kind]}" and r[1] == ["tree", "m1", "m2"] for r in rest)
    assert all({k: v for k, v in r[2].items() if k != "features"} ==
               {k: v for k, v in expected.items() if k != "features"} for r in rest)
    assert compared == held
    assert list(recorded.compare_results) == ["a", "b", "c"]
    assert (recorded.metric, recorded.method, recorded.bins) == (kind, expected["method"], expected["bins"])


def test_no_comparison_and_failed_runs_keep_state(recorded, models):
    recorded.slicing_diagnose(compared_models=[])
    assert not hasattr(recorded, "compare_results") and len(Recorder.log) == 1
    first = recorded.result
    settings = (recorded.method, recorded.bins, recorded.metric, recorded.dataset_, recorded.performance_metric)
    with pytest.raises(ValueError, match="unsupported method"):
        recorded.slicing_diagnose(method="broken", dataset="train", bins=9)
    with pytest.raises(ValueError, match=r"metric \(the weakness type\) must be one of"):
        recorded.slicing_diagnose(metric="fairness")
    with pytest.raises(ValueError, match="repeated: 'tree'"):
        recorded.slicing_diagnose(compared_models=[models[0]])
    assert recorded.result is first
    assert (recorded.method, recorded.bins, recorded.metric, recorded.dataset_,
            recorded.performance_metric) == settings
    assert len(Recorder.log) == 2  # the refusals ran no test


BAD_RUNS = [
    ({"dataset": 1}, TypeError, "dataset takes the name of a data split"),
    ({"compared_models": "m1"}, TypeError, "compared_models takes a list"),
    ({"performance_metric": 3}, TypeError, "performance_metric takes a metric name"),
]


@pytest.mark.parametrize("args, error, text", BAD_RUNS)
def test_bad_run_arguments(recorded, args, error, text):
    with pytest.raises(error, match=text):
        recorded.slicing_diagnose(**args)
    assert Recorder.log == [] and recorded.result is None


# ---- the charts on a real suite ----

def test_one_feature_view(runner):
    runner.slicing_diagnose(bins=4)
    assert runner.slicing_diagnose(bins=4) is None
    same = runner.result
    runner.slicing_diagnose(bins=4)
    assert runner.result is same  # the suite's cache serves an identical run
    stored = copy.deepcopy(runner.result.options)
    plain = runner.plot_marginal("a", link_id="ignored")
    doc = plain.options
    assert doc["figsize"] == {"width": 800, "height": 600} and doc["style"]["overflow"] == "hidden"
    assert [g["containLabel"] for g in doc["grid"][:2]] == [False, False]
    assert "formatter_func" not in doc["xAxis"][1]["axisLabel"] and doc.get("chart_id") != "ignored"
    table = runner.result.table
    row = table.index[table.Feature == "a"][1]
    marked = runner.plot_marginal("a", segment_id=int(row), figsize=("99%", 300)).options
    label = str(table.loc[row, "Segment"])
    colours = [d["itemStyle"].get("color") for d in marked["series"][1]["data"]]
    assert colours[marked["series"][1]["x_value"].index(label)] == "#ff7f0e" and colours.count("#ff7f0e") == 1
    assert marked["series"][0]["symbol"] == "none" and marked["grid"][0]["left"] == "15%"
    assert marked["xAxis"][1]["axisLabel"]["formatter_func"]["arguments"] == "value,index"
    assert marked["xAxis"][1]["axisLabel"]["rotate"] == 0 and marked["xAxis"][1]["axisLabel"]["width"] is None
    cat = runner.plot_marginal("c", segment_id=int(table.index[table.Feature == "c"][0])).options
    assert "formatter_func" not in cat["xAxis"][1]["axisLabel"] and cat["grid"][1]["left"] == "15%"
    assert runner.result.options == stored  # the stored result is untouched


def own_counts(result, feature, feature2, range_):
    counts = {}
    for r in result.value:
        if (r["Feature1"], r["Feature2"]) == (feature, feature2):
            own, other = r["Segment1"], r["Segment2"]
        elif (r["Feature1"], r["Feature2"]) == (feature2, feature):
            own, other = r["Segment2"], r["Segment1"]
        else:
            continue
        size = r["Size"] if "Size" in r else r["train-Size"] + r["test-Size"]
        if own == range_:
            counts[str(other)] = size
    return counts


@pytest.mark.parametrize("kind", ["performance", "overfit"])
def test_two_feature_view_overlays_each_bars_own_count(runner, kind):
    runner.slicing_diagnose(bins=10, metric=kind)
    table = runner.result.table
    row = int(table.index[table.Feature == "b"][0])
    range_ = table.loc[row, "Segment"]
    out = runner.plot_marginal("b", "a", segment_id=row, link_id="area")
    doc = out.options
    assert len(doc["series"]) == 4 and doc["chart_id"] == "area" and doc["series"][1]["barGap"] == "-100%"
    labels = doc["series"][1]["x_value"]
    assert any(l.startswith("[10.") for l in labels) and any(l.startswith("[2.") for l in labels)
    counts = own_counts(out, "b", "a", range_)
    overlay = doc["series"][3]
    assert [d["value"][0] for d in overlay["data"]] == [float(counts.get(l, 0)) for l in labels]
    assert {d["itemStyle"]["color"] for d in overlay["data"]} == {"#ff7f0e"}
    assert doc["yAxis"][1]["axisLabel"]["formatter_func"]["body"].startswith("return ((parseFloat")
    assert doc["visualMap"]["left"] == "88%" and doc["visualMap"]["textStyle"] == {"fontSize": 0}
    bare = runner.plot_marginal("b", "c").options
    assert len(bare["series"]) == 3 and "formatter_func" not in bare["yAxis"][1]["axisLabel"]
    assert bare["xAxis"][1]["splitNumber"] == 2 and "chart_id" not in bare or bare.get("chart_id") is None


def test_compare_marginal(runner, models):
    fresh = WeaknessSlicing(dataset=runner.dataset, model=models[0])
    with pytest.raises(RuntimeError, match="no comparison has run yet"):
        fresh.plot_compare_marginal("a")
    runner.slicing_diagnose(compared_models=models[1:], bins=3)
    table = runner.result.table
    row = int(table.index[table.Feature == "a"][0])
    first = runner.plot_compare_marginal("a", row)
    second = runner.plot_compare_marginal("a", row)
    doc = first.options
    sizes = doc["series"][-1]
    label = str(table.loc[row, "Segment"])
    assert sizes["data"][sizes["x_value"].index(label)]["itemStyle"]["color"] == "#ff7f0e"
    assert doc["legend"]["type"] == "scroll" and doc["series"][0]["symbol"] == "none"
    assert doc["grid"][-1]["bottom"] == "10%" and doc["figsize"] == {"width": 800, "height": 600}
    assert "formatter_func" in doc["xAxis"][-1]["axisLabel"]
    assert first.options is not second.options
    assert "legend" not in runner.compare_results["a"].options or \
        runner.compare_results["a"].options["legend"].get("type") != "scroll"
    plain = runner.plot_compare_marginal("c").options
    assert "formatter_func" not in plain["xAxis"][-1]["axisLabel"]
    runner.compare_results = {}
    assert runner.plot_compare_marginal("a") is None


BAD_CHARTS = [
    (lambda r: r.plot_marginal("zz"), ValueError, "'zz' is not an active feature"),
    (lambda r: r.plot_marginal("a", "zz"), ValueError, "feature2 'zz' is not an active feature"),
    (lambda r: r.plot_marginal("a", segment_id=999), ValueError, "segment_id 999 is not a row"),
    (lambda r: r.plot_marginal("a", figsize=8), TypeError, "figsize takes a pair"),
    (lambda r: r.distribution_shift(999), ValueError, "segment_id 999 is not a row"),
    (lambda r: r.distribution_shift(0, distance_metric="L2"), ValueError, "L2"),
]


@pytest.mark.parametrize("call, error, text", BAD_CHARTS)
def test_bad_chart_arguments(runner, call, error, text):
    runner.slicing_diagnose(bins=3)
    with pytest.raises(error, match=text):
        call(runner)


def test_charts_need_a_run(data, models):
    fresh = WeaknessSlicing(dataset=data, model=models[0])
    with pytest.raises(ValueError, match="nope"):  # the data set's own refusal of an unknown split
        fresh.slicing_diagnose(dataset="nope")
    with pytest.raises(ValueError, match="bins is 0"):
        fresh.slicing_diagnose(bins=0)
    assert fresh.result is None and fresh.dataset_ is None
    for call in [lambda: fresh.plot_marginal("a"), lambda: fresh.distribution_shift(0)]:
        with pytest.raises(RuntimeError, match=r"call slicing_diagnose\(\) first"):
            call()


# ---- distribution shift and the drill-down ----

@pytest.mark.parametrize("split, kind", [("train", "performance"), ("oot", "robustness"), ("test", "overfit")])
def test_distribution_shift_compares_rows_of_the_records_split(runner, data, monkeypatch, split, kind):
    import quorvel.testsuite.utils.distance_utils as du
    seen = []
    real = du.get_data_distance
    monkeypatch.setattr(du, "get_data_distance", lambda **kw: seen.append(kw) or real(**kw))
    shown = []
    import vistrel.render.utils as render
    monkeypatch.setattr(render, "vistrel_plot", lambda *a, **kw: shown.append(a))
    runner.slicing_diagnose(dataset=split, metric=kind, bins=3)
    table = runner.result.table
    row = int(table.index[table.Feature == "b"][0])
    record = next(r for r in runner.result.value
                  if r["Feature"] == "b" and r["Segment"] == table.loc[row, "Segment"])
    X = np.asarray(data.get_X_y_data(dataset=record["Sample_Dataset"])[0])
    before = np.geterr()
    out = runner.distribution_shift(row, distance_metric="KS")
    assert np.geterr() == before
    inside = np.asarray(record["Sample_ID"])
    others = np.setdiff1d(np.arange(len(X)), inside)
    np.testing.assert_array_equal(seen[0]["X"], np.delete(X[inside], 1, axis=1))  # without "b"
    np.testing.assert_array_equal(seen[0]["Y"], np.delete(X[others], 1, axis=1))
    assert seen[0]["feature_names"] == ["a", "c"]
    assert out.key == "" and sorted(out.value["features"]) == ["a", "c"]
    assert out.value["value"] == sorted(out.value["value"], reverse=True)
    assert out.options["title"]["text"] == f"KS (In Segment (b:{table.loc[row, 'Segment']}) vs. Others)"
    assert out.options["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"
    assert "event" not in out.options or out.options["event"] is None
    assert len(shown) == 1


def test_distribution_shift_charts_ten_bars(monkeypatch):
    import vistrel.render.utils as render
    monkeypatch.setattr(render, "vistrel_plot", lambda *a, **kw: None)
    rng = np.random.default_rng(1)
    wide = pd.DataFrame({f"f{i}": rng.normal(size=80) for i in range(12)})
    wide["y"] = wide.f0 + rng.normal(size=80)
    ds = LocalDataSet(name="wide-ds")
    ds.load_dataframe(wide)
    ds.set_target("y")
    ds.set_random_split()
    r = WeaknessSlicing(dataset=ds, model=fitted(ds, "wide"))
    r.slicing_diagnose(features=(("f0",),), bins=2)
    out = r.distribution_shift(0)
    assert len(out.options["series"][0]["data"]) == 10 and len(out.value["features"]) == 11
    assert out.options["title"]["text"].startswith("PSI (In Segment (f0:")


def test_drill_down_from_the_stored_record(runner, monkeypatch):
    import vistrel
    import vistrel.render.utils as render
    drawn = []
    monkeypatch.setattr(vistrel, "vistrel_plot", lambda doc, **kw: drawn.append((doc, kw)) or "<html>")
    monkeypatch.setattr(render, "vistrel_plot", lambda *a, **kw: None)
    runner.slicing_diagnose(bins=3, metric="overfit", dataset="test")
    table = runner.result.table
    row = int(table.index[table.Feature == "a"][0])
    info = {"segmented_analysis": runner, "feature": "a", "metric": "overfit", "bins": 3,
            "accuracy_metric": None, "method": "uniform", "figsize": (800, 600), "segment_id": row,
            "dataset": "test", "link_id": "replaced"}
    out = runner.distribution_shift(row, event=True, link_id=None, additional_info=info)
    record = get_share_data(out.options["event"]["event_id"])
    assert record["link_id"] is None and record["func"].__name__ == "plot_2d"
    assert record["func"]({"selected": "b"}, dict(record, selected="b")) == "<html>"
    doc, kw = drawn[-1]
    assert kw == {"return_html": True, "silent": True}
    assert doc["link_id"] is None and doc["figsize"] == {"width": 800, "height": 600}
    assert {d["itemStyle"]["color"] for d in doc["series"][3]["data"]} == {"#ff7f0eb3"}
    label = str(table.loc[row, "Segment"])
    assert doc["series"][2]["data"][doc["series"][2]["x_value"].index(label)]["itemStyle"]["color"] == "#ff7f0e"
    assert "formatter_func" in doc["xAxis"][2]["axisLabel"]  # the segment's feature "a" is numerical
    result = runner.ts.diagnose_slicing_overfit(features=("a", "b"), metric=None, method="uniform", bins=3,
                                                test_dataset="test")
    counts = own_counts(result, "a", "b", table.loc[row, "Segment"])  # train plus test sizes
    assert [d["value"][0] for d in doc["series"][3]["data"]] == [float(counts.get(l, 0))
                                                                 for l in doc["series"][1]["x_value"]]
    # a reliability drill-down calibrates on the chosen split too, as the marginal chart does
    seen = []
    monkeypatch.setattr(runner.ts, "diagnose_slicing_reliability", lambda **kw: seen.append(kw) or result)
    ws_module.plot_2d({"selected": "b"}, dict(record, metric="reliability", dataset="main", accuracy_metric="MSE"))
    assert seen == [{"features": ("a", "b"), "method": "uniform", "bins": 3, "test_dataset": "main",
                     "train_dataset": "main"}]


def test_runs_wait_for_the_work_lock(recorded):
    import threading
    import time

    import quorvel.dashboard.utils.explainability as ex
    LocalServer.work_lock.acquire()
    try:
        t = threading.Thread(target=recorded.slicing_diagnose)
        t.start()
        time.sleep(0.3)
        assert Recorder.log == [] and t.is_alive()
    finally:
        LocalServer.work_lock.release()
    t.join(5)
    assert len(Recorder.log) == 1 and recorded.metric == "performance"
