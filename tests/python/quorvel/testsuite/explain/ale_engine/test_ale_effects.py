"""The one- and two-dimensional effect computations: worked cases, the
plain pandas reference (ties, empty cells, one-row intervals), call counts,
missing values and the failure messages."""
import importlib.util
import pathlib

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.explain.ale_engine._src import ALE_1D, ALE_2D, lib

spec = importlib.util.spec_from_file_location("ale_reference", pathlib.Path(__file__).with_name("ale_reference.py"))
reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reference)

PREDICT_ERROR = "Please check that your model is fitted, and accepts X as input."
CATEGORICAL_ERROR = (
    "There seems to be a problem when predicting with the model.\n"
    "            Please check the following: \n"
    "                - Your model is fitted.\n"
    "                - The list of predictors contains the names of all the features used for training the model.\n"
    "                - The encoding function takes the raw feature and returns the right columns encoding it, "
    "including the case of a missing category.\n"
    "            ")


class Recorder:
    """A prediction function that records the arrays it is given."""

    def __init__(self, f):
        self.f, self.calls = f, []

    def __call__(self, values):
        self.calls.append(np.array(values, copy=True))
        return self.f(values)


def interacting(v):
    v = np.asarray(v, dtype=float)
    return np.sin(v[:, 0]) * v[:, 1] + v[:, 2] ** 2


@pytest.fixture
def frame():
    rng = np.random.RandomState(0)
    n = 400
    x0 = np.round(rng.gamma(2.0, 1.0, n), 1)  # heavy ties
    x0[:60] = x0.min()
    x1 = x0 * 0.7 + rng.normal(0, 0.2, n)     # dependent: leaves empty cells
    return pd.DataFrame({"a": x0, "b": x1, "c": rng.uniform(-1, 1, n)}, index=rng.permutation(n) * 3)


# ---------------------------------------------------------------- continuous

@pytest.mark.parametrize("grid_size, C", [(20, 0.95), (7, 0.9), (1, 0.57), (50, 0.975)])
def test_continuous_matches_reference(frame, grid_size, C):
    got = ALE_1D.aleplot_1D_continuous(frame, interacting, "a", grid_size=grid_size, C=C)
    want = reference.continuous(frame, interacting, "a", grid_size=grid_size, C=C)
    assert list(got.columns) == list(want.columns)
    assert got.index.name == "a"
    pd.testing.assert_index_equal(got.index, want.index, check_names=False)
    assert got["size"].tolist() == want["size"].tolist()
    np.testing.assert_allclose(got.to_numpy(dtype=float), want.to_numpy(dtype=float), rtol=1e-9, atol=1e-12)


def test_continuous_linear_slope_and_centring():
    x = np.arange(1, 41, dtype=float)
    X = pd.DataFrame({"x": x, "z": x[::-1]})
    f = Recorder(lambda v: 3.0 * v[:, 0] + v[:, 1] ** 2)
    res = ALE_1D.aleplot_1D_continuous(X, f, "x", grid_size=8, include_CI=False)
    assert list(res.columns) == ["eff", "size"]
    assert len(f.calls) == 2 and all(len(c) == 40 for c in f.calls)
    assert (f.calls[0][:, 1] == X["z"]).all() and (f.calls[1][:, 1] == X["z"]).all()
    edges = res.index.to_numpy()
    assert edges[0] == 1 and edges[-1] == 40 and res["size"].iloc[0] == 0 and res["size"].sum() == 40
    accumulated = 3.0 * (edges - edges[0])
    centre = accumulated[0] - res["eff"].iloc[0]
    np.testing.assert_allclose(res["eff"], accumulated - centre)
    trapezoid = (res["eff"].to_numpy()[:-1] + res["eff"].to_numpy()[1:]) / 2
    assert np.sum(trapezoid * res["size"].to_numpy()[1:]) == pytest.approx(0, abs=1e-9)


def test_continuous_band_columns_and_start_row(frame):
    res = ALE_1D.aleplot_1D_continuous(frame, interacting, "a", C=0.57)
    assert list(res.columns) == ["eff", "size", "lowerCI_56%", "upperCI_56%"]
    assert res.iloc[0][["lowerCI_56%", "upperCI_56%"]].isna().all()
    assert (res["upperCI_56%"].iloc[1:] >= res["eff"].iloc[1:]).all()


def test_continuous_column_output_and_ignored_feature(frame):
    res = ALE_1D.aleplot_1D_continuous(frame, lambda v: np.zeros((len(v), 1)) + v[:, 2:3], "a")
    assert np.allclose(res["eff"], 0)


@pytest.mark.parametrize("layout", [
    lambda f: pd.DataFrame(np.asfortranarray(f.to_numpy()), columns=f.columns, index=f.index),  # column order
    lambda f: f.astype({"c": "float32"}),                                                      # two blocks
    lambda f: f.astype({"b": "int64"}),                                                        # ints widened
    lambda f: f.astype(object),                                                                # objects
])
def test_continuous_tables_are_the_same_in_every_layout(frame, layout):
    """A row-major float64 frame's tables are built natively; any other
    layout or dtype takes the copy-and-index steps: both give the model the
    same tables and the same effect."""
    laid = layout(frame.astype({"b": "int64"}))
    plain = pd.DataFrame(np.ascontiguousarray(laid.to_numpy(dtype=float)), columns=laid.columns, index=laid.index)
    native, other = Recorder(interacting), Recorder(interacting)
    want = ALE_1D.aleplot_1D_continuous(plain, native, "a", grid_size=9, include_CI=False)
    got = ALE_1D.aleplot_1D_continuous(laid, other, "a", grid_size=9, include_CI=False)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert len(native.calls) == len(other.calls) == 2
    for mine, theirs in zip(native.calls, other.calls):
        np.testing.assert_array_equal(mine, theirs.astype(float))
    assert not np.array_equal(native.calls[0][:, 0], native.calls[1][:, 0])


def test_continuous_missing_values_take_no_part(frame):
    X = frame.copy()
    X.iloc[::9, 0] = np.nan
    before = X.copy()
    got = ALE_1D.aleplot_1D_continuous(X, interacting, "a")
    want = ALE_1D.aleplot_1D_continuous(X.dropna(), interacting, "a")
    pd.testing.assert_frame_equal(got, want)
    assert got["size"].sum() == X["a"].notna().sum()
    pd.testing.assert_frame_equal(X, before)


def test_continuous_single_value_and_bad_grid():
    X = pd.DataFrame({"x": [2.0] * 5, "z": range(5)})
    f = Recorder(interacting)
    res = ALE_1D.aleplot_1D_continuous(X, f, "x")
    assert res.index.tolist() == [2.0] and res["eff"].tolist() == [0.0] and res["size"].tolist() == [5]
    assert res.iloc[0, 2:].isna().all() and not f.calls
    with pytest.raises(ZeroDivisionError):
        ALE_1D.aleplot_1D_continuous(X, f, "x", grid_size=0)


def test_continuous_prediction_errors():
    X = pd.DataFrame({"x": np.arange(30.0), "z": np.arange(30.0)})

    def broken(v):
        raise RuntimeError("not fitted")

    with pytest.raises(Exception) as info:
        ALE_1D.aleplot_1D_continuous(X, broken, "x")
    assert type(info.value) is Exception and str(info.value) == PREDICT_ERROR
    assert isinstance(info.value.__cause__, RuntimeError)
    with pytest.raises(ValueError, match="Length of values"):
        ALE_1D.aleplot_1D_continuous(X, lambda v: np.column_stack([v[:, 0], v[:, 0]]), "x")

    def interrupted(v):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ALE_1D.aleplot_1D_continuous(X, interrupted, "x")


# ------------------------------------------------------------------ discrete

def test_discrete_worked_case_and_moves():
    X = pd.DataFrame({"x": [1, 1, 2, 3]})
    f = Recorder(lambda v: np.asarray(v, dtype=float)[:, 0] ** 2)
    res = ALE_1D.aleplot_1D_discrete(X, f, "x")
    assert res.index.tolist() == [1, 2, 3] and res.index.name == "x"
    assert res["eff"].tolist() == pytest.approx([-2.75, 0.25, 5.25])
    assert res["size"].tolist() == [2, 1, 1]
    assert res.iloc[0, 2:].isna().all()
    assert len(f.calls) == 3
    assert f.calls[1][:, 0].tolist() == [2, 2, 3]  # rows at 1, 1, 2 moved up; 3 never
    assert f.calls[2][:, 0].tolist() == [1, 2]     # rows at 2, 3 moved down; 1 never


def test_discrete_matches_reference_and_centres(frame):
    X = frame.assign(a=(frame["a"] * 2).round().clip(0, 8))
    got = ALE_1D.aleplot_1D_discrete(X, interacting, "a", C=0.9)
    want = reference.discrete(X, interacting, "a", C=0.9)
    assert list(got.columns) == list(want.columns)
    np.testing.assert_allclose(got.to_numpy(dtype=float), want.to_numpy(dtype=float), rtol=1e-9, atol=1e-12)
    assert np.sum(got["eff"] * got["size"]) == pytest.approx(0, abs=1e-9)


def test_discrete_single_value_and_missing():
    f = Recorder(lambda v: np.asarray(v, dtype=float).sum(axis=1))
    res = ALE_1D.aleplot_1D_discrete(pd.DataFrame({"x": [4, 4, 4], "z": [1, 2, 3]}), f, "x", include_CI=False)
    assert res.to_dict("list") == {"eff": [0.0], "size": [3]}
    assert [len(c) for c in f.calls] == [3, 0, 0]
    X = pd.DataFrame({"x": [1, 1, np.nan, 2, 3], "z": [0.0, 1, 2, 3, 4]})
    res = ALE_1D.aleplot_1D_discrete(X, lambda v: v[:, 0] ** 2, "x")
    assert res["size"].tolist() == [2, 1, 1]
    assert np.isnan(X.loc[2, "x"])


# --------------------------------------------------------------- categorical

def one_hot(categories):
    def encode(table):
        column = table.iloc[:, 0].astype(str)
        return pd.DataFrame({f"is_{c}": (column == c).astype(float) for c in categories}, index=table.index)
    return encode


def test_categorical_text_follows_order_groups_and_leaves_x_alone():
    rng = np.random.RandomState(1)
    n = 300
    g = rng.choice(["lo", "mid", "hi", "top"], n)
    level = pd.Series(g).map({"lo": 0, "mid": 1, "hi": 2, "top": 3}).to_numpy()
    X = pd.DataFrame({"g": g, "x": level + rng.normal(0, 0.3, n), "w": rng.normal(size=n)})
    before = X.copy()
    predictors = ["x", "w", "is_lo", "is_mid", "is_hi", "is_top"]
    weights = np.array([1.0, 0.5, 0.0, 2.0, 3.0, 7.0])
    f = Recorder(lambda v: np.asarray(v, dtype=float) @ weights)
    res = ALE_1D.aleplot_1D_categorical(X, f, "g", one_hot(["lo", "mid", "hi", "top"]), predictors)
    converted = X.assign(g=X["g"].astype(str))
    assert list(res.index) == list(lib.order_groups(converted, "g").index)
    assert res.index.name == "g" and res["size"].sum() == n
    pd.testing.assert_frame_equal(X, before)
    assert len(f.calls) == 3 and f.calls[0].shape == (n, 6)
    # effect steps are the encoded weight differences along the order
    order = list(res.index)
    w = dict(zip(["lo", "mid", "hi", "top"], weights[2:]))
    steps = np.diff(res["eff"].to_numpy())
    assert steps == pytest.approx([w[b] - w[a] for a, b in zip(order, order[1:])])


def test_categorical_ordered_unused_categories_and_missing(monkeypatch):
    calls = []
    monkeypatch.setattr(ALE_1D, "order_groups", lambda *a: calls.append(a))
    cats = pd.Categorical(["a", "c", "c", None, "a", "e"], categories=["e", "a", "b", "c", "d"], ordered=True)
    X = pd.DataFrame({"g": cats, "x": [1.0, 2, 3, 4, 5, 6]})
    f = Recorder(lambda v: np.asarray(v, dtype=float) @ np.array([0.0, 1.0, 10.0, 100.0]))
    res = ALE_1D.aleplot_1D_categorical(X, f, "g", one_hot(["e", "a", "c"]), ["x", "is_e", "is_a", "is_c"])
    assert list(res.index) == ["e", "a", "c"] and res["size"].tolist() == [1, 2, 2]
    assert np.diff(res["eff"]).tolist() == pytest.approx([9, 90])  # neighbours among occurring categories
    assert not calls


def test_categorical_prediction_errors():
    X = pd.DataFrame({"g": ["a", "b", "a", "b", "c"], "x": [1.0, 2, 3, 4, 5]})

    def without_absent(table):  # omits the column of a category absent from its input
        return pd.get_dummies(table.iloc[:, 0].astype(str), prefix="is", dtype=float)

    for encode, predictors in [(without_absent, ["x", "is_a", "is_b", "is_c"]),
                               (one_hot(["a", "b", "c"]), ["x", "is_a", "is_zz"])]:
        with pytest.raises(Exception) as info:
            ALE_1D.aleplot_1D_categorical(X, lambda v: v.sum(axis=1), "g", encode, predictors)
        assert type(info.value) is Exception and str(info.value) == CATEGORICAL_ERROR
        assert info.value.__cause__ is not None


# ---------------------------------------------------------- two dimensions

def test_two_d_grid_size_one():
    rng = np.random.RandomState(4)
    X = pd.DataFrame({"p": rng.uniform(0, 1, 50), "q": rng.uniform(2, 3, 50), "r": rng.normal(size=50)})
    f = Recorder(lambda v: v[:, 0] * v[:, 1] * (1 + v[:, 2] ** 2))
    res = ALE_2D.aleplot_2D_continuous(X, f, ["p", "q"], grid_size=1)
    lo0, hi0, lo1, hi1 = X.p.min(), X.p.max(), X.q.min(), X.q.max()
    m = np.mean((hi0 - lo0) * (hi1 - lo1) * (1 + X.r.to_numpy() ** 2))
    assert res.index.tolist() == [lo0, hi0] and res.columns.tolist() == [lo1, hi1]
    assert (res.index.name, res.columns.name) == ("p", "q")
    np.testing.assert_allclose(res.to_numpy(), [[m / 4, -m / 4], [-m / 4, m / 4]])
    assert len(f.calls) == 4
    assert [(c[0, 0] == hi0, c[0, 1] == hi1) for c in f.calls] == [(False, False), (False, True), (True, False),
                                                                   (True, True)]
    assert all((c[:, 2] == X.r).all() for c in f.calls)


def test_two_d_additive_is_zero_and_matches_reference_with_empty_cells(frame):
    additive = ALE_2D.aleplot_2D_continuous(frame, lambda v: np.sin(v[:, 0]) + v[:, 1] ** 3 + v[:, 2], ["a", "b"],
                                            grid_size=10)
    assert np.abs(additive.to_numpy()).max() < 1e-9
    got = ALE_2D.aleplot_2D_continuous(frame, interacting, ["a", "b"], grid_size=12)
    want = reference.second_order(frame, interacting, ["a", "b"], grid_size=12)
    assert got.shape == want.shape and got.shape[0] < 13  # ties merge edges
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-9, atol=1e-12)
    # labels of X do not matter
    relabelled = frame.set_index(pd.Index(["r"] * len(frame)))
    pd.testing.assert_frame_equal(ALE_2D.aleplot_2D_continuous(relabelled, interacting, ["a", "b"], grid_size=12), got)


def test_two_d_missing_and_single_value(frame):
    X = frame.copy()
    X.iloc[::7, 1] = np.nan
    pd.testing.assert_frame_equal(ALE_2D.aleplot_2D_continuous(X, interacting, ["a", "b"], grid_size=6),
                                  ALE_2D.aleplot_2D_continuous(X.dropna(), interacting, ["a", "b"], grid_size=6))
    with pytest.raises(Exception, match="'c' takes a single value") as info:
        ALE_2D.aleplot_2D_continuous(frame.assign(c=1.0), interacting, ["a", "c"])
    assert type(info.value) is Exception
