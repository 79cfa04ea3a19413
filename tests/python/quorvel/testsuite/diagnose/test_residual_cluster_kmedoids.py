"""The residual clustering's own k-medoids against scikit-learn-extra's
KMedoids (kept in the test environment, built from source, for this
comparison): the same medoids and labels for the same precomputed matrix,
method and seed, over continuous, integer, duplicated, leaf-distance and
lopsided matrices, one medoid and a medoid per row; the "rf" clustering
with scikit-learn-extra unimportable; the refusals."""
import re
import sys
import warnings

import numpy as np
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import pairwise_distances

from quorvel.testsuite.diagnose.residual_cluster import ResidualClusterTest, _kmedoids

KMedoids = pytest.importorskip("sklearn_extra.cluster").KMedoids

SMALL = {"n_estimators": 8, "max_depth": 3}


def euclidean(m, seed):
    return pairwise_distances(np.random.default_rng(seed).normal(size=(m, 2)))


def integer(m, seed):  # few distinct values: ties in the sums, the swaps and the labels
    return np.floor(euclidean(m, seed) * 1.5)


def duplicated(m, seed):  # every point three times: twin medoids and empty clusters
    points = np.repeat(np.random.default_rng(seed).normal(size=(m // 3 + 1, 2)), 3, axis=0)[:m]
    return np.round(pairwise_distances(points), 1)


def leaf_hamming(m, seed):  # the clustering's own distances: shares of 7 trees
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(m, 3))
    forest = RandomForestRegressor(n_estimators=7, max_depth=3, random_state=seed).fit(X, rng.normal(size=m))
    leaves = forest.apply(X)
    return pairwise_distances(leaves, metric="hamming")


def lopsided(m, seed):  # not symmetric: each row scaled by its own factor
    return euclidean(m, seed) * np.random.default_rng(seed + 100).uniform(1, 2, size=(m, 1))


def reference(D, k, method, seed):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # its empty-cluster and single-medoid notes
        fitted = KMedoids(n_clusters=k, method=method, metric="precomputed", random_state=seed).fit(D)
    return fitted.medoid_indices_, fitted.labels_


@pytest.mark.parametrize("method", ["alternate", "pam"])
@pytest.mark.parametrize("matrix, m, k", [
    (euclidean, 60, 4), (euclidean, 150, 9), (integer, 80, 5), (integer, 40, 12), (duplicated, 45, 6),
    (duplicated, 30, 10), (leaf_hamming, 90, 4), (leaf_hamming, 200, 10), (lopsided, 50, 3),
    (euclidean, 25, 1), (integer, 30, 1), (integer, 12, 12), (duplicated, 9, 9),
])
@pytest.mark.parametrize("seed", [0, 1, 7])
def test_medoids_and_labels_equal_kmedoids(matrix, m, k, method, seed):
    D = matrix(m, seed)
    medoids, labels = _kmedoids(D, k, method)
    expected_medoids, expected_labels = reference(D, k, method, seed)
    assert medoids.dtype == labels.dtype == np.int64
    np.testing.assert_array_equal(medoids, expected_medoids)
    np.testing.assert_array_equal(labels, expected_labels)


@pytest.mark.parametrize("matrix, m, k, method, seed", [(lopsided, 50, 3, "alternate", 7), (euclidean, 60, 4, "pam", 0)])
def test_a_fit_that_never_settles_warns_as_kmedoids_does(matrix, m, k, method, seed):
    from sklearn.exceptions import ConvergenceWarning

    D = matrix(m, seed)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        KMedoids(n_clusters=k, method=method, metric="precomputed", random_state=seed).fit(D)
    settles = not any(issubclass(w.category, ConvergenceWarning) for w in seen)
    with warnings.catch_warnings(record=True) as ours:
        warnings.simplefilter("always")
        _kmedoids(D, k, method)
    texts = [str(w.message) for w in ours if issubclass(w.category, ConvergenceWarning)]
    assert texts == ([] if settles else [
        "The k-medoids clustering stopped at its limit of 300 iterations while its medoids still moved; the "
        "clusters are those of the last iteration."])
    assert settles == (matrix is euclidean)


def test_the_matrix_is_read_as_float64_and_left_alone():
    D = integer(40, 3).astype(np.int32)
    before = D.copy()
    medoids, labels = _kmedoids(D, 4, "alternate")
    np.testing.assert_array_equal(D, before)
    expected_medoids, expected_labels = reference(D, 4, "alternate", 0)
    np.testing.assert_array_equal(medoids, expected_medoids)
    np.testing.assert_array_equal(labels, expected_labels)


@pytest.fixture
def regression(make_rows, fit_model):
    ds = make_rows(120, test_rows=60)
    return ds, fit_model(ds, name="lr")


@pytest.mark.parametrize("sample_size, method", [(None, "pam"), (24, "alternate"), (40, "pam")])
def test_rf_clustering_needs_no_scikit_learn_extra(regression, monkeypatch, sample_size, method):
    ds, model = regression
    X, y, _ = ds.get_X_y_data(dataset="test")
    response = np.abs(np.ravel(y) - np.ravel(model.predict(X)))
    forest = RandomForestRegressor(random_state=0, **SMALL).fit(X, response)
    n = len(X)
    subidx = np.arange(n) if sample_size is None else np.random.RandomState(0).choice(n, sample_size, replace=False)
    leaves = forest.apply(X)
    full = pairwise_distances(leaves, leaves[subidx], metric="hamming")
    kmedoids = KMedoids(n_clusters=4, method=method, metric="precomputed", random_state=0).fit(full[subidx])
    expected = kmedoids.predict(full)
    for name in [m for m in sys.modules if m == "sklearn_extra" or m.startswith("sklearn_extra.")]:
        monkeypatch.setitem(sys.modules, name, None)  # an import of it now fails
    value = ResidualClusterTest(ds, model).run(n_clusters=4, cluster_method="rf", sample_size=sample_size,
                                               kmedoids_method=method, **SMALL).value
    np.testing.assert_array_equal(value["cluster_labels"], expected)


@pytest.mark.parametrize("kwargs, text", [
    ({"kmedoids_method": "medoids"},
     "kmedoids_method='medoids' is not a k-medoids method; use \"pam\" or \"alternate\"."),
    ({"kmedoids_method": None}, "kmedoids_method=None is not a k-medoids method"),
    ({"n_clusters": 21, "sample_size": 20},
     "n_clusters=21 is not a number of k-medoids clusters for 20 rows; use an integer from 1 to 20 "
     "(or a larger sample_size: the sample holds 20 of the 60 rows)."),
    ({"n_clusters": 61, "sample_size": None},
     "n_clusters=61 is not a number of k-medoids clusters for 60 rows; use an integer from 1 to 60."),
    ({"n_clusters": 0}, "n_clusters=0 is not a number of k-medoids clusters"),
    ({"n_clusters": 2.5}, "n_clusters=2.5 is not a number of k-medoids clusters"),
    ({"n_clusters": True}, "n_clusters=True is not a number of k-medoids clusters"),
    ({"n_clusters": 2**70}, f"n_clusters={2**70} is not a number of k-medoids clusters"),
    ({"n_clusters": -2**70}, f"n_clusters={-2**70} is not a number of k-medoids clusters"),
])
def test_rf_refusals_come_before_the_forest(regression, monkeypatch, kwargs, text):
    ds, model = regression
    grown = []
    monkeypatch.setattr(RandomForestRegressor, "fit", lambda self, *a, **k: grown.append(self))
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        ResidualClusterTest(ds, model).run(cluster_method="rf", **{**SMALL, **kwargs})
    assert grown == []


@pytest.mark.parametrize("args, text", [
    ((np.zeros((3, 4)), 2, "pam"), "The k-medoids distances must be a square m x m matrix, not one of shape (3, 4)"),
    ((np.zeros(5), 1, "pam"), "The k-medoids distances must be a square m x m matrix, not one of shape (5,)"),
    ((np.zeros((3, 3)), 4, "pam"), "n_clusters=4 is not a number of k-medoids clusters for 3 rows"),
    ((np.zeros((3, 3)), 2, "kmeans"), "method='kmeans' is not a k-medoids method"),
    ((np.array([[0.0, np.nan], [1.0, 0.0]]), 1, "alternate"), "the distance at row 0, column 1 is not finite"),
])
def test_kmedoids_refusals(args, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        _kmedoids(*args)
