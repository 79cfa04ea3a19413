"""The tree channel's facade: hard mode over a real back end, the soft mode's
hand-over to the soft tree, and the mode check."""
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl import trees
from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.trees import TreeKernel, _HardTree

SMALL = {"n_estimators": 6, "max_depth": 2, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(60, 3))
    backend = make_backend("xgboost", SMALL)
    backend.fit(X, X[:, 0] - X[:, 1] ** 2)
    return backend, X


def test_hard_mode_defaults(fitted):
    backend, X = fitted
    # xs, tau, gate and the training flags are not read in hard mode
    kernel = TreeKernel(backend, None, X, tau="unused", gate=object(), train_tau=True)
    assert kernel.mode == "hard" and kernel.device == "cpu"
    assert isinstance(kernel.impl, _HardTree) and kernel.impl.backend is backend
    assert kernel.T == backend.n_trees == 6
    first, second = kernel.trainable_params(), kernel.trainable_params()
    assert first == [] and second == [] and first is not second
    Z = kernel.impl.transform(X)
    K = kernel.impl.comemb(Z, Z, "cpu")
    assert K.shape == (60, 60) and (K.diagonal() == 1).all()


class RecordingSoftTree:
    """Records how the facade builds the soft form."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.T = 11
        self.params = [torch.zeros(2, requires_grad=True)]

    def trainable_params(self):
        return self.params


def test_soft_mode_hands_the_parsed_forest_to_the_soft_tree(fitted, monkeypatch):
    backend, _ = fitted
    monkeypatch.setattr(trees, "_SoftTree", RecordingSoftTree, raising=False)
    parsed = []
    monkeypatch.setattr(backend, "parse_forest", lambda: parsed.append("called") or "forest")
    xs = object()
    kernel = TreeKernel(backend, xs, None, mode="soft", device="meta", tau=50.0, gate="sparsemax",
                        train_tau=True, train_thresholds=False, train_directions=True)
    assert parsed == ["called"] and kernel.T == 11 and kernel.device == "meta"
    assert kernel.impl.args == ("forest", xs, "meta")
    assert kernel.impl.kwargs == {"tau": 50.0, "gate": "sparsemax", "train_tau": True, "train_thresholds": False,
                                  "train_directions": True}
    assert kernel.trainable_params() is kernel.impl.params


def test_soft_mode_builds_the_real_soft_tree(fitted):
    from sklearn.preprocessing import StandardScaler

    backend, X = fitted
    xs = StandardScaler().fit(X)
    kernel = TreeKernel(backend, xs, None, mode="soft", tau=500.0, train_thresholds=True)
    assert isinstance(kernel.impl, trees._SoftTree) and kernel.T == backend.n_trees
    (c,) = kernel.trainable_params()
    assert c.requires_grad and c.numel() > 0
    Z = kernel.impl.code(torch.as_tensor(xs.transform(X), dtype=torch.float32))
    K = kernel.impl.comemb(Z, Z)
    assert K.shape == (60, 60) and float(K.detach().diagonal().max()) <= 1 + 1e-6


@pytest.mark.parametrize("mode", ["Hard", "SOFT", "", "hard "])
def test_other_modes_fail_opening_with_the_mode_and_naming_the_choices(fitted, mode):
    backend, X = fitted
    with pytest.raises(ValueError) as caught:
        TreeKernel(backend, None, X, mode=mode)
    assert str(caught.value) == f"{mode} (TreeKernel: mode is {mode!r}; it takes 'hard' or 'soft')"
