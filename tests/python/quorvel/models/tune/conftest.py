import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class Echo(RegressorMixin, BaseEstimator):
    """A regressor whose error is set by its parameters alone: it predicts the
    target's mean shifted by (sum(a) - 2)^2, by c and by 1 unless b is "x", so
    the best candidate is known. It fails to fit when sum(a) exceeds
    fail_above, on every fold or, with fail_rows, on folds of that many rows
    only (a search stops when every fit of a batch fails)."""

    name = "echo"

    def __init__(self, a=2, b="x", c=0.0, fail_above=None, fail_rows=None):
        self.a = a
        self.b = b
        self.c = c
        self.fail_above = fail_above
        self.fail_rows = fail_rows

    def fit(self, X, y, sample_weight=None):
        shift = float(np.sum(self.a))
        if self.fail_above is not None and shift > self.fail_above and self.fail_rows in (None, len(X)):
            raise ValueError("a is too large")
        self.level_ = np.mean(y) + (shift - 2) ** 2 + self.c + (0.0 if self.b == "x" else 1.0)
        return self

    def predict(self, X):
        return np.full(len(X), self.level_)


class EchoClassifier(ClassifierMixin, BaseEstimator):
    """A classifier whose score mixes the informative first feature with the
    second, the more the further a is from 2."""

    name = "echo-classifier"

    def __init__(self, a=2):
        self.a = a

    def fit(self, X, y, sample_weight=None):
        self.classes_ = np.array([0, 1])
        return self

    def predict_proba(self, X):
        w = 1 / (1 + (float(self.a) - 2) ** 2)
        p = 1 / (1 + np.exp(-(w * X[:, 0] + (1 - w) * X[:, 1])))
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


class Data:
    """The part of a data set the tuners read, recording each read."""

    def __init__(self, task, rows=40, weights=False):
        rng = np.random.default_rng(0)
        self.X = rng.normal(size=(rows, 2))
        self.y = (2 * self.X[:, 0] + 0.1 * rng.normal(size=rows)).reshape(-1, 1)
        if task == "Classification":
            self.y = (self.y > 0).astype(int)
        self.weights = rng.uniform(1, 2, size=rows) if weights else None
        self.task_type = task
        self.name = "toy"
        self.reads = []

    def get_X_y_data(self, dataset="main"):
        self.reads.append(dataset)
        if dataset not in ("main", "train", "test"):
            return None
        return self.X, self.y, self.weights


@pytest.fixture
def regression():
    return Data("Regression")


@pytest.fixture
def classification():
    return Data("Classification")


def toolkit_table(split=True):
    """A small real data set of the toolkit (regression), split 70/30 unless
    asked otherwise."""
    from quorvel.data.base import DataSetBase

    class Frame(DataSetBase):
        def _preprocess_data(self):
            pass

    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    frame["y"] = frame.a * 2 + 0.3 * rng.normal(size=60)
    ds = Frame(name="table")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    if split:
        ds.set_random_split(test_ratio=0.3)
    return ds


@pytest.fixture
def dataset_table():
    return toolkit_table()


# The test modules of this folder import the doubles above by this name
# (pytest's importlib mode puts no test folder on the import path).
sys.modules.setdefault("tune_doubles", sys.modules[__name__])
