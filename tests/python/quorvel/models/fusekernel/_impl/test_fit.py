"""Searches of the classic base kernel: the scalar maps, the grid over real
kernel blocks, the ADAM search and the cheap start."""
import math
import types

import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl import fit as fitmod
from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.config import FuseConfig
from quorvel.models.fusekernel._impl.heads import krr_solve
from quorvel.models.fusekernel._impl.kernels import median_log_beta, mix, rbf, sqd
from quorvel.models.fusekernel._impl.trees import TreeKernel

F32 = lambda v: float(torch.tensor(v, dtype=torch.float32))  # noqa: E731


@pytest.mark.parametrize(
    "fn, arg, expected",
    [
        ("_logit", 0.5, 0.0),
        ("_logit", 0.0, -13.815509557963773),
        ("_logit", 1e-9, -13.815509557963773),
        ("_logit", -3, -13.815509557963773),
        ("_logit", 1.0, 13.815509557935018),
        ("_logit", 2, 13.815509557935018),
        ("_logit", torch.tensor([0.9999999]), 13.815509557935018),
        ("_logit", 0.9, 2.1972245773362196),
        ("inv_softplus", 0, -13.815510057964232),
        ("inv_softplus", 1e-6, -13.815510057964232),
        ("inv_softplus", 1000, math.inf),
        ("inv_softplus", np.float64(1.0), math.log(math.expm1(1.0))),
    ],
)
def test_scalar_maps(fn, arg, expected):
    assert getattr(fitmod, fn)(arg) == expected


def test_logit_of_nan_is_nan():
    assert math.isnan(fitmod._logit(float("nan")))


def test_r2_std():
    y = torch.tensor([1.0, 2.0, 4.0])
    assert fitmod.r2_std(y.reshape(-1, 1), y) == 1.0  # (n, 1) against (n,): element by element
    assert fitmod.r2_std(torch.full((3,), float(y.mean())), y) == 0.0
    assert fitmod.r2_std(torch.zeros(3), torch.ones(3)) == -math.inf
    assert math.isnan(fitmod.r2_std(torch.ones(3), torch.ones(3)))


@pytest.fixture(scope="module")
def problem():
    """Real support and query blocks: a 6-tree XGBoost co-membership and the RBF distances."""
    rng = np.random.RandomState(1)
    X = rng.normal(size=(50, 2))
    y = np.sin(2 * X[:, 0]) + 0.3 * X[:, 1]
    backend = make_backend("xgboost", {"n_estimators": 6, "max_depth": 2, "random_state": 0, "n_jobs": 1})
    Xs, Xq, ys, yq = X[:40], X[40:], y[:40], y[40:]
    backend.fit(Xs, ys)
    tree = TreeKernel(backend, None, Xs)
    Zs, Zq = tree.impl.transform(Xs), tree.impl.transform(Xq)
    Ss, Sq = torch.tensor(Xs, dtype=torch.float32), torch.tensor(Xq, dtype=torch.float32)
    D_ss, D_qs = sqd(Ss, Ss), sqd(Sq, Ss)
    return types.SimpleNamespace(
        tree=tree, C_ss=tree.impl.comemb(Zs, Zs, "cpu"), C_qs=tree.impl.comemb(Zq, Zs, "cpu"), D_ss=D_ss,
        D_qs=D_qs, y_s=torch.tensor(ys, dtype=torch.float32).reshape(-1, 1),
        y_q=torch.tensor(yq, dtype=torch.float32).reshape(-1, 1), I_ss=torch.eye(40),
        log_beta0=median_log_beta(D_ss))


class Builder:
    """build_K over the real blocks, recording every (rho, log_beta) it is called with."""

    def __init__(self, p, use_xgb=True, use_rbf=True):
        self.p, self.use_xgb, self.use_rbf, self.calls = p, use_xgb, use_rbf, []

    def __call__(self, rho, log_beta):
        self.calls.append((rho, log_beta))
        p = self.p
        R_ss = rbf(p.D_ss, log_beta) if self.use_rbf else None
        R_qs = rbf(p.D_qs, log_beta) if self.use_rbf else None
        C_ss, C_qs = (p.C_ss, p.C_qs) if self.use_xgb else (None, None)
        return (mix(C_ss, R_ss, rho, self.use_xgb, self.use_rbf), mix(C_qs, R_qs, rho, self.use_xgb, self.use_rbf))


@pytest.fixture
def solves(monkeypatch):
    count = []
    monkeypatch.setattr(fitmod, "krr_solve", lambda *a: count.append(1) or krr_solve(*a))
    return count


@pytest.mark.parametrize("use_xgb, use_rbf, builds, n_solves",
                         [(True, True, 30, 180), (True, False, 1, 6), (False, True, 5, 30)])
def test_grid_searches_every_combination_in_order(problem, solves, use_xgb, use_rbf, builds, n_solves):
    p, cfg = problem, FuseConfig()
    build = Builder(p, use_xgb, use_rbf)
    record = fitmod.grid_fit(build, p.y_s, p.I_ss, p.y_q, cfg, p.log_beta0, use_xgb, use_rbf, "cpu")
    assert len(build.calls) == builds and len(solves) == n_solves
    alphas = list(cfg.alpha_grid) if use_xgb and use_rbf else [1.0 if use_xgb else 0.0]
    mults = list(cfg.beta_mult_grid) if use_rbf else [1.0]
    expected_order = [(F32(fitmod._logit(a)), F32(p.log_beta0 + math.log(m))) for a in alphas for m in mults]
    assert [(float(r), float(b)) for r, b in build.calls] == expected_order
    assert all(r.dtype == torch.float32 and r.dim() == 0 and not r.requires_grad for r, _ in build.calls)
    # the winner is the first best of a brute-force scan
    scores = []
    for (a, m), (rho, lb) in zip([(a, m) for a in alphas for m in mults], build.calls):
        K_ss, K_qs = Builder(p, use_xgb, use_rbf)(rho, lb)
        for lam in cfg.lam_grid:
            pred = krr_solve(K_ss, K_qs, p.y_s, torch.tensor(lam, dtype=torch.float32), p.I_ss)
            scores.append((fitmod.r2_std(pred, p.y_q), a, float(rho), float(lb), lam))
    best = max(scores, key=lambda s: s[0])
    assert list(record) == ["score", "rho", "log_beta", "lam", "alpha"]
    assert record == {"score": best[0], "rho": best[2], "log_beta": best[3], "lam": best[4], "alpha": best[1]}
    assert type(record["lam"]) is float and record["alpha"] in alphas


def test_grid_endpoints_keep_the_exact_alpha(problem):
    p = problem
    cfg = FuseConfig(alpha_grid=(1.0,), beta_mult_grid=(1.0,), lam_grid=(0.003,))
    record = fitmod.grid_fit(Builder(p), p.y_s, p.I_ss, p.y_q, cfg, p.log_beta0, True, True, "cpu")
    assert record["alpha"] == 1.0 and record["rho"] == 13.815509796142578 and record["lam"] == 0.003
    cfg = FuseConfig(alpha_grid=(0.9,), beta_mult_grid=(1.0,), lam_grid=(0.003,))
    record = fitmod.grid_fit(Builder(p), p.y_s, p.I_ss, p.y_q, cfg, p.log_beta0, True, True, "cpu")
    assert record["rho"] == 2.1972246170043945 and record["log_beta"] == F32(p.log_beta0)


def constant_blocks(K_ss, K_qs):
    return lambda rho, log_beta: (K_ss, K_qs)


def test_grid_ties_keep_the_first_and_nan_never_wins(problem):
    p = problem
    cfg = FuseConfig(alpha_grid=(0.25, 0.5), beta_mult_grid=(2.0, 4.0), lam_grid=(0.1, 0.1))
    record = fitmod.grid_fit(constant_blocks(p.C_ss, p.C_qs), p.y_s, p.I_ss, p.y_q, cfg, 0.0, True, True, "cpu")
    assert (record["alpha"], record["log_beta"], record["lam"]) == (0.25, F32(math.log(2.0)), 0.1)
    nan_first = iter([torch.full_like(p.C_qs, float("nan"))] + [p.C_qs] * 3)
    record = fitmod.grid_fit(lambda rho, lb: (p.C_ss, next(nan_first)), p.y_s, p.I_ss, p.y_q,
                             FuseConfig(alpha_grid=(0.25, 0.5), beta_mult_grid=(2.0, 4.0), lam_grid=(0.1,)),
                             0.0, True, True, "cpu")
    # a NaN incumbent from the first candidate is never displaced, as documented
    assert math.isnan(record["score"]) and record["alpha"] == 0.25


def test_constant_query_target_ranks_by_query_error(problem, solves):
    """Every R^2 is -inf then; the candidate with the least query error wins, not the first."""
    p = problem
    y_q = torch.zeros_like(p.y_q)
    cfg = FuseConfig(lam_grid=(0.003, 1.0, 1000.0))
    record = fitmod.grid_fit(Builder(p, True, False), p.y_s, p.I_ss, y_q, cfg, p.log_beta0, True, False, "cpu")
    sse = {}
    for lam in cfg.lam_grid:
        pred = krr_solve(p.C_ss, p.C_qs, p.y_s, torch.tensor(lam, dtype=torch.float32), p.I_ss)
        sse[lam] = float(((pred - y_q) ** 2).sum())
    assert record["lam"] == min(sse, key=sse.get) == 1000.0
    assert record["score"] == -math.inf
    start = fitmod.coarse_init(Builder(p, True, False), p.log_beta0, p.y_s, p.I_ss, y_q, cfg.lam_grid,
                               cfg.alpha_grid, True, False, "cpu")
    assert start["lam"] == record["lam"]


def test_empty_grid_gives_none(problem):
    p = problem
    cfg = types.SimpleNamespace(alpha_grid=(0.5,), beta_mult_grid=(1.0,), lam_grid=())
    assert fitmod.grid_fit(Builder(p), p.y_s, p.I_ss, p.y_q, cfg, 0.0, True, True, "cpu") is None


def test_grid_leaves_no_grad_mode_on_error(problem):
    def failing(rho, log_beta):
        assert not torch.is_grad_enabled()
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        fitmod.grid_fit(failing, problem.y_s, problem.I_ss, problem.y_q, FuseConfig(), 0.0, True, True, "cpu")
    assert torch.is_grad_enabled()


# ------------------------------------------------------------------ ADAM


class ParamTree:
    """A tree kernel with trainable tensors (the soft form's contract)."""

    def __init__(self, *tensors):
        self.tensors = list(tensors)

    def trainable_params(self):
        return list(self.tensors)


@pytest.fixture
def adam_spy(monkeypatch):
    seen = []
    real = torch.optim.Adam

    def spy(params, **kw):
        seen.append((list(params), kw))
        return real(params, **kw)

    monkeypatch.setattr(torch.optim, "Adam", spy)
    return seen


INIT = {"rho": 0.7, "log_beta": -0.4, "lam": 0.05, "alpha": 0.9}


@pytest.mark.parametrize(
    "use_xgb, use_rbf, trained, rho, log_beta, alpha",
    [
        (True, True, 3, 0.7, -0.4, float(torch.sigmoid(torch.tensor(0.7)))),
        (True, False, 1, 0.0, 0.0, 1.0),
        (False, True, 2, 0.0, -0.4, 0.0),
    ],
)
def test_adam_zero_steps_returns_the_start(problem, adam_spy, use_xgb, use_rbf, trained, rho, log_beta, alpha):
    p = problem
    cfg = FuseConfig(adam_steps=0, fit_method="adam")
    out = fitmod.adam_fit(Builder(p, use_xgb, use_rbf), p.tree, p.y_s, p.I_ss, p.y_q, cfg, dict(INIT), use_xgb,
                          use_rbf, "cpu")
    assert list(out) == ["rho", "log_beta", "lam", "alpha"]
    assert out["rho"] == pytest.approx(rho, abs=1e-7) and out["log_beta"] == pytest.approx(log_beta, abs=1e-7)
    assert out["lam"] == pytest.approx(0.05, rel=1e-5) and out["alpha"] == pytest.approx(alpha, abs=1e-7)
    (params, kw), = adam_spy
    assert len(params) == trained and kw == {"lr": cfg.adam_lr}
    assert all(t.requires_grad and t.dtype == torch.float32 for t in params)


def test_adam_trains_the_query_error_down_and_the_tree_tensors_in_place(problem, adam_spy):
    p = problem
    shift = torch.zeros((), requires_grad=True)
    idle = torch.ones(2, requires_grad=True)

    def build(rho, log_beta):  # the tree block moves with `shift`, as a soft tree's code would
        K_ss, K_qs = Builder(p)(rho, log_beta)
        return K_ss, K_qs * torch.exp(-shift * shift) * (1 + shift)

    def query_mse(rec):
        with torch.no_grad():
            K_ss, K_qs = build(torch.tensor(rec["rho"]), torch.tensor(rec["log_beta"]))
            pred = krr_solve(K_ss, K_qs, p.y_s, torch.tensor(rec["lam"]), p.I_ss)
            return float(((pred - p.y_q) ** 2).mean())

    before = query_mse(INIT)
    cfg = FuseConfig(adam_steps=25, fit_method="adam", adam_lr=0.05)
    out = fitmod.adam_fit(build, ParamTree(shift, idle), p.y_s, p.I_ss, p.y_q, cfg, dict(INIT), True, True, "cpu")
    params = adam_spy[-1][0]
    assert params[3] is shift and params[4] is idle and len(params) == 5
    assert float(shift.detach()) != 0.0  # trained in place
    assert torch.equal(idle, torch.ones(2))  # in the list, no gradient: unchanged
    assert query_mse(out) < before
    assert out["alpha"] == pytest.approx(float(torch.sigmoid(torch.tensor(out["rho"]))))


def test_adam_missing_start_key(problem):
    p = problem
    with pytest.raises(KeyError, match="log_beta"):
        fitmod.adam_fit(Builder(p), p.tree, p.y_s, p.I_ss, p.y_q, FuseConfig(adam_steps=0, fit_method="adam"),
                        {"lam": 0.1, "rho": 0.0}, True, True, "cpu")


# ------------------------------------------------------------------ coarse start


def test_coarse_init_scans_clipped_weights_at_the_median_bandwidth(problem, solves):
    p = problem
    cfg = FuseConfig()
    build = Builder(p)
    out = fitmod.coarse_init(build, p.log_beta0, p.y_s, p.I_ss, p.y_q, cfg.lam_grid, cfg.alpha_grid, True, True,
                             "cpu")
    assert len(build.calls) == 6 and len(solves) == 36
    clipped = [min(max(a, 0.001), 0.999) for a in cfg.alpha_grid]
    assert [float(r) for r, _ in build.calls] == [F32(fitmod._logit(a)) for a in clipped]
    assert all(float(b) == F32(p.log_beta0) for _, b in build.calls)
    assert list(out) == ["rho", "lam", "alpha"] and out["alpha"] in clipped
    assert out["rho"] == fitmod._logit(out["alpha"])


@pytest.mark.parametrize("use_xgb, alpha", [(True, 0.999), (False, 0.001)])
def test_coarse_init_one_channel_takes_rho_from_alpha_init(problem, use_xgb, alpha):
    p = problem
    build = Builder(p, use_xgb, not use_xgb)
    out = fitmod.coarse_init(build, p.log_beta0, p.y_s, p.I_ss, p.y_q, (0.01, 0.1), (0.2, 0.4), use_xgb,
                             not use_xgb, "cpu", 0.75)
    assert len(build.calls) == 1 and out["alpha"] == alpha and out["rho"] == fitmod._logit(0.75)


def test_coarse_init_without_candidates(problem):
    p = problem
    with pytest.raises(TypeError, match="lam_grid"):
        fitmod.coarse_init(Builder(p), p.log_beta0, p.y_s, p.I_ss, p.y_q, (), (0.5,), True, True, "cpu")
