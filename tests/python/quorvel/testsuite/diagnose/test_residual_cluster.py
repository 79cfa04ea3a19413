"""The residual clustering test: both clustering methods on a regression and
a classification set, the records, the table's order, the charts, the
cluster prediction function, the row sample and the leaf distances."""
import json

import numpy as np
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import mean_squared_error, pairwise_distances

from quorvel.testsuite.diagnose.residual_cluster import ResidualClusterTest

SMALL = {"n_estimators": 8, "max_depth": 3}


@pytest.fixture
def regression(make_rows, fit_model):
    ds = make_rows(120, test_rows=60)
    return ds, fit_model(ds, name="lr")


@pytest.fixture
def classification(make_rows, fit_model):
    ds = make_rows(120, kind="classification", test_rows=60)
    return ds, fit_model(ds, name="logit")


@pytest.mark.parametrize("kind, metric, method", [
    ("regression", "MSE", "ltc"), ("regression", "MSE", "rf"),
    ("classification", "AUC", "ltc"), ("classification", "AUC", "rf"),
])
def test_the_clusters_partition_the_split(request, kind, metric, method):
    ds, model = request.getfixturevalue(kind)
    result = ResidualClusterTest(ds, model).run(n_clusters=4, cluster_method=method, **SMALL)
    assert (result.key, result.model, result.data) == ("diagnose_residual_cluster", model.name, "toy")
    assert result.inputs["metric"] is None and result.inputs["cluster_method"] == method
    value = result.value
    assert list(value) == ["feature_importance", "cluster_X", "cluster_y", "cluster_sample_weight",
                           "cluster_labels", "cluster_pred_func", "clusters"]
    X, y, _ = ds.get_X_y_data(dataset="test")
    np.testing.assert_array_equal(value["cluster_X"], X)
    labels = np.asarray(value["cluster_labels"])
    assert list(value["clusters"]) == [0, 1, 2, 3]
    assert sum(c["size"] for c in value["clusters"].values()) == 60
    for c, record in value["clusters"].items():
        info = record["data_info"]
        assert (info["name1"], info["name2"], info["dataset1"], info["dataset2"]) == (f"Cluster-{c}", "Remaining",
                                                                                      "test", "test")
        assert info["sample_idx1"] == list(np.flatnonzero(labels == c))
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(60))
    np.testing.assert_array_equal(value["cluster_pred_func"](value["cluster_X"]), labels)
    from quorvel.utils.helper import NumpyEncoder

    assert json.dumps(value["cluster_pred_func"], cls=NumpyEncoder) == '"<function cluster_pred_func>"'
    table = result.table
    assert list(table.columns) == [metric, "Size", "abs_residual"] and sorted(table.index) == [0, 1, 2, 3]
    assert all(table[c].dtype == float for c in table.columns)
    residuals = table["abs_residual"].to_numpy()
    finite = residuals[~np.isnan(residuals)]
    assert list(finite) == sorted(finite, reverse=True) and np.isnan(residuals[len(finite):]).all()
    importance = np.asarray(value["feature_importance"])
    assert importance.shape == (3,) and importance.sum() == pytest.approx(1)
    assert list(result.options) == ["cluster_residual", "cluster_performance", "feature_importance"]
    assert result.options["feature_importance"]["title"]["text"] == "Feature Importance for RF abs_residual Model"


def test_scores_and_responses_follow_the_rows(regression):
    ds, model = regression
    result = ResidualClusterTest(ds, model).run(n_clusters=3, response_type="sq_residual", **SMALL)
    X, y, _ = ds.get_X_y_data(dataset="test")
    y = np.ravel(y)
    labels = np.asarray(result.value["cluster_labels"])
    for c, record in result.value["clusters"].items():
        rows = labels == c
        if rows.any():
            assert record["score"] == pytest.approx(mean_squared_error(y[rows], model.predict(X[rows])))
            assert record["residual"] == pytest.approx(np.mean((y[rows] - model.predict(X[rows])) ** 2))


def test_empty_clusters_keep_their_rows(make_rows, fit_model):
    ds = make_rows(52, test_rows=12)  # 12 rows: the trajectory clusterer forms 2 clusters
    with pytest.warns(UserWarning, match="^Reducing n_clusters from 5 to 2 due to sample size"):
        result = ResidualClusterTest(ds, fit_model(ds)).run(n_clusters=5, **SMALL)
    assert sorted(result.table.index) == [0, 1, 2, 3, 4]
    empty = [c for c, r in result.value["clusters"].items() if r["size"] == 0]
    assert len(empty) == 3 and set(result.table.index[-3:]) == set(empty)  # NaN responses last
    assert all(np.isnan(result.value["clusters"][c]["score"]) for c in empty)


def test_the_rf_sample_is_private_and_reproducible(regression):
    ds, model = regression
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    runs = [ResidualClusterTest(ds, model).run(n_clusters=3, cluster_method="rf", sample_size=20, **SMALL)
            for _ in range(2)]
    np.testing.assert_array_equal(np.random.get_state()[1], state)  # the caller's stream is untouched
    np.testing.assert_array_equal(runs[0].value["cluster_labels"], runs[1].value["cluster_labels"])
    new_rows = np.random.default_rng(5).normal(size=(7, 3))
    assert runs[0].value["cluster_pred_func"](new_rows).shape == (7,)


def test_the_rf_forest_on_every_core_clusters_as_on_one(regression):
    import joblib
    ds, model = regression
    every = ResidualClusterTest(ds, model).run(n_clusters=3, cluster_method="rf", sample_size=30, **SMALL).value
    with joblib.parallel_config(n_jobs=1):
        one = ResidualClusterTest(ds, model).run(n_clusters=3, cluster_method="rf", sample_size=30, **SMALL).value
    np.testing.assert_array_equal(every["cluster_labels"], one["cluster_labels"])
    np.testing.assert_array_equal(every["feature_importance"], one["feature_importance"])
    new_rows = np.random.default_rng(6).normal(size=(9, 3))
    np.testing.assert_array_equal(every["cluster_pred_func"](new_rows), one["cluster_pred_func"](new_rows))


@pytest.mark.parametrize("sample_size, trees, depth, method", [
    (25, 3, 2, "pam"),        # few distinct distances: ties between medoids
    (None, 8, 3, "alternate"),
    (40, 20, 5, "pam"),
])
def test_rf_labels_equal_kmedoids_over_the_full_distance_matrix(regression, sample_size, trees, depth, method):
    from sklearn_extra.cluster import KMedoids
    ds, model = regression
    value = ResidualClusterTest(ds, model).run(n_clusters=4, cluster_method="rf", sample_size=sample_size,
                                               kmedoids_method=method, n_estimators=trees, max_depth=depth).value
    X, y = value["cluster_X"], np.ravel(value["cluster_y"])
    response = np.abs(y - np.ravel(model.predict(X)))
    forest = RandomForestRegressor(n_estimators=trees, max_depth=depth, random_state=0).fit(X, response)
    n = len(X)
    subidx = np.arange(n) if sample_size is None else np.random.RandomState(0).choice(n, sample_size, replace=False)
    leaves = forest.apply(X)
    full = pairwise_distances(leaves, leaves[subidx], metric="hamming")
    kmedoids = KMedoids(n_clusters=4, method=method, metric="precomputed", random_state=0).fit(full[subidx])
    np.testing.assert_array_equal(value["cluster_labels"], kmedoids.predict(full))
    new_rows = np.random.default_rng(2).normal(size=(11, 3))
    new_full = pairwise_distances(forest.apply(new_rows), leaves[subidx], metric="hamming")
    np.testing.assert_array_equal(value["cluster_pred_func"](new_rows), kmedoids.predict(new_full))


def test_pi_width_clusters_half_the_test_rows(regression):
    ds, model = regression
    result = ResidualClusterTest(ds, model).run(n_clusters=3, response_type="pi_width", **SMALL)
    assert len(result.value["cluster_X"]) == 30
    positions = sorted(p for r in result.value["clusters"].values() for p in r["data_info"]["sample_idx1"])
    assert len(positions) == 30 and set(positions) <= set(range(60))


def test_perturbed_responses_ignore_the_seed(regression):
    ds, model = regression
    runs = [ResidualClusterTest(ds, model).run(n_clusters=3, response_type="abs_residual_perturb", n_repeats=3,
                                               random_state=seed, **SMALL) for seed in (0, 1)]
    # the size-weighted cluster means give the mean response over all rows
    means = [np.nansum(r.table["abs_residual_perturb"] * r.table["Size"]) / 60 for r in runs]
    assert means[0] == pytest.approx(means[1], rel=1e-12)


@pytest.mark.parametrize("kwargs, text", [
    ({"response_type": "residual"}, "response_type='residual'"),
    ({"cluster_method": "kmeans"}, "cluster_method='kmeans'"),
    ({"metric": "RMSE"}, "Invalid metric name encountered."),
])
def test_refusals(regression, kwargs, text):
    ds, model = regression
    with pytest.raises(ValueError, match=__import__("re").escape(text)):
        ResidualClusterTest(ds, model).run(**kwargs, **SMALL)


@pytest.mark.parametrize("n, m, trees", [(40, 40, 1), (50, 1, 7), (64, 13, 30)])
def test_leaf_distances_equal_the_library_hamming(n, m, trees):
    rng = np.random.default_rng(trees)
    X = rng.normal(size=(n, 3))
    forest = RandomForestRegressor(n_estimators=trees, max_depth=4, random_state=0).fit(X, rng.normal(size=n))
    subidx = None if m == n else rng.choice(n, m, replace=False)
    leaves = forest.apply(X)
    reference = pairwise_distances(leaves, leaves if subidx is None else leaves[subidx], metric="hamming")
    np.testing.assert_array_equal(ResidualClusterTest.get_pairwise_distances(forest, X, subidx), reference)
