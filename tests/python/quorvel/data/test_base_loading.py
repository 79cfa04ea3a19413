"""Data set state, construction and the loaders."""
import inspect
import shutil
import sys

import numpy as np
import pandas as pd
import pytest

from quorvel.data.base import DataSetBase
from quorvel.data.meta_info import DataMetaInfo


def test_empty_data_set():
    ds = DataSetBase()
    assert ds.name == "dataset" and ds._DataSetBase__experiment_name == "quorvel_dataset"
    assert ds.data is None and ds.raw_data is None and ds.protected_data is None
    assert ds.raw_extra_data == {} and ds.extra_data == {} and ds.protected_extra_data == {}
    assert ds.is_built_in() is False and ds._built_in_ is False
    assert ds._repr_html_() is None
    assert str(inspect.signature(DataSetBase)) == "(name: 'str' = 'dataset', experiment_name: 'str' = 'quorvel_dataset')"
    for attr in ("meta_info", "version", "shape", "feature_names", "active_sample_idx"):
        with pytest.raises(AttributeError, match="holds no data yet"):
            getattr(ds, attr)
    for split in ("main", "train", "no_such_split"):  # an unknown name too: no None for a caller to check
        with pytest.raises(AttributeError, match="holds no data yet"):
            ds.get_X_y_data(split)
    other = DataSetBase(name="n", experiment_name="e")
    assert other.raw_extra_data is not ds.raw_extra_data and other.extra_data is not ds.extra_data
    assert not hasattr(ds, "mlflow_client")  # the base constructor does not touch the store


@pytest.mark.parametrize("attr", ["data", "name", "shape", "raw_data", "meta_info", "extra_data", "train_idx", "x"])
def test_properties_are_read_only(loaded, attr):
    with pytest.raises(AttributeError):
        setattr(loaded, attr, None)


def test_reset_keeps_name_and_meta_but_drops_tables(loaded):
    loaded._set_raw_extra_data("oot", loaded.raw_data.copy())
    held = loaded.raw_extra_data
    meta = loaded.meta_info
    loaded._reset_all()
    assert loaded.name == "dataset" and loaded.meta_info is meta
    assert loaded.data is None and loaded.raw_data is None and loaded.raw_extra_data == {}
    assert held == {"oot": held["oot"]} and loaded.raw_extra_data is not held


def test_load_array_and_frame(DS):
    ds = DS()
    ds.load_dataframe(np.arange(15.0).reshape(5, 3))
    assert list(ds.data.columns) == ["X1", "X2", "X3"] and list(ds.data.index) == [0, 1, 2, 3, 4]
    # five distinct values are few enough to count as categorical
    assert ds.target_feature_name == "X3" and ds.task_type == "Classification" and ds.shape == (5, 3)
    assert ds.feature_names == ["X1", "X2"] and ds.version == 1

    caller = pd.DataFrame([[1, 2, 0], [3, 4, 1], [5, 6, 0]], columns=[0, 1, 2], index=[10, 20, 30])
    ds.load_dataframe(caller)
    assert list(ds.data.columns) == ["0", "1", "2"] and list(ds.data.index) == [0, 1, 2]
    assert list(caller.columns) == [0, 1, 2] and list(caller.index) == [10, 20, 30]
    assert ds.to_df() is ds.to_df(raw_data=True) is ds.data is ds.raw_data
    assert ds.task_type == "Classification"
    assert "<table" in ds._repr_html_()
    ds.data.iloc[0, 0] = 99  # the property hands out the data set's own frame
    assert ds.raw_data.iloc[0, 0] == 99


def test_built_in_table_sets_name_and_flag(DS, frame):
    ds = DS()
    ds.load("TaiwanCredit")
    assert ds.name == "TaiwanCredit" and ds.is_built_in() is True and ds.meta_info.name == "dataset"
    assert ds.shape == (30000, 24) and ds.target_feature_name == "default payment next month"
    with pytest.raises(RuntimeError, match="The specified data does not exist."):
        ds.load("Iris")
    assert ds.shape == (30000, 24) and ds.is_built_in()
    ds.load_dataframe(frame)
    assert ds.name == "TaiwanCredit" and ds.is_built_in() is False and ds.shape == (6, 4)


def test_load_csv_passes_its_arguments(DS, tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a;b;c\n1;2;3\n4;5;6\n")
    ds = DS()
    ds.load_csv(str(path), sep=";", usecols=["a", "c"])
    assert list(ds.data.columns) == ["a", "c"] and ds.data["c"].tolist() == [3, 6]
    with pytest.raises(FileNotFoundError):
        ds.load_csv(str(tmp_path / "missing.csv"))
    assert ds.shape == (2, 2)


@pytest.mark.parametrize("bad, error, message", [
    ([[1, 2], [3, 4]], TypeError, r"No valid format detected for data \(pd.DataFrame or np.ndarray\)."),
    (np.arange(4.0), ValueError, "two-dimensional"),
    (np.zeros((2, 2, 2)), ValueError, "two-dimensional"),
    (pd.DataFrame(index=[0, 1]), ValueError, "no columns"),
    (pd.DataFrame({"a": [1, pd.Timestamp("2020-01-01"), 3], "t": [0, 1, 0]}), ValueError,
     r"The column 'a' mixes numbers with Timestamp values \(row 1: Timestamp\('2020-01-01 00:00:00'\)\).*"
     r"pd.to_datetime\(frame\['a'\], errors='coerce'\)"),
    (pd.DataFrame({"a": ["1", np.datetime64("2020-01-01"), "x"], "t": [0, 1, 0]}), ValueError,
     "The column 'a' mixes numbers with datetime64 values"),
    (pd.DataFrame({"a": pd.Categorical([1, pd.Timestamp("2020-01-01"), 1]), "t": [0, 1, 0]}), ValueError,
     r"The column 'a' mixes numbers with Timestamp values \(row 1: "),  # categories of objects: read as its cells
    (pd.DataFrame({"a": [1, [2, 3], 4], "t": [0, 1, 0]}), ValueError,
     r"The column 'a' holds a list-like value in row 1 \(list \[2, 3\]\).*frame\['a'\].astype\(str\)"),
    (pd.DataFrame({"a": [{"k": 1}, {"k": 2}], "t": [0, 1]}), ValueError, "holds a list-like value in row 0 \\(dict"),
    (pd.DataFrame([[1, 2], [3, 4]], columns=pd.MultiIndex.from_tuples([("x", "a"), ("x", "b")])), ValueError,
     r"columns have 2 levels \(a MultiIndex, e.g. \('x', 'a'\)\).*Flatten them first"),
    (pd.DataFrame([[1, 2, 3, 4]], columns=["t", "a", "a", "t"]), ValueError,
     r"column names repeat once turned into texts: 't' \(columns 0, 3\); 'a' \(columns 1, 2\)\. .*rename them"),
    (pd.DataFrame([[1, 2, 3]], columns=[1, "1", "t"]), ValueError, r"repeat once turned into texts: '1' \(columns 0, 1\)"),
])
def test_refused_tables_leave_the_data_set_as_it_was(loaded, bad, error, message):
    loaded.set_protected_data(np.ones((6, 1)))
    loaded.set_random_split(test_ratio=0.5)
    before = (loaded.data, loaded.raw_data, loaded.protected_data, loaded.meta_info, loaded.raw_train_idx)
    with pytest.raises(error, match=message):
        loaded.load_dataframe(bad)
    assert all(now is then for now, then in zip(
        (loaded.data, loaded.raw_data, loaded.protected_data, loaded.meta_info, loaded.raw_train_idx), before))
    assert loaded.shape == (6, 4) and loaded.is_splitted()


def test_a_load_failing_part_way_puts_the_old_state_back(DS, frame):
    def failing(meta_info=None):
        raise RuntimeError("no meta information")

    empty = DS()
    empty._set_meta_info = failing
    with pytest.raises(RuntimeError, match="no meta information"):
        empty.load_dataframe(frame)
    assert empty.raw_data is None and empty.data is None
    with pytest.raises(AttributeError, match="holds no data yet"):
        empty.meta_info

    ds = DS()
    ds.load_dataframe(frame)
    ds.set_raw_extra_data("oot", frame.iloc[:2])
    fields = ("raw_data", "data", "meta_info", "raw_extra_data", "extra_data", "protected_extra_data")
    before = [getattr(ds, f) for f in fields]
    ds._set_meta_info = failing
    with pytest.raises(RuntimeError, match="no meta information"):
        ds.load_dataframe(frame.assign(z=1))
    assert all(getattr(ds, f) is then for f, then in zip(fields, before)) and ds.get_extra_data_list() == ["oot"]


def test_load_drops_every_trace_of_the_previous_table(loaded, frame):
    loaded.set_random_split()
    loaded.set_raw_extra_data("oot", frame.iloc[:2])
    loaded.set_protected_data(np.ones((6, 2)))
    loaded.set_target("a")
    loaded.load_dataframe(frame)
    assert not loaded.is_splitted() and loaded.raw_extra_data == {} and loaded.extra_data == {}
    assert loaded.protected_data is None and loaded.target_feature_name == "t"


def test_meta_info_follows_the_preprocessed_table(loaded):
    loaded._set_data(pd.DataFrame({"p": [1.0, 2.0], "q": [0, 1]}))
    loaded._set_meta_info()
    assert loaded.all_feature_names == ["p", "q"] and loaded.task_type == "Classification"
    custom = DataMetaInfo(name="m", feature_names=["p", "q"], feature_types=["numerical", "numerical"])
    loaded._set_meta_info(custom)
    assert loaded.meta_info is custom
    loaded._set_data()
    assert loaded.data is loaded.raw_data


def test_train_test_loader(DS):
    ds = DS()
    ds.load_dataframe_train_test(pd.DataFrame({"a": [1, 2, 3], "b": [0, 1, 0]}),
                                 pd.DataFrame({"a": [4, 5], "b": [1, 0]}))
    assert list(ds.data.index) == [0, 1, 2, 3, 4] and ds.raw_train_idx == [0, 1, 2] and ds.raw_test_idx == [3, 4]
    assert ds.is_splitted() and ds.train_x.tolist() == [[1], [2], [3]] and ds.test_y.tolist() == [[1], [0]]

    ds.load_dataframe_train_test(pd.DataFrame({"a": [1], "b": [2]}), pd.DataFrame({"a": [3], "c": [4]}))
    assert list(ds.data.columns) == ["a", "b", "c"]
    assert ds.data["c"].isna().tolist() == [True, False] and ds.data["b"].isna().tolist() == [False, True]

    ds.load_dataframe_train_test(np.ones((3, 2)), np.zeros((1, 2)))
    assert ds.shape == (4, 2) and ds.raw_test_idx == [3]
    with pytest.raises(ValueError, match=r"Train and Test data should be of the same type \(pd.DataFrame or np.ndarray\)."):
        ds.load_dataframe_train_test(pd.DataFrame({"a": [1]}), np.ones((1, 1)))
    assert ds.shape == (4, 2)


def test_spark_loader_without_the_library(loaded, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyspark", None)
    with pytest.raises(ValueError, match="pyspark not installed.") as info:
        loaded.load_spark("anything")
    assert isinstance(info.value.__cause__, ImportError) and info.value.__context__ is info.value.__cause__
    assert loaded.shape == (6, 4)


@pytest.mark.skipif(shutil.which("java") is None, reason="Spark needs a Java runtime and none is on the PATH")
def test_spark_loader_reads_a_table(DS, frame, tmp_path):
    from pyspark.sql import SparkSession

    spark = SparkSession.builder.master("local").appName("Quorvel Data Loader").getOrCreate()
    path = str(tmp_path / "table.parquet")
    spark.createDataFrame(frame).coalesce(1).write.parquet(path)
    ds = DS()
    ds.load_spark(path)
    assert list(ds.data.columns) == ["a", "b", "w", "t"]
    pd.testing.assert_frame_equal(ds.data.sort_values("a").reset_index(drop=True), frame)
    assert ds.target_feature_name == "t" and ds.is_built_in() is False
    with pytest.raises(Exception, match="(?i)path does not exist"):
        ds.load_spark(str(tmp_path / "missing"))
    assert ds.shape == (6, 4)
