import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.contour import QuadContourSet
from scipy.stats import gaussian_kde

from vistrel.calculation.sns_utils import KDE, kdeplot


@pytest.fixture
def xy():
    rng = np.random.default_rng(5)
    x = rng.normal(size=400)
    return x, 0.7 * x + rng.normal(scale=0.5, size=400)


def scipy_grid(x, y, grid1, grid2, weights=None, bw_adjust=1):
    kde = gaussian_kde([x, y], bw_method="scott", weights=weights)
    kde.set_bandwidth(kde.factor * bw_adjust)
    g1, g2 = np.meshgrid(grid1, grid2)
    return kde(np.vstack([g1.ravel(), g2.ravel()])).reshape(g1.shape)


def assert_density_close(density, ref):
    """The native kernel's stated tolerance: relative 1e-10 wherever the
    density reaches 1e-12 of its maximum, 1e-12 of the maximum elsewhere."""
    top = ref.max()
    allowed = np.where(ref >= 1e-12 * top, 1e-10 * ref, 1e-12 * top)
    worst = np.argmax(np.abs(density - ref) - allowed)
    assert np.all(np.abs(density - ref) <= allowed), (density.flat[worst], ref.flat[worst])


@pytest.mark.parametrize("weighted, bw_adjust, gridsize", [(False, 1, 200), (True, 1, 60), (False, 0.5, 37)])
def test_density_matches_scipy(xy, weighted, bw_adjust, gridsize):
    x, y = xy
    w = np.linspace(0.1, 3.0, x.size) if weighted else None
    density, (g1, g2) = KDE(bw_method="scott", bw_adjust=bw_adjust, gridsize=gridsize)(x, y, weights=w)
    assert density.shape == (gridsize, gridsize) and g1.size == g2.size == gridsize
    assert_density_close(density, scipy_grid(x, y, g1, g2, w, bw_adjust))


def skewed(rng):
    x = rng.lognormal(sigma=1.0, size=600)
    return x, np.log1p(x) + rng.exponential(0.3, size=600)


def correlated(rng):
    x = rng.normal(size=600)
    return x, 0.98 * x + 0.2 * rng.normal(size=600)


@pytest.mark.parametrize("shape, bw_adjust", [(skewed, 1), (correlated, 1), (correlated, 0.02)],
                         ids=["skewed", "correlated", "tiny-bandwidth"])
def test_density_tolerance_on_hard_shapes(shape, bw_adjust):
    x, y = shape(np.random.default_rng(8))
    density, (g1, g2) = KDE(bw_adjust=bw_adjust, gridsize=90)(x, y)
    ref = scipy_grid(x, y, g1, g2, bw_adjust=bw_adjust)
    assert (ref < 1e-12 * ref.max()).any()  # the far tails are on the grid
    assert_density_close(density, ref)


def test_integer_data_matches_scipy():
    rng = np.random.default_rng(1)
    x, y = rng.integers(0, 20, 300), rng.integers(0, 50, 300)
    density, (g1, g2) = KDE(gridsize=40)(x, y)
    assert_density_close(density, scipy_grid(x, y, g1, g2))


def test_grid_extent_cut_clip_and_adjust(xy):
    x, y = xy
    kde = gaussian_kde([x, y])
    sd = np.sqrt(np.diag(kde.covariance))
    g1, g2 = KDE(cut=0).define_support(x, y)
    assert (g1[0], g1[-1], g2[0], g2[-1]) == (x.min(), x.max(), y.min(), y.max())
    g1, g2 = KDE(clip=(0, None)).define_support(x, y)
    assert g1[0] == max(0, x.min() - 3 * sd[0]) and g2[0] == max(0, y.min() - 3 * sd[1])
    g1, g2 = KDE(clip=((0, 1), (None, None))).define_support(x, y)
    assert (g1[0], g1[-1]) == (0, 1) and g2[0] == pytest.approx(y.min() - 3 * sd[1])
    g1, _ = KDE(bw_adjust=2).define_support(x, y)
    assert g1[-1] == pytest.approx(x.max() + 6 * sd[0])


def test_weights_shape_density_not_grid(xy):
    x, y = xy
    w = np.where(x > 0, 5.0, 0.1)
    plain, (g1, g2) = KDE(gridsize=30)(x, y)
    weighted, (h1, h2) = KDE(gridsize=30)(x, y, weights=w)
    assert np.array_equal(g1, h1) and np.array_equal(g2, h2)
    assert not np.allclose(plain, weighted)


def test_cached_support_is_reused(xy):
    x, y = xy
    kde = KDE(gridsize=20)
    support = kde.define_support(x, y)
    _, used = kde(x * 10, y * 10)
    assert used is support


def test_cumulative_grows_to_at_most_one(xy):
    x, y = xy
    cdf, _ = KDE(gridsize=12, cumulative=True)(x, y)
    assert cdf[0, 0] == 0
    assert np.all(np.diff(cdf, axis=0) >= -1e-12) and np.all(np.diff(cdf, axis=1) >= -1e-12)
    assert cdf.max() <= 1 + 1e-9 and cdf[-1, -1] > 0.99


@pytest.mark.parametrize("x, y", [(np.ones(10), np.arange(10.0)), (np.arange(10.0), 2 * np.arange(10.0))])
def test_singular_data_raises_linalg_error(x, y):
    with pytest.raises(np.linalg.LinAlgError):
        KDE()(x, y)


def test_density_runs_without_the_gil(xy):
    import threading
    import time
    x, y = np.tile(xy[0], 100), np.tile(xy[1], 100)  # long enough on a fast machine too
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        time.sleep(0.01)
        before = len(ticks)
        KDE(gridsize=300)(x, y)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 3


# -------------------------------------------------------------- contour plotter

def contour_sets(ax):
    return [c for c in ax.get_children() if isinstance(c, QuadContourSet)]


def legend_texts(ax):
    leg = ax.get_legend()
    return None if leg is None else [t.get_text() for t in leg.get_texts()]


def test_kdeplot_leaves_pyplot_alone(xy):
    plt.close("all")
    fig = plt.figure()
    user_ax = fig.add_subplot()
    ax = kdeplot(x=xy[0], y=xy[1], levels=6, thresh=0)
    assert ax.figure is not fig and plt.gcf() is fig and plt.gca() is user_ax and not user_ax.collections
    assert plt.get_fignums() == [fig.number]
    plt.close(fig)
    cs = contour_sets(ax)
    assert len(cs) == 1 and legend_texts(ax) is None
    assert len(cs[0].levels) == 6 and np.all(np.diff(cs[0].levels) >= 0)


def test_kdeplot_levels_are_iso_proportions(xy):
    x, y = xy
    ax = kdeplot(x=x, y=y, levels=[0.05, 0.5], gridsize=80)
    density, _ = KDE(bw_method="scott", gridsize=80)(x, y)
    v = np.sort(density.ravel())[::-1]
    share = np.cumsum(v) / v.sum()
    expected = v[np.searchsorted(share, [0.95, 0.5])]
    np.testing.assert_allclose(contour_sets(ax)[0].levels, expected, rtol=1e-10)


def test_kdeplot_hue_groups_and_legend(xy):
    x, y = xy
    hue = np.where(x > 0, 2, 1)
    ax = kdeplot(x=x, y=y, hue=hue, hue_order=["2", "1"], levels=4, thresh=None, cbar=True)
    assert len(contour_sets(ax)) == 2 and legend_texts(ax) == ["2", "1"]
    assert len(ax.figure.axes) == 3  # two colour bars


def test_kdeplot_skipped_group_keeps_names_aligned(xy):
    x, y = xy
    x = x.copy()
    hue = np.array(["a"] * 200 + ["b"] * 1 + ["c"] * 199)
    with pytest.warns(UserWarning, match="KDE cannot be estimated"):
        ax = kdeplot(x=x, y=y, hue=hue, hue_order=["a", "missing", "b", "c"], levels=5)
    sets = contour_sets(ax)
    assert len(sets) == 2 and legend_texts(ax) == ["a", "c"]
    colours = [tuple(s.get_edgecolor()[0]) for s in sets]
    handles = ax.get_legend().legend_handles
    assert colours == [tuple(h.get_color()) for h in handles]


def test_kdeplot_every_group_singular(xy):
    x = np.ones(10)
    ax = kdeplot(x=x, y=np.arange(10.0), hue=["a"] * 10, warn_singular=False)
    assert contour_sets(ax) == [] and legend_texts(ax) == []
    ax = kdeplot(x=x, y=np.arange(10.0), warn_singular=False)
    assert contour_sets(ax) == []


def test_kdeplot_keyword_handling(xy):
    x, y = xy
    ax = kdeplot(x=x, y=y, n_levels=4, thresh=0, label="dropped", colors=["red"])
    cs = contour_sets(ax)[0]
    assert len(cs.levels) == 4 and tuple(cs.get_edgecolor()[0]) == (1, 0, 0, 1)
    with pytest.warns(UserWarning, match="colors parameter ignored when using hue mapping."):
        kdeplot(x=x, y=y, hue=np.where(x > 0, "p", "n"), colors=["red"])
    ax = kdeplot(x=x, y=y, cmap="deep", levels=3)
    assert len(contour_sets(ax)) == 1


def test_kdeplot_common_norm_pools_levels(xy):
    x, y = xy
    hue = np.where(x > 0, "p", "n")
    common = contour_sets(kdeplot(x=x, y=y, hue=hue, levels=3, thresh=0))
    separate = contour_sets(kdeplot(x=x, y=y, hue=hue, levels=3, thresh=0, common_norm=False))
    assert np.array_equal(common[0].levels, common[1].levels)
    assert not np.array_equal(separate[0].levels, separate[1].levels)


def test_kdeplot_bad_levels_and_no_xy(xy):
    with pytest.raises(ValueError, match=r"levels must be in \[0, 1\]"):
        kdeplot(x=xy[0], y=xy[1], levels=[0.5, 1.2])
    ax = kdeplot()
    assert contour_sets(ax) == [] and ax.get_legend() is None
