"""The fixed cost of reading a split: get_X_y_data on a data set of 10^5
rows x 20 float features and a target (80,000 train / 20,000 test, drawn by
set_random_split; the "main" split every row), against the plain steps that
give the same arrays: numpy's take of the split's rows from the table's
arrays (positions known), and the pandas form of the data set's own
definition (the stored lists turned into sorted positions, the columns'
values, then the rows). Ours and numpy's take run in turn. The arrays of
all three are checked to be equal; the ratio is reference time / ours
(above 1: ours is faster).

    python bench/split_read.py [--rows N]
"""
import sys

import numpy as np

from _data import boosted_regression, data_set
from _timing import best_of, best_of_pair
from _size import size

ROWS, FEATURES, REPEAT = size(100_000, 2_000), 20, size(15, 1)


def pandas_form(ds, split):
    """X and y as the data set defines them, step by step in pandas."""
    mi, frame = ds.meta_info, ds.data
    if split == "main":
        rows = np.arange(len(frame))
    else:
        inactive = getattr(mi, f"inactive_sample_idx_{split}") or []
        rows = np.setdiff1d(np.asarray(getattr(mi, f"raw_{split}_idx")), np.asarray(inactive, dtype=np.int64))
    x = frame.iloc[:, ds.feature_indices].values[rows]
    y = frame.iloc[:, [ds.target_feature_index]].values[rows]
    return x, y


def main():
    rows = int(sys.argv[sys.argv.index("--rows") + 1]) if "--rows" in sys.argv else ROWS
    X, y = boosted_regression(rows, FEATURES)
    ds = data_set(X, y, "f")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    Y = y.reshape(-1, 1)
    positions = {"main": np.arange(rows), "train": ds.train_idx, "test": ds.test_idx}
    print(f"{rows} rows x {FEATURES} float features, best of {REPEAT}")
    print(f"{'split':>6} {'rows':>7} {'ours ms':>8} {'numpy take ms':>14} {'take/ours':>10} "
          f"{'pandas form ms':>15} {'pandas/ours':>12}")
    for split, at in positions.items():
        # ours and numpy's take in turn, so a change of the machine's state weighs on both alike
        t_ours, (x_ours, y_ours, w_ours), t_take, (x_take, y_take) = best_of_pair(
            lambda: ds.get_X_y_data(split), lambda: (X.take(at, axis=0), Y.take(at, axis=0)), REPEAT)
        t_pd, (x_pd, y_pd) = best_of(lambda: pandas_form(ds, split), REPEAT)
        assert w_ours is None
        for ours, take, form in ((x_ours, x_take, x_pd), (y_ours, y_take, y_pd)):
            assert ours.dtype == form.dtype and ours.flags.c_contiguous == form.flags.c_contiguous
            assert np.array_equal(ours, take) and np.array_equal(ours, form)
        print(f"{split:>6} {len(at):>7} {t_ours * 1e3:>8.2f} {t_take * 1e3:>14.2f} {t_take / t_ours:>10.2f} "
              f"{t_pd * 1e3:>15.2f} {t_pd / t_ours:>12.2f}")


if __name__ == "__main__":
    main()
