"""The linear wrappers: one-hot encoding of categorical features inside the
model, fitting and prediction on the encoded table, parameters and the
functional-ANOVA view of the coefficients."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import ElasticNet, LogisticRegression

from quorvel.models.wrappers.builtin.linear_model import (QvElasticNet, QvLinearModelBase, QvLogisticRegression,
                                                          wrapper_func)
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

COLOURS = ["red", "blue", "green", "red", "blue", "green", "red", "blue"]


def mixed(values, colours):
    X = np.empty((len(values), 2), dtype=object)
    X[:, 0], X[:, 1] = values, colours
    return X


@pytest.fixture
def data():
    """A numerical feature a and a categorical feature b (u, v, w), and a
    target that depends on both."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=60)
    b = rng.choice(["u", "v", "w"], size=60)
    y = 2.0 * a + np.select([b == "v", b == "w"], [1.5, -1.0], 0.0) + 0.05 * rng.normal(size=60)
    return mixed(a, b), y


NAMES, TYPES = ["a", "b"], ["numerical", "categorical"]


def test_class_layout():
    assert QvElasticNet.__bases__ == (QvSKLearnRegressor, QvLinearModelBase)
    assert QvLogisticRegression.__bases__ == (QvSKLearnClassifier, QvLinearModelBase)
    for cls in (QvElasticNet, QvLogisticRegression):
        assert cls.__mro__[-2:] == (QvLinearModelBase, object) and cls.interpret is QvLinearModelBase.interpret


@pytest.mark.parametrize("value, row", [
    ("blue", [0.0, 0.0, 0.0]),    # the first category is the reference: all zeros
    ("green", [0.0, 1.0, 0.0]),
    ("red", [0.0, 0.0, 1.0]),
    ("purple", [0.0, 0.0, 0.0]),  # unseen at fit: like the first category
])
def test_the_colour_encoding(value, row):
    X = mixed(np.arange(8.0), COLOURS)
    model = QvElasticNet(feature_names=["size", "colour"], feature_types=["numerical", "categorical"], alpha=0.01)
    model.fit(X, np.arange(8.0))
    assert model.feature_names_out_list_ == [["size"], ["colour_blue", "colour_green", "colour_red"]]
    assert model.categories_list_ == [None, ["blue", "green", "red"]]
    assert list(model.encoders_) == ["size", "colour"] and model.encoders_["size"]["encoder"] is None
    table = wrapper_func(model.encoders_)(mixed([7.0], [value]))
    assert list(table.columns) == ["size", "colour_blue", "colour_green", "colour_red"]
    assert table.iloc[0].tolist() == [7.0, *row]
    assert len(model.coef_) == 4 and model.intercept_.shape == (1,)


def test_types_other_than_categorical_pass_unchanged_and_a_single_category_is_a_zero_column():
    X = np.array([[1.0, 5.0, 9.0], [2.0, 5.0, 8.0], [3.0, 5.0, 7.0]])
    model = QvElasticNet(feature_names=["m", "one", "d"], feature_types=["mixed", "categorical", "date"])
    model.fit(X, [1.0, 2.0, 3.0])
    table = wrapper_func(model.encoders_)(X)
    assert list(table.columns) == ["m", "one_5.0", "d"]
    np.testing.assert_array_equal(table.to_numpy(), [[1.0, 0.0, 9.0], [2.0, 0.0, 8.0], [3.0, 0.0, 7.0]])


def test_without_names_or_types_every_column_is_numerical(xy):
    X, y = xy
    model = QvElasticNet(alpha=0.1).fit(X, y)
    assert model.feature_names_ == ["X0", "X1", "X2"] and model.feature_types_ == ["numerical"] * 3
    np.testing.assert_array_equal(model.coef_, model.estimator.coef_)
    np.testing.assert_allclose(model.predict(X), ElasticNet(alpha=0.1).fit(X, y).predict(X))
    model.extract_model_info(X)
    assert list(model.quorvel_effects_) == ["main_effect"] and list(model.quorvel_effects_["main_effect"]) == [
        "X0", "X1", "X2"]


def test_effect_items_and_terms(data):
    X, y = data
    model = QvElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=1e-4).fit(X, y)
    model.extract_model_info(X)
    items = model.quorvel_effects_["main_effect"]
    assert list(items) == ["a", "b"] and list(items["a"]) == ["fidx", "type", "categories", "coefs",
                                                                "feature_names_out"]
    assert (items["a"]["fidx"], items["a"]["type"], items["a"]["categories"], items["a"]["feature_names_out"]) == (
        [0], "numerical", None, ["a"])
    assert (items["b"]["fidx"], items["b"]["categories"], items["b"]["feature_names_out"]) == (
        [1], ["u", "v", "w"], ["b_u", "b_v", "b_w"])
    coefs = np.concatenate([items["a"]["coefs"], items["b"]["coefs"]])
    np.testing.assert_array_equal(coefs, model.estimator.coef_)
    np.testing.assert_allclose(items["b"]["coefs"][1:], [1.5, -1.0], atol=0.05)

    probe = mixed([1.0, 1.0, 1.0, 1.0], ["u", "v", "w", "never seen"])
    b_term = model.predict_effect(fidx=1, X=probe)
    np.testing.assert_allclose(b_term, [0.0, items["b"]["coefs"][1], items["b"]["coefs"][2], 0.0])
    np.testing.assert_array_equal(model.predict_effect([1], probe), b_term)
    np.testing.assert_allclose(model.predict_effect(0, probe), items["a"]["coefs"][0] * 1.0)
    np.testing.assert_allclose(model.main_effect_mean_,
                               [model.predict_effect(0, X).mean(), model.predict_effect(1, X).mean()])
    assert "interaction" not in model.quorvel_effects_


@pytest.mark.parametrize("cls, score", [
    (QvElasticNet, lambda m, X: m.predict(X)),
    (QvLogisticRegression, lambda m, X: m.estimator.decision_function(wrapper_func(m.encoders_)(X))),
])
def test_terms_plus_intercept_are_the_linear_score(data, cls, score):
    X, y = data
    target = y if cls is QvElasticNet else (y > 0).astype(int)
    model = cls(feature_names=NAMES, feature_types=TYPES).fit(X, target)
    model.extract_model_info(X)
    assert isinstance(model.quorvel_intercept_, float) and model.quorvel_intercept_ == model.intercept_[0]
    total = model.quorvel_intercept_ + model.predict_effect(0, X) + model.predict_effect(1, X)
    np.testing.assert_allclose(total, score(model, X))
    if cls is QvLogisticRegression:
        np.testing.assert_allclose(model.decision_function(X), total, rtol=1e-6)
        assert set(model.predict(X)) <= {0, 1} and model.classes_.tolist() == [0, 1]


def test_parameters_carry_the_feature_types_so_a_clone_fits_text_categories(data):
    X, y = data
    labels = (y > 0).astype(int)
    model = QvLogisticRegression("lr", NAMES, TYPES, C=0.5)
    params = model.get_params()
    assert params == {**LogisticRegression(C=0.5).get_params(), "feature_names": NAMES, "feature_types": TYPES}
    assert params["feature_types"] is TYPES and "name" not in params
    copy_ = clone(model)
    assert copy_.name == "QvLogisticRegression" and copy_.feature_types == TYPES and copy_.estimator.C == 0.5
    np.testing.assert_allclose(copy_.fit(X, labels).predict_proba(X), model.fit(X, labels).predict_proba(X))


def test_set_params_takes_the_feature_lists_itself(data):
    X, y = data
    model = QvElasticNet(feature_names=NAMES)
    assert model.set_params(feature_types=TYPES, alpha=0.5) is model
    assert model.feature_types == TYPES and model.estimator.alpha == 0.5
    model.fit(X, y)
    assert model.feature_names_out_list_[1] == ["b_u", "b_v", "b_w"]
    with pytest.raises(ValueError):
        model.set_params(name="renamed", nonsense=1)
    assert model.name == "renamed"


def test_a_refit_replaces_the_fitted_state_and_drops_the_effects(data, xy):
    X, y = data
    model = QvElasticNet(feature_names=NAMES, feature_types=TYPES).fit(X, y)
    model.extract_model_info(X)
    Xn, yn = xy
    model.feature_names, model.feature_types = None, None
    model.fit(Xn, yn)
    assert model.feature_names_ == ["X0", "X1", "X2"] and len(model.coef_) == 3
    assert not {"main_effect_mean_", "quorvel_effects_", "quorvel_intercept_"} & set(vars(model))
    with pytest.raises(ValueError):       # a failed refit leaves no fit behind
        model.fit(Xn, yn[:5])
    assert not {"coef_", "encoders_"} & set(vars(model))


def test_inputs_other_than_plain_arrays(data):
    X, y = data
    frame = pd.DataFrame(X, columns=NAMES)
    model = QvElasticNet(feature_names=NAMES, feature_types=TYPES).fit(frame, y)
    np.testing.assert_allclose(model.predict(frame), model.predict(X))
    no_intercept = QvElasticNet(fit_intercept=False).fit(np.c_[X[:, 0]].astype(float), y)
    assert no_intercept.intercept_.tolist() == [0.0]


def test_refusals(data):
    X, y = data
    with pytest.raises(ValueError, match=r"3 distinct labels \[0, 1, 2\].*binary"):
        QvLogisticRegression(feature_names=NAMES, feature_types=TYPES).fit(X, np.arange(60) % 3)
    with pytest.raises(AttributeError, match="ElasticNet"):
        QvElasticNet().predict(X)


def test_interpretation_extracts_on_the_training_rows(data):
    from quorvel.testsuite.interpret.linear_model.base import InterpretLinearModel

    X, y = data

    class Data:
        train_x = X[:40]

    model = QvElasticNet(feature_names=NAMES, feature_types=TYPES).fit(X, y)
    data_set = Data()
    interpreter = model.interpret(data_set)
    assert type(interpreter) is InterpretLinearModel
    assert (interpreter.model, interpreter.dataset) == (model, data_set)
    np.testing.assert_allclose(model.main_effect_mean_[0], model.predict_effect(0, X[:40]).mean())
