import collections.abc
from math import comb

import numpy as np
import pytest

from quorvel.models.fusekernel._impl.general import _compositions, _grid_res, _simplex_grid, _weight_candidates


def test_compositions_order():
    gen = _compositions(2, 3)
    assert isinstance(gen, collections.abc.Generator)
    assert list(gen) == [(0, 0, 2), (0, 1, 1), (0, 2, 0), (1, 0, 1), (1, 1, 0), (2, 0, 0)]
    assert list(_compositions(0, 4)) == [(0, 0, 0, 0)]
    assert list(_compositions(3, 1)) == [(3,)]
    many = list(_compositions(5, 4))
    assert len(many) == len(set(many)) == comb(8, 3) and many == sorted(many)
    assert all(sum(c) == 5 and len(c) == 4 for c in many)


@pytest.mark.parametrize("call, text", [
    (lambda: _compositions(2, 0), "parts must be at least 1, got 0"),
    (lambda: _compositions(-1, 2), "total must be at least 0, got -1"),
    (lambda: _simplex_grid(3, 0), "res must be at least 1, got 0"),
    (lambda: _grid_res(1, 60), "C must be at least 2, got 1"),
    (lambda: _weight_candidates(0, 60), "C must be at least 1, got 0"),
])
def test_refused_arguments(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_simplex_grid():
    points = list(_simplex_grid(3, 2))
    expected = [[0, 0, 1], [0, 0.5, 0.5], [0, 1, 0], [0.5, 0, 0.5], [0.5, 0.5, 0], [1, 0, 0]]
    assert [p.tolist() for p in points] == expected
    assert all(p.dtype == np.float64 for p in points)


@pytest.mark.parametrize("C, cap, res", [
    (3, 6, 2), (3, 5, 2), (3, 0, 2), (3, -4, 2), (3, 60, 9), (3, 2000, 61), (4, 2000, 20), (4, 60, 5), (11, 60, 2),
])
def test_grid_res(C, cap, res):
    assert _grid_res(C, cap) == res


@pytest.mark.parametrize("C, count, distinct", [
    (1, 1, 1), (2, 21, 21), (3, 59, 55), (4, 61, 57), (5, 41, 36), (6, 63, 57), (7, 36, 29), (10, 66, 56), (11, 78, 67),
])
def test_candidate_counts(C, count, distinct):
    cands = _weight_candidates(C, 60)
    assert len(cands) == count
    assert len({tuple(c) for c in cands}) == distinct
    for c in cands:
        assert c.dtype == np.float64 and c.shape == (C,)
        assert (c >= 0).all() and abs(c.sum() - 1.0) < 1e-12
    if C >= 3:
        res = _grid_res(C, 60)
        grid = np.array(cands[:comb(res + C - 1, C - 1)]) * res
        assert np.allclose(grid, np.round(grid))


def test_candidates_of_three_channels_in_order():
    cands = _weight_candidates(3, 60)
    assert cands[0].tolist() == [0, 0, 1] and cands[54].tolist() == [1, 0, 0]
    assert [c.tolist() for c in cands[55:58]] == [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert cands[58].tolist() == [1 / 3] * 3
    assert cands[1].tolist() == [0, 1 / 9, 8 / 9]


def test_two_channels_ignore_the_cap():
    cands = _weight_candidates(2, 0)
    assert len(cands) == 21
    assert cands[0].tolist() == [1, 0] and cands[-1].tolist() == [0, 1]
    assert [c[1] for c in cands] == np.linspace(0, 1, 21).tolist()
    assert _weight_candidates(1, 60)[0].tolist() == [1.0]
