import numpy as np
import pandas as pd
import pytest


@pytest.fixture(scope="module")
def make_data():
    """make(columns, target, kind, n): a small split data set on the data set
    core. `columns` maps names to arrays (by default numerical a, b and c
    uniform on [-1, 1]); `target(frame)` gives y (by default the exact f
    below, or 0/1 labels of its sign for kind "classification"); 50/50
    split, so "test" holds n/2 rows."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    def make(columns=None, target=None, kind="regression", n=120, name="toy"):
        rng = np.random.default_rng(0)
        if columns is None:
            columns = {c: rng.uniform(-1, 1, size=n) for c in "abc"}
        frame = pd.DataFrame(columns)
        y = exact(frame.to_numpy(dtype=float)) if target is None else target(frame)
        frame["y"] = y if kind == "regression" else (np.asarray(y) > np.median(y)).astype(int)
        ds = Data(name=name)
        ds.load_dataframe(frame)
        ds.set_target("y")
        ds.set_random_split(test_ratio=0.5)
        return ds

    return make


def exact(X):
    """f = 2a + sin(3b) + a c over the first three columns."""
    X = np.asarray(X, dtype=float)
    return 2 * X[:, 0] + np.sin(3 * X[:, 1]) + X[:, 0] * X[:, 2]


@pytest.fixture(scope="module")
def exact_f():
    """The exact f itself, a function of an array."""
    return exact


@pytest.fixture(scope="module")
def exact_model():
    """The exact model f as a fitted QvRegressor."""
    from quorvel.models.wrappers.arbitrary import QvRegressor

    return QvRegressor(exact, name="exact")


@pytest.fixture
def global_stream():
    """Asserts that numpy's global generator is where the test left it."""
    np.random.seed(7)
    before = np.random.get_state()
    yield
    after = np.random.get_state()
    assert before[0] == after[0] and np.array_equal(before[1], after[1]) and before[2:] == after[2:]
