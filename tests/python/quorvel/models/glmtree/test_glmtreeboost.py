"""Boosted GLM trees: learning-rate factors and the split, residual and
Newton rounds (spied on), early stopping, outputs, the decomposition and
the estimator contract."""
import dill
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.utils import get_tags

import quorvel.models.glmtree.glmtree as glmtree
from quorvel.models.glmtree.glmtreeboost import BaseGLMTreeBooster, QvGLMTreeBoostClassifier, QvGLMTreeBoostRegressor


def data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + X[:, 2] + 0.05 * rng.normal(size=n)
    return X, y


@pytest.fixture
def rounds(monkeypatch):
    """Records (X, y, sample_weight) of every round's fit."""
    seen = []
    original = glmtree.QvGLMTreeRegressor.fit

    def recording(self, X, y, sample_weight=None):
        seen.append((X, np.array(y, copy=True), np.array(sample_weight, copy=True)))
        return original(self, X, y, sample_weight)

    monkeypatch.setattr(glmtree.QvGLMTreeRegressor, "fit", recording)
    return seen


@pytest.mark.parametrize("n_estimators, rate, expected", [(1, 0.3, [1]), (0, 0.3, [1]), (-2, 0.3, [1]),
                                                          (4, 0.5, [1, 0.5, 0.5, 0.5])])
def test_learning_rates(n_estimators, rate, expected):
    X, y = data(200)
    model = QvGLMTreeBoostRegressor(n_estimators=n_estimators, learning_rate=rate, n_epoch_no_change=10).fit(X, y)
    assert model.learning_rates_ == expected
    assert len(model.estimators_) == max(n_estimators, 0)
    if n_estimators <= 0:
        np.testing.assert_array_equal(model.predict(X), np.zeros(len(X)))


def test_residual_rounds(rounds):
    X, y = data()
    w = np.linspace(1, 2, len(y))
    model = QvGLMTreeBoostRegressor(n_estimators=3, learning_rate=0.5, n_epoch_no_change=10).fit(X, y, w)
    w = w * len(w) / w.sum()
    tr = model.tr_idx_
    assert len(tr) == 240 and sorted(np.r_[tr, model.val_idx_]) == list(range(300))
    # Round 0 sees y itself, later rounds the residual of the ensemble so far.
    t0, t1, t2 = model.estimators_
    np.testing.assert_allclose(rounds[0][1], y[tr])
    np.testing.assert_allclose(rounds[1][1], y[tr] - t0.predict(X[tr]))
    np.testing.assert_allclose(rounds[2][1], y[tr] - t0.predict(X[tr]) - 0.5 * t1.predict(X[tr]))
    np.testing.assert_allclose(rounds[2][2], w[tr])
    np.testing.assert_allclose(model.predict(X), t0.predict(X) + 0.5 * t1.predict(X) + 0.5 * t2.predict(X))
    # All rounds hold one training array.
    assert t0.x_ is t1.x_ is t2.x_
    again = QvGLMTreeBoostRegressor(n_estimators=1).fit(X, y)
    np.testing.assert_array_equal(again.tr_idx_, tr)


def test_newton_rounds(rounds):
    X, y = data()
    labels = (y > 0).astype(int)
    w = np.where(labels == 1, 2.0, 1.0)
    model = QvGLMTreeBoostClassifier(n_estimators=2, n_epoch_no_change=10).fit(X, labels, w)
    tr = model.tr_idx_
    w = w * len(w) / w.sum()
    np.testing.assert_array_equal(rounds[0][1], np.where(labels[tr] == 1, 2.0, -2.0))
    np.testing.assert_allclose(rounds[0][2], w[tr])
    p = 1 / (1 + np.exp(-np.clip(model.estimators_[0].predict(X[tr]), -8, 8)))
    z = np.clip(np.where(labels[tr] == 1, 1 / p, -1 / (1 - p)), -8, 8)
    newton = p * (1 - p) * w[tr]
    np.testing.assert_allclose(rounds[1][1], z)
    np.testing.assert_allclose(rounds[1][2], np.maximum(newton / newton.sum(), 2 * np.finfo(float).eps))
    proba = model.predict_proba(X)
    raw = model.estimators_[0].predict(X) + model.estimators_[1].predict(X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-raw)))
    assert model.classes_.tolist() == [0, 1]


@pytest.mark.parametrize("patience, kept", [(1, 3), (0, 2), (-1, 0)])
@pytest.mark.parametrize("cls", [QvGLMTreeBoostRegressor, QvGLMTreeBoostClassifier])
def test_early_stopping(monkeypatch, cls, patience, kept):
    losses = iter([3.0, 2.0, 2.0, 2.0, 1.0])
    owner = glmtree.QvGLMTreeRegressor if cls is QvGLMTreeBoostRegressor else cls
    real = owner._get_loss

    def scripted(label, pred, sample_weight=None):
        # The validation loss (the regressor's rounds score residuals against zeros); the trees' own losses pass.
        validation = len(label) == 60 and (cls is QvGLMTreeBoostClassifier or not np.any(pred))
        return next(losses) if validation else real(label, pred, sample_weight)

    monkeypatch.setattr(owner, "_get_loss", staticmethod(scripted))
    X, y = data()
    model = cls(n_estimators=5, n_epoch_no_change=patience).fit(X, (y > 0).astype(int))
    assert len(model.estimators_) == kept and len(model.learning_rates_) == 5


def test_progress_lines(capsys):
    X, y = data(200)
    QvGLMTreeBoostRegressor(n_estimators=2, verbose=True).fit(X, y)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "#### QvGLMTreeBoost Training ####" and out[1].startswith("Iteration 1 with validation loss ")
    assert out[-1] == "Training is terminated as max_epoch is reached."
    QvGLMTreeBoostClassifier(n_estimators=2, verbose=True).fit(X, (y > 0).astype(int))
    assert [line[:11] for line in capsys.readouterr().out.splitlines()] == ["Iteration 1", "Iteration 2"]
    QvGLMTreeBoostRegressor(n_estimators=2).fit(X, y)
    assert capsys.readouterr().out == ""


def test_constructors_parameters_and_persistence():
    r, c = QvGLMTreeBoostRegressor("n", 50, 2), QvGLMTreeBoostClassifier("n", 50, 2)
    assert (r.n_estimators, r.max_depth, r.learning_rate) == (50, 2, 1.0)
    assert (c.n_estimators, c.max_depth, c.learning_rate) == (50, 1, 2)
    fresh = QvGLMTreeBoostRegressor()
    assert (fresh.name, fresh.reg_lambda, fresh.clip_predict, fresh.verbose) == ("QvGLMTreeBoostRegressor", 0.1, False,
                                                                               False)
    assert len(fresh.get_params()) == 17 and "simplified" in fresh.get_params()
    assert BaseGLMTreeBooster().clip_predict is True
    assert get_tags(QvGLMTreeBoostClassifier()).classifier_tags.multi_class is False
    X, y = data(200)
    model = QvGLMTreeBoostClassifier(name="b", n_estimators=3, learning_rate=0.7).fit(X, (y > 0).astype(int))
    assert clone(model).get_params() == model.get_params()
    restored = dill.loads(dill.dumps(model))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    with pytest.raises(TypeError):
        QvGLMTreeBoostRegressor(n_estimators=2.5).fit(X, y)


@pytest.mark.parametrize("cls", [QvGLMTreeBoostRegressor, QvGLMTreeBoostClassifier])
@pytest.mark.parametrize("purification", [False, True])
def test_decomposition_adds_up(cls, purification):
    from quorvel.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree

    X, y = data()
    target = y if cls is QvGLMTreeBoostRegressor else (y > 0).astype(int)
    model = cls(n_estimators=6, learning_rate=0.5, n_epoch_no_change=10, max_depth=1, min_samples_leaf=20)
    model.fit(X, target)
    reader = InterpretBGLMTree(model, ["a", "b", "c"], ["numerical"] * 3, purification=purification)
    reader.fit(X)
    np.testing.assert_allclose(reader._predict_raw_effects(X), model.get_raw_output(X), atol=1e-9)
    model.extract_model_info(X, ["a", "b", "c"], ["numerical"] * 3)
    assert model.quorvel_effects_ is model.predict_effect.__self__.effects_


@pytest.mark.parametrize("cls, y_of, weights_of, message", [
    # Every row of the one class left with weight: nothing to separate.
    (QvGLMTreeBoostClassifier, lambda y: y, lambda y: y.astype(float), r"only one class \(1"),
    # Validation rows that all weigh 0 leave early stopping no loss.
    (QvGLMTreeBoostRegressor, lambda y: y.astype(float), lambda y: np.r_[np.ones(16), np.zeros(4)],
     r"validation rows \(val_ratio=0.2\) all have sample_weight 0"),
])
def test_weights_that_leave_nothing_to_learn_are_refused(cls, y_of, weights_of, message):
    X = np.random.default_rng(0).uniform(size=(20, 3))
    y = y_of(np.arange(20) % 2)
    model = cls(n_estimators=2, min_samples_leaf=2, val_ratio=0.2, random_state=0, verbose=False)
    weights = weights_of(np.arange(20) % 2)
    if cls is QvGLMTreeBoostRegressor:
        # Weigh exactly the rows the seeded split keeps for validation 0.
        from sklearn.model_selection import train_test_split
        _, val = train_test_split(np.arange(20), test_size=0.2, random_state=0)
        weights = np.ones(20)
        weights[val] = 0
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, sample_weight=weights)
