"""Rows per slicing segment on 10^6 rows: the native counting-sort kernel
behind SlicingTestBase against pandas' groupby(...).indices on the same bin
codes, for one feature with 100 bins and a pair with 20 x 20 bins; also the
one-mask-per-segment selection the kernel replaces, and the binary search
that gives the codes."""
import time

import numpy as np
import pandas as pd

from quorvel.testsuite.utils.slicing_utils import _segment_rows, get_slicing_bins


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def same_rows(native, indices, keys):
    empty = np.array([], dtype=np.int64)
    return all(np.array_equal(rows, indices.get(key, empty)) for rows, key in zip(native, keys))


def main():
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


if __name__ == "__main__":
    main()
