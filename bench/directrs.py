"""Post-processor heads: DirectRSCore's fit (one backfitting pass) and
predict, whose per-tree ridge heads come from per-leaf normal equations
without the embedding, against the same sweep on the dense embedding
[1, S'x] per tree with scikit-learn's Ridge (fit) and Ridge.predict on the
embedding (predict). 2 x 10^4 rows x 20 features, XGBoost with 100 trees of
depth 5; prints both times, their ratio and the largest difference of the
predictions. One run each.

    PYTHONPATH=build/dev/stage python bench/directrs.py [rows] [features] [trees]
"""
import sys
import time

import numpy as np
import xgboost
from sklearn.linear_model import Ridge

from quorvel.models.directrs.core import DirectRSCore

from _size import size


def embedding_fit(core, X, y):
    """The backfitting pass with the dense embedding of every tree."""
    core._compute_operators_and_stretch()
    regions = core._extract_regions(X)
    preds = [core._leaf_values[t][regions[:, t]] for t in range(core.n_trees)]
    total = core.bias + np.sum(preds, axis=0)
    ridges = []
    for t in range(core.n_trees):
        phi = core._build_tree_embedding(X, t, regions[:, t])
        ridge = Ridge(alpha=core.ridge_alpha, fit_intercept=True).fit(phi, y - (total - preds[t]))
        new = ridge.predict(phi)
        total += new - preds[t]
        preds[t] = new
        ridges.append(ridge)
    return ridges


def embedding_predict(core, ridges, X):
    regions = core._extract_regions(X)
    out = np.full(len(X), core.bias)
    for t, ridge in enumerate(ridges):
        out += ridge.predict(core._build_tree_embedding(X, t, regions[:, t]))
    return out


def timed(f, *args):
    start = time.perf_counter()
    out = f(*args)
    return out, time.perf_counter() - start


def main():
    n, d, trees = (int(v) for v in (sys.argv[1:] + [str(size(20000, 1000)), "20", str(size(100, 10))][len(sys.argv) - 1:])[:3])
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = X[:, 0] + np.sin(X[:, 1]) * X[:, 2] + 0.3 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    model = xgboost.XGBRegressor(n_estimators=trees, max_depth=5, n_jobs=1, random_state=0).fit(X, y)
    X_test = rng.normal(size=(n, d))

    native = DirectRSCore(model)
    _, native_fit = timed(native.fit, X, y)
    native_pred, native_predict = timed(native.predict, X_test)

    reference = DirectRSCore(model)
    ridges, dense_fit = timed(embedding_fit, reference, X, y)
    dense_pred, dense_predict = timed(embedding_predict, reference, ridges, X_test)

    coef_gap = max(np.abs(a.coef_ - b.coef_).max() for a, b in zip(native.tree_ridges, ridges))
    print(f"{n} rows x {d} features, {trees} trees of depth 5, one pass")
    print(f"fit      native {native_fit:8.3f} s   embedding + Ridge {dense_fit:8.3f} s   ratio {dense_fit / native_fit:7.1f}")
    print(f"predict  native {native_predict:8.3f} s   embedding + Ridge {dense_predict:8.3f} s   "
          f"ratio {dense_predict / native_predict:7.1f}")
    print(f"largest difference: predictions {np.abs(native_pred - dense_pred).max():.3e}, coefficients {coef_gap:.3e}")


if __name__ == "__main__":
    main()
