"""The fairness test on credit rows: per-group metric and KS distance
against the utilities, the layouts of value, table and options, the
weights form, an empty group, and the caller's mapping left unchanged."""
import copy
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quorvel.testsuite.diagnose.fairness import FairnessTest
from quorvel.testsuite.utils.fairness_utils import calculate_metric, parse_group_config


def title_of(doc):
    title = doc["title"]
    return (title[0] if isinstance(title, list) else title)["text"]


def test_scores_distances_and_layout(credit, groups):
    ds, model = credit
    given = copy.deepcopy(groups)
    result = FairnessTest(dataset=ds, model=model).run(group_config=groups, threshold=0.8)
    assert result.key == "diagnose_fairness" and result.data == "credit" and result.model == "lr"
    assert groups == given  # the caller's mapping is not written into
    stored = result.inputs["group_config"]
    assert list(result.inputs) == ["group_config", "favorable_label", "dataset", "metric", "threshold"]
    assert result.inputs["metric"] is None
    assert stored["Age"]["protected"]["lower"] == pytest.approx(min(ds.get_protected_data(dataset="test")[:, 1]) - 1e-7)
    X, y, _ = ds.get_X_y_data(dataset="test")
    weights = parse_group_config(data=ds.get_protected_data(dataset="test"), feature_names=ds.protected_feature_names,
                                 group_config=copy.deepcopy(groups))
    proba = model.predict_proba(X)[:, 1]
    assert list(result.value) == ["Gender", "Age"]
    for name, record in result.value.items():
        assert list(record) == ["by_weights", "protected", "reference", "fairness_metric", "distance", "data_info"]
        want = calculate_metric(metric="AIR", y=np.ravel(y), prediction=model.predict(X), protected=weights[name]["protected"],
                                reference=weights[name]["reference"])
        assert record["fairness_metric"] == pytest.approx(want, nan_ok=True)
        p_idx, r_idx = np.flatnonzero(weights[name]["protected"] == 1), np.flatnonzero(weights[name]["reference"] == 1)
        assert record["distance"] == pytest.approx(stats.ks_2samp(proba[r_idx], proba[p_idx]).statistic)
        info = record["data_info"]
        assert info == {"dataset1": "test", "dataset2": "test", "sample_idx1": p_idx.tolist(),
                        "sample_idx2": r_idx.tolist(), "name1": "Protected", "name2": "Reference"}
    assert list(result.table.index) == ["AIR"] and list(result.table.columns) == ["Gender", "Age"]
    assert list(result.options) == ["Gender", "Age", "fairness"]
    assert title_of(result.options["Gender"]).startswith("KS = %0.4f; p = " % result.value["Gender"]["distance"])
    assert title_of(result.options["Gender"]).endswith("(Gender)")
    assert [s["name"] for s in result.options["Gender"]["series"]] == ["Reference", "Protected"]


def test_rerun_on_another_split_selects_afresh(credit, groups):
    ds, model = credit
    test = FairnessTest(dataset=ds, model=model)
    test.run(group_config=groups, dataset="train")
    again = test.run(group_config=groups, dataset="test")
    fresh = test.run(group_config=copy.deepcopy(groups), dataset="test")
    for name in groups:
        assert again.value[name]["data_info"] == fresh.value[name]["data_info"]


def test_weights_form_and_empty_group(credit):
    ds, model = credit
    config = {"w": {"by_weights": True, "protected": "SEX", "reference": "SEX"},
              "none": {"feature": "SEX", "protected": 7, "reference": 1},
              "plain": {"by_weights": 0, "feature": "SEX", "protected": 2, "reference": 1}}
    result = FairnessTest(dataset=ds, model=model).run(group_config=config, metric="PR")
    for name in ("w", "none"):
        assert math.isnan(result.value[name]["distance"]) and "data_info" not in result.value[name]
    assert math.isnan(result.value["none"]["fairness_metric"])
    assert "data_info" in result.value["plain"]
    assert list(result.options) == ["plain", "fairness"]
    assert list(result.table.columns) == ["w", "none", "plain"] and list(result.table.index) == ["PR"]


def test_predict_proba_once_per_run(credit, groups, monkeypatch):
    ds, model = credit
    calls = []
    original = type(model).predict_proba
    monkeypatch.setattr(type(model), "predict_proba", lambda self, X, *a, **k: calls.append(1) or original(self, X, *a, **k))
    X, _, _ = ds.get_X_y_data(dataset="test")
    model.predict(X)
    by_predict = len(calls)
    calls.clear()
    FairnessTest(dataset=ds, model=model).run(group_config=groups)
    assert len(calls) == by_predict + 1  # the labels, then the probabilities of both groups once


def test_charts():
    doc = FairnessTest._visualize_fairness(ticks=["a", "b"], scores=[0.5, float("nan")], metric="AIR", threshold=0)
    assert doc["yAxis"][0]["name"] == "AIR" and doc["xAxis"][0]["name"] == "Group Names"
    assert "markLine" in doc["series"][0]
    assert "markLine" not in FairnessTest._visualize_fairness(ticks=["a"], scores=[1.0], metric="AIR")["series"][0]
    doc = FairnessTest._visualize_ecdf(refx=np.array([1.0, 2.0]), refy=np.array([0.5, 1.0]), prox=np.array([3.0]),
                                       proy=np.array([1.0]), metric_score=0.25, p_value=0.001, group_name="Gender")
    assert title_of(doc) == "KS = 0.2500; p = 0.0010 (Gender)"
    assert [len(s["data"]) for s in doc["series"]] == [2, 1]


def test_bad_metric_reaches_caller(credit, groups):
    ds, model = credit
    with pytest.raises(ValueError, match="'air' is not a fairness metric"):
        FairnessTest(dataset=ds, model=model).run(group_config=groups, metric="air")


def test_through_the_diagnoser_with_a_hashable_mapping(credit, groups):
    from quorvel.testsuite.diagnose.base import Diagnoser
    from quorvel.utils.helper import hash_list_dict

    ds, model = credit
    config = hash_list_dict(groups)
    diagnoser = Diagnoser(ds, model)
    result = diagnoser.diagnose_fairness(group_config=config)
    assert type(result.inputs["group_config"]) is dict and type(result.inputs["group_config"]["Age"]["protected"]) is dict
    assert "lower" not in config["Age"]["protected"]
    assert diagnoser.diagnose_fairness(group_config=config) is result
    direct = FairnessTest(dataset=ds, model=model).run(group_config=groups)
    pd.testing.assert_frame_equal(result.table, direct.table)
    cut = diagnoser.diagnose_mitigate_unfair_thresholding(group_config=config)
    assert len(cut.value) == 20


ONES, ZEROS = np.ones(4), np.zeros(4)
HALF = np.array([1.0, 1.0, 0.0, 0.0])


@pytest.mark.parametrize("metric, y, prediction, protected, reference, reason", [
    ("AIR", None, ZEROS, HALF, 1 - HALF, "the model predicts no favourable outcome in the reference group"),
    ("AIR", None, ZEROS, ZEROS, ONES, "the protected group holds no row"),
    ("AIR", None, ONES, ONES, ZEROS, "the reference group holds no row"),
    ("PR", ONES, ZEROS, HALF, 1 - HALF, "the model predicts no favourable outcome in the reference group"),
    ("PR", ZEROS, ONES, HALF, 1 - HALF, "no favourable prediction in the reference group is right"),
    ("RR", ZEROS, ONES, HALF, 1 - HALF, "the reference group holds no favourable label"),
    ("RR", ONES, ZEROS, HALF, 1 - HALF, "the model finds no favourable label of the reference group"),
    ("SMD", None, ONES, HALF, 1 - HALF, "the predictions do not vary"),
])
def test_why_a_metric_has_no_value(metric, y, prediction, protected, reference, reason):
    from quorvel.testsuite.utils.fairness_utils import undefined_reason
    args = dict(metric=metric, y=y, prediction=prediction, protected=protected, reference=reference)
    assert math.isnan(calculate_metric(**args))
    assert undefined_reason(**args) == reason
    # a defined value needs no reason
    assert undefined_reason(metric="AIR", y=None, prediction=HALF, protected=HALF, reference=1 - HALF + HALF) is None


def test_a_group_without_a_value_is_explained_under_the_chart(credit, groups):
    ds, model = credit

    from sklearn.dummy import DummyClassifier

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier
    X, y, _ = ds.get_X_y_data(dataset="train")
    never = QvSKLearnClassifier(DummyClassifier(strategy="constant", constant=0), name="never")
    never.fit(X, np.ravel(y).astype(int))
    never = FairnessTest(dataset=ds, model=never)
    result = never.run(group_config=groups, metric="PR")
    assert all(math.isnan(r["fairness_metric"]) for r in result.value.values())
    assert result.value["Gender"]["undefined_reason"] == "the model predicts no favourable outcome in the reference group"
    assert result.options["fairness"]["title"]["subtext"].split("\n") == [
        "PR of Gender has no value: the model predicts no favourable outcome in the reference group",
        "PR of Age has no value: the model predicts no favourable outcome in the reference group"]
    defined = FairnessTest(dataset=ds, model=model).run(group_config=groups)
    assert not any("undefined_reason" in r for r in defined.value.values())
    assert not (defined.options["fairness"].get("title") or {}).get("subtext")


@pytest.mark.parametrize("call", ["calculate_metric", "undefined_reason"])
def test_both_metric_readers_refuse_an_unknown_name_alike(call):
    from quorvel.testsuite.utils import fairness_utils
    with pytest.raises(ValueError, match=r"metric 'air' is not a fairness metric; use one of \"AIR\""):
        getattr(fairness_utils, call)(metric="air", y=None, prediction=HALF, protected=HALF, reference=1 - HALF)
