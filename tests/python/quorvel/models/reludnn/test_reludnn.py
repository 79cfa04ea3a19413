"""The ReLU network module, its training engine, read-outs and public estimators."""
import math
import pickle
import random
import re

import dill
import numpy as np
import pytest
import torch
from sklearn.base import clone

from quorvel.models.reludnn.api import QvReLUDNNClassifier, QvReLUDNNRegressor
from quorvel.models.reludnn.base import ReLUDNN, pyReLUDNN


def small_data(n=60, d=4, seed=0, classes=None):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, d))
    y = X @ rng.normal(size=d) + 0.1 * rng.normal(size=n)
    if classes is not None:
        y = np.where(y > 0, classes[1], classes[0])
    return X, y


def tiny(cls=QvReLUDNNRegressor, **kw):
    params = dict(hidden_layer_sizes=(5, 3), max_epochs=4, batch_size=16, random_state=3)
    params.update(kw)
    return cls(**params)


@pytest.mark.parametrize("pairs, net_kinds, weights, biases", [
    ([(4, 1)], [], [(1, 4)], [(1,)]),
    ([(4, 40), (40, 40), (40, 1)], ["Linear", "ReLU", "Linear", "ReLU"], [(40, 4), (40, 40), (1, 40)],
     [(40,), (40,), (1,)]),
])
def test_module_layout(pairs, net_kinds, weights, biases):
    torch.manual_seed(0)
    net = pyReLUDNN(hidden_layers=pairs)
    assert [type(layer).__name__ for layer in net.net] == net_kinds
    assert net.layers == list(net.net)  # the plain list holds the same layer objects
    net.get_params()
    assert [tuple(p.shape) for _, p in net.weights] == weights
    assert [tuple(p.shape) for _, p in net.biases] == biases
    # every parameter once, weights and biases alternating in registration order
    names = [n for n, _ in net.named_parameters()]
    assert len(names) == 2 * len(pairs) and all(("weight" in n) == (i % 2 == 0) for i, n in enumerate(names))
    assert net.weights[0][1] is dict(net.named_parameters())[net.weights[0][0]]
    x = torch.randn(7, 4)
    hidden = net.forward_last_hidden_layer(x)
    assert tuple(net(x).shape) == (7, 1)
    assert tuple(hidden.shape) == (7, pairs[-1][0]) and bool((hidden >= 0).all()) == (len(pairs) > 1)
    if len(pairs) == 1:
        assert torch.equal(hidden, x)


def test_module_refuses_an_empty_description():
    with pytest.raises(IndexError):
        pyReLUDNN(hidden_layers=[])


def test_defaults_and_parameters():
    for cls in (QvReLUDNNRegressor, QvReLUDNNClassifier):
        model = cls()
        params = model.get_params()
        assert list(params) == sorted(["name", "hidden_layer_sizes", "max_epochs", "learning_rate", "batch_size",
                                       "l1_reg", "val_ratio", "n_epoch_no_change", "device", "n_jobs", "verbose",
                                       "random_state"])
        assert (params["hidden_layer_sizes"], params["max_epochs"], params["learning_rate"], params["batch_size"],
                params["l1_reg"], params["val_ratio"], params["n_epoch_no_change"], params["n_jobs"],
                params["verbose"], params["random_state"]) == ((40, 40), 1000, 0.001, 500, 1e-05, 0.2, 20, 10,
                                                               False, 0)
        assert model.device == "cpu" and model.name == cls.__name__
        assert cls(name="mine").name == "mine"
    assert ReLUDNN(loss_fn=None, hidden_layer_sizes=(), device="meta").device == "meta"


@pytest.mark.parametrize("hidden, rows, raw_shape, hidden_shape, weight_shapes", [
    ((4, 3), 7, (7, 1), (7, 3), [(4, 4), (4, 3), (3, 1)]),
    ((), 5, (5, 1), (5, 4), [(4, 1)]),
])
def test_read_out_shapes(hidden, rows, raw_shape, hidden_shape, weight_shapes):
    X, y = small_data()
    model = tiny(hidden_layer_sizes=hidden).fit(X, y)
    Xq = X[:rows]
    assert tuple(model.get_raw_output(Xq).shape) == raw_shape
    last = model.predict_last_hidden_layer(Xq)
    assert last.shape == hidden_shape and last.dtype == np.float32 and (last >= 0).all() == bool(hidden)
    if not hidden:
        np.testing.assert_array_equal(last, Xq.astype(np.float32))
    weights, biases = model.get_weights(), model.get_biases()
    assert [w.shape for w in weights] == weight_shapes
    assert [b.shape for b in biases] == [(s[1],) for s in weight_shapes]
    # X @ W + b layer by layer is the raw output
    h = Xq.astype(np.float32)
    for w, b in zip(weights[:-1], biases[:-1]):
        h = np.maximum(h @ w + b, 0)
    np.testing.assert_allclose(h @ weights[-1] + biases[-1], model.get_raw_output(Xq).numpy(), rtol=1e-5, atol=1e-6)
    assert not model.net_.training


def test_raw_output_batches_and_row_cutting(monkeypatch):
    X, y = small_data()
    model = tiny(batch_size=2).fit(X, y)
    seen = []
    original = model.net_.forward
    monkeypatch.setattr(model.net_, "forward", lambda x: seen.append(len(x)) or original(x))
    out = model.get_raw_output(X[:45])
    assert seen == [20, 20, 5] and tuple(out.shape) == (45, 1)
    np.testing.assert_array_equal(out.numpy(), model.get_raw_output(X[:45]).numpy())
    # a flat vector is cut into rows of the fitted width
    np.testing.assert_array_equal(model.get_raw_output(X[:2].ravel()).numpy(), out[:2].numpy())
    with pytest.raises(ValueError, match="X has 2 columns.*4 features"):
        model.get_raw_output(np.zeros((10, 2)))
    with pytest.raises(ValueError, match="X has 3 features, but QvReLUDNNRegressor is expecting 4 features"):
        model.predict(np.zeros((3, 3)))


def test_unfitted_models():
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError, match="This QvReLUDNNRegressor instance is not fitted yet"):
        QvReLUDNNRegressor().predict(np.zeros((2, 3)))
    with pytest.raises(AttributeError, match="net_"):
        QvReLUDNNRegressor().get_weights()
    with pytest.raises(NotFittedError):
        QvReLUDNNClassifier().predict_proba(np.zeros((2, 3)))


def test_repeat_fits_are_identical_and_leave_the_callers_streams():
    X, y = small_data()
    random.seed(11)
    np.random.seed(11)
    torch.manual_seed(11)
    expected = (random.random(), np.random.rand(), torch.rand(1).item())
    random.seed(11)
    np.random.seed(11)
    torch.manual_seed(11)
    first = tiny().fit(X, y)
    second = tiny().fit(X, y)
    assert (random.random(), np.random.rand(), torch.rand(1).item()) == expected
    assert first.validation_epoch_loss_ == second.validation_epoch_loss_ and len(first.train_epoch_loss_) == 4
    for a, b in zip(first.get_weights(), second.get_weights()):
        np.testing.assert_array_equal(a, b)
    other = tiny(random_state=4).fit(X, y)
    assert not np.array_equal(other.get_weights()[0], first.get_weights()[0])


def test_failed_fit_restores_the_streams():
    X, y = small_data()
    np.random.seed(5)
    expected = np.random.rand()
    np.random.seed(5)
    with pytest.raises(ValueError):
        tiny(val_ratio=1.5).fit(X, y)
    assert np.random.rand() == expected


class StubLosses:
    """Validation losses handed out in order, one per epoch."""

    def __init__(self, values):
        self.values = list(values)

    def __call__(self):
        return np.float32(self.values.pop(0))


@pytest.mark.parametrize("losses, patience, epochs_run, best", [
    ([3.0, 2.0, 2.0, 2.0, 1.0], 0, 3, 2.0),  # a tie is no improvement; patience 0 stops at the first
    ([3.0, 2.0, 2.0, 2.0, 1.0, 1.0], 2, 6, 1.0),  # stops after patience + 1 epochs without a strict fall
    ([float("nan"), 5.0, float("nan"), float("nan")], 1, 4, 5.0),  # NaN never improves
    ([4.0, 3.0, 2.0], 0, 3, 2.0),  # max_epochs reached
])
def test_patience(losses, patience, epochs_run, best, capsys):
    X, y = small_data(n=30)
    model = tiny(max_epochs=len(losses), n_epoch_no_change=patience, verbose=True)
    model._init(X, y, None)
    model._calc_validation_loss = StubLosses(losses)
    model._train()
    assert len(model.validation_epoch_loss_) == epochs_run == len(model.train_epoch_loss_)
    assert model.best_loss_ == best
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "#### QvReLUDNN Training ####"
    assert re.fullmatch(r"Epoch 0: Train loss \d+\.\d{4}, Validation loss (\d+\.\d{4}|nan)", out[1])
    stopped = epochs_run < len(losses) or model.no_improved_count_ > patience
    assert out[-1] == ("Training is terminated as validation loss stops decreasing." if stopped
                       else "Training is terminated as max_epoch is reached.")


def test_zero_epochs(capsys):
    X, y = small_data(n=30)
    model = tiny(max_epochs=0, verbose=True).fit(X, y)
    assert model.train_epoch_loss_ == [] and model.best_loss_ == math.inf and model.net_.training
    assert capsys.readouterr().out.splitlines() == ["#### QvReLUDNN Training ####",
                                                    "Training is terminated as max_epoch is reached."]


def test_losses_weights_and_penalty():
    X, y = small_data(n=40)
    model = tiny(batch_size=500, l1_reg=0.5).fit(X, y)
    assert model.train_data_loader_.batch_size == 32 == model.val_data_loader_.batch_size  # capped at training rows
    # the validation loss is the weighted mean squared error of the network, without the penalty
    xv, yv, wv = model.val_data_loader_.tensors
    with torch.no_grad():
        expected = float(((model.net_(xv).flatten() - yv) ** 2 * wv).mean())
    assert model._calc_validation_loss() == pytest.approx(expected, rel=1e-5)
    penalty = 0.5 * sum(float(p.detach().abs().sum()) for n, p in model.net_.named_parameters() if "weight" in n)
    assert float(model._calc_l1reg_loss().detach()) == pytest.approx(penalty, rel=1e-5)
    # equal weights fit like no weights
    a = tiny().fit(X, y, sample_weight=np.full(40, 3.0))
    b = tiny().fit(X, y)
    assert a.validation_epoch_loss_ == pytest.approx(b.validation_epoch_loss_, rel=1e-5)


@pytest.mark.parametrize("logit, row", [
    (0.0, (0.5, 0.5)),
    (math.log(3), (0.25, 0.75)),
    (-math.log(3), (0.75, 0.25)),
    (200.0, (0.0, 1.0)),
])
def test_probabilities_of_logits(logit, row, monkeypatch):
    model = QvReLUDNNClassifier()
    monkeypatch.setattr(model, "_decision_function", lambda X: np.full(len(X), logit, dtype=np.float32))
    proba = model._predict_proba(np.zeros((2, 3)))
    assert proba.dtype == np.float32 and np.isfinite(proba).all()
    np.testing.assert_allclose(proba, [row, row], atol=1e-6)
    if logit == 0.0:
        model.classes_ = np.array(["a", "b"])
        assert list(model.predict(np.zeros((2, 3)))) == ["a", "a"]


def test_classifier_fits_its_labels_and_regressor_predicts_flat():
    X, y = small_data(classes=("no", "yes"))
    model = tiny(QvReLUDNNClassifier, max_epochs=30, learning_rate=0.05).fit(X, y)
    proba = model.predict_proba(X)
    assert proba.shape == (60, 2) and np.allclose(proba.sum(axis=1), 1)
    assert set(model.predict(X)) <= {"no", "yes"} and model.score(X, y) > 0.6
    logits = model._decision_function(X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-logits)), rtol=1e-5)
    Xr, yr = small_data()
    prediction = tiny().fit(Xr, yr).predict(Xr[:3])
    assert prediction.shape == (3,) and prediction.dtype == np.float32
    with pytest.raises(ValueError):
        tiny().fit(Xr, yr).predict(np.array([[np.nan] * 4]))


@pytest.mark.parametrize("cls, classes", [(QvReLUDNNRegressor, None), (QvReLUDNNClassifier, (0, 1))])
def test_clone_set_params_and_round_trip(cls, classes, tmp_path):
    X, y = small_data(classes=classes)
    model = tiny(cls, name="net").fit(X, y)
    copy = clone(model)
    assert copy.get_params() == model.get_params() and not hasattr(copy, "net_")
    copy.set_params(max_epochs=2, hidden_layer_sizes=(3,))
    assert copy.fit(X, y).get_weights()[0].shape == (4, 3) and len(copy.train_epoch_loss_) == 2
    for dumps, loads in ((dill.dumps, dill.loads), (pickle.dumps, pickle.loads)):
        back = loads(dumps(model))
        assert type(back) is cls and back.name == "net"
        np.testing.assert_array_equal(back.get_raw_output(X).numpy(), model.get_raw_output(X).numpy())
    path = str(tmp_path / "m.pkl")
    model.save(path)
    np.testing.assert_array_equal(model.load(path).get_raw_output(X).numpy(), model.get_raw_output(X).numpy())


def test_interpret_builds_the_interpreter(stand_in):
    import quorvel.testsuite.interpret.tessaly  # noqa: F401  (the package binds the real class first)

    calls = []

    class Recorder:
        def __init__(self, dataset, model):
            calls.append(("init", dataset, model))

        def fit(self, X):
            calls.append(("fit", X))

    stand_in("quorvel.testsuite.interpret.tessaly.base", InterpretReLUDNN=Recorder)

    class Data:
        train_x = np.zeros((2, 4))

    model = QvReLUDNNRegressor()
    data = Data()
    interpreter = model.interpret(data)
    assert isinstance(interpreter, Recorder)
    assert calls == [("init", data, model), ("fit", Data.train_x)]
