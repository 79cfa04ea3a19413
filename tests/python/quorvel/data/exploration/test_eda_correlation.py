"""Correlation exploration: retained columns, the matrix against the association utility, sampling, splits, refusals."""
import numpy as np
import pytest

from quorvel.data.exploration.eda_correlation import EDACorrelation
from quorvel.data.utils.correlation import calculate_corr


def test_defaults_take_every_numerical_and_categorical_column(ds):
    result = EDACorrelation(ds).run()
    assert result.key == "data_eda_correlation" and result.data == "toy"
    assert result.inputs == {"features": None, "dataset": "main", "method": "pearson", "sample_size": None,
                             "random_state": 0}
    names = ["a", "b", "c", "k", "t"]                                     # date and mixed left out
    table = result.table
    assert list(table.index) == list(table.columns) == names
    assert np.allclose(np.diag(table.values), 1.0) and np.allclose(table.values, table.values.T)
    o = result.options
    assert o["series"][0]["type"] == "heatmap" and o["title"]["text"] == "Correlation Heatmap"
    assert o["xAxis"][0]["data"] == names and o["xAxis"][0]["axisLabel"]["rotate"] == 90
    assert o["tooltip"]["precision"] == 4


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_matrix_equals_the_association_utility_on_the_sampled_rows(ds, global_stream_kept, method):
    features = ["t", "a", "c", "d"]
    result = EDACorrelation(ds).run(features=features, method=method, sample_size=25, random_state=4)
    rows = np.random.RandomState(4).choice(40, 25, replace=False)
    expected = calculate_corr(data=ds.get_data()[rows], features=["t", "a", "c"],
                              feature_names=ds.all_feature_names, feature_types=ds.all_feature_types, method=method)
    assert list(result.table.index) == ["t", "a", "c"] and np.allclose(result.table.values, expected.values)
    assert np.allclose(result.table.values, result.table.values.T)


@pytest.mark.parametrize("split, sign", [("train", 1.0), ("test", -1.0), ("main", None)])
def test_train_and_test_read_their_active_rows(ds, split, sign):
    r = EDACorrelation(ds).run(features=("a", "b"), dataset=split).table.loc["a", "b"]
    if sign is None:
        assert abs(r) < 0.5                                                # the halves cancel over every row
    else:
        assert np.sign(r) == sign and abs(r) > 0.99


def test_date_column_still_cleans_rows(record):
    calls = record("heatmapplot", "heatmap")
    values = np.array([[1.0, 2.0, None], [2.0, 1.0, np.datetime64("2021-01-01")], [3.0, 5.0, np.datetime64("2021-01-02")],
                       [4.0, 3.0, np.datetime64("2021-01-03")]], dtype=object)

    class Table:
        name, all_feature_names, all_feature_types = "t", ["x", "y", "when"], ["numerical", "numerical", "date"]

        def get_data(self, dataset="main", active_sample=False):
            return values

    result = EDACorrelation(Table()).run(features=["x", "y", "when"])
    assert result.table.shape == (2, 2)
    assert np.isclose(result.table.loc["x", "y"], np.corrcoef([2.0, 3.0, 4.0], [1.0, 5.0, 3.0])[0, 1])
    assert calls[0]["row_names"] == calls[0]["col_names"] == ["x", "y"]


@pytest.mark.parametrize("kwargs, message", [
    ({"features": ["a", "nope"]}, "features entry 'nope' is not a column"),
    ({"features": "a"}, "features 'a' is one text; pass a list or tuple"),
    ({"features": ["d", "m"]}, "hold no numerical or categorical column"),
    ({"dataset": "extra"}, "^extra not found."),
])
def test_refusals(ds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        EDACorrelation(ds).run(**kwargs)
