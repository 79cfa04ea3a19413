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


# ---------------------------------------------------------------- query fold


def test_query_r2_of_one_pair(problem):
    p = problem
    w = np.array([0.2, 0.5, 0.3])
    got = G._krr_query_r2(p.bss, p.bqs, w, 0.03, p.y_s, p.y_q, p.I, "cpu")
    assert isinstance(got, float)
    assert got == pytest.approx(r2(krr_pred(fused(p.ss, w), fused(p.qs, w), p.ys, 0.03), p.yq), abs=1e-4)


def test_select_query_takes_the_best_r2(problem):
    p = problem
    w, lam = select_query(p, p.y_q)
    scores = query_scores(p, p.yq, r2)
    assert isinstance(lam, float) and w.dtype == np.float64
    assert r2(krr_pred(fused(p.ss, w), fused(p.qs, w), p.ys, lam), p.yq) == pytest.approx(max(scores.values()), abs=1e-4)


def test_ties_keep_the_first_pair(problem):
    p = problem
    # query rows far from every support row: every prediction is 0, every score equal
    zeros = [torch.zeros_like(b) for b in p.bqs]
    w, lam = select_query(p, p.y_q, bqs=zeros)
    assert w.tolist() == [0, 0, 1] and lam == LAMS[0]


@pytest.mark.parametrize("rows", [slice(0, 1), slice(None)])
def test_constant_query_targets_rank_by_squared_error(problem, rows):
    p = problem
    yq = np.full(12, 0.7)[rows]
    qs = [b[rows] for b in p.qs]
    bqs = [b[rows] for b in p.bqs]
    w, lam = G._select_query(p.bss, bqs, p.y_s, torch.tensor(yq[:, None], dtype=torch.float32), p.I, list(LAMS), 60,
                             "cpu")
    sse = lambda c, l: ((krr_pred(fused(p.ss, c), fused(qs, c), p.ys, l) - yq) ** 2).sum()
    best = min(sse(c, l) for c in G._weight_candidates(3, 60) for l in LAMS)
    assert best < 0.9 * sse([1, 0, 0], LAMS[0])  # the fall-back pair is not the answer here
    assert ((krr_pred(fused(p.ss, w), fused(qs, w), p.ys, lam) - yq) ** 2).sum() == pytest.approx(best, rel=1e-3)


def test_nan_blocks_fall_back_to_the_first_channel(problem):
    p = problem
    bss = [torch.full_like(b, float("nan")) for b in p.bss]
    w, lam = select_query(p, p.y_q, bss=bss)
    assert w.tolist() == [1, 0, 0] and lam == LAMS[0]
    with pytest.raises(IndexError):
        G._select_query(p.bss, p.bqs, p.y_s, p.y_q, p.I, [], 60, "cpu")


def one_hot(labels, C=2):
    return torch.eye(C)[torch.as_tensor(labels)]


def test_select_query_clf_by_accuracy(problem):
    p = problem
    ls, lq = (p.ys > 0).astype(int), (p.yq > 0.4).astype(int)
    Ys, Yq = one_hot(ls), one_hot(lq)
    w, lam = G._select_query_clf(p.bss, p.bqs, Ys, Yq, p.I, list(LAMS), 60, "cpu")
    # the scan in plain torch: class = argmax of the ridge scores, first best pair in scan order
    best = (-1.0, None, None)
    for c in G._weight_candidates(3, 60):
        wt = torch.tensor(c, dtype=torch.float32)
        Kss, Kqs = fused(p.bss, wt), fused(p.bqs, wt)
        for l in LAMS:
            scores = Kqs @ torch.linalg.solve(Kss + (l + 1e-6) * p.I, Ys)
            acc = (scores.argmax(1) == torch.as_tensor(lq)).float().mean().item()
            if acc > best[0]:
                best = (acc, c, l)
    assert 0.5 < best[0] < 1.0
    assert w.tolist() == best[1].tolist() and lam == best[2]
    # a query fold every pair classifies alike: the first pair wins
    w, lam = G._select_query_clf(p.bss, p.bss, Ys, Ys, p.I, list(LAMS), 60, "cpu")
    assert w.tolist() == [0, 0, 1] and lam == LAMS[0]


def query_mse(p, w, lam):
    return ((krr_pred(fused(p.ss, w), fused(p.qs, w), p.ys, lam) - p.yq) ** 2).mean()


@pytest.mark.parametrize("init_w, init_lam, start_lam", [
    ([0.7, 0.3, 0.0], 0.05, 0.05), ([0.2, 0.2, 0.6], 0.0, 1e-6), ([1.0, 0.0, 0.0], -3.0, 1e-6),
])
def test_adam_without_steps_returns_its_start(problem, init_w, init_lam, start_lam):
    p = problem
    w, lam = G._select_adam(p.bss, p.bqs, p.y_s, p.y_q, p.I, np.array(init_w), init_lam, 0, 0.05, "cpu")
    start = np.maximum(init_w, 1e-6)
    assert w.dtype == np.float32 and np.allclose(w, start / start.sum(), atol=1e-6)
    assert isinstance(lam, float) and lam == pytest.approx(start_lam, rel=1e-4)


def test_adam_lowers_the_query_error(problem):
    p = problem
    w0 = np.array([1 / 3] * 3)
    w, lam = G._select_adam(p.bss, p.bqs, p.y_s, p.y_q, p.I, w0, 0.3, 40, 0.1, "cpu")
    assert abs(w.sum() - 1) < 1e-5
    assert query_mse(p, w.astype(float), lam) < 0.9 * query_mse(p, w0, 0.3)
    # one channel: the weight stays exactly 1, only the ridge moves
    w1, lam1 = G._select_adam(p.bss[:1], p.bqs[:1], p.y_s, p.y_q, p.I, np.array([1.0]), 0.3, 5, 0.1, "cpu")
    assert w1.tolist() == [1.0] and lam1 != pytest.approx(0.3, rel=1e-3)


# ---------------------------------------------------------------- marginal likelihood


def nlml(p, w, lam):
    K = fused(p.ss, w) + (lam + 1e-6) * np.eye(p.n)
    return (0.5 * p.ys @ np.linalg.solve(K, p.ys) + 0.5 * np.linalg.slogdet(K)[1]) / p.n


def test_nlml_start_and_descent(problem):
    p = problem
    w, lam = G._select_nlml(p.bss, p.y_s, 0, 0.05, "cpu")
    assert w.dtype == np.float64 and w.tolist() == [1 / 3] * 3 and lam == pytest.approx(0.100001, rel=1e-12)
    w, lam = G._select_nlml(p.bss, p.y_s, 60, 0.05, "cpu")
    assert abs(w.sum() - 1) < 1e-12 and (w >= 0).all() and lam > 1e-6
    assert nlml(p, w, lam) < nlml(p, [1 / 3] * 3, 0.100001) - 0.05
    w1, _ = G._select_nlml(p.bss[:1], p.y_s, 5, 0.05, "cpu")
    assert w1.tolist() == [1.0]


def test_nlml_failed_factorisation(problem):
    p = problem
    bss = [torch.full_like(b, float("nan")) for b in p.bss]
    with pytest.raises(RuntimeError, match=r"step 1 of 3: .* jitter from 1e-06 to 0\.1;") as info:
        G._select_nlml(bss, p.y_s, 3, 0.05, "cpu")
    assert isinstance(info.value.__cause__, torch.linalg.LinAlgError)


# ---------------------------------------------------------------- exact leave-one-out


def brute_loo(K, y, lam):
    e = []
    for i in range(len(y)):
        tr = np.delete(np.arange(len(y)), i)
        sol = np.linalg.solve(K[np.ix_(tr, tr)] + lam * np.eye(len(tr)), y[tr])
        e.append(y[i] - K[i, tr] @ sol)
    return np.mean(np.square(e))


def test_oof_matches_refits_without_each_row(problem):
    p = problem
    grid = np.logspace(-3, 0, 4)
    ss = p.ss[:2]
    w, lam = G._select_oof(p.bss[:2], p.y_s, grid, 60, "cpu")
    errors = {(k, l): brute_loo(fused(ss, c), p.ys, l) for k, c in enumerate(G._weight_candidates(2, 60)) for l in grid}
    k, l = min(errors, key=errors.get)
    assert w.tolist() == G._weight_candidates(2, 60)[k].tolist() and lam == pytest.approx(l)
    assert brute_loo(fused(ss, w), p.ys, lam) == pytest.approx(errors[k, l], rel=1e-4)


def test_loo_sweep_floor_and_nan():
    V = torch.eye(2, dtype=torch.float64)
    theta = torch.ones(2, dtype=torch.float64)
    y = torch.tensor([1.0, 2.0], dtype=torch.float64)
    mse, lam = G._loo_sweep(theta, V, V.T @ y, y, 2, [1e-2, 1e-8])
    # 1 - S_ii = lam / (1 + lam) falls under the floor at 1e-8: residuals y lam / (1 + lam) / 1e-6
    assert lam == 1e-8 and mse == pytest.approx(np.mean((np.array([1, 2]) * 1e-8 / (1 + 1e-8) / 1e-6) ** 2))
    ynan = torch.tensor([float("nan"), 1.0], dtype=torch.float64)
    assert G._loo_sweep(theta, V, V.T @ ynan, ynan, 2, [0.1]) == (float("inf"), None)


# ---------------------------------------------------------------- GCV and SURE


def hat_scores(K, y, lam, sigma2):
    n = len(y)
    S = K @ np.linalg.inv(K + lam * np.eye(n))
    rss, df = ((y - S @ y) ** 2).sum(), np.trace(S)
    return (rss / n) / ((1 - df / n) ** 2 + 1e-12), rss / n + 2 * sigma2 * df / n - sigma2, rss, df


@pytest.mark.parametrize("criterion, sigma2", [("gcv", None), ("sure", 0.3), ("sure", None)])
def test_gcv_sure_against_hat_matrices(problem, criterion, sigma2):
    p = problem
    grid = np.logspace(-2, 0.5, 5)  # away from interpolation, where rss cancels to its last digits
    cands = G._weight_candidates(3, 60)
    ss = [b.numpy().astype(np.float64) for b in p.bss]  # the blocks as the selector reads them
    table = {(k, l): hat_scores(fused(ss, c), p.ys, l, sigma2 or 0.0) for k, c in enumerate(cands) for l in grid}
    expected_s2 = sigma2
    if criterion == "sure" and sigma2 is None:
        _, _, rss, df = table[min(table, key=lambda key: table[key][0])]
        expected_s2 = max(rss / max(p.n - df, 1.0), 1e-8)
        table = {key: hat_scores(fused(ss, cands[key[0]]), p.ys, key[1], expected_s2) for key in table}
    column = 0 if criterion == "gcv" else 1
    k, l = min(table, key=lambda key: table[key][column])
    w, lam, s2 = G._select_gcv_sure(p.bss, p.y_s, grid, criterion, sigma2, 60)
    assert w.tolist() == cands[k].tolist() and lam == pytest.approx(l)
    if sigma2 is None and criterion == "sure":
        assert s2 == pytest.approx(expected_s2, rel=1e-6)
    else:
        assert s2 is sigma2


def test_gcv_sweep_and_sure_pilot_failures(problem):
    p = problem
    # df close to n: the GCV denominator keeps the score finite
    score, lam, summary = G._lam_sweep_gcv_sure(np.full(4, 1e9), np.full(4, 1e30), 4, [1e-6], "gcv", None)
    assert score == pytest.approx(1 / 1e-12, rel=1e-3) and lam == 1e-6
    assert summary["n"] == 4 and summary["df"] == pytest.approx(4) and summary["rss"] == pytest.approx(4, rel=1e-6)
    assert G._lam_sweep_gcv_sure(np.ones(2), np.full(2, np.nan), 2, [0.1], "gcv", None) == (float("inf"), None, None)
    y_nan = torch.full((30, 1), float("nan"))
    with pytest.raises(ValueError, match="pass sigma2"):
        G._select_gcv_sure(p.bss, y_nan, [0.1], "sure", None, 60)
    w, lam, s2 = G._select_gcv_sure(p.bss, y_nan, [0.1, 1.0], "gcv", None, 60)
    assert w.tolist() == [1, 0, 0] and lam == 0.1 and s2 is None


@pytest.mark.parametrize("select", [
    lambda b, y: G._select_oof(b, y, np.logspace(-3, 0, 3), 60, "cpu"),
    lambda b, y: G._select_gcv_sure(b, y, np.logspace(-3, 0, 3), "sure", None, 60),
    lambda b, y: G._select_nlml(b, y, 3, 0.05, "cpu"),
])
def test_support_selectors_read_flat_and_column_targets(problem, select):
    p = problem
    flat, column = select(p.bss, p.y_s.reshape(-1)), select(p.bss, p.y_s)
    assert np.array_equal(flat[0], column[0]) and flat[1:] == column[1:]


# ---------------------------------------------------------------- temperature


def softmax_nll(scores, yidx, T):
    z = scores / T
    z = z - z.max(1, keepdims=True)
    p = np.exp(z) / np.exp(z).sum(1, keepdims=True)
    return -np.log(np.clip(p[np.arange(len(yidx)), yidx], 1e-12, 1)).mean()


def test_temperature_near_the_continuous_optimum():
    rng = np.random.default_rng(3)
    yidx = rng.integers(0, 3, size=200)
    scores = (np.eye(3)[yidx] * 0.6 + 0.5 * rng.normal(size=(200, 3))).astype(np.float32)
    T = G._fit_temperature(scores, yidx)
    best = minimize_scalar(lambda t: softmax_nll(scores.astype(float), yidx, t), bounds=(0.02, 150), method="bounded")
    assert isinstance(T, float) and T == pytest.approx(best.x, rel=0.02)


@pytest.mark.parametrize("scores, expected", [
    ([[0.5, 0.0], [0.0, 0.5]], 10 ** -1.5 / 1.5),  # perfect separation: below the coarse grid
    ([[1.0, 1.0], [2.0, 2.0]], 10 ** -1.5),  # every loss ln 2: the first coarse temperature
    ([[3e30, 0.0], [0.0, 1e30]], 10 ** -1.5),  # huge scores: every loss 0, still finite
])
def test_temperature_edges(scores, expected):
    T = G._fit_temperature(np.array(scores, dtype=np.float32), np.array([0, 1]))
    assert T == pytest.approx(expected, rel=1e-9)
    with pytest.raises(IndexError):
        G._fit_temperature(np.zeros((2, 2), dtype=np.float32), np.array([0, 2]))
