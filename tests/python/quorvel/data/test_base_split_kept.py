"""The arrays a data set keeps for its own readers (`_read_split`): one read
of a split serves the next while nothing it came from changed, every change
that can alter them gives the new data, the kept arrays are read-only, and
the public reads stay the caller's own arrays."""
import numpy as np
import pandas as pd
import pytest

from .test_base_split_reads import CHANGES, KINDS, assert_reads, assert_same_array, expected_triple, table


# Without copy-on-write (pandas 2 with the mode off) a write into the table
# lands unseen in the very block a kept array came from, so nothing is kept.
COPY_ON_WRITE = int(pd.__version__.split(".")[0]) >= 3 or pd.get_option("mode.copy_on_write") is True


def splits_of(ds):
    return ["main"] + (["train", "test"] if ds.is_splitted() else [])


def assert_kept_reads(ds):
    """Every split's kept triple, and its target read alone, as the pandas
    form of the table gives them."""
    for split in splits_of(ds):
        expected = expected_triple(ds, split)
        for got, want in zip((*ds._read_split(split), ds._read_target(split)), (*expected, expected[1])):
            if want is None:
                assert got is None
            else:
                assert_same_array(got, want)


def write_cells(ds):
    ds.data.iloc[[0, 4, 7], 0] = [10.0, 20.0, 30.0]


def write_column(ds):
    ds.data.iloc[:, 1] = np.arange(len(ds.data), dtype=float)


def replace_column(ds):
    ds.data["a"] = -ds.data["a"]


def write_target(ds):
    ds.data.loc[:, "t"] = 7.5


# Each change that can alter a kept array, on top of every change that moves
# a split's rows.
KEPT_CHANGES = {
    **CHANGES,
    "target changed": lambda ds: ds.set_target("a"),
    "sample weight set": lambda ds: ds.set_sample_weight("w"),
    "feature deactivated": lambda ds: ds.set_inactive_features(["b"]),
    "features activated": lambda ds: ds.set_active_features(["a", "t"]),
    "feature type changed": lambda ds: ds.set_feature_type("b", "categorical"),
    "cells written into the table": write_cells,
    "column written into the table": write_column,
    "column replaced in the table": replace_column,
    "target written into the table": write_target,
}


# Both readers keep what they gather: the package's own, and the public
# get_X_y_data, which hands out a copy.
READERS = {"package reads": assert_kept_reads, "public reads": assert_reads}


def block_per_column(frame):
    """The same table with each column in a block of its own, as a frame
    built column by column holds it."""
    out = pd.DataFrame(index=frame.index)
    for name in frame.columns:
        out[name] = frame[name].to_numpy().copy()
    return out


def loaded(ds, frame, layout="blocks by dtype"):
    """ds with `frame` loaded (a load copies it into one block per dtype)
    and, for "a block per column", that layout installed as the working
    table, as a step that builds its table column by column installs it."""
    ds.load_dataframe(frame)
    if layout == "a block per column":
        ds._set_data(block_per_column(ds.data))
    return ds


# A table's blocks: one per dtype (as a load makes them), or one per
# column, where a run of wanted columns spans several.
LAYOUTS = ["blocks by dtype", "a block per column"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("change", list(KEPT_CHANGES), ids=list(KEPT_CHANGES))
def test_kept_reads_follow_every_change(DS, change, reader, layout):
    ds = loaded(DS(), table("floats"), layout)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.set_inactive_samples("train", np.array([1]))
    READERS[reader](ds)  # every split read, and kept, before the change
    out = KEPT_CHANGES[change](ds)
    changed = out if isinstance(out, type(ds)) else ds
    assert_kept_reads(changed)
    assert_reads(changed)
    assert_kept_reads(ds)


@pytest.mark.parametrize("kind", KINDS)
def test_kept_reads_equal_the_pandas_form(DS, kind):
    ds = DS()
    ds.load_dataframe(table(kind))
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.25, random_state=1)
    assert_kept_reads(ds)
    assert_kept_reads(ds)


@pytest.mark.skipif(not COPY_ON_WRITE, reason="this pandas does not copy on write: nothing is kept")
def test_a_kept_array_serves_the_next_read_read_only_and_public_reads_stay_the_callers_own(DS):
    ds = DS()
    ds.load_dataframe(table("floats", n=30))
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    first, again = ds._read_split("train"), ds._read_split("train")
    assert all(a is b for a, b in zip(first, again))  # read once, then served
    assert ds._read_target("train") is first[1]
    for kept in first:
        assert not kept.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            kept[0] = 0
    own = ds.get_X_y_data("train")
    for mine, kept in zip(own, first):
        assert mine.flags.writeable and not np.shares_memory(mine, kept)
        np.testing.assert_array_equal(mine, kept)
        mine[...] = 0
    assert_kept_reads(ds)
    assert all(a is b for a, b in zip(ds._read_split("train"), first))


@pytest.mark.skipif(not COPY_ON_WRITE, reason="this pandas does not copy on write: nothing is kept")
def test_columns_in_blocks_of_their_own_are_kept_and_read_column_by_column(DS):
    ds = loaded(DS(), table("floats", n=30), "a block per column")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    first = ds._read_split("train")
    assert ds._read_split("train")[0] is first[0]
    # The kept entry holds each column's own block, never a copy of the run.
    held = ds._DataSetBase__split_arrays["train_x"][4]
    assert [values.ndim for _, values in held] == [1] * first[0].shape[1]
    assert not any(values.flags.writeable for _, values in held)
    assert_kept_reads(ds)


@pytest.mark.skipif(not COPY_ON_WRITE, reason="this pandas does not copy on write: nothing is kept")
def test_public_reads_hand_out_their_own_copies_of_what_is_kept(DS):
    ds = DS()
    ds.load_dataframe(table("floats", n=30))
    ds.set_random_split(test_ratio=0.3, random_state=0)
    first = ds.get_X_y_data("test")
    kept = ds._read_split("test")  # the public read's gather, served
    assert kept[0] is ds._read_split("test")[0] and not kept[0].flags.writeable
    again = ds.get_X_y_data("test")
    for mine, other, shared in zip(first[:2], again[:2], kept[:2]):
        assert mine.flags.writeable and mine.flags.c_contiguous
        assert not np.shares_memory(mine, other) and not np.shares_memory(mine, shared)
        np.testing.assert_array_equal(mine, shared)
        np.testing.assert_array_equal(other, shared)
    first[0][...] = -1.0  # the caller's own: nothing kept changes
    np.testing.assert_array_equal(ds.get_X_y_data("test")[0], kept[0])


@pytest.mark.skipif(not COPY_ON_WRITE, reason="this pandas does not copy on write: nothing is kept")
def test_the_kept_arrays_of_a_data_set_stay_within_64_mib(DS):
    # One feature and the target of 4.5 million rows: the main split's X and
    # y are 36 MB each, so the second does not fit beside the first.
    n = 4_500_000
    ds = DS()
    ds.load_dataframe(pd.DataFrame({"a": np.arange(n, dtype=float), "t": np.ones(n)}))
    x, y, _ = ds._read_split("main")
    again = ds._read_split("main")
    assert again[0] is x  # kept
    assert again[1] is not y and not np.shares_memory(again[1], y)  # read afresh
    np.testing.assert_array_equal(again[1], y)
    del x, y, again


@pytest.mark.skipif(COPY_ON_WRITE, reason="this pandas copies on write: reads are kept")
def test_without_copy_on_write_every_read_gathers_afresh(DS):
    ds = DS()
    ds.load_dataframe(table("floats", n=30))
    ds.set_random_split(test_ratio=0.3, random_state=0)
    first = ds._read_split("train")
    assert first[0] is not ds._read_split("train")[0]
    write_cells(ds)  # in place, in the block the first read came from
    assert_kept_reads(ds)


def test_a_class_with_its_own_reads_is_read_through_them(DS):
    from .conftest import make_subclass

    class Own(make_subclass()):
        def get_X_y_data(self, dataset="main"):
            x, y, w = super().get_X_y_data(dataset)
            return x + 1, y + 10, w

    ds = Own(connect=False)
    ds.load_dataframe(table("floats"))
    ds.set_random_split(test_ratio=0.25, random_state=0)
    for split in ("main", "train", "test"):
        x = ds._read_split(split)[0]
        assert x.flags.writeable
        np.testing.assert_array_equal(x, expected_triple(ds, split)[0] + 1)
        np.testing.assert_array_equal(ds._read_target(split), expected_triple(ds, split)[1] + 10)


def test_a_preprocessing_step_gives_the_new_data():
    from quorvel.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(0)
    ds = LocalDataSet("kept")
    ds.load_dataframe(pd.DataFrame({"x": rng.normal(size=20) * 5, "z": rng.normal(size=20), "t": rng.normal(size=20)}))
    ds.set_random_split(test_ratio=0.25, random_state=0)
    before = [np.array(a) for a in ds._read_split("train")[:2]]
    ds.scale_numerical(features=("x", "z"), method="minmax")
    ds.preprocess()
    assert_kept_reads(ds)
    assert not np.array_equal(ds._read_split("train")[0], before[0])
    assert ds._read_split("train")[0].max() <= 1.0


# Tables whose cells are the caller's own numpy memory: a frame over an
# array, a frame of column views (both without a copy), the array itself.
SHARED_MEMORY = {
    "frame over an array": lambda cells: pd.DataFrame(cells, columns=["x", "z", "y"], copy=False),
    "frame of column views": lambda cells: pd.DataFrame({"x": cells[:, 0], "z": cells[:, 1], "y": cells[:, 2]},
                                                        copy=False),
    "array": lambda cells: cells,
}


@pytest.mark.parametrize("form", list(SHARED_MEMORY))
def test_a_write_into_the_callers_memory_after_the_load_changes_no_read(DS, form):
    rng = np.random.default_rng(3)
    cells = np.column_stack([rng.normal(size=40), rng.normal(size=40), rng.integers(0, 2, 40).astype(float)])
    original = cells.copy()
    ds, fresh = DS(), DS()
    ds.load_dataframe(SHARED_MEMORY[form](cells))
    fresh.load_dataframe(SHARED_MEMORY[form](original.copy()))
    for d in (ds, fresh):
        d.set_random_split(test_ratio=0.25, random_state=0)
    assert_kept_reads(ds)  # read, and kept, before the write
    cells[:, 0] = -1.0
    cells[:5, 2] = 9.0
    pd.testing.assert_frame_equal(ds.data, fresh.data)
    for split in splits_of(ds):
        for got, want in zip((*ds._read_split(split), *ds.get_X_y_data(split)), 2 * (*fresh.get_X_y_data(split),)):
            if want is None:
                assert got is None
            else:
                np.testing.assert_array_equal(got, want)
    assert_kept_reads(ds)
