import numpy as np
import pandas as pd
import pytest


class Features:
    """The two facts the perturbation reads of a data set: active feature
    names and their types."""

    def __init__(self, names, types):
        self.feature_names = list(names)
        self.feature_types = list(types)


@pytest.fixture
def features():
    return Features


def data_set(frame, target, *, weights=None, split=None, categorical=(), name="toy"):
    """A data set on the data set core over `frame`: `target` as target,
    optionally `weights` as sample weight, `categorical` columns typed so, and
    a fixed split (`split` = the test rows) when given."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    ds = Data(name=name)
    ds.load_dataframe(frame)
    for column in categorical:
        ds.set_feature_type(column, "categorical")
    ds.set_target(target)
    if weights is not None:
        ds.set_sample_weight(weights)
    if split is not None:
        test = np.asarray(split)
        train = np.setdiff1d(np.arange(len(frame)), test)
        ds.set_train_idx(train)
        ds.set_test_idx(test)
    return ds


@pytest.fixture
def make_data():
    """make_data(n, kind="regression", weights=False, test_rows=None):
    features a, b (numerical) and c (categorical codes 0, 1, 2), target y;
    `test_rows` rows at the end form the test split (None: no split)."""

    def make(n, kind="regression", weights=False, test_rows=None, seed=0, name="toy"):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.gamma(2.0, size=n),
                              "c": rng.integers(0, 3, size=n).astype(float)})
        signal = 2 * frame.a - frame.b + 0.5 * frame.c
        if kind == "regression":
            frame["y"] = signal + (0.2 + 0.3 * np.abs(frame.a)) * rng.normal(size=n)
        else:
            frame["y"] = (signal + rng.logistic(size=n) > 0).astype(int)
        if weights:
            frame["w"] = rng.uniform(0.5, 2.0, size=n)
        split = None if test_rows is None else np.arange(n - test_rows, n)
        return data_set(frame, "y", weights="w" if weights else None, split=split, categorical=["c"], name=name)

    return make


@pytest.fixture
def fit_model():
    """A fitted linear model of the data set's task, trained on "main"."""
    from sklearn.linear_model import LinearRegression, LogisticRegression

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    def fit(ds, name=None):
        X, y, _ = ds.get_X_y_data("main")
        if ds.task_type == "Regression":
            model = QvSKLearnRegressor(LinearRegression(), name=name)
        else:
            model = QvSKLearnClassifier(LogisticRegression(), name=name)
        return model.fit(X, np.ravel(y))

    return fit


class CountingModel:
    """Wraps a model and counts its predictions."""

    def __init__(self, model):
        self.model = model
        self.name = "counting"
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return self.model.predict(X)

    def predict_proba(self, X):
        self.calls += 1
        return self.model.predict_proba(X)


@pytest.fixture
def counting():
    return CountingModel


@pytest.fixture(autouse=True)
def one_thread_per_library():
    """The quantile regressors, KMeans and the boosters start one thread
    each during these tests: on a shared machine a team of threads per fit
    only waits. The limit ends with each test."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield
