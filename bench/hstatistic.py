"""H statistic of every pair of the CaliforniaHousing features (5000 test
rows, 8 features, grid 10) for a QvXGBRegressor (max_depth 4, 200 trees):
HStatistics, whose pair dependences are batched response calls over
stacked rows, against the plain loop of one scikit-learn
partial_dependence per feature and per pair on the same rows. One run
each, reported as a ratio and the largest difference of the tables. The
booster predicts in float32 and the routine averages in float32, while the
batched pairs average in float64: the tables differ at float32 rounding."""
import time

import numpy as np
from sklearn.inspection import partial_dependence

from quorvel.data.base import DataSetBase
from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor
from quorvel.testsuite.explain.hstatistic import HStatistics

from _size import size

SAMPLE_SIZE = size(5000, 200)
GRID = size(10, 4)
# The booster's threads: large batched calls are where it can use them,
# while the plain loop's calls of one grid cell each (5000 rows) gain little.
THREADS = 2


class Data(DataSetBase):
    def _preprocess_data(self):
        pass


def plain_hstatistic(model, X, features):
    """One partial_dependence call per feature and per pair."""
    mu = np.mean(model.predict(X))
    single = [partial_dependence(model, X, [k], grid_resolution=GRID, percentiles=(0, 1), method="brute",
                                 kind="average")["average"][0] - mu for k in range(len(features))]
    n = len(features)
    table = np.full((n, n), np.nan)
    for i in range(n):
        for j in range(i + 1, n):
            joint = partial_dependence(model, X, [i, j], grid_resolution=GRID, percentiles=(0, 1), method="brute",
                                       kind="average")["average"][0] - mu
            residual = joint - single[i].reshape(-1, 1) - single[j].reshape(1, -1)
            table[i, j] = table[j, i] = np.sum(residual ** 2) / np.sum(joint ** 2)
    return table


def main():
    ds = Data(name="CaliforniaHousing")
    ds.load("CaliforniaHousing")
    ds.set_random_split(test_ratio=0.4)
    X, y, _ = ds.get_X_y_data("train")
    model = QvXGBRegressor(max_depth=4, n_estimators=200, n_jobs=THREADS)
    model.fit(X, np.ravel(y))
    Xt = ds.get_X_y_data("test")[0]
    rows = Xt[np.random.RandomState(0).choice(len(Xt), SAMPLE_SIZE, replace=False)]

    t0 = time.perf_counter()
    result = HStatistics(ds, model).run(sample_size=SAMPLE_SIZE, grid_resolution=GRID)
    t_batched = time.perf_counter() - t0
    t0 = time.perf_counter()
    plain = plain_hstatistic(model, rows, ds.feature_names)
    t_plain = time.perf_counter() - t0
    difference = np.nanmax(np.abs(result.table.to_numpy() - plain))

    print(f"{len(ds.feature_names)} features, {SAMPLE_SIZE} rows, grid {GRID}, {THREADS} booster threads")
    print(f"{'batched s':>10} {'plain s':>10} {'plain/batched':>14} {'max |diff|':>11}")
    print(f"{t_batched:>10.2f} {t_plain:>10.2f} {t_plain / t_batched:>14.1f} {difference:>11.2e}")


if __name__ == "__main__":
    main()
