import numpy as np
import pandas as pd
import pytest

# 12 rows: three numerical features, a sample weight and a binary target
RNG = np.random.RandomState(3)
FRAME = pd.DataFrame({
    "a": np.arange(12.0) + RNG.normal(scale=0.3, size=12),
    "b": RNG.normal(size=12),
    "c": RNG.normal(size=12) * 2.0,
    "w": np.linspace(1.0, 2.0, 12),
    "t": [0.0, 1.0] * 6,
})
TRAIN, TEST = list(range(9)), list(range(9, 12))


@pytest.fixture
def frame():
    """FRAME itself: tests compare against it and never change it."""
    return FRAME


@pytest.fixture
def make_core():
    """A data set core (no tracking store) on FRAME: target "t", weight "w",
    split into rows 0-8 and 9-11 unless asked otherwise."""
    from quorvel.data.base import DataSetBase

    def make(frame=FRAME, target="t", split=True, name="fe"):
        ds = DataSetBase(name=name)
        ds.load_dataframe(frame.copy())
        ds.set_target(target)     # None: no target at all
        if "w" in frame:
            ds.set_sample_weight("w")
        if split:
            ds.set_train_idx(np.array(TRAIN))
            ds.set_test_idx(np.array(TEST))
        return ds

    return make


@pytest.fixture
def core(make_core):
    return make_core()


@pytest.fixture
def queue():
    from quorvel.data.feature_engineering.base import FeatureEngineering

    return FeatureEngineering
