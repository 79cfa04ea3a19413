"""The spectral kernel channel: the machine's keywords, the validation fold,
and the learned kernel of a real (small, few-epoch) machine."""
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import model as machine_module
from quorvel.models.fusekernel._impl.spectral import SpectralKernel

BASE = {"task": "regression", "seed": 0, "device": None, "verbose": False, "kernel": "laplace", "H": 4, "K": 8,
        "solver": "nystrom"}
TINY = {"d_phi": 8, "K": 4, "H": 2, "epochs": 3, "patience": 2, "m_nlml": 64}


def data(n=150, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(2 * X[:, 0]) + 0.5 * X[:, 1] + 0.05 * rng.normal(size=n)


class RecordingMachine:
    """Stands in for the machine: keeps its keywords and fit arguments."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.fit_args = kwargs, None
        RecordingMachine.made.append(self)

    def fit(self, X, y, X_val=None, y_val=None):
        self.fit_args = (X, y, X_val, y_val)
        return self


@pytest.fixture
def recording(monkeypatch):
    RecordingMachine.made = []
    monkeypatch.setattr(machine_module, "MSSKM", RecordingMachine)
    return RecordingMachine.made


@pytest.mark.parametrize(
    "ctor, expected",
    [
        ({}, BASE),
        ({"params": {}}, BASE),
        ({"params": {"H": 1, "verbose": True}}, {**BASE, "H": 1, "verbose": True}),
        ({"params": {"task": "classification"}, "seed": 3}, {**BASE, "task": "classification", "seed": 3}),
        ({"task": "auto", "device": "cpu", "params": {"solver": "lanczos", "decoder": "nw"}},
         {**BASE, "task": "auto", "device": "cpu", "solver": "lanczos", "decoder": "nw"}),
    ],
)
def test_machine_keywords(recording, ctor, expected):
    X, y = data(20)
    channel = SpectralKernel(**ctor)
    assert channel.fit(X, y) is channel
    (machine,) = recording
    assert machine.kwargs == expected and channel.m is machine
    Xf, yf, X_val, y_val = machine.fit_args
    assert isinstance(Xf, np.ndarray) and isinstance(yf, np.ndarray) and X_val is None and y_val is None


def test_settings_are_copied_and_defaults_read_through_the_instance(recording):
    params = {"H": 2}
    channel = SpectralKernel(params)
    params["H"] = 9
    channel.DEFAULTS = {**SpectralKernel.DEFAULTS, "kernel": "gauss"}
    X, y = data(20)
    channel.fit(X.tolist(), y.tolist(), X[:5].tolist(), y[:5].tolist())
    machine = recording[0]
    assert machine.kwargs["H"] == 2 and machine.kwargs["kernel"] == "gauss"
    assert SpectralKernel.DEFAULTS == {"kernel": "laplace", "H": 4, "K": 8, "solver": "nystrom"}
    assert all(isinstance(a, np.ndarray) for a in machine.fit_args)
    assert np.array_equal(machine.fit_args[2], X[:5])


@pytest.mark.parametrize("half, text", [({"X_val": "X"}, "X_val without y_val"), ({"y_val": "y"}, "y_val without X_val")])
def test_half_a_validation_fold_is_refused(recording, half, text):
    X, y = data(20)
    given = {k: (X if v == "X" else y) for k, v in half.items()}
    with pytest.raises(ValueError, match=f"needs both X_val and y_val, got {text}"):
        SpectralKernel().fit(X, y, **given)
    assert recording == []


def test_machine_errors_pass_through():
    X, y = data(20)
    with pytest.raises(TypeError):
        SpectralKernel({"n_inducing": 3}).fit(X, y)
    with pytest.raises(ValueError, match="solver must be"):
        SpectralKernel({"solver": "dense"}).fit(X, y)
    with pytest.raises(AttributeError):
        SpectralKernel().gram(X, X)


@pytest.fixture(scope="module")
def fitted():
    X, y = data()
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return X, SpectralKernel(TINY).fit(X[:100], y[:100])
    finally:
        torch.set_num_threads(threads)


def test_gram_of_a_real_machine(fitted):
    X, channel = fitted
    A, B = X[:100], X[100:]
    K = channel.gram(A, A)
    assert K.dtype == torch.float32 and K.shape == (100, 100) and not K.requires_grad
    assert torch.allclose(K, K.T, atol=1e-7)
    assert (K.diagonal() - 1).abs().max() <= 2.5e-7  # a few float32 steps below 1
    assert K.min() >= 0 and K.max() <= 1 + 6e-8
    emb = channel._emb(A)
    assert len(emb) == TINY["H"] and all(e.dtype == torch.float64 for e in emb)
    KAB = channel.gram(A, B)
    assert KAB.shape == (100, 50)
    joint = channel.gram(np.vstack([A, B]), np.vstack([A, B]))
    assert torch.allclose(joint[:100, 100:], KAB, atol=1e-6)
    # a learned kernel, not a constant: near rows are more alike than far ones
    d = np.linalg.norm(A[:, None] - A[None], axis=-1)
    near, far = d < np.quantile(d, 0.05), d > np.quantile(d, 0.95)
    assert K.numpy()[near & (d > 0)].mean() > K.numpy()[far].mean()


def test_gram_device_and_width(fitted):
    X, channel = fitted
    assert channel.gram(X[:4], X[:3], device="cpu").device == torch.device("cpu")
    assert channel.gram(X[:4], X[:3]).device == channel.m.dev
    with pytest.raises(ValueError):
        channel.gram(X[:4, :2], X[:3])


@pytest.mark.parametrize("solver, deferred", [("nystrom", True), ("lanczos", False)])
def test_the_readout_waits_for_a_caller_of_the_predictions(solver, deferred):
    """The channel reads only the kernel: a Nystrom readout is solved at the first prediction, to the
    values a machine that solved it in fit gives; a Lanczos readout (no lazy twin) stays in fit."""
    X, y = data(120)
    settings = {**TINY, "solver": solver}
    channel = SpectralKernel(settings).fit(X[:100], y[:100])
    assert hasattr(channel.m, "nys_beta_" if solver == "nystrom" else "coef_") is not deferred
    eager = machine_module.MSSKM(**{**BASE, **settings}).fit(X[:100], y[:100])
    assert hasattr(eager, "nys_beta_" if solver == "nystrom" else "coef_")
    np.testing.assert_array_equal(channel.m.predict(X[100:]), eager.predict(X[100:]))
    torch.testing.assert_close(channel.gram(X[100:], X[:100]), eager.smix_.kmat(
        eager.smix_.embed(eager._t(eager.scaler_.transform(X[100:]))),
        eager.smix_.embed(eager._t(eager.scaler_.transform(X[:100])))).float(), rtol=0, atol=0)
