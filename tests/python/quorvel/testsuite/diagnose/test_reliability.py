"""ReliabilityTest.run: the division of the split, the per-sample record,
the unreliable groups and the summary, checked against the statics and an
independent train_test_split."""
import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from quorvel.testsuite.diagnose.reliability import ReliabilityTest


def test_one_split_is_divided_and_recorded_in_evaluation_order(make_rows, fit_model):
    ds = make_rows(41, test_rows=11, weights=True)
    model = fit_model(ds)
    res = ReliabilityTest(dataset=ds, model=model).run(max_depth=2)
    X, y, w = ds.get_X_y_data("test")
    rest, positions = train_test_split(np.arange(11), test_size=0.5, random_state=0)

    interval = res.value["interval"]
    assert list(res.value) == ["interval", "data_info"]
    assert list(interval) == ["X", "y", "sample_weight", "sample_idx", "Prediction", "Coverage", "Width"]
    assert len(positions) == 6
    for key, want in [("sample_idx", positions), ("X", X[positions]), ("y", y[positions]),
                      ("sample_weight", w[positions])]:
        assert isinstance(interval[key], np.ndarray), key
        np.testing.assert_array_equal(interval[key], want)
    np.testing.assert_allclose(interval["Prediction"], model.predict(X[positions]))
    # the calibration ran on the other five rows, in the order of the division
    cal = ReliabilityTest._run_regressor(X=X[rest], y=y[rest], prediction=model.predict(X[rest]), max_depth=2)
    low, high, covered, width = ReliabilityTest._eval_regressor(*cal, X[positions], y[positions],
                                                                model.predict(X[positions]))
    np.testing.assert_allclose(interval["Width"], width)
    np.testing.assert_array_equal(interval["Coverage"], covered)
    assert res.table.columns.tolist() == ["Avg.Width", "Avg.Coverage"] and res.table.index.tolist() == [0]
    assert res.table.iloc[0].tolist() == pytest.approx([width.mean(), covered.mean()])
    # fewer than ten evaluated samples: none unreliable at the default share
    assert res.value["data_info"]["sample_idx1"] == []
    again = ReliabilityTest(dataset=ds, model=model).run(max_depth=2)
    np.testing.assert_array_equal(again.value["interval"]["sample_idx"], interval["sample_idx"])
    assert res.inputs == {"train_dataset": "test", "test_dataset": "test", "test_size": 0.5, "alpha": 0.1,
                          "max_depth": 2, "width_threshold": 0.1, "random_state": 0}
    assert (res.key, res.data, res.model) == ("diagnose_reliability", "toy", model.name)


@pytest.mark.parametrize("width_threshold, unreliable", [(0.1, 2), (0.29, 7), (0, 0), (1, 25), (3, 25)])
def test_regression_unreliable_are_the_widest(make_rows, fit_model, width_threshold, unreliable):
    ds = make_rows(85, test_rows=25)
    model = fit_model(ds)
    res = ReliabilityTest(ds, model).run(train_dataset="train", test_dataset="test",
                                         width_threshold=width_threshold, max_depth=2)
    interval, info = res.value["interval"], res.value["data_info"]
    np.testing.assert_array_equal(interval["sample_idx"], np.arange(25))
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == ("test", "test", "Unreliable",
                                                                                 "Remaining")
    assert len(info["sample_idx1"]) == unreliable
    order = info["sample_idx1"] + info["sample_idx2"]
    assert sorted(order) == list(range(25))
    widths = np.asarray(interval["Width"])[order]
    assert np.all(np.diff(widths) <= 0)


def test_other_split_ignores_test_size(make_rows, fit_model):
    ds = make_rows(60, test_rows=20)
    model = fit_model(ds)
    a = ReliabilityTest(ds, model).run(train_dataset="train", test_size=0.5, max_depth=2)
    b = ReliabilityTest(ds, model).run(train_dataset="train", test_size=0.9, max_depth=2)
    assert list(a.value["interval"]) == list(b.value["interval"]) and a.value["data_info"] == b.value["data_info"]
    for key, values in a.value["interval"].items():
        np.testing.assert_array_equal(values, b.value["interval"][key])
    assert a.value["interval"]["sample_weight"] is None
    # the record owns its arrays: changing them leaves the data set's split as it was
    a.value["interval"]["X"][:] = np.nan
    assert np.isfinite(ds.get_X_y_data("test")[0]).all()


def test_classification_sets(make_rows, fit_model):
    ds = make_rows(160, kind="classification", test_rows=80)
    model = fit_model(ds)
    res = ReliabilityTest(ds, model).run(train_dataset="train", alpha=0.3, width_threshold=0.9)
    X, y, _ = ds.get_X_y_data("test")
    Xc, yc, _ = ds.get_X_y_data("train")
    threshold = ReliabilityTest._run_classifier(yc, model.predict_proba(Xc)[:, 1], alpha=0.3)
    sets, covered, width = ReliabilityTest._eval_classifier(threshold, y, model.predict_proba(X)[:, 1])
    interval, info = res.value["interval"], res.value["data_info"]
    np.testing.assert_array_equal(interval["Width"], width)
    np.testing.assert_array_equal(interval["Coverage"], covered)
    assert info["sample_idx1"] == [i for i in range(80) if width[i] != 1]
    assert info["sample_idx2"] == [i for i in range(80) if width[i] == 1]
    assert 0 < len(info["sample_idx1"]) < 80  # both groups present at this alpha
    assert all(covered[i] for i in range(80) if width[i] == 2)
    assert res.table.iloc[0].tolist() == pytest.approx([width.mean(), covered.mean()])
    assert res.options["series"][0]["name"] == "Calib Curve"


@pytest.mark.parametrize("train_dataset, test_dataset, warned", [
    ("train", "test", True), ("train", "train", True), ("test", "test", False), ("test", "train", False),
])
def test_calibrating_on_the_training_rows_prints_a_warning(make_rows, fit_model, capsys, train_dataset,
                                                          test_dataset, warned):
    # printed, not a warnings.warn: importing quorvel turns every warning filter off
    ds = make_rows(60, test_rows=20)
    model = fit_model(ds)
    res = ReliabilityTest(ds, model).run(train_dataset=train_dataset, test_dataset=test_dataset, max_depth=2)
    out = capsys.readouterr().out
    assert ("Warning: the reliability test calibrates on the training rows" in out) is warned
    if warned:
        assert "train_dataset='test'" in out  # names the way out
    assert res.table.shape == (1, 2)  # the run goes on and reports as usual


@pytest.mark.parametrize("kwargs, error, text", [
    ({"train_dataset": "nosuch", "test_dataset": "test"}, ValueError, r"^nosuch not found\."),
    ({"test_dataset": "nosuch"}, ValueError, r"^nosuch not found\."),
    ({"width_threshold": -1}, ValueError, "width_threshold must be a share"),
])
def test_refusals(make_rows, fit_model, kwargs, error, text):
    ds = make_rows(40, test_rows=20)
    with pytest.raises(error, match=text):
        ReliabilityTest(ds, fit_model(ds)).run(**kwargs)


def test_unsplit_data_set_and_unsupported_task(make_rows, fit_model, counting):
    from quorvel.exceptions import DatasetNotSplitted

    ds = make_rows(40)
    model = counting(fit_model(ds))
    with pytest.raises(DatasetNotSplitted, match="needs a train/test split"):
        ReliabilityTest(ds, model).run()
    ds.meta_info.set_task_type("Ranking")  # the data set refuses it; its meta information stores it
    with pytest.raises(ValueError, match="task_type 'Ranking'"):
        ReliabilityTest(ds, model).run(train_dataset="main", test_dataset="main")
    assert model.calls == 0
