"""The accuracy comparison: per-model values equal the single-model test's,
the joined table's layout, one chart per metric and the refusal of an empty
list or repeated names before any model runs."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.compare.accuracy import CompareAccuracyTable
from quorvel.testsuite.diagnose.accuracy import AccuracyTable


@pytest.fixture(scope="module")
def regression(make_data, fit):
    ds = make_data("regression", weights=True)
    return ds, [fit(ds, "A", feature=0), fit(ds, "B")]


def test_two_models_keep_their_own_scores_under_their_names(regression, bars):
    ds, models = regression
    test = CompareAccuracyTable(dataset=ds, model=models)
    assert (test.key, test.name, test.model) == ("compare_accuracy_table", None, models)
    result = test.run(metric=("MSE", "MAE"))
    assert (result.key, result.data, result.model, result.func) == ("compare_accuracy_table", "toy", ["A", "B"], None)
    assert result.inputs == {"train_dataset": "train", "test_dataset": "test", "metric": ("MSE", "MAE")}
    assert list(result.value) == ["A", "B"]
    for model in models:
        single = AccuracyTable(dataset=ds, model=model).run(metric=("MSE", "MAE"))
        assert result.value[model.name] == single.value
        pd.testing.assert_frame_equal(result.table[model.name], single.table)
    assert result.value["A"]["MSE"]["test"] != result.value["B"]["MSE"]["test"]
    assert list(result.table.columns) == [("A", "MSE"), ("A", "MAE"), ("B", "MSE"), ("B", "MAE")]
    assert list(result.table.index) == ["train", "test", "GAP"]
    assert list(result.options) == ["MSE", "MAE"]
    chart = result.options["MAE"]
    assert chart["title"]["text"] == "Accuracy Comparison" and chart["yAxis"][0]["name"] == "MAE"
    drawn = bars(chart)
    assert list(drawn) == ["train", "test"]  # one series per split, training first
    for split in ("train", "test"):
        assert [x for x, _ in drawn[split]] == ["A", "B"]
        np.testing.assert_allclose([y for _, y in drawn[split]], [result.value[n]["MAE"][split] for n in "AB"])


def test_default_metrics_and_one_split_for_both(regression, bars):
    ds, models = regression
    result = CompareAccuracyTable(dataset=ds, model=models).run(train_dataset="test")
    assert result.inputs["metric"] is None
    assert list(result.options) == ["MSE", "MAE", "R2"]
    assert list(bars(result.options["R2"])) == ["test"]
    assert list(result.table.index) == ["test", "GAP"]  # the single-model table's rows


class Unnamed:
    def __init__(self, name):
        self.name = name
        self.predicted = False

    def predict(self, X):
        self.predicted = True
        return np.zeros(len(X))


@pytest.mark.parametrize("names, message", [
    (["QvXGBRegressor", "QvXGBRegressor"], "Models to compare need distinct names; repeated: 'QvXGBRegressor'."),
    (["A", "B", "A", "B", "A"], "Models to compare need distinct names; repeated: 'A', 'B'."),
    ([], "There are no models to compare: the model list is empty."),
])
def test_an_empty_list_or_repeated_names_are_refused_before_any_model_runs(regression, names, message):
    ds, _ = regression
    models = [Unnamed(n) for n in names]
    with pytest.raises(ValueError) as raised:
        CompareAccuracyTable(dataset=ds, model=models).run()
    assert str(raised.value).startswith(message)
    assert not any(m.predicted for m in models)


def test_the_test_suite_compares_its_models_end_to_end(store, fit):
    import quorvel
    from quorvel.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    frame["y"] = frame.a - frame.b + 0.2 * rng.normal(size=60)
    ds = LocalDataSet("suite-data")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3)
    models = [fit(ds, "A", feature=0), fit(ds, "B")]
    suite = quorvel.TestSuite(ds, models=models)
    result = suite.compare_accuracy_table(metric=["MSE"])  # the suite makes the list hashable
    assert result.key == "compare_accuracy_table" and result.model == ["A", "B"] and result.data == "suite-data"
    assert list(result.table.columns) == [("A", "MSE"), ("B", "MSE")]
    assert suite.compare_accuracy_table(metric=["MSE"]) is result
    suite.set_model(models[0])  # a new Comparer: its memo starts empty
    assert suite.compare_accuracy_table(metric=["MSE"]) is not result
