"""Group configurations parsed into weight vectors, and the four fairness
metrics on hand-worked values."""
import math

import numpy as np
import pytest

from quorvel.testsuite.utils.fairness_utils import (calculate_air, calculate_metric, calculate_precision_ratio,
                                                    calculate_recall_ratio, calculate_smd, parse_group_config)

NAMES = ["AGE", "SEX", "P1", "P2"]
DATA = np.array([[20, 1, 0.3, 0.7],
                 [30, 2, 1.0, 0.0],
                 [40, 1, 0.5, 0.5],
                 [50, 2, 0.0, 1.0],
                 [np.nan, 1, 0.2, 0.8]])
LO, HI = 20 - 1e-07, 50 + 1e-07


@pytest.mark.parametrize("spec, protected, reference, filled", [
    # category on both sides; int 1 matches 1.0
    ({"feature": "SEX", "protected": 2, "reference": 1}, [0, 1, 0, 1, 0], [1, 0, 1, 0, 1], None),
    # numpy scalars are categories too
    ({"feature": "SEX", "protected": np.int64(2), "reference": np.float64(1)}, [0, 1, 0, 1, 0], [1, 0, 1, 0, 1], None),
    # a category that occurs nowhere, a text that does not match the number
    ({"feature": "SEX", "protected": 3, "reference": "1"}, [0] * 5, [0] * 5, None),
    # a boolean category is the value 1
    ({"feature": "SEX", "protected": True, "reference": False}, [1, 0, 1, 0, 1], [0] * 5, None),
    # open sides filled with min - 1e-07 / max + 1e-07 (NaN skipped, never a member)
    ({"feature": "AGE", "protected": {"upper": 30}, "reference": {"lower": 30, "lower_inclusive": True}},
     [1, 0, 0, 0, 0], [0, 1, 1, 1, 0], ({"upper": 30, "lower": LO}, {"lower": 30, "lower_inclusive": True, "upper": HI})),
    # flags present but false are exclusive; overlapping ranges weigh 1 in both
    ({"feature": "AGE", "protected": {"lower": 20, "upper": 40, "lower_inclusive": False, "upper_inclusive": True},
      "reference": {"lower": 30, "upper": 50}}, [0, 1, 1, 0, 0], [0, 0, 1, 0, 0], None),
    # a category member beside a range member of the same column
    ({"feature": "AGE", "protected": 40, "reference": {"lower": 35}}, [0, 0, 1, 0, 0], [0, 0, 1, 1, 0],
     (40, {"lower": 35, "upper": HI})),
    # weights form: the raw columns, "feature" not read
    ({"by_weights": 1, "protected": "P1", "reference": "P2"}, [0.3, 1.0, 0.5, 0.0, 0.2], [0.7, 0.0, 0.5, 1.0, 0.8],
     None),
])
def test_parse_group_config_forms(spec, protected, reference, filled):
    config = {"g": spec}
    out = parse_group_config(data=DATA, feature_names=NAMES, group_config=config)
    record = out["g"]
    assert list(record) == ["by_weights", "protected", "reference"]
    assert record["by_weights"] == spec.get("by_weights")
    np.testing.assert_allclose(record["protected"], protected)
    np.testing.assert_allclose(record["reference"], reference)
    assert record["protected"].ndim == 1
    if filled is not None:
        for member, want in zip((spec["protected"], spec["reference"]), filled):
            if isinstance(want, dict):
                assert member.keys() == want.keys()
                for k, v in want.items():
                    assert member[k] == pytest.approx(v, abs=0, rel=1e-15)


def test_parse_keeps_group_order_and_empty():
    config = {"b": {"feature": "SEX", "protected": 1, "reference": 2},
              "a": {"by_weights": False, "feature": "SEX", "protected": 2, "reference": 1}}
    out = parse_group_config(data=DATA, feature_names=NAMES, group_config=config)
    assert list(out) == ["b", "a"] and out["a"]["by_weights"] is False
    assert parse_group_config(data=DATA, feature_names=NAMES, group_config={}) == {}


def test_huge_extreme_exclusive_bound_drops_it():
    data = np.array([[2.0 ** 40], [1.0]])
    out = parse_group_config(data=data, feature_names=["x"], group_config={"g": {"feature": "x", "protected": {"lower": 0},
                                                                                 "reference": {"lower": 0}}})
    np.testing.assert_array_equal(out["g"]["protected"], [0.0, 1.0])


@pytest.mark.parametrize("spec, error, fragment", [
    ({"feature": "SEX", "reference": 1}, KeyError, "protected"),
    ({"feature": "SEX", "protected": 1}, KeyError, "reference"),
    ({"by_weights": True, "protected": "P9", "reference": "P2"}, KeyError, "P9"),
    ({"feature": "NOPE", "protected": 1, "reference": 2}, KeyError, "NOPE"),
    ({"protected": 1, "reference": 2}, KeyError, "None"),
    ({"feature": "NOPE", "protected": {"lower_inclusive": True}, "reference": 2}, ValueError, "lower and upper bounds"),
    ({"feature": "AGE", "protected": [1, 2], "reference": 2}, ValueError, "lower and upper bounds"),
    ({"feature": "AGE", "protected": None, "reference": 2}, TypeError, "NoneType"),
    ({"feature": "AGE", "protected": {"lower": "a"}, "reference": 2}, TypeError, "'a'"),
])
def test_parse_group_config_errors(spec, error, fragment):
    with pytest.raises(error, match=fragment):
        parse_group_config(data=DATA, feature_names=NAMES, group_config={"g": spec})


def test_parse_errors_of_shape_and_kind():
    with pytest.raises(ValueError):
        parse_group_config(data=DATA, feature_names=NAMES[:2], group_config={})
    with pytest.raises(AttributeError):
        parse_group_config(data=DATA, feature_names=NAMES, group_config=[("g", {})])


P11, P00 = [1, 1, 0, 0], [0, 0, 1, 1]


@pytest.mark.parametrize("metric, y, prediction, protected, reference, favorable, expected", [
    ("AIR", None, [1, 1, 0, 0], P11, P00, 1, math.nan),
    ("AIR", None, [1, 1, 0, 0], P11, P00, 0, 0.0),
    ("AIR", None, [1, 0, 1, 1], P11, P00, 1, 0.5),
    ("AIR", None, [1, 0, 1, 1], [0.75, 0.25, 0, 0], P00, 1, 0.75),
    ("AIR", None, [1, 0, 1, 1], [0, 0, 0, 0], P00, 1, math.nan),
    ("PR", [0, 0, 1, 0, 1], [0, 0, 0, 0, 0], [1, 1, 1, 0, 0], [0, 0, 0, 1, 1], 0, 4 / 3),
    ("PR", [1, 0, 1, 1], [0, 0, 1, 1], P11, P00, 1, 0.0),
    ("PR", [1, 0, 1, 1], [1, 0, 1, 1], [0, 0, 0, 0], P00, 1, math.nan),
    ("RR", [1, 1, 0, 0], [1, 0, 1, 1], P11, P00, 1, math.nan),
    ("RR", [1, 1, 1, 1], [1, 0, 1, 1], P11, P00, 1, 0.5),
    ("SMD", None, [1, 2, 3, 4], P00, P11, 1, 100 * 2 / np.std([1, 2, 3, 4], ddof=1)),
    ("SMD", None, [1, 2, 3, 4], P00, P11, 0, -100 * 2 / np.std([1, 2, 3, 4], ddof=1)),
    ("SMD", None, [3, 3, 3, 3], P00, P11, 1, math.nan),
    ("SMD", None, [3], [1], [1], 1, math.nan),
    ("SMD", None, [1, 2, 3, 4], [0, 0, 0, 0], P11, 1, math.nan),
])
def test_metric_values(metric, y, prediction, protected, reference, favorable, expected):
    y = prediction if y is None else y
    got = calculate_metric(metric=metric, y=np.array(y), prediction=np.array(prediction), protected=np.array(protected),
                           reference=np.array(reference), favorable_label=favorable)
    assert isinstance(got, float)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-12)


def test_worked_smd_value_and_extra_rows_change_spread():
    p = np.array([1.0, 2, 3, 4])
    assert calculate_smd(prediction=p, protected=np.array(P00), reference=np.array(P11)) == pytest.approx(154.919, abs=1e-3)
    wider = calculate_smd(prediction=np.r_[p, 10.0], protected=np.r_[P00, 0], reference=np.r_[P11, 0])
    assert wider < 154.0


def test_ratios_agree_with_weighted_sklearn_scores():
    from sklearn.metrics import precision_score, recall_score
    rng = np.random.default_rng(3)
    y, pred = rng.integers(0, 2, 200), rng.integers(0, 2, 200)
    wp, wr = rng.uniform(size=200), rng.uniform(size=200)
    pr = calculate_precision_ratio(y=y, prediction=pred, protected=wp, reference=wr)
    rr = calculate_recall_ratio(y=y, prediction=pred, protected=wp, reference=wr)
    assert pr == pytest.approx(precision_score(y, pred, sample_weight=wp) / precision_score(y, pred, sample_weight=wr))
    assert rr == pytest.approx(recall_score(y, pred, sample_weight=wp) / recall_score(y, pred, sample_weight=wr))
    air = calculate_air(prediction=pred, protected=wp, reference=wr)
    assert air == pytest.approx(np.average(pred, weights=wp) / np.average(pred, weights=wr))


@pytest.mark.parametrize("kwargs, fragment", [
    ({"metric": "air"}, "'air' is not a fairness metric"),
    ({"metric": None}, "None is not a fairness metric"),
    ({"metric": "PR", "prediction": np.array([0.2, 1, 0, 1])}, "prediction holds 0.2"),
    ({"metric": "AIR", "protected": np.array([1, 0])}, "prediction has 4 entries and protected 2"),
])
def test_metric_errors(kwargs, fragment):
    args = {"y": np.array([1, 0, 1, 1]), "prediction": np.array([1, 0, 1, 1]), "protected": np.array(P11),
            "reference": np.array(P00)}
    args.update(kwargs)
    with pytest.raises(ValueError, match=fragment):
        calculate_metric(**args)


def test_air_ignores_y():
    kw = {"prediction": np.array([1, 0, 1, 1]), "protected": np.array(P11), "reference": np.array(P00)}
    assert calculate_metric(metric="AIR", y=None, **kw) == calculate_metric(metric="AIR", y=np.zeros(4), **kw) == 0.5
