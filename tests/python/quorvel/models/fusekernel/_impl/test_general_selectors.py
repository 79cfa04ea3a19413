from types import SimpleNamespace

import numpy as np
import pytest
import torch
from scipy.optimize import minimize_scalar

from quorvel.models.fusekernel._impl import general as G

GAMMAS = (0.1, 1.0, 5.0)
LAMS = (0.003, 0.03, 0.3)


def rbf(X, Y, gamma):
    D = ((X[:, None, :] - Y[None, :, :]) ** 2).sum(-1)
    return np.exp(-gamma * D)


def target(X):
    return np.sin(2 * X[:, 0]) + 0.5 * X[:, 1]


@pytest.fixture(scope="module")
def problem():
    """Three RBF channels of different widths over 30 support and 12 query rows."""
    rng = np.random.default_rng(0)
    Xs, Xq = rng.normal(size=(30, 2)), rng.normal(size=(12, 2))
    ys = target(Xs) + 0.1 * rng.normal(size=30)
    yq = target(Xq) + 0.1 * rng.normal(size=12)
    ss = [rbf(Xs, Xs, g) for g in GAMMAS]
    qs = [rbf(Xq, Xs, g) for g in GAMMAS]
    f32 = lambda a: torch.tensor(a, dtype=torch.float32)
    return SimpleNamespace(
        ss=ss, qs=qs, ys=ys, yq=yq, bss=[f32(b) for b in ss], bqs=[f32(b) for b in qs],
        y_s=f32(ys[:, None]), y_q=f32(yq[:, None]), I=torch.eye(30), n=30,
    )


def fused(blocks, w):
    return sum(wc * b for wc, b in zip(w, blocks))


def krr_pred(Kss, Kqs, y, lam):
    return Kqs @ np.linalg.solve(Kss + (lam + 1e-6) * np.eye(len(Kss)), y)


def query_scores(p, yq, score):
    """Every (candidate index, ridge) of the scan with its float64 score."""
    out = {}
    for k, w in enumerate(G._weight_candidates(len(p.ss), 60)):
        for lam in LAMS:
            out[k, lam] = score(krr_pred(fused(p.ss, w), fused(p.qs, w), p.ys, lam), yq)
    return out


def r2(pred, y):
    return 1 - ((pred - y) ** 2).sum() / ((y - y.mean()) ** 2).sum()


def select_query(p, y_q, **kw):
    return G._select_query(kw.get("bss", p.bss), kw.get("bqs", p.bqs), p.y_s, y_q, p.I, list(LAMS), 60, "cpu")
