"""Residual clustering of the "test" split (a fifth of the rows) of a linear
model on 20 features, with the run's defaults, at 10^4 and 10^5 rows (10^6
with --big), against the plain steps on the same rows:

- "ltc" (the default): ours end to end against scikit-learn's
  GradientBoostingRegressor fitted on the absolute residuals, its staged
  predictions weighted by stage and KMeans on them, one call after another;
- "rf": ours on every core, ours with its forest on one core (joblib's
  n_jobs=1), and the plain steps, which are also how the run went before:
  the forest at the library's n_jobs, scikit-learn's Hamming
  pairwise_distances from every row to the 2000 sampled rows, KMedoids
  fitted on the sample and predicting from the whole matrix.

--big adds 10^6 rows for "rf" alone, ours only (the plain steps' 200,000 x
2000 matrix alone is 3.2 GB; the "ltc" booster fit takes many minutes).
Each figure is one run, on a machine shared with other work."""
import argparse
import time
import warnings

import joblib
import numpy as np
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.metrics import pairwise_distances
from sklearn_extra.cluster import KMedoids

from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.testsuite.diagnose.residual_cluster import ResidualClusterTest

from _data import data_set, linear_sine_regression
from _size import size

warnings.filterwarnings("ignore")


def setup(n, p=20, seed=0):
    X, y = linear_sine_regression(n, p, seed)
    ds = data_set(X, y, prefix="x")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    model = QvSKLearnRegressor(LinearRegression()).fit(X, y)
    return ds, model


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def test_rows(ds, model):
    X, y = ds.get_X_y_data(dataset="test")[:2]
    X = np.asarray(X, dtype=float)
    return X, np.abs(np.ravel(y) - np.ravel(model.predict(X)))


def plain_ltc(X, response):
    booster = GradientBoostingRegressor(n_estimators=100, learning_rate=0.05, max_depth=5, random_state=0)
    booster.fit(X, response)
    traj = np.vstack(list(booster.staged_predict(X))).T
    w = np.linspace(1.0, 2.0, traj.shape[1])
    traj = traj * (w / (np.linalg.norm(w) + 1e-12))
    return KMeans(n_clusters=10, random_state=0).fit(traj).predict(traj)


def plain_rf(X, response, sample_size=2000):
    forest = RandomForestRegressor(n_estimators=100, max_depth=5, random_state=0).fit(X, response)
    n = len(X)
    subidx = np.random.RandomState(0).choice(n, sample_size, replace=False) if n > sample_size else np.arange(n)
    leaves = forest.apply(X)
    proximity = pairwise_distances(leaves, leaves[subidx], metric="hamming")
    kmedoids = KMedoids(n_clusters=10, method="pam", metric="precomputed", random_state=0).fit(proximity[subidx])
    return kmedoids.predict(proximity)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", action="store_true", help="also 10^6 rows, \"rf\" only")
    sizes = size([10_000, 100_000] + ([1_000_000] if parser.parse_args().big else []), [1_000])
    print(f"{'rows':>9} {'method':>6} {'ours s':>8} {'one core s':>10} {'plain s':>8} {'plain/ours':>10}")
    for n in sizes:
        ds, model = setup(n)
        X, response = test_rows(ds, model)
        if n > 100_000:
            ours, _ = timed(lambda: ResidualClusterTest(ds, model).run(cluster_method="rf"))
            print(f"{n:>9} {'rf':>6} {ours:8.2f} {'-':>10} {'-':>8} {'-':>10}")
            continue
        ours, found = timed(lambda: ResidualClusterTest(ds, model).run())
        plain, labels = timed(lambda: plain_ltc(X, response))
        assert np.array_equal(found.value["cluster_labels"], labels)
        print(f"{n:>9} {'ltc':>6} {ours:8.2f} {'-':>10} {plain:8.2f} {plain / ours:10.2f}")
        ours, found = timed(lambda: ResidualClusterTest(ds, model).run(cluster_method="rf"))
        with joblib.parallel_config(n_jobs=1):
            one, _ = timed(lambda: ResidualClusterTest(ds, model).run(cluster_method="rf"))
        plain, labels = timed(lambda: plain_rf(X, response))
        assert np.array_equal(found.value["cluster_labels"], labels)
        print(f"{n:>9} {'rf':>6} {ours:8.2f} {one:10.2f} {plain:8.2f} {plain / ours:10.2f}")


if __name__ == "__main__":
    main()
