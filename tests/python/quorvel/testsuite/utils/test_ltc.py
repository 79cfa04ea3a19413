"""The learning-trajectory clusterer: the cluster-count rule and its
warning, stage weights, the PCA space shared by fit and predict, the
classification trajectories and the errors."""
import warnings

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor

from quorvel.testsuite.utils.ltc import LearningTrajectoryCluster


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, X[:, 0] * 2 + np.abs(X[:, 1]) + 0.1 * rng.normal(size=n)


def fit_recording(ltc, X, y, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ltc.fit(X, y, **kw)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("n, asked, clusters", [(10, 3, 3), (11, 3, 2), (12, 3, 2), (15, 3, 3), (25, 8, 5), (30, 1, 1)])
def test_the_cluster_count_follows_the_sample_size(n, asked, clusters):
    X, y = rows(n)
    ltc = LearningTrajectoryCluster(n_clusters=asked, n_estimators=5, max_depth=2)
    messages = fit_recording(ltc, X, y)
    reduced = [f"Reducing n_clusters from {asked} to {clusters} due to sample size."]
    assert messages == (reduced if clusters != asked else [])
    assert ltc.n_clusters == clusters and ltc.kmeans_.n_clusters == clusters
    assert set(ltc.predict(X)) <= set(range(clusters))


def test_a_larger_refit_starts_from_the_count_asked_for():
    ltc = LearningTrajectoryCluster(n_clusters=3, n_estimators=5, max_depth=2)
    fit_recording(ltc, *rows(11))
    assert ltc.n_clusters == 2
    assert fit_recording(ltc, *rows(40)) == [] and ltc.n_clusters == 3
    ltc.n_clusters = 4  # set anew: taken as asked
    fit_recording(ltc, *rows(40))
    assert ltc.n_clusters == 4


def test_fit_matches_the_booster_and_predict_assigns_the_nearest_centre():
    X, y = rows(60)
    w = np.linspace(1, 2, 60)
    ltc = LearningTrajectoryCluster(n_clusters=4, n_estimators=12, max_depth=2, random_state=3)
    assert ltc.fit(X, y, sample_weight=w) is ltc
    booster = GradientBoostingRegressor(n_estimators=12, learning_rate=0.05, max_depth=2, random_state=3)
    booster.fit(X, y, sample_weight=w)
    np.testing.assert_allclose(ltc.feature_importances_, booster.feature_importances_)
    raw = np.vstack(list(booster.staged_predict(X))).T
    weights = np.linspace(1, 2, 12) / (np.linalg.norm(np.linspace(1, 2, 12)) + 1e-12)
    np.testing.assert_allclose(ltc.trajectories_, raw * weights)
    assert ltc.pca_ is None
    centres = ltc.kmeans_.cluster_centers_
    nearest = np.argmin(((ltc.trajectories_[:, None, :] - centres[None]) ** 2).sum(-1), axis=1)
    np.testing.assert_array_equal(ltc.predict(X), nearest)


@pytest.mark.parametrize("weighting, expected", [
    ("linear", np.linspace(1, 2, 5)),
    ("quadratic", np.linspace(1, 2, 5) ** 2),
    (lambda t: t + 1.0, np.arange(1.0, 6.0)),
    (None, np.ones(5)),
    ("Linear", np.ones(5)),
    ("unknown", np.ones(5)),
])
def test_stage_weights_have_unit_length(weighting, expected):
    ltc = LearningTrajectoryCluster(traj_weighting=weighting)
    np.testing.assert_allclose(ltc._weights(5), expected / (np.linalg.norm(expected) + 1e-12))
    assert LearningTrajectoryCluster()._weights(1)[0] == pytest.approx(1 / (1 + 1e-12))


def test_prediction_with_pca_uses_the_fitted_space():
    X, y = rows(50)
    ltc = LearningTrajectoryCluster(n_clusters=3, n_estimators=10, max_depth=2, traj_pca=2).fit(X, y)
    assert ltc.trajectories_.shape == (50, 2) and ltc.pca_ is not None
    np.testing.assert_array_equal(ltc.predict(X), ltc.kmeans_.predict(ltc.trajectories_))
    wide = LearningTrajectoryCluster(n_clusters=3, n_estimators=10, max_depth=2, traj_pca=10).fit(X, y)
    assert wide.pca_ is None and wide.trajectories_.shape == (50, 10)


@pytest.mark.parametrize("classes", [2, 3])
def test_classification_trajectories_are_decision_scores(classes):
    X, _ = rows(60)
    y = np.digitize(X[:, 0], np.quantile(X[:, 0], np.linspace(0, 1, classes + 1)[1:-1]))
    # two clusters: six depth-2 stages give the middle of three classes only
    # two distinct trajectories, and k-means would warn that a third finds no rows
    ltc = LearningTrajectoryCluster(n_clusters=2, n_estimators=6, max_depth=2, task="Classification").fit(X, y)
    scores = np.asarray(list(ltc.model_.staged_decision_function(X)))
    # binary: one score column per stage; three classes: the second class's
    expected = scores.T if scores.ndim == 2 else scores[:, :, 1 if classes > 2 else 0].T
    np.testing.assert_allclose(ltc._extract_trajectories(X), expected)
    assert ltc.predict(X).shape == (60,)


def test_errors_leave_the_instance_unchanged():
    X, y = rows(20)
    ltc = LearningTrajectoryCluster(task="regression")
    with pytest.raises(ValueError, match="^Invalid task regression"):
        ltc.fit(X, y)
    with pytest.raises(ValueError, match=r"^Call fit\(\) before predict\(\)\.$"):
        ltc.predict(X)
    assert ltc.model_ is None and ltc.kmeans_ is None and ltc.n_clusters == 3
    fitted = LearningTrajectoryCluster(n_clusters=2, n_estimators=4, max_depth=2).fit(X, y)
    model = fitted.model_
    with pytest.raises(ValueError):
        fitted.fit(X, y[:5])  # the booster refuses: the previous fit stays whole
    assert fitted.model_ is model and fitted.predict(X).shape == (20,)
