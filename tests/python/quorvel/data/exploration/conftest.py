import importlib

import numpy as np
import pandas as pd
import pytest

N = 40


def make_frame():
    """40 rows: two numerical features whose relation flips sign between the
    first and last 20 rows, a text category, an integer category, a date,
    a mixed column and a numerical target."""
    rng = np.random.RandomState(7)
    a = rng.randn(N)
    sign = np.where(np.arange(N) < N // 2, 1.0, -1.0)
    return pd.DataFrame({
        "a": a,
        "b": sign * a + 0.01 * rng.randn(N),
        "c": rng.choice(["u", "v", "w"], N),
        "k": rng.choice([2, 10, 9], N),
        "d": pd.date_range("2021-01-01", periods=N).astype(str),
        "m": [1, "x"] * (N // 2),
        "t": rng.randn(N),
    })


@pytest.fixture(scope="module")
def ds(module_store):
    """A real data set split in order: train the first 20 rows (b = a), test
    the last 20 (b = -a)."""
    from quorvel.data.local_dataset import LocalDataSet

    data = LocalDataSet("toy")
    data.load_dataframe(make_frame())
    data.set_feature_type("k", "categorical")
    data.set_feature_type("d", "date")
    data.set_feature_type("m", "mixed")
    data.set_random_split(test_ratio=0.5, shuffle=False)
    assert list(data.raw_train_idx) == list(range(N // 2)) and list(data.raw_test_idx) == list(range(N // 2, N))
    return data


@pytest.fixture
def record(monkeypatch):
    """record("heatmapplot", "heatmap") wraps that chart builder: each call's
    keywords are appended to the returned list, then the real builder runs."""
    def wrap(module, name):
        target = importlib.import_module(f"vistrel.plot.charts.{module}")
        real, calls = getattr(target, name), []

        def recording(**kwargs):
            calls.append(kwargs)
            return real(**kwargs)

        monkeypatch.setattr(target, name, recording)
        return calls

    return wrap


@pytest.fixture
def global_stream_kept():
    """Fails a test that moves numpy's global generator."""
    np.random.seed(12345)
    before = np.random.get_state()
    yield
    after = np.random.get_state()
    assert before[0] == after[0] and np.array_equal(before[1], after[1]) and before[2:] == after[2:]

