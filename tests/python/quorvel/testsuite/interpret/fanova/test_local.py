"""The one-sample effect and feature importance tests: the sample, centring, the title and the chart rows."""
import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA


def test_effect_test_defaults_and_table(doubles, interpreter, data):
    result = interpreter.run_local_ei()
    X, y, _ = data.splits["test"]
    names, values, scores, prediction = interpreter.calculate_local_ei(X[[0]])
    assert result.key == "interpret_local_ei" and result.inputs == {"dataset": "test", "sample_index": 0}
    assert list(result.table.columns) == ["Name", "Importance", "Values"] and list(result.value) == ["Name",
                                                                                                     "Importance",
                                                                                                     "Values"]
    assert list(result.table["Name"]) == list(names) and result.table.loc[0, "Values"] == ""
    assert np.array_equal(result.value["Importance"], scores)
    assert doubles.title(result.options) == "Predicted: %0.4f | Actual: %0.4f" % (prediction.item(), y[0])


def test_chart_rows_ascend_by_size_each_with_its_own_value(interpreter, data, record):
    calls = record("barstemplot", "barstemplot")
    result = interpreter.run_local_ei(sample_index=3)
    order = np.argsort(np.abs(result.value["Importance"]))
    assert list(calls[0]["x"]) == list(result.value["Name"][order])
    assert list(calls[0]["value"]) == list(result.value["Values"][order])
    assert "stem_value" not in calls[0]
    assert result.options["yAxis"][0]["data"] == list(calls[0]["x"])


def test_the_last_sample_of_another_split(doubles, interpreter, data):
    X, y, _ = data.splits["train"]
    result = interpreter.run_local_fi(dataset="train", sample_index=-1, centered=False)
    assert np.array_equal(result.value["Values"], X[-1])
    assert doubles.title(result.options).endswith("Actual: %0.4f" % y[-1])


def test_feature_test_centres_main_effects_on_the_chosen_split(interpreter, data, model):
    X = data.splits["test"][0]
    raw = interpreter.run_local_fi(centered=False)
    centred = interpreter.run_local_fi()
    assert raw.key == centred.key == "interpret_fi_local"
    assert centred.inputs == {"dataset": "test", "sample_index": 0, "centered": True}
    assert raw.inputs["centered"] is False
    assert np.array_equal(raw.value["Importance"], interpreter.calculate_local_fi(X=X[0])[1])
    means = interpreter.predict_main_effect(X).mean(axis=0)
    assert np.allclose(centred.value["Importance"], raw.value["Importance"] - means)
    assert centred.value["Importance"][3] == raw.value["Importance"][3]      # d has no main effect


def test_without_interactions_a_centred_score_is_the_main_effect_less_its_mean(doubles, data):
    model = doubles.EffectsModel(effects={"main_effect": {"a": {"fidx": [0]}}})
    X = data.splits["test"][0]
    result = InterpretFANOVA(dataset=data, model=model).run_local_fi(sample_index=2)
    assert np.allclose(result.value["Importance"], [2 * X[2, 0] - 2 * X[:, 0].mean(), 0, 0, 0])


def test_a_classifier_shows_the_class_one_probability(doubles, data, model):
    X, _, _ = data.splits["test"]
    labels = np.arange(len(X)) % 2
    ds = doubles.Data({"test": (X, labels, None)}, task_type="Classification")
    result = InterpretFANOVA(dataset=ds, model=model).run_local_ei(sample_index=1)
    p = model.predict_proba(X[[1]])[0, 1]
    assert doubles.title(result.options) == "Predicted: %0.4f | Actual: 1.0000" % p


def test_one_feature_gives_one_chart_row(doubles):
    X = np.array([[0.5], [1.0]])
    ds = doubles.Data({"test": (X, np.zeros(2), None)}, names=["a"], types=["numerical"])
    model = doubles.EffectsModel(effects={"main_effect": {"a": {"fidx": [0]}}})
    result = InterpretFANOVA(dataset=ds, model=model).run_local_fi()
    assert result.options["yAxis"][0]["data"] == ["a"]


@pytest.mark.parametrize("call", [lambda i: i.run_local_ei(sample_index=30),
                                  lambda i: i.run_local_fi(sample_index=-31)])
def test_a_sample_outside_the_split(interpreter, call):
    with pytest.raises(IndexError):
        call(interpreter)


def test_hosts_without_calculators_fail_clearly():
    from quorvel.testsuite.interpret.fanova.local_fi import LocalFeatureImportance

    class Host(LocalFeatureImportance):
        class dataset:
            @staticmethod
            def get_X_y_data(dataset):
                return np.zeros((2, 1)), np.zeros(2), None

        def calculate_local_fi(self, X):
            return ["a"], [1.0], np.array([0.0])

    with pytest.raises(TypeError, match="predict_main_effect returned None"):
        Host().run_local_fi()
    with pytest.raises(TypeError, match="cannot unpack"):
        LocalFeatureImportance.run_local_fi(type("Bare", (LocalFeatureImportance,), {"dataset": Host.dataset})())
