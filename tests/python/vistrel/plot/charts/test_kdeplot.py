"""The density curve builder: curves, weights, envelopes, marks and strips."""
import sys

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from vistrel.plot.charts.kdeplot import kdeplot
from vistrel.plot.config import DEFAULT_QUALITATIVE_PALETTE as PALETTE

RNG = np.random.default_rng(0)
A = RNG.normal(0, 1, size=100)
B = RNG.normal(3, 0.5, size=300)


def params(fig):
    return [s.get_params() for s in fig.series]


def area(p):
    xs, ys = np.array(p["data"]).T
    trapezoid = getattr(np, "trapezoid", None) or np.trapz  # numpy 2 renamed it
    return trapezoid(ys, xs)


def test_one_group_defaults():
    x = RNG.normal(size=200)
    fig = kdeplot(x)
    (s,) = fig.series
    p = s.get_params()
    assert "name" not in p and len(p["data"]) == 100
    assert (p["smooth"], p["symbol"], p["areaStyle"], p["tooltip_trigger"]) == (True, "none", {}, "item")
    assert p["emphasis"] == {"focus": "series"} and p["color"] == PALETTE[0]
    xs = [pt[0] for pt in p["data"]]
    assert xs == sorted(xs) and s.xlim == pytest.approx((xs[0], xs[-1]))
    h = np.sqrt(gaussian_kde(x).covariance[0, 0])
    assert xs[0] == pytest.approx(x.min() - 3 * h) and xs[-1] == pytest.approx(x.max() + 3 * h)
    assert area(p) == pytest.approx(1.0, abs=0.01)
    doc = fig.render()
    assert doc["xAxis"][0]["type"] == "value" and doc["tooltip"]["trigger"] == "item"


@pytest.mark.parametrize("common_norm, areas", [(True, [0.25, 0.75]), (False, [1.0, 1.0])])
def test_common_norm_weights(common_norm, areas):
    out = params(kdeplot(np.r_[A, B], label=["a"] * 100 + ["b"] * 300, common_norm=common_norm))
    assert [p["name"] for p in out] == ["a", "b"]
    assert [area(p) for p in out] == pytest.approx(areas, abs=0.01)


@pytest.mark.parametrize("fill_area, style", [(True, {"opacity": 0.8}), (False, None)])
def test_fill_area_with_two_groups(fill_area, style):
    out = params(kdeplot(np.r_[A, B], label=["a"] * 100 + ["b"] * 300, fill_area=fill_area))
    assert [p.get("areaStyle") for p in out] == [style, style]


def test_envelopes_only_widen():
    fig = kdeplot(np.r_[A, B], label=["a"] * 100 + ["b"] * 300)
    first, second = fig.series
    whole = np.r_[A, B]
    h = np.sqrt(gaussian_kde(whole).covariance[0, 0])
    assert first.xlim[0] <= whole.min() - 3 * h + 1e-9 and first.xlim[1] >= whole.max() + 3 * h - 1e-9
    assert second.xlim[0] <= first.xlim[0] and second.xlim[1] >= first.xlim[1]


def test_mean_mark_reaches_the_curve():
    out = params(kdeplot(np.r_[A, B], label=["a"] * 100 + ["b"] * 300, mean=True, color=["red", "blue"]))
    assert [p["name"] for p in out] == ["a", "a", "b", "b"]
    curve, mark = out[0], out[1]
    m = A.mean()
    assert mark["data"][0] == [pytest.approx(m), 0.0]
    assert mark["data"][1][1] == pytest.approx(gaussian_kde(A)(m)[0] * 0.25)
    assert mark["lineStyle"] == {"type": "dashed"} and mark["tooltip"] == {"show": False}
    assert mark["symbol"] == "none" and mark["color"] == "red" and out[3]["color"] == "blue"


@pytest.mark.parametrize("n, shown", [(20, 20), (500, 50)])
def test_point_strip(n, shown):
    x = RNG.normal(size=n)
    fig = kdeplot(x, label="g", scatter=True)
    curve, strip = fig.series
    p = strip.get_params()
    assert p["type"] == "scatter" and p["name"] == "g" and len(p["data"]) == shown
    assert p["symbolSize"] == 5 and "color" not in p
    ys = [item["value"][1] for item in p["data"]]
    assert all(0.01 <= y < 0.03 for y in ys)
    assert all(item["itemStyle"]["opacity"] == 1.0 for item in p["data"])


def test_group_of_one_value_is_a_foot_point():
    fig = kdeplot(np.r_[A, [3.0] * 5], label=["a"] * 100 + ["b"] * 5, mean=True)
    out = params(fig)
    assert [p["name"] for p in out] == ["a", "a", "b"]
    point = fig.series[2]
    assert point.data == [[3.0, 0], [3.0, 0]] and point.xlim is None and point.color == PALETTE[1]


def test_group_order_by_smallest_value_or_label_order():
    x = [5.0, 0.0, 6.0, 1.0, 7.0, 2.0]
    labels = ["late", "early"] * 3
    assert [s.name for s in kdeplot(x, label=labels).series] == ["early", "late"]
    assert [s.name for s in kdeplot(x, label=labels, label_order=["late", "early"]).series] == ["late", "early"]


def test_y_is_ignored():
    x = RNG.normal(size=50)
    assert params(kdeplot(x, y=[1] * 50)) == params(kdeplot(x))


def test_missing_values_are_left_out():
    x = np.r_[A, [np.nan]]
    (p,) = params(kdeplot(x))
    assert np.isfinite(np.array(p["data"])).all()


@pytest.mark.parametrize("x, kwargs, message", [
    (["a", "b", "c"], {}, "Not support string value"),
    (A, {"label": ["a"] * 100, "label_order": ["b"]}, "value of label_order should be match to label value"),
    (A, {"label": ["a"] * 50 + ["b"] * 50, "color": ["red"]}, "Color list length must match unique labels"),
    ([], {}, "at least two distinct non-missing values"),
    ([2.0, 2.0, np.nan], {}, "at least two distinct non-missing values"),
    (A, {"label": ["a"] * 10}, "label has 10 values but x has 100"),
])
def test_errors(x, kwargs, message):
    with pytest.raises(ValueError, match=message):
        kdeplot(x, **kwargs)


def test_large_groups_match_gaussian_kde_with_or_without_a_label_order():
    """Groups large enough for the native kernel's expansion, given as a text
    array: the curves equal scipy's to 1e-10 of the kernel's peak, and a
    label order (which skips the sort) draws the same figure as the order
    by smallest value."""
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.normal(2, 1, 3000), rng.lognormal(0, 1, 1000), [np.nan]])
    labels = np.repeat(np.array(["b", "a"]), [3000, 1001])
    unordered = params(kdeplot(x, label=labels, common_norm=False))
    ordered = params(kdeplot(x, label=labels, label_order=["b", "a"], common_norm=False))
    listed = params(kdeplot(x, label=labels.tolist(), label_order=["b", "a"], common_norm=False))
    for p, q, r, values in zip(unordered, ordered, listed, (x[:3000], x[3000:4000])):
        assert p["name"] == q["name"] == r["name"]
        kde = gaussian_kde(values)
        xs, ys = np.array(q["data"]).T
        peak = 1 / np.sqrt(2 * np.pi * kde.covariance[0, 0])
        assert np.max(np.abs(ys - kde(xs))) < 1e-10 * peak
        np.testing.assert_allclose(np.array(p["data"]), np.array(q["data"]), rtol=1e-13, atol=1e-15 * peak)
        assert r["data"] == q["data"] and r["xlim"] == q["xlim"]


@pytest.mark.parametrize("kw", [
    {"label_order": ["big", "small"], "common_norm": False},
    {"label_order": ["small", "big"], "mean": True, "color": ["red", "blue"]},
    {"label_order": ["big", "small"], "fill_area": False},
])
def test_samples_draw_the_figure_of_kdeplot_with_one_label_per_value(kw):
    samples_of = sys.modules["vistrel.plot.charts.kdeplot"]._kdeplot_samples
    rng = np.random.default_rng(3)
    big, small = rng.normal(0, 1, 5000), rng.normal(1, 2, 700)
    want = kdeplot(np.r_[big, small], label=np.repeat(np.array(["big", "small"]), [5000, 700]), **kw)
    got = samples_of([big, small], ["big", "small"], **kw)
    assert params(got) == params(want)
    # a sample without values draws nothing, as a label order entry without values does
    with pytest.raises(ValueError, match="label_order"):
        kdeplot(big, label=np.repeat(np.array(["big"]), 5000), **kw)
    with pytest.raises(ValueError, match="label_order"):
        samples_of([big, []], ["big", "small"], **kw)
    with pytest.raises(ValueError, match="distinct texts"):
        samples_of([big, small], ["big", "big"], **kw)
    with pytest.raises(ValueError, match=r"finite numbers only; sample 1 \(label 'small'\) holds inf"):
        samples_of([big, np.r_[small, np.inf]], ["big", "small"], **kw)
    with pytest.raises(ValueError, match="at least two distinct"):
        samples_of([[1.0, 1.0], [1.0]], ["big", "small"], **kw)
