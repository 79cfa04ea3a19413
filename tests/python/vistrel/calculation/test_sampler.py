import numpy as np
import pytest

from vistrel.calculation.sampler import RandomSampler, RosenblattSubsampler, Sampler


def positions(n):
    return np.arange(n).reshape(-1, 1)


def scatter_sampler():
    return Sampler(sample_ratio=0.1, sample_max=500, sample_min=100, bins=50, random_state=0,
                   sample_method="rosenblatt")


@pytest.mark.parametrize("n, expected", [
    (501, list(range(5, 490, 10)) + [495]),
    (600, list(range(6, 600, 12))),
    (1000, list(range(5, 1000, 10))),
    (10007, [b * 200 + r for b in range(50) for r in range(10, 200, 20)]),
])
def test_rosenblatt_ranks_on_position_column(n, expected):
    out = scatter_sampler().sample(positions(n))
    assert out.shape == (len(expected), 1)
    assert out.ravel().tolist() == expected


@pytest.mark.parametrize("data", [positions(500), positions(15)[:0], np.zeros((20, 2))])
def test_rosenblatt_small_input_is_returned_as_is(data):
    s = RosenblattSubsampler(0.1, sample_max=500, bins=20)
    assert s.sample(data) is data
    assert s.sample_idx is None and s.shape is None


def test_rosenblatt_non_array_is_returned_unchanged():
    data = list(range(5000))
    assert RosenblattSubsampler(0.1).sample(data) is data


def test_rosenblatt_one_dimensional_gives_ascending_order_statistics():
    rng = np.random.default_rng(1)
    values = rng.permutation(3000).astype(float)
    out = RosenblattSubsampler(0.1, sample_max=2000, bins=20).sample(values)
    assert out.ndim == 1 and out.size == 20 * 15
    assert np.all(np.diff(out) > 0)


def test_rosenblatt_ratio_zero_takes_middle_rank_of_each_bin():
    out = RosenblattSubsampler(0.0, bins=20).sample(positions(2500))
    assert out.ravel().tolist()[:3] == [62, 187, 312]
    assert out.shape == (20, 1)


def test_rosenblatt_small_bins_repeat_first_row():
    out = RosenblattSubsampler(1.0).sample(positions(3000))
    assert out.shape == (2000, 1)
    assert len(np.unique(out)) == 20


def test_rosenblatt_orders_bins_by_first_column_then_second():
    rng = np.random.default_rng(2)
    data = rng.normal(size=(4000, 3))
    out = RosenblattSubsampler(0.1, sample_max=200, bins=10).sample(data, idx1=2, idx2=0)
    assert out.shape == (200, 3)
    for b in range(10):
        block = out[b * 20:(b + 1) * 20]
        assert np.all(np.diff(block[:, 0]) >= 0)
    # bins follow ascending first column (column 2)
    assert np.all(np.diff([out[b * 20:(b + 1) * 20, 2].max() for b in range(10)]) > 0)


def test_rosenblatt_cache_reuses_positions_until_shape_changes():
    s = RosenblattSubsampler(0.1, sample_max=100, bins=10)
    first = s.sample(positions(1000))
    other = positions(1000)[::-1].copy()
    assert s.sample(other).ravel().tolist() == (999 - first.ravel()).tolist()
    assert s.shape == (1000, 1)
    s.sample(positions(1200))
    assert s.shape == (1200, 1) and s.sample_idx.max() < 1200


def test_rosenblatt_nan_sorts_last():
    data = np.arange(3000, dtype=float).reshape(-1, 1)
    data[:100] = np.nan
    out = RosenblattSubsampler(0.0, bins=20).sample(data).ravel()
    assert np.isnan(out[-1]) and not np.isnan(out[:-1]).any()


def test_single_column_uses_it_for_both_sorts():
    out = RosenblattSubsampler(0.1, sample_max=100, bins=10).sample(np.arange(1000.0)[::-1].reshape(-1, 1))
    assert np.all(np.diff(out.ravel()) > 0)


@pytest.mark.parametrize("n, rows", [(80, 80), (500, 100), (3000, 300), (10000, 500)])
def test_random_sizes_with_3d_scatter_settings(n, rows):
    out = Sampler(0.1, sample_min=100, sample_max=500).sample(positions(n))
    assert out.shape == (rows, 1)
    assert len(np.unique(out)) == rows


@pytest.mark.parametrize("ratio, smin, smax, n, rows", [
    (0.0, 100, 2000, 50, 50), (0.0, 100, 2000, 500, 100), (0.0, 0, 2000, 5, 1),
    (1.0, 10, 2000, 300, 300), (0.5, 400, 100, 1000, 400),
])
def test_random_size_rules(ratio, smin, smax, n, rows):
    out = RandomSampler(ratio, smin, smax).sample(positions(n))
    assert len(out) == rows


def test_random_sample_is_reproducible_and_leaves_global_stream_alone():
    s = Sampler(0.1, sample_min=50, sample_max=50, random_state=7)
    a, b = s.sample(positions(1000)), s.sample(positions(1000))
    assert a.ravel().tolist() == b.ravel().tolist()
    # same rows the legacy generator draws after seeding
    legacy = np.random.RandomState(7).choice(list(range(1000)), 50, replace=False)
    assert a.ravel().tolist() == legacy.tolist()
    np.random.seed(123)
    expected = np.random.RandomState(123).random_sample(3)
    s.sample(positions(1000))
    assert np.random.random_sample(3).tolist() == expected.tolist()


@pytest.mark.parametrize("data, error", [(positions(0), ValueError), (np.arange(10), IndexError)])
def test_random_errors(data, error):
    with pytest.raises(error):
        RandomSampler(0.1).sample(data)


def test_ratio_above_one_cannot_draw_more_rows_than_exist():
    with pytest.raises(ValueError):
        RandomSampler(2.0, sample_min=1, sample_max=5000).sample(positions(100))


def test_unsupported_method_fails_at_sample_time():
    s = Sampler(0.1, sample_method="Random")
    assert not hasattr(s, "_obj")
    with pytest.raises(ValueError, match="Unsupported sample_method"):
        s.sample(positions(10))


def test_facade_forwards_columns_to_rosenblatt():
    data = np.column_stack([np.arange(1000.0), np.arange(1000.0)[::-1]])
    out = Sampler(0.1, sample_max=100, bins=10, sample_method="rosenblatt").sample(data, idx1=1, idx2=0)
    assert out.shape == (100, 2)
    assert out[0, 1] < out[-1, 1]


def test_rosenblatt_column_out_of_range():
    with pytest.raises(IndexError):
        RosenblattSubsampler(0.1, sample_max=10, bins=2).sample(np.zeros((50, 2)), idx1=5)
