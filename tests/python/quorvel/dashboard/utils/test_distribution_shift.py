"""The distribution-shift chart of two samples: its bars, title, size and
click record, the density chart a click returns (called from the stored
record and through the running chart server), the caller's records left
alone and numpy's error state kept."""
import copy
import json
import re
import urllib.request

import numpy as np
import pandas as pd
import pytest

from quorvel.dashboard.utils.distribution_shift import DistributionShift
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models import QvDecisionTreeRegressor
from quorvel.testsuite.local_testsuite import LocalTestSuite
from vistrel.render.local_server.utils import get_resource


def suite(features):
    """A suite over a 60-row set of `features` columns and a target y; the
    worst sample is rows 0-19, where f0 is shifted most."""
    rng = np.random.default_rng(features)
    frame = pd.DataFrame({f"f{i}": rng.normal(size=60) for i in range(features)})
    frame.loc[:19, "f0"] += 6
    frame["y"] = frame.f0 + rng.normal(size=60)
    ds = LocalDataSet(name=f"shift-{features}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    model = QvDecisionTreeRegressor(max_depth=2)
    X, y, _ = ds.get_X_y_data("main")
    model.fit(X, np.ravel(y))
    return LocalTestSuite(ds, model=model)


def without_chart_ids(html):
    """The page without the chart id the renderer draws afresh for each page."""
    for chart_id in set(re.findall(r'"chart_id": "([^"]+)"', html)):
        html = html.replace(chart_id, "ID")
    return html


def data_info():
    return {"dataset1": "main", "dataset2": "main", "sample_idx1": list(range(20)),
            "sample_idx2": list(range(20, 60)), "name1": "Non-robust", "name2": "Remaining"}


@pytest.fixture(scope="module")
def suites():
    return {n: suite(n) for n in (25, 4)}


@pytest.mark.parametrize("features, metric, bars", [(25, "PSI", 10), (4, "WD1", 4)])
def test_the_distance_chart(suites, features, metric, bars):
    shift = DistributionShift(suites[features])
    info, extra = data_info(), {"figsize": (640, 480), "link_id": "ignored"}
    before, state = copy.deepcopy(info), np.geterr()
    result = shift.distribution_shift(info, distance_metric=metric, link_id="L1", additional_info=extra)
    assert np.geterr() == state and info == before
    assert result.key == "" and set(result.value) == {"features", "value"}
    names, scores = result.value["features"], result.value["value"]
    # the features alone: the target y, which follows f0 and so shifts with it, is no bar
    assert names[0] == "f0" and sorted(names) == sorted(f"f{i}" for i in range(features))
    assert scores == sorted(scores, reverse=True)
    doc = result.options
    data = doc["series"][0]["data"]
    assert len(data) == bars
    assert data[0]["itemStyle"]["color"] == "#ff7f0e"
    assert {d["itemStyle"]["color"] for d in data[1:]} == {"#1f77b4"}  # the builder's own colour
    assert json.dumps(doc).count(metric + " (Worst vs. Base)") == 1
    assert doc["yAxis"][0]["name"] == metric
    assert doc["figsize"]["width"] == 800 and doc["figsize"]["height"] == 600
    assert doc["event"]["link_id"] == "L1"
    assert extra["options"] is shift.options_all and set(shift.options_all) >= {"summary", "density"}
    record = get_resource(doc["event"]["event_id"])
    assert record["link_id"] == "L1" and record["figsize"] == (640, 480) and record["options"] is shift.options_all


def test_a_record_holding_the_same_metric_is_taken(suites):
    result = DistributionShift(suites[4]).distribution_shift(dict(data_info(), distance_metric="WD1"),
                                                             distance_metric="WD1",
                                                             additional_info={"figsize": (6, 4)})
    assert result.options["yAxis"][0]["name"] == "WD1"


def test_numpy_error_state_of_the_caller_is_kept(suites):
    with np.errstate(divide="raise", invalid="raise"):
        DistributionShift(suites[4]).distribution_shift(data_info(), additional_info={"figsize": (6, 4)})
        assert np.geterr()["divide"] == "raise" and np.geterr()["invalid"] == "raise"


def test_a_click_returns_the_feature_density_and_earlier_charts_keep_their_own(suites):
    shift = DistributionShift(suites[4])
    first = shift.distribution_shift(data_info(), link_id="A", additional_info={"figsize": (640, 480)})
    first_options = shift.options_all
    info2 = data_info()
    info2["sample_idx1"] = list(range(40, 60))
    info2["sample_idx2"] = list(range(40))
    second = shift.distribution_shift(info2, link_id="B", additional_info={"figsize": (300, 200)})
    assert shift.options_all is not first_options
    assert get_resource(second.options["event"]["event_id"])["options"] is shift.options_all
    record = get_resource(first.options["event"]["event_id"])
    html = record["func"]({"selected": "f1"}, record)
    doc = first_options["density"]["f1"]
    assert doc["legend"]["data"] == ["Worst", "Base"]
    assert doc["figsize"] == {"width": 640, "height": 480} and doc["link_id"] == "A" and doc["auto_size"] is False
    assert isinstance(html, str) and "<html" in html.lower() and '"link_id": "A"' in html
    assert without_chart_ids(record["func"]({"selected": "f1"}, record)) == without_chart_ids(html)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(additional_info=None), ValueError, "figsize"),
    (dict(additional_info={"link_id": "x"}), ValueError, "figsize"),
    (dict(additional_info={"figsize": (6, 4)}, data_info=[1, 2]), TypeError, "data_info"),
    (dict(additional_info={"figsize": (6, 4)}, data_info=dict(data_info(), dataset1="nope")), ValueError, "nope"),
    (dict(additional_info={"figsize": (6, 4)}, data_info=dict(data_info(), distance_metric="KS")), ValueError,
     "distance_metric is 'PSI' but data_info holds distance_metric 'KS'"),
])
def test_bad_input_is_refused_and_keeps_the_previous_options(suites, kwargs, error, words):
    shift = DistributionShift(suites[4])
    shift.options_all = "before"
    kwargs.setdefault("data_info", data_info())
    with pytest.raises(error, match=words):
        shift.distribution_shift(**kwargs)
    assert shift.options_all == "before"


def test_the_click_relay_of_the_running_chart_server(suites):
    from vistrel.render.renderer import connect_server

    server = connect_server()
    shift = DistributionShift(suites[4])
    result = shift.distribution_shift(data_info(), link_id="placeholder-1", additional_info={"figsize": (640, 480)})
    event_id = result.options["event"]["event_id"]
    body = json.dumps({"event_id": event_id, "js_func_input": {"selected": "f2"}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{server.port}/function/js_call_python_function", data=body,
                                     headers={"Content-Type": "application/json",
                                              "X-Vistrel-Key": server.server_key}, method="POST")
    with urllib.request.urlopen(request, timeout=20) as answer:
        reply = json.loads(answer.read())
    assert reply["link_id"] == "placeholder-1" and "<html" in reply["html"].lower()
    assert get_resource(event_id)["selected"] == "f2"
    assert shift.options_all["density"]["f2"]["legend"]["data"] == ["Worst", "Base"]
