"""Slicing bins: edges and categories per method and feature type, the
bin rule behind the counts, missing values, dates, and the boosted model
behind "auto-xgb1" (a recording double for the calls it makes, and the real
booster for where it cuts)."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.utils import slicing_utils as su

XGB_WRAPPER = "quorvel.models.wrappers.builtin.xgboost"
NAN = np.nan


def column(values, dtype=float):
    return np.asarray(values, dtype=dtype).reshape(-1, 1)


def dates(*texts):
    return np.array(pd.to_datetime(list(texts)), dtype="datetime64[ns]")


def bins_of(values, method, bins=10, ftype="numerical", dtype=float):
    X = column(values, dtype)
    b, d = su.get_slicing_bins(X, feature_names=["f"], feature_types=[ftype], method=method, bins=bins)
    return b.get("f"), d.get("f")


@pytest.mark.parametrize(
    "values, method, bins, edges, counts",
    [
        # a value on an inner edge belongs to the bin above it
        (range(11), "uniform", 2, [0.0, 5.0, 10.0], [5, 6]),
        ([3.0] * 7, "uniform", 10, [3.0] * 11, [0] * 9 + [7]),
        ([3.0] * 7, "quantile", 10, [3.0], [7]),
        ([3.0] * 7, "precompute", {}, [3.0, 3.0], [7]),
        ([1, 1, 1, 1, 2], "quantile", 4, [1.0, 2.0], [5]),
        # only bins up to the highest occupied one are listed
        ([1, 2, 9.5], "precompute", {"f": [0, 10, 20, 30]}, [0.0, 10.0, 20.0, 30.0], [3]),
        # outer edges bound nothing; given edges are sorted and made distinct
        ([-5, 1, 35], "precompute", {"f": [20, 0, 10, 30, 10]}, [0.0, 10.0, 20.0, 30.0], [2, 0, 1]),
        # edges come from the values that are present; NaN counts in the last bin
        ([0, 1, 2, 3, 4, NAN], "uniform", 2, [0.0, 2.0, 4.0], [2, 4]),
        ([NAN, 0, 10, NAN], "precompute", {}, [0.0, 10.0], [4]),
        ([0, 1, 2, 3, NAN, NAN, NAN], "quantile", 3, [0.0, 1.0, 2.0, 3.0], [1, 1, 5]),
    ],
)
def test_numerical_edges_and_counts(values, method, bins, edges, counts):
    got_edges, got_counts = bins_of(values, method, bins)
    assert got_edges.dtype == np.float64 and got_counts.dtype == np.int64
    np.testing.assert_array_equal(got_edges, edges)
    np.testing.assert_array_equal(got_counts, counts)


def test_quantile_edges_are_numpy_quantiles_and_counts_follow_the_rule():
    rng = np.random.default_rng(4)
    values = np.round(rng.normal(size=500), 1)  # many ties, some on the edges
    edges, counts = bins_of(values, "quantile", 7)
    np.testing.assert_array_equal(edges, np.unique(np.quantile(values, np.linspace(0, 1, 8))))
    codes = np.digitize(values, edges[1:-1])
    np.testing.assert_array_equal(counts, np.bincount(codes))


@pytest.mark.parametrize(
    "values, method, bins, edges, counts",
    [
        (["2020-01-01", None, "2020-01-03", "2020-01-05"], "uniform", 2,
         ["2020-01-01", "2020-01-03", "2020-01-05"], [2, 2]),  # the missing date counts in the first bin
        (["2020-01-01", "2020-01-01", "2020-01-01", "2020-01-09"], "quantile", 2,
         ["2020-01-01", "2020-01-01", "2020-01-09"], [0, 4]),  # repeated quantiles stay
        (["2020-01-01", "2020-01-02", "2020-01-04", "2020-01-05"], "quantile", 2,
         ["2020-01-01", "2020-01-03", "2020-01-05"], [2, 2]),
        (["2021-06-01", "2020-01-01"], "precompute", {}, ["2020-01-01", "2021-06-01"], [2]),
        # given date edges keep their order and repeats; the inner edge alone assigns
        (["2020-01-05", "2020-02-01"], "precompute", {"f": ["2020-03-01", "2020-01-10", "2020-01-10"]},
         ["2020-03-01", "2020-01-10", "2020-01-10"], [1, 1]),
    ],
)
def test_date_edges_and_counts(values, method, bins, edges, counts):
    got_edges, got_counts = bins_of(pd.to_datetime(values).to_numpy(), method, bins, "date", dtype=object)
    assert got_edges.dtype == np.dtype("datetime64[ns]")
    np.testing.assert_array_equal(got_edges, dates(*edges))
    np.testing.assert_array_equal(got_counts, counts)


def test_uniform_dates_span_the_earliest_to_the_latest_exactly():
    values = np.array(["2020-01-01T00:00:00.000000001", "2020-01-01T00:00:10"], dtype="datetime64[ns]")
    edges, counts = bins_of(values, "uniform", 3, "date", dtype="datetime64[ns]")
    assert edges[0] == values[0] and edges[-1] == values[1]
    assert list(np.diff(edges.view("int64"))) == [3333333333, 3333333333, 3333333333]
    np.testing.assert_array_equal(counts, [1, 0, 1])


@pytest.mark.parametrize(
    "values, method, bins, categories, counts",
    [
        (["b", "a", "c", "a"], "uniform", 10, ["a", "b", "c"], [2, 1, 1]),
        (["b", None, "a", NAN, "a"], "quantile", 10, ["a", "b"], [2, 1]),  # missing values in no category
        ([3.0, 1.0, 3.0, NAN], "uniform", 10, [1.0, 3.0], [1, 2]),
        # given categories: distinct and sorted, with a count per given category
        (["a", "a", "b", "c"], "precompute", {"f": ["z", "a", "b", "a"]}, ["a", "b", "z"], {"z": 0, "a": 2, "b": 1}),
    ],
)
def test_categorical_entries(values, method, bins, categories, counts):
    got, got_counts = bins_of(values, method, bins, "categorical", dtype=object)
    assert list(got) == categories
    if isinstance(counts, dict):
        assert got_counts == counts and list(got_counts) == list(counts)
    else:
        np.testing.assert_array_equal(got_counts, counts)


def test_default_names_types_and_features_without_entry():
    X = np.arange(12.0).reshape(4, 3)
    b, d = su.get_slicing_bins(X, bins=2)
    assert list(b) == list(d) == ["X0", "X1", "X2"]
    for method, bins in [("uniform", 3), ("quantile", 3), ("precompute", {"m": [0, 1]})]:
        b, d = su.get_slicing_bins(X, feature_names=["a", "m", "b"], feature_types=["numerical", "mixed", "date"],
                                   method=method, bins=bins)
        assert "m" not in b and "m" not in d, method


def test_handing_the_bins_back_reproduces_them():
    rng = np.random.default_rng(1)
    X = np.empty((40, 3), dtype=object)
    X[:, 0] = rng.normal(size=40)
    X[:, 1] = rng.choice(["x", "y", "z"], 40)
    X[:, 2] = np.datetime64("2021-01-01") + rng.integers(0, 300, 40).astype("timedelta64[D]")
    kw = dict(feature_names=["n", "c", "d"], feature_types=["numerical", "categorical", "date"])
    first, density = su.get_slicing_bins(X, method="uniform", bins=4, **kw)
    again, density_again = su.get_slicing_bins(X, method="precompute", bins=first, **kw)
    for name in first:
        np.testing.assert_array_equal(again[name], first[name])
    np.testing.assert_array_equal(density_again["n"], density["n"])
    assert density_again["c"] == dict(zip(first["c"], density["c"]))


def test_inputs_are_left_unchanged():
    X = np.array([[1.0, NAN], [2.0, 5.0], [4.0, 6.0]])
    given = {"a": [3, 1]}
    before = X.copy()
    su.get_slicing_bins(X, feature_names=["a", "b"], method="precompute", bins=given)
    np.testing.assert_array_equal(X, before)
    assert given == {"a": [3, 1]}


@pytest.mark.parametrize("method", ["Uniform", "QUANTILE", "auto", "", None, "auto-xgb2"])
def test_unknown_methods_are_refused(method):
    with pytest.raises(ValueError, match=r"^'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or "):
        su.get_slicing_bins(column([1, 2]), method=method)


@pytest.mark.parametrize(
    "method, bins, fragment",
    [
        ("uniform", 2.5, "bins must be a whole number of bins, at least 1; got 2.5"),
        ("quantile", 0, "got 0"),
        ("uniform", True, "got True"),
        ("uniform", "10", "got '10'"),
        ("uniform", {"f": [0, 1]}, "method='precompute'"),
        ("precompute", 10, "bins must be a mapping from feature name to bin edges or categories; got int"),
    ],
)
def test_bins_of_the_wrong_kind_are_refused(method, bins, fragment):
    with pytest.raises(ValueError, match=fragment):
        su.get_slicing_bins(column([1, 2]), feature_names=["f"], method=method, bins=bins)


@pytest.mark.parametrize(
    "kwargs, fragment",
    [
        (dict(X=np.arange(3.0)), "X must be a two-dimensional array"),
        (dict(X=column([1, 2]), feature_names=["a", "b"]), "feature_names has 2 names but X has only 1 columns"),
        (dict(X=column([1, 2]), feature_names=["a"], feature_types=[]), "feature_types has 0 types for 1"),
        (dict(X=column([NAN, NAN]), feature_names=["empty"]), "Feature 'empty' holds no value that is not missing"),
        (dict(X=column([None, None], object), feature_names=["d"], feature_types=["date"], method="quantile"),
         "Feature 'd' holds no value"),
        (dict(X=column(["2020-01-01", "not a date"], object), feature_types=["date"]), "not a date"),
    ],
)
def test_bad_inputs_are_refused_with_their_cause(kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        su.get_slicing_bins(**kwargs)


# ---- "auto-xgb1" ----


class RecordingXGB:
    """Stands in for QvXGBRegressor: records how it is built, fitted and
    decomposed, and reports the main effects it was given."""

    log = []
    effects = {}

    def __init__(self, **settings):
        self.log.append(("init", list(settings.items())))

    def fit(self, *args, **kwargs):
        self.log.append(("fit", args, kwargs))
        return self

    def extract_model_info(self, *args, **kwargs):
        self.log.append(("extract", args, kwargs))
        self.quorvel_effects_ = self.effects


@pytest.fixture
def xgb(monkeypatch):
    module = types.ModuleType(XGB_WRAPPER)

    class Model(RecordingXGB):
        log = []
        effects = {}

    module.QvXGBRegressor = Model
    monkeypatch.setitem(sys.modules, XGB_WRAPPER, module)
    return Model


def split_effect(*thresholds):
    return {"splits": [np.array([-np.inf, *thresholds, np.inf])], "fidx": 0}


def test_auto_xgb1_places_edges_at_the_splits(xgb):
    xgb.effects = {"main_effect": {"x": split_effect(2.5, 7.5, 2.5), "c": split_effect(0.5),
                                   "d": split_effect(1.0), "m": split_effect(1.0)}}
    X = np.empty((11, 6), dtype=object)
    X[:, 0] = np.arange(11.0)
    X[:, 1] = np.arange(11.0) * 2
    X[:, 2] = list("abcabcabcab")
    X[:, 3] = list("xyxyxyxyxyx")
    X[:, 4] = pd.date_range("2020-01-01", periods=11).to_numpy()
    X[:, 5] = np.arange(11.0)
    names = ["x", "unsplit", "c", "c_unsplit", "d", "m"]
    ftypes = ["numerical", "numerical", "categorical", "categorical", "date", "mixed"]
    residuals = np.arange(-5.0, 6.0).reshape(-1, 1)
    weights = np.linspace(1, 2, 11)
    b, d = su.get_slicing_bins(X, residuals=residuals, sample_weight=weights, feature_names=names,
                               feature_types=ftypes, method="auto-xgb1", bins=32, n_estimators=7)
    assert list(b) == ["x", "unsplit", "c", "c_unsplit"]
    np.testing.assert_array_equal(b["x"], [0.0, 2.5, 7.5, 10.0])
    np.testing.assert_array_equal(d["x"], [3, 5, 3])
    np.testing.assert_array_equal(b["unsplit"], [0.0, 20.0])
    np.testing.assert_array_equal(d["unsplit"], [11])
    assert list(b["c"]) == ["a", "b", "c"] and list(b["c_unsplit"]) == ["x", "y"]
    np.testing.assert_array_equal(d["c_unsplit"], [6, 5])

    (init, settings), (fit, fit_args, fit_kwargs), (extract, ex_args, ex_kwargs) = xgb.log
    assert settings == [("max_depth", 1), ("n_estimators", 7), ("max_bin", 32), ("tree_method", "hist")]
    assert fit_args[0] is X and fit_args[2] is weights and fit_kwargs == {}
    np.testing.assert_array_equal(fit_args[1], np.abs(residuals).ravel())
    assert ex_args[0] is X and ex_kwargs == {"feature_names": names, "feature_types": ftypes}


def test_auto_xgb1_refusals(xgb):
    with pytest.raises(ValueError, match="pass residuals=..., one per row of X"):
        su.get_slicing_bins(column([1, 2]), method="auto-xgb1")
    assert xgb.log == []
    xgb.effects = {"interaction": {}}
    with pytest.raises(ValueError, match=r"^Got a runtime error for 'auto-xgb1', please try other two methods\.$"):
        su.get_slicing_bins(column([1, 2]), residuals=[1, 2], method="auto-xgb1")


def test_fit_xgb1_refuses_a_second_max_depth_before_building(xgb):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'max_depth'"):
        su.fit_xgb1(column([1, 2]), [1, 2], None, ["f"], ["numerical"], max_depth=3)
    assert xgb.log == []


def test_auto_xgb1_with_the_real_booster_cuts_where_the_residuals_step():
    # residuals that jump at x = 0.5: with a fine histogram (bins = XGBoost's
    # max_bin) the one-split trees cut there, and the edges are their thresholds
    rng = np.random.default_rng(0)
    x = np.sort(rng.uniform(-2, 2, 400))
    residuals = np.where(x > 0.5, 1.0, 0.0) + 0.01 * rng.normal(size=400)
    edges, counts = su.get_slicing_bins(x[:, None], residuals=residuals, method="auto-xgb1", feature_names=["f"],
                                        feature_types=["numerical"], bins=128, n_estimators=5)
    edges, counts = edges["f"], counts["f"]
    assert edges[0] == x.min() and edges[-1] == x.max() and np.all(np.diff(edges) > 0)
    assert counts.sum() == 400 and len(counts) == len(edges) - 1
    assert len(edges) <= 4 and np.min(np.abs(edges - 0.5)) < 0.02


@pytest.mark.parametrize("n", [0, 50, 200_000])
def test_segment_rows_of_codes_against_masks(n):
    # codes outside [0, n_segments) name no segment; large inputs run on several blocks
    rng = np.random.default_rng(n)
    first, second = rng.integers(-2, 14, n), rng.integers(-1, 7, n)
    rows = su._segment_rows(first, 12)
    assert len(rows) == 12
    for s, got in enumerate(rows):
        np.testing.assert_array_equal(got, np.flatnonzero(first == s))
    cells = su._segment_rows(first, 12, second, 5)
    assert len(cells) == 60
    for k, got in enumerate(cells):
        np.testing.assert_array_equal(got, np.flatnonzero((first == k // 5) & (second == k % 5)))
    with pytest.raises(ValueError, match="one segment number per row each"):
        su._segment_rows(first, 12, second[:-1] if n else [1], 5)
