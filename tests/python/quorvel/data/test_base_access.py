"""Split data access, extra splits and protected data."""
import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def split(loaded):
    loaded.set_train_idx(np.array([4, 0, 2, 5]))
    loaded.set_test_idx(np.array([3, 1]))
    return loaded


def test_get_data_rows_and_splits(split, frame):
    whole = split.get_data("main")
    assert whole.shape == (6, 4)
    for name in ("train", "test"):  # without active_sample the whole table
        np.testing.assert_array_equal(split.get_data(name), whole)
    np.testing.assert_array_equal(split.get_data("train", active_sample=True), whole[[0, 2, 4, 5]])
    split.set_inactive_samples("test", np.array([0]))
    np.testing.assert_array_equal(split.get_data("test", active_sample=True), whole[[1]])
    split.set_raw_extra_data("oot", frame.iloc[:2])
    assert split.get_data("oot").shape == split.get_data("oot", active_sample=True).shape == (2, 4)
    with pytest.raises(ValueError, match="^nope not found."):
        split.get_data("nope")
    for read in (split.get_X_y_data, split.get_raw_data):  # refused as get_data refuses it, not None
        with pytest.raises(ValueError, match="^nope not found. .*dataset is 'nope'"):
            read("nope")
    split.set_inactive_features(["b"])
    assert split.get_data(active_feature=True).shape == (6, 3)  # role columns stay, the inactive column goes


def test_get_data_coerces_without_touching_the_table(DS):
    ds = DS()
    ds.load_dataframe(pd.DataFrame({"n": ["1", "2", "x"], "d": ["2024-01-02", "2024-02-03", "2024-03-04"],
                                    "t": [1.0, 2.0, 3.0]}))
    ds.set_feature_type("n", "numerical")
    assert ds.all_feature_types[1] == "date"
    ds.data.loc[2, "d"] = "not a date"
    out = ds.get_data()
    assert out[0, 0] == 1 and np.isnan(out[2, 0])
    assert out[0, 1] == pd.Timestamp("2024-01-02") and pd.isna(out[2, 1])
    assert ds.data.loc[2, "n"] == "x" and ds.get_X_y_data()[0][2, 0] == "x"
    numeric = DS()
    numeric.load_dataframe(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}))
    out = numeric.get_data()
    out[0, 0] = -1
    assert numeric.data.iloc[0, 0] == 1.0


def test_triples_and_shapes(split, frame):
    x, y, w = split.get_X_y_data()
    assert x.shape == (6, 3) and y.shape == (6, 1) and w is None
    split.set_sample_weight("w")
    split.set_raw_extra_data("oot", frame.iloc[:3])
    _, _, w_main = split.get_X_y_data("main")
    x_tr, y_tr, w_tr = split.get_X_y_data("train")
    x_oot, y_oot, w_oot = split.get_X_y_data("oot")
    assert w_main.shape == (6, 1) and w_tr.shape == (4,) and split.test_sample_weight.shape == (2,)
    assert x_tr.shape == (4, 2) and y_tr.shape == (4, 1) and y_tr[:, 0].tolist() == [0.5, 2.5, 4.5, 5.5]
    assert x_oot.shape == (3, 2) and y_oot.shape == (3, 1) and w_oot.shape == (3,)
    np.testing.assert_array_equal(x_oot, frame.iloc[:3, [0, 1]].values * [2, 1])  # the subclass's preprocessing
    x_tr[0, 0] = -5
    assert split.data.iloc[4, 0] == 5.0


def test_unsplit_and_roleless_data_sets(loaded):
    assert loaded.get_X_y_data("train") == (None, None, None)
    assert loaded.get_raw_data("train") is None and loaded.get_data_list() == ["main"]
    loaded.set_target(None)
    assert loaded.y is None
    loaded.set_train_idx(np.array([0, 1, 2]))
    loaded.set_test_idx(np.array([3, 4, 5]))
    with pytest.raises(ValueError, match="Invalid feature name"):
        loaded.get_X_y_data("train")
    loaded.set_target("t")
    loaded.set_active_features(["t"])
    assert loaded.x is None and loaded.train_x.shape == (3, 0)


def test_raw_data_of_splits(split):
    split._set_data(split.raw_data.assign(a=0.0))  # a preprocessed table apart from the raw one
    assert split.get_raw_data("train")[:, 0].tolist() == [5.0, 1.0, 3.0, 6.0]  # every train row, split order
    split.set_inactive_samples("train", np.array([0]))
    assert len(split.get_raw_data("train")) == 4
    assert split.get_X_y_data("train")[0][:, 0].tolist() == [0.0, 0.0, 0.0]


def test_extra_splits(loaded, frame):
    with pytest.raises(ValueError, match="This data is inconsistent with the original data."):
        loaded.set_raw_extra_data("oot", frame[["b", "a", "w", "t"]])
    for name in ("main", "train", "test"):
        with pytest.raises(ValueError, match="This name is already in use."):
            loaded.set_raw_extra_data(name, frame)
    loaded._set_raw_extra_data("oot", frame.set_axis([10, 11, 12, 13, 14, 15]))
    assert list(loaded.raw_extra_data["oot"].index) == list(range(6)) and list(loaded.raw_extra_data["oot"].columns) == list(frame.columns)
    assert loaded.extra_data["oot"] is loaded.raw_extra_data["oot"]
    with pytest.raises(ValueError, match="This name is already in use."):
        loaded.set_raw_extra_data("oot", frame)
    loaded.set_raw_extra_data("arr", np.zeros((5, 4)))
    assert list(loaded.raw_extra_data["arr"].columns) == ["a", "b", "w", "t"] and loaded.preprocess_calls == 1
    with pytest.raises(ValueError, match="inconsistent"):
        loaded.set_raw_extra_data("x3", np.zeros((5, 3)))
    with pytest.raises(TypeError, match="No valid format detected"):
        loaded.set_raw_extra_data("lst", [[1, 2, 3, 4]])
    assert loaded.get_data_list() == ["main", "oot", "arr"]
    loaded.delete_extra_data("oot")
    for gone, what in [("oot", "names no extra split"), ("no_such_name", "names no extra split"),
                       ("main", "is a split of the main table, not an extra split")]:
        with pytest.raises(ValueError, match=rf"^DataSet.delete_extra_data: name '{gone}' {what}; name takes the "
                                             r"name of an extra split: \['arr'\]\.$"):
            loaded.delete_extra_data(gone)
    assert loaded.get_extra_data_list() == ["arr"] and "oot" not in loaded.raw_extra_data
    loaded._set_raw_extra_data("oot", frame)  # the name is free again
    loaded._set_extra_data(name="oot")  # without data: every split back to its raw table
    assert all(loaded.extra_data[n] is loaded.raw_extra_data[n] for n in ("arr", "oot"))


def test_text_labels_of_a_loaded_frame(DS):
    ds = DS()
    ds.load_dataframe(pd.DataFrame([[1, 2]], columns=[0, 1]))
    with pytest.raises(ValueError, match="inconsistent"):
        ds._set_raw_extra_data("e", pd.DataFrame([[3, 4]], columns=[0, 1]))
    ds._set_raw_extra_data("e", pd.DataFrame([[3, 4]], columns=["0", "1"]))


def test_adding_a_split_keeps_the_other_splits_tables(loaded, frame):
    loaded.set_raw_extra_data("oot", frame)
    engineered = loaded.extra_data["oot"].assign(extra_feature=1.0)
    loaded._set_extra_data(name="oot", data=engineered)
    loaded._set_raw_extra_data("later", frame.iloc[:2])
    assert loaded.extra_data["oot"] is engineered
    assert loaded.extra_data["later"] is loaded.raw_extra_data["later"]
    assert list(loaded.extra_data) == ["oot", "later"]


@pytest.mark.parametrize("name", ["", "../up", "a/b", "a\\b", ".."])
def test_extra_split_names_that_would_leave_a_folder(loaded, frame, name):
    with pytest.raises(ValueError, match="must not be empty and must not contain a path separator"):
        loaded.set_raw_extra_data(name, frame)
    assert loaded.raw_extra_data == {}


def test_protected_data(split, frame):
    with pytest.raises(AttributeError, match="no protected data"):
        split.protected_feature_names
    split.set_protected_data(np.arange(18).reshape(6, 3))
    assert split.protected_feature_names == ["Protected-X1", "Protected-X2", "Protected-X3"]
    split.set_inactive_samples("train", np.array([1]))
    assert split.get_protected_data("train")[:, 0].tolist() == [6, 12, 15]  # active train rows, ascending
    assert split.get_protected_data().shape == (6, 3)
    with pytest.raises(ValueError, match="The number of rows in protected data is inconsistent with raw data."):
        split.set_protected_data(pd.DataFrame({"g": range(5)}))
    split.set_protected_data(pd.DataFrame({"g": range(6)}, index=range(10, 16)))
    assert list(split.protected_data.index) == list(range(6)) and split.protected_feature_names == ["g"]
    with pytest.raises(TypeError, match="No valid format detected"):
        split.set_protected_data([1, 2, 3, 4, 5, 6])

    with pytest.raises(ValueError, match="This group of data does not exist."):
        split.set_protected_extra_data("oot", pd.DataFrame({"g": range(3)}))
    split.set_raw_extra_data("oot", frame.iloc[:3])
    with pytest.raises(KeyError):
        split.get_protected_data("oot")
    split.set_protected_extra_data("oot", pd.DataFrame({"g": [7, 8, 9]}))
    assert split.get_protected_data("oot")[:, 0].tolist() == [7, 8, 9]
    with pytest.raises(ValueError, match="not available"):
        split.get_protected_data("nope")
    split.delete_extra_data("oot")
    assert split.protected_extra_data == {} and split.get_data_list() == ["main", "train", "test"]


@pytest.mark.parametrize("columns, expected", [
    (["a", "b"], "Data-Name"),
    (["a", "Data-Name"], "Data-Name-1"),
    (["Data-Name", "Data-Name-1"], "Data-Name-2"),
    (["Data-Name-1", "b"], "Data-Name"),
])
def test_split_name_column(DS, columns, expected):
    ds = DS()
    ds.load_dataframe(pd.DataFrame([[1, 2]], columns=columns))
    assert ds._DataSetBase__extra_data_colname == expected


def test_base_instance_lacks_the_preprocessing(frame):
    from quorvel.data.base import DataSetBase

    ds = DataSetBase()
    ds.load_dataframe(frame)
    with pytest.raises(AttributeError, match="_preprocess_data"):
        ds.set_raw_extra_data("oot", frame)
    assert ds.extra_data["oot"] is ds.raw_extra_data["oot"]
