"""The named tuning metrics and the parallel-coordinates chart of a search."""
import json

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.metrics import mean_squared_error, roc_auc_score

from quorvel.models.tune.utils import METRIC_DICT, visualize_parallel_plot

from tune_doubles import Echo

SIGNS = {"MSE": -1, "MAE": -1, "R2": 1, "ACC": 1, "AUC": 1, "F1": 1, "LogLoss": -1, "Precision": 1, "Recall": 1,
         "Brier": -1}


def test_metric_names_in_order_with_their_signs():
    assert list(METRIC_DICT) == list(SIGNS)
    assert {k: s._sign for k, s in METRIC_DICT.items()} == SIGNS
    with pytest.raises(KeyError, match="mse"):
        METRIC_DICT["mse"]


def test_scorers_score_natural_values_times_their_sign():
    X = np.zeros((4, 1))
    y = np.array([0.0, 0.0, 4.0, 4.0])
    model = Echo(a=2).fit(X, np.full(4, 2.0))  # predicts 2 everywhere: every error is 2, the MSE 4
    assert METRIC_DICT["MSE"](model, X, y) == -4.0 == -mean_squared_error(y, model.predict(X))

    class Prob(ClassifierMixin, BaseEstimator):
        def predict_proba(self, X):
            return np.column_stack([1 - X[:, 0], X[:, 0]])

    Xp, yp = np.array([[0.1], [0.4], [0.35], [0.8]]), np.array([0, 0, 1, 1])
    Prob.classes_ = np.array([0, 1])
    assert METRIC_DICT["AUC"](Prob(), Xp, yp) == roc_auc_score(yp, Xp[:, 0])


@pytest.mark.parametrize("installed, keyword", [("1.5.2", "needs_proba"), ("1.6.0rc1", "needs_proba"),
                                                ("1.6.0", "response_method"), ("1.7.1", "response_method")])
def test_probability_rows_take_the_keyword_of_the_installed_version(fresh_python, installed, keyword):
    out = fresh_python(f"""
        import json, sklearn, sklearn.metrics
        calls = []
        real = sklearn.metrics.make_scorer
        def spy(func, **kw):
            calls.append([func.__name__, sorted(kw)])
            return real(func, **kw)
        sklearn.metrics.make_scorer = spy
        sklearn.__version__ = "{installed}"
        from quorvel.models.tune.utils import METRIC_DICT
        print(json.dumps(calls))
    """)
    calls = dict(json.loads(out.strip().splitlines()[-1]))
    assert calls["roc_auc_score"] == calls["log_loss"] == calls["brier_score_loss"] == sorted(
        [keyword, "greater_is_better"])
    assert calls["mean_squared_error"] == ["greater_is_better"] and len(calls) == 10


def cv_results(params, mse):
    return {"params": params, "mean_test_MSE": np.array(mse)}


def test_axis_list_lines_and_labels():
    result = cv_results([{"max_depth": 3, "tree_method": "exact"}, {"max_depth": 5, "tree_method": "hist"},
                         {"max_depth": 4, "tree_method": "exact"}], [-0.5, -0.123456, -1.0])
    categories = ["exact", "approx", "hist"]
    doc = visualize_parallel_plot(result, {"tree_method": categories}, ["MSE"], index=True)
    axes = doc["parallelAxis"]
    assert [{k: a[k] for k in ("dim", "name")} for a in axes] == [
        {"dim": 0, "name": "Index"}, {"dim": 1, "name": "max_depth"}, {"dim": 2, "name": "tree_method"},
        {"dim": 3, "name": "MSE"}]
    assert (axes[0]["type"], axes[0]["data"]) == ("category", [0, 1, 2])
    assert (axes[2]["type"], axes[2]["data"]) == ("category", categories)
    assert {"min", "max"} <= set(axes[1]) and {"min", "max"} <= set(axes[3])
    assert "min" not in axes[0] and "min" not in axes[2]
    lines = doc["series"][0]["data"]
    assert [line["value"] for line in lines] == [[0, 3, "exact", 0.5], [1, 5, "hist", 0.123456], [2, 4, "exact", 1.0]]
    assert lines[1]["name"] == "Index:1; max_depth:5; tree_method:hist; MSE:0.1235; "
    assert doc["tooltip"]["formatter"] == "{b}" and doc["grid"]["show"] is False
    assert doc["figsize"] == {"height": 400, "width": 600}


def test_without_index_arrays_left_out_and_a_figure_size():
    result = cv_results([{"w": np.arange(5.0), "a": 2, "c": 0.25}], [-2.0])
    doc = visualize_parallel_plot(result, {}, ["MSE"], figsize=(8, 5))
    assert [(a["dim"], a["name"]) for a in doc["parallelAxis"]] == [(0, "a"), (1, "c"), (2, "MSE")]
    assert doc["series"][0]["data"][0] == {"name": "a:2; c:0.25; MSE:2.0; ", "value": [2.0, 0.25, 2.0]}
    assert doc["figsize"] == {"height": 500, "width": 800}


@pytest.mark.parametrize("result, metrics, error", [
    ({"mean_test_MSE": np.array([1.0])}, ["MSE"], KeyError),
    (cv_results([{"a": 1}], [1.0]), ["RMSE"], KeyError),
    (cv_results([{"a": 1}], [1.0]), [], ValueError),
])
def test_missing_entries_fail(result, metrics, error):
    with pytest.raises(error):
        visualize_parallel_plot(result, {}, metrics)
