import warnings

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from vistrel.calculation.utils import (Jitter, cal_hist, calculate_density_curve, combine_line,
                                       hierarchical_heatmap, shortest_path, smooth_fit)


def test_jitter_default_width_is_kept():
    j = Jitter()
    data = np.array([0.0, 1.0])
    out = j.jitter(data)
    assert out[0] == 0.0 and 0.9 <= out[1] < 1.1
    assert j.width == 0.2
    assert data.tolist() == [0.0, 1.0]


def test_jitter_seeded_noise_repeats_and_is_proportional():
    j = Jitter(width=1.0, seed=3)
    data = np.linspace(1, 50, 200)
    a, b = j.jitter(data), j.jitter(data * 2)
    assert np.allclose(b, 2 * a)
    assert np.all((a >= 0.5 * data) & (a < 1.5 * data))
    expected = data + np.random.default_rng(3).uniform(-0.5, 0.5, 200) * data
    assert np.array_equal(a, expected)


@pytest.mark.parametrize("stat, values", [("count", [1, 3]), ("percent", [25.0, 75.0]), ("density", [0.25, 0.75])])
def test_cal_hist_stats(stat, values):
    v, e = cal_hist([1, 2, 2, 3], stat=stat, bins=2, range=[1, 3])
    assert v.tolist() == pytest.approx(values)
    assert e.tolist() == [1, 2, 3]


def test_cal_hist_default_range_ignores_nan():
    v, e = cal_hist(np.array([3, np.nan, 1]), bins=2)
    assert v.tolist() == [1, 1] and e.tolist() == [1, 2, 3]


def test_cal_hist_percent_of_nothing_is_nan():
    v, _ = cal_hist([1, 2], stat="percent", bins=2, range=[5, 6])
    assert np.isnan(v).all()


@pytest.mark.parametrize("x, stat, text", [
    ([1, 2], "frequency", "stat must be 'count', 'percent' or 'density'"),
    # no number to take the range from: said before numpy warns of an All-NaN slice
    ([np.nan], "count", r"every value of x is NaN.*pass range=\[lower, upper\]"),
    ([np.nan, np.nan], "percent", r"every value of x is NaN"),
])
def test_cal_hist_errors(x, stat, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(ValueError, match=text):
            cal_hist(np.array(x, dtype=float), stat=stat)


def test_cal_hist_of_only_nan_with_a_range_counts_nothing():
    v, e = cal_hist(np.array([np.nan, np.nan]), bins=2, range=[0, 2])
    assert v.tolist() == [0, 0] and e.tolist() == [0, 1, 2]


def test_density_curve_value_axis():
    x = np.array([0.0, 1.0, 1.5, np.nan, 3.0, 4.0])
    curve, rng, est = calculate_density_curve(x, "value", weight=0.5)
    ref = gaussian_kde(x[~np.isnan(x)])
    bw = 3 * np.sqrt(ref.covariance.squeeze())
    assert len(curve) == 100 and all(type(v) is float for v in curve[0])
    assert curve[0][0] == pytest.approx(0.0 - bw) and curve[-1][0] == pytest.approx(4.0 + bw)
    assert rng == (curve[0][0], curve[-1][0])
    xs = np.array([c[0] for c in curve])
    assert [c[1] for c in curve] == pytest.approx((0.5 * ref(xs)).tolist(), rel=1e-12)
    assert est(np.array([2.0]))[0] == pytest.approx(ref(2.0)[0])


def test_density_curve_category_axis():
    x = np.array([2.0, 1.0, 2.0, 3.0])
    curve, rng, _ = calculate_density_curve(x, "category", weight=0.5)
    full, _, _ = calculate_density_curve(x, "category")
    assert rng is None and len(curve) == 3
    assert curve == pytest.approx([v / 2 for v in full])


@pytest.mark.parametrize("x", [np.array([1.0]), np.array([2.0, 2.0, 2.0])])
def test_density_curve_fails_without_spread(x):
    with pytest.raises(Exception):
        calculate_density_curve(x, "value")


def test_smooth_fit_line_and_constant():
    before = np.geterr()
    x = np.array([3, 1, 2, 0])
    pts = smooth_fit(x, 2 * x + 1, order=1)
    assert len(pts) == 100 and pts[0][0] == 0 and pts[-1][0] == 3
    assert all(p[1] == pytest.approx(2 * p[0] + 1) for p in pts)
    assert np.geterr()["divide"] == "ignore" and np.geterr()["invalid"] == "ignore"
    np.seterr(**before)


@pytest.mark.parametrize("x, y, order, expected", [
    # one x value: the mean of y at it
    ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], 1, lambda t: 2.0),
    # two x values under a quadratic: the line through their means
    ([0.0, 0.0, 2.0, 2.0], [1.0, 3.0, 5.0, 7.0], 2, lambda t: 2.0 + 2.0 * t),
])
def test_smooth_fit_lowers_the_order_to_the_distinct_x(x, y, order, expected):
    before = np.geterr()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", np.exceptions.RankWarning)  # no underdetermined fit
            pts = smooth_fit(np.array(x), np.array(y), order=order)
    finally:
        np.seterr(**before)
    assert len(pts) == (1 if len(set(x)) == 1 else 100)
    assert all(p[1] == pytest.approx(expected(p[0])) for p in pts)


def test_hierarchical_heatmap_groups_rows():
    order = hierarchical_heatmap(np.array([[0, 0], [10, 10], [0, 1], [10, 11]]))
    assert sorted(order.tolist()) == [0, 1, 2, 3]
    assert {frozenset(order[:2].tolist()), frozenset(order[2:].tolist())} == {frozenset({0, 2}), frozenset({1, 3})}


def test_hierarchical_heatmap_large_threshold_one_cluster():
    rng = np.random.default_rng(0)
    order = hierarchical_heatmap(rng.normal(size=(12, 3)), threshold=1e6)
    assert sorted(order.tolist()) == list(range(12))


def test_hierarchical_heatmap_needs_two_rows():
    with pytest.raises(ValueError):
        hierarchical_heatmap(np.array([[1.0, 2.0]]))


def test_shortest_path_joins_neighbours():
    pts = np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]])
    pairs = shortest_path(pts)
    joined = {frozenset(map(tuple, (p.tolist(), q.tolist()))) for p, q in pairs}
    assert joined == {frozenset({(0.0, 0.0), (1.0, 0.0)}), frozenset({(1.0, 0.0), (3.0, 0.0)})}


def test_shortest_path_matches_dense_tree_order():
    from scipy.sparse.csgraph import minimum_spanning_tree
    from scipy.spatial import distance_matrix
    rng = np.random.default_rng(4)
    pts = rng.normal(size=(60, 2))
    dense = minimum_spanning_tree(distance_matrix(pts, pts)).toarray()
    expected = [(i, j) for i, j in np.argwhere(dense > 0)]
    got = shortest_path(pts)
    assert len(got) == 59
    for (p, q), (i, j) in zip(got, expected):
        assert p is not None and np.array_equal(p, pts[i]) and np.array_equal(q, pts[j])


def test_shortest_path_never_joins_coincident_points():
    assert shortest_path(np.array([[1.0, 1.0], [1.0, 1.0]])) == []


A, B, C, O = (0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (5.0, 5.0)


@pytest.mark.parametrize("pairs, expected", [
    ([(A, B), (B, C)], {0: [list(B), list(C)]}),
    ([(A, B)], {0: [list(B)]}),
    ([(A, B), (A, B)], {0: [list(B)]}),
    ([(A, O), (B, O), (C, O)], {0: [list(O)], 1: [list(O)], 2: [list(O)]}),
    ([], {}),
    ([(A, B), (B, C), (C, A)], {}),
])
def test_combine_line(pairs, expected):
    assert combine_line(pairs) == expected


def test_combine_line_long_walk_and_branch():
    chain = [((float(i), 0.0), (float(i + 1), 0.0)) for i in range(5000)]
    groups = combine_line(chain)
    assert list(groups) == [0] and len(groups[0]) == 5000 and groups[0][-1] == [5000.0, 0.0]
    # a branch at the centre stops each walk there; the segment between branch points is not in any group
    t = [((0.0, 1.0), (1.0, 1.0)), ((0.0, -1.0), (1.0, 1.0)), ((1.0, 1.0), (2.0, 1.0)),
         ((2.0, 1.0), (3.0, 2.0)), ((2.0, 1.0), (3.0, 0.0))]
    assert combine_line(t) == {0: [[1.0, 1.0]], 1: [[1.0, 1.0]], 2: [[2.0, 1.0]], 3: [[2.0, 1.0]]}


@pytest.mark.parametrize("x", [np.random.default_rng(1).normal(size=5000),
                               np.random.default_rng(2).standard_cauchy(size=5000)])
def test_density_curve_of_a_large_sample_matches_gaussian_kde(x):
    """The native kernel's expansion (used above a few tens of thousands of
    value-point pairs) stays within 1e-10 of the kernel's peak of scipy's
    sum, on the grid, at distinct values and at a point far outside."""
    ref = gaussian_kde(x)
    peak = 1 / np.sqrt(2 * np.pi * ref.covariance[0, 0])
    curve, (low, high), est = calculate_density_curve(x, "value")
    xs, ys = np.array(curve).T
    assert low == pytest.approx(x.min() - 3 * np.sqrt(ref.covariance[0, 0]), rel=1e-12)
    assert np.max(np.abs(ys - ref(xs))) < 1e-10 * peak
    points = np.concatenate([x[:50], [x.max() + 100.0]])
    assert np.max(np.abs(est(points) - ref(points))) < 1e-10 * peak
    values, _, _ = calculate_density_curve(x[:40], "category", weight=2.0)
    assert values == pytest.approx((2 * gaussian_kde(x[:40])(np.unique(x[:40]))).tolist(), rel=1e-12)
