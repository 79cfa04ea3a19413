"""The mixture-of-experts interpreter on recording expert interpreters and stub gates."""
import math

import numpy as np
import pandas as pd
import pytest

from quorvel.exceptions import InvalidArgument
from quorvel.testsuite.interpret.moe import InterpretMoeFANOVA


class Result:
    def __init__(self, value, table=None, options=None):
        self.value, self.table, self.options = value, table, options


class ExpertInterpreter:
    """Records its calls; holds main effects `mains` (name -> effect on the grid)."""

    def __init__(self, name, mains, grid):
        self.name, self.mains, self.grid, self.calls = name, mains, grid, []

    def _record(self, op, **kw):
        self.calls.append((op, kw))
        return Result({"op": op, "expert": self.name}, table=f"table-{self.name}", options={"chart_id": self.name})

    def run_ei(self, **kw):
        return self._record("run_ei", **kw)

    def run_fi(self, **kw):
        return self._record("run_fi", **kw)

    def run_local_ei(self, **kw):
        return self._record("run_local_ei", **kw)

    def run_local_fi(self, **kw):
        return self._record("run_local_fi", **kw)

    def get_main_effects(self):
        return list(self.mains)

    def get_interactions(self):
        return []

    def run_effects(self, features, dataset, grid_size):
        self.calls.append(("run_effects", features, dataset, grid_size))
        name = features[0]
        effect = self.mains.get(name, np.zeros(len(self.grid)))
        return Result({"Value": self.grid, "Effect": np.asarray(effect, float), "Details": None},
                      table=f"table-{self.name}", options={"chart_id": self.name})


class Expert:
    def __init__(self, interpreter):
        self.interpreter = interpreter

    def interpret(self, dataset):
        return self.interpreter


class FixedGate:
    """Gives every row the probability p, or p_of(row) when given a function."""

    def __init__(self, p):
        self.p = p

    def predict_proba(self, X):
        p = self.p(X) if callable(self.p) else np.full(len(X), self.p)
        return np.column_stack([1 - p, p])


class Model:
    name = "mixture"

    def __init__(self, experts, gates, gating=(0, 1)):
        self.estimators_ = experts
        self.pr_estimators_ = gates
        self.gating_features_index_ = list(gating)

    def get_pr_weight(self, X):
        w = np.array([[g.predict_proba(X)[0, -1]] for g in self.pr_estimators_.values()])
        return (w / w.sum() if w.sum() > 0 else w), np.array(list(self.pr_estimators_))


@pytest.fixture
def three(make_data):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(30, 2))
    data = make_data({"test": (X, X[:, 0], None), "train": (X, X[:, 0], None)}, ["a", "b"])
    grid = np.linspace(-1, 1, 5)
    interpreters = {k: ExpertInterpreter(k, {"a": np.full(5, float(i + 1))} if k != "1" else {}, grid)
                    for i, k in enumerate(["0", "1", "2"])}
    model = Model({k: Expert(v) for k, v in interpreters.items()},
                  {"0": FixedGate(0.1), "1": FixedGate(0.3), "2": FixedGate(0.1)})
    return InterpretMoeFANOVA(dataset=data, model=model), interpreters, data


@pytest.mark.parametrize("op, kwargs, key, inputs", [
    ("run_fi", {}, "interpret_fi", {"dataset": "test"}),
    ("run_ei", {"dataset": "train"}, "interpret_ei", {"dataset": "train"}),
    ("run_local_fi", {"dataset": "train", "sample_index": 5, "centered": False}, "interpret_local_fi",
     {"dataset": "train", "sample_index": 5, "centered": False}),
    ("run_local_ei", {}, "interpret_local_ei", {"dataset": "test", "sample_index": 0}),
])
def test_importance_gathers_every_expert(three, op, kwargs, key, inputs):
    it, interpreters, _ = three
    result = getattr(it, op)(**kwargs)
    assert (result.key, result.data, result.model, result.inputs) == (key, "toy", "mixture", inputs)
    assert list(result.value) == list(result.table) == list(result.options) == ["0", "1", "2"]
    assert result.value["1"] == {"op": op, "expert": "1"} and result.table["2"] == "table-2"
    assert all(v.calls == [(op, inputs)] for v in interpreters.values())
    assert result.get_figure_names() == ["0", "1", "2"]


def test_effects_per_expert_and_summary(three):
    it, interpreters, _ = three
    result = it.run_effects("a", grid_size=5)
    assert result.key == "interpret_effects" and result.inputs == {"features": "a", "dataset": "test",
                                                                   "grid_size": 5}
    assert list(result.options) == ["0", "1", "2", "all"]
    assert [s["name"] for s in result.options["all"]["series"]] == ["0", "1", "2"]
    assert interpreters["0"].calls[-1] == ("run_effects", ("a",), "test", 5)
    with pytest.raises(InvalidArgument):
        it.run_effects("zzz")


def test_effects_pair_in_column_order(make_data, three):
    it, interpreters, _ = three

    def pair_effects(features, dataset, grid_size):
        interpreters["0"].calls.append(("run_effects", features))
        return Result({"Value": [np.arange(2.0), np.arange(3.0)], "Effect": np.zeros((2, 3))}, options={})

    for v in interpreters.values():
        v.run_effects = pair_effects
    result = it.run_effects(("b", "a"))
    assert interpreters["0"].calls[-1] == ("run_effects", ("a", "b")) and "all" not in result.options
    assert result.inputs["features"] == ("b", "a")


def test_moe_average_weights_and_missing_experts(three):
    it, interpreters, _ = three
    # gates 0.1, 0.3, 0.1: shares 0.2, 0.6, 0.2; expert "1" lacks the effect and counts as 0
    result = it.run_effects_moe_average("a", grid_size=5)
    np.testing.assert_allclose(result.value["Effect"], np.full(5, 0.2 * 1 + 0.6 * 0 + 0.2 * 3))
    assert list(result.table.columns) == ["Value", "Effect"] and len(result.table) == 5
    assert result.key == "interpret_effects_moe_average"
    assert list(result.inputs) == ["features", "dataset", "grid_size", "sample_size", "random_state"]
    with pytest.raises(ValueError, match="This effect does not exist."):
        it.run_effects_moe_average("b")


def test_moe_average_quarter_three_quarters(make_data):
    """Weights 0.25 and 0.75 with effects 4 and (absent) average to 1 at every point; the gates see the
    grid value written into the effect column."""
    X = np.random.RandomState(1).normal(size=(10, 2))
    data = make_data({"test": (X, X[:, 0], None)}, ["a", "b"])
    grid = np.array([-1.0, 0.0, 2.0])
    first = ExpertInterpreter("0", {"a": np.full(3, 4.0)}, grid)
    second = ExpertInterpreter("1", {}, grid)
    seen = []

    def quarter(Xg):
        seen.append(np.unique(Xg[:, 0]))
        return np.full(len(Xg), 0.25)

    model = Model({"0": Expert(first), "1": Expert(second)}, {"0": FixedGate(quarter), "1": FixedGate(0.75)},
                  gating=(0,))
    it = InterpretMoeFANOVA(dataset=data, model=model)
    result = it.run_effects_moe_average("a")
    np.testing.assert_allclose(result.value["Effect"], [1.0, 1.0, 1.0])
    assert set(np.concatenate(seen)) == {-1.0, 0.0, 2.0}
    np.testing.assert_array_equal(data.splits["test"][0], X)  # the split itself is never written


def test_moe_average_sample_is_private_and_reproducible(three):
    it, _, _ = three
    np.random.seed(3)
    expected = np.random.rand()
    np.random.seed(3)
    a = it.run_effects_moe_average("a", sample_size=7, random_state=4)
    b = it.run_effects_moe_average("a", sample_size=7, random_state=4)
    assert np.random.rand() == expected
    np.testing.assert_array_equal(a.value["Effect"], b.value["Effect"])


def test_local_moe_weights(three):
    it, _, data = three
    result = it.run_local_moe_weights()
    assert result.key == "interpret_local_moe_weights" and result.inputs == {"dataset": "test", "sample_index": 0}
    assert list(result.value) == ["name", "weight", "feature_name", "feature_value"]
    np.testing.assert_allclose(result.value["weight"], [0.2, 0.6, 0.2])
    assert result.value["name"].tolist() == ["0", "1", "2"] and result.table is None
    assert "chart_id" in result.options
    last = it.run_local_moe_weights(sample_index=-1)
    np.testing.assert_array_equal(last.value["feature_value"], data.splits["test"][0][-1])
    with pytest.raises(IndexError):
        it.run_local_moe_weights(sample_index=30)


def test_cluster_analysis(make_data):
    from sklearn.preprocessing import StandardScaler

    X = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0], [5.0, 5.2], [0.0, 0.2]])
    y = np.array([0.0, 1.0, 5.0, 4.0, 6.0, 0.0])

    class Clustered:
        name = "mix"
        n_clusters = 3
        cluster_features_index_ = [0, 1]
        scaler_ = StandardScaler().fit(X)
        centroids_ = np.array([[0.0, 0.0], [5.0, 5.0], [100.0, 100.0]])
        centroids_scaled_ = scaler_.transform(centroids_)
        estimators_ = {}

        def predict(self, X):
            return np.asarray(X)[:, 0]

    data = make_data({"test": (X, y, None)}, ["a", "b"])
    it = InterpretMoeFANOVA(dataset=data, model=Clustered())
    result = it.run_cluster_analysis()
    assert result.inputs == {"dataset": "test", "metric": None}
    assert list(result.table.columns) == ["MSE", "Size"] and result.table["Size"].tolist() == [3.0, 3.0, 0.0]
    assert list(result.value) == [0, 1, 2] and math.isnan(result.value[2]["score"])
    info = result.value[0]["data_info"]
    assert (info["sample_idx1"], info["sample_idx2"], info["name1"], info["name2"]) == (
        [0, 1, 5], [2, 3, 4], "Cluster-0", "Remaining")
    assert result.value[0]["score"] == pytest.approx(np.mean((y[[0, 1, 5]] - X[[0, 1, 5], 0]) ** 2))
    np.testing.assert_array_equal(result.value[2]["center"], [100.0, 100.0])
    assert list(result.options) == ["cluster_performance"]
