"""k-medoids of the "rf" residual clustering on one 2000 x 2000 matrix of
leaf Hamming distances (a 100-tree forest of depth 5, the clustering's
defaults), k = 8, both methods: the native kernel (through the binding the
clustering calls, on every core) against a plain numpy transcription of the
same steps and scikit-learn-extra's KMedoids (metric="precomputed", its
defaults otherwise), the estimator whose medoids the kernel reproduces.

Prints each time, the ratios to the kernel's and whether the medoids and
labels are the same. The numpy steps sum in another order, so on a tie of
costs they may settle elsewhere; KMedoids must agree exactly. Each figure
is the best of a few runs on a machine shared with other work."""
import warnings

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances
from sklearn_extra.cluster import KMedoids

from quorvel.testsuite.diagnose.residual_cluster import _kmedoids
from _timing import best_of
from _size import size

M, K, MAX_ITER = size(2000, 200), 8, 300


def leaf_distances(m, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(m, 10))
    response = np.abs(X[:, 0] * 2 + np.sin(3 * X[:, 1]) + 0.3 * rng.normal(size=m))
    forest = RandomForestRegressor(n_estimators=100, max_depth=5, random_state=0).fit(X, response)
    leaves = forest.apply(X)
    return pairwise_distances(leaves, metric="hamming")


def numpy_alternate(D, medoids):
    for _ in range(MAX_ITER):
        old = medoids.copy()
        labels = np.argmin(D[medoids], axis=0)
        for c in range(len(medoids)):
            members = np.flatnonzero(labels == c)
            if len(members) == 0:
                continue
            cost = D[np.ix_(members, members)].sum(axis=0)
            current = cost[np.argmax(members == medoids[c])]
            if cost.min() < current:
                medoids[c] = members[np.argmin(cost)]
        if np.array_equal(old, medoids):
            break
    return medoids


def numpy_pam(D, medoids):
    for _ in range(MAX_ITER):
        nearest = np.sort(D[medoids], axis=0)
        first, second = nearest[0], nearest[1]
        others = np.setdiff1d(np.arange(len(D)), medoids)
        d1, d2 = first[others], second[others]
        from_h, to_h = D[np.ix_(others, others)], D[np.ix_(others, others)].T  # [h, j]: D[h][j], D[j][h]
        if_not = np.where(to_h < d1, to_h - d1, 0.0)
        if_of = np.where(from_h < d2, to_h - d1, d2 - d1)
        change = np.empty((len(others), len(medoids)))
        for p, i in enumerate(medoids):
            of = D[i, others] == d1
            own = np.where(D[others, i] < second[i], D[i, others], second[i])
            change[:, p] = np.where(of, if_of, if_not).sum(axis=1) + own
        h, p = np.unravel_index(np.argmin(change), change.shape)
        if not change[h, p] < 0:
            break
        medoids[p] = others[h]
    return medoids


def numpy_kmedoids(D, k, method):
    medoids = np.argpartition(D.sum(axis=1), k - 1)[:k]
    medoids = (numpy_pam if method == "pam" else numpy_alternate)(D, medoids.copy())
    return medoids, np.argmin(D[medoids], axis=0)


def library(D, k, method):
    fitted = KMedoids(n_clusters=k, method=method, metric="precomputed").fit(D)
    return fitted.medoid_indices_, fitted.labels_


def same(a, b):
    return "yes" if all(np.array_equal(x, y) for x, y in zip(a, b)) else "no"


def main():
    warnings.filterwarnings("ignore")
    D = leaf_distances(M)
    print(f"{M} x {M} leaf distances, k = {K}")
    print(f"{'method':>9} {'ours s':>8} {'numpy s':>8} {'kmedoids s':>10} {'numpy/ours':>10} "
          f"{'kmedoids/ours':>13} {'numpy same':>10} {'kmedoids same':>13}")
    for method in ("alternate", "pam"):
        ours_s, ours = best_of(lambda: _kmedoids(D, K, method), 3)
        numpy_s, plain = best_of(lambda: numpy_kmedoids(D, K, method), 1)
        library_s, reference = best_of(lambda: library(D, K, method), 1)
        assert same(ours, reference) == "yes", method
        print(f"{method:>9} {ours_s:8.3f} {numpy_s:8.3f} {library_s:10.3f} {numpy_s / ours_s:10.1f} "
              f"{library_s / ours_s:13.1f} {same(ours, plain):>10} {same(ours, reference):>13}")


if __name__ == "__main__":
    main()
