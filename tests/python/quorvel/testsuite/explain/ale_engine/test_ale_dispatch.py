"""`ale`: argument checks with their exact messages, feature kind
detection and the routing of arguments to the computations."""
import logging

import numpy as np
import pandas as pd
import pytest

import quorvel.testsuite.explain.ale_engine as engine
from quorvel.testsuite.explain.ale_engine import _ALE_generic as generic


@pytest.fixture
def routed(monkeypatch):
    """Replaces the four computations by recorders of their keyword arguments."""
    calls = []
    for name in ["aleplot_1D_continuous", "aleplot_1D_discrete", "aleplot_1D_categorical", "aleplot_2D_continuous"]:
        monkeypatch.setattr(generic, name, lambda _n=name, **kw: calls.append((_n, kw)) or _n)
    return calls


def frame(n=50):
    rng = np.random.RandomState(0)
    return pd.DataFrame({"x": rng.normal(size=n), "k": rng.randint(0, 3, n), "t": rng.choice(["u", "v"], n),
                         "b": rng.rand(n) > 0.5})


def predict(v):
    return np.zeros(len(v))


def test_public_names():
    assert engine.__all__ == ["ale"] and engine.ale is generic.ale


@pytest.mark.parametrize("X, feature, kwargs, message", [
    ([[1]], ["x"], {}, "The arguemnt 'X' must be a pandas DataFrame"),
    (None, "x", {}, "The arguemnt 'feature' must be a list of at most two feature names (strings)"),
    (None, ("x",), {}, "The arguemnt 'feature' must be a list of at most two feature names (strings)"),
    (None, ["x", 1], {}, "The arguemnt 'feature' must be a list of at most two feature names (strings)"),
    (None, ["x", "k", "t"], {}, "The arguemnt 'feature' must be a list of at most two feature names (strings)"),
    (None, [], {}, "The arguemnt 'feature' must be a list of at most two feature names (strings)"),
    (None, ["x9"], {}, "Feature(s) ['x9'] was(were) not found in the column names of X"),
    (None, ["x", "zz"], {}, "Feature(s) ['zz'] was(were) not found in the column names of X"),
    (None, ["m1", "m2"], {}, "Feature(s) ['m1', 'm2'] was(were) not found in the column names of X"),
    (None, ["x", "k"], {"feature_type": "ordinal"},
     "The argument 'feature_type' should be 'auto', 'numerical', 'discrete', or 'categorical'"),
    (None, ["x"], {"C": 1.5}, "The argument 'C' (confidence level) should be a value between 0 and 1"),
    (None, ["x"], {"C": -0.1}, "The argument 'C' (confidence level) should be a value between 0 and 1"),
    (None, ["t"], {}, "Argument 'encode_fun' not given. With categorical/string features, an encoding function "
                      "should be provided."),
    (None, ["t"], {"encode_fun": lambda t: t}, "Argument 'predictors' not given. With categorical/string features, "
                                               "a list of predictors (column names) should be provided."),
])
def test_argument_errors(routed, X, feature, kwargs, message):
    with pytest.raises(Exception) as info:
        generic.ale(frame() if X is None else X, predict, feature, **kwargs)
    assert type(info.value) is Exception and str(info.value) == message
    assert not routed


def test_rejected_feature_type_is_printed(routed, capsys):
    with pytest.raises(Exception):
        generic.ale(frame(), predict, ["x"], feature_type="ordinal")
    assert capsys.readouterr().out == "ordinal\n"


@pytest.mark.parametrize("values, expected", [
    (np.arange(100) % 10, "aleplot_1D_discrete"),                    # 10 distinct values
    (np.arange(5000) % 11, "aleplot_1D_continuous"),                 # 11 of 5,000: 0.0022
    (np.arange(10000) % 11, "aleplot_1D_discrete"),                  # 11 of 10,000: 0.0011
    (np.arange(10000) % 20 * 0.5, "aleplot_1D_discrete"),            # floats, 0.2 % exactly
    (np.arange(10000) % 21 * 0.5, "aleplot_1D_continuous"),
    (np.r_[np.arange(10.0), np.nan], "aleplot_1D_continuous"),       # the missing value counts as one more
    (np.arange(30) % 2 == 0, "aleplot_1D_categorical"),              # booleans
    (np.array(["p", "q"] * 15), "aleplot_1D_categorical"),
])
def test_kind_detection(routed, values, expected):
    X = pd.DataFrame({"f": values, "o": 0})
    generic.ale(X, predict, ["f"], encode_fun=lambda t: t, predictors=["o"])
    assert routed[0][0] == expected


def test_routing_passes_exactly_its_arguments(routed):
    X = frame()
    encode = lambda t: t  # noqa: E731
    for feature, kind in [("x", "numerical"), ("k", "discrete"), ("t", "categorical")]:
        out = generic.ale(X, predict, [feature], feature_type=kind, grid_size=7, include_CI=False, C=1.5,
                          encode_fun=encode, predictors=["x"], plot=False, contour=True, fig=1, ax=2)
        assert out == routed[-1][0]
    assert [(n, sorted(kw)) for n, kw in routed] == [
        ("aleplot_1D_continuous", ["C", "X", "feature", "grid_size", "include_CI", "predict_func"]),
        ("aleplot_1D_discrete", ["C", "X", "feature", "include_CI", "predict_func"]),
        ("aleplot_1D_categorical", ["C", "X", "encode_fun", "feature", "include_CI", "predict_func", "predictors"]),
    ]
    assert routed[0][1]["feature"] == "x" and routed[0][1]["grid_size"] == 7 and routed[0][1]["X"] is X
    generic.ale(X, predict, ["k", "x"], grid_size=3, C=7)
    assert routed[-1] == ("aleplot_2D_continuous", {"X": X, "predict_func": predict, "features": ["k", "x"],
                                                   "grid_size": 3})


@pytest.mark.parametrize("C", [0, 1])
def test_band_level_ends_pass(routed, C):
    generic.ale(frame(), predict, ["x"], C=C)
    assert routed


def test_end_to_end_and_logger():
    X = frame(200)
    res = engine.ale(X[["x", "k"]], lambda v: v[:, 0] * 2 + v[:, 1], ["x"], grid_size=5, include_CI=False)
    assert list(res.columns) == ["eff", "size"] and res["size"].sum() == 200
    assert engine.ale(X[["x", "k"]], lambda v: v[:, 0] * v[:, 1], ["x", "k"], grid_size=4).shape[1] == 3
    log = logging.getLogger("quorvel.testsuite.explain.ale_engine._ALE_generic")
    assert log.level == logging.INFO and not log.propagate
    assert log.handlers[0].formatter._fmt == "%(name)s:%(levelname)s: %(message)s"
