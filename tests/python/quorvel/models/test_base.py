"""The model bases: names, the fit-input check, model files, predictions,
probability calibration and conformal intervals."""
import contextlib

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.exceptions import DataConversionWarning
from sklearn.isotonic import IsotonicRegression
from sklearn.linear_model import LinearRegression, LogisticRegression

from quorvel.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from quorvel.models.wrappers.arbitrary import QvClassifier, QvRegressor


class Reg(RegressorMixin, ModelBaseRegressor):
    """A family as the bases expect one: it validates, then fits a line."""

    def __init__(self, name=None):
        self.name = name

    def fit(self, X, y, sample_weight=None):
        X, y, w = self._validate_fit_inputs(X, y, sample_weight)
        self.line_ = LinearRegression().fit(X, y, sample_weight=w)
        return self

    def _predict(self, X):
        return self.line_.predict(X)


class Clf(ClassifierMixin, ModelBaseClassifier):
    def __init__(self):
        pass


class Plain(ModelBase):
    def __init__(self):
        pass


def fixed_classifier(rows, classes=None):
    """A classifier whose probabilities are the given rows, whatever X."""
    model = QvClassifier(lambda X: np.asarray(rows, dtype=float))
    if classes is not None:
        model.classes_ = classes
    return model


# ---- name and version ----

def test_name_and_version():
    model = Reg()
    assert (model.name, model.version) == ("Reg", 1)
    for given, shown in [("mine", "mine"), ("", ""), (None, "Reg")]:
        model.name = given
        assert model.name == shown
    assert Reg(name="x").fit(np.eye(3), [1.0, 2.0, 3.0]).version == 1


# ---- the fit-input check ----

X2, X3, X4 = np.arange(4.0).reshape(2, 2), np.arange(6.0).reshape(3, 2), np.arange(8.0).reshape(4, 2)


@pytest.mark.parametrize("model, X, y, weights, want_y, want_w, classes", [
    (Reg, X4, [1.0, 2.0, 3.0, 4.0], None, [1, 2, 3, 4], [1, 1, 1, 1], None),
    (Reg, X2, [1.0, 2.0], [1, 3], [1, 2], [0.5, 1.5], None),
    (Reg, X3, [1.0, 2.0, 3.0], [2, 2, 2], [1, 2, 3], [1, 1, 1], None),
    (Reg, X2, [1.0, 2.0], np.array([[1], [3]]), [1, 2], [0.5, 1.5], None),
    (Reg, X2, np.array([[1.0], [2.0]]), None, [1, 2], [1, 1], None),
    (Reg, X3, np.array([1, "2", 3.5], dtype=object), None, [1, 2, 3.5], [1, 1, 1], None),
    (Clf, X3, ["b", "a", "b"], None, [1, 0, 1], [1, 1, 1], ["a", "b"]),
    (Clf, X3, [1, 0, 1], None, [1, 0, 1], [1, 1, 1], [0, 1]),
    (Clf, X3, ["a", "a", "a"], None, [0, 0, 0], [1, 1, 1], ["a"]),
    (Plain, [[1, 2], [3, 4]], [[5], [6]], [1, 1], [5, 6], [1, 1], None),
])
def test_fit_inputs(model, X, y, weights, want_y, want_w, classes):
    m = model()
    # a column y is flattened by scikit-learn's validator, which says so (as
    # the estimator contract wants of a model of one target); Plain is not validated
    column = np.ndim(y) == 2 and model is not Plain
    with pytest.warns(DataConversionWarning, match="column-vector y") if column else contextlib.nullcontext():
        X_out, y_out, w_out = m._validate_fit_inputs(X, y, weights)
    assert y_out.ndim == 1 and np.array_equal(y_out, np.asarray(want_y, dtype=float))
    assert w_out.dtype == np.float64 and np.allclose(w_out, want_w)
    if classes is not None:
        assert list(m.classes_) == classes and list(m.label_binarizer_.classes_) == classes
        assert y_out.dtype == np.float64
    if model is Plain:
        assert X_out is X and not hasattr(m, "n_features_in_")
    else:
        assert m.n_features_in_ == 2 and y_out.dtype.kind == "f"


@pytest.mark.parametrize("model, y, weights, fragments", [
    (Reg, [1.0, 2.0, 3.0], [0, 0, 0], ["sample_weight sums to 0.0", "sample_weight=None"]),
    (Reg, [1.0, 2.0, 3.0], [1, np.nan, 1], ["sample_weight sums to nan", "finite, non-zero"]),
    (Reg, [1.0, 2.0, 3.0], [1, np.inf, 1], ["sample_weight sums to inf"]),
    (Clf, [0, 1, 2], None, ["3 distinct labels [0, 1, 2]", "binary", "two labels"]),
])
def test_fit_inputs_refused(model, y, weights, fragments):
    m = model()
    with pytest.raises(ValueError) as info:
        m._validate_fit_inputs(X3, y, weights)
    for fragment in fragments:
        assert fragment in str(info.value)
    assert not hasattr(m, "classes_") and not hasattr(m, "label_binarizer_")


def test_many_labels_are_shortened():
    with pytest.raises(ValueError, match=r"holds 9 distinct labels \[0, 1, 2, 3, 4, \.\.\.\]"):
        Clf()._validate_fit_inputs(np.arange(18.0).reshape(9, 2), list(range(9)), None)


def test_validator_errors_and_column_names():
    with pytest.raises(ValueError):
        Reg()._validate_fit_inputs(np.array([[1.0, np.nan]]), [1.0], None)
    m = Reg()
    m._validate_fit_inputs(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), [1.0, 2.0], None)
    assert list(m.feature_names_in_) == ["a", "b"]
    m._validate_fit_inputs(X2, [1.0, 2.0], None)
    assert not hasattr(m, "feature_names_in_")


def test_validator_is_the_librarys_free_function_looked_up_when_called(monkeypatch):
    """scikit-learn's validate_data (1.6 on), read from its module at the
    call, with y_numeric for a regressor only."""
    import sklearn.utils.validation as validation

    calls = []

    def free(estimator, X, y, **kw):
        calls.append((estimator, kw))
        return np.asarray(X), np.asarray(y)

    monkeypatch.setattr(validation, "validate_data", free)
    reg, clf = Reg(), Clf()
    reg._validate_fit_inputs(X2, [1.0, 2.0], None)
    clf._validate_fit_inputs(X2, [0, 1], None)
    assert calls == [(reg, {"y_numeric": True}), (clf, {})]


def test_save_then_load(tmp_path, xy):
    X, y = xy
    model = Reg(name="line").fit(X, y)
    lam = QvRegressor(lambda X, k=1: X[:, 0] * k, name="lam", k=2)
    for m in (model, lam):
        path = str(tmp_path / f"{m.name}.pkl")
        assert m.save(path) is None
        back = Reg().load(path)
        assert type(back) is type(m) and back is not m and back.name == m.name
        assert np.array_equal(back.predict(X), m.predict(X))
    assert Reg().load(str(tmp_path / "lam.pkl")).get_params()["k"] == 2
    with pytest.raises(FileNotFoundError):
        model.load(str(tmp_path / "missing.pkl"))


# ---- classifier predictions ----

def test_decision_values_and_ties():
    model = fixed_classifier([[0.5, 0.5], [0.0, 1.0], [1.0, 0.0], [0.2, 0.8]], classes=np.array(["no", "yes"]))
    d = model.decision_function(None)
    assert d.shape == (4,)
    assert np.allclose(d, [0.0, 16.118095, -16.118095, np.log(4)], atol=1e-6)
    assert list(model.predict(None)) == ["no", "yes", "no", "yes"]


def test_decision_rows_of_three_classes_sum_to_zero():
    model = fixed_classifier([[0.2, 0.3, 0.5], [0.0, 0.0, 1.0]], classes=[0, 1, 2])
    d = model.decision_function(None)
    assert d.shape == (2, 3) and np.allclose(d.sum(axis=1), 0.0)
    expected = np.log(np.clip([0.2, 0.3, 0.5], 1e-07, 0.9999999))
    assert np.allclose(d[0], expected - expected.mean())


def test_decision_function_needs_two_classes():
    with pytest.raises(ValueError, match=r"holds 1 label\(s\) \['a'\]"):
        fixed_classifier([[1.0]], classes=["a"]).decision_function(None)


def test_decision_function_of_an_unfitted_model_reports_its_prediction_error():
    class Unfitted(ClassifierMixin, ModelBaseClassifier):
        def __init__(self):
            pass

        def _predict_proba(self, X):
            raise sklearn.exceptions.NotFittedError("call fit before predicting")

    with pytest.raises(sklearn.exceptions.NotFittedError, match="call fit before predicting"):
        Unfitted().decision_function(np.eye(2))


# ---- probability calibration ----

@pytest.fixture
def probabilities():
    """A classifier whose raw probability is the first column of X."""
    model = QvClassifier(lambda X: np.column_stack([1 - X[:, 0], X[:, 0]]))
    rng = np.random.default_rng(1)
    p = rng.uniform(0.3, 0.7, size=200)
    y = (rng.uniform(size=200) < p ** 2).astype(int)
    return model, p.reshape(-1, 1), y


def test_sigmoid_calibration(probabilities):
    model, X, y = probabilities
    assert model.calibrate_proba(X, y) is model
    raw = model._predict_proba(X)
    assert isinstance(model.calibrator_, LogisticRegression)
    assert np.array_equal(model.predict_proba(X, calibration=False), raw)
    calibrated = model.predict_proba(X)
    reference = LogisticRegression().fit(X, y).predict_proba(X)[:, 1]
    assert calibrated.shape == (200, 2) and np.allclose(calibrated.sum(axis=1), 1.0)
    assert np.allclose(calibrated[:, 1], reference)
    model.reset_calibrate_proba()
    assert model.calibrator_ is None and np.array_equal(model.predict_proba(X), raw)


def test_isotonic_calibration_clips(probabilities):
    model, X, y = probabilities
    model.calibrate_proba(X, y, method="isotonic")
    assert isinstance(model.calibrator_, IsotonicRegression)
    ends = model.predict_proba(np.array([[0.0], [0.3], [0.7], [1.0]]))[:, 1]
    assert ends[0] == ends[1] and ends[2] == ends[3]


def test_failed_calibration_keeps_the_previous_one(probabilities):
    model, X, y = probabilities
    model.calibrate_proba(X, y)
    previous = model.calibrator_
    before = model.predict_proba(X)
    with pytest.raises(ValueError):
        model.calibrate_proba(X, np.zeros(200, dtype=int))  # one label: the logistic fit refuses
    for method in ("Sigmoid", "platt", None):
        with pytest.raises(ValueError, match="Invalid method. Choose either 'sigmoid' or 'isotonic'."):
            model.calibrate_proba(X, y, method=method)
    assert model.calibrator_ is previous and np.array_equal(model.predict_proba(X), before)
    model.calibrator_ = "sigmoid"
    with pytest.raises(ValueError, match="Calibration method not set properly."):
        model.predict_proba(X)


def test_resets_of_a_model_never_calibrated():
    for model in (fixed_classifier([[0.5, 0.5]]), Reg()):
        model.reset_calibrate_proba()
        model.reset_calibrate_interval()
        assert not {"calibrator_", "quantile_", "calibration_qval_"} & set(vars(model))


# ---- conformal intervals, on the real reliability test, watched ----

@pytest.fixture
def reliability(monkeypatch):
    """The real ReliabilityTest with its two fitting steps watched: each call
    is recorded with its arguments and handed on unchanged."""
    from quorvel.testsuite.diagnose.reliability import ReliabilityTest

    calls = []
    run_regressor, run_classifier = ReliabilityTest._run_regressor, ReliabilityTest._run_classifier

    def watched_regressor(X, y, prediction, alpha=0.1, max_depth=5, random_state=0):
        calls.append(("regressor", alpha, max_depth, random_state, np.asarray(prediction).copy()))
        return run_regressor(X, y, prediction, alpha=alpha, max_depth=max_depth, random_state=random_state)

    def watched_classifier(y, prediction, alpha=0.1):
        calls.append(("classifier", alpha, np.asarray(prediction).copy()))
        return run_classifier(y, prediction, alpha=alpha)

    monkeypatch.setattr(ReliabilityTest, "_run_regressor", staticmethod(watched_regressor))
    monkeypatch.setattr(ReliabilityTest, "_run_classifier", staticmethod(watched_classifier))
    monkeypatch.setattr(ReliabilityTest, "calls", calls, raising=False)
    return ReliabilityTest


# The fitted correction, and a negative one set by hand: the band follows
# it on both sides.
@pytest.mark.parametrize("correction", [None, -0.5])
def test_regression_intervals(reliability, xy, correction):
    X, y = xy
    model = Reg().fit(X, y)
    with pytest.raises(ValueError, match="Run fit_conformal first to fit the conformal prediction model."):
        model.predict_interval(X)
    assert model.calibrate_interval(X, y, alpha=0.2, max_depth=3) is None
    kind, alpha, depth, seed, prediction = reliability.calls[0]
    assert (kind, alpha, depth, seed) == ("regressor", 0.2, 3, 0) and np.array_equal(prediction, model.predict(X))
    assert [(k, e["quantile"], e["sign"]) for k, e in model.model_qr_.items()] == [("low", 0.1, -1), ("high", 0.9, 1)]
    if correction is not None:
        model.calibration_qval_ = correction
    shift = model.calibration_qval_
    low, high = (e["model"].predict(X) for e in model.model_qr_.values())
    band = model.predict_interval(X)
    assert band.shape == (40, 2)
    assert np.allclose(band[:, 0], model.predict(X) + low - shift)
    assert np.allclose(band[:, 1], model.predict(X) + high + shift)
    model.reset_calibrate_interval()
    assert model.calibration_qval_ is None and "low" in model.model_qr_
    with pytest.raises(ValueError, match="Run fit_conformal first"):
        model.predict_interval(X)


@pytest.mark.parametrize("quantile, p, sets", [
    (0.3, [0.5, 0.8, 0.1], [set(), {1}, {0}]),
    (0.6, [0.5, 0.5], [{0, 1}, {0, 1}]),
    (0.3, [], []),
])
def test_prediction_sets(reliability, quantile, p, sets):
    model = QvClassifier(lambda X: np.column_stack([1 - X[:, 0], X[:, 0]]))
    X = np.asarray(p, dtype=float).reshape(-1, 1)
    with pytest.raises(ValueError, match="Run fit_conformal first"):
        model.predict_interval(X)
    model.quantile_ = quantile
    out = model.predict_interval(X)
    assert out.shape == (len(p),) and out.dtype == object and list(out) == sets


def test_classifier_interval_uses_calibrated_probabilities(reliability, probabilities):
    model, X, y = probabilities
    model.calibrate_proba(X, y)
    assert model.calibrate_interval(X, y, alpha=0.3) is None
    kind, alpha, p = reliability.calls[0]
    assert (kind, alpha) == ("classifier", 0.3) and np.allclose(p, model.predict_proba(X)[:, 1])
    assert model.quantile_ == pytest.approx(np.quantile(np.abs(y - p), 0.7))
    model.reset_calibrate_interval()
    assert model.quantile_ is None
