"""The linear-leaf base on linear-tree LightGBM: effects, purification and the intercept."""
import lightgbm
import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from quorvel.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear

NAMES = [f"x{i}" for i in range(12)]
TYPES = ["numerical"] * 11 + ["categorical"]
INF = np.inf


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.RandomState(0)
    X = np.round(rng.rand(400, 12) * 4, 2)
    X[:, 11] = rng.randint(0, 3, 400)
    y = X[:, 0] + 3 * X[:, 2] * X[:, 10] + 0.5 * X[:, 11] + 0.1 * rng.randn(400)
    model = lightgbm.LGBMRegressor(n_estimators=12, max_depth=2, num_leaves=4, linear_tree=True, n_jobs=1,
                                   verbose=-1, min_child_samples=10).fit(X, y)
    return model, X


@pytest.mark.parametrize("purification", [False, True])
def test_effects_reproduce_the_leaf_models(fitted, purification):
    model, X = fitted
    state = np.random.get_state()
    d = InterpretLGBMLinear(model, NAMES, TYPES, purification=purification)
    d.fit(X)
    assert np.array_equal(np.random.get_state()[1], state[1])
    # linear leaves use only the features split on along their path, so nothing is dropped
    assert np.allclose(d._predict_raw_effects(X), model.predict(X, raw_score=True), atol=1e-8)
    for name, item in d.effects_["interaction"].items():
        assert item["fidx"][0] < item["fidx"][1] and name == " & ".join(NAMES[i] for i in item["fidx"])


def test_refit_is_identical(fitted):
    model, X = fitted
    a, b = InterpretLGBMLinear(model, NAMES, TYPES), InterpretLGBMLinear(model, NAMES, TYPES)
    a.fit(X)
    b.fit(X)
    b.fit(X)
    assert a.intercept_ == b.intercept_
    for name, item in a.effects_["main_effect"].items():
        assert np.array_equal(item["intercept"], b.effects_["main_effect"][name]["intercept"])


class Dump:
    def __init__(self, trees):
        self.trees = trees

    def dump_model(self):
        return {"tree_info": [{"tree_structure": t, "shrinkage": 1.0} for t in self.trees]}


class Model:
    def __init__(self, trees):
        self.booster_ = Dump(trees)


def leafy(value, **coef):
    return {"leaf_features": [int(k[1:]) for k in coef], "leaf_coeff": list(coef.values()), "leaf_const": value}


def test_rearrangement_on_a_hand_made_dump():
    pair_tree = {"split_feature": 2, "threshold": 1.0,
                 "left_child": {"split_feature": 10, "threshold": 0.5, "left_child": leafy(1.0, f10=2.0, f2=3.0, f0=9.0),
                                "right_child": leafy(2.0)},
                 "right_child": {"split_feature": 2, "threshold": 3.0, "left_child": leafy(4.0, f2=1.0),
                                 "right_child": leafy(5.0)}}
    lone = {"leaf_value": 0.75}
    d = InterpretLGBMLinear(Model([pair_tree, lone]), NAMES, ["numerical"] * 12, purification=False)
    d.fit(np.zeros((3, 12)))
    assert d.intercept_ == 0.75 and len(d.leaf_nodes_) == 4
    pair = d.effects_["interaction"]["x2 & x10"]
    assert pair["fidx"] == [2, 10]
    assert np.array_equal(pair["splits1"], [-INF, 1.0, INF]) and np.array_equal(pair["splits2"], [-INF, 0.5, INF])
    assert np.array_equal(pair["coef1"], [[3.0, 0.0], [0, 0]]) and np.array_equal(pair["coef2"], [[2.0, 0], [0, 0]])
    assert np.array_equal(pair["intercept"], [[1.0, 2.0], [0, 0]])
    main = d.effects_["main_effect"]["x2"]
    assert np.array_equal(main["splits"], [-INF, 1.0, 3.0, INF]) and np.array_equal(main["coef"], [0, 1.0, 0])
    assert np.array_equal(main["intercept"], [0, 4.0, 5.0])
    X = np.zeros((2, 12))
    X[:, 2], X[:, 10] = [1.0, 2.0], [0.5, 0.0]
    assert np.allclose(d._predict_effect([2, 10], X), [1 + 3 * 1 + 2 * 0.5, 0])
    assert not d._predict_effect((10, 2), X).any()


class Lines(InterpretLinearTreeBase):
    """Hand-made effects: a pair whose cells hold main-effect parts."""

    def _leaf_flatting(self):
        return [{"splits": {}}], 1.0

    def _leaf_rearrangement(self):
        self.effects_["main_effect"] = {"x0": {"fidx": [0], "splits": np.array([-INF, 1.0, 3.0, INF]),
                                               "coef": np.array([1.0, 0.0, -1.0]), "intercept": np.array([0.0, 1.0, 4.0])}}
        self.effects_["interaction"] = {"x0 & x1": {
            "fidx": [0, 1], "splits1": np.array([-INF, 2.0, INF]), "splits2": np.array([-INF, 0.5, INF]),
            "coef1": np.array([[1.0, 2.0], [0.5, -1.0]]), "coef2": np.array([[0.0, 3.0], [1.0, 0.0]]),
            "intercept": np.array([[1.0, 0.0], [2.0, -1.0]])}}


def test_purification_keeps_the_total_and_merges_knots():
    rng = np.random.RandomState(4)
    X = rng.rand(300, 12) * 4
    raw = Lines(None, NAMES, ["numerical"] * 12, purification=False, sample_size=500)
    raw.fit(X)
    pure = Lines(None, NAMES, ["numerical"] * 12, sample_size=500)
    pure.fit(X)
    grid = rng.rand(200, 12) * 4
    assert np.allclose(raw._predict_raw_effects(grid), pure._predict_raw_effects(grid))
    main = pure.effects_["main_effect"]
    assert list(main) == ["x0", "x1"] and np.array_equal(main["x0"]["splits"], [-INF, 1.0, 2.0, 3.0, INF])
    assert np.array_equal(main["x1"]["splits"], [-INF, 0.5, INF])
    assert np.array_equal(pure._predict_effect(5, grid), np.zeros(200))


def test_piecewise_linear_kernels_match_numpy():
    rng = np.random.RandomState(7)
    d = Lines(None, NAMES, ["numerical"] * 12)
    X = np.round(rng.randn(30_000, 12), 1)
    X[:4, 3] = [np.nan, -1.0, 0.5, INF]
    s1, s2 = np.r_[-INF, -1.0, 0.0, 0.5, INF], np.r_[-INF, 0.2, INF]
    coef, const = rng.randn(4), rng.randn(4)
    k = np.digitize(X[:, 3], s1[1:-1], right=True)
    got = d._pred_func_1d(inputs=X, fidx=[3], splits=s1, coef=coef, intercept=const)
    assert np.allclose(got, X[:, 3] * coef[k] + const[k], equal_nan=True)
    c1, c2, b = rng.randn(4, 2), rng.randn(4, 2), rng.randn(4, 2)
    j = np.digitize(X[:, 7], s2[1:-1], right=True)
    got = d._pred_func_2d(inputs=X, fidx=[3, 7], splits_v1=s1, splits_v2=s2, coef1=c1, coef2=c2, intercept=b)
    assert np.allclose(got, X[:, 3] * c1[k, j] + X[:, 7] * c2[k, j] + b[k, j], equal_nan=True)
