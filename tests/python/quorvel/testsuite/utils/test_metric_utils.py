"""Metric names to signs, never-failing scorers and the prediction functions
whose output they score."""
import math

import numpy as np
import pytest
from sklearn import metrics
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.linear_model import LinearRegression, LogisticRegression

from quorvel.testsuite.utils import metric_utils as mu
from quorvel.utils import constants

NAMES = constants.REGRESSION_METRICS + constants.CLASSIFICATION_METRICS
PROBABILITY_METRICS = {"AUC", "LogLoss", "Brier"}


class Scores:
    """A classifier double whose positive-class probabilities are fixed."""

    def __init__(self, p):
        self.p = np.asarray(p, dtype=float)
        self.calls = []

    def predict(self, X):
        self.calls.append("predict")
        return (self.p > 0.5).astype(int)

    def predict_proba(self, X):
        self.calls.append("predict_proba")
        return np.column_stack([1 - self.p, self.p])


class Margins:
    """A classifier with a decision function and no probabilities."""

    def predict(self, X):
        return np.zeros(len(X))

    def decision_function(self, X):
        return np.asarray(X, dtype=float).ravel() * 10


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 2))
    y = (X[:, 0] + 0.3 * rng.normal(size=60) > 0).astype(int)
    return X, y, LogisticRegression().fit(X, y), LinearRegression().fit(X, X[:, 0] * 2.0)


@pytest.mark.parametrize("name", NAMES)
def test_a_better_prediction_scores_higher_times_the_sign(name, fitted):
    # The sign contract: score * sign is larger for the better prediction,
    # whichever way the metric runs.
    y = np.array([0, 1, 1, 0, 1, 0, 1, 1])
    if name in PROBABILITY_METRICS:
        good, bad = np.where(y == 1, 0.9, 0.1), np.array([0.6, 0.4, 0.7, 0.3, 0.2, 0.8, 0.5, 0.45])
    elif name in constants.CLASSIFICATION_METRICS:
        good, bad = y.copy(), np.array([1, 1, 0, 0, 1, 1, 0, 1])
    else:
        good, bad = y + 0.01, y + np.array([1.0, -2.0, 0.5, 3.0, -1.0, 2.0, 0.3, -0.7])
    sign, scorer, _ = mu.get_scorer_funcs(fitted[2], name)
    assert sign in (1, -1) and isinstance(sign, int)
    assert scorer(y=y, prediction=good) * sign > scorer(y=y, prediction=bad) * sign


@pytest.mark.parametrize(
    "scorer, library, keyword",
    [
        (mu.safe_mean_squared_error, metrics.mean_squared_error, None),
        (mu.safe_accuracy_score, metrics.accuracy_score, None),
        (mu.safe_roc_auc_score, metrics.roc_auc_score, None),
        (mu.safe_brier_score_loss, metrics.brier_score_loss, None),
        (mu.safe_log_loss, metrics.log_loss, [0, 1]),
        (mu.safe_recall_score, metrics.recall_score, None),
    ],
)
def test_scorers_weigh_samples_as_the_library_does(scorer, library, keyword):
    y = np.array([0, 1, 1, 0, 1, 1, 0, 0])
    p = np.array([0.2, 0.8, 0.4, 0.1, 0.9, 0.7, 0.6, 0.3])
    pred = p if library in (metrics.roc_auc_score, metrics.brier_score_loss, metrics.log_loss,
                            metrics.mean_squared_error) else (p > 0.5).astype(int)
    w = np.array([1.0, 2.0, 0.5, 1.0, 3.0, 1.0, 2.0, 1.0])
    extra = {} if keyword is None else {"labels": keyword}
    assert scorer(y=y, prediction=pred, sample_weight=w) == pytest.approx(library(y, pred, sample_weight=w, **extra))
    assert scorer(y=y, prediction=pred) == pytest.approx(library(y, pred, **extra))


@pytest.mark.parametrize(
    "scorer, y, prediction, finite, library_warning",
    [
        # one class: scikit-learn's own answer is NaN, with its warning
        (mu.safe_roc_auc_score, [1, 1, 1], [0.2, 0.7, 0.9], False, "Only one class is present in y_true"),
        (mu.safe_log_loss, [1, 1, 1], [0.2, 0.7, 0.9], True, None),  # both labels declared
        (mu.safe_mean_squared_error, [1.0, 2.0], [1.0, 2.0, 3.0], False, None),  # lengths differ
        (mu.safe_r2_score, [], [], False, None),  # empty
        (mu.safe_f1_score, ["yes", "no"], [1, 0], False, None),  # text labels
        (mu.safe_mean_absolute_error, ["a", "b"], [1.0, 2.0], False, None),
        (mu.safe_brier_score_loss, [0, 1], ["x", 0.5], False, None),
    ],
)
def test_scorers_yield_nan_instead_of_failing(scorer, y, prediction, finite, library_warning):
    if library_warning is None:
        score = scorer(y=y, prediction=prediction)
    else:
        with pytest.warns(UndefinedMetricWarning, match=library_warning):
            score = scorer(y=y, prediction=prediction)
    assert math.isfinite(score) if finite else math.isnan(score)


def test_every_scorer_fails_to_nan_on_text_targets_and_lets_interrupts_through():
    class Interrupting:
        def __array__(self, *args, **kwargs):
            raise KeyboardInterrupt

    for name in NAMES:
        _, scorer, _ = mu.get_scorer_funcs(Scores([0.5]), name)
        assert math.isnan(scorer(y=["no", "yes"], prediction=[0, 1])), name
        with pytest.raises(KeyboardInterrupt):
            scorer(y=[0, 1], prediction=Interrupting())


@pytest.mark.parametrize("name", ["mse", "auc", "Accuracy", "", None, "MSE "])
def test_unknown_metric_names_are_refused(name):
    with pytest.raises(ValueError, match=r"^Invalid metric name encountered\.$"):
        mu.get_scorer_funcs(Scores([0.5]), name)


def test_the_triple_of_a_classifier_and_of_a_regressor(fitted):
    X, y, clf, reg = fitted
    sign, scorer, predict = mu.get_scorer_funcs(clf, "LogLoss")
    assert (sign, scorer) == (-1, mu.safe_log_loss)
    np.testing.assert_array_equal(predict(X), clf.predict_proba(X)[:, 1])
    sign, scorer, predict = mu.get_scorer_funcs(reg, "R2")
    assert (sign, scorer, predict) == (1, mu.safe_r2_score, reg.predict)
    # the task is not consulted: a classifier's MSE scores its labels
    assert mu.get_scorer_funcs(clf, "MSE")[2] == clf.predict


def test_the_whole_table_is_built_before_the_name_is_read():
    class NoPredict:
        def predict_proba(self, X):
            return np.array([[0.5, 0.5]])

    for name in ("AUC", "MSE", "nonsense"):
        with pytest.raises(AttributeError, match="predict"):
            mu.get_scorer_funcs(NoPredict(), name)


def test_prediction_functions_keep_the_model_by_reference():
    model = Scores([0.2, 0.9])
    predict = mu.get_predict_func(model, constants.CLASSIFICATION, "predict_proba")
    model.p = np.array([0.6, 0.1])
    np.testing.assert_allclose(predict(np.zeros((2, 1))), [0.6, 0.1])


def test_log_odds_are_clipped_and_read_from_probabilities():
    model = Scores([0.0, 0.5, 1.0])
    log_odds = mu.get_predict_func(model, constants.CLASSIFICATION, "decision_function")
    np.testing.assert_allclose(log_odds(np.zeros((3, 1))), [-11.512915, 0.0, 11.512915], atol=1e-6)
    assert model.calls == ["predict_proba"]


@pytest.mark.parametrize(
    "model, task, method, expected",
    [
        (LinearRegression().fit([[0.0], [1.0]], [0.0, 2.0]), constants.REGRESSION, "predict_proba", [2.0, 4.0]),
        (LinearRegression().fit([[0.0], [1.0]], [0.0, 2.0]), constants.REGRESSION, "nonsense", [2.0, 4.0]),
        (Scores([0.3, 0.8]), constants.CLASSIFICATION, "auto", [0.3, 0.8]),
        (Scores([0.3, 0.8]), constants.CLASSIFICATION, "predict_proba", [0.3, 0.8]),
        # a classifier without probabilities answers with its own margins
        (Margins(), constants.CLASSIFICATION, "auto", [10.0, 20.0]),
    ],
)
def test_prediction_function_choice(model, task, method, expected):
    predict = mu.get_predict_func(model, task, method)
    np.testing.assert_allclose(predict(np.array([[1.0], [2.0]])), expected)


@pytest.mark.parametrize(
    "model, task, method, message",
    [
        (Scores([0.5]), constants.CLASSIFICATION, "predict", "Model does not have function predict_proba or"),
        (object(), constants.CLASSIFICATION, "auto", "Model does not have function predict_proba or"),
        (Scores([0.5]), "Multiclass", "auto", "task_type must be 'Regression' or 'Classification'; got 'Multiclass'"),
        (Scores([0.5]), None, "auto", "task_type must be"),
    ],
)
def test_prediction_function_refusals(model, task, method, message):
    with pytest.raises(ValueError, match=message):
        mu.get_predict_func(model, task, method)


def test_an_unchecked_method_fails_only_when_called():
    predict = mu.get_predict_func(Margins(), constants.CLASSIFICATION, "predict_proba")
    with pytest.raises(AttributeError, match="predict_proba"):
        predict(np.zeros((1, 1)))
