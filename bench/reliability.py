"""The reliability test (split conformal prediction) on the issue's sizes:
a fitted XGBoost regressor (10^5 rows x 20 features, 80,000 train / 20,000
test), ReliabilityTest.run with its defaults (the test split divided 50/50
into calibration and evaluation rows), against the plain steps on the same
split: one predict, the same train_test_split divisions, the two
HistGradientBoosting quantile fits on the calibration residuals and numpy's
split-conformal quantile, bounds, coverage and width. Ours also builds its
record, its unreliable groups and its chart; it walks the quantile
regressors' trees natively for their predictions (the same doubles). The
per-sample widths and coverages of both are checked to be equal; the ratio
is reference time / ours (above 1: ours is faster).

    python bench/reliability.py [--threads N]

On a loaded machine pin the run and let the OpenMP pool of the quantile
fits sleep while it waits (it otherwise spins one thread per processor, and
a spinning pool on shared cores takes minutes for either side), e.g.
    OMP_WAIT_POLICY=PASSIVE OMP_NUM_THREADS=2 taskset -c 0,1 python bench/reliability.py --threads 2
"""
import sys

import numpy as np
from _data import boosted_regression, data_set
from _timing import best_of
from _size import size

ROWS, FEATURES, TRAIN = size(100_000, 2_000), 20, size(80_000, 1_600)


def fitted(threads):
    """The data set and a fitted XGBoost regressor."""
    from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor

    ds = data_set(*boosted_regression(ROWS, FEATURES), prefix="X")
    ds.set_train_idx(np.arange(TRAIN))
    ds.set_test_idx(np.arange(TRAIN, ROWS))
    Xtr, ytr, _ = ds.get_X_y_data("train")
    model = QvXGBRegressor(max_depth=4, n_estimators=200, n_jobs=threads, name="XGB-4")
    model.fit(Xtr, np.ravel(ytr))
    return ds, model


def plain_steps(model, X, y, alpha=0.1, max_depth=5, seed=0):
    """Split conformal prediction as a user writes it with scikit-learn and numpy."""
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.model_selection import train_test_split

    y = np.ravel(y)
    prediction = np.ravel(model.predict(X))
    cal, ev = train_test_split(np.arange(len(y)), test_size=0.5, random_state=seed)
    residual = y[cal] - prediction[cal]
    fit_X, val_X, fit_r, val_r = train_test_split(X[cal], residual, test_size=0.5, random_state=seed)
    low = HistGradientBoostingRegressor(loss="quantile", quantile=alpha / 2, max_depth=max_depth,
                                        random_state=seed).fit(fit_X, fit_r)
    high = HistGradientBoostingRegressor(loss="quantile", quantile=1 - alpha / 2, max_depth=max_depth,
                                         random_state=seed).fit(fit_X, fit_r)
    scores = np.maximum(low.predict(val_X) - val_r, val_r - high.predict(val_X))
    m = len(val_r)
    q = np.quantile(scores, min(1.0, (1 - alpha) * (m + 1) / m))
    lower = prediction[ev] + low.predict(X[ev]) - q
    upper = prediction[ev] + high.predict(X[ev]) + q
    covered = (upper >= y[ev]) & (lower <= y[ev])
    return np.abs(upper - lower), covered


def main():
    threads = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 0
    from quorvel.testsuite.diagnose.reliability import ReliabilityTest

    ds, model = fitted(threads or None)
    X, y, _ = ds.get_X_y_data("test")
    t_ours, res = best_of(lambda: ReliabilityTest(ds, model).run(), size(3, 1))
    t_ref, (width, covered) = best_of(lambda: plain_steps(model, X, y), size(3, 1))
    interval = res.value["interval"]
    assert np.array_equal(np.asarray(interval["Width"]), width)
    assert np.array_equal(np.asarray(interval["Coverage"]), covered)
    print(f"{'rows':>7} {'ours s':>8} {'plain s':>8} {'plain/ours':>11}")
    print(f"{len(y):>7} {t_ours:>8.3f} {t_ref:>8.3f} {t_ref / t_ours:>11.2f}")


if __name__ == "__main__":
    main()
