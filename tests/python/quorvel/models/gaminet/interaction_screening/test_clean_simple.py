"""Targets, weights, class labels and initial scores."""
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from quorvel.models.gaminet.interaction_screening import _clean_simple, _link
from quorvel.models.gaminet.interaction_screening._clean_simple import (
    _remove_extra_dimensions,
    clean_dimensions,
    clean_init_score_and_X,
    typify_classification,
)

LINK_MODULE = "quorvel.models.gaminet.interaction_screening._link"


def objects(*items):
    """A one-dimensional object array holding exactly these items."""
    arr = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr


@pytest.mark.parametrize("shape, out", [((1, 5, 1), (5,)), ((1, 1), (1,)), ((3, 1, 2), (3, 2)), ((), (0,)), ((4, 0), (0,))])
def test_remove_extra_dimensions(shape, out):
    got = _remove_extra_dimensions(np.zeros(shape, dtype=np.int16))
    assert got.shape == out and got.dtype == np.int16


@pytest.mark.parametrize(
    "data, expected, dtype",
    [
        (np.array(4), [], np.int64),
        ([], [], object),
        (np.zeros((0, 3), np.float32), [], np.float32),
        (np.arange(3).reshape(3, 1), [0, 1, 2], np.int64),
        (np.array([[7]]), [7], np.int64),
        (np.ones((2, 3)), [[1, 1, 1], [1, 1, 1]], np.float64),
        (np.array([1.0, np.inf]), [1.0, np.inf], np.float64),
        (np.ma.masked_array([1, 2], mask=[False, False]), [1, 2], np.int64),
        (pd.DataFrame({"a": [1.5, 2.5]}), [1.5, 2.5], np.float64),
        (pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": [3, 4]}), [[1, "x", 3], [2, "y", 4]], object),
        (pd.Series([3, 4]), [3, 4], np.int64),
        (scipy.sparse.csr_matrix([[1], [2]]), [1, 2], np.int64),
        ("abc", ["abc"], object),
        (3.5, [3.5], object),
        ([1, 2, 3], [1, 2, 3], object),
        ([[1], [2], [3]], [1, 2, 3], object),
        ([[1, 2], [3, 4]], [[1, 2], [3, 4]], object),
        ([[1, [2]], [3, 4]], [[1, 2], [3, 4]], object),
        (objects([], []), [], object),
        (objects([1, 2, 3]), [1, 2, 3], object),
        (objects("ab", 3), ["ab", 3], object),
        ((x for x in [5, 6]), [5, 6], object),
        (b"ab", [97, 98], object),
    ],
)
def test_clean_dimensions_shapes(data, expected, dtype):
    out = clean_dimensions(data, "y")
    assert type(out) is np.ndarray and out.dtype == dtype
    assert out.tolist() == expected


def test_clean_dimensions_never_writes_the_caller():
    rows = [[1, [2]], [3, 4]]
    clean_dimensions(rows, "y")
    assert rows == [[1, [2]], [3, 4]]
    arr = np.array([[1, [2]], [3, 4]], dtype=object)
    clean_dimensions(arr, "y")
    assert arr[0, 1] == [2]


@pytest.mark.parametrize(
    "data, exc, suffix",
    [
        (None, ValueError, " cannot be None"),
        (np.array([1.0, np.nan]), ValueError, " cannot contain missing values"),
        (np.ma.masked_array([1, 2], mask=[False, True]), ValueError, " cannot contain missing values"),
        (pd.Series([1.0, None]), ValueError, " cannot contain missing values"),
        (pd.DataFrame({"a": [1.0, None]}), ValueError, " cannot contain missing values"),
        (pd.DataFrame({"a": [1, None], "b": [1, 2]}), ValueError, " cannot contain missing values"),
        ([1, None], ValueError, " cannot contain missing values"),
        ([1.0, float("nan")], ValueError, " cannot contain missing values"),
        (np.zeros((2, 3, 4)), TypeError, " cannot have 3rd dimension"),
        ([[1, [2, 3]], [4, 5]], TypeError, " cannot have 3rd dimension"),
        ([[1, 2], [3]], TypeError, " is not consistent in length for the second dimension"),
        ([1, [2, 3]], TypeError, " is not consistent in length for the second dimension"),
        # A lone value is tested for missing values too.
        (float("nan"), ValueError, " cannot contain missing values"),
        ([None], ValueError, " cannot contain missing values"),
    ],
)
def test_clean_dimensions_refusals(refused, pandas_flag, data, exc, suffix):
    refused(exc, "sample_weight" + suffix, clean_dimensions, data, "sample_weight")


@pytest.mark.parametrize(
    "vec, dtype",
    [
        (np.array([3, 1], dtype=np.uint8), np.int64),
        (np.array([True, False]), np.bool_),
        (np.array([0.0, 1.0]), np.str_),
        (np.array([1, np.int32(2)], dtype=object), np.int64),
        (np.array([True, np.bool_(False)], dtype=object), np.bool_),
        (np.array([True, 1], dtype=object), np.str_),
        (np.array(["a", 1], dtype=object), np.str_),
        (np.array([1.5, 2.5], dtype=object), np.str_),
        (np.array([], dtype=object), np.int64),
    ],
)
def test_typify_classification(vec, dtype):
    out = typify_classification(vec)
    assert out.dtype.type is dtype and out.shape == vec.shape


def test_typify_classification_keeps_an_array_of_its_dtype():
    vec = np.array([True, False])
    assert typify_classification(vec) is vec
    assert typify_classification(np.array([0.0, 1.0])).tolist() == ["0.0", "1.0"]


# ---- initial scores ---------------------------------------------------------


@pytest.fixture
def link_calls(monkeypatch):
    """Records each call of the link module's `link`; the real link answers."""
    calls = []
    real = _link.link

    def link(link_function, link_param, predictions):
        calls.append((link_function, link_param, np.array(predictions, copy=True)))
        return real(link_function, link_param, predictions)

    monkeypatch.setattr(_link, "link", link)
    return calls


class Classifier(ClassifierMixin, BaseEstimator):
    def __init__(self, proba=None):
        self.proba = proba

    def predict_proba(self, X):
        self.seen_ = X
        return self.proba


class MarginClassifier(ClassifierMixin, BaseEstimator):
    def __init__(self, margin=None):
        self.margin = margin

    def decision_function(self, X):
        self.seen_ = X
        return self.margin


class Regressor(RegressorMixin, BaseEstimator):
    def __init__(self, out=None):
        self.out = out

    def predict(self, X):
        self.seen_ = X
        return self.out


def test_classifier_probabilities_go_through_the_link(link_calls):
    X = pd.DataFrame({"a": [1, 2, 3]})
    model = Classifier(np.array([[0.2, 0.8], [0.5, 0.5], [0.9, 0.1]], dtype=np.float32))
    scores, X_out, n = clean_init_score_and_X("logit", "p", model, X, None, None, 3)
    assert model.seen_ is X and X_out is X and n == 3
    (fn, param, seen), = link_calls
    assert fn == "logit" and param == "p" and seen.dtype == np.float64 and seen.shape == (3, 2)
    probs = model.proba.astype(np.float64)
    np.testing.assert_allclose(scores, np.log(probs[:, 1] / probs[:, 0]), rtol=1e-12)


@pytest.mark.parametrize(
    "proba, n, shape",
    [(np.array([[1.0], [1.0]]), 2, (2, 0)), (np.array([[1.0]]), 1, (1, 0)), (np.zeros((0, 2)), 2, (2, 0))],
    ids=["one-class", "one-sample-one-class", "no-scores"],
)
def test_classifier_without_usable_classes_gives_empty_scores(link_calls, proba, n, shape):
    scores, _, count = clean_init_score_and_X("logit", None, Classifier(proba), np.zeros((n, 1)), None, None, n)
    assert scores.shape == shape and scores.dtype == np.float64 and count == n and link_calls == []


def test_single_sample_probabilities_reach_the_link_as_one_row(link_calls):
    scores, X, n = clean_init_score_and_X("logit", None, Classifier(np.array([[0.3, 0.7]])), [[1, 2]], None, None, 1)
    assert link_calls[0][2].shape == (1, 2) and n == 1 and X.shape == (1, 2)


def test_classifier_without_predict_proba_uses_its_decision_function(link_calls):
    X = np.zeros((3, 2))
    margin = np.array([0.5, -1.0, 2.0], dtype=np.float32)
    scores, _, n = clean_init_score_and_X("nonsense", None, MarginClassifier(margin), X, None, None, 3)
    assert scores.dtype == np.float64 and scores.tolist() == margin.astype(np.float64).tolist()
    assert link_calls == []
    scores, _, _ = clean_init_score_and_X("logit", None, MarginClassifier(np.array([1.0, 2.0])), [[1, 2]], None, None, 1)
    assert scores.shape == (1, 2)


def test_regressor_predictions_go_through_the_link(link_calls):
    scores, _, n = clean_init_score_and_X("log", None, Regressor(np.array([[1.0], [2.0]])), np.zeros((2, 1)), None, None, 2)
    np.testing.assert_allclose(scores, [0.0, np.log(2.0)], rtol=1e-12)
    assert scores.shape == (2,) and link_calls[0][0] == "log"


@pytest.mark.parametrize(
    "scores, n, shape",
    [
        (np.array([1.0, 2.0, 3.0], dtype=np.float32), 1, (1, 3)),
        (np.array([4.0]), 1, (1,)),
        (np.array([1, 2]), 2, (2,)),
        (np.zeros((2, 3)), 2, (2, 3)),
        (np.zeros((0, 4)), 3, (3, 0)),
    ],
)
def test_given_scores(link_calls, scores, n, shape):
    out, X, count = clean_init_score_and_X("unknown", None, scores, np.zeros((n, 3)), None, None, n)
    assert out.shape == shape and out.dtype == np.float64 and count == n and link_calls == []


@pytest.mark.parametrize(
    "model, n, message",
    [
        (np.array([1.0, 2.0]), 3, "init_score has an inconsistent number of samples compared to X"),
        (np.zeros((2, 2)), 1, "init_score has an inconsistent number of samples compared to X"),
        (Regressor(np.zeros((3, 2))), 3, "init_score.predict(X) must have only 1 dimension"),
        (Regressor(np.zeros(2)), 3, "init_score.predict(X) returned inconsistent number of samples compared to X"),
        (Classifier(np.full((2, 2), 0.5)), 3,
         "init_score.predict_proba(X) returned inconsistent number of samples compared to X"),
        (MarginClassifier(np.zeros(2)), 3,
         "init_score.decision_function(X) returned inconsistent number of samples compared to X"),
    ],
)
def test_initial_score_refusals(refused, link_calls, model, n, message):
    refused(ValueError, message, clean_init_score_and_X, "logit", None, model, np.zeros((n, 2)), None, None, n)


def test_unknown_link_fails_only_where_the_link_is_needed(link_calls):
    with pytest.raises(ValueError, match="Unsupported link function: probit"):
        clean_init_score_and_X("probit", None, Regressor(np.zeros(2)), np.zeros((2, 1)), None, None, 2)


def test_link_is_looked_up_when_called(monkeypatch):
    monkeypatch.setitem(sys.modules, LINK_MODULE, None)
    with pytest.raises(ModuleNotFoundError, match="_link"):
        clean_init_score_and_X("logit", None, Regressor(np.zeros(2)), np.zeros((2, 1)), None, None, 2)
