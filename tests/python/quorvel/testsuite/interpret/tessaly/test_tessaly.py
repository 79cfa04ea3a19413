"""The ReLU-network interpreter: regions, statistics, the summary table and its results."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

import quorvel.testsuite.interpret.tessaly as tessaly
from quorvel.testsuite.interpret.tessaly import InterpretReLUDNN


class FixedNet:
    """A model double holding given layer weights (fan-in by fan-out) and biases."""

    name = "fixed"

    def __init__(self, weights, biases):
        self.weights = [np.asarray(w, dtype=np.float32) for w in weights]
        self.biases = [np.asarray(b, dtype=np.float32) for b in biases]

    def get_weights(self):
        return self.weights

    def get_biases(self):
        return self.biases

    def raw(self, X):
        h = np.asarray(X, dtype=np.float64)
        for w, b in zip(self.weights[:-1], self.biases[:-1]):
            h = np.maximum(h @ w + b, 0)
        return (h @ self.weights[-1] + self.biases[-1]).ravel()

    def predict(self, X):
        return self.raw(X)

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self.raw(X)))
        return np.column_stack([1 - p, p])


def worked_net():
    return FixedNet([[[1, -1]], [[2], [3]]], [[0, 0], [1]])


def random_net(widths, seed=0):
    rng = np.random.RandomState(seed)
    return FixedNet([rng.normal(size=(a, b)) for a, b in zip(widths[:-1], widths[1:])],
                    [rng.normal(size=b) for b in widths[1:]])


def fitted(make_data, model, X, y=None, task_type="Regression", names=None):
    y = np.zeros(len(X)) if y is None else y
    names = names or [f"x{j}" for j in range(X.shape[1])]
    data = make_data({"train": (X, y, None), "test": (X, y, None)}, names, task_type=task_type)
    interpreter = InterpretReLUDNN(dataset=data, model=model)
    interpreter.fit(X)
    return interpreter


def test_package_exports_only_the_interpreter():
    assert tessaly.__all__ == ["InterpretReLUDNN"]
    assert [b.__name__ for b in InterpretReLUDNN.__bases__] == [
        "GlobalFeatureImportance", "LocalLinearFeatureImportance", "LLMParallelCoordinate", "LLMProfile",
        "LLMSummary", "LLMViolin"]


def test_worked_example(make_data):
    X = np.array([[1.0], [2.0], [-1.0], [-2.0], [-3.0], [0.0]])
    it = fitted(make_data, worked_net(), X)
    assert it.conflist_ == [[0, 1], [1, 0], [1, 1]]
    assert list(it.data_conf_idx_) == [1, 1, 0, 0, 0, 2] and it.data_conf_idx_.dtype == np.int64
    assert (it.nllist_, it.nlayers_, it.lenconf_, it.n_features_in_, it.n_confs_) == ([2], 3, 2, 1, 3)
    records = [it.eqns_[k] for k in range(3)]
    assert [list(r) for r in records] == [["conf", "w", "b"]] * 3
    assert [(r["w"].tolist(), r["b"].tolist()) for r in records] == [([-3.0], [1.0]), ([2.0], [1.0]), ([-1.0], [1.0])]
    assert records[0]["w"].dtype == np.float32 and records[0]["b"].dtype == np.float64
    assert len(set(it.confstrlist_)) == 3 and all(isinstance(k, str) for k in it.confstrlist_)
    np.testing.assert_array_equal(it._get_confs(X), [[1, 0], [1, 0], [0, 1], [0, 1], [0, 1], [1, 1]])
    assert it._get_confs(X).dtype == np.uint8
    np.testing.assert_array_equal(it.get_all_bias_weight(), [[1, -3], [1, 2], [1, -1]])
    masked = it._mask_conf([1, 0])
    np.testing.assert_array_equal(masked[1], [[2], [0]])
    np.testing.assert_array_equal(it.weights_[1], [[2], [3]])  # a copy was masked


def test_lookup_growth_keeps_earlier_regions(make_data):
    it = fitted(make_data, random_net([3, 6, 4, 1], seed=2), np.random.RandomState(0).normal(size=(40, 3)))
    before, records = it.get_nllms(), dict(it.eqns_)
    far = np.random.RandomState(1).normal(scale=30, size=(200, 3))
    index = it._lookup_table(far)
    assert it.get_nllms() == it.n_confs_ == len(it.conflist_) == len(it.confstrlist_) > before
    assert all(it.eqns_[k] is records[k] for k in range(before))
    assert index.max() < it.get_nllms()
    # new regions come largest first
    counts = np.bincount(index, minlength=it.get_nllms())[before:]
    assert list(counts) == sorted(counts, reverse=True)
    again = it._lookup_table(far)
    np.testing.assert_array_equal(again, index)
    assert it.get_nllms() == it.n_confs_
    # a refit starts afresh
    it.fit(far[:5])
    assert it.get_nllms() == len(set(map(tuple, it._get_confs(far[:5]))))


@pytest.mark.parametrize("widths", [[4, 8, 1], [4, 6, 5, 3, 1]])
def test_local_models_equal_the_network(make_data, widths):
    net = random_net(widths, seed=4)
    X = np.random.RandomState(3).normal(size=(300, 4))
    it = fitted(make_data, net, X)
    M = it.get_all_bias_weight()
    rows = M[it.data_conf_idx_]
    np.testing.assert_allclose(rows[:, 0] + np.einsum("ij,ij->i", X, rows[:, 1:]), net.raw(X), atol=1e-4)
    # region 0 holds the most rows
    counts = np.bincount(it.data_conf_idx_)
    assert counts[0] == counts.max() and list(counts) == sorted(counts, reverse=True)


def test_fitted_network_regions(make_data):
    from quorvel.models.reludnn.api import QvReLUDNNRegressor
    rng = np.random.RandomState(0)
    X = rng.normal(size=(80, 3))
    model = QvReLUDNNRegressor(hidden_layer_sizes=(6, 4), max_epochs=3, batch_size=32).fit(X, X[:, 0])
    it = fitted(make_data, model, X)
    M = it.get_all_bias_weight()[it.data_conf_idx_]
    raw = model.get_raw_output(X).numpy().ravel()
    np.testing.assert_allclose(M[:, 0] + np.einsum("ij,ij->i", X, M[:, 1:]), raw, rtol=1e-4, atol=1e-5)


def test_lookup_refuses_another_width(make_data):
    it = fitted(make_data, worked_net(), np.array([[1.0]]))
    with pytest.raises(ValueError, match="rows of 1 features"):
        it._lookup_table(np.zeros((2, 3)))
    assert it.get_nllms() == 1


def test_llm_statistics_and_importance(make_data):
    X = np.array([[1.0], [2.0], [-1.0], [-2.0], [-3.0], [0.0]])
    y = np.array([1.0, 3.0, 0.0, 1.0, 2.0, 5.0])
    it = fitted(make_data, worked_net(), X, y)
    nllms, M, idx, count, mean, std = it.get_llm_statistics(X[:5], y[:5])
    assert nllms == 3
    assert [i.tolist() for i in idx] == [[2, 3, 4], [0, 1], []]
    assert count.tolist() == [3, 2, 0]
    np.testing.assert_allclose(mean[:2], [1.0, 2.0])
    np.testing.assert_allclose(std[:2], [1.0, np.std([1, 3], ddof=1)])
    assert math.isnan(mean[2]) and math.isnan(std[2])
    names, importance = it.calculate_fi(X)
    assert names == ["x0"] and importance.tolist() == [1.0]
    # all coefficients zero: equal shares
    zero = fitted(make_data, FixedNet([np.ones((2, 3)), np.zeros((3, 1))], [np.zeros(3), [0.5]]), np.ones((4, 2)))
    assert zero.calculate_fi(np.ones((4, 2)))[1].tolist() == [0.5, 0.5]
    # a new pattern in a single sample grows the count by exactly one
    far = fitted(make_data, random_net([2, 5, 1], seed=1), np.zeros((3, 2)))
    before = far.get_nllms()
    sample = np.array([40.0, -40.0])
    assert far._get_confs(sample[None, :]).tolist() != far._get_confs(np.zeros((1, 2))).tolist()
    names, scores, coefs, prediction = far.calculate_local_linear_fi(sample)
    assert far.get_nllms() == before + 1
    np.testing.assert_allclose(scores, coefs * sample)
    assert prediction == pytest.approx(far.model.predict(sample[None, :])[0])
    b = far.get_all_bias_weight()[far._lookup_table(sample[None, :])[0], 0]
    assert b + scores.sum() == pytest.approx(far.model.raw(sample[None, :])[0], rel=1e-5)
    np.testing.assert_array_equal(far.calculate_local_fi(sample[None, :])[1], far.calculate_local_fi(sample)[1])


def test_local_prediction_of_a_classifier(make_data):
    net = random_net([2, 4, 1], seed=3)
    it = fitted(make_data, net, np.zeros((3, 2)), task_type="Classification")
    sample = np.array([0.3, -0.2])
    assert it.calculate_local_fi(sample)[2] == pytest.approx(net.predict_proba(sample[None, :])[0, 1])


@pytest.mark.parametrize("n", [999, 1000, 1001, 2000])
def test_summary_regression_against_the_library(make_data, n):
    net = random_net([3, 5, 1], seed=6)
    rng = np.random.RandomState(n)
    X, y, w = rng.normal(size=(n, 3)), rng.normal(size=n), rng.uniform(0.5, 2, size=n)
    it = fitted(make_data, net, X[:50], y[:50])
    table = it.summarize(X, y, w)
    nllms, M, idx, count, mean, std = it.get_llm_statistics(X, y)
    pred = X @ M[:, 1:].T + M[:, 0]
    reached = [k for k in range(nllms) if len(idx[k])]
    assert list(table.columns) == ["Count", "Response Mean", "Response Std", "Local MSE", "Global MSE"]
    assert table.index.tolist() == reached and (table.dtypes == np.float64).all()
    for k in reached:
        row = table.loc[k]
        assert row["Count"] == count[k]
        assert row["Local MSE"] == pytest.approx(mean_squared_error(y[idx[k]], pred[idx[k], k], sample_weight=w[idx[k]]))
        assert row["Global MSE"] == pytest.approx(mean_squared_error(y, pred[:, k], sample_weight=w))
    unweighted = it.summarize(X, y, None)
    k = reached[0]
    assert unweighted.loc[k, "Global MSE"] == pytest.approx(mean_squared_error(y, pred[:, k]))


@pytest.mark.parametrize("labels", [(0, 1), (1, 2)])
def test_summary_classification_against_the_library(make_data, labels):
    net = random_net([3, 5, 1], seed=8)
    rng = np.random.RandomState(1)
    X = rng.normal(size=(300, 3))
    y = np.where(rng.rand(300) > 0.6, labels[1], labels[0]).astype(float)
    w = rng.uniform(0.5, 2, size=300)
    it = fitted(make_data, net, X, y, task_type="Classification")
    table = it.summarize(X, y, w)
    nllms, M, idx, *_ = it.get_llm_statistics(X, y)
    prob = 1 / (1 + np.exp(-(X @ M[:, 1:].T + M[:, 0])))
    assert list(table.columns) == ["Count", "Response Mean", "Response Std", "Local AUC", "Global AUC"]
    for k in table.index:
        assert table.loc[k, "Global AUC"] == pytest.approx(roc_auc_score(y, prob[:, k], sample_weight=w))
        local = table.loc[k, "Local AUC"]
        if np.std(y[idx[k]]) > 0:
            assert local == pytest.approx(roc_auc_score(y[idx[k]], prob[idx[k], k], sample_weight=w[idx[k]]))
        else:
            assert math.isnan(local)
    constant = it.summarize(X, np.zeros(300), None)
    assert constant["Global AUC"].isna().all()


def test_summary_refuses_another_task(make_data):
    it = fitted(make_data, worked_net(), np.array([[1.0]]), task_type="Clustering")
    with pytest.raises(ValueError, match="Invalid task type."):
        it.summarize(np.array([[1.0]]), np.array([1.0]), None)


@pytest.fixture
def interpreter(make_data):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(120, 3))
    y = X[:, 0] * 2 + rng.normal(size=120)
    return fitted(make_data, random_net([3, 4, 1], seed=5), X, y, names=["a", "b", "c"])


def test_summary_and_violin_results(interpreter):
    summary = interpreter.run_llm_summary()
    assert (summary.key, summary.data, summary.model, summary.inputs) == ("llm_summary", "toy", "fixed",
                                                                          {"dataset": "test"})
    assert isinstance(summary.table, pd.DataFrame) and summary.value is None and summary.options is None
    violin = interpreter.run_llm_violin(dataset="train")
    assert violin.key == "llm_violin" and violin.options is None and violin.inputs == {"dataset": "train"}
    assert list(violin.value) == ["feature_names", "all_bias_weight", "count_llms", "feature_importance"]
    assert len(violin.value["count_llms"]) == len(violin.value["all_bias_weight"]) == interpreter.get_nllms()
    with pytest.raises(TypeError):
        interpreter.run_llm_violin(dataset="nowhere")


def test_parallel_coordinates(interpreter):
    result = interpreter.run_llm_pc()
    assert result.key == "llm_pc" and list(result.value) == ["Names", "Bias & Weights", "STD_DEV", "Importance"]
    options = result.options
    assert "chart_id" in options
    drawn = np.flatnonzero(result.value["STD_DEV"] > 0)
    assert [s["name"] for s in options["series"]] == [str(k) for k in range(len(drawn))]
    # three regions' deviations [0.5, NaN, 2.0] and importances (0.2, 0.5, 0.3): two lines, axis b, c, a
    M = np.array([[9.0, 1, 2, 3], [9.0, 4, 5, 6], [9.0, 7, 8, 9]])
    chart = interpreter._visualize_llm_pc(feature_names=["a", "b", "c"], all_bias_weight=M,
                                          feature_importance=np.array([0.2, 0.5, 0.3]),
                                          ystd_llms=np.array([0.5, np.nan, 2.0]))
    assert [s["name"] for s in chart["series"]] == ["0", "1"]
    assert chart["xAxis"][0]["data"] == ["b", "c", "a"]
    assert chart["title"]["text"] == "Parallel Coordinate Plot of LLM Coefficients"
    assert [[point[1] for point in s["data"]] for s in chart["series"]] == [[2, 3, 1], [8, 9, 7]]
    assert interpreter._visualize_llm_pc(feature_names=["a"], all_bias_weight=M[:, :2],
                                         feature_importance=np.array([1.0]), ystd_llms=np.array([0.0, np.nan, 0])) is None


def test_profile(interpreter):
    result = interpreter.run_llm_profile("a", nllms=2)
    assert result.key == "llm_profile" and result.inputs == {"feature": "a", "dataset": "test", "nllms": 2}
    assert list(result.value) == ["feature", "sample_idx_by_llms", "feature_names", "feature_importance"]
    assert len(result.value["sample_idx_by_llms"]) == interpreter.get_nllms()
    assert result.options is None or "chart_id" in result.options
    with pytest.raises(ValueError):
        interpreter.run_llm_profile("nope")
    # regions with one sample or one value are left out, names keep the region numbers
    X = np.array([[0.0], [1.0], [2.0], [5.0], [5.0], [7.0]])
    chart = InterpretReLUDNN._visualize_llm_profile(
        X=X, fidx=0, feature_names=["f"], sample_idx_by_llms=[np.array([3, 4]), np.array([5]), np.array([0, 1, 2])],
        all_weights=np.array([[1.0], [2.0], [0.0]]), feature_importance=np.array([0.123456]), nllms=3)
    assert chart["title"]["text"] == "LLM Feature Importance of f: 12.35%"
    assert [s["name"] for s in chart["series"]] == ["2", "2"]  # its line and its density curve
    assert [(axis["min"], axis["max"]) for axis in chart["xAxis"]] == [(0.0, 2.0), (0.0, 2.0)]
    assert InterpretReLUDNN._visualize_llm_profile(
        X=X, fidx=0, feature_names=["f"], sample_idx_by_llms=[np.array([3, 4])], all_weights=np.array([[1.0]]),
        feature_importance=np.array([0.5]), nllms=1) is None
