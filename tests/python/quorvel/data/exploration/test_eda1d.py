"""One-feature exploration: the chart per column type, sampling, splits and refusals."""
import numpy as np
import pytest

from quorvel.data.exploration.eda1d import EDA1D
from quorvel.utils.results import ValidationResult


@pytest.mark.parametrize("feature, plot_type, bins, series, y_name, title", [
    ("a", "density", 10, "line", "Density", "Density of a"),
    ("a", "histogram", 5, "bar", "Counts", "Histogram of a"),
    ("t", "histogram", 3, "bar", "Counts", "Histogram of t"),            # the target draws like a feature
    ("c", "density", 10, "bar", "Percentage", "Histogram of c"),         # plot_type is ignored for categories
    ("k", "histogram", 99, "bar", "Percentage", "Histogram of k"),
])
def test_chart_per_column_type(ds, feature, plot_type, bins, series, y_name, title):
    result = EDA1D(ds).run(feature=feature, plot_type=plot_type, bins=bins)
    assert isinstance(result, ValidationResult) and result.key == "data_eda_1d" and result.data == "toy"
    assert result.inputs == {"feature": feature, "dataset": "main", "plot_type": plot_type, "bins": bins,
                             "sample_size": None, "random_state": 0}
    o = result.options
    assert "chart_id" in o and o["series"][0]["type"] == series and o["title"]["text"] == title
    assert o["yAxis"][0]["name"] == y_name and o["yAxis"][0]["axisLine"] == {"show": False}
    assert o["xAxis"][0]["name"] == feature and o["xAxis"][0]["axisLabel"]["rotate"] == 20
    assert o["tooltip"]["precision"] == 4
    if plot_type == "histogram" and series == "bar" and y_name == "Counts":
        assert len(o["series"][0]["data"]) == bins


def test_category_shares_sorted_by_value(ds, record):
    calls = record("barplot", "barplot")
    EDA1D(ds).run(feature="k")
    column = ds.get_data()[:, ds.all_feature_names.index("k")]
    values, counts = np.unique(column.astype(int), return_counts=True)
    assert list(calls[0]["x"]) == ["2", "9", "10"] == [str(v) for v in values]
    assert np.allclose(calls[0]["y"], counts / counts.sum()) and np.isclose(np.sum(calls[0]["y"]), 1.0)
    assert calls[0]["orient"] == "vertical"


def test_sample_comes_from_a_private_generator(ds, record, global_stream_kept):
    calls = record("histogramplot", "histplot")
    EDA1D(ds).run(feature="a", plot_type="histogram", sample_size=7, random_state=3)
    rows = np.random.RandomState(3).choice(40, 7, replace=False)
    assert np.array_equal(calls[0]["x"], ds.get_data()[rows, 0].astype(float))
    EDA1D(ds).run(feature="a", plot_type="histogram", sample_size=40)      # not below the rows: every row in order
    assert np.array_equal(calls[1]["x"], ds.get_data()[:, 0].astype(float))


@pytest.mark.parametrize("split, rows", [("main", range(40)), ("train", range(20)), ("test", range(20, 40))])
def test_train_and_test_read_their_active_rows(ds, record, split, rows):
    calls = record("histogramplot", "histplot")
    result = EDA1D(ds).run(feature="a", dataset=split, plot_type="histogram")
    assert result.data == "toy"
    assert np.array_equal(calls[0]["x"], ds.get_data()[list(rows), 0].astype(float))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"feature": "nope"}, ValueError, "feature 'nope' is not a column of the data set"),
    ({"feature": "a", "dataset": "extra"}, ValueError, "^extra not found."),
    ({"feature": "d"}, ValueError, "^d is of type date, which cannot be visualized using eda_1d.$"),
    ({"feature": "m"}, ValueError, "^m is of type mixed, which cannot be visualized using eda_1d.$"),
    ({"feature": "a", "plot_type": "violin"}, ValueError, "plot_type 'violin' draws no chart of a numerical column"),
])
def test_refusals(ds, kwargs, error, message):
    with pytest.raises(error, match=message):
        EDA1D(ds).run(**kwargs)
