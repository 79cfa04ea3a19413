"""Accumulated local effects: the engine (native statistics over one value
array per call) against the plain pandas transcription of its steps in
tests/python/quorvel/testsuite/explain/ale_engine/ale_reference.py, and
scikit-learn's partial_dependence (brute, with as many grid points; the
pinned release takes no grid values of its own) on the same model and rows. Three cases: a continuous feature on 10^6 x 20 rows, a
categorical feature with 30 categories beside 20 numeric columns on 10^5
rows, two features at grid 40 on 10^6 rows; each with a cheap numpy
predictor and with a fitted booster. One run each, reported as ratios; the
engine must agree with the reference to rounding."""
import importlib.util
import pathlib
import time

import numpy as np
import pandas as pd
import xgboost as xgb
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.inspection import partial_dependence

from quorvel.testsuite.explain.ale_engine import ale

from _size import size

ROOT = pathlib.Path(__file__).resolve().parents[1]
spec = importlib.util.spec_from_file_location(
    "ale_reference", ROOT / "tests/python/quorvel/testsuite/explain/ale_engine/ale_reference.py")
reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reference)


class Linearish(RegressorMixin, BaseEstimator):
    """A cheap predictor: a fixed nonlinear formula over the columns."""

    def fit(self, X, y=None):
        self.n_features_in_ = X.shape[1]
        self.weights_ = np.linspace(-1, 1, X.shape[1])
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return X @ self.weights_ + np.sin(X[:, 0]) * X[:, 1]


def booster(X, y):
    model = xgb.XGBRegressor(n_estimators=50, max_depth=4, n_jobs=1, tree_method="hist")
    return model.fit(X, y)


def in_double(model):
    """The model's predictions as doubles (the booster gives float32), so the
    engine and the reference difference the same numbers."""
    return lambda v: np.asarray(model.predict(v), dtype=float)


def warm_up():
    """First calls import scipy.stats and the engine's modules: not timed."""
    X = pd.DataFrame({"a": np.arange(50.0), "b": np.arange(50.0) % 7})
    ale(X, lambda v: v[:, 0] * v[:, 1], ["a"], feature_type="numerical")
    ale(X, lambda v: v[:, 0] * v[:, 1], ["a", "b"], grid_size=3)


def timed(f):
    t0 = time.perf_counter()
    out = f()
    return time.perf_counter() - t0, out


def one_d(n=size(1_000_000, 2_000), p=20):
    rng = np.random.RandomState(0)
    X = pd.DataFrame(rng.normal(size=(n, p)), columns=[f"x{i}" for i in range(p)])
    y = X.to_numpy() @ np.linspace(1, 0, p) + rng.normal(size=n)
    for label, model in [("numpy", Linearish().fit(X)), ("booster", booster(X.iloc[:100_000], y[:100_000]))]:
        t_engine, got = timed(lambda: ale(X, in_double(model), ["x0"], feature_type="numerical", grid_size=20))
        t_ref, want = timed(lambda: reference.continuous(X, in_double(model), "x0", grid_size=20))
        np.testing.assert_allclose(got.to_numpy(dtype=float), want.to_numpy(dtype=float), rtol=1e-8, atol=1e-10)
        grid = got.index.to_numpy()
        t_pd, _ = timed(lambda: partial_dependence(model, X, ["x0"], method="brute", grid_resolution=len(grid)))
        print(f"1-D continuous {n}x{p} {label}: engine {t_engine:.2f}s, pandas {t_ref:.2f}s "
              f"({t_ref / t_engine:.1f}x), partial_dependence {t_pd:.2f}s ({t_pd / t_engine:.1f}x)")


def categorical(n=size(100_000, 2_000), p=20, k=size(30, 6)):
    rng = np.random.RandomState(1)
    cats = np.array([f"c{i:02d}" for i in range(k)])
    g = rng.choice(cats, n)
    level = pd.Series(g).map({c: i for i, c in enumerate(cats)}).to_numpy()
    X = pd.DataFrame(rng.normal(size=(n, p)) + level[:, None] * 0.1, columns=[f"x{i}" for i in range(p)])
    X.insert(0, "g", g)
    dummies = [f"is_{c}" for c in cats]

    def encode(table):
        column = table.iloc[:, 0].astype(str).to_numpy()
        return pd.DataFrame((column[:, None] == cats[None, :]).astype(float), columns=dummies, index=table.index)

    predictors = [f"x{i}" for i in range(p)] + dummies
    coded = pd.concat([X.drop(columns="g"), encode(X[["g"]])], axis=1)[predictors]
    y = coded.to_numpy() @ rng.normal(size=len(predictors))
    for label, model in [("numpy", Linearish().fit(coded)), ("booster", booster(coded, y))]:
        t_engine, got = timed(lambda: ale(X, in_double(model), ["g"], encode_fun=encode, predictors=predictors))
        t_order, order = timed(lambda: reference.categorical_order(X.assign(g=X["g"].astype(str)), "g"))
        assert list(got.index) == order, "category order differs from the reference"
        print(f"categorical {n} rows, {k} categories, {p} columns {label}: engine {t_engine:.2f}s "
              f"(pandas category order alone {t_order:.2f}s, {t_order / t_engine:.1f}x)")


def two_d(n=size(1_000_000, 2_000), p=20, grid=size(40, 6)):
    rng = np.random.RandomState(2)
    X = pd.DataFrame(rng.normal(size=(n, p)), columns=[f"x{i}" for i in range(p)])
    X["x1"] = X["x0"] * 0.8 + rng.normal(0, 0.3, n)  # dependent: empty cells
    y = X["x0"] * X["x1"] + rng.normal(size=n)
    for label, model in [("numpy", Linearish().fit(X)), ("booster", booster(X.iloc[:100_000], y[:100_000]))]:
        t_engine, got = timed(lambda: ale(X, in_double(model), ["x0", "x1"], grid_size=grid))
        t_ref, want = timed(lambda: reference.second_order(X, in_double(model), ["x0", "x1"], grid_size=grid))
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-8, atol=1e-10)
        t_pd, _ = timed(lambda: partial_dependence(model, X.iloc[:20_000], ["x0", "x1"], method="brute",
                                                   grid_resolution=grid + 1))
        print(f"2-D grid {grid} {n}x{p} {label}: engine {t_engine:.2f}s, pandas {t_ref:.2f}s "
              f"({t_ref / t_engine:.1f}x), partial_dependence on {min(n, 20_000)} rows {t_pd:.2f}s "
              f"({t_pd / t_engine:.1f}x)")


if __name__ == "__main__":
    warm_up()
    one_d()
    categorical()
    two_d()
