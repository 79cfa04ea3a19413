"""A fused-kernel model fitted along the classic road by hand, shared by the
model's tests and by the analyses built over a fitted model (diagnosis,
mixture of experts)."""
import numpy as np
import pytest
import torch
from sklearn.preprocessing import StandardScaler

from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.fit import adam_fit, grid_fit
from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth
from quorvel.models.fusekernel._impl.kernels import median_log_beta, sqd
from quorvel.models.fusekernel._impl.model import FuseKernelModel
from quorvel.models.fusekernel._impl.trees import TreeKernel

SMALL = {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


def fill_classic_fit(X, y, **settings):
    """Fills the fitted state of a classic-path regression model from real components,
    step by step as the estimator's fit does."""
    model = FuseKernelModel(gbdt_params=SMALL, **settings)
    cfg, dev = model.cfg, model.device
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    n = len(X)
    model.is_clf_ = False
    model.xs = StandardScaler().fit(X)
    X_std = torch.tensor(model.xs.transform(X), dtype=torch.float32, device=dev)
    model.ys = StandardScaler().fit(y.reshape(-1, 1))
    targets = torch.tensor(model.ys.transform(y.reshape(-1, 1)), dtype=torch.float32, device=dev)
    gen = torch.Generator(device=dev)
    gen.manual_seed(cfg.seed)
    perm = torch.randperm(n, generator=gen, device=dev)
    n_q = max(1, round(n * cfg.query_frac))
    model.qi, model.si = perm[:n_q], perm[n_q:][: cfg.support_cap]
    model.Xs_std, Xq_std = X_std[model.si], X_std[model.qi]
    model.Xs_raw = X[model.si.numpy()]
    model.y_s, y_q = targets[model.si], targets[model.qi]
    model.I_ss = torch.eye(len(model.si), device=dev)
    model.backend = make_backend(cfg.backend, cfg.resolved_gbdt_params(), classification=False)
    model.backend.fit(model.Xs_raw, y[model.si.numpy()])
    model.tree = TreeKernel(model.backend, model.xs, model.Xs_raw, mode=cfg.tree, device=dev, tau=cfg.tau,
                            gate=cfg.gate, train_tau=cfg.train_tau, train_thresholds=cfg.train_thresholds,
                            train_directions=cfg.train_directions)
    model.tree_trainable = len(model.tree.trainable_params()) > 0
    with torch.no_grad():
        D_ss, D_qs = sqd(model.Xs_std, model.Xs_std), sqd(Xq_std, model.Xs_std)
    model.log_beta0 = median_log_beta(D_ss)
    model._cached_C = None
    if cfg.use_xgb and not model.tree_trainable:
        with torch.no_grad():
            Zs = model._codes(model.Xs_std, model.Xs_raw)
            Zq = model._codes(Xq_std, X[model.qi.numpy()])
            model._cached_C = (model._comemb(Zs, Zs), model._comemb(Zq, Zs))
    build_K = model._kernel_builder(model.Xs_std, Xq_std, D_ss, D_qs)
    grid = grid_fit(build_K, model.y_s, model.I_ss, y_q, cfg, model.log_beta0, cfg.use_xgb, cfg.use_rbf, dev)
    model.init_ = {k: grid[k] for k in ("rho", "log_beta", "lam", "alpha")}
    model.base_ = grid if cfg.fit_method == "grid" else adam_fit(
        build_K, model.tree, model.y_s, model.I_ss, y_q, cfg, model.init_, cfg.use_xgb, cfg.use_rbf, dev)
    with torch.no_grad():
        model.rho_ = torch.tensor(model.base_["rho"], device=dev)
        model.log_beta_ = torch.tensor(model.base_["log_beta"], device=dev)
        model.lam_ = model.base_["lam"]
        model._Zs_final = model._codes(model.Xs_std, model.Xs_raw) if cfg.use_xgb else None
        K_ss, K_qs = build_K(model.rho_, model.log_beta_)
        model.K_ss_ = K_ss
        model.gamma_, model.r_oof_ = 0.0, None
        if cfg.residual_nw:
            model.r_oof_ = model._oof_residuals(K_ss, model.y_s, model.lam_)
            c = nw_smooth(K_qs, model.r_oof_, rho=cfg.nw_rho, topk=cfg.nw_topk).flatten()
            e = (y_q - krr_solve(K_ss, K_qs, model.y_s, torch.tensor(model.lam_), model.I_ss)).flatten()
            cc = float((c * c).sum())
            gamma = float((c * e).sum()) / cc if cc > 1e-12 else 0.0
            model.gamma_ = float(min(max(gamma, 0.0), cfg.gamma_max))
    model._fitted = True
    return model


@pytest.fixture(scope="session")
def classic_fit():
    """fill_classic_fit: classic_fit(X, y, **settings) -> a fitted regression model."""
    return fill_classic_fit
