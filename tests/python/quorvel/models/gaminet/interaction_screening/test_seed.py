"""Seeds folded into, and stepped through, the signed 32-bit range."""
import pytest

from quorvel.models.gaminet.interaction_screening._seed import increment_seed, normalize_initial_seed

TOP = 2147483647
BOTTOM = -2147483648


@pytest.mark.parametrize(
    "seed, expected",
    [
        (None, None),
        (42, 42),
        (TOP, TOP),
        (BOTTOM, BOTTOM),
        (2**31, 2),
        (2**31 + 1, 3),
        (2**32 - 2, 1),
        (2**32 - 1, 2),
        (-(2**31) - 1, -1),
        (-(2**31) - 2, -2),
        (-(2**32), 0),
        (-(2**32) - 1, -1),
        (2**63, 3),
        (2**64, 5),
        (-(2**63), 0),
    ],
)
def test_normalize_initial_seed(seed, expected):
    out = normalize_initial_seed(seed)
    assert out == expected and type(out) is type(expected)


def test_in_range_seeds_come_back_as_the_same_object():
    for seed in (0.5, -3.25e9 / 2, int("2147483000"), TOP, BOTTOM):
        assert normalize_initial_seed(seed) is seed


def test_a_large_float_seed_folds_to_an_int():
    out = normalize_initial_seed(3e9)
    assert type(out) is int and out == 3_000_000_000 - TOP + 1


@pytest.mark.parametrize("seed, expected", [(None, None), (TOP, BOTTOM), (-1, 0), (2**31, 2**31 + 1)])
def test_increment_seed(seed, expected):
    assert increment_seed(seed) == expected


def test_a_sequence_wraps_from_the_top_to_the_bottom():
    seeds = [TOP - 1]
    for _ in range(3):
        seeds.append(increment_seed(seeds[-1]))
    assert seeds == [TOP - 1, TOP, BOTTOM, BOTTOM + 1]
