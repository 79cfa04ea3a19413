"""H statistic: zero for pairs the exact model does not couple, positive
for the one it does, symmetric and in the order given; the batched pair
dependence against scikit-learn's."""
import numpy as np
import pytest
from sklearn.inspection import partial_dependence

from quorvel.models.wrappers.arbitrary import QvClassifier
from quorvel.testsuite.explain.hstatistic import HStatistics


def run(ds, model, **kwargs):
    return HStatistics(ds, model).run(**kwargs)


def test_only_the_coupled_pair_interacts(make_data, exact_model, global_stream):
    ds = make_data()
    result = run(ds, exact_model, features=["c", "a", "b"], sample_size=40)
    table = result.table
    assert list(table.index) == list(table.columns) == ["c", "a", "b"]
    assert np.isnan(np.diag(table.to_numpy())).all()
    np.testing.assert_array_equal(table.to_numpy(), table.to_numpy().T)
    assert table.loc["a", "b"] < 1e-12 and table.loc["b", "c"] < 1e-12
    assert table.loc["a", "c"] > 0.01
    assert result.value["a"]["c"] == table.loc["a", "c"] and np.isnan(result.value["a"]["a"])
    assert result.inputs["features"] == ["c", "a", "b"]
    assert result.options["title"]["text"] == "H-statistic"
    again = run(ds, exact_model, features=("a", "c", "b"), sample_size=40)
    assert again.table.loc["a", "c"] == table.loc["a", "c"]


def test_one_feature_gives_a_nan_table_and_none_is_refused(make_data, exact_model):
    ds = make_data()
    result = run(ds, exact_model, features=("b",))
    assert result.value.keys() == {"b"} and np.isnan(result.value["b"]["b"])
    with pytest.raises(ValueError, match="features is empty"):
        run(ds, exact_model, features=[])
    with pytest.raises(ValueError, match="'z' is not an active feature"):
        run(ds, exact_model, features=("a", "z"))


@pytest.mark.parametrize("response_method", ["auto", "predict_proba", "decision_function"])
def test_an_additive_response_gives_zero_in_every_mode(make_data, response_method):
    ds = make_data(kind="classification")

    def additive(X):
        # additive in the probability and nowhere near the clipping, so
        # its log-odds couple a and b
        p = 0.5 + 0.2 * np.tanh(X[:, 0]) + 0.2 * np.tanh(X[:, 1])
        return np.column_stack([1 - p, p])

    def logistic(X):
        p = 1 / (1 + np.exp(-(2 * X[:, 0] + np.sin(3 * X[:, 1]))))
        return np.column_stack([1 - p, p])

    model = QvClassifier(logistic if response_method == "decision_function" else additive, name="clf")
    result = run(ds, model, features=("a", "b"), response_method=response_method)
    assert result.table.loc["a", "b"] < 1e-12
    other = QvClassifier(additive if response_method == "decision_function" else logistic, name="clf")
    assert run(ds, other, features=("a", "b"), response_method=response_method).table.loc["a", "b"] > 1e-6


@pytest.mark.parametrize("chunk_bytes", [1 << 26, 5000])
def test_the_batched_pair_dependence_equals_the_routine(make_data, exact_model, chunk_bytes):
    ds = make_data()
    X = ds.get_X_y_data(dataset="test")[0].astype(float)
    reference = partial_dependence(exact_model, X, [0, 2], grid_resolution=6, method="brute", kind="average")
    grids = list(reference["grid_values"])
    joint = HStatistics._joint_partial_dependence(exact_model.predict, X, [0, 2], grids, chunk_bytes=chunk_bytes)
    np.testing.assert_allclose(joint, reference["average"][0], rtol=0, atol=1e-10)
