"""The RCIT feature selection (FBEDk search over RIT/RCIT tests) on a
5000 x 30 table with three true parents of the target, native against a
plain numpy/scipy transcription of the same search and tests with
momentchi2, in one run.

Both sides draw the same default_rng values, so they must select the same
features; the script checks that and prints the two times and their ratio.
The search is the one `feature_select_rcit` runs (threshold 1e-06,
n_fourier 25, n_fourier2 5, n_forwards 2), called on the arrays directly.

Goal: the native search at least 3x faster than the transcription (the
p-value step, momentchi2's lpb4, stays in Python on both sides)."""
import time

import numpy as np
from momentchi2 import hbe, lpb4
from scipy.spatial import distance_matrix

from quorvel.data.feature_selection.rcit import FeatureSelectRCIT

from _size import size

N_ROWS, N_COLS = size(5000, 300), 30
SETTINGS = dict(threshold=1e-6, n_fourier=25, n_fourier2=5, n_forwards=2, random_state=0)


def normalize(x):
    std_ = np.std(x, axis=0)
    std_[std_ == 0] = 1
    return (x - np.mean(x, axis=0)) / std_


def features(x, n_fourier, sigma, random_state):
    sigma = 1 if sigma == 0 else sigma
    rng = np.random.default_rng(random_state)
    w = (1 / sigma) * rng.standard_normal((n_fourier, x.shape[1]))
    b = 2 * np.pi * rng.uniform(size=n_fourier)
    return np.sqrt(2) * np.cos(x @ w.T + b)


def width(v, r1):
    return float(np.median(distance_matrix(v[:r1], v[:r1])[np.tril_indices(r1, -1)]))


def pvalue(res, r, stat):
    eig = np.sort(np.linalg.eigh((1 / r) * res.T @ res)[0])[::-1]
    eig = eig[eig > 0]
    try:
        p = 1 - lpb4(eig, stat)
    except Exception:
        p = 1 - hbe(eig, stat)
    return max(p, 0)


def products(a, b):
    return np.hstack([a[:, [j]] * b[:, [i]] for i in range(b.shape[1]) for j in range(a.shape[1])])


def rit(x, y, q, seed):
    r, r1 = len(x), min(500, len(x))
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1, 0
    x, y = normalize(x), normalize(y)
    fx = normalize(features(x, q, width(x, r1), seed))
    fy = normalize(features(y, q, width(y, r1), seed))
    stat = r * np.sum(np.cov(np.hstack([fx, fy]), rowvar=False)[:q, q:] ** 2)
    return pvalue(products(fx - fx.mean(0), fy - fy.mean(0)), r, stat), stat


def rcit(x, y, z, m, q, seed):
    x, y = x.reshape(-1, 1), y.reshape(-1, 1)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return rit(x, y, q, seed)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1, 0
    r, r1 = len(x), min(500, len(x))
    x, y, z = normalize(x), normalize(y), normalize(z)
    y = np.hstack([y, z])
    fz = normalize(features(z, m, width(z, r1), seed))
    fx = normalize(features(x, q, width(x, r1), seed))
    fy = normalize(features(y, q, width(y, r1), seed))
    cxy = np.cov(np.hstack([fx, fy]), rowvar=False)[:q, q:]
    i_czz = np.linalg.pinv(np.cov(fz, rowvar=False) + 1e-10 * np.eye(m))
    cxz = np.cov(np.hstack([fx, fz]), rowvar=False)[:q, q:]
    czy = np.cov(np.hstack([fz, fy]), rowvar=False)[:m, m:]
    z_i_czz = fz @ i_czz
    stat = r * np.sum((cxy - cxz @ (i_czz @ czy)) ** 2)
    return pvalue(products(fx - z_i_czz @ cxz.T, fy - z_i_czz @ czy), r, stat), stat


def forward(x, y, selected, m, q, threshold, seed):
    p = x.shape[1]
    candidates = [f for f in range(p) if f not in selected]
    while candidates:
        pv, st = np.full(p, np.nan), np.full(p, np.nan)
        z = x[:, sorted(selected)]
        for f in candidates:
            pv[f], st[f] = rcit(x[:, [f]], y, z, m, q, seed)
        kept = np.flatnonzero(pv <= threshold)
        if not len(kept):
            break
        kept = kept[np.argsort(st[kept], kind="stable")][::-1]
        selected.append(int(kept[0]))
        candidates = kept[1:].tolist()
    return selected


def fbedk(x, y, threshold, n_fourier, n_fourier2, n_forwards, random_state):
    selected = []
    for _ in range(n_forwards):
        grown = forward(x, y, list(selected), n_fourier, n_fourier2, threshold, random_state)
        if len(grown) == len(selected):
            break
        selected = grown
    for f in list(selected)[::-1]:
        others = sorted(g for g in selected if g != f)
        if rcit(x[:, [f]], y, x[:, others], n_fourier, n_fourier2, random_state)[0] > threshold:
            selected.remove(f)
    return selected


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(N_ROWS, N_COLS))
    y = np.sin(2 * x[:, 3]) + x[:, 11] ** 2 + 0.5 * x[:, 20] + 0.3 * rng.normal(size=N_ROWS)
    start = time.perf_counter()
    native, _ = FeatureSelectRCIT.fbedk(x, y, **SETTINGS)
    native_s = time.perf_counter() - start
    start = time.perf_counter()
    reference = fbedk(x, y, **SETTINGS)
    reference_s = time.perf_counter() - start
    assert native == reference, (native, reference)
    print(f"selected {native} (true parents 3, 11, 20)")
    print(f"native {native_s:.2f} s, numpy/scipy transcription {reference_s:.2f} s, "
          f"ratio {reference_s / native_s:.1f}x")


if __name__ == "__main__":
    main()
