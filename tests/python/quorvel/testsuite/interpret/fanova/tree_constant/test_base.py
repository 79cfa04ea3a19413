"""The constant-leaf decomposer base on hand-made leaf records: tables, lookups, purification and the intercept."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from quorvel.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase

INF = np.inf
NAMES = [f"x{i}" for i in range(12)]


class Model(RegressorMixin, BaseEstimator):
    """A regressor double whose output is a fixed function of X."""

    def __init__(self, output=None):
        self.output = output

    def predict(self, X):
        return self.output(X) if self.output else np.zeros(len(X))


class Proba(ClassifierMixin, BaseEstimator):
    def predict_proba(self, X):
        p = np.where(np.asarray(X)[:, 0] > 0, 1.0, 0.0)
        return np.c_[1 - p, p]


def decomposer(leaves, right=True, intercept=0.0, model=None, **kw):
    cls = type("Leaves", (InterpretConstantTreeBase,), {
        "RIGHT_INCLUDE": right, "FLOAT32": False, "_leaf_flatting": lambda self: (leaves, intercept)})
    return cls(model or Model(), NAMES, ["numerical"] * 12, **kw)


def leaf(value, **bounds):
    return {"splits": {k: {"lower": lo, "upper": hi} for k, (lo, hi) in bounds.items()}, "values": value}


def test_two_leaves_on_one_feature_merge():
    d = decomposer([leaf(2.0, f3=(-INF, 1.0)), leaf(3.0, f3=(0.5, INF))], purification=False)
    d.fit(np.zeros((4, 12)))
    item = d.effects_["main_effect"]["x3"]
    assert item["fidx"] == (3,) and item["right_inclusive"] is True
    assert np.array_equal(item["splits"][0], [-INF, 0.5, 1.0, INF]) and np.array_equal(item["values"], [2, 5, 3])
    X = np.zeros((3, 12))
    X[:, 3] = [0.5, 1.0, 7.0]
    assert np.array_equal(d._predict_effect(3, X), [2, 5, 3])
    for fidx in ([3], (3,), np.int64(3), np.array([3])):
        assert np.array_equal(d._predict_effect(fidx, X), [2, 5, 3])


def test_mixed_digit_keys_are_ordered_by_index():
    leaves = [leaf(1.0, f10=(-INF, 0.0), f2=(-INF, 1.0)), leaf(4.0, f10=(0.0, INF), f2=(-INF, 1.0)),
              leaf(7.0, f1=(-INF, 0.0)), leaf(5.0, f11=(-INF, 0.0))]
    d = decomposer(leaves, purification=False)
    d.fit(np.zeros((2, 12)))
    pairs = d.effects_["interaction"]
    assert list(pairs) == ["x2 & x10"] and pairs["x2 & x10"]["fidx"] == (2, 10)
    assert np.array_equal(pairs["x2 & x10"]["values"], [[1, 4], [0, 0]])
    assert list(d.effects_["main_effect"]) == ["x1", "x11"]  # text order of the keys, f1 < f11
    X = np.zeros((2, 12))
    X[:, 10] = [-1.0, 1.0]
    assert np.array_equal(d._predict_effect([2, 10], X), [1, 4]) and not d._predict_effect((10, 2), X).any()


def reference_lookup(X, fidx, splits, table, right):
    cells = tuple(np.digitize(X[:, f], s[1:-1], right=right) for f, s in zip(fidx, splits))
    return table[cells]


@pytest.mark.parametrize("right", [False, True])
def test_native_lookup_matches_digitize(right):
    rng = np.random.RandomState(0)
    splits = [np.r_[-INF, -0.5, 0.0, 0.7, INF], np.r_[-INF, 0.2, INF]]
    table = rng.randn(4, 2)
    X = rng.randn(50_000, 3)
    X[:6, 0] = [-0.5, 0.0, 0.7, -INF, INF, np.nan]
    X[:6, 2] = [0.2, np.nan, -INF, INF, 0.2, 0.2]
    d = decomposer([])
    got = d._pred_func_table(X, (0, 2), splits, table, right)
    assert np.array_equal(got, reference_lookup(X, (0, 2), splits, table, right))
    one = d._pred_func_table(X[:, :1], (0,), [np.r_[-INF, INF]], np.array([3.0]), right)
    assert np.array_equal(one, np.full(len(X), 3.0))
    assert d._pred_func_table(np.zeros((0, 3)), (0,), splits[:1], table[:, 0], right).shape == (0,)
    with pytest.raises(IndexError):
        d._pred_func_table(X, (5,), splits[:1], table[:, 0], right)


@pytest.mark.parametrize("right, bias", [(False, 2.2), (True, 1.8)])
def test_main_effect_centring_under_both_rules(right, bias):
    d = decomposer([leaf(1.0, f0=(-INF, 0.5)), leaf(3.0, f0=(0.5, INF))], right=right, sample_size=5,
                   model=Model(lambda X: np.full(len(X), 10.0)))
    X = np.zeros((2, 12))
    X[:, 0] = [0.0, 1.0]
    d.fit(X)
    assert np.allclose(d.effects_["main_effect"]["x0"]["values"], [1 - bias, 3 - bias])
    assert np.mean(d._predict_raw_effects(X)) == pytest.approx(10.0) and d.intercept_ == pytest.approx(bias + 8)


def test_pairs_hand_their_margins_to_new_and_existing_main_effects():
    leaves = [leaf(1.0, f0=(-INF, 0.0), f1=(-INF, 2.0)), leaf(5.0, f0=(0.0, INF), f1=(-INF, 2.0)),
              leaf(2.0, f0=(-INF, 1.0)), leaf(-1.0, f0=(1.0, INF)), leaf(0.5)]
    rng = np.random.RandomState(2)
    X = rng.randn(200, 12) * 2
    raw = decomposer(leaves, purification=False, intercept=1.0)
    raw.fit(X)
    pure = decomposer(leaves, intercept=1.0)
    pure.fit(X)
    assert np.allclose(raw._predict_raw_effects(X), pure._predict_raw_effects(X))
    assert np.array_equal(pure.effects_["main_effect"]["x0"]["splits"][0], [-INF, 0.0, 1.0, INF])
    assert list(pure.effects_["main_effect"]) == ["x0", "x1"]  # x1 created by the pair, after x0
    for axis in (0, 1):
        assert np.allclose(pure.effects_["interaction"]["x0 & x1"]["values"].mean(axis=axis), 0, atol=1e-3)


def test_merge_on_one_axis_refines_the_edges():
    # the pair (0, 1) passes its x1 margin on edges [-inf, 2, inf] into x1's table on [-inf, 1, inf]
    leaves = [leaf(4.0, f0=(-INF, 0.0), f1=(-INF, 2.0)), leaf(1.0, f1=(-INF, 1.0)), leaf(3.0, f1=(1.0, INF))]
    d = decomposer(leaves, purification=False)
    d.fit(np.zeros((2, 12)))
    d.sample_size = 3
    d._interaction_purification(d.effects_["interaction"], d.effects_["main_effect"])
    main = d.effects_["main_effect"]["x1"]
    assert np.array_equal(main["splits"][0], [-INF, 1.0, 2.0, INF])
    assert np.allclose(main["values"], [1 + 2, 3 + 2, 3 + 0])


def test_intercept_and_orders():
    no_leaves = decomposer([], model=Model(lambda X: np.arange(len(X), dtype=float)))
    no_leaves.fit(np.zeros((5, 12)))
    assert no_leaves.effects_ == {} and no_leaves.intercept_ == pytest.approx(2.0)
    assert not hasattr(no_leaves, "max_order_")
    splitless = decomposer([leaf(2.0), leaf(3.0)], intercept=1.0)
    splitless.fit(np.zeros((3, 12)))
    assert splitless.max_order_ == 0 and splitless.effects_ == {} and splitless.intercept_ == pytest.approx(0.0)
    third = decomposer([leaf(1.0, f0=(-INF, 0.0), f1=(-INF, 0.0), f2=(0.0, INF))])
    third.fit(np.random.RandomState(0).randn(30, 12))
    assert list(third.effects_) == ["main_effect", "interaction", "3_way_interaction"]
    assert list(third.effects_["interaction"]) == ["x1 & x2", "x0 & x2", "x0 & x1"]
    six = decomposer([leaf(1.0, **{f"f{i}": (-INF, 0.0) for i in range(6)})])
    with pytest.raises(KeyError):
        six.fit(np.zeros((2, 12)))
    assert six.effects_ == {} and six.max_order_ == 6


def test_classifier_log_odds_are_clipped_and_ranges_skip_missing_values():
    d = decomposer([], model=Proba())
    X = np.zeros((2, 12))
    X[:, 0] = [1.0, -1.0]
    X[0, 5] = np.nan
    X[:, 6] = np.nan
    d.fit(X)
    assert d.intercept_ == pytest.approx(0.0, abs=1e-6)
    assert np.allclose(d._calculate_prediction_diff(X), [np.log(0.9999999 / 1e-07), np.log(1e-07 / 0.9999999)])
    assert d.min_[5] == d.max_[5] == 0.0 and np.isnan(d.min_[6]) and np.isnan(d.max_[6])


class Untagged:
    """A model scikit-learn reads no estimator tags from."""

    def predict(self, X):
        return np.zeros(len(X))


@pytest.mark.parametrize("model", [Untagged(), BaseEstimator()], ids=["no tags", "neither kind"])
def test_a_model_of_neither_kind_is_refused_in_our_words(model):
    d = decomposer([], model=model)
    with pytest.raises(TypeError, match=f"the model {type(model).__name__} is neither a regressor nor a classifier"):
        d._calculate_prediction_diff(np.zeros((2, 12)))


def test_bad_input_is_refused():
    d = decomposer([])
    with pytest.raises(ValueError, match="X has 3 columns but feature_names holds 12"):
        d.fit(np.zeros((2, 3)))
    with pytest.raises(ValueError, match="two-dimensional"):
        d.fit(np.zeros(12))
    with pytest.raises(ValueError, match="sample_size must be a positive integer"):
        decomposer([], sample_size=0).fit(np.zeros((2, 12)))


def test_block_adds_match_numpy():
    rng = np.random.RandomState(3)
    cuts = np.r_[-INF, np.round(np.sort(rng.rand(6)), 3), INF]
    leaves, reference = [], {}
    for _ in range(40):
        a, b = np.sort(rng.choice(len(cuts), 2, replace=False))
        c, e = np.sort(rng.choice(len(cuts), 2, replace=False))
        leaves.append(leaf(rng.randn(), f1=(cuts[a], cuts[b]), f4=(cuts[c], cuts[e])))
    d = decomposer(leaves, purification=False)
    d.fit(np.zeros((2, 12)))
    item = d.effects_["interaction"]["x1 & x4"]
    table = np.zeros([len(s) - 1 for s in item["splits"]])
    for record in leaves:
        box = [np.arange(*np.searchsorted(s, [record["splits"][k]["lower"], record["splits"][k]["upper"]]))
               for s, k in zip(item["splits"], ["f1", "f4"])]
        table[np.ix_(*box)] += record["values"]
    assert np.allclose(item["values"], table)
