"""The spectral mixture's expert stage: the native blocked weighted Gram
behind SpectralMoE._select and the expert solves against the numpy
expressions they replace (K_nm = alpha C + (1 - alpha) exp(-beta D), then
K_nm.T @ (w * K_nm) per candidate), on synthetic kernel parts.

Two cases: the per-expert selection of optimize_per_cluster (5 experts x 180
candidates, n = 5,000 training rows, m = 1,000 support rows) followed by the
experts' final solves, and one expert solve at n = 25,000, m = 4,000 (the
numpy variant holds the two parts and about three more n x m matrices at
once, 5 GB here, so that the run stays under 6 GB). Each variant runs in a
fresh process pinned to the same processors (the first four of its
affinity set; numpy's BLAS given as many threads), so its peak resident
memory (which the native block buffers count in too) is its own; the script
prints the time, the peak memory and their ratios, and checks that both
give the same coefficients.

    python bench/fusekernel_moe.py            # both cases
    python bench/fusekernel_moe.py --quick    # smaller sizes, for a smoke run
"""
import json
import math
import os
import resource
import subprocess
import sys
import time
import types

import numpy as np

from _size import size

JITTER = 1e-4
ALPHAS = [0.001, 0.25, 0.5, 0.75, 0.9, 0.999]
MULTS = [0.25, 0.5, 1.0, 2.0, 4.0]
LAMS = [0.003, 0.01, 0.03, 0.1, 0.3, 1.0]


def parts(n, m, seed=0, trees=50, leaves=16, d=6):
    """Tree co-membership and squared distances of n rows against m support rows."""
    rng = np.random.default_rng(seed)
    leaf_rows = rng.integers(0, leaves, size=(n, trees), dtype=np.int8)
    leaf_support = rng.integers(0, leaves, size=(m, trees), dtype=np.int8)
    Xr, Xs = rng.normal(size=(n, d)), rng.normal(size=(m, d))
    C = np.empty((n, m))
    D = np.empty((n, m))
    for s in range(0, n, 2048):
        C[s:s + 2048] = (leaf_rows[s:s + 2048, None, :] == leaf_support[None, :, :]).mean(axis=2)
        block = Xr[s:s + 2048]
        D[s:s + 2048] = np.maximum((block ** 2).sum(1)[:, None] + (Xs ** 2).sum(1)[None, :] - 2 * block @ Xs.T, 0)
    C_mm = (leaf_support[:, None, :] == leaf_support[None, :, :]).mean(axis=2)
    D_mm = np.maximum((Xs ** 2).sum(1)[:, None] + (Xs ** 2).sum(1)[None, :] - 2 * Xs @ Xs.T, 0)
    y = np.sin(Xr[:, 0]) + Xr[:, 1] * Xr[:, 2]
    w = rng.dirichlet(np.ones(5), size=n)
    lb0 = -math.log(max(float(np.median(D_mm)), 1e-6))
    return C, D, C_mm, D_mm, y, w, lb0


def kernel(C, D, a, lb):
    return a * C + (1 - a) * np.exp(-math.exp(lb) * D)


def numpy_solve(K_nm, w, y, K_mm, lam):
    A = K_nm.T @ (w[:, None] * K_nm) + lam * K_mm + JITTER * np.eye(len(K_mm))
    return np.linalg.solve(A, K_nm.T @ (w * y))


def numpy_select(C, D, C_mm, D_mm, y, w, fit_idx, val_idx, alphas, lbs, lams):
    Cf, Cv, Df, Dv = C[fit_idx], C[val_idx], D[fit_idx], D[val_idx]
    wv = w[val_idx]
    best = (math.inf, alphas[0], lbs[0], lams[0])
    for a in alphas:
        for lb in lbs:
            Kf, Kv, Kmm = kernel(Cf, Df, a, lb), kernel(Cv, Dv, a, lb), kernel(C_mm, D_mm, a, lb)
            for lam in lams:
                coef = numpy_solve(Kf, w[fit_idx], y[fit_idx], Kmm, lam)
                loss = float((wv * (Kv @ coef - y[val_idx]) ** 2).sum() / (wv.sum() + 1e-10))
                if loss < best[0]:
                    best = (loss, a, lb, lam)
    return best[1:]


def native_mixture():
    """A SpectralMoE over a stand-in of a fitted base model: the expert stage
    reads only the channel switches and the jitter."""
    from quorvel.models.fusekernel._impl.moe import SpectralMoE

    base = types.SimpleNamespace(_fitted=True, cfg=types.SimpleNamespace(use_xgb=True, use_rbf=True))
    return SpectralMoE(base, jitter=JITTER)


def selection_case(n, m, experts):
    from quorvel.models.fusekernel._impl.moe import _weighted_gram

    C, D, C_mm, D_mm, y, W, lb0 = parts(n, m)
    perm = np.random.default_rng(0).permutation(n)
    held = max(1, round(n * 0.25))
    val_idx, fit_idx = perm[:held], perm[held:]
    lbs = [lb0 + math.log(v) for v in MULTS]
    return C, D, C_mm, D_mm, y, W[:, :experts], fit_idx, val_idx, lbs, _weighted_gram


def run_selection(variant, n, m, experts):
    C, D, C_mm, D_mm, y, W, fit_idx, val_idx, lbs, gram = selection_case(n, m, experts)
    mixture = native_mixture()
    t0 = time.perf_counter()
    coefs = []
    for g in range(W.shape[1]):
        w = np.ascontiguousarray(W[:, g])
        if variant == "native":
            a, lb, lam = mixture._select(C, D, C_mm, D_mm, y, w, fit_idx, val_idx, ALPHAS, lbs, LAMS)
            G, b = gram(C, D, a, lb, w, y)
            A = G + lam * kernel(C_mm, D_mm, a, lb) + JITTER * np.eye(m)
            coefs.append(np.linalg.solve(A, b))
        else:
            a, lb, lam = numpy_select(C, D, C_mm, D_mm, y, w, fit_idx, val_idx, ALPHAS, lbs, LAMS)
            coefs.append(numpy_solve(kernel(C, D, a, lb), w, y, kernel(C_mm, D_mm, a, lb), lam))
    return time.perf_counter() - t0, np.array(coefs)


def run_solve(variant, n, m):
    from quorvel.models.fusekernel._impl.moe import _weighted_gram

    C, D, C_mm, D_mm, y, W, lb0 = parts(n, m, trees=20)
    w = np.ascontiguousarray(W[:, 0])
    K_mm = kernel(C_mm, D_mm, 0.5, lb0)
    t0 = time.perf_counter()
    if variant == "native":
        G, b = _weighted_gram(C, D, 0.5, lb0, w, y)
        coef = np.linalg.solve(G + 0.1 * K_mm + JITTER * np.eye(m), b)
    else:
        coef = numpy_solve(kernel(C, D, 0.5, lb0), w, y, K_mm, 0.1)
    return time.perf_counter() - t0, coef[None, :]


def child(case, variant, sizes):
    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds, coefs = run_selection(variant, *sizes) if case == "select" else run_solve(variant, *sizes)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    np.save(f"/tmp/fusekernel_moe_{case}_{variant}.npy", coefs)
    print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024, "start_mb": base_rss / 1024}))


# Both variants run on the same processors: the native kernel takes one
# thread per processor of the process's affinity set, numpy's BLAS as many.
THREADS = 4


def measured(case, variant, sizes):
    cpus = sorted(os.sched_getaffinity(0))[:THREADS]
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(len(cpus)), OMP_NUM_THREADS=str(len(cpus)),
               MKL_NUM_THREADS=str(len(cpus)))
    out = subprocess.run([sys.executable, __file__, "--child", case, variant, *map(str, sizes)], check=True,
                         capture_output=True, text=True, env=env, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(quick):
    cases = [("select", size((1500, 300, 2) if quick else (5000, 1000, 5), (300, 60, 2))),
             ("solve", size((8000, 800) if quick else (25_000, 4000), (800, 100)))]
    print(f"{'case':>28} {'native s':>9} {'numpy s':>8} {'time x':>7} {'native MB':>10} {'numpy MB':>9} "
          f"{'memory x':>9}")
    for case, sizes in cases:
        native, reference = measured(case, "native", sizes), measured(case, "numpy", sizes)
        a, b = np.load(f"/tmp/fusekernel_moe_{case}_native.npy"), np.load(f"/tmp/fusekernel_moe_{case}_numpy.npy")
        assert np.allclose(a, b, rtol=1e-6, atol=1e-6 * np.abs(b).max()), "the two paths disagree"
        label = f"{case} " + " x ".join(map(str, sizes))
        print(f"{label:>28} {native['seconds']:9.2f} {reference['seconds']:8.2f} "
              f"{reference['seconds'] / native['seconds']:7.2f} {native['peak_mb']:10.0f} {reference['peak_mb']:9.0f} "
              f"{reference['peak_mb'] / native['peak_mb']:9.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], tuple(int(v) for v in sys.argv[4:]))
    else:
        main("--quick" in sys.argv)
