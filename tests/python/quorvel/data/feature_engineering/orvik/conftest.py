import numpy as np
import pytest


@pytest.fixture(autouse=True)
def working_folder(tmp_path, monkeypatch):
    """The tree transformers fit CatBoost, which writes its training log into
    the working folder: each test runs in a folder of its own."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def X():
    """40 rows of four loosely related columns."""
    rng = np.random.RandomState(0)
    base = rng.normal(size=(40, 4))
    base[:, 1] += 0.5 * base[:, 0]
    return base.astype(np.float32)


@pytest.fixture
def y_class(X):
    return (X[:, 0] + X[:, 1] > 0).astype(np.int64)


@pytest.fixture
def y_value(X):
    return (X[:, 0] * 2 + X[:, 2]).astype(np.float64)
