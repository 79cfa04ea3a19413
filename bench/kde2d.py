"""Bivariate kernel density on a 200 x 200 grid: the native kernel behind
vistrel's KDE against scipy's gaussian_kde on the same points and grid, and
against the plain one-exponential-per-term loop on a small case."""
import time

import numpy as np
from scipy.stats import gaussian_kde

from vistrel.calculation.sns_utils import KDE


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    rng = np.random.default_rng(0)
    print(f"{'points':>8} {'native s':>10} {'scipy s':>10} {'scipy/native':>13} {'max rel diff':>13}")
    for n in (10_000, 100_000):
        x = rng.normal(size=n)
        y = 0.6 * x + rng.normal(scale=0.8, size=n)
        kde = KDE(bw_method="scott", gridsize=200)
        g1, g2 = kde.define_support(x, y, cache=False)
        kde.support = (g1, g2)
        t_native, (density, _) = best_of(lambda: kde(x, y), 3 if n <= 10_000 else 1)

        def peer():
            est = gaussian_kde([x, y], bw_method="scott")
            m1, m2 = np.meshgrid(g1, g2)
            return est(np.vstack([m1.ravel(), m2.ravel()])).reshape(m1.shape)

        t_scipy, ref = best_of(peer, 1)
        mask = ref > 1e-300
        diff = np.max(np.abs(density[mask] - ref[mask]) / ref[mask])
        print(f"{n:>8} {t_native:>10.3f} {t_scipy:>10.3f} {t_scipy / t_native:>13.1f} {diff:>13.2e}")

    # The plain reference: one exponential per point and grid node, in numpy.
    n = 2_000
    x = rng.normal(size=n)
    y = 0.6 * x + rng.normal(scale=0.8, size=n)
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
    print(f"plain numpy loop, {n} points: {t_plain:.3f} s, native {t_native:.3f} s, ratio {t_plain / t_native:.1f}")


if __name__ == "__main__":
    main()
