"""Fused-kernel fits, two benchmarks.

1. `python bench/fusekernel_fit.py [rows ...]` (default 398 2000 10000): the
   estimator's default fit (QvFuseKernelRegressor(), tree and spectral
   channels) on rows x 10 against the plain reference, the same boosted trees
   (the tree channel's XGBoost settings) fitted by XGBoost alone on the same
   rows. Per size, in a fresh process: fit seconds, the time of the fit's
   stages (spectral channel, weight selection, kernel blocks), the held-out
   R^2 on 5000 rows, and the ratio of the fit times. Pin the cores with
   taskset to time "on 2 cores".

2. `python bench/fusekernel_fit.py general [--block-up-to N] [fit rows] [predict rows ...]`:
   the general fused-kernel road with the tree, RBF and spectral channels
   (6000 support rows) fitted on 30,000 rows with the residual stage on, then
   predicting 20,000 and 100,000 rows.

   - Fit: the driver as built (query blocks for the selection rows only, the
     query stages in 4096-row chunks) against the same driver holding every
     channel's whole query x support block, as a plain Python function over
     the same channels and selectors. Time, peak resident memory above the
     process before the fit, and whether both select the same weights, ridge
     and gamma.
   - Predict: chunked prediction from the cached support solution (the
     model's predict) against one fused block of all rows and one dense solve
     per call, in plain torch. Time and peak resident memory; the predictions
     must agree.

   Every case runs in a fresh process (peak resident memory is per process).
   The one-block prediction of 100,000 rows holds three 100,000 x 6000
   float32 blocks and their mixture (about 15 GB at its peak): on a shared
   machine pass --block-up-to 20000, which runs only the chunked prediction
   above that."""
import multiprocessing as mp
import os
import resource
import sys
import tempfile
import time

import dill
import numpy as np

from _size import size

SPECTRAL = {"epochs": 5, "patience": 5, "m_nlml": 512, "d_phi": 32}
TREES = {"n_estimators": 200, "max_depth": 6, "learning_rate": 0.05, "subsample": 0.8, "colsample_bytree": 0.8,
         "random_state": 42, "n_jobs": 2}


def data(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * np.abs(X[:, 3]) + 0.1 * rng.normal(size=n)
    return X, y


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def whole_query_driver(model, X_raw, y_raw):
    """The general fit driver with every channel's full query x support block formed first and
    subsampled afterwards; the temperature and residual stages use the full fused query block."""
    import torch

    from quorvel.models.fusekernel._impl import general as G
    from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth
    from quorvel.models.fusekernel._impl.kernels import mix_n

    cfg, dev = model.cfg, model.device
    si, qi = model.si.cpu().numpy(), model.qi.cpu().numpy()
    Xs_raw, Xq_raw = X_raw[si], X_raw[qi]
    y_s = model.y_s
    y_q = torch.tensor(model.ys.transform(np.asarray(y_raw, dtype=np.float64)[qi].reshape(-1, 1)),
                       dtype=torch.float32, device=dev)
    channels = G.build_channels(model, X_raw, y_raw)
    model.channels_, model.Xs_raw = channels, Xs_raw
    with torch.no_grad():
        blocks_ss = [c.block(Xs_raw, Xs_raw) for c in channels]
        blocks_qs = [c.block(Xq_raw, Xs_raw) for c in channels]
    scap, fcap = cfg.select_cap, cfg.fusion_cap
    ns, nq = len(si), len(qi)
    rng = np.random.default_rng(cfg.seed)
    s_idx = np.sort(rng.choice(ns, scap, replace=False)) if ns > scap else np.arange(ns)
    q_idx = np.sort(rng.choice(nq, scap, replace=False)) if nq > scap else np.arange(nq)
    sit, qit = torch.as_tensor(s_idx, device=dev), torch.as_tensor(q_idx, device=dev)
    bss = [b[sit][:, sit] for b in blocks_ss]
    bqs = [b[qit][:, sit] for b in blocks_qs]
    I_sel = torch.eye(len(s_idx), device=dev)
    w, lam = G._select_query(bss, bqs, y_s[sit], y_q[qit], I_sel, cfg.lam_grid, fcap, dev)
    wt = torch.as_tensor(w, dtype=torch.float32, device=dev)
    model.gen_w_, model.lam_, model.sigma2_ = w, float(lam), None
    model.weights_ = {c.name: float(wc) for c, wc in zip(channels, w)}
    with torch.no_grad():
        model.K_ss_ = mix_n(blocks_ss, wt)
        K_qs = mix_n(blocks_qs, wt)
        lam_t = torch.tensor(model.lam_, device=dev)
        model.T_cal_, model.gamma_ = 1.0, 0.0
        model.r_oof_ = model._oof_residuals(model.K_ss_, y_s, model.lam_)
        corr = nw_smooth(K_qs, model.r_oof_, rho=cfg.nw_rho, topk=cfg.nw_topk).flatten()
        resid = (y_q - krr_solve(model.K_ss_, K_qs, y_s, lam_t, model.I_ss)).flatten()
        denom = float((corr * corr).sum())
        gamma = float((corr * resid).sum()) / denom if denom > 1e-12 else 0.0
        model.gamma_ = float(min(max(gamma, 0.0), cfg.gamma_max))
    model.base_ = {"weights": model.weights_, "lam": model.lam_, "sigma2": None}
    model._general = model._fitted = True
    return model


def one_block_predict(model, X):
    """57.105 as one block and one solve per call: the fused block of all rows, krr_solve."""
    import torch

    from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth
    from quorvel.models.fusekernel._impl.kernels import mix_n

    with torch.no_grad():
        wt = torch.as_tensor(model.gen_w_, dtype=torch.float32, device=model.device)
        K_xs = mix_n([c.block(X, model.Xs_raw) for c in model.channels_], wt)
        lam = torch.tensor(model.lam_, device=model.device)
        pred = krr_solve(model.K_ss_, K_xs, model.y_s, lam, model.I_ss).flatten()
        if model.cfg.residual_nw and model.gamma_ != 0.0:
            corr = nw_smooth(K_xs, model.r_oof_, rho=model.cfg.nw_rho, topk=model.cfg.nw_topk).flatten()
            pred = pred + model.gamma_ * corr
    return model.ys.inverse_transform(pred.cpu().numpy().reshape(-1, 1)).reshape(-1)


def fit_case(variant, n_fit, out_path, queue):
    import torch

    torch.set_num_threads(2)
    from quorvel.models.fusekernel._impl import general as G
    from quorvel.models.fusekernel._impl.model import FuseKernelModel

    X, y = data(n_fit, 0)
    if variant == "whole query blocks":
        G.fit_general = whole_query_driver  # the fit loads the driver from the module when it dispatches
    model = FuseKernelModel(use_spectral=True, spectral_params=SPECTRAL, gbdt_params=TREES, residual_nw=True)
    base = peak_mb()
    t0 = time.perf_counter()
    model.fit(X, y)
    seconds = time.perf_counter() - t0
    if out_path:
        with open(out_path, "wb") as fh:
            dill.dump(model, fh)
    queue.put((seconds, peak_mb() - base, np.asarray(model.gen_w_, dtype=np.float64), model.lam_, model.gamma_))


def predict_case(variant, model_path, n_rows, queue):
    import torch

    torch.set_num_threads(2)
    with open(model_path, "rb") as fh:
        model = dill.load(fh)
    X, _ = data(n_rows, 1)
    model.predict(X[:10])  # the cached support solution exists after the first call, as in use
    base = peak_mb()
    t0 = time.perf_counter()
    pred = model.predict(X) if variant == "chunked, cached solve" else one_block_predict(model, X)
    seconds = time.perf_counter() - t0
    queue.put((seconds, peak_mb() - base, pred))


def run(target, *args):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(*args, queue))
    proc.start()
    result = queue.get()
    proc.join()
    return result


def default_data(n, seed=0, held_out=size(5000, 200)):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n + held_out, 10))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * np.abs(X[:, 3]) + 0.1 * rng.normal(size=n + held_out)
    return X[:n], y[:n], X[n:], y[n:]


def r2(y, p):
    return 1.0 - float(((p - y) ** 2).sum()) / float(((y - y.mean()) ** 2).sum())


def timed_stages():
    """Wraps the fit's stages at the names it looks up; returns the seconds per stage."""
    import collections
    import functools

    from quorvel.models.fusekernel._impl import general as G
    from quorvel.models.fusekernel._impl import spectral as S

    spent = collections.defaultdict(float)
    stages = [(S.SpectralKernel, "fit", "spectral channel fit"), (G, "_select_query", "weight selection"),
              (G._SpectralChannel, "block", "spectral blocks"), (G._TreeChannel, "block", "tree blocks")]
    for owner, name, label in stages:
        inner = getattr(owner, name)

        @functools.wraps(inner)
        def timed(*a, _inner=inner, _label=label, **k):
            t0 = time.perf_counter()
            try:
                return _inner(*a, **k)
            finally:
                spent[_label] += time.perf_counter() - t0

        setattr(owner, name, timed)
    return spent


def default_case(variant, n, queue):
    X, y, X_test, y_test = default_data(n)
    if variant == "fused kernel, defaults":
        from quorvel.models.fusekernel.api import QvFuseKernelRegressor

        spent = timed_stages()
        model = QvFuseKernelRegressor()
        t0 = time.perf_counter()
        model.fit(X, y)
        seconds = time.perf_counter() - t0
        queue.put((seconds, r2(y_test, model.predict(X_test)), dict(spent)))
        return
    from xgboost import XGBRegressor

    from quorvel.models.fusekernel._impl.config import FuseConfig

    model = XGBRegressor(**FuseConfig().resolved_gbdt_params())
    t0 = time.perf_counter()
    model.fit(X, y)
    seconds = time.perf_counter() - t0
    queue.put((seconds, r2(y_test, model.predict(X_test)), {}))


def main_defaults(sizes):
    print(f"default fit on rows x 10 (held-out R^2 on 5000 rows); {os.cpu_count()} cpus, "
          f"affinity {len(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}")
    print(f"{'rows':>7} {'variant':>26} {'fit s':>8} {'R^2':>7}  stages (s)")
    for n in sizes:
        fused = run(default_case, "fused kernel, defaults", n)
        plain = run(default_case, "XGBoost alone, same trees", n)
        stages = ", ".join(f"{k} {v:.1f}" for k, v in sorted(fused[2].items(), key=lambda kv: -kv[1]))
        print(f"{n:>7} {'fused kernel, defaults':>26} {fused[0]:8.1f} {fused[1]:7.4f}  {stages}")
        print(f"{n:>7} {'XGBoost alone, same trees':>26} {plain[0]:8.1f} {plain[1]:7.4f}")
        print(f"{n:>7} {'ratio (fused / plain)':>26} {fused[0] / plain[0]:8.1f}", flush=True)


def main():
    args = sys.argv[1:]
    if args[:1] != ["general"]:
        main_defaults([int(v) for v in args] or size([398, 2000, 10_000], [398]))
        return
    args = args[1:]
    block_up_to = None
    if args[:1] == ["--block-up-to"]:
        block_up_to, args = int(args[1]), args[2:]
    n_fit = int(args[0]) if args else 30_000
    predict_rows = [int(v) for v in args[1:]] or [20_000, 100_000]
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "model.dill")
        n_q = max(1, round(0.2 * n_fit))
        print(f"fit on {n_fit} rows (support {min(6000, n_fit - n_q)}, query {n_q}; tree, rbf, spectral; residual stage)")
        print(f"{'fit':>22} {'s':>8} {'peak MB':>9}")
        built = run(fit_case, "as built", n_fit, model_path)
        whole = run(fit_case, "whole query blocks", n_fit, "")
        for label, r in (("as built", built), ("whole query blocks", whole)):
            print(f"{label:>22} {r[0]:8.1f} {r[1]:9.0f}")
        print(f"{'ratio (whole / built)':>22} {whole[0] / built[0]:8.2f} {whole[1] / max(built[1], 1.0):9.2f}")
        print(f"same selection: weights {np.allclose(built[2], whole[2])}, ridge {built[3] == whole[3]}, "
              f"gamma {abs(built[4] - whole[4]) <= 1e-4 * max(1.0, abs(whole[4]))}")
        for n_rows in predict_rows:
            print(f"\npredict {n_rows} rows")
            print(f"{'variant':>22} {'s':>8} {'peak MB':>9}")
            chunked = run(predict_case, "chunked, cached solve", model_path, n_rows)
            print(f"{'chunked, cached solve':>22} {chunked[0]:8.2f} {chunked[1]:9.0f}")
            if block_up_to is not None and n_rows > block_up_to:
                print(f"{'one block, one solve':>22} not run (above --block-up-to {block_up_to})")
                continue
            block = run(predict_case, "one block, one solve", model_path, n_rows)
            print(f"{'one block, one solve':>22} {block[0]:8.2f} {block[1]:9.0f}")
            print(f"{'ratio (block / chunked)':>22} {block[0] / chunked[0]:8.2f} {block[1] / max(chunked[1], 1.0):9.2f}")
            print(f"largest difference of the predictions: {np.abs(chunked[2] - block[2]).max():.2e}")


if __name__ == "__main__":
    main()
