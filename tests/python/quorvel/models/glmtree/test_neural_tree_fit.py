"""Fitting the neural tree: the starting network read from the stage-1
booster, the batch iterators, early stopping, the growing monotonicity
penalty, repeatability, the random streams left as they were, and stage 1
fitted, refitted or kept. Torch runs on the CPU with tiny networks."""
import random

import numpy as np
import pytest
import torch

from quorvel.models.glmtree.glmtreeboost import QvGLMTreeBoostClassifier, QvGLMTreeBoostRegressor
from quorvel.models.glmtree.neural_tree import QvNeuralTreeClassifier, QvNeuralTreeRegressor


def data(n=150, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + X[:, 2] + 0.05 * rng.normal(size=n)
    return X, y


def small(**kwargs):
    base = dict(n_estimators=3, min_samples_leaf=20, device="cpu", nn_max_epochs=2, nn_batch_size=200)
    base.update(kwargs)
    return QvNeuralTreeRegressor(**base)


def test_starting_network_is_the_booster_and_the_iterators_split_the_rows():
    X, y = data()
    model = small(nn_max_epochs=0).fit(X, y)
    booster = model.estimator_
    assert booster.is_fitted_ and not hasattr(model.estimator, "is_fitted_")  # a clone is fitted
    n = len(booster.estimators_)
    assert model.n_estimators_ == n and model.lr_list_ == list(booster.learning_rates_[:n])
    assert model.feature_names_ == ["X0", "X1", "X2"]
    assert model.train_epoch_loss_ == [] and model.valid_epoch_loss_ == []
    np.testing.assert_allclose(model.min_value_.numpy(), X.min(0).astype(np.float32))
    # Away from the split thresholds the untrained network is the booster's raw output.
    away = np.all([np.abs(X[:, f] - t) > 1e-2 for f, t in
                   zip(model.split_feature_indice_list_, model.split_threshold_list_)], axis=0)
    out = model.get_aggregate_output(X[away]).numpy().ravel()
    np.testing.assert_allclose(out, booster.get_raw_output(X[away]), rtol=1e-4, atol=1e-4)
    train, valid = model.training_generator_, model.validation_generator_
    assert (train.dataset_len, train.batch_size, train.shuffle) == (120, 120, True)
    assert (valid.dataset_len, valid.batch_size, valid.shuffle) == (30, 2000, False)
    assert all(t.dtype == torch.float32 for t in train.tensors)
    assert train.tensors[1].ndim == 1 and train.tensors[2].ndim == 1


def test_training_lowers_the_loss_and_fresh_fits_agree():
    X, y = data()
    first = small(nn_max_epochs=4, nn_lr=0.01, nn_batch_size=40).fit(X, y)
    second = small(nn_max_epochs=4, nn_lr=0.01, nn_batch_size=40).fit(X, y)
    assert len(first.train_epoch_loss_) == len(first.valid_epoch_loss_) == 4
    assert first.train_epoch_loss_ == second.train_epoch_loss_
    assert first.valid_epoch_loss_ == second.valid_epoch_loss_
    assert first.valid_epoch_loss_[-1] < first.valid_epoch_loss_[0]
    np.testing.assert_array_equal(first.predict(X), second.predict(X))


def test_early_stopping_after_the_patience(monkeypatch):
    X, y = data()
    losses = iter([1.0] + [2.0] * 50)
    monkeypatch.setattr(QvNeuralTreeRegressor, "_evaluate", lambda self: next(losses))
    model = small(nn_max_epochs=50, nn_n_epoch_no_change=10).fit(X, y)
    assert len(model.valid_epoch_loss_) == 12 and model.no_improved_count_ == 11
    assert model.best_loss_ == 1.0


def test_failed_certifications_raise_the_penalty_weight(monkeypatch):
    X, y = data()
    seen = []

    def refuse(self, n_samples=10000):
        seen.append(self.reg_mono_)
        return False

    monkeypatch.setattr(QvNeuralTreeRegressor, "certify_mono", refuse)
    monkeypatch.setattr(QvNeuralTreeRegressor, "_evaluate", lambda self: 1.0)
    model = small(nn_max_epochs=4, nn_n_epoch_no_change=0, mono_increasing_list=["X2"], mono_sample_size=20)
    model.fit(X, y)
    assert model.monotonicity_ and model.mono_increasing_list_index_ == [2]
    assert seen == pytest.approx([0.1, 0.12, 0.144])
    assert model.reg_mono_ == pytest.approx(0.1728) and model.reg_mono == 0.1  # the parameter stays
    model.fit(X, y)
    assert seen[3] == pytest.approx(0.1)  # each fit starts from reg_mono
    capped = small(nn_max_epochs=3, nn_n_epoch_no_change=0, mono_increasing_list=["X2"], mono_sample_size=20,
                   reg_mono=2e5).fit(X, y)
    assert capped.reg_mono_ == 100000.0


def test_a_certified_network_stops_training(monkeypatch):
    X, y = data()
    monkeypatch.setattr(QvNeuralTreeRegressor, "_evaluate", lambda self: 1.0)
    model = small(nn_max_epochs=20, nn_n_epoch_no_change=1, mono_decreasing_list=["X0"], mono_sample_size=20,
                  reg_mono=1.0)
    monkeypatch.setattr(QvNeuralTreeRegressor, "certify_mono", lambda self, n_samples=10000: True)
    model.fit(X, y)
    assert len(model.valid_epoch_loss_) == 3 and model.reg_mono_ == 1.0


def test_penalty_points_differ_between_epochs(monkeypatch):
    X, y = data()
    drawn = []
    original = np.random.default_rng

    def recording(seed=None):
        drawn.append(seed)
        return original(seed)

    monkeypatch.setattr(np.random, "default_rng", recording)
    small(nn_max_epochs=2, nn_batch_size=60, mono_increasing_list=["X1"], mono_sample_size=10,
          random_state=0).fit(X, y)
    seeds = [s for s in drawn if isinstance(s, tuple)]
    assert seeds == [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]


def test_random_streams_are_restored_errors_included(monkeypatch):
    X, y = data()
    random.seed(5)
    np.random.seed(5)
    torch.manual_seed(5)
    before = (random.getstate(), np.random.get_state()[1].copy(), torch.get_rng_state().clone())
    small(nn_max_epochs=1).fit(X, y)
    assert random.getstate() == before[0]
    np.testing.assert_array_equal(np.random.get_state()[1], before[1])
    assert torch.equal(torch.get_rng_state(), before[2])

    def broken(self):
        raise RuntimeError("boom")

    monkeypatch.setattr(QvNeuralTreeRegressor, "_evaluate", broken)
    with pytest.raises(RuntimeError, match="boom"):
        small(nn_max_epochs=1).fit(X, y)
    assert torch.equal(torch.get_rng_state(), before[2])
    np.testing.assert_array_equal(np.random.get_state()[1], before[1])


def test_stage_one_refitted_when_ours_and_kept_when_given():
    X, y = data()
    X2, y2 = data(seed=1)
    model = small(nn_max_epochs=0).fit(X, y)
    first = model.estimator_.estimators_
    model.fit(X2, y2)
    assert model.estimator_.estimators_ is not first  # fitted here, so fitted again on the new data
    np.testing.assert_allclose(model.estimator_.predict(X2),
                               QvGLMTreeBoostRegressor(max_depth=1, n_estimators=3, min_samples_leaf=20,
                                                       val_ratio=0.2, random_state=0).fit(X2, y2).predict(X2))
    given = QvGLMTreeBoostRegressor(max_depth=1, n_estimators=3, min_samples_leaf=20).fit(X, y)
    trees = given.estimators_
    kept = QvNeuralTreeRegressor(estimator=given, device="cpu", nn_max_epochs=0)
    kept.fit(X2, y2)
    kept.fit(X2, y2)
    assert kept.estimator is given and kept.estimator_ is given and given.estimators_ is trees


def test_verbose_lines(capsys):
    X, y = data()
    small(nn_max_epochs=1, verbose=True).fit(X, y)
    out = capsys.readouterr().out.splitlines()
    assert "#### QvNeuralTree Training Stage 1: Train QvGLMTreeBoost ####" in out
    assert "#### QvNeuralTree Training Stage 2: Fine-tuning via Gradient Descent ####" in out
    assert any(line.startswith("Initial training and validation loss: ") for line in out)
    assert any(line.startswith("Epoch 0: Train loss ") for line in out)
    assert out[-1] == "Training is terminated as max_epoch is reached."


@pytest.mark.parametrize("make, message", [
    (lambda: QvNeuralTreeRegressor(estimator=QvGLMTreeBoostRegressor(max_depth=2, n_estimators=2, min_samples_leaf=10),
                                   device="cpu", nn_max_epochs=0), "max_depth=1"),
    (lambda: small(mono_increasing_list=["age"]), "mono_increasing_list names 'age'"),
])
def test_refusals(make, message):
    X, y = data()
    with pytest.raises(ValueError, match=message):
        make().fit(X, y)


def test_classifier_fits_on_the_logit_scale():
    X, y = data()
    labels = np.where(y > 0, "yes", "no")
    model = QvNeuralTreeClassifier(n_estimators=3, min_samples_leaf=20, device="cpu", nn_max_epochs=2,
                                   nn_lr=0.01).fit(X, labels)
    assert isinstance(model.estimator, QvGLMTreeBoostClassifier)
    assert list(model.classes_) == ["no", "yes"]
    proba = model.predict_proba(X)
    assert proba.shape == (150, 2) and np.allclose(proba.sum(1), 1)
    assert set(model.training_generator_.tensors[1].unique().tolist()) <= {0.0, 1.0}
