"""Wrappers of scikit-learn-style estimators: the generic wrappers, the
decision trees and CatBoost, with the functional-ANOVA hook."""
import copy
import pickle

import dill
import numpy as np
import pytest
from catboost import CatBoostClassifier, CatBoostRegressor
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Ridge
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import quorvel.models as models
from quorvel.models.wrappers.builtin.catboost import QvCatBoostClassifier, QvCatBoostRegressor
from quorvel.models.wrappers.builtin.decision_tree import QvDecisionTreeClassifier, QvDecisionTreeRegressor
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """CatBoost writes its training files into the working folder."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def labels(xy):
    X, y = xy
    return X, (y > 0).astype(int)


class NoWeights:
    """An estimator whose fit has no sample_weight parameter."""

    def __init__(self):
        self.calls = []

    def fit(self, X, y, **kw):
        if "sample_weight" in kw:
            raise TypeError("unexpected keyword 'sample_weight'")
        self.calls.append(kw)
        return self

    def set_params(self, **params):
        self.params = params
        return self


class Refusing(NoWeights):
    def __init__(self, error):
        super().__init__()
        self.error, self.attempts = error, 0

    def fit(self, X, y, **kw):
        self.attempts += 1
        raise self.error(f"attempt {self.attempts}")


# ---- the generic wrappers ----

def test_wraps_a_fitted_estimator(xy):
    X, y = xy
    est = Ridge().fit(X, y)
    model = QvSKLearnRegressor(est)
    assert model.__sklearn_is_fitted__() and np.array_equal(model.predict(X), est.predict(X))
    assert model.get_params() == model.get_params(deep=False) == {"name": "QvSKLearnRegressor", "estimator": est}
    assert list(model.get_params()) == ["name", "estimator"] and model.get_params()["estimator"] is est
    assert model.coef_ is est.coef_ and model.n_features_in_ == 3
    unfitted = QvSKLearnRegressor(Ridge())
    assert not unfitted.__sklearn_is_fitted__()
    with pytest.raises(NotFittedError):
        unfitted.predict(X)
    copy_ = clone(model)
    assert copy_.name == "QvSKLearnRegressor" and "_name" in vars(copy_)
    assert copy_.estimator is not est and not copy_.__sklearn_is_fitted__()


@pytest.mark.parametrize("error, attempts", [(TypeError, 2), (ValueError, 2), (RuntimeError, 1), (KeyError, 1)])
def test_fit_retries_without_weights(xy, error, attempts):
    X, y = xy
    est = Refusing(error)
    with pytest.raises(error, match=f"attempt {attempts}"):
        QvSKLearnRegressor(est).fit(X, y, sample_weight=np.ones(40))
    assert est.attempts == attempts


class Counting:
    """Counts the calls of its fit, whose signature names sample_weight;
    refuses every call with `error` when one is given."""

    def __init__(self, error=None):
        self.weights, self.error = [], error

    def fit(self, X, y, sample_weight=None):
        self.weights.append(sample_weight)
        if self.error:
            raise self.error(f"call {len(self.weights)}")
        return self


class Plain:
    """An estimator whose fit takes X and y only."""

    def __init__(self):
        self.calls = 0

    def fit(self, X, y):
        self.calls += 1
        return self


@pytest.mark.parametrize("error", [None, ValueError, TypeError])
def test_a_fit_that_names_sample_weight_is_called_once_with_it(xy, error):
    X, y = xy
    est, weights = Counting(error), np.linspace(1, 2, 40)
    model = QvSKLearnRegressor(est)
    if error:
        with pytest.raises(error, match="call 1"):
            model.fit(X, y, sample_weight=weights)
    else:
        assert model.fit(X, y, sample_weight=weights) is model
    assert len(est.weights) == 1 and est.weights[0] is weights


def test_a_fit_without_sample_weight_or_kwargs_is_called_once_without_it(xy):
    X, y = xy
    est = Plain()
    QvSKLearnRegressor(est).fit(X, y, sample_weight=np.ones(40))
    QvSKLearnRegressor(est).fit(X, y)
    assert est.calls == 2


def test_a_pipeline_keeps_the_retry_without_weights(xy):
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y = xy
    pipeline = make_pipeline(StandardScaler(), Ridge())
    model = QvSKLearnRegressor(pipeline).fit(X, y, sample_weight=np.ones(40))
    assert model.__sklearn_is_fitted__()
    np.testing.assert_allclose(model.predict(X), make_pipeline(StandardScaler(), Ridge()).fit(X, y).predict(X))


def test_fit_passes_keywords_and_drops_weights_silently(xy, recwarn):
    X, y = xy
    est = NoWeights()
    model = QvSKLearnRegressor(est)
    assert model.fit(X, y, sample_weight=np.ones(40), verbose=1) is model
    assert est.calls == [{"verbose": 1}] and not recwarn.list
    with pytest.raises(AttributeError):
        QvSKLearnRegressor(object()).fit(X, y)


@pytest.fixture
def forest(labels):
    from sklearn.ensemble import RandomForestClassifier

    X, y = labels
    est = RandomForestClassifier(n_estimators=3, max_depth=2, random_state=0).fit(X, y)
    return QvSKLearnClassifier(est), est, X


@pytest.mark.parametrize("read, expected", [
    (lambda m, X: m.classes_, lambda e, X: e.classes_),
    (lambda m, X: m.n_features_in_, lambda e, X: e.n_features_in_),
    (lambda m, X: m.apply(X).tolist(), lambda e, X: e.apply(X).tolist()),
    (lambda m, X: m.apply.__self__, lambda e, X: e),
    (lambda m, X: m.feature_importances_.tolist(), lambda e, X: e.feature_importances_.tolist()),
])
def test_missing_attributes_fall_through_to_the_estimator(forest, read, expected):
    model, est, X = forest
    got, want = read(model, X), expected(est, X)
    assert got is want or got == want


def test_fall_through_misses_name_the_estimator_and_assignments_stay_on_the_wrapper(forest):
    model, est, X = forest
    with pytest.raises(AttributeError, match="'RandomForestClassifier' object has no attribute 'nonsense'"):
        model.nonsense
    model.classes_ = "mine"
    assert model.classes_ == "mine" and list(est.classes_) == [0, 1]
    assert model.predict_proba.__func__ is QvSKLearnClassifier.predict_proba


def test_check_is_fitted_follows_the_estimator(xy):
    from sklearn.utils.validation import check_is_fitted

    X, y = xy
    check_is_fitted(QvSKLearnRegressor(Ridge().fit(X, y)))
    with pytest.raises(NotFittedError):
        check_is_fitted(QvSKLearnRegressor(Ridge()))


@pytest.mark.parametrize("round_trip", [copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m)),
                                        lambda m: dill.loads(dill.dumps(m))])
def test_plain_wrappers_copy_and_pickle(xy, round_trip):
    X, y = xy
    model = QvSKLearnRegressor(Ridge().fit(X, y), name="ridge")
    model.calibration_note = "kept"
    copied = round_trip(model)
    assert type(copied) is QvSKLearnRegressor and copied.name == "ridge" and copied.calibration_note == "kept"
    np.testing.assert_array_equal(copied.predict(X), model.predict(X))


def test_set_params(xy):
    old, new = Ridge(alpha=1.0), Ridge(alpha=3.0)
    model = QvSKLearnRegressor(old, name="a")
    assert model.set_params(estimator=new, alpha=0.5) is model
    assert model.estimator is new and new.alpha == 0.5 and old.alpha == 1.0
    empty = NoWeights()
    QvSKLearnRegressor(empty).set_params()
    assert empty.params == {}
    with pytest.raises(ValueError):
        model.set_params(name="renamed", nonsense=1)
    assert model.name == "renamed"


def test_classifier_wrapper(labels):
    X, y = labels
    est = DecisionTreeClassifier(max_depth=2, random_state=0)
    model = QvSKLearnClassifier(est).fit(X, y)
    assert model.classes_ is est.classes_
    assert np.array_equal(model.predict(X), est.predict(X))
    model.calibrator_ = "not a calibrator"  # the base's predict_proba runs, never the estimator's
    with pytest.raises(ValueError, match="Calibration method not set properly."):
        model.predict_proba(X)
    broken = QvSKLearnClassifier(Ridge()).fit(X, y)
    with pytest.raises(AttributeError):
        broken.predict(X)


def test_fall_through_spares_dunder_names_and_state_being_restored(xy):
    X, y = xy
    model = QvCatBoostRegressor(iterations=5, depth=2, verbose=False).fit(X, y)
    assert hasattr(CatBoostRegressor, "__deepcopy__")
    for copied in (copy.deepcopy(model), copy.copy(model), pickle.loads(pickle.dumps(model)),
                   dill.loads(dill.dumps(model))):
        assert type(copied) is QvCatBoostRegressor and np.allclose(copied.predict(X), model.predict(X))
    bare = QvSKLearnRegressor.__new__(QvSKLearnRegressor)
    with pytest.raises(AttributeError, match="'QvSKLearnRegressor' object has no attribute 'estimator'"):
        bare.estimator
    with pytest.raises(AttributeError, match="__deepcopy__"):
        model.__deepcopy__


def test_refit_drops_attached_effects(xy):
    X, y = xy
    model = QvSKLearnRegressor(Ridge())
    model.quorvel_effects_, model.quorvel_intercept_, model.predict_effect = {}, 0.0, len
    model.calibrator_ = "kept"
    model.fit(X, y)
    assert not {"quorvel_effects_", "quorvel_intercept_", "predict_effect"} & set(vars(model))
    assert model.calibrator_ == "kept"


# ---- decision trees ----

@pytest.mark.parametrize("cls, tree", [(QvDecisionTreeRegressor, DecisionTreeRegressor),
                                       (QvDecisionTreeClassifier, DecisionTreeClassifier)])
def test_tree_parameters(cls, tree):
    plain = cls()
    assert plain.name == cls.__name__ and type(plain.estimator) is tree
    assert plain.get_params() == tree().get_params() and plain.get_params(deep=False) == tree().get_params()
    named = cls("mine", max_depth=3)
    assert named.name == "mine" and named.estimator.max_depth == 3 and "name" not in named.get_params()
    with pytest.raises(TypeError, match="positional"):
        cls("mine", "best")  # further positional arguments reach the tree, whose parameters are keyword-only
    copy_ = clone(named)
    assert copy_.name == cls.__name__ and copy_.get_params() == named.get_params()
    rebuilt = cls(**named.get_params(deep=False))
    assert rebuilt.get_params() == named.get_params() and rebuilt.name == cls.__name__
    named.set_params(name="other")
    assert named.name == "other" and named.get_params() == copy_.get_params()
    named.set_params(max_depth=2)
    assert named.estimator.max_depth == 2 and named.name == "other"
    plain.set_params(**named.get_params())
    assert plain.get_params() == named.get_params() and plain.name == cls.__name__
    with pytest.raises(TypeError):
        cls(nonsense=1)


def test_tree_fitted_state_and_interpretation(labels):
    from quorvel.testsuite.interpret.decision_tree import InterpretDecisionTree

    X, y = labels
    model = QvDecisionTreeClassifier(max_depth=2).fit(X, y)
    assert model.tree_ is model.estimator.tree_ and model.classes_ is model.estimator.classes_
    assert (model.decision_path(X[:3].astype(np.float32)) != model.estimator.decision_path(X[:3])).nnz == 0
    data = object()
    first, second = model.interpret(data), model.interpret(data)
    assert type(first) is InterpretDecisionTree and first is not second
    assert (first.dataset, first.model) == (data, model)
    for name in ("extract_model_info", "quorvel_effects_"):
        with pytest.raises(AttributeError):
            getattr(model, name)


# ---- CatBoost and the functional-ANOVA hook ----

def test_catboost_parameters():
    for cls, booster in [(QvCatBoostRegressor, CatBoostRegressor), (QvCatBoostClassifier, CatBoostClassifier)]:
        plain = cls()
        assert plain.name == cls.__name__ and type(plain.estimator) is booster
        assert plain.get_params() == booster().get_params()
        named = cls("cb", 10, depth=2, verbose=False)
        assert named.name == "cb" and named.get_params() == {**booster().get_params(), "iterations": 10,
                                                             "depth": 2, "verbose": False}
        copy_ = clone(named)
        assert copy_.name == cls.__name__ and copy_.get_params() == named.get_params()
        named.set_params(name="renamed", learning_rate=0.5)
        assert named.name == "renamed" and named.get_params()["learning_rate"] == 0.5
        assert [c.__name__ for c in cls.__mro__][-2:] == ["FANOVATreeInterpretBase", "object"]
    assert not [n for n in vars(__import__("quorvel.models.wrappers.builtin", fromlist=["x"])) if n.startswith("Qv")]
    assert models.QvCatBoostRegressor is QvCatBoostRegressor


@pytest.fixture
def decomposition(monkeypatch):
    """The real tree decomposition, watched: each decomposer the models build
    is recorded with the keywords it was given."""
    from quorvel.testsuite.interpret.fanova import tree_ensemble

    built = []

    class Watched(tree_ensemble.InterpretEnsembleTree):
        def __init__(self, model, **kwargs):
            super().__init__(model, **kwargs)
            self.settings = kwargs
            built.append(self)

    monkeypatch.setattr(tree_ensemble, "InterpretEnsembleTree", Watched)
    return built


def effect_sum(model, X):
    """The intercept plus every effect the model's decomposition holds."""
    terms = [e["fidx"] for group in model.quorvel_effects_.values() for e in group.values()]
    return model.quorvel_intercept_ + sum(model.predict_effect(fidx=list(f), X=X) for f in terms)


class Data:
    def __init__(self, X):
        self.train_x, self.feature_names, self.feature_types = X, ["a", "b", "c"], ["numerical"] * 3


@pytest.mark.parametrize("params, error", [
    ({"depth": 2}, None),
    ({"max_depth": 2}, None),
    ({"depth": 3}, "Does not support max_depth > 2."),
    ({}, "Does not support max_depth > 2."),
])
def test_catboost_interpretation(labels, decomposition, params, error):
    X, y = labels
    model = QvCatBoostClassifier(iterations=5, verbose=False, **params).fit(X, y)
    if error:
        with pytest.raises(ValueError, match=error):
            model.interpret(Data(X))
        assert not {"quorvel_effects_", "quorvel_intercept_", "predict_effect"} & set(vars(model))
        return
    data = Data(X)
    first = model.interpret(data)
    assert type(first).__name__ == "InterpretFANOVA" and (first.dataset, first.model) == (data, model)
    assert decomposition[0].settings == {"purification": True, "feature_names": data.feature_names,
                                         "feature_types": data.feature_types}
    assert model.quorvel_effects_ is decomposition[0].effects_
    second = model.interpret(data)
    assert second is not first and model.quorvel_effects_ is decomposition[1].effects_
    # a depth-two ensemble decomposes exactly into mains and pairs, on the
    # rows it was last decomposed on
    model.extract_model_info(X[:5], ["a", "b", "c"], ["numerical"] * 3)
    assert model.quorvel_effects_ is decomposition[2].effects_
    np.testing.assert_allclose(effect_sum(model, X[:5]), model.decision_function(X[:5]), atol=1e-6)


def test_renamed_subclass_is_not_recognised(xy, decomposition):
    X, y = xy

    class Mine(QvCatBoostRegressor):
        pass

    model = Mine(iterations=5, depth=2, verbose=False).fit(X, y)
    with pytest.raises(ValueError, match="Not supported estimator."):
        model.interpret(Data(X))
