"""The data-drift distances with their density charts against the plain
per-column reference on the same two samples (80 % / 20 % of the rows, 21
numerical columns): numpy histogram PSI over the same uniform buckets, and
scipy's ks_2samp per column. Ours is get_data_distance, charts included;
the ratio is reference time / ours (above 1: ours is faster). Also the
native density curve against scipy's gaussian_kde on the chart's grid.

    python bench/drift.py [rows ...]      (default 100000 1000000)
"""
import sys

import numpy as np
from scipy.stats import gaussian_kde, ks_2samp

from quorvel.testsuite.utils.distance_utils import get_data_distance
from vistrel.calculation.utils import calculate_density_curve
from _timing import best_of
from _size import size

COLUMNS = 21


def numpy_psi(x, y, bins=10):
    out = []
    for j in range(x.shape[1]):
        lo, hi = x[:, j].min(), x[:, j].max()
        edges = np.linspace(lo, hi, bins + 1)
        e = np.histogram(x[:, j], edges)[0] / len(x)
        a = np.histogram(np.clip(y[:, j], lo, hi), edges)[0] / len(y)
        e, a = np.where(e == 0, 1e-4, e), np.where(a == 0, 1e-4, a)
        out.append(float(np.sum((e - a) * np.log(e / a))))
    return out


def scipy_ks(x, y):
    return [ks_2samp(x[:, j], y[:, j]).statistic for j in range(x.shape[1])]


def main():
    sizes = [int(v) for v in sys.argv[1:]] or size([100_000, 1_000_000], [2_000])
    names = [f"f{j}" for j in range(COLUMNS)]
    types = ["numerical"] * COLUMNS
    print(f"{'rows':>9} {'metric':>6} {'ours s':>8} {'reference s':>12} {'reference/ours':>15}")
    for n in sizes:
        rng = np.random.default_rng(0)
        m = int(n * 0.8)
        x = rng.normal(size=(m, COLUMNS))
        y = rng.normal(0.1, 1.1, size=(n - m, COLUMNS))
        repeat = 3 if n <= 200_000 else 1
        for metric, reference in (("PSI", numpy_psi), ("KS", scipy_ks)):
            ours = best_of(lambda: get_data_distance(x, y, feature_names=names, feature_types=types,
                                                     distance_metric=metric), repeat)[0]
            ref = best_of(lambda: reference(x, y), repeat)[0]
            print(f"{n:>9} {metric:>6} {ours:>8.3f} {ref:>12.3f} {ref / ours:>15.2f}")
        # the density curve of one column: native kernel against gaussian_kde on the same grid
        column = x[:, 0]
        t_ours = best_of(lambda: calculate_density_curve(column, "value"), repeat)[0]
        curve, _, _ = calculate_density_curve(column, "value")
        grid = np.array([p[0] for p in curve])
        kde = gaussian_kde(column)
        t_scipy = best_of(lambda: kde(grid), 1)[0]
        gap = np.max(np.abs(np.array([p[1] for p in curve]) - kde(grid))) * np.sqrt(2 * np.pi * kde.covariance[0, 0])
        print(f"{n:>9} {'curve':>6} {t_ours:>8.4f} {t_scipy:>12.4f} {t_scipy / t_ours:>15.1f}   "
              f"(largest gap {gap:.1e} of the kernel's peak)")


if __name__ == "__main__":
    main()
