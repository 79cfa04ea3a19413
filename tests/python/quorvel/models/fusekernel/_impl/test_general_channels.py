import sys
import types
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from sklearn.preprocessing import StandardScaler

from quorvel.models.fusekernel._impl import general as G
from quorvel.models.fusekernel._impl import trees
from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.config import FuseConfig

SMALL = {"n_estimators": 6, "max_depth": 2, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


class RecordingTreeKernel:
    """The hard tree kernel as the channels use it: impl over the back end's leaves, arguments kept."""

    made = []

    def __init__(self, backend, xs, X_fit_raw, mode="hard", device="cpu"):
        self.backend, self.xs, self.X_fit_raw, self.mode, self.device = backend, xs, X_fit_raw, mode, device
        self.impl = trees._HardTree(backend, X_fit_raw)
        RecordingTreeKernel.made.append(self)


class RecordingSpectralKernel:
    made = []

    def __init__(self, params=None, task="regression", seed=0, device=None):
        self.params, self.task, self.seed, self.device = params, task, seed, device
        RecordingSpectralKernel.made.append(self)

    def fit(self, X, y):
        self.fit_rows = (np.array(X), np.array(y))
        return self

    def gram(self, A, B, device=None):
        return torch.ones(len(A), len(B), device=device)


@pytest.fixture
def doubles(monkeypatch):
    RecordingTreeKernel.made, RecordingSpectralKernel.made = [], []
    monkeypatch.setattr(trees, "TreeKernel", RecordingTreeKernel, raising=False)
    fake = types.ModuleType("quorvel.models.fusekernel._impl.spectral")
    fake.SpectralKernel = RecordingSpectralKernel
    monkeypatch.setitem(sys.modules, fake.__name__, fake)


def make_model(labels=None, **settings):
    """A model after its split: 40 rows, support = the 30 rows of `si`, own tree fitted on them."""
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 3))
    y = X[:, 0] + np.sin(X[:, 1]) if labels is None else np.asarray(labels)
    si = torch.as_tensor(rng.permutation(40)[:30])
    backend = make_backend("xgboost", dict(SMALL)).fit(X[si.numpy()], np.arange(30) % 3)
    model = SimpleNamespace(
        cfg=FuseConfig(gbdt_params=dict(SMALL), **settings), device=torch.device("cpu"), si=si,
        xs=StandardScaler().fit(X), tree=SimpleNamespace(impl=trees._HardTree(backend, X[si.numpy()])),
        log_beta0=-0.7, is_clf_=labels is not None,
    )
    if labels is not None:
        model._yidx_ = np.unique(y, return_inverse=True)[1].astype(np.int64)
    return model, X, y


@pytest.mark.parametrize("settings, names", [
    ({}, ["tree", "rbf"]),
    ({"tree_depths": (3, 6)}, ["tree_d3", "tree_d6", "rbf"]),
    ({"tree_depths": (4,), "use_xgb": False}, ["tree_d4", "rbf"]),
    ({"tree_depths": ()}, ["tree", "rbf"]),
    ({"tree_depths": (3, 3), "use_spectral": True}, ["tree_d3", "tree_d3", "rbf", "spectral"]),
    ({"tree_depths": (3.0,)}, ["tree_d3.0", "rbf"]),
    ({"use_xgb": False}, ["rbf"]),
])
def test_channel_lists(doubles, settings, names):
    model, X, y = make_model(**settings)
    channels = G.build_channels(model, X, y)
    assert [c.name for c in channels] == names
    support = X[model.si.numpy()]
    depths = settings.get("tree_depths") or ()
    assert len(RecordingTreeKernel.made) == len(depths)
    for tk, d in zip(RecordingTreeKernel.made, depths):
        assert tk.mode == "hard" and tk.xs is model.xs and np.array_equal(tk.X_fit_raw, support)
        assert tk.backend.model.get_params()["max_depth"] == int(d)
    assert model.cfg.gbdt_params == SMALL  # the depth copies leave the configuration alone
    if depths == (3, 3):
        assert channels[0].tree is not channels[1].tree
    if not depths and "tree" in names:
        assert channels[0].tree is model.tree
    rbf = next(c for c in channels if c.name == "rbf") if "rbf" in names else None
    if rbf is not None:
        assert rbf.xs is model.xs and rbf.log_beta.dtype == torch.float32 and rbf.log_beta.dim() == 0
    for sk in RecordingSpectralKernel.made:
        assert (sk.params, sk.task, sk.seed) == (None, "regression", 0)
        assert np.array_equal(sk.fit_rows[0], support) and np.array_equal(sk.fit_rows[1], y[model.si.numpy()])


def test_blocks_on_support_and_new_rows(doubles):
    model, X, y = make_model(tree_depths=(2,))
    support = X[model.si.numpy()]
    for channel in G.build_channels(model, X, y):
        K = channel.block(support, support)
        assert K.dtype == torch.float32 and K.device == torch.device("cpu") and K.shape == (30, 30)
        assert torch.allclose(K, K.T) and K.min() >= 0 and K.max() <= 1 + 1e-6
        if channel.name == "rbf":
            assert torch.allclose(K.diagonal(), torch.ones(30), atol=1e-6)
            Z = model.xs.transform(X)
            D = ((Z[:5, None, :] - Z[None, model.si.numpy(), :]) ** 2).sum(-1)
            expected = np.exp(-np.exp(-0.7) * D)
            assert np.allclose(channel.block(X[:5], support).numpy(), expected, atol=1e-5)
        else:
            assert torch.equal(K.diagonal(), torch.ones(30))
        one = channel.block(X[:1].tolist(), support)  # anything that converts to a float64 array
        assert one.shape == (1, 30) and one.dtype == torch.float32


def test_classifier_depth_trees_regress_on_class_indices(doubles):
    texts = np.array(["b", "a", "c"])[np.arange(40) % 3]
    model, X, labels = make_model(labels=texts, tree_depths=(2,), use_spectral=True)
    text_channels = G.build_channels(model, X, labels)
    assert RecordingSpectralKernel.made[-1].task == "classification"
    numbers, X, _ = make_model(labels=model._yidx_, tree_depths=(2,))
    number_channels = G.build_channels(numbers, X, model._yidx_)
    support = X[model.si.numpy()]
    assert torch.equal(text_channels[0].block(X, support), number_channels[0].block(X, support))


def test_depth_errors_reach_the_caller(doubles):
    model, X, y = make_model(tree_depths=("deep",))
    with pytest.raises(ValueError, match="deep"):
        G.build_channels(model, X, y)
