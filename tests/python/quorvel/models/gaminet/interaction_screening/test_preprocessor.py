"""Binning of the interaction screening: the preprocessor's fitted layout and
statistics, its refusals in their order, transform, the cut construction of
one continuous column and the bins at several levels."""

import logging

import dill
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorvel.models.gaminet.interaction_screening import _preprocessor
from quorvel.models.gaminet.interaction_screening._native import Native
from quorvel.models.gaminet.interaction_screening._preprocessor import (EBMPreprocessor, _cut_continuous,
                                                                       construct_bins)

FITTED = ["feature_names_in_", "feature_types_in_", "bins_", "bin_weights_", "feature_bounds_",
          "histogram_weights_", "missing_val_counts_", "unique_val_counts_", "noise_scale_", "has_fitted_"]


@pytest.fixture
def native():
    return Native.get_native_singleton()


@pytest.fixture
def logged(caplog):
    """Error records of the preprocessor module; importing quorvel disables
    logging process-wide, so it is re-enabled for the test."""
    saved = logging.root.manager.disable
    logging.disable(logging.NOTSET)
    caplog.set_level(logging.ERROR, logger=_preprocessor._log.name)
    yield lambda: [r.getMessage() for r in caplog.records if r.name == _preprocessor._log.name]
    logging.disable(saved)


@pytest.fixture
def table():
    """Continuous x (two missing), nominal colour, continuous z; 40 rows."""
    rng = np.random.RandomState(3)
    n = 40
    x = rng.randn(n)
    x[[2, 7]] = np.nan
    colour = np.array(["red", "green", "blue", "red"] * 10, dtype=object)
    z = rng.uniform(-5, 5, n)
    X = np.empty((n, 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = x, colour, z
    return X, ["x", "colour", "z"], ["continuous", "nominal", "continuous"]


def test_fit_layout_and_statistics(table, native):
    X, names, types = table
    w = np.linspace(0.5, 2.0, len(X))
    pre = EBMPreprocessor(names, types, max_bins=8).fit(X, None, w)

    assert pre.feature_names_in_ == names and pre.feature_types_in_ == types
    x = X[:, 0].astype(float)
    cuts_x, mapping = pre.bins_[0], pre.bins_[1]
    assert cuts_x.dtype == np.float64 and len(cuts_x) <= 5
    assert sorted(mapping.values()) == [1, 2, 3] and set(mapping) == {"red", "green", "blue"}
    for i, entry in enumerate(pre.bins_):
        length = len(entry) + 3 if isinstance(entry, np.ndarray) else max(entry.values()) + 2
        assert pre.bin_weights_[i].dtype == np.float64 and len(pre.bin_weights_[i]) == length
        assert pre.bin_weights_[i].sum() == pytest.approx(w.sum())
    # The missing bin holds exactly the weight of the NaN rows; the unknown bin is empty at fit.
    assert pre.bin_weights_[0][0] == pytest.approx(w[[2, 7]].sum())
    assert pre.bin_weights_[0][-1] == 0 and pre.bin_weights_[1][-1] == 0
    red = mapping["red"]
    assert pre.bin_weights_[1][red] == pytest.approx(w[X[:, 1] == "red"].sum())
    # Histograms: equal-width bins of the native cut count; a categorical one is its bin weights.
    assert len(pre.histogram_weights_[0]) == native.get_histogram_cut_count(np.ascontiguousarray(x)) + 3
    assert pre.histogram_weights_[0].sum() == pytest.approx(w.sum())
    assert pre.histogram_weights_[1] is pre.bin_weights_[1]
    np.testing.assert_array_equal(pre.feature_bounds_[0], [np.nanmin(x), np.nanmax(x)])
    assert np.isnan(pre.feature_bounds_[1]).all()
    assert pre.feature_bounds_.shape == (3, 2)
    np.testing.assert_array_equal(pre.missing_val_counts_, [2, 0, 0])
    np.testing.assert_array_equal(pre.unique_val_counts_, [38, 3, 40])
    assert pre.missing_val_counts_.dtype == np.int64 and pre.unique_val_counts_.dtype == np.int64
    assert pre.noise_scale_ is None and pre.has_fitted_ is True


def test_counts_without_weights_are_whole_numbers_summing_to_n(table):
    X, names, types = table
    pre = EBMPreprocessor(names, types, max_bins=3).fit(X)
    assert [len(b) for b in pre.bins_[::2]] == [0, 0]  # max_bins 3 asks for no cut
    np.testing.assert_array_equal(pre.bin_weights_[0], [2, 38, 0])
    np.testing.assert_array_equal(pre.bin_weights_[2], [0, 40, 0])
    for weights in pre.bin_weights_:
        assert weights.sum() == len(X) and np.all(weights == np.round(weights))


def test_empty_category_mapping_puts_everything_in_the_missing_bin():
    X = np.array([[None], [None], [None]], dtype=object)
    pre = EBMPreprocessor(["k"], ["nominal"]).fit(X)
    assert pre.bins_ == [{}]
    np.testing.assert_array_equal(pre.bin_weights_[0], [3, 0])
    assert pre.unique_val_counts_[0] == 0 and pre.missing_val_counts_[0] == 3


X2 = np.arange(10.0).reshape(5, 2)


@pytest.mark.parametrize("kwargs, fit_args, message, is_logged", [
    ({"max_bins": 2}, {}, "max_bins was 2, but must be 3 or higher. One bin for missing, one bin for unknown, "
                          "and one or more bins for the non-missing values.", False),
    ({}, {"y": np.zeros((5, 2))}, "y must be 1 dimensional", False),
    ({}, {"sample_weight": np.ones((5, 2))}, "sample_weight must be 1 dimensional", False),
    ({}, {"y": np.zeros(5), "sample_weight": np.ones(4)}, "y has 5 samples and sample_weight has 4 samples", True),
    ({}, {"sample_weight": np.array([1.0, 0.0, 1.0, 1.0, 1.0])}, "illegal sample_weight value of zero", True),
    # The cleaning of the weights refuses a NaN before the value checks see it.
    ({}, {"sample_weight": np.array([1.0, -1.0, np.nan, 1.0, 1.0])}, "sample_weight cannot contain missing values",
     False),
    ({}, {"sample_weight": np.array([1.0, -1.0, np.inf, 1.0, 1.0])}, "illegal +infinity sample_weight value", True),
    ({}, {"sample_weight": np.array([1.0, -1.0, 2.0, 1.0, 1.0])}, "illegal negative sample_weight value", True),
])
def test_fit_refusals_in_order(logged, kwargs, fit_args, message, is_logged):
    with pytest.raises(ValueError) as info:
        EBMPreprocessor(**kwargs).fit(X2, **fit_args)
    assert str(info.value) == message
    assert logged() == ([message] if is_logged else [])


@pytest.mark.parametrize("X, types, message", [
    (np.empty((0, 2)), None, "X has 0 samples"),
    (np.array([[1.0], ["a"], [2.0]], dtype=object), ["continuous"],
     "Feature feature_0000 is indicated as continuous, but has non-numeric data"),
    (np.array([[1], [2], [5]]), [["1", "2"]], "Feature feature_0000 has unrecognized ordinal values"),
])
def test_fit_refusals_of_the_table(logged, X, types, message):
    with pytest.raises(ValueError) as info:
        EBMPreprocessor(feature_types=types).fit(X)
    assert str(info.value) == message and logged() == [message]


def test_failed_fit_leaves_the_earlier_fit(table):
    X, names, types = table
    pre = EBMPreprocessor(names, types, max_bins=8).fit(X)
    before = {name: getattr(pre, name) for name in FITTED}
    bad = X.copy()
    bad[0, 2] = "text"
    with pytest.raises(ValueError, match="is indicated as continuous"):
        pre.fit(bad)
    assert all(getattr(pre, name) is value for name, value in before.items())


def test_unused_parameters_change_nothing(table):
    X, names, types = table
    plain = EBMPreprocessor(names, types, max_bins=8).fit(X)
    odd = EBMPreprocessor(names, types, 8, "quantile", 1, 0, 12345, 1.0, 1e-5, "gdp", {"x": (0, 1)}).fit(X)
    for name in ["bins_", "bin_weights_", "histogram_weights_"]:
        for a, b in zip(getattr(plain, name), getattr(odd, name)):
            np.testing.assert_array_equal(a if not isinstance(a, dict) else sorted(a.items()),
                                          b if not isinstance(b, dict) else sorted(b.items()))
    np.testing.assert_array_equal(plain.feature_bounds_, odd.feature_bounds_)


def test_estimator_protocol_and_dill(table):
    X, names, types = table
    pre = EBMPreprocessor(names, types, max_bins=8, binning="uniform")
    assert list(pre.get_params()) == sorted(["feature_names", "feature_types", "max_bins", "binning",
                                             "min_samples_bin", "min_unique_continuous", "random_state", "epsilon",
                                             "delta", "composition", "privacy_bounds"])
    assert clone(pre).get_params() == pre.get_params()
    pre.fit(X)
    again = dill.loads(dill.dumps(pre))
    np.testing.assert_array_equal(again.transform(X[8:]), pre.transform(X[8:]))


def test_transform_codes_and_its_refusals(table, logged):
    X, names, types = table
    complete = X[~np.isin(np.arange(len(X)), [2, 7])]
    pre = EBMPreprocessor(names, types, max_bins=8).fit(X)
    codes = pre.transform(complete)
    assert codes.dtype == np.int64 and codes.shape == (38, 3) and codes.flags.f_contiguous
    np.testing.assert_array_equal(codes[:, 1], [pre.bins_[1][c] for c in complete[:, 1]])
    assert (codes[:, 0] >= 1).all() and (codes[:, 0] <= len(pre.bins_[0]) + 1).all()

    unseen = complete[:2].copy()
    unseen[1, 1] = "purple"
    assert pre.transform(unseen)[1, 1] == -1
    empty = pre.transform(np.empty((0, 3), dtype=object))
    assert empty.shape == (0, 3) and empty.dtype == np.int64

    with pytest.raises(ValueError, match="^missing values in X not supported in transform$"):
        pre.transform(X)
    assert logged() == ["missing values in X not supported in transform"]
    with pytest.raises(NotFittedError):
        EBMPreprocessor().transform(complete)


def test_fit_transform_fits_then_transforms(table):
    X, names, types = table
    complete = X[8:]
    pre = EBMPreprocessor(names, types, max_bins=8)
    np.testing.assert_array_equal(pre.fit_transform(complete, np.zeros(len(complete))),
                                  EBMPreprocessor(names, types, max_bins=8).fit(complete).transform(complete))
    fresh = EBMPreprocessor(names, types, max_bins=8)
    with pytest.raises(ValueError, match="missing values in X not supported"):
        fresh.fit_transform(X)
    assert fresh.has_fitted_ is True


# ---- cuts of one continuous column -------------------------------------------------


class RecordingCuts:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name,) + args[1:])
            return np.array([0.5])
        return call


COL = np.array([0.0, 1.0, 2.0, np.nan, 4.0])


@pytest.mark.parametrize("processing, binning, call", [
    (None, "quantile", ("cut_quantile", 7, 0, 5)),
    ("continuous", "rounded_quantile", ("cut_quantile", 7, 1, 5)),
    ("uniform", "quantile", ("cut_uniform", 5)),
    ("winsorized", "quantile", ("cut_winsorized", 5)),
    ("quantile", "uniform", ("cut_quantile", 7, 0, 5)),
])
def test_method_of_the_feature_or_else_of_the_preprocessor(processing, binning, call):
    rec = RecordingCuts()
    _cut_continuous(rec, COL, processing, binning, 8, 7)
    assert rec.calls == [call]


@pytest.mark.parametrize("processing, expected", [
    ([1, 2.5, 10], [1.0, 2.5, 10.0]),
    (np.array([-3, 4]), [-3.0, 4.0]),
    ([], []),
])
def test_given_cut_list_is_kept_whole(processing, expected):
    cuts = _cut_continuous(RecordingCuts(), COL, processing, "quantile", 3, 1)
    assert cuts.dtype == np.float64
    np.testing.assert_array_equal(cuts, expected)


@pytest.mark.parametrize("processing, binning, message", [
    ("continuous", "private", "illegal binning type private"),
    (None, [1, 2], "illegal binning type [1, 2]"),
    ([3.0, 1.0], "quantile", "illegal binning type [3.0, 1.0]: a feature's cut points must be a flat list of "
                             "numbers without NaN, strictly increasing"),
    ([1.0, np.nan], "quantile", "illegal binning type [1.0, nan]: a feature's cut points must be a flat list of "
                                "numbers without NaN, strictly increasing"),
])
def test_cut_refusals(logged, processing, binning, message):
    with pytest.raises(ValueError) as info:
        _cut_continuous(RecordingCuts(), COL, processing, binning, 8, 1)
    assert str(info.value) == message and logged() == [message]


def test_real_quantile_cuts_respect_the_bin_budget(native):
    col = np.random.RandomState(0).randn(500)
    assert len(_cut_continuous(native, col, None, "quantile", 32, 1)) == 29
    assert len(_cut_continuous(native, col, None, "quantile", 3, 1)) == 0


# ---- bins at several levels ----------------------------------------------------------


def test_levels_stack_per_feature_and_seeds_step(monkeypatch, table):
    X, names, types = table
    seeds = []

    class Recording(EBMPreprocessor):
        def fit(self, X, y=None, sample_weight=None):
            seeds.append(self.random_state)
            return super().fit(X, y, sample_weight)

    monkeypatch.setattr(_preprocessor, "EBMPreprocessor", Recording)
    result = construct_bins(X, None, None, names, types, [256, 32], random_state=7)
    assert seeds == [7, 8] and len(result) == 9
    fine = EBMPreprocessor(names, types, 256).fit(X)
    coarse = EBMPreprocessor(names, types, 32).fit(X)
    feature_names, feature_types, bins = result[:3]
    assert feature_names == names and feature_types == types
    np.testing.assert_array_equal(bins[0][0], fine.bins_[0])
    np.testing.assert_array_equal(bins[0][1], coarse.bins_[0])
    assert len(bins[0][0]) > len(bins[0][1]) and bins[1] == [fine.bins_[1], coarse.bins_[1]]
    for got, want in zip(result[3], fine.bin_weights_):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(result[4], fine.feature_bounds_)
    assert result[8] is None

    seeds.clear()
    construct_bins(X, None, None, names, types, [32, 32, 32], random_state=2147483647)
    assert seeds == [2147483647, -2147483648, -2147483647]


def test_one_level_as_the_measurement_asks(table):
    X, names, types = table
    bins = construct_bins(X, None, None, names, types, [32])[2]
    assert [len(b) for b in bins] == [1, 1, 1]
    assert isinstance(bins[1][0], dict)
    assert all(isinstance(b[0], np.ndarray) and len(b[0]) <= 29 for b in (bins[0], bins[2]))


@pytest.mark.parametrize("attribute, message", [
    ("feature_names_in_", "Mismatched feature_names"),
    ("feature_types_in_", "Mismatched feature_types"),
    ("bins_", "Mismatched bin lengths"),
])
def test_levels_that_disagree_are_refused(monkeypatch, table, attribute, message):
    X, names, types = table

    class Drifting(EBMPreprocessor):
        def fit(self, X, y=None, sample_weight=None):
            super().fit(X, y, sample_weight)
            if self.max_bins == 16:
                setattr(self, attribute, getattr(self, attribute)[:-1])
            return self

    monkeypatch.setattr(_preprocessor, "EBMPreprocessor", Drifting)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        construct_bins(X, None, None, names, types, [32, 16])


def test_no_level_is_refused(table):
    X, names, types = table
    with pytest.raises(ValueError, match="max_bins_leveled is empty"):
        construct_bins(X, None, None, names, types, [])
