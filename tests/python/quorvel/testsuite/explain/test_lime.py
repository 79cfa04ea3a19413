"""LIME: coefficients over the explainer's scale, contributions of the
centred values, stems named by feature, and seeded runs that leave numpy's
global generator alone."""
import numpy as np
import pytest

from quorvel.models.wrappers.arbitrary import QvClassifier
from quorvel.testsuite.explain.lime import LIMEExplainer


@pytest.fixture(scope="module")
def mixed(make_data):
    """Numerical a, b and a categorical code k."""
    rng = np.random.default_rng(3)
    ds = make_data(columns={"a": rng.normal(size=120), "b": rng.normal(size=120),
                            "k": rng.integers(0, 3, size=120).astype(float)},
                   target=lambda f: f.a - 2 * f.b + f.k)
    ds.set_feature_type("k", "categorical")
    return ds


@pytest.fixture(scope="module")
def linear():
    from quorvel.models.wrappers.arbitrary import QvRegressor

    return QvRegressor(lambda X: X[:, 0].astype(float) - 2 * X[:, 1].astype(float) + X[:, 2].astype(float),
                       name="lin")


@pytest.mark.parametrize("centered", [True, False])
def test_contributions_are_coefficients_times_the_lime_values(mixed, linear, centered, global_stream):
    result = LIMEExplainer(mixed, linear).run(sample_index=-1, centered=centered, random_state=2)
    X = mixed.get_X_y_data(dataset="test")[0].astype(float)
    row = X[-1]
    value = result.value
    np.testing.assert_array_equal(value["Value"].astype(float), row)
    if centered:
        lime_values = np.array([row[0] - X[:, 0].mean(), row[1] - X[:, 1].mean(), 1 - np.mean(X[:, 2] == row[2])])
    else:
        lime_values = np.array([row[0], row[1], 1.0])
    np.testing.assert_allclose(value["Contribution"], value["Coefficient"] * lime_values, rtol=1e-12)
    # a linear model: the surrogate finds its slopes
    np.testing.assert_allclose(value["Coefficient"][:2], [1, -2], rtol=0.05)
    assert list(result.table.columns) == ["Name", "Value", "Contribution", "Coefficient"]
    assert result.inputs == {"dataset": "test", "sample_index": -1, "centered": centered, "random_state": 2}


def test_stems_carry_feature_names_and_runs_repeat(mixed, linear, global_stream):
    first = LIMEExplainer(mixed, linear).run()
    second = LIMEExplainer(mixed, linear).run()
    np.testing.assert_array_equal(first.value["Contribution"], second.value["Contribution"])
    stems = [s for s in first.options["series"] if s["type"] == "line"]
    assert stems and all(point[1] in {"a", "b", "k"} for s in stems for point in s["data"])
    order = np.argsort(np.abs(first.value["Contribution"]))
    assert [s["data"][0][1] for s in stems][::2] == list(first.value["Name"][order])


def test_a_classifier_is_explained_by_its_class_one_probability(mixed):
    def proba(X):
        p = 1 / (1 + np.exp(-X[:, 0].astype(float)))
        return np.column_stack([1 - p, p])

    result = LIMEExplainer(mixed, QvClassifier(proba, name="clf")).run()
    coef = result.value["Coefficient"]
    assert coef[0] > 0 and abs(coef[1]) < 0.1 * coef[0]
