"""Association matrix of a 100000 x 50 numerical table through calculate_corr,
on all cores and pinned to two cores, in one run.

References: np.corrcoef for Pearson; scipy.stats.rankdata per column, then
np.corrcoef, for Spearman; scipy.stats.kendalltau and a plain numpy/scipy
xi, timed on PAIRS_SUBSET column pairs and scaled to all 1225 pairs, for
Kendall and xi. The reference values are compared cell by cell (NaN where a
column holds a missing value, as in numpy and scipy).

Tables: clean (every seventh column rounded, so with ties); a tenth of the
columns with 10 % of their values missing; 10 % of every column's values
missing. For Pearson and Spearman the figures of the kernel before this
version (main at fc96256, measured once on the development machine, 15
processors) are printed beside today's.

Goals: Pearson at least 2x faster than np.corrcoef on the clean table and
no slower than before with missing values; Spearman at least 5x faster than
rankdata then np.corrcoef.

Pinned to two cores, the kernels run two threads (they follow the affinity
mask)."""
import itertools
import os

import numpy as np
from scipy import stats

from quorvel.data.utils.correlation import calculate_corr
from _timing import best_of
from _size import size

N_ROWS, N_COLS, PAIRS_SUBSET = size(100_000, 500), size(50, 10), 24

# Seconds of the kernel on main at fc96256 (all cores, two cores).
BEFORE = {
    ("pearson", "clean"): (0.114, 0.143),
    ("spearman", "clean"): (0.164, 0.440),
    ("pearson", "missing in a tenth of the columns"): (0.106, 0.150),
    ("pearson", "missing in every column"): (0.092, 0.053),
    ("spearman", "missing in a tenth of the columns"): (0.130, 0.401),
    ("spearman", "missing in every column"): (0.070, 0.071),
}


def pin(cpus):
    """Every thread of the process, those numpy's BLAS started included, on `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


def xi_reference(x, y):
    n = len(x)
    ys = y[np.argsort(x, kind="stable")]
    r = stats.rankdata(ys, method="ordinal")
    s = np.abs(np.diff(r)).sum()
    if len(np.unique(y)) < n:
        l = stats.rankdata(ys, method="max")
        return 1 - n * s / (2.0 * (l * (n - l)).sum())
    return 1 - 3.0 * s / (n * n - 1)


def tables():
    rng = np.random.default_rng(0)
    base = rng.normal(size=(N_ROWS, 5))
    clean = base[:, rng.integers(0, 5, N_COLS)] + rng.normal(size=(N_ROWS, N_COLS))
    clean[:, ::7] = np.round(clean[:, ::7])
    some = clean.copy()
    cols = np.arange(0, N_COLS, 10)
    block = some[:, cols]
    block[rng.random(block.shape) < 0.1] = np.nan
    some[:, cols] = block
    every = clean.copy()
    every[rng.random(every.shape) < 0.1] = np.nan
    return {"clean": clean, "missing in a tenth of the columns": some, "missing in every column": every}


def max_diff(a, b):
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        return np.inf
    both = ~np.isnan(a)
    return np.abs(a[both] - b[both]).max() if both.any() else 0.0


def run(label, all_tables, which):
    names = [f"f{k}" for k in range(N_COLS)]
    types = ["numerical"] * N_COLS
    pairs = list(itertools.combinations(range(N_COLS), 2))
    subset = pairs[:: len(pairs) // PAIRS_SUBSET][:PAIRS_SUBSET]
    scale = len(pairs) / len(subset)
    print(f"\n{label}: {N_ROWS} rows x {N_COLS} columns, {len(pairs)} pairs")
    print(f"  {'table':36s} {'method':9s} {'native s':>9s} {'reference s':>12s} {'ratio':>7s} {'max |diff|':>11s}"
          "  reference")
    for table_name, data in all_tables.items():
        for method in ["pearson", "spearman", "kendall", "xicor"]:
            if table_name != "clean" and method in ("kendall", "xicor"):
                continue

            def native():
                return calculate_corr(data=data, feature_names=names, feature_types=types, features=names,
                                      method=method).values

            t_native, out = best_of(native, 5 if method in ("pearson", "spearman") else 1)
            if method == "pearson":
                t_ref, ref = best_of(lambda: np.corrcoef(data, rowvar=False), 5)
                what = "np.corrcoef"
            elif method == "spearman":
                t_ref, ref = best_of(lambda: np.corrcoef(stats.rankdata(data, axis=0), rowvar=False), 2)
                what = "rankdata, np.corrcoef"
            else:
                fn = (lambda a, b: stats.kendalltau(data[:, a], data[:, b])[0]) if method == "kendall" else \
                     (lambda a, b: xi_reference(data[:, a], data[:, b]))
                t_sub, values = best_of(lambda: [fn(a, b) for a, b in subset], 1)
                t_ref = t_sub * scale
                ref = np.full_like(out, np.nan)
                np.fill_diagonal(ref, 1.0)
                for (a, b), v in zip(subset, values):
                    ref[a, b] = v
                out = np.where(np.isnan(ref), np.nan, out)
                what = ("scipy.stats.kendalltau" if method == "kendall" else "numpy/scipy xi") + \
                       f", {len(subset)} pairs x{scale:.1f}"
            np.fill_diagonal(ref, 1.0)
            line = (f"  {table_name:36s} {method:9s} {t_native:9.4f} {t_ref:12.4f} {t_ref / t_native:6.1f}x "
                    f"{max_diff(out, ref):11.1e}  {what}")
            before = BEFORE.get((method, table_name))
            if before:
                line += f"; before {before[which]:.3f} s ({before[which] / t_native:.1f}x)"
            print(line)


def main():
    every_cpu = sorted(os.sched_getaffinity(0))
    all_tables = tables()
    with np.errstate(all="ignore"):
        run(f"all cores ({len(every_cpu)})", all_tables, 0)
        pin(set(every_cpu[:2]))
        try:
            run("pinned to two cores", all_tables, 1)
        finally:
            pin(set(every_cpu))


if __name__ == "__main__":
    main()
