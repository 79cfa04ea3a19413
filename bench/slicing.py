"""Slicing on the issue's sizes and on the kernel's own.

Whole tests (default): SlicingAccuracy on a fitted XGBoost regressor (10^5
rows x 20 features, 80,000 train / 20,000 test; uniform bins, 10 per
feature, MSE), every feature in one batch and one feature alone, and
CompareSlicingAccuracy of two models on one feature, against the plain
pandas steps on the same test split: one predict per model, pd.cut into the
same bins and a groupby for each segment's size and mean squared error, the
whole split's MSE as threshold. Also SlicingOverfit on one feature (bins
from the train split; the pandas steps predict both splits once, cut both
at the train edges and take each segment's gap of MSE) and
SlicingReliability on one feature (the plain split-conformal steps of
bench/reliability.py, then the mean width of the evaluated rows per
segment of the test split's bins; run it as bench/reliability.py says,
with OMP_WAIT_POLICY=PASSIVE on shared cores). Ours also draws its charts.
The segment sizes and scores of both are checked to agree; the ratio is
reference time / ours (above 1: ours is faster), each the best of several
runs (the one-feature rows run ours and the reference in turn).

Charts (`--charts`): the chart one numerical feature draws (a step line of
1,000 points over its scores above a bar chart of its segment sizes, in one
layout, rendered), its line chart alone, the line chart's figure built
from its series, the bar chart of 10 bars, the layout of the two plots and
the rendering of that layout, each per call; the whole tests above draw one
per feature. A second row: the chart of one categorical feature, the two
comparison charts of two models (step lines, grouped bars) and one axis
setter call on a line figure.

Kernel (`--kernel`): rows per slicing segment on 10^6 rows, the native
counting-sort kernel behind SlicingTestBase against pandas'
groupby(...).indices on the same bin codes, for one feature with 100 bins
and a pair with 20 x 20 bins; also the one-mask-per-segment selection the
kernel replaces, and the binary search that gives the codes.

    python bench/slicing.py [--kernel | --charts] [--threads N]
"""
import sys

import numpy as np
import pandas as pd

from quorvel.testsuite.utils.slicing_utils import _segment_rows, get_slicing_bins
from _data import boosted_regression, data_set
from _timing import best_of, best_of_pair
from _size import size


def same_rows(native, indices, keys):
    empty = np.array([], dtype=np.int64)
    return all(np.array_equal(rows, indices.get(key, empty)) for rows, key in zip(native, keys))


def kernel():
    rng = np.random.default_rng(0)
    n = 1_000_000
    x1 = rng.normal(size=n)
    x2 = rng.gamma(2.0, size=n)

    def codes(x, bins):
        edges, _ = get_slicing_bins(x.reshape(-1, 1), feature_names=["f"], bins=bins)
        return np.digitize(x, edges["f"][1:-1]), bins

    print(f"{'case':>14} {'native s':>10} {'pandas s':>10} {'pandas/native':>14} {'masks s':>9} "
          f"{'masks/native':>13}")

    c, k = codes(x1, 100)
    t_native, native = best_of(lambda: _segment_rows(c, k), 5)
    t_pandas, indices = best_of(lambda: pd.Series(c).groupby(c).indices, 3)
    t_masks, _ = best_of(lambda: [np.flatnonzero(c == s) for s in range(k)], 1)
    assert same_rows(native, indices, range(k))
    print(f"{'1-D, 100 bins':>14} {t_native:>10.4f} {t_pandas:>10.4f} {t_pandas / t_native:>14.1f} "
          f"{t_masks:>9.3f} {t_masks / t_native:>13.1f}")

    a, ka = codes(x1, 20)
    b, kb = codes(x2, 20)
    t_native, native = best_of(lambda: _segment_rows(a, ka, b, kb), 5)
    frame = pd.DataFrame({"a": a, "b": b})
    t_pandas, indices = best_of(lambda: frame.groupby(["a", "b"]).indices, 3)
    t_masks, _ = best_of(lambda: [np.flatnonzero((a == i) & (b == j)) for i in range(ka) for j in range(kb)], 1)
    assert same_rows(native, indices, [(i, j) for i in range(ka) for j in range(kb)])
    print(f"{'2-D, 20 x 20':>14} {t_native:>10.4f} {t_pandas:>10.4f} {t_pandas / t_native:>14.1f} "
          f"{t_masks:>9.3f} {t_masks / t_native:>13.1f}")

    # The codes themselves: the kernel's binary search (inside the bin counts)
    # against numpy's digitize over the same edges.
    t_bins, _ = best_of(lambda: get_slicing_bins(x1.reshape(-1, 1), bins=100), 3)
    edges = np.linspace(x1.min(), x1.max(), 101)
    t_digitize, _ = best_of(lambda: np.bincount(np.digitize(x1, edges[1:-1])), 3)
    print(f"bins and counts, 100 uniform bins: native {t_bins:.4f} s, numpy digitize + bincount "
          f"{t_digitize:.4f} s, ratio {t_digitize / t_bins:.1f}")


ROWS, FEATURES, TRAIN = size(100_000, 2_000), 20, size(80_000, 1_600)
BINS = 10
# The one-feature rows, whose fixed cost beside the predict calls is a few
# per cent of a run, take ours and the reference in turn, best of this many.
PAIRED = size(15, 1)
# the whole tests' other rows: best of this many
BEST = size(3, 1)


def fitted(threads):
    """The data set and two fitted XGBoost regressors of different depth."""
    from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor

    ds = data_set(*boosted_regression(ROWS, FEATURES), prefix="X")
    ds.set_train_idx(np.arange(TRAIN))
    ds.set_test_idx(np.arange(TRAIN, ROWS))
    Xtr, ytr, _ = ds.get_X_y_data("train")
    models = []
    for name, depth in (("XGB-4", 4), ("XGB-2", 2)):
        model = QvXGBRegressor(max_depth=depth, n_estimators=200, n_jobs=threads, name=name)
        model.fit(Xtr, np.ravel(ytr))
        models.append(model)
    return ds, models


def pandas_slicing(model, X, y, columns):
    """One predict, then per column: uniform bins from its range, pd.cut
    (lowest edge in, the last bin closed), and the size and MSE of every
    segment by one groupby; the threshold is the MSE of the whole split."""
    error = pd.Series((y - model.predict(X)) ** 2)
    threshold = error.mean()
    out = {}
    for j in columns:
        x = X[:, j]
        edges = np.linspace(x.min(), x.max(), BINS + 1)
        codes = pd.cut(x, edges, right=False, labels=False)
        codes = np.where(x == edges[-1], BINS - 1, codes)
        grouped = error.groupby(codes).agg(["size", "mean"]).reindex(range(BINS))
        grouped["weak"] = grouped["mean"] >= threshold
        out[j] = grouped
    return out


def agree(records, reference):
    """Every segment's size and MSE of ours against the pandas steps'."""
    sizes = np.array([r["Size"] for r in records], dtype=float)
    scores = np.array([r["MSE"] for r in records], dtype=float)
    ref_sizes = np.nan_to_num(reference["size"].to_numpy(dtype=float))
    np.testing.assert_array_equal(sizes, ref_sizes)
    np.testing.assert_allclose(scores, reference["mean"].to_numpy(dtype=float), rtol=1e-9, equal_nan=True)


def segment_codes(x, edges):
    """The bins of x at `edges`: [lo, hi) with the last bin closed, values
    below the lowest edge in the first bin and above the highest in the last."""
    codes = pd.cut(x, edges, right=False, labels=False)
    codes = np.where(x >= edges[-1], len(edges) - 2, np.where(x < edges[0], 0, codes))
    return codes.astype(np.int64)


def pandas_overfit(model, Xtr, ytr, Xte, yte, j):
    """One predict per split; uniform edges from the train column's range;
    each split's segment sizes and MSE by one groupby, the gap test - train,
    the threshold the whole test MSE minus the whole train MSE."""
    x = Xtr[:, j]
    edges = np.linspace(x.min(), x.max(), BINS + 1)
    sides = []
    for X, y in ((Xtr, ytr), (Xte, yte)):
        error = pd.Series((y - model.predict(X)) ** 2)
        sides.append((error.groupby(segment_codes(X[:, j], edges)).agg(["size", "mean"]).reindex(range(BINS)),
                      error.mean()))
    (train, whole_train), (test, whole_test) = sides
    gap = test["mean"] - train["mean"]
    return train["size"], test["size"], gap, gap >= whole_test - whole_train


def pandas_reliability(model, X, y, j):
    """The plain split-conformal steps, then per segment of the split's
    uniform bins the size and mean width of the evaluated rows."""
    from sklearn.model_selection import train_test_split

    from reliability import plain_steps

    width, _ = plain_steps(model, X, y)
    _, ev = train_test_split(np.arange(len(y)), test_size=0.5, random_state=0)
    x = X[:, j]
    edges = np.linspace(x.min(), x.max(), BINS + 1)
    grouped = pd.Series(width).groupby(segment_codes(x[ev], edges)).agg(["size", "mean"]).reindex(range(BINS))
    grouped["weak"] = grouped["mean"] >= width.mean()
    return grouped


def whole_tests(threads):
    from quorvel.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
    from quorvel.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

    ds, (model, other) = fitted(threads)
    X, y, _ = ds.get_X_y_data("test")
    y = np.ravel(y)
    every = list(range(FEATURES))
    print(f"{ROWS} rows x {FEATURES} features, test split {len(y)} rows, XGBoost 200 trees, {BINS} uniform bins, "
          f"MSE, {threads} thread(s)")
    print(f"{'case':>28} {'ours s':>8} {'pandas s':>9} {'pandas/ours':>12}")

    t_ours, res = best_of(lambda: SlicingAccuracy(ds, model).run(bins=BINS), BEST)
    t_ref, ref = best_of(lambda: pandas_slicing(model, X, y, every), BEST)
    for j in every:
        agree([r for r in res.value if r["Feature"] == f"X{j}"], ref[j])
    print(f"{'accuracy, 20 features':>28} {t_ours:>8.3f} {t_ref:>9.3f} {t_ref / t_ours:>12.2f}")

    t_ours, res, t_ref, ref = best_of_pair(lambda: SlicingAccuracy(ds, model).run(features="X0", bins=BINS),
                                           lambda: pandas_slicing(model, X, y, [0]), PAIRED)
    agree(res.value, ref[0])
    print(f"{'accuracy, one feature':>28} {t_ours:>8.3f} {t_ref:>9.3f} {t_ref / t_ours:>12.2f}")

    pair = [model, other]
    t_ours, res, t_ref, refs = best_of_pair(lambda: CompareSlicingAccuracy(ds, pair).run(features="X0", bins=BINS),
                                            lambda: [pandas_slicing(m, X, y, [0]) for m in pair], PAIRED)
    for m, r in zip(pair, refs):
        agree(res.value[m.name], r[0])
    print(f"{'comparison, 2 models, one':>28} {t_ours:>8.3f} {t_ref:>9.3f} {t_ref / t_ours:>12.2f}")

    from quorvel.testsuite.diagnose.slicing_overfit import SlicingOverfit
    from quorvel.testsuite.diagnose.slicing_reliability import SlicingReliability

    Xtr, ytr, _ = ds.get_X_y_data("train")
    ytr = np.ravel(ytr)
    t_ours, res, t_ref, (train_size, test_size, gap, weak) = best_of_pair(
        lambda: SlicingOverfit(ds, model).run(features="X0", bins=BINS),
        lambda: pandas_overfit(model, Xtr, ytr, X, y, 0), PAIRED)
    np.testing.assert_array_equal([r["train-Size"] for r in res.value], np.nan_to_num(train_size.to_numpy(float)))
    np.testing.assert_array_equal([r["test-Size"] for r in res.value], np.nan_to_num(test_size.to_numpy(float)))
    np.testing.assert_allclose([r["GAP"] for r in res.value], gap.to_numpy(float), rtol=1e-9, atol=1e-12,
                               equal_nan=True)
    assert [r["Weak"] for r in res.value] == weak.tolist()
    print(f"{'overfit, one feature':>28} {t_ours:>8.3f} {t_ref:>9.3f} {t_ref / t_ours:>12.2f}")

    t_ours, res = best_of(lambda: SlicingReliability(ds, model).run(features="X0", bins=BINS), BEST)
    t_ref, ref = best_of(lambda: pandas_reliability(model, X, y, 0), BEST)
    np.testing.assert_array_equal([r["Size"] for r in res.value], np.nan_to_num(ref["size"].to_numpy(float)))
    np.testing.assert_allclose([r["Width"] for r in res.value], ref["mean"].to_numpy(float), rtol=1e-9,
                               equal_nan=True)
    print(f"{'reliability, one feature':>28} {t_ours:>8.3f} {t_ref:>9.3f} {t_ref / t_ours:>12.2f}")


def charts():
    import quorvel.testsuite.base  # noqa: F401  (the slicing base derives from it)
    from quorvel.testsuite.utils.slicing_base import SlicingTestBase
    from vistrel.plot.charts import barplot, lineplot
    from vistrel.plot.container import Figure, SubPlots

    rng = np.random.default_rng(0)
    scores = rng.random(BINS)
    kw = dict(scores=scores, ticks=np.array([f"[{i}, {i + 1})" for i in range(BINS)]),
              counts=rng.integers(1, 3000, BINS), threshold=0.5, feature_name="X0", name="Slicing", metric="MSE")
    x = np.linspace(0, 1, 1000)
    y = scores[np.digitize(x, np.linspace(0, 1, BINS + 1)[1:-1])]
    series = lineplot(x, y).series

    def per_call(fn, calls=200):
        return best_of(lambda: [fn() for _ in range(calls)], 5)[0] / calls * 1e3

    # The chart's parts: its bar chart of the segment sizes, and its layout
    # of the two plots. A layout takes its plots' series and axes over, so
    # each call gets plots of its own, drawn before the timing starts.
    def layout(plots):
        return SubPlots(plots=plots, subplots_grid=[10, 10],
                        subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])

    def plots():
        return [lineplot(x, y), barplot(x=kw["ticks"], y=kw["counts"], orient="vertical")]

    def layout_per_call(calls=100, repeat=5):
        batches = iter([[plots() for _ in range(calls)] for _ in range(repeat)])
        return best_of(lambda: [layout(p) for p in next(batches)], repeat)[0] / calls * 1e3

    laid_out = layout(plots())
    print(f"{'one feature chart ms':>22} {'lineplot ms':>12} {'Figure ms':>10} {'barplot ms':>11} "
          f"{'SubPlots ms':>12} {'render ms':>10}")
    print(f"{per_call(lambda: SlicingTestBase._visualize_1D_numerical(**kw)):>22.3f} "
          f"{per_call(lambda: lineplot(x, y)):>12.3f} {per_call(lambda: Figure(series=series)):>10.3f} "
          f"{per_call(lambda: barplot(x=kw['ticks'], y=kw['counts'], orient='vertical')):>11.3f} "
          f"{layout_per_call():>12.3f} {per_call(laid_out.render):>10.3f}")

    pair = {"A": scores, "B": scores[::-1].copy()}
    multi = dict(kw, scores=pair, labels={m: np.array([m] * BINS) for m in pair})
    del multi["threshold"]
    line_fig = lineplot(x, y)
    print(f"{'categorical chart ms':>22} {'2-model lines ms':>17} {'2-model bars ms':>16} {'axis setter us':>15}")
    print(f"{per_call(lambda: SlicingTestBase._visualize_1D_categorical(**kw)):>22.3f} "
          f"{per_call(lambda: SlicingTestBase._visualize_1D_numerical_multi(**multi), 100):>17.3f} "
          f"{per_call(lambda: SlicingTestBase._visualize_1D_categorical_multi(**multi)):>16.3f} "
          f"{per_call(lambda: line_fig.set_xaxis(lim=[0, 1]), 1000) * 1e3:>15.1f}")


def main():
    args = sys.argv[1:]
    threads = int(args[args.index("--threads") + 1]) if "--threads" in args else 2
    if "--kernel" in args:
        kernel()
    elif "--charts" in args:
        charts()
    else:
        whole_tests(threads)


if __name__ == "__main__":
    main()
