"""Distribution distances: PSI on hand-worked samples, the dispatcher's
coding, ecdf, the native energy distance against the three-matrix formula,
and the per-feature ranking with its charts."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import pdist, squareform

from quorvel.testsuite.utils.distance_utils import (_calculate_distance_metric, _calculate_psi, ecdf, energy_dist,
                                                    get_data_distance)

FLOOR = 0.0001


@pytest.mark.parametrize("expected, actual, kw, value", [
    (np.arange(10), np.arange(5, 15), {}, 5 * (0.1 - FLOOR) * math.log(1000)),
    (np.array([0, 0, 0, 0]), np.array([0, 0, 1, 2]), {}, 0.5 * math.log(2)),
    (np.array([0, 1, 2, 100]), np.array([1]), {}, (0.75 - 1) * math.log(0.75) + (0.25 - FLOOR) * math.log(2500)),
    # an actual sample wholly outside the expected range
    (np.arange(10), np.arange(20, 30), {}, 10 * (0.1 - FLOOR) * math.log(0.1 / FLOOR)),
    # the expected maximum has a bucket: 0..11 against itself is 0
    (np.arange(12), np.arange(12), {}, 0.0),
    (np.arange(12), np.arange(12), {"buckettype": "quantile"}, 0.0),
    # any other bucket type: edges 0 ... 100
    (np.array([5.0, 15, 250]), np.array([5.0, 15, 15]), {"buckettype": "other"},
     (1 / 3 - 2 / 3) * math.log(0.5)),
])
def test_psi_worked_values(expected, actual, kw, value):
    assert _calculate_psi(expected, actual, **kw) == pytest.approx(value, rel=1e-12, abs=1e-15)


def test_psi_of_twelve_values_shares_sum_to_one():
    # with 0..11 and 10 buckets, every value falls in a bucket: a sample of
    # one value at the maximum matches one bucket, not none
    got = _calculate_psi(np.arange(12), np.array([11]))
    e = np.array([2, 1, 1, 1, 1, 1, 1, 1, 1, 2]) / 12  # edges 0, 1.1, ..., 11
    a = np.zeros(10)
    a[-1] = 1
    want = sum((ei - max(ai, FLOOR)) * math.log(ei / max(ai, FLOOR)) for ei, ai in zip(e, a))
    assert e.sum() == pytest.approx(1)
    assert got == pytest.approx(want, rel=1e-12)


def test_psi_over_tables():
    rng = np.random.default_rng(0)
    e, a = rng.normal(size=(100, 3)), rng.normal(size=(100, 3)) + 0.5
    by_column = _calculate_psi(e, a, axis=0)
    assert by_column.shape == (3,)
    assert by_column[1] == pytest.approx(_calculate_psi(e[:, 1], a[:, 1]))
    assert _calculate_psi(e, a, axis=1).shape == (100,)
    assert isinstance(_calculate_psi(e[:, :1], a[:, :1]), float)


@pytest.mark.parametrize("X, Y, metric, value", [
    (["a", "b", "b"], ["b", "c"], "PSI", (1 / 3 - FLOOR) * math.log(1 / 3 / FLOOR) + (2 / 3 - 1 / 2) * math.log(4 / 3)),
    (np.array([0, 1, 2, 3], dtype=object), np.array([1], dtype=object), "PSI",
     3 * (0.25 - FLOOR) * math.log(2500) + (0.25 - 1) * math.log(0.25)),
    ([1, np.nan, 2], [1, 2], "PSI", 0.0),
])
def test_dispatcher_codes_non_numeric_pools(X, Y, metric, value):
    score, p = _calculate_distance_metric(X, Y, distance_metric=metric)
    assert p is None
    assert score == pytest.approx(value, rel=1e-12, abs=1e-15)


def test_dispatcher_wd1_and_ks_against_scipy():
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=50), rng.normal(1, 2, size=40)
    pool = np.r_[x, y]
    mean, sd = pool.mean(), pool.std()
    wd, p = _calculate_distance_metric(X=x, Y=y, distance_metric="WD1")
    assert p is None and wd == pytest.approx(stats.wasserstein_distance((x - mean) / sd, (y - mean) / sd))
    ks, p = _calculate_distance_metric(x, y, distance_metric="KS")
    ref = stats.ks_2samp(x, y)
    assert (ks, p) == pytest.approx((ref.statistic, ref.pvalue))
    assert _calculate_distance_metric(x, x, distance_metric="KS") == pytest.approx((0.0, 1.0))


@pytest.mark.parametrize("name", ["psi", "ks", "L2"])
def test_dispatcher_unknown_metric(name):
    with pytest.raises(ValueError, match=f"'{name}' is not supported"):
        _calculate_distance_metric([1, 2], [1, 2], distance_metric=name)


def test_ecdf():
    x, share = ecdf(np.array([3, 1, 1, 2]))
    np.testing.assert_array_equal(x, [1, 2, 3])
    np.testing.assert_allclose(share, [0.5, 0.75, 1.0])


def matrix_energy(X, Y):
    from sklearn.metrics import pairwise_distances
    return 2 * pairwise_distances(X, Y).mean() - squareform(pdist(X)).mean() - squareform(pdist(Y)).mean()


def test_energy_dist_worked_and_against_matrices():
    assert energy_dist(np.array([[0.0]]), np.array([[1.0]])) == pytest.approx(2)
    assert energy_dist(np.array([[0.0], [2.0]]), np.array([[1.0]])) == pytest.approx(1)
    same = np.arange(6.0).reshape(3, 2)
    assert energy_dist(same, same) == pytest.approx(0, abs=1e-12)
    rng = np.random.default_rng(2)
    X, Y = rng.normal(size=(301, 4)), rng.normal(0.3, 1, size=(129, 4))
    assert energy_dist(X, Y) == pytest.approx(matrix_energy(X, Y), rel=1e-12)
    assert energy_dist(pd.DataFrame(X), Y.tolist()) == pytest.approx(matrix_energy(X, Y), rel=1e-12)
    with pytest.raises(ValueError, match="same number of features"):
        energy_dist(X, Y[:, :3])


def test_get_data_distance_ranking_and_summary():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(200, 3))
    Y = X + np.array([0.5, 0.1, 2.0])  # c (column 2) drifts most, then a
    scores, options = get_data_distance(X, Y, feature_names=["a", "b", "c"], top_n=2)
    assert list(scores) == ["c", "a", "b"]
    for i, name in enumerate("abc"):
        assert scores[name] == pytest.approx(_calculate_distance_metric(X[:, i], Y[:, i])[0])
    assert list(options) == ["summary", "density"]
    summary = options["summary"]
    assert [d["value"][0] for d in summary["series"][0]["data"]] == pytest.approx([scores["a"], scores["c"]])
    assert summary["yAxis"][0]["data"] == ["a", "c"]
    assert list(options["density"]) == ["a", "b", "c"]
    title = options["density"]["c"]["title"]
    title = title[0] if isinstance(title, list) else title
    assert title["text"] == "Density Comparison (PSI = %0.4f)" % scores["c"]


def test_get_data_distance_defaults_and_names():
    X = np.arange(30.0).reshape(10, 3)
    scores, options = get_data_distance(X, X[::-1] + 100, distance_metric="KS")
    assert set(scores) == {"X0", "X1", "X2"} and set(options["density"]) == {"X0", "X1", "X2"}
    two, _ = get_data_distance(X, X, feature_names=["p", "q"])
    assert list(two) in (["p", "q"], ["q", "p"])
    codes = X.astype(object)
    _, options = get_data_distance(codes, codes)
    assert all(doc["series"][0]["type"] == "bar" for doc in options["density"].values())


def test_text_categorical_with_missing_values():
    X = np.array([["u", 1.0], ["u", 2.0], [None, 3.0], ["v", 4.0], [np.nan, 5.0], ["u", 6.0], ["u", 7.0], ["u", 8.0],
                  ["u", 9.0], ["v", 10.0]], dtype=object)
    Y = np.array([["w", 1.5], ["u", 2.5]], dtype=object)
    scores, options = get_data_distance(X, Y, x_name="A", y_name="B", feature_names=["c", "n"],
                                        feature_types=["categorical", "numerical"])
    doc = options["density"]["c"]
    by_name = {s["name"]: s["data"] for s in doc["series"]}
    values = lambda data: [d["value"][1] if isinstance(d, dict) else d[1] for d in data]
    assert values(by_name["A"]) == pytest.approx([0.6, 0.2, 0.0])
    assert values(by_name["B"]) == pytest.approx([0.5, 0.0, 0.5])
    # the numerical column of a mixed table is measured on its values
    assert scores["n"] == pytest.approx(_calculate_distance_metric(X[:, 1].astype(float), Y[:, 1].astype(float))[0])


def test_single_category_has_no_density_chart():
    X = np.array([["u"], ["u"], [None]], dtype=object)
    scores, options = get_data_distance(X, X[:2], feature_types=["categorical"])
    assert "X0" in scores and options["density"] == {}


@pytest.mark.parametrize("Y, metric, message", [
    (np.zeros((3, 2)), "PSI", "Two samples must have same dimensions."),
    (np.zeros((3, 3)), "psi", "Distance metric `psi` is not supported."),
])
def test_get_data_distance_errors(Y, metric, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        get_data_distance(np.zeros((3, 3)), Y, distance_metric=metric)


def test_numerical_column_with_text_is_named():
    X = np.array([[1.0], ["x"]], dtype=object)
    with pytest.raises(ValueError, match="feature 'n' is typed numerical") as info:
        get_data_distance(X, X, feature_names=["n"], feature_types=["numerical"])
    assert info.value.__cause__ is not None
