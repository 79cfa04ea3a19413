"""Distribution distances: PSI on hand-worked samples, the dispatcher's
coding, ecdf, the native energy distance against the three-matrix formula,
and the per-feature ranking with its charts."""
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import pdist, squareform

from quorvel.testsuite.utils.distance_utils import (_calculate_distance_metric, _calculate_psi, ecdf, energy_dist,
                                                    get_data_distance)

FLOOR = 0.0001


@pytest.mark.parametrize("expected, actual, kw, value", [
    # values 10 ... 14 lie past the last edge and count in the last bucket
    (np.arange(10), np.arange(5, 15), {}, 5 * (0.1 - FLOOR) * math.log(1000) + (0.1 - 0.6) * math.log(0.1 / 0.6)),
    # all edges 0: the last bucket runs from 0 up and holds every value of both
    (np.array([0, 0, 0, 0]), np.array([0, 0, 1, 2]), {}, 0.0),
    (np.array([0, 1, 2, 100]), np.array([1]), {}, (0.75 - 1) * math.log(0.75) + (0.25 - FLOOR) * math.log(2500)),
    # an actual sample wholly above the expected range sits in the last bucket
    (np.arange(10), np.arange(20, 30), {}, 9 * (0.1 - FLOOR) * math.log(0.1 / FLOOR) + (0.1 - 1) * math.log(0.1)),
    # ... and wholly below it, in the first
    (np.arange(10), np.arange(-30, -20), {"buckettype": "quantile"},
     (0.1 - 1) * math.log(0.1) + 9 * (0.1 - FLOOR) * math.log(0.1 / FLOOR)),
    # the expected maximum has a bucket: 0..11 against itself is 0
    (np.arange(12), np.arange(12), {}, 0.0),
    (np.arange(12), np.arange(12), {"buckettype": "quantile"}, 0.0),
    # any other bucket type: edges 0 ... 100, 250 in the last bucket
    (np.array([5.0, 15, 250]), np.array([5.0, 15, 15]), {"buckettype": "other"},
     (1 / 3 - 2 / 3) * math.log(0.5) + (1 / 3 - FLOOR) * math.log(1 / 3 / FLOOR)),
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


def plain_psi(expected, actual, edges):
    """PSI over explicit edges with open outer buckets: an independent
    reference built on numpy's histogram."""
    wide = np.r_[-np.inf, edges[1:-1], np.inf]
    e = np.histogram(expected, wide)[0] / len(expected)
    a = np.histogram(actual, wide)[0] / len(actual)
    e, a = np.where(e == 0, FLOOR, e), np.where(a == 0, FLOOR, a)
    return float(np.sum((e - a) * np.log(e / a)))


@pytest.mark.parametrize("buckettype", ["uniform", "quantile"])
def test_psi_grows_as_the_compared_sample_leaves_the_reference_range(buckettype):
    # 30 % of the rows moved past the reference maximum: every row is
    # measured, so the reading is the full one (0.453 for uniform buckets),
    # not the 0.108 of counting only the rows inside the range
    r = np.random.default_rng(0)
    ref = r.uniform(0, 1, (20000, 1))
    cur = np.r_[r.uniform(0, 1, (14000, 1)), r.uniform(1, 2, (6000, 1))]
    scores, _ = get_data_distance(ref, cur, distance_metric="PSI", psi_method=buckettype)
    if buckettype == "uniform":
        edges = np.linspace(ref.min(), ref.max(), 11)
        assert scores["X0"] == pytest.approx(0.453, abs=5e-3)
    else:
        edges = np.percentile(ref, np.arange(11) * 10)
    assert scores["X0"] == pytest.approx(plain_psi(ref.ravel(), cur.ravel(), edges), rel=1e-9)
    moved_further = np.r_[cur[:14000], cur[14000:] + 5]
    farther, _ = get_data_distance(ref, moved_further, distance_metric="PSI", psi_method=buckettype)
    assert farther["X0"] == pytest.approx(scores["X0"], rel=1e-12)  # open buckets: how far does not matter
    half_moved = np.r_[cur[:17000], r.uniform(0, 1, (3000, 1))]  # 15 % of the rows past the maximum
    half, _ = get_data_distance(ref, half_moved, distance_metric="PSI", psi_method=buckettype)
    assert half["X0"] < scores["X0"]  # fewer rows moved out reads as less drift


@pytest.mark.parametrize("buckettype", ["uniform", "quantile"])
def test_psi_inside_the_reference_range_reads_as_the_closed_buckets(buckettype):
    # every compared value within [min, max] of the reference: the open outer
    # buckets change nothing against plain bucketing of the range
    r = np.random.default_rng(3)
    ref = r.normal(size=5000)
    cur = np.clip(r.normal(0.3, 0.8, size=3000), ref.min(), ref.max())
    edges = (np.linspace(ref.min(), ref.max(), 11) if buckettype == "uniform"
             else np.percentile(ref, np.arange(11) * 10))
    closed_e = np.histogram(ref, edges)[0] / len(ref)
    closed_a = np.histogram(cur, edges)[0] / len(cur)
    assert closed_a.sum() == pytest.approx(1) and closed_e.sum() == pytest.approx(1)
    e, a = np.where(closed_e == 0, FLOOR, closed_e), np.where(closed_a == 0, FLOOR, closed_a)
    want = float(np.sum((e - a) * np.log(e / a)))
    assert _calculate_psi(ref, cur, buckettype=buckettype) == pytest.approx(want, rel=1e-9)


def test_psi_over_tables():
    rng = np.random.default_rng(0)
    e, a = rng.normal(size=(100, 3)), rng.normal(size=(100, 3)) + 0.5
    by_column = _calculate_psi(e, a, axis=0)
    assert by_column.shape == (3,)
    assert by_column[1] == pytest.approx(_calculate_psi(e[:, 1], a[:, 1]))
    assert _calculate_psi(e, a, axis=1).shape == (100,)
    assert isinstance(_calculate_psi(e[:, :1], a[:, :1]), float)


@pytest.mark.parametrize("X, Y, metric, value", [
    # c's code 2 lies past the last edge 1 and counts in the last bucket with b
    (["a", "b", "b"], ["b", "c"], "PSI", (1 / 3 - FLOOR) * math.log(1 / 3 / FLOOR) + (2 / 3 - 1) * math.log(2 / 3)),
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


@pytest.mark.parametrize("kw, error, message", [
    (dict(psi_bins=10.0), TypeError, "psi_bins must be a whole number of bins, such as 10; got 10.0."),
    (dict(psi_bins="10"), TypeError, "psi_bins must be a whole number of bins, such as 10; got '10'."),
    (dict(psi_bins=True), TypeError, "psi_bins must be a whole number of bins, such as 10; got True."),
    (dict(psi_bins=0), ValueError, "psi_bins must be at least 1; got 0."),
    (dict(top_n="3"), TypeError, "top_n must be a whole number of columns to chart, such as 30; got '3'."),
    (dict(top_n=2.5, distance_metric="KS"), TypeError, "top_n must be a whole number of columns to chart"),
])
def test_counts_are_checked_in_the_callers_words(kw, error, message):
    X = np.random.default_rng(0).normal(size=(20, 2))
    with pytest.raises(error, match=re.escape(message)):
        get_data_distance(X, X + 1, **kw)


def test_bins_are_read_only_by_psi_and_take_numpy_integers():
    X = np.random.default_rng(0).normal(size=(20, 2))
    ks, _ = get_data_distance(X, X + 1, distance_metric="KS", psi_bins=None)
    assert ks == get_data_distance(X, X + 1, distance_metric="KS")[0]
    psi, _ = get_data_distance(X, X + 1, psi_bins=np.int64(5), top_n=np.int32(1))
    assert psi == get_data_distance(X, X + 1, psi_bins=5)[0]


def test_numerical_column_with_text_is_named():
    X = np.array([[1.0], ["x"]], dtype=object)
    with pytest.raises(ValueError, match="feature 'n' is typed numerical") as info:
        get_data_distance(X, X, feature_names=["n"], feature_types=["numerical"])
    assert info.value.__cause__ is not None


def drifting_tables(rows=400):
    rng = np.random.default_rng(9)
    X = rng.normal(size=(rows, 4))
    Y = rng.normal(0.2, 1.3, size=(rows // 2, 4))
    X[::7, 0] = np.nan  # missing values in both samples
    Y[::5, 0] = np.nan
    X[:, 1], Y[:, 1] = np.round(X[:, 1] * 3) / 3, np.round(Y[:, 1] * 3) / 3  # ties within and across samples
    X[:5, 2], Y[:3, 2] = -0.0, 0.0
    return X, Y


def same_result(fast, slow):
    assert list(fast[0]) == list(slow[0])
    np.testing.assert_array_equal(list(fast[0].values()), list(slow[0].values()))
    assert fast[1] == slow[1]


@pytest.mark.parametrize("kw", [
    {"distance_metric": "PSI"}, {"distance_metric": "PSI", "psi_method": "quantile", "psi_bins": 7},
    {"distance_metric": "KS"}, {"distance_metric": "WD1"}, {"distance_metric": "KS", "x_name": "S", "y_name": "S"},
])
def test_float_tables_read_once_give_the_dispatcher_and_kdeplot_results(kw):
    # float64 tables are read, scored and charted natively; object tables of
    # the same values typed numerical take the dispatcher and kdeplot
    X, Y = drifting_tables()
    types = ["numerical"] * 4
    slow = get_data_distance(X.astype(object), Y.astype(object), feature_types=types, **kw)
    same_result(get_data_distance(X, Y, feature_types=types, **kw), slow)
    same_result(get_data_distance(np.asfortranarray(X), Y[:, :], feature_types=types, **kw), slow)
    if kw["distance_metric"] == "KS":
        for i in range(4):
            x, y = X[:, i][~np.isnan(X[:, i])], Y[:, i][~np.isnan(Y[:, i])]
            assert slow[0][f"X{i}"] == stats.ks_2samp(x, y).statistic


def test_float_tables_edge_columns_as_the_dispatcher_and_kdeplot():
    # the errors of the dispatcher and of kdeplot stay those of the columns
    # taken through them: an empty sample (KS), a constant column
    X, Y = drifting_tables(60)
    empty = Y.copy()
    empty[:, 3] = np.nan
    types = ["numerical"] * 4
    for metric, X2, Y2, message in [("KS", X, empty, "must not be empty"),
                                    ("KS", np.ones_like(X), np.ones_like(Y), "two distinct")]:
        errors = []
        for a, b in [(X2, Y2), (X2.astype(object), Y2.astype(object))]:
            with pytest.raises(ValueError) as info:
                get_data_distance(a, b, feature_types=types, distance_metric=metric)
            errors.append(str(info.value))
        assert errors[0] == errors[1] and message in errors[0], (metric, message)


@pytest.mark.parametrize("fill", [np.nan, np.inf])
def test_a_sample_with_nothing_to_draw_leaves_the_other_on_the_chart(fill):
    # a column all missing or all infinite in one sample: the chart draws the
    # other sample alone, on both paths
    X, Y = drifting_tables(60)
    Y[:, 3] = fill
    types = ["numerical"] * 4
    fast = get_data_distance(X, Y, feature_types=types, x_name="A", y_name="B")
    slow = get_data_distance(X.astype(object), Y.astype(object), feature_types=types, x_name="A", y_name="B")
    assert list(fast[0]) == list(slow[0])
    np.testing.assert_array_equal(list(fast[0].values()), list(slow[0].values()))
    for doc in (fast[1]["density"]["X3"], slow[1]["density"]["X3"]):
        assert [s["name"] for s in doc["series"]] == ["A"]
    assert fast[1]["density"]["X3"]["series"] == slow[1]["density"]["X3"]["series"]


def with_infinities(seed=0):
    rng = np.random.default_rng(seed)
    return np.r_[rng.normal(size=500), np.inf, -np.inf], rng.normal(size=400)


def test_ks_with_both_infinities_is_the_rank_statistic_on_both_paths():
    # the infinities are the largest and smallest values: KS reads them as
    # values beyond every finite one, as it reads any other extreme value
    x, y = with_infinities()
    beyond = np.where(np.isposinf(x), 1e300, np.where(np.isneginf(x), -1e300, x))
    ref = stats.ks_2samp(beyond, y)
    statistic, p = _calculate_distance_metric(x, y, distance_metric="KS")
    assert not math.isnan(statistic)
    assert (statistic, p) == (ref.statistic, pytest.approx(ref.pvalue, rel=1e-12))
    native, _ = get_data_distance(x[:, None], y[:, None], distance_metric="KS")
    by_dispatcher, _ = get_data_distance(x[:, None].astype(object), y[:, None].astype(object),
                                         feature_types=["numerical"], distance_metric="KS")
    assert native == by_dispatcher == {"X0": statistic}


@pytest.mark.parametrize("buckettype", ["uniform", "quantile"])
def test_psi_counts_infinities_in_the_outer_buckets(buckettype):
    # the edges come from the expected sample's finite values; an infinity
    # lies past them and counts in the first or the last bucket
    x, y = with_infinities(1)
    finite = x[np.isfinite(x)]
    # plain_psi reads only the inner edges (its outer buckets are open): the
    # 0th and 100th percentiles, which sit between two equal infinities, are
    # not taken
    edges = (np.linspace(finite.min(), finite.max(), 11) if buckettype == "uniform"
             else np.r_[-np.inf, np.percentile(x, np.arange(1, 10) * 10), np.inf])
    for expected, actual in [(x, y), (y, x)]:
        if expected is y:
            edges = (np.linspace(y.min(), y.max(), 11) if buckettype == "uniform"
                     else np.percentile(y, np.arange(11) * 10))
        want = plain_psi(expected, actual, edges)
        assert _calculate_psi(expected, actual, buckettype=buckettype) == pytest.approx(want, rel=1e-12)
        native, _ = get_data_distance(expected[:, None], actual[:, None], psi_method=buckettype)
        assert native["X0"] == pytest.approx(want, rel=1e-12)


def test_psi_quantile_edges_at_infinities():
    # a third of the reference at +inf: the upper percentiles are +inf, not
    # NaN, so the infinities fill the last bucket and the finite values the rest
    x = np.r_[np.arange(20.0), np.full(10, np.inf)]
    assert _calculate_psi(x, x, buckettype="quantile") == 0.0
    moved = np.r_[np.arange(20.0), np.arange(10.0)]  # the infinities came back as small values
    # inner edges 2.9, 5.8, ..., 17.4, then inf three times
    e = np.array([3, 3, 3, 3, 3, 3, 2, 0, 0, 10]) / 30
    a = np.array([6, 6, 6, 4, 3, 3, 2, 0, 0, 0]) / 30
    e, a = np.where(e == 0, FLOOR, e), np.where(a == 0, FLOOR, a)
    want = float(np.sum((e - a) * np.log(e / a)))
    assert _calculate_psi(x, moved, buckettype="quantile") == pytest.approx(want, rel=1e-12)


def standardized_wd(x, y):
    pool = np.r_[x, y]
    mean, sd = pool.mean(), pool.std()
    return stats.wasserstein_distance((x - mean) / sd, (y - mean) / sd)


def test_wd1_reads_an_infinity_as_mass_at_infinity():
    x, y = with_infinities(2)
    # different shares at +inf and -inf: infinitely far apart
    assert _calculate_distance_metric(x, y, distance_metric="WD1") == (math.inf, None)
    # the same share at each infinity: the finite parts' distance (standardized
    # over the pooled finite values), weighted by the share they hold
    a, b = x[:250], y[:250]
    got, _ = _calculate_distance_metric(np.r_[a, np.inf, -np.inf], np.r_[b, -np.inf, np.inf], distance_metric="WD1")
    assert got == pytest.approx(250 / 252 * standardized_wd(a, b), rel=1e-12)
    assert _calculate_distance_metric(x, x, distance_metric="WD1") == (0.0, None)
    assert _calculate_distance_metric([np.inf], [np.inf, np.inf], distance_metric="WD1") == (0.0, None)
    with pytest.raises(ValueError):  # an empty sample has no distance, infinities or not
        _calculate_distance_metric([np.nan], [np.inf, 1.0], distance_metric="WD1")
    # the summary draws an infinite score as an empty bar
    scores, options = get_data_distance(np.c_[x, x], np.c_[y, y[::-1]], distance_metric="WD1")
    assert scores == {"X0": math.inf, "X1": math.inf}
    assert all(math.isnan(d["value"][0]) for d in options["summary"]["series"][0]["data"])


def test_density_charts_leave_infinities_out_and_count_them():
    x, y = with_infinities(3)
    finite = x[np.isfinite(x)]
    y_more = np.r_[y, np.inf]
    for metric in ["PSI", "WD1", "KS"]:
        scores, options = get_data_distance(x[:, None], y_more[:, None], x_name="A", y_name="B",
                                            distance_metric=metric)
        _, without = get_data_distance(finite[:, None], y[:, None], x_name="A", y_name="B", distance_metric=metric)
        slow_scores, slow = get_data_distance(x[:, None].astype(object), y_more[:, None].astype(object), x_name="A",
                                              y_name="B", feature_types=["numerical"], distance_metric=metric)
        assert slow_scores == scores
        for doc in (options["density"]["X0"], slow["density"]["X0"]):
            # the curves are those of the finite values alone
            assert doc["series"] == without["density"]["X0"]["series"]
            title = doc["title"][0] if isinstance(doc["title"], list) else doc["title"]
            assert title["text"] == ("Density Comparison (%s = %0.4f)\n" % (metric, scores["X0"]) +
                                     "infinite values left out of the curves: 2 of A, 1 of B")


def test_replaced_steps_in_the_module_are_run(monkeypatch):
    """get_data_distance sends a column it does not score natively to the
    module's _calculate_distance_metric, and the dispatcher's "PSI" to the
    module's _calculate_psi, as they stand when called."""
    import quorvel.testsuite.utils.distance_utils as du

    seen = []
    real_metric, real_psi = du._calculate_distance_metric, du._calculate_psi
    monkeypatch.setattr(du, "_calculate_distance_metric",
                        lambda **kw: seen.append(("metric", sorted(kw))) or real_metric(**kw))
    monkeypatch.setattr(du, "_calculate_psi", lambda **kw: seen.append(("psi", sorted(kw))) or 7.5)
    X = np.array([["a", 1.0], ["b", 2.0], ["a", 3.0]], dtype=object)
    scores, _ = du.get_data_distance(X, X[::-1], feature_names=["c", "n"], feature_types=["categorical", "numerical"])
    assert scores == {"c": 7.5, "n": 7.5}
    assert seen == [("metric", ["X", "Y", "distance_metric", "psi_bins", "psi_method"]),
                    ("psi", ["actual", "buckets", "buckettype", "expected"])] * 2
