"""The conformal statics of ReliabilityTest: quantile levels checked
against an independent recomputation, set rules, coverage on synthetic
data, the charts, and the model bases that call them."""
import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split

from quorvel.testsuite.diagnose.reliability import ReliabilityTest


def heteroscedastic(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, 2))
    mean = np.sin(X[:, 0]) + 0.5 * X[:, 1]
    return X, mean + (0.1 + 0.6 * np.abs(X[:, 0])) * rng.normal(size=n), mean


def test_classifier_threshold_is_the_plain_interpolated_quantile():
    # scores 0.1 ... 0.9 at level 0.9: position 3.6, between 0.4 and 0.9
    scores = np.array([0.4, 0.1, 0.9, 0.3, 0.2])
    assert ReliabilityTest._run_classifier(np.zeros(5), scores, alpha=0.1) == pytest.approx(0.7)
    # labels 1: the score is one minus the probability; a column target is flattened
    assert ReliabilityTest._run_classifier(np.ones((5, 1)), 1 - scores) == pytest.approx(0.7)


@pytest.mark.parametrize("n, level", [(200, 0.9 * 101 / 100), (18, 1.0), (8, 1.0), (5, 1.0)])
def test_regression_calibration_value_at_the_finite_sample_level(n, level):
    X, y, mean = heteroscedastic(n, 1)
    model_qr, qval = ReliabilityTest._run_regressor(X, y, mean, alpha=0.1, max_depth=3, random_state=3)

    assert list(model_qr) == ["low", "high"]
    assert [list(e) for e in model_qr.values()] == [["quantile", "sign", "model"]] * 2
    assert (model_qr["low"]["quantile"], model_qr["low"]["sign"]) == (pytest.approx(0.05), -1)
    assert (model_qr["high"]["quantile"], model_qr["high"]["sign"]) == (pytest.approx(0.95), 1)
    for entry in model_qr.values():
        reg = entry["model"]
        assert isinstance(reg, HistGradientBoostingRegressor)
        assert (reg.loss, reg.quantile, reg.max_depth, reg.random_state) == ("quantile", entry["quantile"], 3, 3)

    # recompute the calibration half and its conformity scores independently
    _, cal_X, _, cal_r = train_test_split(X, y - mean, test_size=0.5, random_state=3)
    assert len(cal_r) == n - n // 2
    low, high = (e["model"].predict(cal_X) for e in model_qr.values())
    scores = np.maximum(low - cal_r, cal_r - high)
    assert qval == pytest.approx(np.quantile(scores, level))
    if level == 1.0:
        assert qval == pytest.approx(scores.max())


def test_quantile_regressors_learn_from_the_first_half_only():
    X, y, mean = heteroscedastic(40, 2)
    model_qr, _ = ReliabilityTest._run_regressor(X, y, mean, random_state=0)
    fit_X, _, fit_r, _ = train_test_split(X, y - mean, test_size=0.5, random_state=0)
    alone = HistGradientBoostingRegressor(loss="quantile", quantile=0.05, max_depth=5, random_state=0)
    np.testing.assert_array_equal(model_qr["low"]["model"].predict(X), alone.fit(fit_X, fit_r).predict(X))


class Constant:
    def __init__(self, value):
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


@pytest.mark.parametrize("fitted_on", ["array", "frame", "categorical"])
def test_quantile_predictions_are_the_models_own_to_the_bit(fitted_on):
    # the calibration's regressors are walked natively on float arrays; a
    # model fitted on a frame or with categorical splits goes through predict
    import pandas as pd

    rng = np.random.default_rng(4)
    X = rng.normal(size=(3000, 5))
    X[::11, 1] = np.nan
    r = X[:, 0] + rng.normal(size=3000)
    fit_X = pd.DataFrame(X, columns=list("abcde")) if fitted_on == "frame" else X
    if fitted_on == "categorical":
        X[:, 4] = rng.integers(0, 4, size=3000)
    kw = {"categorical_features": [4]} if fitted_on == "categorical" else {}
    record = {name: {"model": HistGradientBoostingRegressor(loss="quantile", quantile=q, max_depth=3, max_iter=30,
                                                            random_state=0, **kw).fit(fit_X, r)}
              for name, q in (("low", 0.05), ("high", 0.95))}
    new = rng.normal(size=(2500, 5))
    new[::7, 1], new[::13, 2], new[::17, 3] = np.nan, np.inf, -np.inf
    if fitted_on == "categorical":
        new[:, 4] = rng.integers(0, 4, size=2500)
    given = pd.DataFrame(new, columns=list("abcde")) if fitted_on == "frame" else new
    for got, entry in zip(ReliabilityTest.predict_interval_regressor(record, given), record.values()):
        np.testing.assert_array_equal(got, entry["model"].predict(given))


@pytest.mark.parametrize("loss", ["squared_error", "absolute_error", "quantile", "poisson", "gamma"])
def test_interval_regressor_predicts_as_the_model_for_every_loss(loss):
    # poisson and gamma predict exp of the trees' raw score: the walk must
    # not hand back the raw (log-scale) score
    rng = np.random.default_rng(5)
    X = rng.normal(size=(600, 3))
    y = np.exp(1.5 * X[:, 0] + 0.5 * rng.normal(size=600))
    kw = {"quantile": 0.9} if loss == "quantile" else {}
    model = HistGradientBoostingRegressor(loss=loss, max_depth=3, max_iter=40, random_state=0, **kw).fit(X, y)
    new = rng.normal(size=(300, 3))
    (got,) = ReliabilityTest.predict_interval_regressor({"only": {"model": model}}, new)
    np.testing.assert_array_equal(got, model.predict(new))


def test_a_regressor_whose_trees_are_not_where_the_walk_reads_them_goes_through_its_predict():
    # a scikit-learn that keeps the fitted trees elsewhere costs speed only:
    # the model's own predict gives the values
    rng = np.random.default_rng(6)
    X = rng.normal(size=(400, 3))
    model = HistGradientBoostingRegressor(loss="quantile", quantile=0.9, max_depth=3, max_iter=20,
                                          random_state=0).fit(X, X[:, 0] + rng.normal(size=400))
    new = rng.normal(size=(50, 3))
    expected = model.predict(new)
    del model._baseline_prediction
    model.predict = lambda X: expected + 0.0
    (got,) = ReliabilityTest.predict_interval_regressor({"only": {"model": model}}, new)
    np.testing.assert_array_equal(got, expected)


def test_eval_regressor_bounds_coverage_and_width():
    model_qr = {"low": {"quantile": 0.05, "sign": -1, "model": Constant(-1.0)},
                "high": {"quantile": 0.95, "sign": 1, "model": Constant(2.0)}}
    X = np.zeros((4, 1))
    y = np.array([[0.0], [-1.5], [3.0], [4.0]])
    prediction = np.array([[1.0], [1.0], [1.0], [1.0]])
    low, high, covered, width = ReliabilityTest._eval_regressor(model_qr, 0.5, X, y, prediction)
    np.testing.assert_allclose(low, [-0.5] * 4)
    np.testing.assert_allclose(high, [3.5] * 4)
    assert covered.tolist() == [True, False, True, False]
    np.testing.assert_allclose(width, [4.0] * 4)
    # a response on a bound is covered; a flat prediction gives the same bounds
    low2, _, covered2, _ = ReliabilityTest._eval_regressor(model_qr, 0.5, X, np.full(4, -0.5), np.ones(4))
    np.testing.assert_array_equal(low2, low)
    assert covered2.all()
    # a negative calibration value large enough crosses the band: nothing covered, width still positive
    low3, high3, covered3, width3 = ReliabilityTest._eval_regressor(model_qr, -2.0, X, np.ones(4), np.ones(4))
    assert (low3 > high3).all() and not covered3.any()
    np.testing.assert_allclose(width3, [1.0] * 4)


@pytest.mark.parametrize("p, threshold, sets", [
    ([0.5], 0.4, [set()]),
    ([0.5], 0.5, [{0, 1}]),
    ([0.3], 0.7, [{0, 1}]),
    ([0.2, 0.9, 0.6], 0.3, [{0}, {1}, set()]),
    ([0.25, 0.75], 0.25, [{0}, {1}]),  # a score equal to the threshold keeps its class
])
def test_prediction_sets(p, threshold, sets):
    got = ReliabilityTest.predict_interval_classifier(threshold, np.array(p))
    assert got == sets and all(type(s) is set for s in got)


def test_eval_classifier_coverage_and_width():
    p = np.array([0.2, 0.9, 0.5, 0.5, 0.1])
    y = np.array([[0], [0], [1], [0], [1]])
    sets, covered, width = ReliabilityTest._eval_classifier(0.45, y, p)
    assert sets == [{0}, {1}, set(), set(), {0}]
    assert covered.tolist() == [True, False, False, False, False]
    assert width.tolist() == [1, 1, 0, 0, 1]
    sets, covered, width = ReliabilityTest._eval_classifier(0.6, y, p)
    assert sets[2] == {0, 1} and covered[2] and width[2] == 2


@pytest.mark.parametrize("label", [2, -1])
def test_eval_classifier_refuses_labels_other_than_0_and_1(label):
    with pytest.raises(IndexError, match="must be 0 or 1"):
        ReliabilityTest._eval_classifier(0.5, np.array([0, label]), np.array([0.2, 0.4]))


def test_regression_coverage_on_fresh_data():
    X, y, mean = heteroscedastic(20_000, 5)
    model_qr, qval = ReliabilityTest._run_regressor(X, y, mean, alpha=0.1, max_depth=3)
    X2, y2, mean2 = heteroscedastic(20_000, 6)
    _, _, covered, width = ReliabilityTest._eval_regressor(model_qr, qval, X2, y2, mean2)
    assert abs(covered.mean() - 0.9) < 0.02
    # the band follows the noise: rows with |x0| > 1.5 get wider intervals than |x0| < 0.5
    assert width[np.abs(X2[:, 0]) > 1.5].mean() > 2 * width[np.abs(X2[:, 0]) < 0.5].mean()


def test_classification_coverage_on_fresh_data():
    rng = np.random.default_rng(8)
    p = rng.uniform(size=40_000)
    y = (rng.uniform(size=40_000) < p).astype(int)
    threshold = ReliabilityTest._run_classifier(y[:20_000], p[:20_000], alpha=0.1)
    _, covered, _ = ReliabilityTest._eval_classifier(threshold, y[20_000:], p[20_000:])
    assert abs(covered.mean() - 0.9) < 0.02


def series_names(document):
    return [s.get("name") for s in document["series"]]


def test_interval_chart():
    y = np.array([[3.0], [1.0], [2.0]])
    doc = ReliabilityTest._visualize_prediction_interval(y, np.array([2.5, 1.5, 2.0]), np.zeros(3), np.full(3, 4.0))
    assert series_names(doc) == ["Pred", "Low", "High"]
    pred = doc["series"][0]["data"]
    assert [point[0] for point in pred] == [1.0, 2.0, 3.0] and [point[1] for point in pred] == [1.5, 2.0, 2.5]
    assert (doc["xAxis"][0]["name"], doc["yAxis"][0]["name"]) == ("Actual Response", "Prediction Values")


def test_interval_chart_lines_keep_the_samples_the_scatter_sampler_keeps():
    from vistrel.plot.charts import scatterplot

    rng = np.random.default_rng(2)
    n = 2000
    y, pred = rng.normal(size=n), rng.normal(size=n)
    doc = ReliabilityTest._visualize_prediction_interval(y, pred, pred - 1, pred + 2)
    # the rows scatterplot's default sampling keeps of n points, as row numbers
    points = scatterplot(np.arange(n), np.zeros(n), sampling=True).render()["series"][0]["data"]
    kept = [point["value"][0] for point in points]
    order = np.argsort(y)[np.asarray(kept, dtype=int)]
    assert 100 <= len(kept) <= 500
    for series, values in zip(doc["series"], (pred, pred - 1, pred + 2)):
        np.testing.assert_array_equal(np.array(series["data"]), np.column_stack([y[order], values[order]]))
    assert np.all(np.diff(y[order]) >= 0)


def test_set_chart_labels_and_refusal():
    rng = np.random.default_rng(1)
    p = rng.uniform(size=60)
    y = (p > 0.5).astype(int)
    sets = ReliabilityTest.predict_interval_classifier(0.3, p)
    doc = ReliabilityTest._visualize_prediction_set(y.reshape(-1, 1), p, sets)
    names = series_names(doc)
    assert names[0] == "Calib Curve"
    assert set(names[1:]) <= {"Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}"}
    assert {"Pred Set: {0}", "Pred Set: {1}", "Pred Set: {}"} <= set(names[1:])
    with pytest.raises(KeyError):
        ReliabilityTest._visualize_prediction_set(y, p, sets[:-1] + [{0, 2}])


def test_the_calibration_curve_asks_for_ten_equal_width_bins_by_name(monkeypatch):
    # scikit-learn's default binning of calibration_curve is due to change
    # (and warns meanwhile): the curve names its binning
    import warnings

    import sklearn.calibration

    real, calls = sklearn.calibration.calibration_curve, []

    def recording(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(sklearn.calibration, "calibration_curve", recording)
    rng = np.random.default_rng(2)
    p = rng.uniform(size=80) ** 2  # skewed: quantile bins would sit elsewhere
    y = (rng.uniform(size=80) < p).astype(int)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        doc = ReliabilityTest._visualize_prediction_set(y.reshape(-1, 1), p,
                                                        ReliabilityTest.predict_interval_classifier(0.3, p))
    assert calls == [{"n_bins": 10, "strategy": "uniform"}]
    edges = np.linspace(0, 1, 11)
    bins = np.clip(np.digitize(p, edges[1:-1]), 0, 9)
    means = sorted(p[bins == b].mean() for b in np.unique(bins))
    xs = [point[0] if isinstance(point, (list, tuple)) else point for point in doc["series"][0]["data"]]
    np.testing.assert_allclose(sorted(xs), means)


# ---- the model bases reach the statics when called ----

def test_regressor_base_intervals(make_rows, fit_model):
    ds = make_rows(200, test_rows=100)
    model = fit_model(ds)
    X, y, _ = ds.get_X_y_data("train")
    model.calibrate_interval(X, y, alpha=0.2, max_depth=3)
    expect_qr, expect_q = ReliabilityTest._run_regressor(X, y, model.predict(X), alpha=0.2, max_depth=3)
    assert model.calibration_qval_ == pytest.approx(expect_q)
    Xt, yt, _ = ds.get_X_y_data("test")
    bands = model.predict_interval(Xt)
    low, high, _, _ = ReliabilityTest._eval_regressor(expect_qr, expect_q, Xt, yt, model.predict(Xt))
    np.testing.assert_allclose(bands, np.column_stack([low, high]))


def test_classifier_base_sets(make_rows, fit_model):
    ds = make_rows(200, kind="classification", test_rows=100)
    model = fit_model(ds)
    X, y, _ = ds.get_X_y_data("train")
    model.calibrate_interval(X, y, alpha=0.2)
    Xt, _, _ = ds.get_X_y_data("test")
    p = model.predict_proba(Xt)[:, 1]
    assert model.quantile_ == pytest.approx(ReliabilityTest._run_classifier(y, model.predict_proba(X)[:, 1], 0.2))
    assert list(model.predict_interval(Xt)) == ReliabilityTest.predict_interval_classifier(model.quantile_, p)
