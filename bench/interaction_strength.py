"""Pair interaction strength through the boosting library's detector: all
435 pairs of a 100000 x 30 table binned into 64 bins a feature, with and
without the pure flag, against a numpy version of the definition (one
weighted 2-D histogram per pair, prefix sums, every four-quadrant split
evaluated at once). Values agree to 1e-9 relative; the ratio is printed.

The library measures one pair per call on the caller's thread, as the
screening calls it; the numpy reference is vectorised over the splits."""
import itertools
import time

import numpy as np

from quorvel.models.gaminet.interaction_screening._native import InteractionDetector, Native

from _size import size

N_ROWS, N_COLS, N_BINS, MIN_LEAF = size(100_000, 1_000), size(30, 6), 64, 20


def pack(native, bins, n_bins, y):
    total = native.measure_dataset_header(len(bins), 0, 1)
    for b in bins:
        total += native.measure_feature(n_bins, False, False, False, b)
    total += native.measure_regression_target(y)
    dataset = np.empty(total, np.ubyte)
    native.fill_dataset_header(len(bins), 0, 1, dataset)
    for b in bins:
        native.fill_feature(n_bins, False, False, False, b, dataset)
    native.fill_regression_target(y, dataset)
    return dataset


def reference(a, b, g, h, n_bins, pure):
    cells = a * n_bins + b
    G = np.bincount(cells, g, n_bins * n_bins).reshape(n_bins, n_bins)
    H = np.bincount(cells, h, n_bins * n_bins).reshape(n_bins, n_bins)
    C = np.bincount(cells, None, n_bins * n_bins).reshape(n_bins, n_bins)

    def quadrants(T):
        P = np.zeros((n_bins + 1, n_bins + 1))
        P[1:, 1:] = T.cumsum(0).cumsum(1)
        i = np.arange(1, n_bins)[:, None]
        j = np.arange(1, n_bins)[None, :]
        end = P[n_bins, n_bins]
        q00 = P[i, j]
        q01 = P[i, n_bins] - q00
        q10 = P[n_bins, j] - q00
        return q00, q01, q10, end - q00 - q01 - q10

    gq, hq, cq = quadrants(G), quadrants(H), quadrants(C)
    ok = np.minimum.reduce(cq) >= MIN_LEAF
    with np.errstate(divide="ignore", invalid="ignore"):
        if pure:
            contrast = -gq[0] / hq[0] + gq[1] / hq[1] + gq[2] / hq[2] - gq[3] / hq[3]
            total = contrast ** 2 / (1 / hq[0] + 1 / hq[1] + 1 / hq[2] + 1 / hq[3])
        else:
            total = sum(np.where(hq[k] > 0, gq[k] ** 2 / hq[k], 0.0) for k in range(4))
    total = np.where(ok, total, -np.inf)
    best = total.max()
    return float(best) if np.isfinite(best) else 0.0


def main():
    native = Native.get_native_singleton()
    rng = np.random.RandomState(0)
    X = rng.randn(N_ROWS, N_COLS)
    y = X[:, 0] * X[:, 1] + X[:, 2] + 0.1 * rng.randn(N_ROWS)
    bins = []
    for k in range(N_COLS):
        cuts = native.cut_quantile(np.ascontiguousarray(X[:, k]), MIN_LEAF, False, N_BINS - 3)
        bins.append(native.discretize(np.ascontiguousarray(X[:, k]), cuts))
    n_bins = max(int(b.max()) for b in bins) + 1
    dataset = pack(native, bins, n_bins, y)
    pairs = list(itertools.combinations(range(N_COLS), 2))
    g, h = -y, np.ones(N_ROWS)
    for flags, label in [(Native.InteractionFlags_Default, "plain"), (Native.InteractionFlags_Pure, "pure")]:
        start = time.perf_counter()
        with InteractionDetector(dataset, None, None, False, "rmse", None) as detector:
            ours = [detector.calc_interaction_strength(p, flags, 1 << 20, MIN_LEAF) for p in pairs]
        t_ours = time.perf_counter() - start
        start = time.perf_counter()
        theirs = [reference(bins[a], bins[b], g, h, n_bins, flags == Native.InteractionFlags_Pure) for a, b in pairs]
        t_ref = time.perf_counter() - start
        worst = max(abs(o - t) / max(1.0, abs(t)) for o, t in zip(ours, theirs))
        top = pairs[int(np.argmax(ours))]
        print(f"{label:5s}: library {t_ours:.3f} s, numpy {t_ref:.3f} s, ratio {t_ref / t_ours:.1f}x, "
              f"largest relative difference {worst:.1e}, strongest pair {top}")
        assert worst < 1e-9


if __name__ == "__main__":
    main()
