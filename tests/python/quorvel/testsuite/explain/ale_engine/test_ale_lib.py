"""The support library of the effects engine: quantiles, the band's
half-width, scaling, the empirical distribution function and the category
order (against a written-out reference)."""
import importlib.util
import math
import pathlib

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.explain.ale_engine._src import lib

spec = importlib.util.spec_from_file_location("ale_reference", pathlib.Path(__file__).with_name("ale_reference.py"))
reference = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reference)


@pytest.mark.parametrize("values, q, expected", [
    ([1, 2, 3, 4, 5], [0, 0.3, 0.5, 1], [1, 2, 2, 5]),
    ([5, 1, 4, 2, 3], [0.25, 0.26], [1, 2]),            # t = 1 exactly takes x[0]
    ([7.5], [0, 0.4, 1], [7.5, 0, 7.5]),                 # one value: 0 between the ends
    ([1, 2, 3, 4, 5], [0.5, 0, 0.5], [2, 1, 2]),         # order and duplicates kept
    (list(range(101)), [0.07], [7]),                     # 100 * 0.07 lies above 7
])
def test_quantile_ied(values, q, expected):
    out = lib.quantile_ied(pd.Series(values), q)
    assert list(out.index) == q
    assert out.tolist() == pytest.approx(expected)


def test_quantile_ied_refuses_positions_past_the_end():
    with pytest.raises(IndexError, match="between 0 and 1"):
        lib.quantile_ied(pd.Series([1.0, 2.0]), [2.5])


@pytest.mark.parametrize("values, C, expected", [
    ([1, 2, 3], 0.95, 2.4841),
    ([1, 2, 3], 0.0, 0.0),
    ([1, 2, 3], 1.0, math.inf),
    ([4.0], 0.95, math.nan),
    ([1.0, np.nan, 3.0], 0.95, np.std([1, 3], ddof=1) / math.sqrt(3) * 4.302653),  # n counts the missing value
])
def test_ci_estimate(values, C, expected):
    got = lib.CI_estimate(pd.Series(values), C)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-4)


def test_cmds_on_a_line_and_its_refusals():
    D = np.array([[0, 1, 2], [1, 0, 1], [2, 1, 0]])
    coords = lib.cmds(D, 1)
    assert coords.shape == (3, 1)
    # the points -1, 0, 1 up to a common sign (the two ends tie in magnitude)
    assert np.abs(coords.ravel()) == pytest.approx([1, 0, 1])
    assert coords[0, 0] == pytest.approx(-coords[2, 0])
    skewed = lib.cmds(np.array([[0, 1, 3], [1, 0, 2], [3, 2, 0]]), 1).ravel()
    assert skewed[np.argmax(np.abs(skewed))] > 0  # the sign is fixed: largest-magnitude entry positive
    assert lib.cmds(pd.DataFrame(D), 2).shape == (3, 2)  # k = n - 1 succeeds
    for bad, k, message in [(D, 3, "k should be an integer <= D.shape[0] - 1"),
                            (D[:2], 1, "The matrix D should be squared")]:
        with pytest.raises(Exception, match=message.replace("[", r"\[").replace(".", r"\.")) as info:
            lib.cmds(bad, k)
        assert type(info.value) is Exception


def test_get_ecdf_func():
    sample = [6.23, 5.58, 7.06, 6.42, 5.20]
    f = lib.get_ecdf_func(pd.Series(sample))
    assert f(np.array(sample)) == pytest.approx([0.6, 0.4, 1.0, 0.8, 0.2])
    assert f(np.array([5.0, 5.58, 100.0])) == pytest.approx([0, 0.4, 1.0])
    with_missing = lib.get_ecdf_func(np.array([1.0, np.nan]))
    assert with_missing(np.array([5.0])) == pytest.approx([0.5])  # missing values count in n


def test_order_groups_of_two_and_of_identical_profiles():
    X = pd.DataFrame({"g": ["a", "b", "a", "b"], "x": [1.0, 5.0, 2.0, 6.0]})
    order = lib.order_groups(X, "g")
    assert sorted(order.index) == ["a", "b"] and order.tolist() == [0, 1]
    same = pd.DataFrame({"g": ["a", "b", "c"] * 4, "x": np.repeat([1, 2, 3, 4], 3), "y": [0.5] * 12})
    # zero distances everywhere: every coordinate equal, so the stable sort keeps first appearance
    assert list(lib.order_groups(same, "g").index) == ["a", "b", "c"]


def test_order_groups_single_category_and_missing():
    with pytest.raises(Exception, match="k should be an integer"):
        lib.order_groups(pd.DataFrame({"g": ["a", "a"], "x": [1, 2]}), "g")
    with pytest.raises(KeyError, match="missing value"):
        lib.order_groups(pd.DataFrame({"g": ["a", None], "x": [1, 2]}), "g")


def test_order_groups_matches_the_reference_over_column_kinds():
    """Integer columns with 10 distinct values compare by level shares, with
    11 by distribution functions; a float column with 3 values by
    distribution functions, a 'category' column always by levels."""
    rng = np.random.RandomState(3)
    n = 600
    g = rng.choice(list("pqrstu"), n)
    shift = pd.Series(g).map(dict(zip("pqrstu", [0, 3, 1, 5, 2, 4]))).to_numpy()
    X = pd.DataFrame({
        "g": g,
        "int10": (rng.randint(0, 10, n) + shift) % 10,
        "int11": (rng.randint(0, 11, n) + shift) % 11,
        "float3": ((rng.randint(0, 3, n) + shift) % 3).astype(float),
        "cat": pd.Categorical(rng.randint(0, 40, n) * (shift + 1)),
        "num": rng.normal(size=n) + shift,
    })
    X.loc[::17, "num"] = np.nan
    assert list(lib.order_groups(X, "g").index) == reference.categorical_order(X, "g")
    assert lib.order_groups(X, "g").tolist() == list(range(6))
