"""The fairness comparison over a recording fairness test: the same
arguments reach every model's test, values and tables keyed by name, the
joined table and the two grouped charts (threshold line on "fairness" only)."""
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.compare.fairness import CompareFairness


class Model:
    def __init__(self, name, level):
        self.name, self.level = name, level


@pytest.fixture
def fairness_runs(monkeypatch):
    """A fairness test under its module's name: groups "g1" (by bounds) and
    "g2" (by weights), metrics derived from the model's level."""
    runs = []

    class FairnessTest:
        def __init__(self, dataset, model):
            self.dataset, self.model = dataset, model

        def run(self, **kwargs):
            runs.append((self.model.name, kwargs))
            metric = kwargs["metric"] or "AIR"
            level = 0.0 if self.model.level is None else self.model.level
            value = {"g1": {"by_weights": False, "fairness_metric": level, "distance": 0.1 * level, "data_info": {}},
                     "g2": {"by_weights": True, "fairness_metric": level + 1, "distance": float("nan")}}
            if self.model.level is None:  # a model whose metric has no value on g1
                value["g1"].update(fairness_metric=float("nan"), undefined_reason="no favourable prediction")
            table = pd.DataFrame({"g1": [value["g1"]["fairness_metric"]], "g2": [level + 1.0]}, index=[metric])
            return types.SimpleNamespace(value=value, table=table)

    module = types.ModuleType("quorvel.testsuite.diagnose.fairness")
    module.FairnessTest = FairnessTest
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return runs


class Data:
    name = "toy"


def test_two_models_side_by_side(fairness_runs, bars):
    test = CompareFairness(dataset=Data(), model=[Model("A", 0.8), Model("B", 0.9)])
    assert (test.key, test.name) == ("compare_fairness", None)
    result = test.run({"g1": {}, "g2": {}}, threshold=0.85)
    arguments = {"group_config": {"g1": {}, "g2": {}}, "favorable_label": 1, "dataset": "test", "metric": None,
                 "threshold": 0.85}
    assert fairness_runs == [("A", arguments), ("B", arguments)]
    assert (result.key, result.data, result.model, result.inputs) == ("compare_fairness", "toy", ["A", "B"], arguments)
    assert list(result.value) == ["A", "B"] and result.value["B"]["g1"]["fairness_metric"] == 0.9
    assert list(result.table.columns) == [("A", "g1"), ("A", "g2"), ("B", "g1"), ("B", "g2")]
    assert list(result.table.index) == ["AIR"]
    assert list(result.options) == ["fairness", "distance"]
    fairness, distance = result.options["fairness"], result.options["distance"]
    assert bars(fairness) == {"A": [("g1", 0.8), ("g2", 1.8)], "B": [("g1", 0.9), ("g2", 1.9)]}
    assert fairness["title"]["text"] == "Fairness Comparison" and not fairness["yAxis"][0]["name"]
    distances = bars(distance)
    assert list(distances) == ["A", "B"] and distances["B"][0][0] == "g1" and math.isclose(distances["B"][0][1], 0.09)
    assert all(math.isnan(d[1][1]) for d in distances.values())  # a group by weights: NaN
    lines = [s.get("markLine") for s in fairness["series"] if s.get("markLine")]
    assert len(lines) == 1 and lines[0]["data"][0]["yAxis"] == 0.85
    assert lines[0]["data"][0]["lineStyle"] == {"type": "dashed", "color": "red"}
    assert not any(s.get("markLine") for s in distance["series"])
    assert distance["yAxis"][0]["name"] == "KS"


def test_repeated_names_are_refused_before_any_model_runs(fairness_runs):
    with pytest.raises(ValueError, match="repeated: 'A'"):
        CompareFairness(dataset=Data(), model=[Model("A", 1), Model("A", 2)]).run({"g1": {}})
    assert fairness_runs == []


def test_a_model_without_a_value_is_named_with_the_reason(fairness_runs, bars):
    result = CompareFairness(dataset=Data(), model=[Model("GLM", None), Model("B", 0.9)]).run({"g1": {}, "g2": {}},
                                                                                             metric="PR")
    fairness = result.options["fairness"]
    assert math.isnan(bars(fairness)["GLM"][0][1])
    assert fairness["title"]["text"] == "Fairness Comparison"
    assert fairness["title"]["subtext"] == "GLM: PR of g1 has no value: no favourable prediction"
    plain = CompareFairness(dataset=Data(), model=[Model("A", 0.8)]).run({"g1": {}, "g2": {}})
    assert not plain.options["fairness"]["title"]["subtext"]
