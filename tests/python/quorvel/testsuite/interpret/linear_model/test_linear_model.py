"""The linear-model interpreter and its coefficient table, on a fitted
QvElasticNet with two numerical features and one categorical feature."""
import numpy as np
import pytest

from quorvel.models.wrappers.builtin.linear_model import QvElasticNet, QvLogisticRegression
from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA
from quorvel.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance
from quorvel.testsuite.interpret.linear_model.base import InterpretLinearModel
from quorvel.testsuite.interpret.linear_model.linear_coefs import LinearCoefficients

NAMES, TYPES = ["x1", "x2", "c"], ["numerical", "numerical", "categorical"]
LEVELS = {"u": 0.0, "v": 1.5, "w": -1.0}


def rows(rng, n):
    X = np.empty((n, 3), dtype=object)
    X[:, 0], X[:, 1] = rng.randn(n), rng.randn(n)
    X[:, 2] = rng.choice(list(LEVELS), n)
    y = 2.0 * X[:, 0].astype(float) - X[:, 1].astype(float) + np.array([LEVELS[c] for c in X[:, 2]])
    return X, y


@pytest.fixture
def fitted(rng, make_data):
    """(interpreter, model): trained on "train", interpreted through the
    model's own interpret, as the test suite does."""
    train, test = rows(rng, 60), rows(rng, 20)
    data = make_data({"train": (*train, None), "test": (*test, None)}, NAMES, TYPES)
    model = QvElasticNet(name="enet", feature_names=NAMES, feature_types=TYPES, alpha=0.001).fit(*train)
    return model.interpret(data), model


def test_the_bases_and_who_answers():
    assert InterpretLinearModel.__bases__ == (InterpretFANOVA, LinearCoefficients, LocalLinearFeatureImportance)
    assert InterpretLinearModel.run_coef is LinearCoefficients.run_coef
    assert InterpretLinearModel.run_local_linear_fi is LocalLinearFeatureImportance.run_local_linear_fi


def test_all_coefficients_in_dict_order_and_the_chart_by_absolute_value(fitted):
    interpreter, model = fitted
    result = interpreter.run_coef()
    names = ["x1", "x2", "c_u", "c_v", "c_w"]
    assert (result.key, result.data, result.model, result.inputs) == ("interpret_glm_coef", "toy", "enet",
                                                                      {"features": None})
    assert list(result.value) == ["Name", "Coefficients"] and list(result.table.columns) == ["Name", "Coefficients"]
    assert result.table.Name.tolist() == names
    np.testing.assert_allclose(result.table.Coefficients, [2.0, -1.0, 0.0, 1.5, -1.0], atol=0.05)
    np.testing.assert_array_equal(result.value["Coefficients"], model.coef_)
    assert result.get_figure_names() == [None] and result.options["title"]["text"] == "Model Coefficients"
    [series] = result.options["series"]
    bars = {name: value for value, name in (point["value"] for point in series["data"])}
    order = [name for name in bars]
    assert order == sorted(names, key=lambda n: abs(bars[n])) and result.options["yAxis"][0]["data"] == order
    assert [bars[n] for n in names] == model.coef_.tolist()
    assert result.options["xAxis"][0]["type"] == "value"


@pytest.mark.parametrize("features, rows_", [
    ("x2", ["x2"]),
    (("x2",), ["x2"]),
    (("x2", "x1"), ["x1", "x2"]),          # dict order, whatever the order asked
    (("x1", "x1"), ["x1"]),                # listed once
    (("x1", "nope"), ["x1"]),              # unknown names are ignored
    (["c"], ["c_u", "c_v", "c_w"]),        # a list works as a tuple
])
def test_selections(fitted, features, rows_):
    result = fitted[0].run_coef(features)
    assert result.inputs == {"features": features} and result.table.Name.tolist() == rows_


@pytest.mark.parametrize("features", [("nope",), (), ""])
def test_a_selection_of_nothing_is_refused_naming_it(fitted, features):
    with pytest.raises(ValueError, match=r"features=.* selects no main effect of the model; name one or more of "
                                         r"\['x1', 'x2', 'c'\]"):
        fitted[0].run_coef(features)


@pytest.mark.parametrize("category, entry", [("u", 2), ("v", 3), ("w", 4), ("never seen", None)])
def test_the_coefficients_of_one_sample(fitted, category, entry):
    interpreter, model = fitted
    sample = np.array([0.3, -0.2, category], dtype=object)
    expected = [model.coef_[0], model.coef_[1], 0.0 if entry is None else model.coef_[entry]]
    np.testing.assert_array_equal(interpreter._extract_coefficients(sample), expected)
    names, scores, coefficients, prediction = interpreter.calculate_local_linear_fi(sample)
    assert names.tolist() == NAMES and len(scores) == 3
    np.testing.assert_array_equal(coefficients, expected)
    np.testing.assert_allclose(prediction, model.predict(sample.reshape(1, -1)))


def test_local_linear_importance_of_one_sample(fitted):
    interpreter, model = fitted
    result = interpreter.run_local_linear_fi(sample_index=2)
    X = interpreter.dataset.get_X_y_data("test")[0]
    sample = X[2]
    assert result.key == "interpret_local_linear_fi" and result.table.Name.tolist() == NAMES
    coefficients = interpreter._extract_coefficients(sample)
    np.testing.assert_array_equal(result.value["Coefficients"], coefficients)
    share = np.mean(X[:, 2] == sample[2])
    centred = [float(sample[0]) - X[:, 0].astype(float).mean(), float(sample[1]) - X[:, 1].astype(float).mean(),
               1.0 - share]
    np.testing.assert_allclose(result.value["Importance"], coefficients * centred)


def test_the_functional_anova_view_of_the_main_effects(fitted):
    interpreter, model = fitted
    assert interpreter.get_main_effects() == NAMES and interpreter.get_interactions() == []
    effect = interpreter.run_effects(features=("x1",), dataset="test", grid_size=5)
    np.testing.assert_allclose(effect.value["Effect"], model.coef_[0] * effect.value["Value"])
    category = interpreter.run_effects(features=("c",), dataset="test")
    assert category.value["Value"].tolist() == ["u", "v", "w"]
    np.testing.assert_allclose(category.value["Effect"], model.coef_[2:])
    assert interpreter.run_fi().table.Name.tolist() and interpreter.run_local_fi().key == "interpret_fi_local"


def test_a_classifier_predicts_the_class_one_probability(rng, make_data):
    X, y = rows(rng, 60)
    labels = (y > 0).astype(int)
    data = make_data({"train": (X, labels, None), "test": (X, labels, None)}, NAMES, TYPES,
                     task_type="Classification")
    model = QvLogisticRegression(feature_names=NAMES, feature_types=TYPES).fit(X, labels)
    *_, prediction = model.interpret(data).calculate_local_linear_fi(X[0])
    np.testing.assert_allclose(prediction, model.predict_proba(X[:1])[:, 1])
