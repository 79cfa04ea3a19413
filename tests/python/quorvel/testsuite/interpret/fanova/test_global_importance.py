"""The global effect and feature importance tests: keys, columns, the split read and the chart order."""
import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.global_ei import GlobalEffectImportance
from quorvel.testsuite.interpret.fanova.global_fi import GlobalFeatureImportance

TWINS = [("run_ei", "calculate_ei", "interpret_ei", "Importance", "Effect Importance"),
         ("run_fi", "calculate_fi", "interpret_fi", "Score", "Feature Importance")]


@pytest.mark.parametrize("test, computation, key, column, chart_title", TWINS)
def test_on_the_interpreter(interpreter, data, doubles, test, computation, key, column, chart_title):
    result = getattr(interpreter, test)()
    names, importance = getattr(interpreter, computation)(data.splits["test"][0])
    assert result.key == key and result.data == "toy" and result.model == "fx" and result.inputs == {"dataset": "test"}
    assert list(result.value) == ["Name", column] and list(result.table.columns) == ["Name", column]
    assert list(result.table["Name"]) == list(names) and np.array_equal(result.value[column], importance)
    o = result.options
    assert "chart_id" in o and doubles.title(o) == chart_title and o["xAxis"][0]["name"] == "Importance"
    assert o["tooltip"]["precision"] == 4
    assert o["yAxis"][0]["data"] == list(names[np.argsort(np.abs(importance))])
    assert getattr(interpreter, test)(dataset="train").value[column].tolist() != importance.tolist()


class Signed(GlobalEffectImportance, GlobalFeatureImportance):
    """A host whose importances are signed; the charts sort by absolute value."""
    class dataset:
        name = "d"

        @staticmethod
        def get_X_y_data(dataset):
            return np.zeros((2, 3)), None, None

    class model:
        name = "m"

    def calculate_ei(self, X):
        return ["p", "n", "z"], [0.3, -0.5, 0.0]

    calculate_fi = calculate_ei


@pytest.mark.parametrize("test", ["run_ei", "run_fi"])
def test_signed_values_are_sorted_by_size_and_keep_their_sign(record, test):
    calls = record("barplot", "barplot")
    result = getattr(Signed(), test)()
    assert list(calls[0]["x"]) == ["z", "p", "n"] and list(calls[0]["y"]) == [0.0, 0.3, -0.5]
    assert calls[0]["orient"] == "horizontal" and list(result.table.iloc[:, 1]) == [0.3, -0.5, 0.0]


def test_a_host_without_the_computation_fails_on_unpacking():
    class Bare(GlobalEffectImportance):
        dataset = Signed.dataset

    assert GlobalEffectImportance.calculate_ei.__isabstractmethod__
    with pytest.raises(TypeError, match="cannot unpack"):
        Bare().run_ei()
