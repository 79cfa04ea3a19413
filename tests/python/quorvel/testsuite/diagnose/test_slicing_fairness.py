"""The slicing fairness test on credit rows: per-group thresholds, weakness
under both score signs, single and batch layouts, the score function, and
the refusals."""
import copy
import math

import numpy as np
import pytest

from quorvel.exceptions import InvalidArgument
from quorvel.testsuite.diagnose.slicing_fairness import SlicingFairness
from quorvel.testsuite.utils.fairness_utils import calculate_metric, parse_group_config


def test_score_func_uses_the_segment_rows_only():
    seen = {}

    def spy(**kw):
        seen.update(kw)
        return 1.5

    score = SlicingFairness._get_score_func(spy, "AIR")
    y, p, w1, w2 = (np.arange(10) * k for k in (1, 2, 3, 4))
    assert score(np.array([3, 7]), y=y, prediction=p, protected=w1, reference=w2) == 1.5
    assert seen["metric"] == "AIR" and seen["favorable_label"] == 1
    for name, k in (("y", 1), ("prediction", 2), ("protected", 3), ("reference", 4)):
        np.testing.assert_array_equal(seen[name], [3 * k, 7 * k])


def test_single_feature_thresholds_per_group(credit, groups):
    ds, model = credit
    given = copy.deepcopy(groups)
    test = SlicingFairness(dataset=ds, model=model)
    assert (test.key, test.name) == ("diagnose_slicing_fairness", "Slicing Fairness Test")
    result = test.run(group_config=groups, features="LIMIT_BAL", bins=4)
    assert groups == given
    X, y, _ = ds.get_X_y_data(dataset="test")
    weights = parse_group_config(data=ds.get_protected_data(dataset="test"), feature_names=ds.protected_feature_names,
                                 group_config=copy.deepcopy(groups))
    for name in groups:
        whole = calculate_metric(metric="AIR", y=np.ravel(y), prediction=model.predict(X), **{
            k: weights[name][k] for k in ("protected", "reference")})
        assert result.inputs["group_config"][name]["Threshold"] == pytest.approx(whole)
        records = result.value[name]
        assert len(records) == 4 and all(r["Threshold"] == pytest.approx(whole) for r in records)
        for r in records:
            assert r["Weak"] == (not math.isnan(r["AIR"]) and r["AIR"] <= whole)
        table = result.table[name]
        assert list(table.columns) == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]
        scores = table["AIR"].dropna().tolist()
        assert scores == sorted(scores)
    assert list(result.options) == ["Gender", "Age"]
    assert result.inputs["metric"] is None


def test_smd_with_favorable_zero_flips_the_weak_side(credit):
    ds, model = credit
    config = {"Gender": {"feature": "SEX", "protected": 2, "reference": 1}}
    result = SlicingFairness(dataset=ds, model=model).run(group_config=config, features=("LIMIT_BAL",), bins=3, metric="SMD",
                                                           favorable_label=0, threshold=0.0)
    records = result.value["Gender"]
    assert any(not math.isnan(r["SMD"]) for r in records)
    for r in records:
        assert r["Weak"] == (not math.isnan(r["SMD"]) and r["SMD"] >= 0.0)
    scores = result.table["Gender"]["SMD"].dropna().tolist()
    assert scores == sorted(scores, reverse=True)


def test_batch_mode_layout(credit, groups):
    ds, model = credit
    result = SlicingFairness(dataset=ds, model=model).run(group_config=groups, features=(("PAY_0",), ("EDUCATION",)),
                                                           threshold=0.9)
    assert list(result.value) == ["PAY_0", "EDUCATION"]
    assert list(result.value["EDUCATION"]) == ["Gender", "Age"]
    assert result.get_figure_names() == [("PAY_0", "Gender"), ("PAY_0", "Age"), ("EDUCATION", "Gender"),
                                         ("EDUCATION", "Age")]
    table = result.table["Age"]
    assert list(table.index) == list(range(len(table)))
    assert set(table["Feature"]) == {"PAY_0", "EDUCATION"}
    assert (table["Threshold"] == 0.9).all()


def test_two_features_and_duplicates(credit, groups):
    ds, model = credit
    test = SlicingFairness(dataset=ds, model=model)
    one = test.run(group_config=groups, features=("PAY_0", "PAY_0"), bins=3)
    assert one.value["Gender"][0]["Feature"] == "PAY_0"
    two = test.run(group_config=groups, features=("PAY_0", "LIMIT_BAL"), bins=3)
    assert list(two.value["Gender"][0])[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]


@pytest.mark.parametrize("kwargs, error, fragment", [
    ({"features": 3}, InvalidArgument, "features must be a string, tuple, or None."),
    ({"features": ("PAY_0", ("LIMIT_BAL",))}, InvalidArgument, "fits neither mode"),
    ({"features": "PAY_0", "method": "nope"}, ValueError, "'method' should be one of"),
    ({"features": "PAY_0", "metric": "air"}, ValueError, "'air' is not a fairness metric"),
])
def test_refusals(credit, groups, kwargs, error, fragment):
    ds, model = credit
    with pytest.raises(error, match=fragment):
        SlicingFairness(dataset=ds, model=model).run(group_config=groups, **kwargs)


@pytest.mark.parametrize("method", ["uniform", "auto-xgb1"])
def test_one_predict_per_run_and_the_probability_only_for_auto_xgb1(credit, groups, counting, method):
    ds, model = credit
    watched = counting(model)
    probabilities = []
    watched.predict_proba = lambda X: (probabilities.append(1), model.predict_proba(X))[1]
    result = SlicingFairness(dataset=ds, model=watched).run(group_config=groups, features="LIMIT_BAL", bins=4,
                                                            method=method, n_estimators=5)
    assert watched.calls == 1 and len(probabilities) == (method == "auto-xgb1")
    plain = SlicingFairness(dataset=ds, model=model).run(group_config=groups, features="LIMIT_BAL", bins=4,
                                                         method=method, n_estimators=5)
    for name in groups:
        assert [r["AIR"] for r in result.value[name]] == pytest.approx([r["AIR"] for r in plain.value[name]],
                                                                       nan_ok=True)
