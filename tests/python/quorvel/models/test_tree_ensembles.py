"""The eight tree-ensemble wrappers of XGBoost, LightGBM and scikit-learn's
ensembles, with the functional-ANOVA hook they share."""
import numpy as np
import pytest
from lightgbm import LGBMClassifier, LGBMRegressor
from sklearn.base import clone
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted
from xgboost import XGBClassifier, XGBRegressor

import quorvel.models as models
from quorvel.models.base import ModelBase
from quorvel.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from quorvel.models.wrappers.builtin.gradientboosting import (QvGradientBoostingClassifier,
                                                              QvGradientBoostingRegressor)
from quorvel.models.wrappers.builtin.lightgbm import QvLGBMClassifier, QvLGBMRegressor
from quorvel.models.wrappers.builtin.randomforest import QvRandomForestClassifier, QvRandomForestRegressor
from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier, QvXGBRegressor
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

EFFECTS = ["quorvel_effects_", "quorvel_intercept_", "predict_effect"]

# wrapper, library class, its qualified name in the class description, wrapper base, small settings
WRAPPERS = [
    (QvXGBRegressor, XGBRegressor, "xgboost.XGBRegressor", QvSKLearnRegressor, {"n_estimators": 3, "n_jobs": 1}),
    (QvXGBClassifier, XGBClassifier, "xgboost.XGBClassifier", QvSKLearnClassifier,
     {"n_estimators": 3, "n_jobs": 1}),
    (QvLGBMRegressor, LGBMRegressor, "lightgbm.LGBMRegressor", QvSKLearnRegressor,
     {"n_estimators": 3, "min_child_samples": 2, "verbose": -1, "n_jobs": 1}),
    (QvLGBMClassifier, LGBMClassifier, "lightgbm.LGBMClassifier", QvSKLearnClassifier,
     {"n_estimators": 3, "min_child_samples": 2, "verbose": -1, "n_jobs": 1}),
    (QvRandomForestRegressor, RandomForestRegressor, "sklearn.ensemble.RandomForestRegressor", QvSKLearnRegressor,
     {"n_estimators": 3}),
    (QvRandomForestClassifier, RandomForestClassifier, "sklearn.ensemble.RandomForestClassifier",
     QvSKLearnClassifier, {"n_estimators": 3}),
    (QvGradientBoostingRegressor, GradientBoostingRegressor, "sklearn.ensemble.GradientBoostingRegressor",
     QvSKLearnRegressor, {"n_estimators": 3}),
    (QvGradientBoostingClassifier, GradientBoostingClassifier, "sklearn.ensemble.GradientBoostingClassifier",
     QvSKLearnClassifier, {"n_estimators": 3}),
]
IDS = [row[0].__name__ for row in WRAPPERS]


def target_for(base, y):
    return (y > 0).astype(int) if base is QvSKLearnClassifier else y


@pytest.mark.parametrize("cls, library, qualified, base, settings", WRAPPERS, ids=IDS)
def test_classes_stand_on_their_wrapper_base_and_the_hook(cls, library, qualified, base, settings):
    assert cls.__bases__ == (base, FANOVATreeInterpretBase)
    mro = cls.__mro__
    assert mro[-2:] == (FANOVATreeInterpretBase, object) and mro.index(ModelBase) < mro.index(FANOVATreeInterpretBase)
    assert cls.extract_model_info is FANOVATreeInterpretBase.extract_model_info
    # scikit-learn's metadata routing adds set_*_request methods to every estimator class
    own = {k for k in vars(cls) if (not k.startswith("__") or k == "__init__") and not k.endswith("_request")}
    assert own == {"__init__", "get_params"}
    short = qualified.rsplit(".", 1)[1]
    assert cls.__doc__.splitlines()[0] == f"A lightweight wrapper of :class:`{qualified}`."
    assert f"passed to the underlying {short} model." in cls.__doc__
    assert cls.get_params.__doc__.startswith("Get parameters for this estimator.")
    assert getattr(models, cls.__name__) is cls


@pytest.mark.parametrize("cls, library, qualified, base, settings", WRAPPERS, ids=IDS)
def test_parameters_are_the_library_estimators(cls, library, qualified, base, settings):
    plain = cls()
    assert plain.name == cls.__name__ and type(plain.estimator) is library
    assert plain.get_params() == library().get_params()
    named = cls("mine", max_depth=2, **settings)
    assert named.name == "mine" and named.get_params() == library(max_depth=2, **settings).get_params()
    assert named.get_params(deep=False) == library(max_depth=2, **settings).get_params(deep=False)
    assert not {"name", "estimator"} & set(named.get_params())
    named.set_params(max_depth=1, name="renamed")
    assert named.estimator.max_depth == 1 and named.get_params()["max_depth"] == 1 and named.name == "renamed"


@pytest.mark.parametrize("cls, library, qualified, base, settings", WRAPPERS, ids=IDS)
def test_fit_predict_and_clone(xy, cls, library, qualified, base, settings):
    X, y = xy
    y = target_for(base, y)
    model = cls("mine", max_depth=2, random_state=0, **settings).fit(X, y)
    check_is_fitted(model)
    method = "predict_proba" if base is QvSKLearnClassifier else "predict"
    np.testing.assert_allclose(getattr(model, method)(X), getattr(model.estimator, method)(X))
    copy_ = clone(model)
    assert type(copy_) is cls and copy_.name == cls.__name__ and copy_.estimator is not model.estimator
    assert copy_.get_params() == model.get_params()
    with pytest.raises(NotFittedError):
        check_is_fitted(copy_)


def test_positional_arguments_after_the_name_reach_the_library_class():
    model = QvRandomForestRegressor("rf", 50, max_depth=2)
    assert (model.name, model.estimator.n_estimators, model.estimator.max_depth) == ("rf", 50, 2)


def test_the_lightgbm_regressor_drops_an_estimator_keyword_the_classifier_passes_it():
    regressor = QvLGBMRegressor(estimator="ignored", n_estimators=10)
    assert regressor.estimator.n_estimators == 10 and "estimator" not in regressor.get_params()
    classifier = QvLGBMClassifier(estimator="kept")
    assert classifier.get_params()["estimator"] == "kept"


@pytest.fixture
def decomposer(monkeypatch):
    """The real tree decomposition, watched: every decomposer the models
    build is recorded."""
    from quorvel.testsuite.interpret.fanova import tree_ensemble

    made = []

    class Watched(tree_ensemble.InterpretEnsembleTree):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(tree_ensemble, "InterpretEnsembleTree", Watched)
    return made


def effect_sum(model, X):
    """The intercept plus every effect the model's decomposition holds."""
    terms = [e["fidx"] for group in model.quorvel_effects_.values() for e in group.values()]
    return model.quorvel_intercept_ + sum(model.predict_effect(fidx=list(f), X=X) for f in terms)


def test_a_depth_two_booster_gets_the_three_effect_attributes_in_order(xy, decomposer):
    X, y = xy
    y = y + X[:, 0] * X[:, 2]
    model = QvXGBRegressor(max_depth=2, n_estimators=3, n_jobs=1).fit(X, y)
    with pytest.raises(AttributeError, match="XGBRegressor"):
        model.quorvel_effects_
    model.extract_model_info(X, ["a", "b", "c"], ["numerical"] * 3)
    assert [k for k in vars(model) if k in EFFECTS] == EFFECTS
    assert len(decomposer) == 1 and model.quorvel_effects_ is decomposer[0].effects_
    assert list(model.quorvel_effects_["main_effect"]) == ["a", "b", "c"]
    # a depth-two ensemble decomposes exactly into mains and pairs
    np.testing.assert_allclose(effect_sum(model, X), model.predict(X), atol=1e-5)


@pytest.mark.parametrize("make, message", [
    (lambda: QvXGBRegressor(max_depth=3, n_estimators=3, n_jobs=1), "Does not support max_depth > 2."),
    (lambda: QvRandomForestRegressor(n_estimators=3), "Does not support max_depth > 2."),
    (lambda: type("MyBooster", (QvXGBRegressor,), {})(max_depth=2, n_estimators=3, n_jobs=1),
     "Not supported estimator."),
])
def test_refused_decompositions_attach_nothing(xy, decomposer, make, message):
    X, y = xy
    model = make().fit(X, y)
    with pytest.raises(ValueError, match=message):
        model.extract_model_info(X, ["a", "b", "c"], ["numerical"] * 3)
    assert not set(EFFECTS) & set(vars(model))
