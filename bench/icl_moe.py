"""In-context mixture of experts: the hierarchical variant's predict plus
explain_local (leaf experts and one local ridge per query row on the
leaf experts' residuals of its k neighbours), native kernel with the GIL
released, against the same steps in numpy with one scipy cho_factor /
cho_solve per row (lstsq where the factorisation fails). 2 x 10^4 training
rows, 5,000 queries, 20 features, k = 50, XGBoost with 100 trees of depth
4; prints both times and their ratio, with the neighbour queries both
sides make in scikit-learn's KDTree and with those answered from a cache,
and the largest differences. Then the
routing benchmark of bench/tree_routing.py (10^5 rows x 500 trees, dense
id tables against per-leaf masks). Best of three calls each, in one run.

    PYTHONPATH=build/dev/stage python bench/icl_moe.py
"""
import time

import numpy as np
import scipy.linalg
import xgboost

import tree_routing
from quorvel.models.directrs.core import DirectRSCore
from quorvel.models.directrs.icl_moe import ICLMoECore

from _size import size


def gating(icl, Z):
    dists, idx = icl._kd_tree.query(Z, k=icl.k)
    logits = -(dists ** 2) / icl.tau
    logits -= logits.max(axis=1, keepdims=True)
    w = np.exp(logits)
    return idx, w / w.sum(axis=1, keepdims=True)


def ridge_rows(icl, Z, targets):
    """One local ridge per row, as the scipy loop solves it."""
    idx, w = gating(icl, Z)
    p = Z.shape[1] + 1
    lam_I = icl.ridge_lambda * np.eye(p)
    thetas = np.empty((len(Z), p))
    for i in range(len(Z)):
        Z_aug = np.hstack([np.ones((icl.k, 1)), icl._Z_train[idx[i]]])
        A = Z_aug.T @ (w[i][:, None] * Z_aug) + lam_I
        b = Z_aug.T @ (w[i] * targets[idx[i]])
        try:
            thetas[i] = scipy.linalg.cho_solve(scipy.linalg.cho_factor(A), b)
        except np.linalg.LinAlgError:
            thetas[i] = np.linalg.lstsq(A, b, rcond=None)[0]
    return thetas


def leaf_tables(icl):
    for t in range(icl._core.n_trees):
        records = icl._leaf_coeffs.get(t, [])
        if records:
            yield t, np.array([r["alpha"] for r in records]), np.array([r["gamma"] for r in records])


def reference_predict(icl, X):
    Z = X @ icl.S_prime.T
    regions = icl._core._extract_regions(X)
    pred = np.full(len(X), icl._core.bias)
    for t, alphas, gammas in leaf_tables(icl):
        leaf = regions[:, t]
        pred += alphas[leaf] + np.einsum("nd,nd->n", gammas[leaf], Z)
    thetas = ridge_rows(icl, Z, icl._residuals_train)
    return pred + thetas[:, 0] + np.sum(thetas[:, 1:] * Z, axis=1)


def reference_explain(icl, X):
    Z = X @ icl.S_prime.T
    regions = icl._core._extract_regions(X)
    intercept = np.full(len(X), icl._core.bias)
    contributions = np.zeros_like(X)
    for t, alphas, gammas in leaf_tables(icl):
        leaf = regions[:, t]
        intercept += alphas[leaf]
        contributions += (gammas @ icl.S_prime)[leaf] * X
    thetas = ridge_rows(icl, Z, icl._residuals_train)
    intercept += thetas[:, 0]
    contributions += (thetas[:, 1:] @ icl.S_prime) * X
    return intercept, contributions


class CachedQueries:
    """A KDTree whose answer for one query matrix is computed once."""

    def __init__(self, tree, Z, k):
        self.Z, self.answer = Z, tree.query(Z, k=k)

    def query(self, Z, k):
        assert Z.shape == self.Z.shape and k == self.answer[1].shape[1]
        return self.answer


def timed(f, repeat=3):
    """The result and the best wall time of `repeat` calls."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - start)
    return out, best


def main():
    n, n_query, d, k = size(20_000, 1_000), size(5_000, 200), 20, 50
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = X[:, 0] + np.sin(X[:, 1]) * X[:, 2] + 0.3 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    X_query = rng.normal(size=(n_query, d))
    model = xgboost.XGBRegressor(n_estimators=100, max_depth=4, n_jobs=2, random_state=0).fit(X, y)
    core = DirectRSCore(model).fit(X, y)
    icl = ICLMoECore(core, "hierarchical", k=k).fit(X, y)

    def native_both():
        return icl.predict(X_query), icl.explain_local(X_query)

    def reference_both():
        return reference_predict(icl, X_query), reference_explain(icl, X_query)

    (pred, record), native_s = timed(native_both)
    (ref_pred, (ref_intercept, ref_contrib)), reference_s = timed(reference_both)
    # Both sides query scikit-learn's KDTree twice (predict, explain_local);
    # answered from a cache, the rest is the experts' own work.
    tree = icl._kd_tree
    icl._kd_tree = CachedQueries(tree, X_query @ icl.S_prime.T, k)
    _, cached_native_s = timed(native_both)
    _, cached_reference_s = timed(reference_both)
    icl._kd_tree = tree
    print(f"{n} training rows, {n_query} queries, {d} features, k={k}, 100 trees of depth 4 (hierarchical)")
    print(f"predict + explain_local  native {native_s:8.3f} s   scipy loop {reference_s:8.3f} s   "
          f"ratio {reference_s / native_s:7.1f}")
    print(f"neighbour queries cached         native {cached_native_s:8.3f} s   scipy loop {cached_reference_s:8.3f} s   "
          f"ratio {cached_reference_s / cached_native_s:7.1f}")
    print(f"largest difference: predictions {np.abs(pred - ref_pred).max():.3e}, "
          f"intercepts {np.abs(record['intercept'] - ref_intercept).max():.3e}, "
          f"contributions {np.abs(record['contributions'] - ref_contrib).max():.3e}")
    print()
    tree_routing.main()


if __name__ == "__main__":
    main()
