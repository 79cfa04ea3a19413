"""The residual analysis: residuals against a column or the prediction, the
row sample drawn from a private generator, the chart and the errors."""
import numpy as np
import pandas as pd
import pytest

from quorvel.exceptions import DatasetNotSplitted
from quorvel.testsuite.diagnose.residual import ResidualAnalysis


@pytest.fixture(scope="module")
def regression(make_data, fit):
    ds = make_data("regression", n=100)
    return ds, fit(ds, name="lr")


def split_arrays(ds, split="test"):
    X, y, _ = ds.get_X_y_data(dataset=split)
    return X, np.ravel(y).astype(float)


def test_residuals_against_a_column_on_every_row(regression):
    ds, model = regression
    result = ResidualAnalysis(ds, model).run(features="b", sample_size=30)  # "test" holds 30 rows
    X, y = split_arrays(ds)
    assert (result.key, result.data, result.model, result.func) == ("diagnose_residual", "toy", "lr", None)
    assert result.inputs == {"features": "b", "use_prediction": False, "dataset": "test", "sample_size": 30,
                             "random_state": 0}
    assert list(result.value) == ["b", "Residual"]
    np.testing.assert_allclose(result.value["Residual"], y - model.predict(X))
    np.testing.assert_allclose(result.value["b"].astype(float), X[:, 1].astype(float))
    assert list(result.table.columns) == ["b", "Residual"] and list(result.table.index) == list(range(30))
    np.testing.assert_array_equal(result.table["Residual"], result.value["Residual"])
    assert result.get_figure_names() == [None] and result.options["title"]["text"] == "Residual Plot"
    assert result.options["xAxis"][0]["name"] == "b" and result.options["yAxis"][0]["name"] == "Residual"


def test_a_larger_split_keeps_the_rows_of_a_private_seeded_draw(regression):
    ds, model = regression
    X, y = split_arrays(ds)
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    result = ResidualAnalysis(ds, model).run(use_prediction=True, sample_size=29, random_state=7)
    assert np.array_equal(np.random.get_state()[1], before)  # numpy's own stream untouched
    rows = np.random.RandomState(7).choice(30, 29, replace=False)
    assert list(result.value) == ["prediction", "Residual"]
    np.testing.assert_allclose(result.value["prediction"], model.predict(X)[rows])
    np.testing.assert_allclose(result.value["Residual"], (y - model.predict(X))[rows])
    again = ResidualAnalysis(ds, model).run(use_prediction=True, sample_size=29, random_state=7)
    np.testing.assert_array_equal(again.value["Residual"], result.value["Residual"])


def test_no_sample_size_keeps_every_row_in_order(regression):
    ds, model = regression
    X, y = split_arrays(ds, "train")  # 70 rows, more than a small cap would keep
    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    result = ResidualAnalysis(ds, model).run(features="a", dataset="train", sample_size=None)
    assert np.array_equal(np.random.get_state()[1], before)
    assert result.inputs["sample_size"] is None
    np.testing.assert_allclose(result.value["Residual"], y - model.predict(X))
    np.testing.assert_allclose(result.value["a"].astype(float), X[:, 0].astype(float))


def test_classification_residuals_are_label_minus_probability(make_data, fit):
    ds = make_data("classification", n=100)
    model = fit(ds)
    result = ResidualAnalysis(ds, model).run(features="y", dataset="train")
    X, y = split_arrays(ds, "train")
    residual = result.value["Residual"]
    np.testing.assert_allclose(residual, y - model.predict_proba(X)[:, 1])
    assert np.all(np.abs(residual) <= 1) and np.all((residual > 0) == (y == 1))
    np.testing.assert_array_equal(result.value["y"].astype(float), y)


def test_a_categorical_column_and_a_column_named_residual(make_data, fit):
    frame = pd.DataFrame({"a": np.arange(12.0), "b": np.ones(12), "Residual": list("pq") * 6,
                          "y": np.arange(12.0) * 2})
    ds = make_data(frame=frame, split=False)
    model = fit(ds)
    result = ResidualAnalysis(ds, model).run(features="Residual", dataset="main")
    assert list(result.value) == ["Residual"] and list(result.table.columns) == ["Residual"]
    np.testing.assert_allclose(result.value["Residual"], np.arange(12.0) * 2 - model.predict(ds.get_X_y_data()[0]))
    assert result.options["xAxis"][0]["name"] == "Residual"


def test_weights_change_nothing(make_data, fit):
    plain, weighted = make_data("regression"), make_data("regression", weights=True)
    model = fit(plain)
    kept = [ResidualAnalysis(ds, model).run(features="a").value["Residual"] for ds in (plain, weighted)]
    np.testing.assert_array_equal(*kept)


@pytest.mark.parametrize("arguments", [{}, {"features": "nope"}, {"features": ["a"]}, {"features": 1}])
def test_features_that_name_no_column_are_refused(regression, arguments):
    with pytest.raises(ValueError, match="^Invalid argument for features: .* use_prediction=True"):
        ResidualAnalysis(*regression).run(**arguments)


def test_split_and_task_errors(make_data, fit, regression):
    with pytest.raises(ValueError, match="^holdout not found."):
        ResidualAnalysis(*regression).run(features="a", dataset="holdout")
    unsplit = make_data(split=False)
    model = fit(unsplit)
    with pytest.raises(DatasetNotSplitted, match="^dataset 'test' needs a train/test split"):
        ResidualAnalysis(unsplit, model).run(features="a")
    unsplit.meta_info.set_task_type("Ranking")  # the data set refuses it; its meta information stores it
    with pytest.raises(ValueError, match="task type is 'Ranking'"):
        ResidualAnalysis(unsplit, model).run(features="a", dataset="main")
