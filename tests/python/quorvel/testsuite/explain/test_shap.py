"""SHAP: baseline SHAP of an additive model gives each feature's own
change, both of shap's classifier layouts give class 1, and the seeded
runs leave numpy's global generator alone."""
import numpy as np
import pandas as pd
import pytest

from quorvel.models.wrappers.arbitrary import QvClassifier, QvRegressor
from quorvel.testsuite.explain.shap import SHAPExplainer

PARTS = [lambda v: 2 * v, lambda v: np.sin(3 * v), lambda v: v ** 2]


def additive(X):
    return sum(part(X[:, i]) for i, part in enumerate(PARTS))


def test_baseline_shap_of_an_additive_model_is_each_features_change(make_data, global_stream):
    ds = make_data()
    result = SHAPExplainer(ds, QvRegressor(additive, name="add")).run(sample_index=3, baseline_sample_index=5)
    x = ds.get_X_y_data(dataset="test")[0][3]
    b = ds.get_X_y_data(dataset="train")[0][5]
    expected = [part(x[i]) - part(b[i]) for i, part in enumerate(PARTS)]
    np.testing.assert_allclose(result.value["Effect"], expected, atol=1e-10)
    np.testing.assert_array_equal(result.value["Value"], x)
    assert list(result.table.columns) == ["Name", "Value", "Effect"]
    assert result.inputs == {"dataset": "test", "sample_index": 3, "baseline_dataset": "train",
                             "baseline_sample_index": 5, "baseline_sample_size": 500, "random_state": 0}
    order = np.argsort(np.abs(result.value["Effect"]))
    assert result.options["yAxis"][0]["data"] == list(result.value["Name"][order])


def test_kernel_shap_repeats_for_a_seed_and_keeps_the_global_stream(make_data, global_stream):
    ds = make_data()
    model = QvRegressor(lambda X: X[:, 0] * X[:, 1] + X[:, 2], name="m")
    runs = [SHAPExplainer(ds, model).run(baseline_sample_size=20, random_state=1) for _ in range(2)]
    np.testing.assert_array_equal(runs[0].value["Effect"], runs[1].value["Effect"])
    # the contributions add up to the prediction minus the background mean
    import shap

    X = ds.get_X_y_data(dataset="train")[0]
    background = shap.maskers.Independent(X, max_samples=20).data
    row = ds.get_X_y_data(dataset="test")[0][:1]
    total = model.predict(row)[0] - np.mean(model.predict(background))
    assert np.sum(runs[0].value["Effect"]) == pytest.approx(total, abs=1e-8)


@pytest.mark.parametrize("layout", ["per class", "features x classes"])
def test_both_classifier_layouts_give_the_class_one_column(make_data, monkeypatch, layout):
    import shap

    effects = np.array([[0.1, -0.1], [0.2, -0.2], [0.3, -0.3]])

    class Fake:
        def __init__(self, model, data, feature_names):
            self.data = data

        def shap_values(self, row, silent):
            return [effects[:, 0], effects[:, 1]] if layout == "per class" else effects

    monkeypatch.setattr(shap, "KernelExplainer", Fake)
    ds = make_data(kind="classification")
    model = QvClassifier(lambda X: np.column_stack([1 - X[:, 0] ** 2, X[:, 0] ** 2]), name="clf")
    result = SHAPExplainer(ds, model).run(baseline_sample_index=0)
    np.testing.assert_array_equal(result.value["Effect"], effects[:, 1])
    pd.testing.assert_series_equal(result.table["Effect"], pd.Series(effects[:, 1], name="Effect"))


def test_a_loop_over_rows_samples_its_background_once_and_a_change_samples_again(make_data, monkeypatch):
    import shap

    sizes = []
    Independent = shap.maskers.Independent

    class Counted(Independent):
        def __init__(self, data, max_samples=100):
            sizes.append(max_samples)
            super().__init__(data, max_samples=max_samples)

    monkeypatch.setattr(shap.maskers, "Independent", Counted)
    ds = make_data()
    model = QvRegressor(lambda X: X[:, 0] * X[:, 1] + X[:, 2], name="m")
    explainer = SHAPExplainer(ds, model)
    for i in range(3):
        explainer.run(sample_index=i, baseline_sample_size=20)
    # a pandas that does not copy on write keeps no split read to key the
    # sample by: there every call samples
    copy_on_write = int(pd.__version__.split(".")[0]) >= 3 or pd.get_option("mode.copy_on_write") is True
    assert sizes == ([20] if copy_on_write else [20, 20, 20])
    sizes.clear()
    explainer.run(sample_index=0, baseline_sample_size=10)
    explainer.run(sample_index=0, baseline_sample_size=10, random_state=1)
    assert sizes == [10, 10]

    # a new split gives new baseline rows: sampled again, and the contributions
    # add up against the new background
    sizes.clear()
    ds.set_random_split(test_ratio=0.5, random_state=7)
    result = explainer.run(sample_index=0, baseline_sample_size=20)
    assert sizes == [20]
    background = Independent(ds.get_X_y_data(dataset="train")[0], max_samples=20).data
    row = ds.get_X_y_data(dataset="test")[0][:1]
    total = model.predict(row)[0] - np.mean(model.predict(background))
    assert np.sum(result.value["Effect"]) == pytest.approx(total, abs=1e-8)
