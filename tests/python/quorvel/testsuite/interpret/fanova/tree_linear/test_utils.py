"""Linear-leaf walks, the B-spline basis and the spline turned into lines."""
import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.tree_linear.utils import (
    create_basis, get_params1d, search_nodes_glmtree, search_nodes_lgbm)

INF = np.inf


def column(*values):
    return np.array(values, float).reshape(-1, 1)


@pytest.mark.parametrize("knots, p, inputs, rows", [
    ([0, 0, 1, 2, 2], 1, [-1, 0, 0.5, 1, 1.5, 2, 3],
     [[1, 0, 0], [1, 0, 0], [.5, .5, 0], [0, 1, 0], [0, .5, .5], [0, 0, 1], [0, 0, 1]]),
    ([0, 0, 1, 2, 2], 0, [-1, 0, 0.5, 1, 1.5, 2, 3],
     [[0, 1, 0, 0]] * 3 + [[0, 0, 1, 0]] * 2 + [[0, 0, 0, 1]] * 2),
    ([0, 0, 0, 1, 2, 2, 2], 2, [0.5, 1.5, 2], [[.25, .625, .125, 0], [0, .125, .625, .25], [0, 0, 0, 1]]),
    ([3, 3, 3, 3, 3], 1, [1, 3, 5], [[0, 0, 1]] * 3),
])
def test_basis_rows(knots, p, inputs, rows):
    assert np.allclose(create_basis(column(*inputs), p, np.array(knots, float)), rows)


def test_basis_of_a_missing_value_and_bad_shapes():
    assert np.isnan(create_basis(column(np.nan), 1, np.array([0, 0, 1, 2, 2.0]))).all()
    with pytest.raises(ValueError, match=r"reshape it with inputs.reshape\(-1, 1\)"):
        create_basis(np.array([1.0, 2.0]), 1, np.array([0, 0, 1, 1.0]))


@pytest.mark.parametrize("coef, intercept, knots, lo, hi, slopes, constants", [
    ([0, 1, 0], 0, [1], 0, 2, [1, -1], [0, 2]),
    ([1, 3, 2], 0.5, [1], 0, 2, [2, -1], [1.5, 4.5]),
    ([1, 2], 0, [], 0, 4, [0.25], [1]),
])
def test_spline_to_lines(coef, intercept, knots, lo, hi, slopes, constants):
    got = get_params1d(np.array(coef, float), intercept, knots, minx=lo, maxx=hi)
    assert np.allclose(got[0], slopes) and np.allclose(got[1], constants)


def test_zero_width_range_gives_nan():
    with np.errstate(invalid="ignore"):
        slopes, constants = get_params1d(np.array([1.0, 2.0]), 0, [], minx=1.0, maxx=1.0)
    assert np.isnan(slopes).all() and np.isnan(constants).all()


def test_glm_tree_walk():
    tree = {"feature": [3, 3, -2, -2, -2], "threshold": [5.0, 2.0, 0, 0, 0], "children_left": [1, 3, 0, 0, 0],
            "children_right": [2, 4, 0, 0, 0], "coef": [None, None, np.array([[1.0, 2.0]]), np.array([3.0, 4.0]),
                                                        np.array([5.0, 6.0])],
            "intercept": [None, None, np.array([1.0]), 2.0, np.array(3.0)]}
    records = search_nodes_glmtree(tree=tree, node_id=0, rule={}, lr=0.5)
    assert [r["splits"] for r in records] == [{"f3": {"upper": 2.0, "lower": -INF}},
                                              {"f3": {"upper": 5.0, "lower": 2.0}},
                                              {"f3": {"lower": 5.0, "upper": INF}}]
    assert np.allclose(records[0]["coef"], [1.5, 2]) and np.allclose(records[2]["intercept"], [0.5])
    rule = {}
    assert search_nodes_glmtree(tree=tree, node_id=2, rule=rule, lr=1.0)[0]["splits"] is rule


def test_lightgbm_walk():
    tree = {"split_feature": 0, "threshold": 1.5,
            "left_child": {"leaf_features": [2, 0], "leaf_coeff": [0.5, -1.0], "leaf_const": 3.0, "leaf_value": 9.0},
            "right_child": {"split_feature": 0, "threshold": 2.5,
                            "left_child": {"leaf_value": 4.0}, "right_child": {"leaf_features": [], "leaf_coeff": [], "leaf_const": 1.0}}}
    records = search_nodes_lgbm(tree, rule={}, lr=0.1, n_features=3)
    assert [list(r) for r in records] == [["splits", "intercept", "coef"]] * 3
    assert np.array_equal(records[0]["coef"], [-1.0, 0, 0.5]) and records[0]["intercept"].tolist() == [3.0]
    assert records[1]["splits"] == {"f0": {"lower": 1.5, "upper": 2.5}} and records[1]["intercept"].tolist() == [4.0]
    assert not records[2]["coef"].any() and records[2]["intercept"].tolist() == [1.0]
