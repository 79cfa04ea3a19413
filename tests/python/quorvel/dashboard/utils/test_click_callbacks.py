"""The click call-backs of the explainability (explanation and the model's
own interpretation), weakness-slicing and distribution-shift charts through
the running chart server: a click carries
only "selected", the name of a bar. Every other click (a stored entry of the
chart's record posted, a bad name, no name) is refused with 400 and a
one-line reason naming the field, leaves the stored record as the kernel
wrote it, and the next good click answers as the first one did."""
import json
import re
import time
import urllib.error
import urllib.request

import numpy as np
import pandas as pd
import pytest

from quorvel.dashboard.utils.distribution_shift import DistributionShift
from quorvel.dashboard.utils.explainability import Explainability
from quorvel.dashboard.utils.weakness_slicing import WeaknessSlicing
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models import QvDecisionTreeRegressor, QvElasticNet
from quorvel.testsuite.local_testsuite import LocalTestSuite
from vistrel.render.local_server.utils import get_resource


def data_set(name, rows=90, seed=4):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.uniform(0, 20, size=rows), "b": rng.normal(size=rows),
                          "c": rng.normal(size=rows)})
    frame.loc[:29, "a"] += 10
    frame["y"] = frame.a * 0.5 + frame.b + rng.normal(size=rows) * 0.1
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    return ds


def tree(ds):
    model = QvDecisionTreeRegressor(max_depth=2)
    model.fit(ds.train_x, ds.train_y.ravel())
    return model


@pytest.fixture(scope="module")
def server():
    from vistrel.render.renderer import connect_server

    server = connect_server()
    deadline = time.monotonic() + 10
    while True:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{server.port}/", timeout=2).close()
            return server
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def click(server, event_id, js_input):
    """(status, answer) of a click posted to the event route."""
    body = json.dumps({"event_id": event_id, "js_func_input": js_input}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{server.port}/function/js_call_python_function",
                                     data=body, method="POST",
                                     headers={"Content-Type": "application/json", "X-Vistrel-Key": server.server_key})
    try:
        with urllib.request.urlopen(request, timeout=120) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def explain_chart():
    ds = data_set("click-explain")
    fi = Explainability(LocalTestSuite(ds, model=tree(ds))).explain_global_fi("effect-area", dataset="train")
    return fi.options["event"]["event_id"], "a"


def interpret_chart():
    ds = data_set("click-interpret")
    model = QvElasticNet()
    model.fit(ds.train_x, ds.train_y.ravel())
    fi = Explainability(LocalTestSuite(ds, model=model), "QvElasticNet").interpret_global_fi("interpret-area")
    return fi.options["event"]["event_id"], "a"


def drill_down_chart():
    ds = data_set("click-slicing")
    runner = WeaknessSlicing(dataset=ds, model=tree(ds))
    runner.slicing_diagnose(bins=3, metric="overfit", dataset="test")
    table = runner.result.table
    row = int(table.index[table.Feature == "a"][0])
    info = {"segmented_analysis": runner, "feature": "a", "metric": "overfit", "bins": 3, "accuracy_metric": None,
            "method": "uniform", "figsize": (800, 600), "segment_id": row, "dataset": "test"}
    with pytest.MonkeyPatch.context() as patch:
        import vistrel.render.utils as render
        patch.setattr(render, "vistrel_plot", lambda *a, **kw: None)  # the chart is not shown here
        out = runner.distribution_shift(row, event=True, link_id="drill-area", additional_info=info)
    return out.options["event"]["event_id"], "b"


def shift_chart():
    ds = data_set("click-shift")
    info = {"dataset1": "main", "dataset2": "main", "sample_idx1": list(range(30)),
            "sample_idx2": list(range(30, 90)), "name1": "Non-robust", "name2": "Remaining"}
    result = DistributionShift(LocalTestSuite(ds, model=tree(ds))).distribution_shift(
        info, link_id="density-area", additional_info={"figsize": (640, 480)})
    return result.options["event"]["event_id"], "b"


CHARTS = {"plot_explain": explain_chart, "plot_interpret": interpret_chart, "plot_2d": drill_down_chart,
          "plot_dist_shift": shift_chart}
STORED = {"plot_explain": ["ts", "figsize", "link_id"],
          "plot_interpret": ["ts", "figsize", "link_id"],
          "plot_2d": ["segmented_analysis", "feature", "metric", "bins", "accuracy_metric", "method", "figsize",
                      "segment_id", "dataset", "link_id"],
          "plot_dist_shift": ["options", "figsize", "link_id"]}
GOOD = object()  # stands for the chart's good name
BAD_NAMES = [("unknown name", "no_such"), ("number", 5), ("list", [GOOD]), ("dict", {"a": 1}),
             ("lone surrogate", "\ud800"), ("100,000 characters", "x" * 100_000), ("empty", "")]


def cases():
    for callback, keys in STORED.items():
        for key in keys:
            yield pytest.param(callback, {"selected": GOOD, key: "junk"}, f"'{key}'", id=f"{callback}-sets-{key}")
        for name, value in BAD_NAMES:
            yield pytest.param(callback, {"selected": value}, '"selected"', id=f"{callback}-{name}")
        yield pytest.param(callback, {}, '"selected"', id=f"{callback}-no-selected")
        yield pytest.param(callback, {"Selected": GOOD}, "'Selected'", id=f"{callback}-other-field")
    # the drill-down's bars are the other features: its own one is no bar
    yield pytest.param("plot_2d", {"selected": "a"}, '"selected"', id="plot_2d-own-feature")


def good(value, name):
    if value is GOOD:
        return name
    if isinstance(value, list):
        return [good(v, name) for v in value]
    if isinstance(value, dict):
        return {k: good(v, name) for k, v in value.items()}
    return value


def without_chart_ids(html):
    """The page without the chart ids that the renderer draws afresh for each page."""
    for chart_id in set(re.findall(r'"chart_id": "([^"]+)"', html)):
        html = html.replace(chart_id, "ID")
    return html


@pytest.fixture(scope="module")
def charts(server):
    """Per call-back: its event id, a good name, the answer of a first good
    click and the stored record after it (entries as the kernel wrote them)."""
    drawn = {}
    for callback, draw in CHARTS.items():
        event_id, name = draw()
        status, answer = click(server, event_id, {"selected": name})
        assert status == 200, answer
        record = dict(get_resource(event_id))
        assert set(record) == set(STORED[callback]) | {"func", "selected"}  # the table covers every entry
        drawn[callback] = (event_id, name, answer, record)
    return drawn


@pytest.mark.parametrize("callback, js_input, field", list(cases()))
def test_a_malformed_click_is_refused_by_field_and_the_next_click_works(server, charts, callback, js_input, field):
    event_id, name, first, record = charts[callback]
    status, answer = click(server, event_id, good(js_input, name))
    assert status == 400, answer
    reason = answer["detail"]
    assert "\n" not in reason and len(reason) < 1000
    assert callback in reason and field in reason
    assert get_resource(event_id).keys() == record.keys()
    assert all(get_resource(event_id)[k] is v for k, v in record.items())  # nothing of the click stays
    status, again = click(server, event_id, {"selected": name})
    assert status == 200 and again["link_id"] == first["link_id"]
    assert without_chart_ids(again["html"]) == without_chart_ids(first["html"])
