"""Bivariate kernel density on a 200 x 200 grid through vistrel's KDE, on all
cores and pinned to two cores, in one run.

References: scipy's gaussian_kde on the same points and grid (one core; it
is timed once per size and its time used in both runs); the kernel before
this version (main at fc96256, measured once on the development machine, 15
processors), whose figures are printed beside today's; and, on a small
case, the plain one-exponential-per-term loop in numpy.

"tolerance used" is the largest ratio, over the grid, of the difference
from scipy to what the kernel's stated tolerance allows (relative 1e-10
wherever the density reaches 1e-12 of its maximum, 1e-12 of the maximum
elsewhere); at most 1 means within it.

Goal: at least 10x faster than the kernel before on 100000 points.

Pinned to two cores, the kernels run two threads (they follow the affinity
mask)."""
import os

import numpy as np
from scipy.stats import gaussian_kde

from vistrel.calculation.sns_utils import KDE
from _timing import best_of
from _size import size

SIZES = size((10_000, 100_000), (1_000,))

# Seconds of the kernel on main at fc96256 (all cores, two cores).
BEFORE = {10_000: (0.137, 0.645), 100_000: (1.158, 5.917)}


def pin(cpus):
    """Every thread of the process on `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


def tolerance_used(density, ref):
    top = ref.max()
    allowed = np.where(ref >= 1e-12 * top, 1e-10 * ref, 1e-12 * top)
    return np.max(np.abs(density - ref) / allowed)


def points(n):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n)
    return x, 0.6 * x + rng.normal(scale=0.8, size=n)


def scipy_grid(x, y, g1, g2):
    est = gaussian_kde([x, y], bw_method="scott")
    m1, m2 = np.meshgrid(g1, g2)
    return est(np.vstack([m1.ravel(), m2.ravel()])).reshape(m1.shape)


def run(label, which, scipy_runs):
    print(f"\n{label}")
    print(f"{'points':>8} {'native s':>9} {'before s':>9} {'before/native':>14} {'scipy s':>9} {'scipy/native':>13}"
          f" {'tolerance used':>15}")
    for n in SIZES:
        x, y = points(n)
        kde = KDE(bw_method="scott", gridsize=200)
        kde.support = kde.define_support(x, y, cache=False)
        t_native, (density, (g1, g2)) = best_of(lambda: kde(x, y), 3)
        if n not in scipy_runs:
            scipy_runs[n] = best_of(lambda: scipy_grid(x, y, g1, g2), 1)
        t_scipy, ref = scipy_runs[n]
        # sizes measured before are compared, others show "-"
        before, ratio = (f"{BEFORE[n][which]:.3f}", f"{BEFORE[n][which] / t_native:.1f}x") if n in BEFORE else ("-", "-")
        print(f"{n:>8} {t_native:>9.3f} {before:>9} {ratio:>14} {t_scipy:>9.2f}"
              f" {t_scipy / t_native:>12.0f}x {tolerance_used(density, ref):>15.1e}")

    n = size(2_000, 300)
    x, y = points(n)
    kde = KDE(bw_method="scott", gridsize=200)
    t_native, (density, (g1, g2)) = best_of(lambda: kde(x, y), 3)
    est = gaussian_kde([x, y], bw_method="scott")
    prec = np.linalg.inv(est.covariance)
    norm = 1 / (2 * np.pi * np.sqrt(np.linalg.det(est.covariance)))

    def plain():
        out = np.empty((g2.size, g1.size))
        for j, gy in enumerate(g2):
            dx = g1[:, None] - x[None, :]
            dy = gy - y[None, :]
            q = prec[0, 0] * dx * dx + 2 * prec[0, 1] * dx * dy + prec[1, 1] * dy * dy
            out[j] = np.exp(-0.5 * q).sum(axis=1) / n * norm
        return out

    t_plain, ref = best_of(plain, 1)
    print(f"plain numpy loop, {n} points: {t_plain:.3f} s, native {t_native:.4f} s, ratio {t_plain / t_native:.0f}x,"
          f" tolerance used {tolerance_used(density, ref):.1e}")


def main():
    every_cpu = sorted(os.sched_getaffinity(0))
    scipy_runs = {}
    run(f"all cores ({len(every_cpu)})", 0, scipy_runs)
    pin(set(every_cpu[:2]))
    try:
        run("pinned to two cores", 1, scipy_runs)
    finally:
        pin(set(every_cpu))


if __name__ == "__main__":
    main()
