"""The residual interpretation: the residual model and its keywords, the
importances, the residual column's name, the residual data set and its
test suite."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.diagnose.residual_interpret import ResidualInterpret
from quorvel.testsuite.local_testsuite import _module_in_build

# The residual model's effects come from the tree-ensemble decompositions.
needs_decomposition = pytest.mark.skipif(
    not _module_in_build("quorvel.testsuite.interpret.fanova.tree_constant"),
    reason="the tree-ensemble decompositions are not in this build")

SMALL = {"n_estimators": 5, "max_depth": 2}


def constant_target(features):
    """A data set of two normal features named `features`, y = 1 everywhere,
    the last 20 of 40 rows as the test split."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(40, 2)), columns=features)
    frame["y"] = 1.0
    ds = Data(name="toy")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_train_idx(np.arange(20))
    ds.set_test_idx(np.arange(20, 40))
    return ds


class Constant:
    """Predicts 0 everywhere."""

    name = "zero"

    def predict(self, X):
        return np.zeros(len(X))


@needs_decomposition
def test_the_residual_model_data_set_and_suite(store, make_rows, fit_model):
    ds = make_rows(80, test_rows=30)
    model = fit_model(ds, name="lr")
    result = ResidualInterpret(ds, model).run(learning_rate=0.3, **SMALL)
    assert (result.key, result.data, result.model, result.table) == ("diagnose_residual_interpret", "toy", "lr", None)
    assert result.inputs == {"dataset": "test", "n_estimators": 5, "max_depth": 2,
                             "xgb_kwargs": {"learning_rate": 0.3}}
    value = result.value
    assert list(value) == ["Model", "DataSet", "TestSuite", "Feature Importance", "Effect Importance"]
    assert value["Model"].get_params()["learning_rate"] == 0.3
    names = list(value["Feature Importance"]["Name"])
    assert names == ["a", "b", "c"]
    assert np.sum(value["Feature Importance"]["Importance"]) == pytest.approx(1)
    assert list(value["Effect Importance"]["Name"])[:3] == names
    assert np.sum(value["Effect Importance"]["Importance"]) == pytest.approx(1)
    residual_ds = value["DataSet"]
    for split in ("train", "test"):
        X, y, _ = ds.get_X_y_data(dataset=split)
        rX, ry, _ = residual_ds.get_X_y_data(dataset=split)
        np.testing.assert_allclose(rX, X)
        np.testing.assert_allclose(np.ravel(ry), np.abs(np.ravel(y) - model.predict(X)))
    assert residual_ds.feature_names == names
    assert value["TestSuite"].experiment_name == "testsuite"
    assert list(result.options) == ["feature_importance", "effect_importance"]


@needs_decomposition
@pytest.mark.parametrize("features, expected", [
    (["abs.res", "b"], "abs.res_1"),
    (["abs.res", "abs.res_1"], "abs.res_2"),
    (["abs.res_1", "b"], "abs.res"),
])
def test_the_residual_column_avoids_the_feature_names(store, features, expected):
    result = ResidualInterpret(constant_target(features), Constant()).run(**SMALL)
    _, y, _ = result.value["DataSet"].get_X_y_data(dataset="test")
    assert result.value["DataSet"].feature_names == features
    np.testing.assert_array_equal(np.ravel(y), 1.0)
    assert result.value["DataSet"].target_feature_name == expected
    # every residual equal: no effect varies
    assert not np.any(result.value["Feature Importance"]["Importance"])
    assert not np.any(result.value["Effect Importance"]["Importance"])


@needs_decomposition
def test_classification_residuals_are_probabilities(store, make_rows, fit_model):
    ds = make_rows(80, kind="classification", test_rows=30)
    result = ResidualInterpret(ds, fit_model(ds)).run(dataset="train", **SMALL)
    _, y, _ = result.value["DataSet"].get_X_y_data(dataset="train")
    assert np.all((np.ravel(y) >= 0) & (np.ravel(y) <= 1))


def test_the_residual_frame_of_a_split(make_rows, fit_model):
    ds = make_rows(60, kind="classification", test_rows=20)
    model = fit_model(ds)
    frame = ResidualInterpret(ds, model)._load_data(data_name="test", residual_name="abs.res_1")
    X, y, _ = ds.get_X_y_data(dataset="test")
    assert list(frame.columns) == ["a", "b", "c", "abs.res_1"] and list(frame.index) == list(range(20))
    np.testing.assert_allclose(frame[["a", "b", "c"]].to_numpy(), X)
    np.testing.assert_allclose(frame["abs.res_1"], np.abs(np.ravel(y) - model.predict_proba(X)[:, 1]))


def test_the_chart_lists_the_least_important_first():
    option = ResidualInterpret._visualize(feature_names=["a", "b", "c"], feature_importance=[0.5, -0.1, 0.2],
                                          title="T")
    assert option["title"]["text"] == "T" and option["xAxis"][0]["name"] == "Importance"
    assert [d["value"][1] if isinstance(d, dict) else d[1] for d in option["series"][0]["data"]] == ["b", "c", "a"]
