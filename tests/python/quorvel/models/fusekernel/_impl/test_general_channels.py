from types import SimpleNamespace

import numpy as np
import pytest
import torch
from sklearn.preprocessing import StandardScaler

from quorvel.models.fusekernel._impl import general as G
from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.config import FuseConfig
from quorvel.models.fusekernel._impl.spectral import SpectralKernel
from quorvel.models.fusekernel._impl.trees import TreeKernel

SMALL = {"n_estimators": 6, "max_depth": 2, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}

TINY_SPECTRAL = {"d_phi": 8, "K": 4, "H": 2, "epochs": 3, "patience": 2, "m_nlml": 64}


def make_model(labels=None, **settings):
    """A model after its split: 40 rows, support = the 30 rows of `si`, own tree fitted on them."""
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 3))
    y = X[:, 0] + np.sin(X[:, 1]) if labels is None else np.asarray(labels)
    si = torch.as_tensor(rng.permutation(40)[:30])
    backend = make_backend("xgboost", dict(SMALL)).fit(X[si.numpy()], np.arange(30) % 3)
    model = SimpleNamespace(
        cfg=FuseConfig(gbdt_params=dict(SMALL), spectral_params=TINY_SPECTRAL, **settings),
        device=torch.device("cpu"), si=si, xs=StandardScaler().fit(X),
        tree=TreeKernel(backend, None, X[si.numpy()], mode="hard", device=torch.device("cpu")),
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
def test_channel_lists(settings, names):
    model, X, y = make_model(**settings)
    channels = G.build_channels(model, X, y)
    assert [c.name for c in channels] == names
    support = X[model.si.numpy()]
    depths = settings.get("tree_depths") or ()
    tree_channels = [c for c in channels if c.name.startswith("tree")]
    for channel, d in zip(tree_channels if depths else [], depths):
        tk = channel.tree
        assert isinstance(tk, TreeKernel) and tk.mode == "hard" and tk.device == torch.device("cpu")
        assert tk.impl.backend.model.get_params()["max_depth"] == int(d)
        # a fresh regression back end on the support rows and targets, its vocabulary from those rows
        again = make_backend("xgboost", {**SMALL, "max_depth": int(d)}).fit(support, y[model.si.numpy()])
        np.testing.assert_array_equal(tk.impl.backend.apply(X), again.apply(X))
        assert torch.equal(channel.block(support, support).diagonal(), torch.ones(30))
    assert model.cfg.gbdt_params == SMALL  # the depth copies leave the configuration alone
    if depths == (3, 3):
        assert channels[0].tree is not channels[1].tree
    if not depths and "tree" in names:
        assert channels[0].tree is model.tree
    rbf = next(c for c in channels if c.name == "rbf") if "rbf" in names else None
    if rbf is not None:
        assert rbf.xs is model.xs and rbf.log_beta.dtype == torch.float32 and rbf.log_beta.dim() == 0
    if "spectral" in names:
        sk = channels[-1].sk
        assert isinstance(sk, SpectralKernel)
        assert (sk.params, sk.task, sk.seed, sk.device) == (TINY_SPECTRAL, "regression", 0, torch.device("cpu"))
        # fitted on the support rows alone: the same kernel as a machine fitted by hand on them
        by_hand = SpectralKernel(TINY_SPECTRAL, task="regression", seed=0, device=torch.device("cpu"))
        by_hand.fit(support, y[model.si.numpy()])
        assert torch.allclose(channels[-1].block(X, support), by_hand.gram(X, support), atol=1e-6)


def test_blocks_on_support_and_new_rows():
    model, X, y = make_model(tree_depths=(2,), use_spectral=True)
    support = X[model.si.numpy()]
    for channel in G.build_channels(model, X, y):
        K = channel.block(support, support)
        assert K.dtype == torch.float32 and K.device == torch.device("cpu") and K.shape == (30, 30)
        assert torch.allclose(K, K.T) and K.min() >= 0 and K.max() <= 1 + 1e-6
        if channel.name.startswith("tree"):
            assert torch.equal(K.diagonal(), torch.ones(30))
        else:
            assert torch.allclose(K.diagonal(), torch.ones(30), atol=1e-6)
        if channel.name == "rbf":
            Z = model.xs.transform(X)
            D = ((Z[:5, None, :] - Z[None, model.si.numpy(), :]) ** 2).sum(-1)
            expected = np.exp(-np.exp(-0.7) * D)
            assert np.allclose(channel.block(X[:5], support).numpy(), expected, atol=1e-5)
        one = channel.block(X[:1].tolist(), support)  # anything that converts to a float64 array
        assert one.shape == (1, 30) and one.dtype == torch.float32


def test_classifier_depth_trees_regress_on_class_indices():
    texts = np.array(["b", "a", "c"])[np.arange(40) % 3]
    model, X, labels = make_model(labels=texts, tree_depths=(2,), use_spectral=True)
    text_channels = G.build_channels(model, X, labels)
    assert text_channels[-1].sk.task == "classification"
    numbers, X, _ = make_model(labels=model._yidx_, tree_depths=(2,))
    number_channels = G.build_channels(numbers, X, model._yidx_)
    support = X[model.si.numpy()]
    assert torch.equal(text_channels[0].block(X, support), number_channels[0].block(X, support))


def test_depth_errors_reach_the_caller():
    model, X, y = make_model(tree_depths=("deep",))
    with pytest.raises(ValueError, match="deep"):
        G.build_channels(model, X, y)


class RecordingKernel:
    """Stands in for the spectral channel: keeps its settings and the rows it was fitted on."""

    made = []

    def __init__(self, params=None, task="regression", seed=0, device=None):
        self.params, self.fit_rows = params, None
        RecordingKernel.made.append(self)

    def fit(self, X, y):
        self.fit_rows = (np.asarray(X), np.asarray(y))
        return self


@pytest.mark.parametrize("support, given, params, fit_rows, classify", [
    (1100, None, {"m_nlml": 512}, 1024, False),
    (1100, {"solver": "nystrom"}, {"solver": "nystrom", "m_nlml": 512}, 1024, False),
    (1100, {"m_nlml": 700, "H": 2}, {"m_nlml": 700, "H": 2}, 1100, False),
    (30, {"H": 2}, {"H": 2, "m_nlml": 512}, 30, False),
    (1100, None, {"m_nlml": 512}, 1100, True),
])
def test_spectral_machine_budget(monkeypatch, support, given, params, fit_rows, classify):
    """Settings naming no m_nlml train the machine on loss subsets of at most 512 rows and a regressor's
    on the first 1024 support rows (a classifier's on all, for its stratified split); settings naming it
    keep every support row and their own subsets."""
    from quorvel.models.fusekernel._impl import spectral

    monkeypatch.setattr(spectral, "SpectralKernel", RecordingKernel)
    RecordingKernel.made = []
    rng = np.random.default_rng(2)
    X = rng.normal(size=(support + 10, 3))
    y = X[:, 0] - X[:, 2]
    si = torch.as_tensor(rng.permutation(support + 10)[:support])
    model = SimpleNamespace(cfg=FuseConfig(use_xgb=False, use_rbf=False, use_spectral=True, spectral_params=given),
                            device=torch.device("cpu"), si=si, xs=StandardScaler().fit(X), is_clf_=classify)
    if classify:
        y = np.where(y > 0, "up", "down")
        model._yidx_ = np.unique(y, return_inverse=True)[1].astype(np.int64)
    before = None if given is None else dict(given)
    (channel,) = G.build_channels(model, X, y)
    (kernel,) = RecordingKernel.made
    assert channel.sk is kernel and kernel.params == params and model.cfg.spectral_params == before
    rows = si.numpy()[:fit_rows]
    np.testing.assert_array_equal(kernel.fit_rows[0], X[rows])
    np.testing.assert_array_equal(kernel.fit_rows[1], y[rows])
