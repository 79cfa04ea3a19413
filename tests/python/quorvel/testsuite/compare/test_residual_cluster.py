"""The residual-cluster comparison: the first model's clusters, every model
scored on them, the table's layout and order, the charts."""
import numpy as np
import pytest

from quorvel.testsuite.compare.residual_cluster import CompareResidualCluster
from quorvel.testsuite.diagnose.residual_cluster import ResidualClusterTest

SMALL = {"n_clusters": 3, "n_estimators": 8, "max_depth": 3}


@pytest.mark.parametrize("method", ["ltc", "rf"])
def test_two_models_on_the_first_models_clusters(make_data, fit, bars, method):
    ds = make_data("regression", weights=True)
    models = [fit(ds, "A"), fit(ds, "B", feature=0)]
    test = CompareResidualCluster(dataset=ds, model=models)
    assert (test.key, test.name) == ("compare_residual_cluster", None)
    result = test.run(cluster_method=method, **SMALL)
    assert (result.key, result.model, result.value, result.inputs["metric"]) == (
        "compare_residual_cluster", ["A", "B"], None, None)
    single = ResidualClusterTest(dataset=ds, model=models[0]).run(cluster_method=method, **SMALL)
    table = result.table
    assert list(table.columns) == [("A", "MSE"), ("A", "size"), ("B", "MSE"), ("B", "size")]
    assert list(table.index) == list(single.table.index)  # the clustering table's order
    np.testing.assert_allclose(table[("A", "MSE")], single.table["MSE"])
    np.testing.assert_array_equal(table[("A", "size")], single.table["Size"])
    assert table[("B", "size")].dtype == float
    assert not np.allclose(table[("A", "MSE")], table[("B", "MSE")], equal_nan=True)
    assert list(result.options) == ["cluster_performance", "feature_importance"]
    assert result.options["feature_importance"]["title"]["text"] == "Feature Importance for RF Residual Model"


def test_repeated_names_are_refused_before_clustering(make_data, fit):
    ds = make_data("regression")
    with pytest.raises(ValueError, match="repeated: 'A'"):
        CompareResidualCluster(dataset=ds, model=[fit(ds, "A"), fit(ds, "A")]).run(**SMALL)
