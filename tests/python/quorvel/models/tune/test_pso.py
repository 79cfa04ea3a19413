"""The particle-swarm search and its tuner."""
import numpy as np
import pytest
from sklearn.base import clone

import quorvel.models.tune.pso as pso
from quorvel.models.tune import ModelTunePSO
from quorvel.models.tune.pso import PSOSearchCV
from quorvel.models.tune.utils import METRIC_DICT

from tune_doubles import Echo, EchoClassifier

SCORING = {"MSE": METRIC_DICT["MSE"]}


def search(bounds, types=None, cv=2, **kw):
    return PSOSearchCV(Echo(), bounds, param_types=types, scoring=SCORING, cv=cv, refit=False, **kw)


def test_layout_of_int_real_and_categorical_parameters():
    s = search({"a": [1, 5], "c": [0.01, 1.0], "b": ["x", "y", "z"]}, {"a": "int", "b": "categorical", "q": "int"})
    assert s.dimensions == 3 and [i.tolist() for i in s.index_list] == [[0], [1], [2]]
    assert s.bounds[0].tolist() == [1, 0.01, -0.5] and s.bounds[1].tolist() == [5, 1.0, 2.5]
    assert s.options == {"c1": 0.3, "c2": 0.5, "w": 0.9}
    shifted = search({"w": [np.zeros(4), np.ones(4)], "a": [1, 5]})
    assert shifted.dimensions == 5 and shifted.index_list[1].tolist() == [4]


@pytest.mark.parametrize("bounds, types, row, expected", [
    ({"b": ["x", "y"]}, {"b": "categorical"}, [0.5], {"b": "x"}),
    ({"b": ["x", "y"]}, {"b": "categorical"}, [0.6], {"b": "y"}),
    ({"b": ["x", "y"]}, {"b": "categorical"}, [9.0], {"b": "y"}),
    ({"b": ["x", "y", "z"]}, {"b": "categorical"}, [1.5], {"b": "z"}),
    ({"b": ["x", "y", "z"]}, {"b": "categorical"}, [-3.0], {"b": "x"}),
    ({"a": [1, 5]}, {"a": "int"}, [2.5], {"a": 2}),
    ({"a": [1, 5]}, {"a": "int"}, [3.5], {"a": 4}),
    ({"a": [1, 5]}, {"a": "int"}, [7.3], {"a": 5}),
    ({"a": [1, 5]}, {"a": "int"}, [-1.0], {"a": 1}),
    ({"a": [1, 5]}, {"a": "float"}, [2.5], {"a": 2.5}),
    ({"a": [1, 5]}, None, [0.0], {"a": 1.0}),
    ({"n": [100, 200, 300]}, {"n": "categorical"}, [1.2], {"n": 200}),
    ({"n": [1, "two"]}, {"n": "categorical"}, [0.0], {"n": "1"}),
])
def test_decoding_one_position(bounds, types, row, expected):
    decoded = search(bounds, types)._get_params(np.array([row]))
    assert decoded == [expected] and type(decoded[0][next(iter(expected))]) is type(next(iter(expected.values())))


def test_decoding_array_valued_parameters():
    lower, upper = np.zeros(3), np.array([1.0, 2.0, 3.0])
    row = np.array([[-1.0, 1.5, 9.0, 2.6]])
    real = search({"w": [lower, upper], "a": [1, 5]}, {"a": "int"})._get_params(row)[0]
    assert real["w"].tolist() == [0.0, 1.5, 3.0] and real["a"] == 3
    whole = search({"w": [lower, upper], "a": [1, 5]}, {"w": "int"})._get_params(row)[0]
    assert whole["w"].tolist() == [0, 2, 3] and whole["w"].dtype.kind == "i"


@pytest.mark.parametrize("bounds, types, match", [
    ({}, None, "non-empty mapping"),
    ({"a": [1]}, None, r"param_bounds\['a'\] must be \[lower, upper\]"),
    ({"b": []}, {"b": "categorical"}, "at least one category"),
    ({"w": [np.zeros(2), np.ones(3)]}, None, "differ in size"),
    ({"b": [(1, 2), (3, 4)]}, {"b": "categorical"}, "single values"),
])
def test_bad_bounds_are_refused_at_construction(bounds, types, match):
    with pytest.raises(ValueError, match=match):
        search(bounds, types)


def test_parameters_are_read_and_rebuilt_by_the_estimator_protocol():
    s = PSOSearchCV(Echo(), {"a": [1, 5]}, n_iter=2, n_particles=3, scoring=SCORING)
    params = s.get_params(deep=False)
    assert params["param_types"] is None and params["n_particles"] == 3 and params["refit"] is True
    copy = clone(s)
    assert copy.get_params(deep=False).keys() == params.keys() and copy.dimensions == 1
    with pytest.raises(TypeError):
        PSOSearchCV(Echo(), {"a": [1, 5]}, 2)


def test_a_search_evaluates_two_swarms_per_iteration_and_prints_when_verbose(regression, capsys):
    s = search({"a": [0, 4], "b": ["x", "y"]}, {"b": "categorical"}, n_iter=3, n_particles=4, verbose=1)
    s.fit(regression.X, regression.y.ravel())
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line.startswith("PSO")] == [
        "PSO iteration 0.", "PSO iteration 1.", "PSO iteration 2."]
    params = s.cv_results_["params"]
    assert len(params) == 24 and {p["b"] for p in params} <= {"x", "y"} and all(0 <= p["a"] <= 4 for p in params)
    # iteration 0's personal bests are its starting positions, evaluated again
    assert params[4:8] == params[0:4]


def test_the_seed_fixes_the_candidates_and_leaves_numpys_stream_alone(regression):
    def candidates(seed):
        s = search({"a": [0, 4]}, n_iter=2, n_particles=3, random_state=seed)
        s.fit(regression.X, regression.y.ravel())
        return [p["a"] for p in s.cv_results_["params"]]

    np.random.seed(123)
    expected = np.random.random_sample(3)
    np.random.seed(123)
    first = candidates(7)
    assert np.array_equal(np.random.random_sample(3), expected)
    assert candidates(7) == first != candidates(8)

    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    failing = search({"a": [3, 4]}, n_iter=1, n_particles=2, random_state=0, error_score="raise")
    failing.estimator = Echo(fail_above=2)
    with pytest.raises(ValueError, match="a is too large"):
        failing.fit(regression.X, regression.y.ravel())
    assert np.array_equal(np.random.get_state()[1], before)


def test_failed_fits_neither_become_best_nor_freeze_the_global_best(regression, monkeypatch):
    seen = []

    class Watched(pso.Star):
        def compute_velocity(self, swarm, *args, **kwargs):
            seen.append((swarm.best_cost, swarm.pbest_cost.copy()))
            return super().compute_velocity(swarm, *args, **kwargs)

    monkeypatch.setattr(pso, "Star", Watched)
    s = search({"a": [0, 4]}, n_iter=4, n_particles=5, random_state=0, cv=3)
    s.estimator = Echo(fail_above=2.5, fail_rows=26)  # 40 rows in 3 folds: a failing candidate scores NaN
    s.fit(regression.X, regression.y.ravel())
    scores = s.cv_results_["mean_test_MSE"]
    assert np.isnan(scores).any() and np.isfinite(scores).any()
    assert all(np.isfinite(best) for best, _ in seen)
    assert all(best == np.min(costs) or best < np.min(costs) for best, costs in seen)

    s.estimator = Echo(fail_above=-1, fail_rows=26)  # every candidate scores NaN: the search still ends
    s.fit(regression.X, regression.y.ravel())
    assert np.isnan(s.cv_results_["mean_test_MSE"]).all()


def test_only_the_first_metric_steers(regression):
    two = search({"a": [0, 4]}, n_iter=2, n_particles=3, random_state=0)
    two.scoring = {"MSE": METRIC_DICT["MSE"], "R2": METRIC_DICT["R2"]}
    two.fit(regression.X, regression.y.ravel())
    one = search({"a": [0, 4]}, n_iter=2, n_particles=3, random_state=0)
    one.fit(regression.X, regression.y.ravel())
    assert two.cv_results_["params"] == one.cv_results_["params"] and "mean_test_R2" in two.cv_results_


def test_scoring_must_be_a_mapping(regression):
    s = search({"a": [0, 4]})
    s.scoring = "neg_mean_squared_error"
    with pytest.raises(TypeError, match="scoring must be a mapping"):
        s._run_search(lambda candidates: {})


def test_the_tuner_on_a_classification(classification):
    bounds = {"a": [1, 5], "crit": ["gini", "entropy", "log_loss"]}

    class Criterion(EchoClassifier):
        def __init__(self, a=2, crit="gini"):
            super().__init__(a)
            self.crit = crit

    result = ModelTunePSO(classification, Criterion()).run(
        bounds, {"a": "int", "crit": "categorical"}, n_iter=2, n_particles=3, cv=2, n_jobs=1)
    assert result.key == "model_tune_pso" and result.inputs["metric"] is None
    assert list(result.inputs) == ["param_bounds", "param_types", "dataset", "n_iter", "n_particles", "metric",
                                   "n_jobs", "cv", "error_score", "random_state"]
    assert list(result.table.columns) == ["a", "crit", "AUC", "AUC_rank", "mean_fit_time"] and len(result.table) == 12
    assert list(result.options) == [("a", "AUC"), ("crit", "AUC"), "parallel"]
    assert result.options[("a", "AUC")]["title"]["text"] == "HPO (PSO Search)"
    axes = {a["name"]: a for a in result.options["parallel"]["parallelAxis"]}
    assert axes["crit"]["type"] == "category" and "type" not in axes["a"]


def test_an_array_valued_parameter_gets_no_box_plot_and_no_axis(regression):
    result = ModelTunePSO(regression, Echo()).run({"a": [np.zeros(2), np.ones(2)], "b": ["x", "y"]},
                                                  {"b": "categorical"}, n_iter=1, n_particles=2, cv=2, metric="MSE")
    assert list(result.options) == [("b", "MSE"), "parallel"]
    assert [a["name"] for a in result.options["parallel"]["parallelAxis"]] == ["Index", "b", "MSE"]
    assert result.table.MSE_rank.iloc[0] == 1 and (result.table.MSE > 0).all()


def test_numeric_categories_are_searched_as_categories_but_drawn_on_a_value_axis(regression):
    result = ModelTunePSO(regression, Echo()).run({"a": [1, 2, 3]}, {"a": "categorical"}, n_iter=1, n_particles=3,
                                                  cv=2)
    assert set(result.table.a) <= {1, 2, 3}
    assert "type" not in result.options["parallel"]["parallelAxis"][1]


def test_a_search_leaves_the_process_logging_and_working_directory_as_they_were(regression, tmp_path, monkeypatch):
    import logging

    monkeypatch.chdir(tmp_path)
    root = logging.getLogger()
    handler = logging.NullHandler()
    root.addHandler(handler)
    host = logging.getLogger("host.quiet")
    host.disabled = True
    handlers, level = list(root.handlers), root.level
    try:
        search({"a": [0, 4]}, n_iter=1, n_particles=2).fit(regression.X, regression.y.ravel())
        assert list(root.handlers) == handlers and root.level == level and host.disabled is True
        assert list(tmp_path.iterdir()) == []
    finally:
        root.removeHandler(handler)
