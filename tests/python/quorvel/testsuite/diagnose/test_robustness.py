"""RobustnessTest.run: the layout its callers read, scores checked against
independent scoring of the perturbed predictions it keeps."""
import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error, mean_squared_error

from quorvel.testsuite.diagnose.robustness import RobustnessTest


@pytest.fixture
def regression(make_rows, fit_model):
    ds = make_rows(100, test_rows=40, weights=True)
    return ds, fit_model(ds)


def test_layout_of_several_levels(regression):
    ds, model = regression
    res = RobustnessTest(dataset=ds, model=model).run(metric="MAE", n_repeats=3, noise_levels=(0.1, 1, 0.1),
                                                     perturb_method="quantile", random_state=2)
    X, y, w = ds.get_X_y_data("test")
    base = model.predict(X)

    assert (res.key, res.data, res.model) == ("diagnose_robustness", "toy", model.name)
    assert list(res.table.columns) == [0.0, 0.1, 1.0, 0.1]
    assert all(type(c) is float for c in res.table.columns.tolist())
    assert (res.table.index.name, res.table.columns.name) == ("Repeats", "Noise Level")
    assert res.table.index.tolist() == [0, 1, 2]
    # the value keeps the levels as passed, the repeated level once
    assert list(res.value) == [0.1, 1] and type(list(res.value)[1]) is int
    assert all(list(v) == ["score", "data_info"] for v in res.value.values())
    assert list(res.value[1]["score"]) == ["Pred 0", "Pred 1", "Pred 2"]
    # a repeated level draws from the same seeds
    np.testing.assert_array_equal(res.table.iloc[:, 1], res.table.iloc[:, 3])

    np.testing.assert_allclose(res.table[0.0], mean_absolute_error(y, base, sample_weight=w))
    for column, level in [(1, 0.1), (2, 1)]:
        for i, pred in enumerate(res.value[level]["score"].values()):
            assert len(pred) == 40
            assert res.table.iloc[i, column] == pytest.approx(mean_absolute_error(y, pred, sample_weight=w))

    # the kept predictions are those of the perturbation engine
    engine = RobustnessTest(dataset=ds, model=model)._repeat_perturb_pred(
        X, model.predict, n_repeats=3, perturb_method="quantile", noise_level=1, random_state=2)
    np.testing.assert_array_equal(np.column_stack(list(res.value[1]["score"].values())), engine)
    assert res.options["title"]  # one option document, not keyed by figure name
    assert "chart_id" in res.options


@pytest.mark.parametrize("n, threshold, weak", [(40, 0.1, 4), (100, 0.29, 28), (105, 0.1, 10), (40, 0, 0),
                                                (40, 1, 40), (40, 2.5, 40)])
def test_non_robust_group_is_the_cut_of_the_largest_changes(make_rows, fit_model, n, threshold, weak):
    ds = make_rows(n)
    model = fit_model(ds)
    res = RobustnessTest(ds, model).run(dataset="main", n_repeats=2, threshold=threshold, noise_levels=0.5)
    info = res.value[0.5]["data_info"]
    assert list(info) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == ("main", "main", "Non-robust",
                                                                                 "Remaining")
    assert len(info["sample_idx1"]) == weak
    order = info["sample_idx1"] + info["sample_idx2"]
    assert sorted(order) == list(range(n))
    X, _, _ = ds.get_X_y_data("main")
    change = np.abs(np.column_stack(list(res.value[0.5]["score"].values())) - model.predict(X)[:, None]).mean(axis=1)
    assert np.all(np.diff(change[order]) <= 1e-12)


def test_defaults_and_inputs(regression):
    ds, model = regression
    res = RobustnessTest(ds, model).run()
    assert res.inputs == {"dataset": "test", "metric": None, "n_repeats": 10, "perturb_features": None,
                          "perturb_method": "normal", "noise_levels": 0.1, "threshold": 0.1, "random_state": 0}
    assert res.table.shape == (10, 2) and list(res.table.columns) == [0.0, 0.1]
    assert list(res.value) == [0.1]
    assert res.table[0.0].nunique() == 1
    assert res.options["yAxis"][0]["name"] == "MSE"


def test_classification_defaults_to_auc(make_rows, fit_model):
    ds = make_rows(120, kind="classification", test_rows=60)
    model = fit_model(ds)
    res = RobustnessTest(ds, model).run(n_repeats=2, noise_levels=[])
    from sklearn.metrics import roc_auc_score

    X, y, _ = ds.get_X_y_data("test")
    assert res.table.shape == (2, 1) and res.value == {}
    assert res.table.iloc[0, 0] == pytest.approx(roc_auc_score(y.ravel(), model.predict_proba(X)[:, 1]))
    assert res.options["yAxis"][0]["name"] == "AUC"


def test_seeds_shift_by_one_repeat(regression):
    ds, model = regression
    first = RobustnessTest(ds, model).run(n_repeats=3, noise_levels=0.3, random_state=4)
    second = RobustnessTest(ds, model).run(n_repeats=3, noise_levels=0.3, random_state=5)
    np.testing.assert_array_equal(first.table.values[1:], second.table.values[:2])
    again = RobustnessTest(ds, model).run(n_repeats=3, noise_levels=0.3, random_state=4)
    np.testing.assert_array_equal(first.table.values, again.table.values)
    assert first.value[0.3]["score"] == again.value[0.3]["score"]


def test_perturb_features_one_name_and_duplicates(regression):
    ds, model = regression
    X, _, _ = ds.get_X_y_data("test")
    one = RobustnessTest(ds, model).run(n_repeats=2, perturb_features="b")
    twice = RobustnessTest(ds, model).run(n_repeats=2, perturb_features=["b", "b"])
    engine = RobustnessTest(ds, model)._repeat_perturb_pred(X, model.predict, n_repeats=2, perturb_features=["b"])
    for res in (one, twice):
        np.testing.assert_array_equal(np.column_stack(list(res.value[0.1]["score"].values())), engine)
    assert twice.inputs["perturb_features"] == ["b", "b"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"dataset": "nosuch"}, ValueError, "^nosuch not found."),
    ({"perturb_features": ["a", "zz"]}, ValueError, "'zz' is not an active feature"),
    ({"metric": "RMSE"}, ValueError, "Invalid metric name encountered."),
    ({"n_repeats": 0}, ValueError, "n_repeats must be at least 1"),
    ({"threshold": -0.1}, ValueError, "threshold must be a share"),
    ({"noise_levels": (0.1, "high")}, TypeError, "noise_levels entry 'high' is not a number"),
    ({"noise_levels": -0.2}, ValueError, "noise_levels must be 0 or more; got -0.2"),
    ({"noise_levels": (0.1, -0.2)}, ValueError, "noise_levels entry must be 0 or more; got -0.2"),
])
def test_refusals_come_before_any_prediction(regression, counting, kwargs, error, text):
    ds, model = regression
    spy = counting(model)
    with pytest.raises(error, match=text):
        RobustnessTest(ds, spy).run(**kwargs)
    assert spy.calls == 0


def test_unsupported_task_type_is_named(regression):
    ds, model = regression
    ds.meta_info.set_task_type("Ranking")  # the data set refuses it; its meta information stores it
    with pytest.raises(ValueError, match="task_type 'Ranking'"):
        RobustnessTest(ds, model).run()
    # a metric given explicitly does not need the task type
    assert RobustnessTest(ds, model).run(metric="MSE", n_repeats=1).table.shape == (1, 2)


def test_table_cells_are_the_metric_unchanged(regression):
    ds, model = regression
    res = RobustnessTest(ds, model).run(n_repeats=2, noise_levels=2.0)
    X, y, w = ds.get_X_y_data("test")
    pred = res.value[2.0]["score"]["Pred 1"]
    assert res.table.iloc[1, 1] == pytest.approx(mean_squared_error(y, pred, sample_weight=w))
    assert res.table.iloc[1, 1] > res.table.iloc[1, 0]
