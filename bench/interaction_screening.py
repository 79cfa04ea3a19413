"""Pair screening as the additive network's engine calls it: all 435 pairs
of a 100000 x 30 table, with sample weights and one-dimensional main-effect
scores, for a regression and a binary target, through
`measure_interactions`, against numpy on the same bins (each pair's weighted
2-D gradient and hessian histograms by `np.bincount`, prefix sums, every
four-quadrant split at once, the pure strength). Strengths agree to 1e-9 of
the largest; the ratio and the share of time spent outside the ranking
stage (cleaning, binning, packing) are printed. One run."""
import itertools
import time

import numpy as np

from quorvel.models.gaminet.interaction_screening import _measure_interactions
from quorvel.models.gaminet.interaction_screening._measure_interactions import measure_interactions
from quorvel.models.gaminet.interaction_screening._preprocessor import construct_bins

from _size import size

N_ROWS, N_COLS, MIN_LEAF = size(100_000, 1_000), size(30, 8), 2


def quadrant_sums(T):
    """Sums of the four quadrants of every (row split, column split)."""
    b1, b2 = T.shape
    P = np.zeros((b1 + 1, b2 + 1))
    P[1:, 1:] = T.cumsum(0).cumsum(1)
    i = np.arange(1, b1)[:, None]
    j = np.arange(1, b2)[None, :]
    q00 = P[i, j]
    q01 = P[i, b2] - q00
    q10 = P[b1, j] - q00
    return q00, q01, q10, P[b1, b2] - q00 - q01 - q10


def reference_strength(a, b, b1, b2, g, h):
    cells = a * b2 + b
    G = quadrant_sums(np.bincount(cells, g, b1 * b2).reshape(b1, b2))
    H = quadrant_sums(np.bincount(cells, h, b1 * b2).reshape(b1, b2))
    C = quadrant_sums(np.bincount(cells, None, b1 * b2).reshape(b1, b2))
    ok = (np.minimum.reduce(C) >= MIN_LEAF) & (np.minimum.reduce(H) > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        contrast = -G[0] / H[0] + G[1] / H[1] + G[2] / H[2] - G[3] / H[3]
        total = contrast ** 2 / (1 / H[0] + 1 / H[1] + 1 / H[2] + 1 / H[3])
    total = np.where(ok, total, -np.inf)
    return float(total.max()) if np.isfinite(total.max()) else 0.0


def reference(X, y, init, w, classification):
    bins = construct_bins(X, y, w, None, ["continuous"] * N_COLS, [32])[2]
    codes, widths = [], []
    for j in range(N_COLS):
        cuts = bins[j][0]
        codes.append(np.searchsorted(cuts, X[:, j], side="right") + 1)
        widths.append(len(cuts) + 3)
    if classification:
        p = 1 / (1 + np.exp(-init))
        g, h = (p - y) * w, p * (1 - p) * w
    else:
        g, h = (init - y) * w, w.copy()
    start = time.perf_counter()
    out = {(i, j): reference_strength(codes[i], codes[j], widths[i], widths[j], g, h)
           for i, j in itertools.combinations(range(N_COLS), 2)}
    return out, time.perf_counter() - start


def run(name, X, y, init, w, classification):
    ranking_time = []
    real_rank = _measure_interactions.rank_interactions

    def timed_rank(**kwargs):
        start = time.perf_counter()
        result = real_rank(**kwargs)
        ranking_time.append(time.perf_counter() - start)
        return result

    _measure_interactions.rank_interactions = timed_rank
    try:
        pairs = list(itertools.combinations(range(N_COLS), 2))
        start = time.perf_counter()
        ranked = measure_interactions(X, y, pairs, init_score=init, sample_weight=w,
                                      feature_names=[f"x{j}" for j in range(N_COLS)],
                                      feature_types=["continuous"] * N_COLS)
        ours = time.perf_counter() - start
    finally:
        _measure_interactions.rank_interactions = real_rank
    expected, numpy_time = reference(X, y.astype(np.float64), init, w, classification)
    got = dict(ranked)
    largest = max(abs(v) for v in expected.values())
    worst = max(abs(got[k] - v) for k, v in expected.items())
    assert len(ranked) == len(pairs) and worst <= 1e-9 * largest, (name, worst, largest)
    outside = (ours - ranking_time[0]) / ours
    print(f"{name:10s} measure_interactions {ours:6.2f}s  numpy {numpy_time:6.2f}s (histograms and splits only)  "
          f"ratio {numpy_time / ours:5.2f}  outside ranking {100 * outside:4.1f}%  max diff {worst / largest:.1e}")


def main():
    rng = np.random.RandomState(0)
    X = rng.randn(N_ROWS, N_COLS)
    main_effects = X @ rng.uniform(-1, 1, N_COLS)
    w = rng.uniform(0.5, 2.0, N_ROWS)
    y_reg = main_effects + X[:, 0] * X[:, 1] + 0.5 * X[:, 2] * X[:, 5] + 0.1 * rng.randn(N_ROWS)
    run("regression", X, y_reg, main_effects, w, False)
    logits = 0.5 * main_effects
    y_bin = (rng.uniform(size=N_ROWS) < 1 / (1 + np.exp(-(logits + X[:, 0] * X[:, 1])))).astype(np.float64)
    run("binary", X, y_bin, logits, w, True)


if __name__ == "__main__":
    main()
