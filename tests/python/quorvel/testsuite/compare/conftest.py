import numpy as np
import pandas as pd
import pytest


@pytest.fixture(scope="module")
def make_data():
    """A small data set on the data set core: `n` rows, numerical features
    a and b, a target y (numeric, or 0/1 labels), optionally a weight column
    w, split 70/30."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    def make(kind="regression", weights=False, n=80, name="toy"):
        rng = np.random.default_rng(0)
        frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
        noise = rng.normal(size=n)
        frame["y"] = (frame.a * 2 - frame.b + 0.3 * noise if kind == "regression"
                      else (frame.a + 0.8 * noise > 0).astype(int))
        if weights:
            frame["w"] = rng.uniform(1, 2, size=n)
        ds = Data(name=name)
        ds.load_dataframe(frame)
        ds.set_target("y")
        if weights:
            ds.set_sample_weight("w")
        ds.set_random_split(test_ratio=0.3)
        return ds

    return make


@pytest.fixture(scope="module")
def fit():
    """fit(ds, name, feature=None): a scikit-learn model wrapped and fitted on
    the training rows, reading both features or only column `feature`."""
    from sklearn.linear_model import LinearRegression, LogisticRegression

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    def make(ds, name, feature=None):
        X, y, _ = ds.get_X_y_data(dataset="train")
        X = X if feature is None else X.copy()
        if feature is not None:  # the other column carries no signal for this model
            X[:, 1 - feature] = 0.0
        if ds.task_type == "Regression":
            model = QvSKLearnRegressor(LinearRegression(), name=name)
        else:
            model = QvSKLearnClassifier(LogisticRegression(), name=name)
        return model.fit(X, np.ravel(y).astype(float))

    return make


@pytest.fixture
def bars():
    """bars(option): {series name: [(category, value), ...]} of a rendered bar
    chart, series and bars in order."""

    def read(option):
        return {s.get("name"): [tuple(d["value"]) if isinstance(d, dict) else tuple(d) for d in s["data"]]
                for s in option["series"]}

    return read


@pytest.fixture(autouse=True)
def one_thread_per_library():
    """The reliability comparisons fit quantile regressors whose thread teams
    only wait on a shared machine (one fit took a minute instead of a fifth
    of a second); as in the diagnose tests, one thread each for every test."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield
