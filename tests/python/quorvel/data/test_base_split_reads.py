"""Split reads: X, y and weights of every split equal the pandas form of the
table and the stored lists after every change that can move the split's
rows, whatever the column types."""
import copy

import dill
import numpy as np
import pandas as pd
import pytest


def expected_rows(ds, split):
    """The active rows of a split, from the table and the stored lists."""
    mi = ds.meta_info
    if split == "main":
        stored, inactive = np.arange(len(ds.data)), mi.inactive_sample_idx
    else:
        stored = getattr(mi, f"raw_{split}_idx")
        inactive = getattr(mi, f"inactive_sample_idx_{split}")
    stored = np.asarray(stored if len(stored) else [], dtype=np.int64)
    return np.setdiff1d(stored, np.asarray(inactive if inactive else [], dtype=np.int64))


def expected_triple(ds, split):
    rows, frame = expected_rows(ds, split), ds.data
    x = frame.iloc[:, ds.feature_indices].values[rows]
    y = frame.iloc[:, [ds.target_feature_index]].values[rows]
    w = None
    if ds.sample_weight_index is not None:
        cols = [ds.sample_weight_index] if split == "main" else ds.sample_weight_index
        w = frame.iloc[:, cols].values[rows]
    return x, y, w


def assert_same_array(got, want):
    assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape
    assert got.flags.c_contiguous == want.flags.c_contiguous
    if got.dtype.kind == "f":
        np.testing.assert_array_equal(got, want)  # NaN in the same cells
    else:
        assert got.tolist() == want.tolist()


def assert_reads(ds):
    """Every split's positions and triple as the pandas form gives them."""
    assert ds.main_idx.tolist() == ds.active_sample_idx.tolist() == expected_rows(ds, "main").tolist()
    splits = ["main"] + (["train", "test"] if ds.is_splitted() else [])
    for split in splits:
        if split != "main":
            got = getattr(ds, f"{split}_idx")
            assert got.dtype == np.int64 and got.tolist() == expected_rows(ds, split).tolist()
        for got, want in zip(ds.get_X_y_data(split), expected_triple(ds, split)):
            if want is None:
                assert got is None
            else:
                assert_same_array(got, want)


def table(kind, n=12):
    rng = np.random.default_rng(0)
    columns = {"a": rng.normal(size=n), "b": rng.normal(size=n)}
    if kind == "ints":
        columns["b"] = rng.integers(0, 9, size=n)
    elif kind == "bools":
        columns = {"a": rng.normal(size=n) > 0, "b": rng.normal(size=n) > 0}
    elif kind == "texts":
        columns["b"] = np.array(list("xyz") * (n // 3), dtype=object)
    elif kind == "category":
        columns["b"] = pd.Categorical(list("xyz") * (n // 3))
    elif kind == "nullable":
        columns["b"] = pd.array([1, None] * (n // 2), dtype="Int64")
    elif kind == "nan":
        columns["a"][::3] = np.nan
    elif kind in ("float32", "int8", "complex"):  # items of 4, 1 and 16 bytes
        dtype = {"float32": np.float32, "int8": np.int8, "complex": np.complex128}[kind]
        columns = {c: (rng.normal(size=n) * 50 + (1j if kind == "complex" else 0)).astype(dtype) for c in "ab"}
    columns["w"] = rng.uniform(1, 2, size=n)
    columns["t"] = rng.normal(size=n) if kind != "text target" else np.array(list("pq") * (n // 2), dtype=object)
    return pd.DataFrame(columns)


KINDS = ["floats", "ints", "bools", "texts", "category", "nullable", "nan", "text target", "float32", "int8", "complex"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("weighted", [False, True])
def test_split_reads_equal_the_pandas_form(DS, kind, weighted):
    ds = DS()
    ds.load_dataframe(table(kind))
    if weighted:
        ds.set_sample_weight("w")
    assert_reads(ds)
    ds.set_random_split(test_ratio=0.25, random_state=1)
    ds.set_inactive_samples("train", np.array([0, 3]))
    assert_reads(ds)
    x, y, _ = ds.get_X_y_data("train")
    x[...] = x[0, 0] if kind != "category" else "x"  # the arrays are the caller's own
    y[...] = y[0, 0]
    assert_reads(ds)


def set_and_reread(ds):
    ds.set_train_idx(np.array([1, 2, 3]))
    ds.get_X_y_data("train")
    ds.set_train_idx(np.array([9, 4, 5]))


def change_data(ds):
    ds._set_data(ds.data.iloc[::-1].reset_index(drop=True) * 2)


def reload(ds):
    ds.load_dataframe(table("floats", n=9))
    ds.set_train_idx(np.array([0, 1, 2, 3]))
    ds.set_test_idx(np.array([4, 5]))


def swap_meta(ds):
    other = copy.deepcopy(ds.meta_info)
    other.set_test_idx([0, 1])
    ds._set_meta_info(other)


def mutate_returned(ds):
    for name in ("train_idx", "test_idx", "main_idx", "active_sample_idx"):
        getattr(ds, name)[:] = 0


def restored(ds):
    return dill.loads(dill.dumps(ds))


# Each change that can move a split's rows, applied after every split was
# read once; a change that returns a data set is read on that data set.
CHANGES = {
    "set_train_idx": lambda ds: ds.set_train_idx(np.array([0, 7, 5])),
    "set_test_idx": lambda ds: ds.set_test_idx(np.array([11, 1])),
    "set again after a read": set_and_reread,
    "set_random_split": lambda ds: ds.set_random_split(test_ratio=0.5, random_state=3),
    "inactive main": lambda ds: ds.set_inactive_samples("main", np.array([0, 5])),
    "active main": lambda ds: ds.set_active_samples("main", np.array([1, 2, 3])),
    "inactive train": lambda ds: ds.set_inactive_samples("train", np.array([0, 1])),
    "active train": lambda ds: ds.set_active_samples("train", np.array([2])),
    "inactive test": lambda ds: ds.set_inactive_samples("test", np.array([0])),
    "all active again": lambda ds: [ds.set_active_samples(s) for s in ("main", "train", "test")],
    "meta setter": lambda ds: ds.meta_info.set_train_idx([2, 3]),
    "meta inactive setter": lambda ds: ds.meta_info.set_inactive_sample_idx_test([0]),
    "meta array stored": lambda ds: ds.meta_info.set_test_idx(np.array([6, 8])),
    "list appended in place": lambda ds: ds.raw_train_idx.append(10),
    "list item replaced": lambda ds: ds.raw_test_idx.__setitem__(0, 2),
    "inactive list extended": lambda ds: ds.meta_info.inactive_sample_idx_train.extend([0]),
    "new data table": change_data,
    "loaded anew": reload,
    "meta information replaced": swap_meta,
    "returned positions changed": mutate_returned,
    "deep copy": copy.deepcopy,
    "pickled": restored,
}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_split_reads_follow_every_change(DS, change):
    ds = DS()
    ds.load_dataframe(table("floats"))
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.set_inactive_samples("train", np.array([1]))
    ds.set_inactive_samples("test", None)
    ds.meta_info.set_inactive_sample_idx_test([])  # an empty list, not None
    assert_reads(ds)  # every split read once before the change
    out = CHANGES[change](ds)
    assert_reads(out if isinstance(out, type(ds)) else ds)
    assert_reads(ds)


def test_positions_out_of_the_table_fail_as_numpy_fails(DS):
    ds = DS()
    ds.load_dataframe(table("floats"))
    # the meta information stores lists unchecked: negative positions count from the end
    ds.meta_info.set_train_idx([-1, 0, 3])
    ds.meta_info.set_test_idx([4, 12])
    x = ds.get_X_y_data("train")[0]
    np.testing.assert_array_equal(x, ds.data.iloc[:, ds.feature_indices].values[[-1, 0, 3]])
    with pytest.raises(IndexError, match="^index 12 is out of bounds for axis 0 with size 12$"):
        ds.get_X_y_data("test")
    ds.meta_info.set_test_idx([-13])
    with pytest.raises(IndexError, match="^index -13 is out of bounds for axis 0 with size 12$"):
        ds.test_x


@pytest.mark.parametrize("layout", ["loaded", "row-major"])
def test_large_split_reads_equal_the_pandas_form(DS, layout):
    # 60,000 rows x 20 columns: the train and test cells (4.8 MB each) are
    # copied on several threads; the loaded table holds its columns one
    # after another, a frame of a C-ordered array side by side in rows.
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(60_000, 21)), columns=[f"c{j}" for j in range(20)] + ["t"])
    ds = DS()
    ds.load_dataframe(frame)
    ds.set_target("t")
    if layout == "row-major":
        ds._set_data(pd.DataFrame(rng.normal(size=(60_000, 21)), columns=frame.columns))
    ds.set_random_split(test_ratio=0.5, random_state=0)
    ds.set_inactive_samples("test", np.array([0, 17, 29_999]))
    assert_reads(ds)
    # positions out of order, repeated and negative, as the meta information stores them
    ds.meta_info.set_train_idx(rng.integers(-60_000, 60_000, size=40_000).tolist())
    assert_reads(ds)


def test_split_views_read_the_positions_a_subclass_or_a_patch_gives(DS, monkeypatch):
    from quorvel.data.base import DataSetBase

    from .conftest import make_subclass

    class Reversed(make_subclass()):
        @property
        def test_idx(self):
            return DataSetBase.test_idx.fget(self)[::-1].copy()

        @property
        def train_y(self):  # get_X_y_data reads the views through their properties
            return "own y"

    ds = Reversed(connect=False)
    ds.load_dataframe(table("floats"))
    ds.set_random_split(test_ratio=0.5, random_state=0)
    frame, rows = ds.data, ds.test_idx
    assert rows.tolist() == sorted(rows.tolist(), reverse=True)
    np.testing.assert_array_equal(ds.test_x, frame.iloc[:, ds.feature_indices].values[rows])
    np.testing.assert_array_equal(ds.get_X_y_data("test")[1], frame.iloc[:, [ds.target_feature_index]].values[rows])
    np.testing.assert_array_equal(ds._read_target("test"), frame.iloc[:, [ds.target_feature_index]].values[rows])
    x, y, _ = ds.get_X_y_data("train")
    assert y == "own y" and ds._read_target("train") == "own y"
    np.testing.assert_array_equal(x, frame.iloc[:, ds.feature_indices].values[ds.train_idx])

    class Looked(make_subclass()):  # positions handed out by the class's own attribute lookup
        def __getattribute__(self, name):
            return np.array([1, 0]) if name == "train_idx" else super().__getattribute__(name)

    looked = Looked(connect=False)
    looked.load_dataframe(table("floats"))
    looked.set_random_split(test_ratio=0.5, random_state=0)
    x, y, _ = looked.get_X_y_data("train")
    np.testing.assert_array_equal(x, looked.data.iloc[:, looked.feature_indices].values[[1, 0]])
    np.testing.assert_array_equal(y, looked.data.iloc[:, [looked.target_feature_index]].values[[1, 0]])
    np.testing.assert_array_equal(looked.train_x, x)
    np.testing.assert_array_equal(looked._read_target("train"), y)

    plain = DS()
    plain.load_dataframe(table("floats"))
    plain.set_random_split(test_ratio=0.5, random_state=0)
    plain.get_X_y_data("train")  # the positions kept before the patch
    monkeypatch.setattr(DataSetBase, "train_idx", property(lambda self: np.array([2, 0])))
    np.testing.assert_array_equal(plain.get_X_y_data("train")[0], plain.data.iloc[:, plain.feature_indices].values[[2, 0]])
    np.testing.assert_array_equal(plain._read_target("train"),
                                  plain.data.iloc[:, [plain.target_feature_index]].values[[2, 0]])
