"""The constant-leaf extractors on fitted library models and on hand-made tree tables."""
import catboost
import lightgbm
import numpy as np
import pandas as pd
import pytest
import xgboost
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)

from quorvel.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from quorvel.testsuite.interpret.fanova.tree_constant.extractor.gradientboosting import (
    InterpretGBDTClassifier, InterpretGBDTRegressor)
from quorvel.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM
from quorvel.testsuite.interpret.fanova.tree_constant.extractor.randomforest import (
    InterpretRFClassifier, InterpretRFRegressor)
from quorvel.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot

INF = np.inf
NAMES = [f"x{i}" for i in range(12)]
TYPES = ["numerical"] * 12


@pytest.fixture(scope="module")
def data():
    """Two-decimal values (most of them not exact in float32), a strong x2 * x10 term."""
    rng = np.random.RandomState(0)
    X = np.round(rng.rand(400, 12) * 5, 2)
    score = X[:, 0] + 2.0 * X[:, 2] * X[:, 10] / 4.0
    return X, score, (score + rng.randn(400) > np.median(score)).astype(int)


def margin(model, X):
    return model.predict(X, output_margin=True)


def lgbm_raw(model, X):
    return model.predict(X, raw_score=True)


def catboost_raw(model, X):
    return model.predict(X, prediction_type="RawFormulaVal")


CASES = [
    (InterpretCATBoost, lambda: catboost.CatBoostRegressor(depth=2, iterations=15, verbose=0, thread_count=1,
                                                           random_seed=0, allow_writing_files=False), False, catboost_raw),
    (InterpretCATBoost, lambda: catboost.CatBoostClassifier(depth=2, iterations=15, verbose=0, thread_count=1,
                                                            random_seed=0, allow_writing_files=False), True, catboost_raw),
    (InterpretXGBoot, lambda: xgboost.XGBRegressor(n_estimators=15, max_depth=2, n_jobs=1), False, margin),
    (InterpretXGBoot, lambda: xgboost.XGBClassifier(n_estimators=15, max_depth=2, n_jobs=1), True, margin),
    (InterpretLGBM, lambda: lightgbm.LGBMRegressor(n_estimators=15, max_depth=2, num_leaves=4, n_jobs=1,
                                                   verbose=-1), False, lgbm_raw),
    (InterpretLGBM, lambda: lightgbm.LGBMClassifier(n_estimators=15, max_depth=2, num_leaves=4, n_jobs=1,
                                                    verbose=-1), True, lgbm_raw),
    (InterpretGBDTRegressor, lambda: GradientBoostingRegressor(n_estimators=15, max_depth=2, random_state=0), False,
     lambda m, X: m.predict(X)),
    (InterpretGBDTClassifier, lambda: GradientBoostingClassifier(n_estimators=15, max_depth=2, random_state=0), True,
     lambda m, X: m.decision_function(X)),
    (InterpretRFRegressor, lambda: RandomForestRegressor(n_estimators=8, max_depth=2, random_state=0, n_jobs=1),
     False, lambda m, X: m.predict(X)),
    (InterpretRFClassifier, lambda: RandomForestClassifier(n_estimators=8, max_depth=2, random_state=0, n_jobs=1),
     True, lambda m, X: m.predict_proba(X)[:, 1]),
]


@pytest.fixture(scope="module", params=CASES, ids=lambda c: c[0].__name__ + ("-clf" if c[2] else "-reg"))
def fitted(request, data):
    cls, make, classifier, raw = request.param
    X, score, labels = data
    model = make().fit(X, labels if classifier else score)
    return cls, model, raw(model, X)


@pytest.mark.parametrize("purification", [False, True])
def test_raw_effects_reproduce_the_model(fitted, data, purification):
    cls, model, raw = fitted
    X = data[0]
    state = np.random.get_state()
    d = cls(model, NAMES, TYPES, purification=purification)
    d.fit(X)
    assert all(np.array_equal(a, b) for a, b in zip(state, np.random.get_state()) if isinstance(a, np.ndarray))
    assert np.allclose(d._predict_raw_effects(X), raw, atol=1e-5)
    pair = d.effects_["interaction"]["x2 & x10"]
    assert pair["fidx"] == (2, 10) and np.abs(d._predict_effect([2, 10], X)).max() > 0
    assert not d._predict_effect((10, 2), X).any()


def test_refitting_gives_the_same_decomposition(fitted, data):
    cls, model, _ = fitted
    first, second = cls(model, NAMES, TYPES), cls(model, NAMES, TYPES)
    first.fit(data[0])
    second.fit(data[0])
    second.fit(data[0])
    assert first.intercept_ == second.intercept_ and list(first.effects_) == list(second.effects_)
    for kind in first.effects_:
        for name, item in first.effects_[kind].items():
            assert np.array_equal(item["values"], second.effects_[kind][name]["values"])


class Booster:
    def __init__(self, frame, feature_names):
        self.frame, self.feature_names = frame, feature_names

    def trees_to_dataframe(self):
        return self.frame


class Tables(RegressorMixin, BaseEstimator):
    """A model double that hands out a booster's tree table."""

    def __init__(self, frame=None, feature_names=None):
        self.frame, self.feature_names = frame, feature_names

    def get_booster(self):
        return Booster(self.frame, self.feature_names)

    @property
    def booster_(self):
        return Booster(self.frame, None)

    @property
    def feature_name_(self):
        return self.feature_names

    def predict(self, X):
        return np.zeros(len(X))


XGB_TABLE = pd.DataFrame({
    "Tree": [0, 0, 0, 0, 0, 1], "Node": [0, 1, 2, 5, 6, 0], "ID": ["0-0", "0-1", "0-2", "0-5", "0-6", "1-0"],
    "Feature": ["c", "a", "Leaf", "Leaf", "Leaf", "Leaf"], "Split": [2.0, 1.0, np.nan, np.nan, np.nan, np.nan],
    "Yes": ["0-1", "0-5", np.nan, np.nan, np.nan, np.nan], "No": ["0-2", "0-6", np.nan, np.nan, np.nan, np.nan],
    "Gain": [9.0, 9.0, 3.0, 1.0, 2.0, 0.5]})


def test_xgboost_table_with_gaps_names_and_a_single_leaf_tree():
    d = InterpretXGBoot(Tables(XGB_TABLE, ["a", "b", "c"]), ["a", "b", "c"], ["numerical"] * 3, purification=False)
    leaves, intercept = d._leaf_flatting()
    s, t = 2.0, 1.0
    assert intercept == 0.5 and [leaf["values"] for leaf in leaves] == [1.0, 2.0, 3.0]
    assert leaves[0]["splits"] == {"f2": {"upper": s, "lower": -INF}, "f0": {"upper": t, "lower": -INF}}
    assert leaves[1]["splits"] == {"f2": {"upper": s, "lower": -INF}, "f0": {"lower": t, "upper": INF}}
    assert leaves[2]["splits"] == {"f2": {"lower": s, "upper": INF}}
    d.fit(np.zeros((2, 3)))
    X = np.zeros((2, 3))
    X[:, 2] = [2.0, np.nextafter(np.float32(2.0), np.float32(0))]
    assert np.array_equal(d._predict_effect(2, X), [3.0, 0.0])
    # 2.13 lies below the float32 split 2.13000011 in double precision, but the booster
    # compares float32(2.13) == 2.13000011, which is not below it: the "no" side
    near = XGB_TABLE.assign(Split=[2.13000011, 1.0] + [np.nan] * 4)
    d = InterpretXGBoot(Tables(near, ["a", "b", "c"]), ["a", "b", "c"], ["numerical"] * 3, purification=False)
    d.fit(np.zeros((2, 3)))
    X[:, 2] = [2.13, 2.1299999]
    assert np.array_equal(d._predict_effect(2, X), [3.0, 0.0])
    unnamed = XGB_TABLE.assign(Feature=["f12", "f0", "Leaf", "Leaf", "Leaf", "Leaf"])
    leaves, _ = InterpretXGBoot(Tables(unnamed), NAMES + ["x12"], TYPES + ["numerical"])._leaf_flatting()
    assert list(leaves[0]["splits"]) == ["f12", "f0"]
    with pytest.raises(ValueError, match="'c', which is not among the booster's feature_names"):
        InterpretXGBoot(Tables(XGB_TABLE, ["a", "b"]), ["a", "b"], TYPES[:2])._leaf_flatting()


LGBM_TABLE = pd.DataFrame({
    "tree_index": [0, 0, 0, 1], "node_index": ["0-S0", "0-L1", "0-L0", "1-L0"],
    "left_child": ["0-L0", np.nan, np.nan, np.nan], "right_child": ["0-L1", np.nan, np.nan, np.nan],
    "parent_index": [np.nan, "0-S0", "0-S0", np.nan], "split_feature": ["b", np.nan, np.nan, np.nan],
    "threshold": [0.5, np.nan, np.nan, np.nan], "decision_type": ["<=", np.nan, np.nan, np.nan],
    "value": [0.0, 4.0, 1.0, 0.25]})


def test_lightgbm_table_with_rows_out_of_order_and_a_single_leaf_tree():
    d = InterpretLGBM(Tables(LGBM_TABLE, ["a", "b"]), ["a", "b"], ["numerical"] * 2)
    leaves, intercept = d._leaf_flatting()
    assert intercept == 0.25
    assert leaves == [{"splits": {"f1": {"upper": 0.5, "lower": -INF}}, "values": 1.0},
                      {"splits": {"f1": {"lower": 0.5, "upper": INF}}, "values": 4.0}]
    categorical = LGBM_TABLE.assign(decision_type=["==", np.nan, np.nan, np.nan], threshold=["1||3", None, None, None])
    with pytest.raises(ValueError, match="tree 0 splits feature 'b' by category"):
        InterpretLGBM(Tables(categorical, ["a", "b"]), ["a", "b"], ["numerical"] * 2)._leaf_flatting()


@pytest.mark.parametrize("make, raw", [
    (lambda: xgboost.XGBRegressor(n_estimators=3, max_depth=2, n_jobs=1), margin),
    (lambda: lightgbm.LGBMRegressor(n_estimators=3, max_depth=2, n_jobs=1, verbose=-1), lgbm_raw)])
def test_boosters_of_single_leaf_trees(make, raw):
    X = np.random.RandomState(1).rand(50, 12)
    model = make().fit(X, np.full(50, 3.0))
    cls = InterpretXGBoot if isinstance(model, xgboost.XGBModel) else InterpretLGBM
    d = cls(model, NAMES, TYPES)
    d.fit(X)
    assert d.leaf_nodes_ == [] and d.effects_ == {}
    assert np.allclose(d._predict_raw_effects(X), raw(model, X), atol=1e-6)


class Symmetric:
    """A CatBoost double: two trees of 4 leaves (one folding two levels on feature 0) and one without a split."""

    tree_count_ = 3

    def get_tree_leaf_counts(self):
        return [4, 4, 1]

    def get_leaf_values(self):
        return np.arange(1.0, 10.0)

    def _get_tree_splits(self, i, pool):
        return [["0, bin=0.9", "1, bin=2.6"], ["0, bin=0.5", "0, bin=2.5"], []][i]

    def get_borders(self):
        return {0: [0.5, 1.0, 2.5], 1: [2.0, 3.0]}


def test_catboost_leaf_codes_borders_and_dropped_leaves():
    leaves, intercept = InterpretCATBoost(Symmetric(), NAMES, TYPES)._leaf_flatting()
    assert intercept == 9.0
    assert [r["values"] for r in leaves] == [1, 2, 3, 4, 5, 6, 8]
    assert leaves[0]["splits"] == {"f0": {"upper": 1.0, "lower": -INF}, "f1": {"upper": 3.0, "lower": -INF}}
    assert leaves[1]["splits"] == {"f0": {"upper": INF, "lower": 1.0}, "f1": {"upper": 3.0, "lower": -INF}}
    assert leaves[3]["splits"] == {"f0": {"upper": INF, "lower": 1.0}, "f1": {"upper": INF, "lower": 3.0}}
    assert [r["splits"]["f0"] for r in leaves[4:]] == [
        {"upper": 0.5, "lower": -INF}, {"upper": 2.5, "lower": 0.5}, {"upper": INF, "lower": 2.5}]
    bad = Symmetric()
    bad._get_tree_splits = lambda i, pool: ["0, border=1"]
    with pytest.raises(ValueError, match="tree 0 has the split '0, border=1'"):
        InterpretCATBoost(bad, NAMES, TYPES)._leaf_flatting()


def test_a_catboost_without_the_split_descriptions_is_refused_naming_the_release():
    class Moved(Symmetric):
        """As a release that keeps the split descriptions elsewhere."""

        def __getattribute__(self, name):
            if name == "_get_tree_splits":
                raise AttributeError(name)
            return super().__getattribute__(name)
    with pytest.raises(TypeError) as e:
        InterpretCATBoost(Moved(), NAMES, TYPES)._leaf_flatting()
    message = str(e.value)
    assert "_get_tree_splits" in message and f"catboost {catboost.__version__}" in message
    assert "CatBoost 1.2" in message and "pip install 'catboost>=1.2.10,<1.3'" in message


@pytest.mark.parametrize("module, wrapper, params, classifier", [
    ("xgboost", "QvXGBClassifier", {"n_estimators": 8, "max_depth": 2, "n_jobs": 1}, True),
    ("lightgbm", "QvLGBMRegressor", {"n_estimators": 8, "max_depth": 2, "num_leaves": 4, "n_jobs": 1,
                                     "verbose": -1, "linear_tree": True}, False),
    ("catboost", "QvCatBoostClassifier", {"depth": 2, "iterations": 8, "verbose": 0, "thread_count": 1,
                                          "random_seed": 0, "allow_writing_files": False}, True),
    ("gradientboosting", "QvGradientBoostingRegressor", {"n_estimators": 8, "max_depth": 2, "random_state": 0}, False),
    ("randomforest", "QvRandomForestClassifier", {"n_estimators": 4, "max_depth": 2, "random_state": 0, "n_jobs": 1},
     True),
])
def test_the_dispatcher_decomposes_the_wrapped_models(data, module, wrapper, params, classifier):
    import importlib

    from quorvel.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

    X, score, labels = data
    model = getattr(importlib.import_module("quorvel.models.wrappers.builtin." + module), wrapper)(**params)
    model.fit(X, labels if classifier else score)
    tree = InterpretEnsembleTree(model, NAMES, TYPES)
    tree.fit(X)
    if wrapper == "QvRandomForestClassifier":
        expected = model.predict_proba(X)[:, 1]
    elif classifier:
        p = np.clip(model.predict_proba(X)[:, 1], 1e-07, 0.9999999)
        expected = np.log(p / (1 - p))
    else:
        expected = model.predict(X)
    assert np.allclose(tree._predict_raw_effects(X), expected, atol=1e-5)
