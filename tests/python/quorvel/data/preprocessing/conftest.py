"""Recording stand-ins for the callees of the preparation steps that later
parts of the package build (the slicing bins, the imputation step), and a
data set core to run steps on without a tracking store."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

SLICING = "quorvel.testsuite.utils.slicing_utils"


def stand_in_slicing_bins(X, residuals=None, sample_weight=None, feature_names=None, feature_types=None,
                          method="uniform", bins=10, n_estimators=1000):
    """Edges from the non-missing values of each numerical column (uniform,
    quantile, precompute) and the distinct values of each categorical one."""
    edges = {}
    for j, (name, kind) in enumerate(zip(feature_names, feature_types)):
        if kind == "numerical":
            v = pd.to_numeric(pd.Series(X[:, j]), errors="coerce").dropna().to_numpy(float)
            if method == "uniform":
                edges[name] = np.linspace(v.min(), v.max(), bins + 1)
            elif method == "quantile":
                edges[name] = np.unique(np.quantile(v, np.linspace(0, 1, bins + 1)))
            elif method == "precompute":
                edges[name] = (np.unique(np.asarray(bins[name], float)) if name in bins
                               else np.array([v.min(), v.max()]))
            else:
                raise ValueError("'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.")
        elif kind == "categorical":
            edges[name] = np.unique(X[:, j].astype(str))
    return edges, {}


@pytest.fixture
def slicing_bins(monkeypatch):
    """Places the stand-in slicing module; returns the list of its calls."""
    calls = []
    module = types.ModuleType(SLICING)

    def get_slicing_bins(X, **kwargs):
        calls.append({"X": X.copy(), **kwargs})
        return stand_in_slicing_bins(X, **kwargs)

    module.get_slicing_bins = get_slicing_bins
    monkeypatch.setitem(sys.modules, SLICING, module)
    return calls


@pytest.fixture
def core():
    """A data set core (no tracking store) loaded with a frame."""
    from quorvel.data.base import DataSetBase

    def make(frame, name="core"):
        ds = DataSetBase(name=name)
        ds.load_dataframe(frame)
        return ds

    return make
