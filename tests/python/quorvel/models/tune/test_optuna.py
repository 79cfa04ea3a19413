"""The sampler-based search and its tuner."""
import sys

import numpy as np
import pytest
from scipy import stats
from sklearn.base import clone

from quorvel.models.tune import ModelTuneOptuna
from quorvel.models.tune.optuna import OptunaSearchCV
from quorvel.models.tune.utils import METRIC_DICT

from tune_doubles import Echo

MISSING = 'This API requires optuna. Please run "pip install optuna" in terminal.\n'


class Trial:
    """Records what a search asks of a trial and answers the low bound."""

    def __init__(self):
        self.asked = []

    def suggest_categorical(self, name, choices):
        self.asked.append(("categorical", name, choices))
        return choices[0]

    def suggest_float(self, name, low, high):
        self.asked.append(("float", name, low, high))
        return low

    def suggest_int(self, name, low, high):
        self.asked.append(("int", name, low, high))
        return low


def search(space, sampler=None, **kw):
    return OptunaSearchCV(Echo(), space, sampler, scoring={"MSE": METRIC_DICT["MSE"]}, cv=2, refit=False, **kw)


@pytest.mark.parametrize("entry, kind, low, high", [
    (stats.uniform(0, 1), "float", 1e-05, 0.99999),
    (stats.norm(), "float", -4.2649, 4.2649),
    (stats.randint(1, 10), "int", 1, 9),
    (stats.poisson(3), "int", 0, 13),
])
def test_distributions_are_searched_between_their_tail_quantiles(entry, kind, low, high):
    trial = Trial()
    search({})._suggest_param(trial, "p", entry)
    (asked,) = trial.asked
    assert asked[:2] == (kind, "p") and asked[2] == pytest.approx(low, abs=1e-4) and asked[3] == pytest.approx(
        high, abs=1e-4)


@pytest.mark.parametrize("entry, shown", [((3, 5, 7), "<class 'tuple'>"), (range(3), "<class 'range'>"),
                                          (4, "<class 'int'>")])
def test_entries_of_other_kinds_are_refused(entry, shown):
    trial = Trial()
    assert search({})._suggest_param(trial, "p", [3, 5, 7]) == 3 and trial.asked == [("categorical", "p", [3, 5, 7])]
    with pytest.raises(ValueError) as e:
        search({})._suggest_param(trial, "p", entry)
    assert str(e.value) == f"Unsupported parameter type for p: {shown}"


def test_a_search_runs_one_candidate_per_trial_and_keeps_the_study(regression):
    import optuna

    s = search({"a": [1, 2, 3], "c": stats.uniform(0, 1)}, optuna.samplers.RandomSampler(seed=0), n_iter=5)
    s.fit(regression.X, regression.y.ravel())
    params = s.cv_results_["params"]
    assert len(params) == 5 and all(list(p) == ["a", "c"] for p in params)
    scores = s.cv_results_["mean_test_MSE"]
    assert s.best_score_ == np.max(scores) and s.best_params_ == params[int(np.argmax(scores))]
    assert [t.value for t in s.study.trials] == list(scores)
    first = s.study
    s.fit(regression.X, regression.y.ravel())
    assert s.study is not first and len(s.study.trials) == 5
    assert clone(s).get_params(deep=False).keys() == s.get_params(deep=False).keys()


def test_numpys_stream_is_left_alone(regression):
    np.random.seed(3)
    expected = np.random.random_sample(2)
    np.random.seed(3)
    search({"a": [1, 2]}, n_iter=2, random_state=0).fit(regression.X, regression.y.ravel())
    assert np.array_equal(np.random.random_sample(2), expected)


def test_without_the_library_a_search_prints_the_hint_and_evaluates_nothing(regression, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "optuna", None)
    s = search({"a": [1, 2]})
    with pytest.raises(Exception):
        s.fit(regression.X, regression.y.ravel())
    assert capsys.readouterr().out == MISSING and s.study is None


def test_without_the_library_the_tuner_returns_none_and_reads_no_data(regression, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "optuna", None)
    assert ModelTuneOptuna(regression, Echo()).run({"a": [1, 2]}, metric="nonsense") is None
    assert capsys.readouterr().out == MISSING and regression.reads == []


@pytest.mark.parametrize("sampler", ["random", "tpe"])
def test_the_tuner_table_and_charts(regression, sampler):
    space = {"a": [1, 2, 3], "c": stats.uniform(0, 1)}
    tuner = ModelTuneOptuna(regression, Echo())
    result = tuner.run(space, n_iter=4, sampler=sampler, sampler_args={"seed": 0}, cv=2)
    assert result.key == "model_tune_optuna" and len(result.table) == 4
    assert list(result.table.columns) == ["a", "c", "MSE", "MSE_rank", "mean_fit_time"]
    assert list(result.options) == [("a", "MSE"), ("c", "MSE"), "parallel"]
    assert result.options[("a", "MSE")]["title"]["text"] == "HPO (Optuna Search)"
    assert list(result.inputs) == ["param_distributions", "dataset", "n_iter", "sampler", "sampler_args", "metric",
                                   "n_jobs", "cv", "error_score", "random_state"]
    again = tuner.run(space, n_iter=4, sampler=sampler, sampler_args={"seed": 0}, cv=2)
    assert again.value["params"] == result.value["params"]


def test_sequence_choices_get_no_box_plot_and_error_score_reaches_the_search(regression):
    tuner = ModelTuneOptuna(regression, Echo(fail_above=2, fail_rows=26))  # 40 rows in 3 folds: fold 0 trains on 26
    result = tuner.run({"a": [(1,), (1, 1), (3,)]}, n_iter=6, sampler="random", sampler_args={"seed": 1}, cv=3,
                       error_score=-9.0)
    assert list(result.options) == ["parallel"] and "a" in result.table.columns
    failing = np.array([p["a"] == (3,) for p in result.value["params"]])
    assert failing.any() and (result.value["split0_test_MSE"][failing] == -9.0).all()
    with pytest.raises(ValueError, match="a is too large"):
        tuner.run({"a": [(3,)]}, n_iter=1, sampler="random", cv=3, error_score="raise")


@pytest.mark.parametrize("kwargs, error, match", [
    ({"sampler": "TPE"}, ValueError, "sampler 'TPE' is not a sampler name"),
    ({"sampler_args": [1]}, TypeError, "sampler_args must be a mapping"),
    ({"sampler": "random", "sampler_args": {"nonsense": 1}}, TypeError, "nonsense"),
])
def test_bad_samplers_are_refused_before_a_search_runs(regression, kwargs, error, match):
    with pytest.raises(error, match=match):
        ModelTuneOptuna(regression, Echo()).run({"a": [1, 2]}, cv=2, **kwargs)
