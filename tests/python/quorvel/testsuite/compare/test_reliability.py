"""The reliability comparison: every model gets the same division of the
test split, its values equal the single-model test's, the joined one-row
table and the width and coverage charts."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.compare.reliability import CompareReliability
from quorvel.testsuite.diagnose.reliability import ReliabilityTest


@pytest.fixture(autouse=True)
def one_thread():
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


@pytest.mark.parametrize("kind", ["regression", "classification"])
def test_two_models_side_by_side(make_data, fit, bars, kind):
    ds = make_data(kind)
    models = [fit(ds, "A", feature=0), fit(ds, "B")]
    test = CompareReliability(dataset=ds, model=models)
    assert (test.key, test.name) == ("compare_reliability", "Reliability Comparison")
    result = test.run(max_depth=2)
    assert (result.key, result.data, result.model, result.func) == ("compare_reliability", "toy", ["A", "B"], None)
    assert result.inputs == {"train_dataset": "test", "test_dataset": "test", "test_size": 0.5, "alpha": 0.1,
                             "max_depth": 2, "random_state": 0}
    assert list(result.table.columns) == [("A", "Avg.Width"), ("A", "Avg.Coverage"),
                                          ("B", "Avg.Width"), ("B", "Avg.Coverage")]
    assert list(result.table.index) == [0]
    for model in models:
        single = ReliabilityTest(dataset=ds, model=model).run(max_depth=2)
        pd.testing.assert_frame_equal(result.table[model.name], single.table)
        np.testing.assert_array_equal(result.value[model.name]["interval"]["sample_idx"],
                                      single.value["interval"]["sample_idx"])
    # the same evaluation rows for every model
    np.testing.assert_array_equal(result.value["A"]["interval"]["sample_idx"],
                                  result.value["B"]["interval"]["sample_idx"])
    assert list(result.options) == ["width", "coverage"]
    for figure, column in (("width", "Avg.Width"), ("coverage", "Avg.Coverage")):
        option = result.options[figure]
        assert option["yAxis"][0]["axisLine"] == {"show": False}
        assert option["title"]["text"] == f"Empirical {figure.title()}"
        drawn = [bar for series in bars(option).values() for bar in series]
        assert [x for x, _ in drawn] == ["A", "B"]
        np.testing.assert_allclose([y for _, y in drawn], [result.table[n][column][0] for n in "AB"])


def test_repeated_names_are_refused(make_data, fit):
    ds = make_data("regression")
    with pytest.raises(ValueError, match="repeated: 'A'"):
        CompareReliability(dataset=ds, model=[fit(ds, "A"), fit(ds, "A")]).run()


def test_the_categorical_helper_keeps_the_first_categories_reversed(bars):
    option = CompareReliability._visualize_1D_categorical_multi(
        scores={"A": [1.0, 2.0, 3.0], "B": [4.0, 5.0, 6.0]}, ticks=["x", "y", "z"],
        labels={"A": ["A"] * 3, "B": ["B"] * 3}, name="Title", metric="Width", top_n=2)
    assert option["xAxis"][0]["show"] is False and option["yAxis"][0]["axisLine"] == {"show": False}
    assert option["title"]["text"] == "Title"
    # the first two categories of each model, last model first
    assert bars(option) == {"B": [("y", 5.0), ("x", 4.0)], "A": [("y", 2.0), ("x", 1.0)]}
