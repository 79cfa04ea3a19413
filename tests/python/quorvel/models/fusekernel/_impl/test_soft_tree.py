"""The soft tree channel: construction from a parsed forest, the gates, the
path-conjunction codes against a plain product over each leaf's path, the
saturated limit (the hard co-membership), training in place."""
import numpy as np
import pytest
import torch
from scipy.special import expit
from sklearn.preprocessing import StandardScaler

from quorvel.models.fusekernel._impl import trees
from quorvel.models.fusekernel._impl.backends import ParsedForest, make_backend
from quorvel.models.fusekernel._impl.trees import _HardTree, _SoftTree

EPS = 1e-06
SMALL = {"n_estimators": 5, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(160, 4)) * [1.0, 3.0, 0.5, 2.0] + [0.0, 5.0, -1.0, 0.0]
    y = X[:, 0] + np.sin(X[:, 1]) - X[:, 2] * X[:, 3]
    be = make_backend("xgboost", SMALL).fit(X, y)
    xs = StandardScaler().fit(X)
    return X, be, be.parse_forest(), xs


def std_rows(xs, X):
    return torch.tensor(xs.transform(X), dtype=torch.float32)


def path_product(forest, g):
    """(n, Ltot) product over each leaf's decisions of g (left) or 1 - g (right), factors floored at EPS."""
    code = np.ones((g.shape[0], forest.Ltot))
    for leaf, s in zip(forest.L_rows, forest.L_cols):
        code[:, leaf] *= np.maximum(g[:, s], EPS)
    for leaf, s in zip(forest.R_rows, forest.R_cols):
        code[:, leaf] *= np.maximum(1 - g[:, s], EPS)
    return code


def test_construction(fitted):
    X, _, forest, xs = fitted
    tree = _SoftTree(forest, xs, "cpu")
    S = len(forest.split_feat)
    assert (tree.T, tree.S, tree.Ltot, tree.gate, tree.device) == (forest.T, S, forest.Ltot, "sigmoid", "cpu")
    assert trees.EPS == EPS
    assert tree.sf.dtype == torch.int64 and tree.sf.tolist() == forest.split_feat
    feat = np.asarray(forest.split_feat)
    expected_c = (np.asarray(forest.split_thr) - xs.mean_[feat]) / xs.scale_[feat]
    assert tree.c0.dtype == torch.float32 and np.allclose(tree.c0.numpy(), expected_c, rtol=1e-6)
    assert torch.equal(tree.A0, torch.eye(X.shape[1])[feat])
    assert torch.equal(tree.A, tree.A0) and tree.A is not tree.A0 and torch.equal(tree.c, tree.c0)
    for mask, rows, cols in ((tree.Lmask, forest.L_rows, forest.L_cols), (tree.Rmask, forest.R_rows, forest.R_cols)):
        dense = np.zeros((forest.Ltot, S), dtype=np.float32)
        dense[rows, cols] = 1.0
        assert mask.is_sparse and mask.is_coalesced() and mask.dtype == torch.float32
        assert np.array_equal(mask.to_dense().numpy(), dense)
    assert tree.trainable_params() == [] and tree.axis_alignment() == 1.0
    assert tree.log_tau.dtype == torch.float32 and float(tree.tau) == pytest.approx(200.0, rel=1e-6)


@pytest.mark.parametrize(
    "flags, trained",
    [
        ({}, []),
        ({"train_thresholds": True}, ["c"]),
        ({"train_tau": True, "train_directions": True}, ["A", "log_tau"]),
        ({"train_tau": True, "train_thresholds": True, "train_directions": True}, ["A", "c", "log_tau"]),
    ],
)
def test_trainable_params_in_fixed_order(fitted, flags, trained):
    _, _, forest, xs = fitted
    tree = _SoftTree(forest, xs, "cpu", **flags)
    got = tree.trainable_params()
    assert len(got) == len(trained) and all(t is getattr(tree, name) for t, name in zip(got, trained))
    assert not tree.A0.requires_grad and not tree.c0.requires_grad


@pytest.mark.parametrize(
    "gate, z, expected, tol",
    [
        ("sigmoid", 0.0, 0.5, 0.0),
        ("sparsemax", 0.0, 0.5, 0.0),
        ("sparsemax", 0.4, 0.7, 1e-7),
        ("sparsemax", 1.0, 1.0, 0.0),
        ("sparsemax", 7.0, 1.0, 0.0),
        ("sparsemax", -1.0, 0.0, 0.0),
        ("sigmoid", 200 * 0.05, 1.0, 4.6e-05),  # tau 200 at a margin of 0.05 standardised units
        ("sigmoid", -200 * 0.05, 0.0, 4.6e-05),
        ("Sparsemax", 1.0, 1 / (1 + np.exp(-1.0)), 1e-7),  # any other name is the sigmoid
    ],
)
def test_gates(fitted, gate, z, expected, tol):
    _, _, forest, xs = fitted
    g = _SoftTree(forest, xs, "cpu", gate=gate)._gate(torch.tensor([z]))
    assert abs(float(g) - expected) <= tol


@pytest.mark.parametrize("gate, tau", [("sigmoid", 3.0), ("sparsemax", 0.7), ("sigmoid", 200.0)])
def test_code_is_the_product_along_each_path(fitted, gate, tau):
    X, _, forest, xs = fitted
    tree = _SoftTree(forest, xs, "cpu", tau=tau, gate=gate)
    Xs = std_rows(xs, X[:40])
    code = tree.code(Xs)
    assert code.dtype == torch.float32 and code.shape == (40, forest.Ltot)
    margin = tree.c0.numpy()[None, :].astype(np.float64) - Xs.numpy().astype(np.float64)[:, tree.sf.numpy()]
    z = np.float32(tau) * margin
    g = np.clip(0.5 + 0.5 * z, 0, 1) if gate == "sparsemax" else expit(z)
    assert np.allclose(code.numpy(), path_product(forest, g), atol=1e-5, rtol=1e-4)
    K = tree.comemb(code, code)
    assert torch.allclose(K, K.T) and K.min() >= 0 and K.diagonal().max() <= 1 + 1e-5


def test_saturated_sparsemax_is_the_hard_co_membership(fitted):
    X, be, forest, xs = fitted
    tree = _SoftTree(forest, xs, "cpu", gate="sparsemax")
    Xs = std_rows(xs, X)
    margins = tree.c0[None, :] - Xs[:, tree.sf]
    saturated = (200 * margins.abs() >= 1).all(dim=1).numpy()
    assert saturated.sum() > 60
    rows = X[saturated]
    code = tree.code(Xs[saturated])
    # one leaf per tree at exactly 1, every other at most EPS
    assert torch.equal((code == 1).sum(dim=1), torch.full((len(rows),), forest.T))
    assert code[code != 1].max() <= EPS * (1 + 1e-5)  # exp(log(EPS)) in float32
    hard = _HardTree(be, X)
    Z = hard.transform(rows)
    K_hard = hard.comemb(Z, Z, "cpu")
    K_soft = tree.comemb(code, code)
    assert (K_soft.diagonal() - 1).abs().max() <= forest.Ltot * EPS**2 + 1e-7
    assert (K_soft - K_hard).abs().max() <= 2 * EPS * forest.Ltot / forest.T + 1e-7


def test_gradients_reach_every_trainable_tensor_and_steps_apply(fitted):
    X, _, forest, xs = fitted
    tree = _SoftTree(forest, xs, "cpu", tau=4.0, train_tau=True, train_thresholds=True, train_directions=True)
    Xs = std_rows(xs, X[:30])
    y = torch.tensor(X[:30, 0], dtype=torch.float32)
    K = tree.comemb(tree.code(Xs), tree.code(Xs))
    loss = ((K @ y - y) ** 2).mean()
    loss.backward()
    for t in (tree.A, tree.c, tree.log_tau):
        assert t.grad is not None and torch.isfinite(t.grad).all() and t.grad.abs().sum() > 0
    before = tree.code(Xs).detach()
    torch.optim.Adam(tree.trainable_params(), lr=0.05).step()
    assert not torch.equal(tree.code(Xs).detach(), before)
    assert tree.axis_alignment() < 1.0
    assert torch.equal(tree.A0, torch.eye(X.shape[1])[tree.sf])  # the starting state is kept


def test_explicit_tau_overrides_log_tau(fitted):
    X, _, forest, xs = fitted
    tree = _SoftTree(forest, xs, "cpu", tau=4.0, train_tau=True)
    Xs = std_rows(xs, X[:10])
    sharp = tree.code(Xs, tau=50.0)
    assert torch.allclose(sharp, _SoftTree(forest, xs, "cpu", tau=50.0).code(Xs))
    assert not sharp.requires_grad and float(tree.tau.detach()) == pytest.approx(4.0, rel=1e-6)
    assert tree.code(Xs).requires_grad


def test_forest_without_splits():
    xs = StandardScaler().fit(np.random.RandomState(0).normal(size=(20, 3)))
    tree = _SoftTree(ParsedForest([], [], [], [], [], [], 3, 3), xs, "cpu", train_thresholds=True)
    assert tree.S == 0 and tree.A.shape == (0, 3) and tree.Lmask.shape == (3, 0)
    code = tree.code(torch.zeros(5, 3))
    assert torch.equal(code, torch.ones(5, 3))
    assert torch.equal(tree.comemb(code, code), torch.ones(5, 5))
    assert tree.axis_alignment() == 1.0
