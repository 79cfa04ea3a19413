"""The mutual-information scorer: node gains of a stump checked by hand,
the native path sums against the decision-path product per tree, the
per-feature sums, seeds and the target conversions."""
import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.tree import DecisionTreeRegressor

from quorvel.testsuite.utils.amif.rf_mi import (RFMIClassifier, RFMIRegressor, _accumulate_feature_gains,
                                                  _node_gains)


def test_gains_of_a_stump_and_their_feature_sums():
    X = np.array([[0.0, 5.0], [0.0, 5.0], [1.0, 5.0], [1.0, 5.0]])
    y = np.array([0.0, 0.0, 2.0, 4.0])
    stump = DecisionTreeRegressor(max_depth=1).fit(X, y)
    gain, feature = _node_gains(stump)
    # Root: 4 rows of variance 2.75; children: (0, 0) of variance 0, (2, 4) of variance 1.
    np.testing.assert_allclose(gain, [4 * 2.75 - 2 * 0.0 - 2 * 1.0, 0.0, 0.0])
    assert np.shares_memory(feature, stump.tree_.feature)  # the tree's own array, not a copy
    np.testing.assert_allclose(_accumulate_feature_gains(gain, feature, 3), [9.0, 0.0, 0.0])
    leaf_only = DecisionTreeRegressor().fit(X[:2], y[:2])  # constant target: no split
    g, f = _node_gains(leaf_only)
    np.testing.assert_array_equal(g, [0.0])
    np.testing.assert_array_equal(_accumulate_feature_gains(g, f, 2), [0.0, 0.0])


def reference_scores(scorer, X, y, classifier):
    """The decision-path product per tree: each held-out row's path indicator times the gains."""
    splitter = (StratifiedKFold if classifier else KFold)(scorer.n_splits, shuffle=True,
                                                           random_state=scorer.random_state)
    forest_cls = RandomForestClassifier if classifier else RandomForestRegressor
    criterion = "entropy" if classifier else "squared_error"
    points, features = np.zeros(len(X)), np.zeros(X.shape[1])
    for train, hold in splitter.split(X, y):
        forest = forest_cls(n_estimators=scorer.n_estimators, max_depth=scorer.max_depth,
                            min_samples_leaf=scorer.min_samples_leaf, criterion=criterion,
                            random_state=scorer.random_state, n_jobs=1).fit(X[train], y[train])
        for est in forest.estimators_:
            gain, feat = _node_gains(est)
            points[hold] += est.decision_path(X[hold]) @ gain
            features += _accumulate_feature_gains(gain, feat, X.shape[1])
    return points / scorer.n_splits, features / scorer.n_splits


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(150, 4))
    X[:, 3] = 0.0  # a constant column no tree splits on
    return X, X[:, 0] * 2 + rng.normal(scale=0.3, size=150)


@pytest.mark.parametrize("classifier", [False, True])
def test_native_path_sums_equal_the_decision_path_product(table, classifier):
    X, y = table
    if classifier:
        y = (y > 0).astype(int)
    scorer = (RFMIClassifier if classifier else RFMIRegressor)(n_estimators=12, min_samples_leaf=5, n_splits=3,
                                                                random_state=4)
    points, features = scorer.fit_scores(X, y)
    ref_points, ref_features = reference_scores(scorer, X, y, classifier)
    np.testing.assert_allclose(points, ref_points, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(features, ref_features, rtol=1e-12, atol=1e-9)
    assert points.dtype == features.dtype == np.float64 and features[3] == 0.0
    assert points is scorer.point_scores_ and features is scorer.feature_importances_
    again = type(scorer)(n_estimators=12, min_samples_leaf=5, n_splits=3, random_state=4).fit_scores(X, y)
    np.testing.assert_array_equal(again[0], points)
    np.testing.assert_array_equal(again[1], features)


def test_defaults_and_the_refusals_that_reach_the_caller(table):
    X, y = table
    assert (RFMIClassifier().min_samples_leaf, RFMIRegressor().min_samples_leaf) == (20, 10)
    scorer = RFMIRegressor(n_estimators=3)
    assert (scorer.n_estimators, scorer.max_depth, scorer.n_splits, scorer.point_scores_) == (3, None, 5, None)
    with pytest.raises(ValueError):
        scorer.fit_scores(X[:5], np.array(["a", "b", "c", "d", "e"]))  # a text target fails its float conversion
    assert scorer.point_scores_ is None
    with pytest.raises(ValueError):
        RFMIRegressor(n_splits=5).fit_scores(X[:3], y[:3])  # fewer rows than folds
