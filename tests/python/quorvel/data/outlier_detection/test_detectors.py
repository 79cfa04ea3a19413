"""The three outlier detectors' shared run, their own scoring, and the facade."""
import dill
import numpy as np
import pandas as pd
import pytest

import quorvel.data.outlier_detection.isolation_forest as iforest_module
import quorvel.models.wrappers.builtin.xgboost as xgb_wrappers
from quorvel.data.outlier_detection.base import OutlierDetection
from quorvel.data.outlier_detection.cblof import ODCBLOF
from quorvel.data.outlier_detection.isolation_forest import ODIsolationForest
from quorvel.data.outlier_detection.pca import ODPCA


def make_ds(DS, frame, n_train=None, target=None):
    d = DS()
    d.load_dataframe(frame)
    d.set_target(target)   # None: every column is a feature
    if n_train is not None:
        d.set_train_idx(np.arange(n_train))
        d.set_test_idx(np.arange(n_train, len(frame)))
    return d


@pytest.fixture
def ds(DS):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3)) * [1.0, 2.0, 0.5]
    frame = pd.DataFrame(x, columns=["p", "q", "r"]).assign(t=rng.normal(size=200))
    return make_ds(DS, frame, n_train=150, target="t")


@pytest.fixture(autouse=True)
def single_threaded_xgb(monkeypatch):
    """Boosted models fit on one thread; the class itself is left in place, so
    a model still pickles by reference."""
    cls = xgb_wrappers.QvXGBRegressor
    fit = cls.fit

    def one_thread_fit(self, *args, **kwargs):
        self.set_params(n_jobs=1)
        return fit(self, *args, **kwargs)
    monkeypatch.setattr(cls, "fit", one_thread_fit)


def title(options):
    component = options["title"]
    return (component[0] if isinstance(component, list) else component)["text"]


DETECTORS = {
    "isolation forest": (ODIsolationForest, {"n_estimators": 20}),
    "cblof": (ODCBLOF, {"n_clusters": 3}),
    "pca": (ODPCA, {}),
    "pca reconstruction": (ODPCA, {"method": "reconst_error", "cumulative_variance_threshold": 0.5}),
}


@pytest.fixture(params=DETECTORS.values(), ids=DETECTORS.keys())
def detector(request):
    cls, kwargs = request.param
    return lambda ds, **more: cls(dataset=ds).run(**{**kwargs, **more})


def test_the_common_run(ds, detector):
    result = detector(ds, dataset="test", threshold=0.9)
    X = ds.get_X_y_data("test")[0]
    scores = result.func(X)
    cut = np.quantile(scores, 0.9)
    out, rest = result.table["outliers"], result.table["non-outliers"]
    assert list(result.table) == ["outliers", "non-outliers"]
    assert out.index.tolist() == np.flatnonzero(scores > cut).tolist()
    assert sorted(out.index.tolist() + rest.index.tolist()) == list(range(50))
    assert np.array_equal(out.to_numpy(), X[scores > cut]) and list(out.columns) == ["p", "q", "r"]
    assert result.inputs["threshold"] == 0.9 and result.inputs["dataset"] == "test" and result.data == ds.name
    assert result.func.__name__ == "decision_function" and result.func(X[:1]).shape == (1,)
    assert result.model is None and result.value is None
    assert title(result.options) == "Score Distribution"


@pytest.mark.parametrize("cls, kwargs", DETECTORS.values(), ids=DETECTORS.keys())
def test_a_result_pickles_with_its_scoring_function(ds, cls, kwargs):
    result = cls(dataset=ds).run(**kwargs)
    X = ds.get_X_y_data("main")[0]
    copy = dill.loads(dill.dumps(result))
    assert np.array_equal(copy.func(X), result.func(X)) and copy.func.__name__ == "decision_function"
    assert copy.table["outliers"].equals(result.table["outliers"])


@pytest.mark.parametrize("threshold", [1.0, 0.0])
def test_the_extreme_levels(ds, detector, threshold):
    result = detector(ds, threshold=threshold)
    scores = result.func(ds.get_X_y_data("main")[0])
    out = result.table["outliers"]
    if threshold == 1.0:
        assert out.shape == (0, 3) and list(out.columns) == ["p", "q", "r"]
        assert len(result.table["non-outliers"]) == 200
    else:
        assert out.index.tolist() == np.flatnonzero(scores > scores.min()).tolist()


def test_ties_at_the_cut_are_not_outliers(DS, detector):
    rng = np.random.default_rng(3)
    x = np.vstack([np.tile([0.1, 0.2, 0.3], (70, 1)), rng.normal(size=(30, 3))])
    ds = make_ds(DS, pd.DataFrame(x, columns=["p", "q", "r"]))
    result = detector(ds, threshold=0.5)
    scores = result.func(x)
    assert len(set(scores[:70].round(12))) == 1 and np.quantile(scores, 0.5) == pytest.approx(scores[0])
    assert not set(result.table["outliers"].index) & set(range(70))


def test_a_level_of_0_99_flags_one_in_a_hundred(DS):
    x = np.random.default_rng(4).normal(size=(1000, 2))
    result = ODPCA(dataset=make_ds(DS, pd.DataFrame(x, columns=["p", "q"]))).run()
    assert len(result.table["outliers"]) == 10 and len(result.table["non-outliers"]) == 990


def test_the_keys_and_inputs():
    assert [(cls(dataset=None).key, list(cls.run.__signature__.parameters)[1:]) for cls in (
        ODIsolationForest, ODCBLOF, ODPCA)] == [
        ("data_outlier_isolationforest", ["dataset", "threshold", "n_estimators"]),
        ("data_outlier_cblof", ["dataset", "threshold", "method", "n_clusters", "cluster_threshold", "use_weights",
                                "random_state"]),
        ("data_outlier_pca", ["dataset", "threshold", "cumulative_variance_threshold", "method", "sparse_pca",
                              "alpha", "random_state"])]


def test_isolation_forest_scores(ds):
    result = ODIsolationForest(dataset=ds).run(n_estimators=30)
    X = ds.get_X_y_data("main")[0]
    scores = result.func(X)
    assert np.all(np.abs(scores) <= 0.5)
    assert np.array_equal(scores, -result.func.model.decision_function(result.func.transform(X)))


# ---- CBLOF ---------------------------------------------------------------

SIZES = [300, 250, 150, 120, 100, 40, 20, 10, 6, 4]


@pytest.fixture
def blobs(DS):
    rng = np.random.default_rng(6)
    centres = np.array([[40.0 * i, 40.0 * (i % 3)] for i in range(10)])
    x = np.vstack([c + rng.normal(size=(s, 2)) for c, s in zip(centres, SIZES)])
    return make_ds(DS, pd.DataFrame(x, columns=["p", "q"])), x


@pytest.mark.parametrize("use_weights", [False, True])
def test_cblof_on_ten_separated_blobs(blobs, use_weights):
    ds, x = blobs
    func = ODCBLOF(dataset=ds).run(use_weights=use_weights).func
    d = func.transform(x)
    labels = func.model.predict(d)
    sizes = func.cluster_sizes
    assert sorted(sizes.tolist(), reverse=True) == SIZES
    assert sorted(sizes[func.large_cluster_labels].tolist()) == [120, 150, 250, 300]
    assert sorted(sizes[func.small_cluster_labels].tolist()) == [4, 6, 10, 20, 40, 100]   # 0.1 exactly is small
    centres = func.cluster_centers
    own = np.linalg.norm(d - centres[labels], axis=1)
    nearest_large = np.min(np.linalg.norm(d[:, None, :] - centres[func.large_cluster_labels][None], axis=2), axis=1)
    want = np.where(np.isin(labels, func.large_cluster_labels), own, nearest_large)
    if use_weights:
        want = want * sizes[labels]
    np.testing.assert_allclose(func(x), want, rtol=1e-12)


def test_cblof_scores_a_row_of_an_empty_cluster_like_a_small_cluster_row():
    class Model:
        def predict(self, rows):
            return np.array([2, 0])

    centres = np.array([[0.0, 0.0], [3.0, 4.0], [9.0, 9.0]])
    func = ODCBLOF._wrapper_func(lambda data: np.asarray(data, dtype=float), Model(), np.array([1]), np.array([0]),
                                 centres, np.array([5, 1, 0]), True)
    assert func([[6.0, 8.0], [0.0, 1.0]]).tolist() == [10.0, 5.0]


@pytest.mark.parametrize("kwargs, fragment", [
    ({"cluster_threshold": 0.9}, "lower cluster_threshold or n_clusters"),
    ({"method": "KMeans"}, "pass 'kmeans' or 'gmm'"),
])
def test_cblof_refusals(ds, kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        ODCBLOF(dataset=ds).run(n_clusters=3, **kwargs)


def test_cblof_gmm_takes_the_mixture_means(blobs):
    ds, x = blobs
    func = ODCBLOF(dataset=ds).run(method="gmm").func
    assert np.array_equal(func.cluster_centers, func.model.means_)


# ---- PCA -----------------------------------------------------------------

def test_pca_takes_k_from_the_cumulative_variance(ds):
    X = ds.get_X_y_data("main")[0]
    func = ODPCA(dataset=ds).run(cumulative_variance_threshold=0.6).func
    scaled = (X - X.mean(0)) / X.std(0)
    eig = np.sort(np.linalg.eigvalsh(np.cov(scaled, rowvar=False)))[::-1]
    assert func.n_selected_components == int(np.argmax(np.cumsum(eig / eig.sum()) >= 0.6)) + 1
    assert ODPCA(dataset=ds).run(cumulative_variance_threshold=1.0).func.n_selected_components == 3
    assert ODPCA(dataset=ds).run(threshold=0.5).func.n_selected_components == 3   # the cut plays no part
    at_means = func(X.mean(0, keepdims=True))
    assert at_means[0] == pytest.approx(0.0, abs=1e-20)


def test_a_constant_column_gives_finite_reconstruction_scores(DS):
    rng = np.random.default_rng(8)
    frame = pd.DataFrame({"p": rng.normal(size=80), "q": rng.normal(size=80), "k": np.full(80, 2.0)})
    frame["r"] = frame["p"] + frame["q"]
    result = ODPCA(dataset=make_ds(DS, frame)).run(method="reconst_error")
    scores = result.func(frame.to_numpy())
    assert np.isfinite(scores).all() and len(result.table["outliers"]) == 1


@pytest.mark.parametrize("kwargs, fragment", [
    ({"cumulative_variance_threshold": 1.5}, "pass a level of at most 1"),
    ({"method": "Mahalanobis"}, "pass 'mahalanobis' or 'reconst_error'"),
])
def test_pca_refusals(ds, kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        ODPCA(dataset=ds).run(**kwargs)


def test_an_unknown_split_is_named(ds):
    with pytest.raises(ValueError, match="^nope not found. .*dataset is 'nope'"):
        ODPCA(dataset=ds).run(dataset="nope")


# ---- the facade and the data set's forwarders ---------------------------

def test_the_facade(ds, monkeypatch):
    facade = OutlierDetection(dataset=ds)
    first = facade.detect_outlier_pca()
    assert first.inputs == {"dataset": "main", "threshold": 0.99, "cumulative_variance_threshold": 0.9,
                            "method": "mahalanobis", "sparse_pca": False, "alpha": 1.0, "random_state": 0}
    second = facade.detect_outlier_pca()
    assert first.func is not second.func and first.func.model is not second.func.model
    built = []
    monkeypatch.setattr(iforest_module, "ODIsolationForest", lambda **kw: built.append(kw))
    with pytest.raises(TypeError):
        facade.detect_outlier_isolation_forest(n_estimator=5)
    assert built == []


def test_the_data_set_reaches_the_detectors(store):
    from quorvel import DataSet
    ds = DataSet("od")
    x = np.random.default_rng(9).normal(size=(120, 2))
    ds.load_dataframe(pd.DataFrame(x, columns=["p", "q"]))
    for call, key in [(ds.detect_outlier_pca, "data_outlier_pca"),
                      (lambda **kw: ds.detect_outlier_isolation_forest(n_estimators=10, **kw),
                       "data_outlier_isolationforest"),
                      (lambda **kw: ds.detect_outlier_cblof(n_clusters=3, **kw), "data_outlier_cblof")]:
        result = call(threshold=0.9)
        assert result.key == key and len(result.table["outliers"]) == 12
