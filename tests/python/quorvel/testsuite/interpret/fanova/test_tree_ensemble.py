"""The tree-ensemble dispatcher: the decomposer chosen by exact class name, the depth checks and the forwarding."""
import copy
import pickle
import sys
import types

import pytest

from quorvel.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

CONSTANT = "quorvel.testsuite.interpret.fanova.tree_constant.extractor."
LINEAR = "quorvel.testsuite.interpret.fanova.tree_linear.extractor."
DECOMPOSERS = {
    CONSTANT + "catboost": ["InterpretCATBoost"], CONSTANT + "xgboost": ["InterpretXGBoot"],
    CONSTANT + "lightgbm": ["InterpretLGBM"],
    CONSTANT + "randomforest": ["InterpretRFRegressor", "InterpretRFClassifier"],
    CONSTANT + "gradientboosting": ["InterpretGBDTRegressor", "InterpretGBDTClassifier"],
    LINEAR + "glmtreeboost": ["InterpretBGLMTree"], LINEAR + "lightgbm": ["InterpretLGBMLinear"],
    LINEAR + "neural_tree": ["InterpretNeuralTree"],
}
ABOVE_2, ABOVE_1 = "Does not support max_depth > 2.", "Does not support max_depth > 1."
SIX = {"model", "feature_names", "feature_types", "purification", "tolerance", "sample_size"}
FIVE = SIX - {"tolerance"}


class Recorder:
    """A recording decomposer: keeps its keywords; fit fills the effects."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def fit(self, X):
        self.effects_, self.intercept_ = {"main_effect": {"a": {"fidx": [0]}}}, 0.5
        return self

    def _predict_effect(self, fidx, X):
        return ("effect of", self, fidx)


@pytest.fixture
def decomposers(monkeypatch):
    """Recording stand-ins for the decomposer modules, which are built apart from the dispatcher."""
    for module, names in DECOMPOSERS.items():
        stand_in = types.ModuleType(module)
        for name in names:
            setattr(stand_in, name, type(name, (Recorder,), {"__module__": module}))
        monkeypatch.setitem(sys.modules, module, stand_in)


class QvXGBRegressor:
    """A booster stand-in importable by name, so the dispatcher pickles by reference."""

    def get_params(self, deep=True):
        return {"max_depth": 2}


def model_of(class_name, base=object, **params):
    return type(class_name, (base,), {"get_params": lambda self, deep=True: dict(params)})()


@pytest.mark.parametrize("class_name, params, chosen, keywords", [
    ("QvXGBRegressor", {"max_depth": 2}, "InterpretXGBoot", SIX),
    ("QvXGBClassifier", {"max_depth": 1}, "InterpretXGBoot", SIX),
    ("QvLGBMClassifier", {"max_depth": 2}, "InterpretLGBM", SIX),
    ("QvLGBMRegressor", {"max_depth": 2, "linear_tree": True}, "InterpretLGBMLinear", FIVE),
    ("QvLGBMRegressor", {"max_depth": 1, "linear_tree": False, "linear_trees": True}, "InterpretLGBMLinear", FIVE),
    ("QvCatBoostRegressor", {"depth": 2, "max_depth": 6}, "InterpretCATBoost", SIX),
    ("QvCatBoostClassifier", {"max_depth": 2}, "InterpretCATBoost", SIX),
    ("QvGLMTreeBoostClassifier", {"max_depth": 1}, "InterpretBGLMTree", FIVE | {"is_boost"}),
    ("QvNeuralTreeRegressor", {"max_depth": 1}, "InterpretNeuralTree", FIVE),
    ("QvRandomForestRegressor", {"max_depth": 2}, "InterpretRFRegressor", SIX),
    ("QvRandomForestClassifier", {"max_depth": 2}, "InterpretRFClassifier", SIX),
    ("QvGradientBoostingRegressor", {"max_depth": 2}, "InterpretGBDTRegressor", SIX),
    ("QvGradientBoostingClassifier", {"max_depth": 0}, "InterpretGBDTClassifier", SIX),
])
def test_decomposer_by_class_name(decomposers, class_name, params, chosen, keywords):
    model = model_of(class_name, **params)
    tree = InterpretEnsembleTree(model, feature_names=["a"], feature_types=["numerical"])
    unp = vars(tree)["__unp__"]
    assert type(unp).__name__ == chosen and set(unp.kwargs) == keywords and unp.kwargs["model"] is model
    assert unp.kwargs["purification"] is True and unp.kwargs["sample_size"] == 1000
    assert unp.kwargs.get("tolerance", 0.001) == 0.001 and unp.kwargs.get("is_boost", True) is True
    assert list(vars(tree)) == ["__unp__"]


@pytest.mark.parametrize("class_name, params, message", [
    ("QvXGBRegressor", {"max_depth": 3}, ABOVE_2),
    ("QvXGBRegressor", {"max_depth": None}, ABOVE_2),
    ("QvXGBClassifier", {}, ABOVE_2),
    ("QvLGBMClassifier", {"max_depth": -1}, ABOVE_2),
    ("QvLGBMRegressor", {"max_depth": 0}, ABOVE_2),                  # 0 is unlimited depth in LightGBM
    ("QvLGBMRegressor", {"max_depth": 3, "linear_tree": True}, ABOVE_2),
    ("QvCatBoostRegressor", {"depth": None, "max_depth": 2}, ABOVE_2),  # "depth" wins, even unset
    ("QvCatBoostRegressor", {}, ABOVE_2),
    ("QvGLMTreeBoostClassifier", {"max_depth": 2}, ABOVE_1),
    ("QvNeuralTreeClassifier", {"max_depth": None}, ABOVE_1),
    ("QvRandomForestClassifier", {"max_depth": 5}, ABOVE_2),
    ("QvDecisionTreeRegressor", {"max_depth": 1}, "Not supported estimator."),
])
def test_refusals(decomposers, class_name, params, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        InterpretEnsembleTree(model_of(class_name, **params), ["a"], ["numerical"])


def test_a_subclass_under_another_name_is_not_supported(decomposers):
    base = type("QvXGBRegressor", (), {})
    with pytest.raises(ValueError, match="Not supported estimator"):
        InterpretEnsembleTree(model_of("MyBooster", base, max_depth=2), ["a"], ["numerical"])


def test_a_depth_that_is_no_number_raises_the_comparison_error(decomposers):
    with pytest.raises(TypeError):
        InterpretEnsembleTree(model_of("QvXGBRegressor", max_depth="2"), ["a"], ["numerical"])


def test_forwarding_reaches_the_decomposer_and_stays_bound(decomposers):
    tree = InterpretEnsembleTree(model_of("QvXGBRegressor", max_depth=2), ["a"], ["numerical"], sample_size=7)
    unp = vars(tree)["__unp__"]
    assert tree.fit([[1.0]]) is unp and tree.effects_ is unp.effects_ and tree.intercept_ == 0.5
    predict = tree._predict_effect
    del tree
    assert predict([0], None) == ("effect of", unp, [0]) and unp.kwargs["sample_size"] == 7
    with pytest.raises(AttributeError, match="no_such"):
        InterpretEnsembleTree(model_of("QvXGBRegressor", max_depth=2), ["a"], ["numerical"]).no_such


def test_copies_and_objects_without_a_decomposer(decomposers):
    blank = object.__new__(InterpretEnsembleTree)
    for name in ["fit", "__unp__", "__setstate__"]:
        with pytest.raises(AttributeError):
            getattr(blank, name)
    tree = InterpretEnsembleTree(QvXGBRegressor(), ["a"], ["numerical"])
    tree.fit([[1.0]])
    for copied in [copy.copy(tree), copy.deepcopy(tree)]:
        assert type(copied) is InterpretEnsembleTree and copied.effects_ == tree.effects_
    holder = types.SimpleNamespace(predict_effect=tree._predict_effect)
    import dill
    restored = dill.loads(dill.dumps(holder))
    assert restored.predict_effect([0], None)[0] == "effect of"
    for module in (pickle, dill):
        restored = module.loads(module.dumps(tree))
        assert type(restored) is InterpretEnsembleTree and restored.effects_ == tree.effects_


def test_a_wrapped_booster_is_interpreted_through_its_decomposer(decomposers, doubles, monkeypatch):
    """The landed wrapper, this dispatcher and the interpreter in one chain; only the decomposer is a double."""
    import numpy as np

    from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor as Wrapper

    class Additive(Recorder):
        def fit(self, X):
            self.effects_ = {"main_effect": {"a": {"fidx": [0]}, "b": {"fidx": [1]}}}
            self.intercept_ = 0.0
            return self

        def _predict_effect(self, fidx, X):
            return np.asarray(X)[:, np.ravel(fidx)[0]] * (1.0 + np.ravel(fidx)[0])

    monkeypatch.setattr(sys.modules[CONSTANT + "xgboost"], "InterpretXGBoot", Additive)
    rng = np.random.RandomState(0)
    X = rng.randn(40, 2)
    model = Wrapper(max_depth=2, n_estimators=3, n_jobs=1).fit(X, X[:, 0])
    ds = doubles.Data({"test": (X, X[:, 0], None)}, names=["a", "b"], types=["numerical"] * 2)
    ds.train_x = X
    interpreter = model.interpret(ds)
    decomposer = model.predict_effect.__self__
    assert type(interpreter).__name__ == "InterpretFANOVA" and interpreter.model is model
    assert decomposer.kwargs["model"] is model and decomposer.kwargs["feature_names"] == ["a", "b"]
    variances = np.array([X[:, 0].var(), 4 * X[:, 1].var()])
    assert np.allclose(interpreter.run_ei().value["Importance"], variances / variances.sum())
