"""One table's mass-moving purification (native line means against numpy) and the tree walk into leaf rules."""
import warnings

import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.tree_constant.utils import (
    convergence_check, purify_once, purify_repeated, search_nodes)

INF = np.inf


def reference_line_means(mat, densities, axis):
    """np.average per line, unweighted where a line's weights do not sum above zero."""
    moved = np.moveaxis(mat, axis, -1)
    weights = np.moveaxis(densities, axis, -1)
    out = np.empty(moved.shape[:-1])
    for j in np.ndindex(out.shape):
        w = weights[j]
        out[j] = np.average(moved[j], weights=w) if w.sum() > 0 else np.average(moved[j])
    return out


def reconstruct(marginals, table):
    total = table.copy()
    for axis, marginal in enumerate(marginals):
        total = total + np.expand_dims(marginal, axis)
    return total


def test_the_two_by_two_example():
    marginals, table = purify_repeated(np.array([[1.0, 2.0], [3.0, 5.0]]), tolerance=1e-05)
    assert np.allclose(marginals[0], [2, 3.5]) and np.allclose(marginals[1], [-1.25, 1.25])
    assert np.allclose(table, [[0.25, -0.25], [-0.25, 0.25]])


@pytest.mark.parametrize("shape", [(3, 4), (2, 3, 4), (5,)])
def test_line_means_and_purification_match_numpy(shape):
    rng = np.random.RandomState(1)
    mat, densities = rng.randn(*shape), rng.rand(*shape)
    densities[(0,) * (len(shape) - 1)] = 0.0  # one line without weight takes the plain mean
    expected = max(np.abs(reference_line_means(mat, densities, i)).max() for i in range(len(shape)))
    assert convergence_check(mat, densities) == pytest.approx(expected)
    given, weights = mat.copy(), densities.copy()
    marginals, table = purify_repeated(mat, densities, tolerance=1e-10)
    assert np.array_equal(mat, given) and np.array_equal(densities, weights)
    assert np.allclose(reconstruct(marginals, table), mat)
    for i in range(len(shape)):
        assert np.allclose(reference_line_means(table, densities, i), 0, atol=1e-9)


def test_small_tables():
    marginals, table = purify_repeated(np.array([1.0, 2.0, 6.0]))
    assert marginals[0].shape == () and marginals[0] == pytest.approx(3.0) and np.allclose(table, [-2, -1, 3])
    marginals, table = purify_repeated(np.array(4.0))
    assert marginals == [] and table == 4.0 and convergence_check(np.array(4.0), None) == -INF
    pure = np.array([[1.0, -1.0], [-1.0, 1.0]])
    marginals, table = purify_repeated(pure)
    assert np.array_equal(table, pure) and all(not m.any() for m in marginals)


def test_purify_once_fills_the_list_it_is_given():
    mat = np.array([[1.0, 2.0], [3.0, 5.0]])
    empty = []
    marginals, same = purify_once(mat, empty, None)
    assert empty == [] and len(marginals) == 2 and same is mat
    again, _ = purify_once(mat, marginals, None)
    assert again is marginals
    with pytest.raises(TypeError, match="C-ordered float64"):
        purify_once(np.array([[1, 2], [3, 4]]), [], None)
    with pytest.raises(ValueError, match="densities must have the shape"):
        convergence_check(mat, np.ones(3))


@pytest.mark.parametrize("tolerance, values", [
    (0.0, [[1.0, 2.0], [3.0, 5.0]]), (1e-12, np.random.RandomState(5).randn(3, 4) * 1e17)])
def test_an_unreachable_tolerance_stops_with_a_warning(tolerance, values):
    mat = np.array(values)
    with pytest.warns(RuntimeWarning, match="100 passes"):
        marginals, table = purify_repeated(mat, tolerance=tolerance)
    assert np.allclose(reconstruct(marginals, table), mat, rtol=1e-12)


def test_nan_lines_do_not_count_as_unconverged():
    mat = np.array([[np.nan, 1.0], [2.0, 3.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        marginals, table = purify_repeated(mat)
    assert convergence_check(mat, None) == -INF and np.isnan(table[0, 0])


def table_of(feature, threshold, left, right, value):
    return {"feature": np.array(feature), "threshold": np.array(threshold, float),
            "children_left": np.array(left), "children_right": np.array(right), "value": np.array(value, float)}


DEPTH_TWO = table_of([0, 2, 0, -2, -2, -2, -2], [1.5, 0.5, 3.0, -2, -2, -2, -2], [1, 3, 5, -1, -1, -1, -1],
                     [2, 4, 6, -1, -1, -1, -1], [0, 0, 0, 1, 2, 3, 4])


def test_depth_two_walk():
    records = search_nodes(tree=DEPTH_TWO, node_id=0, rule={}, lr=0.5)
    assert [r["splits"] for r in records] == [
        {"f0": {"upper": 1.5, "lower": -INF}, "f2": {"upper": 0.5, "lower": -INF}},
        {"f0": {"upper": 1.5, "lower": -INF}, "f2": {"lower": 0.5, "upper": INF}},
        {"f0": {"lower": 1.5, "upper": 3.0}},
        {"f0": {"lower": 3.0, "upper": INF}}]
    assert [r["values"] for r in records] == [0.5, 1.0, 1.5, 2.0]
    assert list(records[0]["splits"]["f0"]) == ["upper", "lower"] and list(records[2]["splits"]["f0"]) == ["lower", "upper"]
    records[0]["splits"]["f0"]["upper"] = 99.0
    assert records[1]["splits"]["f0"]["upper"] == 1.5


def test_walk_narrowing_and_leaf_start():
    # left at 5 then left at 2; left at 5 then right at 7 (an empty box, kept)
    tree = table_of([3, 3, 3, -2, -2, -2, -2], [5.0, 2.0, 7.0, 0, 0, 0, 0], [1, 3, 5, 0, 0, 0, 0],
                    [2, 4, 6, 0, 0, 0, 0], [[1, 9], [0, 0], [0, 0], [1, 9], [2, 9], [3, 9], [4, 9]])
    records = search_nodes(tree, 0, {}, 1.0)
    assert records[0]["splits"] == {"f3": {"upper": 2.0, "lower": -INF}}
    assert records[1]["splits"] == {"f3": {"upper": 5.0, "lower": 2.0}}
    assert records[2]["splits"] == {"f3": {"lower": 5.0, "upper": 7.0}}
    assert [r["values"] for r in records] == [1, 2, 3, 4]
    rule = {"f1": {"lower": 0.0, "upper": 1.0}}
    only = search_nodes(tree, 3, rule, 2.0)
    assert len(only) == 1 and only[0]["splits"] is rule and only[0]["values"] == 2.0
    narrowed = search_nodes(tree, 1, rule, 1.0)
    assert narrowed[0]["splits"] == {"f1": {"lower": 0.0, "upper": 1.0}, "f3": {"upper": 2.0, "lower": -INF}}
    assert rule == {"f1": {"lower": 0.0, "upper": 1.0}}
