import numpy as np
import pytest


class Data:
    """A data set double with what the interpreters read: named splits of
    (X, y, weights); an unknown split gives a single None, as get_X_y_data
    does."""

    def __init__(self, splits, names, types=None, task_type="Regression"):
        self.name, self.task_type, self.splits = "toy", task_type, splits
        self.feature_names = list(names)
        self.feature_types = list(types or ["numerical"] * len(names))
        self.n_features = len(names)

    def get_X_y_data(self, dataset="main"):
        return self.splits.get(dataset)

    @property
    def train_x(self):
        return self.splits["train"][0]


@pytest.fixture
def make_data():
    return Data


@pytest.fixture
def rng():
    return np.random.RandomState(0)
