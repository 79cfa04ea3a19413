"""Task inference and the per-subset metric records of the fused-kernel
diagnostics: thresholds of the task rule, the midpoint ties of each task,
+inf for what a subset cannot support, and the ordinal probabilities."""
import math

import numpy as np
import pytest
from sklearn.metrics import log_loss, r2_score

from quorvel.models.fusekernel._impl.diagnostics import (
    _classification_metrics, _infer_task, _metrics, _ordinal_proba, _primary, _regression_metrics)

INF = math.inf


class Unread:
    """Labels that fail when looked at."""

    def __array__(self, *args, **kwargs):
        raise AssertionError("the labels were read")


@pytest.mark.parametrize("y, task, expected", [
    (np.tile([0, 1], 500), "auto", "binary"),
    (np.arange(400) % 30, "auto", "regression"),          # 30 > max(20, 20)
    (np.arange(1000) % 30, "auto", "multiclass"),         # 30 <= 50
    (np.arange(419) % 21, "auto", "regression"),          # floor(0.05 * 419) = 20
    (np.arange(420) % 21, "auto", "multiclass"),          # floor(0.05 * 420) = 21
    ([2.0, 2.5, 2.0], "auto", "regression"),
    ([1.0, 3.000000001, 1.0], "auto", "binary"),          # within allclose tolerance
    ([7, 7, 7], "auto", "multiclass"),                    # one value is not binary
    ([np.nan, np.inf, -np.inf], "auto", "regression"),
    ([0.0, 1.0, np.nan, np.nan], "auto", "binary"),       # non-finite values are not classes
    (Unread(), "binary", "binary"),
    (Unread(), "ordinal", "ordinal"),
])
def test_infer_task(y, task, expected):
    assert _infer_task(y, task=task) == expected


@pytest.mark.parametrize("task, expected", [
    ("regression", ("r2", True)), ("binary", ("logloss", False)), ("multiclass", ("logloss", False)),
    ("ordinal", ("logloss", False)),
])
def test_primary(task, expected):
    assert tuple(_primary(task)) == expected


def test_regression_record_keys_and_values():
    y, p = np.array([[1.0], [2.0], [4.0]]), np.array([1.5, 2.0, 3.0])
    record = _metrics(y, p, "regression", None)
    assert list(record) == ["n", "r2", "rmse", "mae"]
    assert record["n"] == 3 and type(record["n"]) is int
    assert record["r2"] == pytest.approx(r2_score(y.ravel(), p))
    assert record["rmse"] == pytest.approx(math.sqrt((0.25 + 0 + 1) / 3))
    assert record["mae"] == pytest.approx(0.5)
    assert all(type(record[k]) is float for k in ("r2", "rmse", "mae"))


@pytest.mark.parametrize("y, p, expected", [
    ([3.0], [1.0], {"n": 1, "r2": INF, "rmse": 2.0, "mae": 2.0}),
    ([3.0, 3.0], [1.0, 5.0], {"n": 2, "r2": INF, "rmse": 2.0, "mae": 2.0}),
    ([], [], {"n": 0, "r2": INF, "rmse": INF, "mae": INF}),
])
def test_regression_subsets_without_r2(y, p, expected):
    assert _regression_metrics(y, p) == expected


def test_binary_record_and_midpoint_goes_up():
    # labels 2 and 4: midpoint 3 is predicted 4; probabilities (s - 2) / 2 clipped
    y = np.array([2, 4, 4, 2, 2])
    score = np.array([3.0, 3.0, 5.0, 1.0, 2.5])
    record = _classification_metrics(y, score, [2, 4], "binary")
    assert list(record) == ["n", "accuracy", "f1", "auc", "brier", "logloss"]
    pred = np.array([4, 4, 4, 2, 2])
    prob = np.array([0.5, 0.5, 1.0, 0.0, 0.25])
    truth = np.array([0, 1, 1, 0, 0])
    assert record["n"] == 5
    assert record["accuracy"] == pytest.approx(np.mean(pred == y))
    assert record["f1"] == pytest.approx(2 * 2 / (2 * 2 + 1))     # tp 2, fp 1, fn 0
    assert record["auc"] == pytest.approx(11 / 12)
    assert record["brier"] == pytest.approx(np.mean((prob - truth) ** 2))
    assert record["logloss"] == pytest.approx(log_loss(truth, prob, labels=[0, 1]))


def test_binary_subset_of_one_class_scores_everything_but_auc():
    record = _classification_metrics([1, 1, 1], [0.9, 0.2, 1.0], [0, 1], "binary")
    assert record["auc"] == INF
    assert record["accuracy"] == pytest.approx(2 / 3)
    assert all(math.isfinite(record[k]) for k in ("f1", "brier", "logloss"))


def test_multiclass_record_and_midpoint_goes_down():
    y = np.array([0, 1, 2, 2])
    score = np.array([0.5, 1.5, 2.0, 1.2])   # 0.5 -> 0 and 1.5 -> 1 (ties to the smaller class)
    record = _metrics(y, score, "multiclass", [0, 1, 2])
    assert list(record) == ["n", "accuracy", "macro_f1", "logloss"]
    assert record["accuracy"] == pytest.approx(0.75)
    expected = log_loss(y, _ordinal_proba(score, [0, 1, 2]), labels=[0, 1, 2])
    assert record["logloss"] == pytest.approx(expected)
    # any task other than regression and binary is scored as multiclass
    assert _metrics(y, score, "ordinal", [0, 1, 2]) == record


def test_predicted_labels_as_scores_give_one_hot_probabilities():
    y = np.array([0, 1, 2, 1])
    P = _ordinal_proba(y, [0, 1, 2])
    assert np.array_equal(P, np.eye(3)[y])
    binary = _classification_metrics([0, 1, 1], [0, 1, 0], [0, 1], "binary")
    assert binary["brier"] == pytest.approx(1 / 3) and math.isfinite(binary["logloss"])
    assert _metrics(y, y, "multiclass", [0, 1, 2])["accuracy"] == 1.0


def test_a_single_class_has_an_infinite_log_loss_instead_of_an_error():
    record = _metrics([5, 5, 5], [5.0, 4.0, 6.5], _infer_task([5, 5, 5]), [5])
    assert record["logloss"] == INF
    assert record["n"] == 3 and record["accuracy"] == 1.0


@pytest.mark.parametrize("task, keys", [
    ("binary", ["n", "accuracy", "f1", "auc", "brier", "logloss"]),
    ("multiclass", ["n", "accuracy", "macro_f1", "logloss"]),
])
def test_empty_subsets_get_fresh_infinite_records(task, keys):
    first = _classification_metrics([], [], [0, 1], task)
    assert list(first) == keys and first["n"] == 0
    assert all(first[k] == INF for k in keys[1:])
    first["accuracy"] = 0.0
    assert _metrics(np.array([]), np.array([]), task, [0, 1])["accuracy"] == INF


@pytest.mark.parametrize("score, classes, expected", [
    ([-1, 0, 0.25, 1, 1.5, 7], [0, 1, 2],
     [[1, 0, 0], [1, 0, 0], [0.75, 0.25, 0], [0, 1, 0], [0, 0.5, 0.5], [0, 0, 1]]),
    ([0.3, -2.0, 9.0], [4], [[1], [1], [1]]),
    ([2.5, 10.0, 1.0], [1, 2, 10], [[0, 0.9375, 0.0625], [0, 0, 1], [1, 0, 0]]),   # uneven spacing
])
def test_ordinal_proba(score, classes, expected):
    expected = np.array(expected, dtype=float)
    P = _ordinal_proba(score, classes)
    assert P.dtype == np.float64
    assert np.allclose(P, expected) and np.allclose(P.sum(axis=1), 1.0)


def test_library_errors_reach_the_caller():
    with pytest.raises(ValueError):
        _regression_metrics([1.0, 2.0, 3.0], [1.0, 2.0])
    with pytest.raises(ValueError):
        _metrics([0, 1, 2], [0.0, np.nan, 2.0], "multiclass", [0, 1, 2])
    with pytest.raises(ValueError, match="classes is empty"):
        _ordinal_proba([0.5], [])

