"""The mixture of boosted-tree experts: clustering, gates, blending and the public estimators."""
import dill
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.dummy import DummyClassifier

from quorvel.models.moe.api import QvMoEClassifier, QvMoERegressor
from quorvel.models.moe.base import MoE
from quorvel.models.wrappers.builtin.lightgbm import QvLGBMClassifier
from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor

SMALL = dict(n_estimators=5, max_depth=2, n_jobs=1)


def data(n=120, seed=0, classify=False):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.1 * rng.normal(size=n)
    if classify:
        y = (y > 0).astype(int)
    return X, y


def test_defaults():
    model = QvMoERegressor()
    assert model.name == "QvMoERegressor" and model.expert == "xgboost"
    assert isinstance(model.estimator, QvXGBRegressor) and not hasattr(model.estimator.estimator, "_Booster")
    assert (model.n_clusters, model.cluster_method, model.calibration, model.cv, model.n_jobs) == (10, "kmeans", True,
                                                                                                  3, -1)
    assert (model.feature_names, model.cluster_features, model.gating_features) == (None, None, None)
    assert (model.ltc_baseline_n_estimators, model.ltc_baseline_max_depth, model.ltc_n_estimators,
            model.ltc_max_depth) == (300, 2, 100, 5)
    lgbm = QvMoEClassifier(expert="lightgbm", max_depth=3)
    assert isinstance(lgbm.estimator, QvLGBMClassifier) and lgbm.estimator.estimator.max_depth == 3
    assert not hasattr(lgbm, "max_depth")
    with pytest.raises(ValueError, match="expert 'XGBoost'"):
        QvMoERegressor(expert="XGBoost")


def test_kmeans_fit_columns_and_blend():
    X, y = data()
    model = QvMoERegressor(n_clusters=3, feature_names=["a", "b", "c"], cluster_features=["b"], calibration=False,
                           **SMALL).fit(X, y)
    assert model.feature_names_ == ["a", "b", "c"] and model.cluster_features_index_ == [1]
    assert model.gating_features_index_ == [0, 1, 2] and model.n_cluster_features_ == 1
    assert model.centroids_.shape == (3, 1) and list(model.estimators_) == ["0", "1", "2"]
    np.testing.assert_allclose(model.centroids_, model.scaler_.inverse_transform(model.centroids_scaled_))
    # the blend: sum of gate probability x expert prediction over the sum of probabilities
    pr = np.column_stack([model.pr_estimators_[k].predict_proba(X)[:, -1] for k in model.estimators_])
    f = np.column_stack([model.estimators_[k].predict(X) for k in model.estimators_])
    np.testing.assert_allclose(model.predict(X), (pr * f).sum(1) / pr.sum(1), rtol=1e-6)
    weight, names = model.get_pr_weight(X[:1])
    assert names.tolist() == ["0", "1", "2"] and weight.shape == (3, 1)
    np.testing.assert_allclose(weight.ravel(), pr[0] / pr[0].sum())
    with pytest.raises(ValueError):
        model.get_pr_weight(X[:2])
    assert model.predict(X).dtype == np.float64


def test_given_centroids_and_their_errors():
    X, y = data()
    model = QvMoERegressor(n_clusters=3, centroids=np.array([-5.0, -5, 0, 0, 50, 50]), cluster_method="ltc",
                           cluster_features=["X0", "X1"], calibration=False, **SMALL).fit(X, y)
    assert model.centroids_.shape == (3, 2)
    # every standardised row lies nearest the middle centroid: one expert, keyed "1"
    assert list(model.estimators_) == ["1"] and isinstance(model.pr_estimators_["1"], DummyClassifier)
    with pytest.raises(ValueError, match="The shape of centroids does not match with n_clusters"):
        QvMoERegressor(n_clusters=3, centroids=np.zeros(5), cluster_features=["X0", "X1"], **SMALL).fit(X, y)
    with pytest.raises(ValueError):
        QvMoERegressor(cluster_features=["nope"], **SMALL).fit(X, y)
    with pytest.raises(ValueError, match="cluster_method 'spectral'"):
        QvMoERegressor(cluster_method="spectral", **SMALL).fit(X, y)


def test_single_cluster_uses_a_constant_gate():
    X, y = data(n=40)
    model = QvMoERegressor(n_clusters=1, calibration=False, **SMALL).fit(X, y)
    gate = model.pr_estimators_["0"]
    assert isinstance(gate, DummyClassifier)
    np.testing.assert_allclose(model.predict(X), model.estimators_["0"].predict(X))
    assert model.get_pr_weight(X[:1])[0].tolist() == [[1.0]]


def test_small_ltc_fit():
    X, y = data(n=60)
    model = QvMoERegressor(n_clusters=2, cluster_method="ltc", ltc_baseline_n_estimators=5, ltc_n_estimators=5,
                           ltc_max_depth=2, calibration=False, **SMALL).fit(X, y)
    assert not hasattr(model, "centroids_") and set(model.estimators_) <= {"0", "1"}
    assert len(model.cluster_labels_) == 60 and model.predict(X).shape == (60,)


def test_ltc_labels_are_the_trajectory_clusters_of_the_baseline_error():
    # The mixture runs the same clustering the test suite's class binds: on the
    # baseline booster's absolute error, with the documented fixed settings.
    from quorvel.testsuite.utils.ltc import LearningTrajectoryCluster

    X, y = data(n=60, seed=3)
    w = np.linspace(0.5, 1.5, 60)
    model = QvMoERegressor(n_clusters=3, cluster_method="ltc", ltc_baseline_n_estimators=6, ltc_baseline_max_depth=2,
                           ltc_n_estimators=7, ltc_max_depth=2, calibration=False, **SMALL).fit(X, y, sample_weight=w)
    baseline = QvXGBRegressor(max_depth=2, n_estimators=6, random_state=0).fit(X, y, sample_weight=w)
    error = np.abs(np.ravel(baseline.predict(X)) - y)
    ltc = LearningTrajectoryCluster(n_clusters=3, n_estimators=7, max_depth=2, random_state=0).fit(
        X, error, sample_weight=w)
    np.testing.assert_array_equal(model.cluster_labels_, ltc.predict(X))
    assert len(set(model.cluster_labels_)) > 1


def test_twelve_cluster_keys_in_label_order():
    X, y = data(n=240)
    model = QvMoERegressor(n_clusters=12, calibration=False, **SMALL).fit(X, y)
    assert list(model.estimators_) == [str(k) for k in range(12)] == list(model.pr_estimators_)


def test_calibrated_gates_fall_back_on_tiny_clusters():
    X, y = data(n=60)
    X[0] = 40.0  # a cluster of one row
    model = QvMoERegressor(n_clusters=3, **SMALL).fit(X, y)
    kinds = {type(g).__name__ for g in model.pr_estimators_.values()}
    assert kinds == {"CalibratedClassifierCV", "QvXGBClassifier"}


def test_unclaimed_rows_take_equal_weights():
    class Zero:
        def predict_proba(self, X):
            return np.column_stack([np.ones(len(X)), np.zeros(len(X))])

    class Const:
        def __init__(self, c):
            self.c = c

        def predict(self, X):
            return np.full(len(X), self.c)

    model = QvMoERegressor()
    model.gating_features_index_ = [0]
    model.unique_labels_ = np.array([0, 1])
    model.pr_estimators_ = {"0": Zero(), "1": Zero()}
    model.estimators_ = {"0": Const(1.0), "1": Const(3.0)}
    np.testing.assert_allclose(model.get_raw_output(np.zeros((2, 1))), [2.0, 2.0])
    assert model.get_pr_weight(np.zeros((1, 1)))[0].tolist() == [[0.0], [0.0]]


def test_classifier_blends_log_odds():
    X, y = data(classify=True)
    model = QvMoEClassifier(n_clusters=2, calibration=False, **SMALL).fit(X, np.where(y == 1, "yes", "no"))
    proba = model.predict_proba(X)
    d = model._decision_function(X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-d)))
    assert set(model.predict(X)) <= {"yes", "no"} and np.abs(d).max() < 16.2


def test_parameter_protocol_and_clone():
    model = QvMoERegressor(name="m", n_clusters=4, cluster_method="ltc", gating_features=["X0"], ltc_max_depth=3,
                           **SMALL)
    params = model.get_params()
    assert list(params)[:14] == ["name", "n_clusters", "centroids", "calibration", "cv", "expert", "feature_names",
                                 "cluster_features", "cluster_method", "gating_features",
                                 "ltc_baseline_n_estimators", "ltc_baseline_max_depth", "ltc_n_estimators",
                                 "ltc_max_depth"]
    assert params["max_depth"] == 2 and params == model.get_params(deep=False)
    copy = clone(model)
    assert (copy.name, copy.n_clusters, copy.cluster_method, copy.gating_features, copy.ltc_max_depth) == (
        "m", 4, "ltc", ["X0"], 3)
    assert copy.estimator.estimator.n_estimators == 5
    model.set_params(n_clusters=5, max_depth=4, cluster_method="kmeans")
    assert (model.n_clusters, model.cluster_method, model.estimator.estimator.max_depth) == (5, "kmeans", 4)
    engine = MoE(estimator=QvXGBRegressor())
    assert engine.get_params()["name"] is None and engine.get_params()["expert"] is None


def test_fit_keywords_reach_only_the_experts(monkeypatch):
    seen = []
    original = QvXGBRegressor.fit

    def recording(self, X, y, sample_weight=None, **kwargs):
        seen.append(kwargs)
        return original(self, X, y, sample_weight=sample_weight)

    monkeypatch.setattr(QvXGBRegressor, "fit", recording)
    X, y = data(n=40)
    QvMoERegressor(n_clusters=2, calibration=False, **SMALL).fit(X, y, marker=1)
    assert seen == [{"marker": 1}, {"marker": 1}]


def test_refit_drops_the_old_clusters_and_round_trips():
    X, y = data()
    model = QvMoERegressor(n_clusters=3, calibration=False, **SMALL).fit(X, y)
    model.set_params(n_clusters=2)
    model.fit(X, y)
    assert list(model.estimators_) == ["0", "1"] and model.centroids_.shape[0] == 2
    back = dill.loads(dill.dumps(model))
    np.testing.assert_allclose(back.predict(X), model.predict(X))
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError):
        QvMoERegressor().predict(X)
    with pytest.raises(ValueError):
        QvMoERegressor().predict(np.array([[np.nan, 1, 2]]))
