"""ResilienceTest: the four rankings against independent references, the
cut per fraction, the scores and the layout its callers read."""
import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.metrics import mean_absolute_error, mean_squared_error
from sklearn.model_selection import train_test_split

from quorvel.testsuite.diagnose.resilience import ResilienceTest


@pytest.fixture
def regression(make_rows, fit_model):
    ds = make_rows(150, test_rows=90, weights=True)
    return ds, fit_model(ds)


def test_defaults_layout_and_weighted_scores(regression):
    ds, model = regression
    res = ResilienceTest(dataset=ds, model=model).run()
    X, y, w = ds.get_X_y_data("test")
    pred = model.predict(X)
    order = np.argsort(np.abs(y.ravel() - pred))[::-1]

    assert res.inputs == {"dataset": "test", "method": "worst-sample", "metric": None, "alphas": None,
                          "n_clusters": 10, "random_state": 0}
    assert list(res.value) == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
    assert res.table.columns.tolist() == ["MSE"] and res.table.index.tolist() == list(res.value)
    assert res.table.index.name is None
    for alpha, entry in res.value.items():
        info = entry["data_info"]
        k = int(90 * alpha)
        assert list(entry) == ["score", "data_info"]
        assert list(info) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
        assert (info["name1"], info["name2"], info["dataset1"], info["dataset2"]) == ("Non-resilient", "Remaining",
                                                                                     "test", "test")
        assert info["sample_idx1"] == order[:k].tolist() and info["sample_idx2"] == order[k:].tolist()
        rows = order[:k]
        assert entry["score"] == pytest.approx(mean_squared_error(y[rows], pred[rows], sample_weight=w[rows]))
        assert res.table.loc[alpha, "MSE"] == entry["score"]
    assert len(res.value[0.7]["data_info"]["sample_idx1"]) == 62  # 90 x 0.7 is just below 63
    assert res.value[1.0]["data_info"]["sample_idx2"] == []
    assert res.value[1.0]["score"] == pytest.approx(mean_squared_error(y, pred, sample_weight=w))
    assert res.options["title"]["text"] == "Resilience Performance"
    assert res.options["xAxis"][0]["name"] == "Fractions of Worst Samples"
    assert [point[0] for point in res.options["series"][0]["data"]] == list(res.value)


def test_unweighted_scores_and_fraction_edges(make_rows, fit_model):
    ds = make_rows(40)
    model = fit_model(ds)
    res = ResilienceTest(ds, model).run(dataset="main", metric="MAE", alphas=(0.02, 0.6, 2.0, 0.6))
    X, y, _ = ds.get_X_y_data("main")
    pred = model.predict(X)
    assert list(res.value) == [0.02, 0.6, 2.0]
    # 40 x 0.02 rows: none, and a score that cannot be computed
    assert res.value[0.02]["data_info"]["sample_idx1"] == [] and np.isnan(res.value[0.02]["score"])
    assert len(res.value[0.02]["data_info"]["sample_idx2"]) == 40
    rows = res.value[0.6]["data_info"]["sample_idx1"]
    assert len(rows) == 24 and res.value[0.6]["score"] == pytest.approx(mean_absolute_error(y[rows], pred[rows]))
    assert len(res.value[2.0]["data_info"]["sample_idx1"]) == 40
    assert res.table.columns.tolist() == ["MAE"]


def mahalanobis(X):
    centred = X - X.mean(axis=0)
    inverse = np.linalg.pinv(np.cov(X, rowvar=False))
    return np.einsum("ij,jk,ik->i", centred, inverse, centred)


def test_outer_samples_is_the_distance_in_principal_components(regression):
    ds, _ = regression
    X, _, _ = ds.get_X_y_data("test")
    np.testing.assert_allclose(ResilienceTest._eval_outer_samples(X), mahalanobis(X), rtol=1e-8)


def test_worst_cluster_gives_each_cluster_its_mean_error(regression):
    ds, model = regression
    X, y, _ = ds.get_X_y_data("test")
    pred = model.predict(X)
    got = ResilienceTest._eval_worst_cluster(X, y, prediction=pred, n_clusters=4, random_state=1)
    labels = KMeans(n_clusters=4, random_state=1).fit(X).labels_
    error = np.abs(y.ravel() - pred)
    for c in range(4):
        np.testing.assert_allclose(got[labels == c], error[labels == c].mean(), rtol=1e-12)
    # the worst subset takes whole clusters in descending order of their mean
    res = ResilienceTest(ds, model).run(method="worst-cluster", n_clusters=4, random_state=1, alphas=[1.0])
    ranked = res.value[1.0]["data_info"]["sample_idx1"]
    means = [error[labels == labels[i]].mean() for i in ranked]
    assert np.all(np.diff(means) <= 1e-12)


def test_hard_samples_match_the_two_boosters():
    from xgboost import XGBClassifier, XGBRegressor

    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    y = X[:, 0] + rng.normal(size=60) * (X[:, 1] > 0)
    got = ResilienceTest._eval_hard_samples(X, y, random_state=2)
    a_X, b_X, a_y, b_y = train_test_split(X, y, test_size=0.5, random_state=2)
    residual = np.abs(b_y - XGBRegressor(n_estimators=100, max_depth=8, random_state=2).fit(a_X, a_y).predict(b_X))
    hard = np.zeros(30, dtype=int)
    hard[np.argsort(residual)[::-1][:15]] = 1
    clf = XGBClassifier(n_estimators=100, max_depth=8, random_state=2).fit(b_X, hard)
    np.testing.assert_allclose(got, clf.predict_proba(X)[:, 1], rtol=1e-6)


@pytest.mark.parametrize("method", ["outer-sample", "hard-sample"])
def test_model_free_rankings_give_the_same_groups_for_two_models(make_rows, fit_model, method):
    from sklearn.tree import DecisionTreeRegressor

    from quorvel.models.wrappers.sklearn import QvSKLearnRegressor

    ds = make_rows(120, test_rows=60)
    linear = fit_model(ds)
    X, y, _ = ds.get_X_y_data("main")
    tree = QvSKLearnRegressor(DecisionTreeRegressor(max_depth=2), name="tree").fit(X, y.ravel())
    one = ResilienceTest(ds, linear).run(method=method, alphas=[0.2, 0.5])
    two = ResilienceTest(ds, tree).run(method=method, alphas=[0.2, 0.5])
    for alpha in (0.2, 0.5):
        assert one.value[alpha]["data_info"] == two.value[alpha]["data_info"]
    assert one.value[0.5]["score"] != two.value[0.5]["score"]


def test_classification_defaults_to_auc(make_rows, fit_model):
    ds = make_rows(200, kind="classification", test_rows=100)
    res = ResilienceTest(ds, fit_model(ds)).run(alphas=[0.5, 1.0])
    assert res.table.columns.tolist() == ["AUC"]
    assert res.options["yAxis"][0]["name"] == "AUC"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"method": "worst"}, ValueError, "method 'worst' is not a ranking method; use \"worst-sample\", "
                                      "\"worst-cluster\", \"outer-sample\" or \"hard-sample\""),
    ({"dataset": "nosuch"}, ValueError, "^nosuch not found."),
    ({"metric": "mse"}, ValueError, "Invalid metric name encountered."),
    ({"alphas": [0.1, -0.2]}, ValueError, "alphas entry must be a share"),
    ({"alphas": 0.3}, TypeError, "alphas 0.3 is one number"),
])
def test_refusals(regression, counting, kwargs, error, text):
    ds, model = regression
    spy = counting(model)
    with pytest.raises(error, match=text):
        ResilienceTest(ds, spy).run(**kwargs)
    assert spy.calls == 0
