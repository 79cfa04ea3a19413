"""The weakness region's scorers on 2 * 10^4 rows x 20 features with the
default mutual-information settings (5 folds x 200 trees, leaves of 10):

- path sums: the native kernel (leaf ids from each fold forest's apply,
  root-to-node cumulative gains gathered per row, threaded over trees)
  against scikit-learn's decision_path with scipy's sparse product per
  tree, on the same fitted forests; one run each, as a ratio;
- beside it the whole "carf" weakness-region run on the same rows, timed
  per stage (the same steps the run takes, one after another), then the
  run itself end to end."""
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import KFold

from quorvel.testsuite.utils.amif import rf_mi
from quorvel.testsuite.utils.amif.carf import CARF
from quorvel.testsuite.utils.amif.utils import quantile_bins

from _size import size


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def table(n=size(20_000, 500), p=20, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + rng.normal(scale=0.5, size=n)
    return X, y


def fold_forests(X, y, n_estimators=size(200, 10), min_samples_leaf=10, n_splits=5, seed=0):
    out = []
    for train, hold in KFold(n_splits, shuffle=True, random_state=seed).split(X):
        forest = RandomForestRegressor(n_estimators=n_estimators, min_samples_leaf=min_samples_leaf,
                                       random_state=seed, n_jobs=-1).fit(X[train], y[train])
        out.append((forest, hold))
    return out


def reference_paths(forests, X):
    points = np.zeros(len(X))
    for forest, hold in forests:
        for est in forest.estimators_:
            gain, _ = rf_mi._node_gains(est)
            points[hold] += est.decision_path(X[hold]) @ gain
    return points


def native_paths(forests, X):
    points = np.zeros(len(X))
    for forest, hold in forests:
        points[hold] += rf_mi._forest_path_sums(forest, X[hold])[0]
    return points


def stages(X, y):
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    t_fit, carf = timed(lambda: CARF(n_estimators=size(120, 10)).fit(frame))
    t_score, geom = timed(lambda: carf.score_dataframe(frame))
    t_mi, (mi, _) = timed(lambda: rf_mi.RFMIRegressor(n_estimators=size(200, 10)).fit_scores(X, y))
    t_bins, _ = timed(lambda: (quantile_bins(geom, 10), quantile_bins(mi, 10)))
    print(f"stages: carf fit {t_fit:.2f} s ({len(carf.metric_history)} rounds), carf score {t_score:.2f} s, "
          f"mi scores {t_mi:.2f} s, bins {t_bins:.4f} s")


def whole_run(X, y):
    from quorvel.data.base import DataSetBase
    from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
    from quorvel.testsuite.diagnose.weakness_region import WeaknessRegion

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])]).assign(y=y)
    ds = Data(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3)
    Xt, yt, _ = ds.get_X_y_data(dataset="train")
    model = QvSKLearnRegressor(LinearRegression()).fit(Xt, np.ravel(yt))
    t_run, _ = timed(lambda: WeaknessRegion(ds, model).run(geometry_method="carf"))
    print(f"whole carf run (defaults, charts and table included): {t_run:.2f} s")


def main():
    X, y = table()
    print(f"rows {X.shape[0]}, features {X.shape[1]}, 5 folds x {size(200, 10)} trees")
    t_fit, forests = timed(lambda: fold_forests(X, y))
    print(f"fold forests fitted once for both: {t_fit:.2f} s")
    t_ref, ref = timed(lambda: reference_paths(forests, X))
    t_native, native = timed(lambda: native_paths(forests, X))
    assert np.allclose(native, ref, rtol=1e-10, atol=1e-8)
    print(f"path sums: decision_path x gain {t_ref:.2f} s, native {t_native:.2f} s, "
          f"ratio {t_ref / t_native:.1f}")
    stages(X, y)
    whole_run(X, y)


if __name__ == "__main__":
    main()
