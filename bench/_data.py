"""Data shared by the benchmarks: the synthetic regressions they fit and the
data set they wrap them in."""

import numpy as np
import pandas as pd


def boosted_regression(rows, features, seed=0):
    """X and y of the XGBoost benchmarks: a sine, an interaction and noise
    that grows on one side of a feature."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features))
    y = X[:, 0] + np.sin(2 * X[:, 1]) + 0.5 * X[:, 2] * X[:, 3] + rng.normal(scale=0.5 + 0.5 * (X[:, 4] > 1), size=rows)
    return X, y


def linear_sine_regression(rows, features, seed=0):
    """X and y of the diagnose benchmarks: a line and a sine plus noise."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features))
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + rng.normal(scale=0.5, size=rows)
    return X, y


def data_set(X, y, prefix):
    """A data set of X's columns (prefix0, prefix1, ...) and the target "y",
    with no preparation step."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    frame = pd.DataFrame(X, columns=[f"{prefix}{j}" for j in range(X.shape[1])])
    frame["y"] = y
    ds = Data(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    return ds
