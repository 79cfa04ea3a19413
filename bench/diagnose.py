"""The robustness test (10 repeats, 3 noise levels, normal noise on every
feature) and the reliability test (split conformal intervals) on 2 x 10^5
regression rows of 20 features, run through the test classes, against the
same steps written as plain numpy and scikit-learn calls. Both produce the
same numbers (checked); the ratio is what the test's glue costs. The
reference draws no chart, so the chart is also timed on its own and the
last column is the ratio without it. Each side is the best of two runs."""
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_squared_error
from sklearn.model_selection import train_test_split

from quorvel.data.base import DataSetBase
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.testsuite.diagnose.reliability import ReliabilityTest
from quorvel.testsuite.diagnose.robustness import RobustnessTest

from _size import size

N, P = size(200_000, 500), 20
LEVELS, REPEATS = (0.1, 0.2, 0.3), 10


class Data(DataSetBase):
    def _preprocess_data(self):
        pass


def timed(fn, repeat=size(2, 1)):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def report(name, t_test, t_ref, t_chart):
    print(f"{name:>12} {t_test:>8.2f} {t_ref:>12.2f} {t_test / t_ref:>15.2f} {t_chart:>8.2f} "
          f"{(t_test - t_chart) / t_ref:>17.2f}")


def make_case():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, P))
    y = X @ rng.normal(size=P) + (0.5 + np.abs(X[:, 0])) * rng.normal(size=N)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(P)])
    frame["y"] = y
    ds = Data(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    model = QvSKLearnRegressor(LinearRegression()).fit(X, y)
    return ds, model


# ---- the robustness steps in plain numpy ----

def robustness_reference(X, y, predict):
    prediction = predict(X)
    baseline = mean_squared_error(y, prediction)
    columns, value = [np.full(REPEATS, baseline)], {}
    for level in LEVELS:
        predictions = []
        for i in range(REPEATS):
            Xp = X.copy()
            for fidx in range(P):
                rng = np.random.default_rng(i)
                scale = np.nanstd(Xp[:, fidx], ddof=1)
                Xp[:, fidx] = Xp[:, fidx] + rng.normal(0, level * scale, (N, 1)).ravel()
            predictions.append(predict(Xp))
        stacked = np.array(predictions).T
        columns.append(np.array([mean_squared_error(y, stacked[:, i]) for i in range(REPEATS)]))
        order = np.argsort(np.abs(stacked - prediction[:, None]).mean(axis=1))[::-1]
        k = int(0.1 * N)
        value[level] = {"score": {f"Pred {i}": p for i, p in enumerate(stacked.T.tolist())},
                        "data_info": {"sample_idx1": order[:k].tolist(), "sample_idx2": order[k:].tolist()}}
    table = pd.DataFrame(np.vstack(columns).T, columns=[0.0, *LEVELS])
    return table, value


# ---- the reliability steps in plain numpy and scikit-learn ----

def reliability_reference(X, y, predict):
    prediction = predict(X)
    cal_idx, eval_idx = train_test_split(np.arange(N), test_size=0.5, random_state=0)
    Xc, rc = X[cal_idx], y[cal_idx] - prediction[cal_idx]
    fit_X, val_X, fit_r, val_r = train_test_split(Xc, rc, test_size=0.5, random_state=0)
    models = [HistGradientBoostingRegressor(loss="quantile", quantile=q, max_depth=5, random_state=0).fit(fit_X, fit_r)
              for q in (0.05, 0.95)]
    scores = np.maximum(models[0].predict(val_X) - val_r, val_r - models[1].predict(val_X))
    m = len(val_r)
    qval = np.quantile(scores, max(0, min(1, 0.9 * (m + 1) / m)))
    Xe, ye, pe = X[eval_idx], y[eval_idx], prediction[eval_idx]
    low = pe + models[0].predict(Xe) - qval
    high = pe + models[1].predict(Xe) + qval
    covered = (high - ye >= 0) & (low - ye <= 0)
    width = np.abs(high - low)
    order = np.argsort(width)[::-1]
    k = int(0.1 * len(width))
    record = {"X": Xe.tolist(), "y": ye.tolist(), "sample_idx": eval_idx.tolist(), "Prediction": pe.tolist(),
              "Coverage": covered.tolist(), "Width": width.tolist(),
              "sample_idx1": eval_idx[order[:k]].tolist(), "sample_idx2": eval_idx[order[k:]].tolist()}
    return pd.DataFrame({"Avg.Width": [width.mean()], "Avg.Coverage": [covered.mean()]}), record


def main():
    ds, model = make_case()
    X, y, _ = ds.get_X_y_data("main")
    y = y.ravel()
    print(f"{N} rows x {P} features; robustness: {REPEATS} repeats x {len(LEVELS)} levels; reliability: alpha 0.1")
    print(f"{'test':>12} {'test s':>8} {'reference s':>12} {'test/reference':>15} {'chart s':>8} "
          f"{'without chart':>17}")

    test = RobustnessTest(ds, model)
    t_test, res = timed(lambda: test.run(dataset="main", n_repeats=REPEATS, noise_levels=LEVELS, threshold=0.1))
    t_ref, (table, value) = timed(lambda: robustness_reference(X, y, model.predict))
    np.testing.assert_allclose(res.table.values, table.values, rtol=1e-12)
    np.testing.assert_array_equal(res.value[0.3]["data_info"]["sample_idx1"], value[0.3]["data_info"]["sample_idx1"])
    scores, levels = res.table.values.T.ravel(), np.repeat(res.table.columns.values, REPEATS)
    t_chart, _ = timed(lambda: RobustnessTest._visualize_robustness(scores=scores, noise_levels=levels, metric="MSE"))
    report("robustness", t_test, t_ref, t_chart)

    test = ReliabilityTest(ds, model)
    t_test, res = timed(lambda: test.run(train_dataset="main", test_dataset="main"))
    t_ref, (table, record) = timed(lambda: reliability_reference(X, y, model.predict))
    np.testing.assert_allclose(res.table.values, table.values, rtol=1e-12)
    np.testing.assert_array_equal(res.value["interval"]["sample_idx"], record["sample_idx"])
    interval = res.value["interval"]
    # the chart on three lines of the evaluated length, the target as the data set gives it
    pred = np.asarray(interval["Prediction"])
    half = np.asarray(interval["Width"]) / 2
    t_chart, _ = timed(lambda: ReliabilityTest._visualize_prediction_interval(
        y=np.asarray(interval["y"]), pred=pred, low=pred - half, high=pred + half))
    report("reliability", t_test, t_ref, t_chart)


if __name__ == "__main__":
    main()
