"""Spectral kernel machine: MSSKM.fit on 12,000 x 10 regression rows (10
epochs, then its "lanczos" decode) against the same training loop written in
plain Python over the same torch calls (same seed: the trained states must be
equal, so the time ratio is the cost of the C++ glue), and beside it
scikit-learn's KernelRidge (RBF) and GaussianProcessRegressor on 2,000 rows of
the same split (time and test R^2), and the time of one VariationalMSSKM epoch.
One run each; `python bench/msskm.py [rows]`. The fit and its transcription
run on one thread each and cost alike, in proportion to the rows (20,000
rows took eight minutes together on a loaded machine), so the default size
keeps the run well within ten minutes."""
import sys
import time

import numpy as np
import torch
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, WhiteKernel
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from quorvel.models.fusekernel._impl._skm import model as skm_model
from quorvel.models.fusekernel._impl._skm.model import MSSKM
from quorvel.models.fusekernel._impl._skm.variational import VariationalMSSKM

from _size import size


def data(n, d=10, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)
    return X, y


def python_msskm_train(X, y, est):
    """The training half of MSSKM.fit (regression, decoder "krr"), step for step."""
    X, Xva, y, yva = train_test_split(X, y, test_size=0.2, random_state=est.seed)
    torch.manual_seed(est.seed)
    sc = StandardScaler().fit(X)
    Xtr, Xv = est._t(sc.transform(X)), est._t(sc.transform(Xva))
    n, d = Xtr.shape
    mu, sd = float(y.mean()), float(y.std())
    Y = est._t(((y - mu) / sd).reshape(-1, 1))
    omegas = skm_model.init_banks(d, est.K, est.H, est.omega_range, est.seed, est.dev, est.dt)
    smix = skm_model.SpectralMixture(d, est.H, est.K, est.d_phi, omegas, est.dt, kernel=est.kernel, mix=est.mix,
                                     d_block=est.d_block, spectral=est.spectral, Q=est.Q, n_quad=est.n_quad,
                                     omega_range=est.omega_range, seed=est.seed).to(est.dev)
    smix.init_bandwidth(Xtr[:min(2000, n)])
    opt = torch.optim.AdamW([
        {"params": [smix.log_s], "lr": est.ard_lr, "weight_decay": 0.0},
        {"params": list(smix.freq_params()), "lr": est.freq_lr, "weight_decay": 0.0},
        {"params": [smix.log_T, smix.log_w, smix.log_sig2], "weight_decay": 0.0},
        {"params": list(smix.decay_params()), "weight_decay": 0.0002},
    ], lr=est.lr)
    m = min(est.m_nlml, n)
    Im = torch.eye(m, dtype=est.dt)
    Sval = torch.as_tensor(np.random.default_rng(est.seed).choice(n, m, replace=False))
    for _ in range(est.epochs):
        smix.train()
        for _ in range(max(1, n // m)):
            S = torch.randperm(n)[:m]
            emb = smix.embed(Xtr[S])
            Kr = smix.kmat(emb, emb) + smix.sig2() * Im
            L = skm_model.robust_cholesky(Kr)
            al = torch.cholesky_solve(Y[S], L)
            loss = (0.5 * (Y[S] * al).sum() + 0.5 * 2.0 * torch.log(torch.diagonal(L)).sum()) / m
            opt.zero_grad()
            loss.backward()
            opt.step()
        with torch.no_grad():  # the epoch's validation, as the estimator does it
            embS, embV = smix.embed(Xtr[Sval]), smix.embed(Xv)
            Kss = smix.kmat(embS, embS) + smix.sig2() * Im
            smix.kmat(embV, embS) @ torch.cholesky_solve(Y[Sval], skm_model.robust_cholesky(Kss))
    return smix


def timed(f):
    t0 = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t0


def main(rows):
    torch.set_num_threads(1)
    X, y = data(rows)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.2, random_state=1)
    settings = dict(epochs=size(10, 2), patience=100, d_phi=32, K=8, solver="lanczos", verbose=False)
    est, t_fit = timed(lambda: MSSKM(**settings).fit(Xtr, ytr))
    r2, t_pred = timed(lambda: est.score(Xte, yte))
    ref = MSSKM(**settings)
    smix, t_py = timed(lambda: python_msskm_train(Xtr, ytr, ref))
    # the estimator keeps its best epoch; with patience above the epoch count and improving
    # epochs, the last state equals it only when the last epoch was the best
    same = all(torch.allclose(a, b) for a, b in zip(est.smix_.state_dict().values(), smix.state_dict().values()))
    print(f"MSSKM fit {rows * 0.8:.0f} rows, {settings['epochs']} epochs + lanczos decode: {t_fit:.2f}s, test R2 {r2:.4f} "
          f"(predict {t_pred:.2f}s)")
    print(f"python transcription of the training loop: {t_py:.2f}s, states equal: {same}, "
          f"ratio fit/python {t_fit / t_py:.2f} (the fit also decodes)")
    small = slice(0, size(2000, 200))
    krr, t_krr = timed(lambda: KernelRidge(kernel="rbf", alpha=0.1, gamma=0.1).fit(Xtr[small], ytr[small]))
    gpr, t_gpr = timed(lambda: GaussianProcessRegressor(RBF(3.0) + WhiteKernel(0.1), normalize_y=True)
                       .fit(Xtr[small], ytr[small]))
    print(f"KernelRidge(rbf) on {len(Xtr[small])} rows: {t_krr:.2f}s, test R2 {krr.score(Xte, yte):.4f}")
    print(f"GaussianProcessRegressor on {len(Xtr[small])} rows: {t_gpr:.2f}s, test R2 {gpr.score(Xte, yte):.4f}")
    vsettings = dict(epochs=1, H=2, K=8, d_phi=32, n_inducing=128, batch=1024, verbose=False)
    _, t_var = timed(lambda: VariationalMSSKM(**vsettings).fit(Xtr, ytr))
    print(f"VariationalMSSKM, one epoch on {len(Xtr)} rows: {t_var:.2f}s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else size(12000, 600))
