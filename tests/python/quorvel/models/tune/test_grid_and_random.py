"""Grid and random search tuners: the shared run procedure and its result."""
import numpy as np
import pytest
from scipy.stats import randint, uniform

from quorvel.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch

from tune_doubles import Echo, EchoClassifier, toolkit_table

GRID = {"a": [1, 2, 3], "b": ["x", "y"]}


def test_grid_search_result_on_a_regression(regression):
    tuner = ModelTuneGridSearch(regression, Echo())
    result = tuner.run(GRID, cv=3, n_jobs=1)
    assert (result.key, result.data, result.model, result.func) == ("model_tune_grid_search", "toy", "echo", None)
    assert list(result.inputs) == ["param_grid", "dataset", "metric", "n_jobs", "cv", "error_score"]
    assert result.inputs["param_grid"] is GRID and result.inputs["metric"] is None
    assert np.isnan(result.inputs["error_score"]) and regression.reads == ["train"]

    table = result.table
    assert list(table.columns) == ["a", "b", "MSE", "MSE_rank", "Time"]
    assert table.MSE_rank.is_monotonic_increasing and (table.MSE > 0).all()
    assert table.iloc[0][["a", "b"]].tolist() == [2, "x"]
    # every row keeps its candidate number, and its score is the search's own with the sign turned
    scores = result.value["mean_test_MSE"]
    assert np.allclose(table.MSE.values, -scores[table.index.values])
    assert [p["a"] for p in np.asarray(result.value["params"])[table.index.values]] == table.a.tolist()

    assert list(result.options) == [("a", "MSE"), ("b", "MSE"), "parallel"]
    box = result.options[("a", "MSE")]
    assert box["title"]["text"] == "HPO (Grid Search)"
    assert box["yAxis"][0]["name"] == "MSE" and box["xAxis"][0]["name"] == "a"
    axes = result.options["parallel"]["parallelAxis"]
    assert [a["name"] for a in axes] == ["Index", "a", "b", "MSE"]
    assert axes[2]["type"] == "category" and axes[2]["data"] == ["x", "y"]
    assert result.get_figure_names() == [("a", "MSE"), ("b", "MSE"), "parallel"]


@pytest.mark.parametrize("metric, columns", [
    ("ACC", ["a", "ACC", "ACC_rank", "Time"]),
    (("AUC", "ACC"), ["a", "AUC", "ACC", "AUC_rank", "ACC_rank", "Time"]),
    (None, ["a", "AUC", "AUC_rank", "Time"]),
])
def test_metrics_of_a_classification(classification, metric, columns):
    result = ModelTuneGridSearch(classification, EchoClassifier()).run({"a": [1, 2, 4]}, metric=metric, cv=2)
    assert list(result.table.columns) == columns and result.inputs["metric"] == metric
    primary = columns[1]
    assert result.table[primary + "_rank"].is_monotonic_increasing and result.table.a.iloc[0] == 2
    metrics = [metric] if isinstance(metric, str) else list(metric or ["AUC"])
    assert list(result.options) == [("a", m) for m in metrics] + ["parallel"]


@pytest.mark.parametrize("values, categorical", [
    (["x", "y"], True), (("x", "y"), True), ([True, False], False), ([None, 3, 5], False),
    ([1.5, 2], False), (np.array(["x", "y"]), False),
])
def test_which_parameters_get_a_category_axis(regression, values, categorical):
    result = ModelTuneGridSearch(regression, Echo()).run({"b": values}, cv=2)
    axis = result.options["parallel"]["parallelAxis"][1]
    assert axis["name"] == "b" and (axis.get("type") == "category") is categorical


@pytest.mark.parametrize("task, space, metric, error, match", [
    ("Regression", GRID, "RMSE", KeyError, "RMSE"),
    ("Regression", [GRID, GRID], None, TypeError, "param_grid must be one mapping"),
    ("Ranking", GRID, None, TypeError, "neither Regression nor Classification"),
])
def test_bad_arguments_are_refused_before_the_data_is_read(regression, task, space, metric, error, match):
    regression.task_type = task
    with pytest.raises(error, match=match):
        ModelTuneGridSearch(regression, Echo()).run(space, metric=metric)
    assert regression.reads == []


def test_an_unknown_split_is_named():
    with pytest.raises(ValueError, match="^extra not found. .*dataset is 'extra'"):
        ModelTuneGridSearch(toolkit_table(), Echo()).run(GRID, dataset="extra")


def test_an_unsplit_data_set_is_refused_with_the_way_out():
    from quorvel.models.wrappers.builtin.decision_tree import QvDecisionTreeRegressor

    tuner = ModelTuneGridSearch(toolkit_table(split=False), QvDecisionTreeRegressor())
    with pytest.raises(ValueError, match="has not been split; call ds.set_random_split"):
        tuner.run({"max_depth": [1]}, metric="MSE")


def test_error_score_reaches_the_search(regression):
    tuner = ModelTuneGridSearch(regression, Echo(fail_above=2))
    with pytest.raises(ValueError, match="a is too large"):
        tuner.run({"a": [1, 3]}, cv=2, error_score="raise")
    result = tuner.run({"a": [1, 3]}, cv=2, error_score=-7.0)
    assert result.value["mean_test_MSE"][1] == -7.0 and result.table.loc[1, "MSE"] == 7.0


def test_grid_search_with_two_workers_on_a_toolkit_data_set_and_model(dataset_table):
    from quorvel.models.wrappers.builtin.decision_tree import QvDecisionTreeRegressor

    result = ModelTuneGridSearch(dataset_table, QvDecisionTreeRegressor(random_state=0)).run(
        {"max_depth": [1, 3]}, metric=["MSE", "R2"], cv=2, n_jobs=2)
    assert len(result.table) == 2 and result.table.max_depth.iloc[0] == 3 and result.data == "table"
    assert (result.table.R2 <= 1).all() and result.model == "QvDecisionTreeRegressor"


def test_random_search_draws_the_same_settings_for_a_seed(regression):
    space = {"a": randint(0, 5), "c": uniform(0, 1)}
    model = Echo()
    tuner = ModelTuneRandomSearch(regression, model)

    def drawn(**kw):
        return [tuple(p.values()) for p in tuner.run({"a": space["a"], "b": ["x", "y"]}, cv=2, **kw).value["params"]]

    assert drawn() == drawn() != drawn(random_state=1)
    result = tuner.run({"a": space["a"]}, cv=2)
    assert (result.key, len(result.table), list(result.table.columns)) == (
        "model_tune_random_search", 10, ["a", "MSE", "MSE_rank", "Time"])
    assert list(result.inputs) == ["param_distributions", "dataset", "n_iter", "metric", "n_jobs", "cv",
                                   "error_score", "random_state"]
    assert (result.inputs["n_iter"], result.inputs["random_state"]) == (10, 0)
    assert result.options[("a", "MSE")]["title"]["text"] == "HPO (Random Search)"
    assert "type" not in result.options["parallel"]["parallelAxis"][1]
    one = tuner.run({"a": [1, 2, 3]}, n_iter=1, cv=2)
    assert len(one.table) == 1 and one.table.MSE_rank.tolist() == [1]


def test_random_search_refuses_a_list_of_spaces(regression):
    with pytest.raises(TypeError, match="param_distributions must be one mapping"):
        ModelTuneRandomSearch(regression, Echo()).run([{"a": [1]}])
    assert regression.reads == []
