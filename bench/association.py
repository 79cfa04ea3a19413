"""Association matrix of a 100000 x 50 numerical table: the native kernel
(calculate_corr) against pandas' DataFrame.corr for Pearson and Spearman
and scipy.stats for Kendall and xi (a plain numpy reference of xi).

The scipy and numpy references of Kendall and xi are timed on a subset of
PAIRS_SUBSET column pairs and scaled to all 1225 pairs; pandas is timed on
the whole table."""
import itertools
import time

import numpy as np
import pandas as pd
from scipy import stats

from quorvel.data.utils.correlation import calculate_corr

N_ROWS, N_COLS, PAIRS_SUBSET = 100_000, 50, 24


def xi_reference(x, y):
    n = len(x)
    ys = y[np.argsort(x, kind="stable")]
    r = stats.rankdata(ys, method="ordinal")
    s = np.abs(np.diff(r)).sum()
    if len(np.unique(y)) < n:
        l = stats.rankdata(ys, method="max")
        return 1 - n * s / (2.0 * (l * (n - l)).sum())
    return 1 - 3.0 * s / (n * n - 1)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    rng = np.random.default_rng(0)
    base = rng.normal(size=(N_ROWS, 5))
    data = base[:, rng.integers(0, 5, N_COLS)] + rng.normal(size=(N_ROWS, N_COLS))
    data[:, ::7] = np.round(data[:, ::7])          # some columns with ties
    names = [f"f{k}" for k in range(N_COLS)]
    types = ["numerical"] * N_COLS
    frame = pd.DataFrame(data, columns=names)
    pairs = list(itertools.combinations(range(N_COLS), 2))
    subset = pairs[:: len(pairs) // PAIRS_SUBSET][:PAIRS_SUBSET]
    scale = len(pairs) / len(subset)
    print(f"{N_ROWS} rows x {N_COLS} columns, {len(pairs)} pairs")
    for method in ["pearson", "spearman", "kendall", "xicor"]:
        t_native, out = timed(lambda: calculate_corr(data=data, feature_names=names, feature_types=types,
                                                     features=names, method=method))
        if method in ("pearson", "spearman"):
            t_ref, ref = timed(lambda: frame.corr(method=method))
            err = np.abs(out.values - ref.values).max()
            what = "pandas DataFrame.corr, whole table"
        else:
            fn = (lambda a, b: stats.kendalltau(data[:, a], data[:, b])[0]) if method == "kendall" else \
                 (lambda a, b: xi_reference(data[:, a], data[:, b]))
            t_sub, ref = timed(lambda: [fn(a, b) for a, b in subset])
            t_ref = t_sub * scale
            err = max(abs(out.values[a, b] - r) for (a, b), r in zip(subset, ref))
            what = ("scipy.stats.kendalltau" if method == "kendall" else "numpy/scipy reference") + \
                   f", {len(subset)} pairs scaled x{scale:.1f}"
        print(f"{method:9s} native {t_native:7.3f}s  reference {t_ref:8.3f}s ({what})  "
              f"ratio {t_ref / t_native:7.1f}x  max |diff| {err:.1e}")


if __name__ == "__main__":
    main()
