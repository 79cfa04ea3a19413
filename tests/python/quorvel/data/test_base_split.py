"""Feature roles and views, active samples and the train/test split."""
import numpy as np
import pandas as pd
import pytest


def test_roles_and_views(loaded):
    assert loaded.feature_names == ["a", "b", "w"] and loaded.n_features == 3
    assert loaded.feature_names_numerical == ["a"] and loaded.feature_names_categorical == ["b", "w"]
    loaded.set_sample_weight("w")
    assert loaded.sample_weight_index == 2 and loaded.feature_indices == [0, 1]
    loaded.set_target("b")  # moving the target: "t" returns to the X features
    assert loaded.task_type == "Classification" and loaded.feature_names == ["a", "t"] and loaded.n_features == 2
    loaded.set_target(None)
    assert loaded.target_feature_name is None and loaded.task_type == "Classification"
    with pytest.raises(ValueError, match="Invalid feature name"):
        loaded.target_feature_index
    with pytest.raises(ValueError, match="Invalid feature name"):
        loaded.set_target("nope")
    with pytest.raises(ValueError, match="already assigned to be sample_weight"):
        loaded.set_prediction("w")
    with pytest.raises(ValueError, match="task_type is 'Ranking'; task_type takes 'Regression' or 'Classification'"):
        loaded.set_task_type("Ranking")
    assert loaded.task_type == "Classification"
    names = loaded.feature_names
    names.append("zzz")
    assert "zzz" not in loaded.feature_names


def test_active_features_and_types(loaded):
    with pytest.raises(ValueError, match="features names 'nope', which is no such name"):
        loaded.set_active_features(["a", "nope"])
    assert loaded.feature_names == ["a", "b", "w"]  # nothing changed
    loaded.set_active_features("a")  # one name, not its letters
    assert loaded.feature_names == ["a"] and loaded.target_feature_index == 3
    loaded.set_active_features()
    assert loaded.feature_names == ["a", "b", "w"]
    with pytest.raises(RuntimeError, match="Cannot set target feature as inactive features"):
        loaded.set_inactive_features(["a", "t"])
    assert loaded.feature_names == ["a", "b", "w"]
    loaded.set_inactive_features(["b"])
    assert loaded.feature_names == ["a", "w"]
    assert loaded.get_active_feature_idx().tolist() == [0, 2]
    assert loaded.feature_names == ["a", "w"]  # asking for the positions changes nothing
    loaded.set_inactive_features()
    loaded.set_feature_type("t", "categorical")
    assert loaded.target_feature_type == "categorical" and loaded.task_type == "Regression"
    with pytest.raises(ValueError, match="Invalid feature type"):
        loaded.set_feature_type("t", "text")


def test_fresh_table_is_whole_and_unsplit(loaded):
    assert not loaded.is_splitted() and loaded.random_state is None
    assert [loaded.raw_train_idx, loaded.raw_test_idx, loaded.inactive_sample_idx,
            loaded.inactive_sample_idx_train, loaded.inactive_sample_idx_test] == [None] * 5
    for idx in (loaded.active_sample_idx, loaded.main_idx, loaded.get_active_sample_idx()):
        assert idx.tolist() == [0, 1, 2, 3, 4, 5]
    for name in ("train", "test"):
        assert loaded.get_active_sample_idx(name).tolist() == []
    assert loaded.train_idx.dtype.kind == "i"


@pytest.fixture
def ten(DS):
    ds = DS()
    ds.load_dataframe(pd.DataFrame({"a": np.arange(10.0), "t": np.arange(10.0) * 2}))
    return ds


def test_random_split(ten):
    ten.set_random_split()
    assert len(ten.raw_train_idx) == 8 and len(ten.raw_test_idx) == 2 and ten.is_splitted()
    assert ten.train_idx.tolist() == sorted(ten.raw_train_idx) and ten.raw_train_idx != sorted(ten.raw_train_idx)
    assert ten.random_state == 0
    first = (ten.raw_train_idx, ten.raw_test_idx)
    ten.set_random_split()
    assert (ten.raw_train_idx, ten.raw_test_idx) == first
    ten.set_random_split(test_ratio=0.25, random_state=3)
    assert len(ten.raw_test_idx) == 3 and ten.random_state == 3
    ten.set_random_split(shuffle=False)
    assert ten.raw_train_idx == [0, 1, 2, 3, 4, 5, 6, 7] and ten.raw_test_idx == [8, 9]
    assert ten.random_state is None
    ten.set_random_split(random_state=5)
    ten.set_test_idx(np.array([0]))  # a split set by hand has no random state
    assert ten.random_state is None


def test_split_uses_active_main_rows_only_when_drawn(ten):
    ten.set_inactive_samples(sample_idx=np.array([0, 1]))
    ten.set_random_split()
    assert not {0, 1} & set(ten.raw_train_idx + ten.raw_test_idx)
    ten.set_inactive_samples(sample_idx=np.array(ten.raw_train_idx[:2] + ten.raw_test_idx[:1]))
    # rows made inactive in "main" after the split stay in both halves
    assert sorted(ten.train_idx.tolist() + ten.test_idx.tolist()) == list(range(2, 10))


def test_resplit_keeps_train_inactive_list(ten):
    ten.set_train_idx(np.array([0, 1, 2, 3, 4, 5, 6, 7]))
    ten.set_test_idx(np.array([8, 9]))
    ten.set_inactive_samples("train", np.array([0]))
    assert ten.inactive_sample_idx_train == [0]
    ten.set_train_idx(np.array([1, 2, 3, 4, 5, 6, 7, 8]))
    ten.set_test_idx(np.array([9, 0]))
    assert ten.test_idx.tolist() == [0, 9] and ten.inactive_sample_idx_train == [0]


def test_main_samples(loaded):
    loaded.set_active_samples(sample_idx=[4, 2, 2])
    assert loaded.inactive_sample_idx == [0, 1, 3, 5] and loaded.active_sample_idx.tolist() == [2, 4]
    loaded.set_active_samples(sample_idx=np.array([0, 1]))
    assert loaded.active_sample_idx.tolist() == [0, 1]
    loaded.set_inactive_samples(sample_idx=np.array([3, 1, 3]))
    assert loaded.inactive_sample_idx == [3, 1, 3] and loaded.active_sample_idx.tolist() == [0, 2, 4, 5]
    loaded.set_inactive_samples(sample_idx=np.array([], dtype=int))
    assert loaded.active_sample_idx.tolist() == [0, 1, 2, 3, 4, 5]
    loaded.set_active_samples(sample_idx=np.array([], dtype=int))
    assert loaded.active_sample_idx.tolist() == [] and loaded.main_idx.tolist() == []
    loaded.set_active_samples()
    assert loaded.inactive_sample_idx is None


@pytest.mark.parametrize("method", ["set_active_samples", "set_inactive_samples"])
@pytest.mark.parametrize("dataset, selection, message", [
    ("main", [4, 2, 10 ** 9], r"sample_idx holds 1000000000; .*the split 'main' has 6 rows, so a position runs "
                              r"from -6 to 5\.$"),
    ("main", [-7], r"sample_idx holds -7; .*the split 'main' has 6 rows"),
    ("main", np.array([True, False]), r"sample_idx holds 2 flags; .*the split 'main' has 6 rows, and a selection "
                                      r"by flags holds one flag per row\.$"),
    ("train", [4], r"sample_idx holds 4; .*the split 'train' has 4 rows, so a position runs from -4 to 3\.$"),
])
def test_selections_beyond_the_split_are_refused_and_change_nothing(loaded, method, dataset, selection, message):
    loaded.set_train_idx([5, 2, 3, 4])
    loaded.set_test_idx([0, 1])
    loaded.set_inactive_samples("main", [1])
    before = (loaded.inactive_sample_idx, loaded.inactive_sample_idx_train, loaded.active_sample_idx.tolist())
    with pytest.raises(ValueError, match=f"^DataSet.{method}: " + message):
        getattr(loaded, method)(dataset, selection)
    assert (loaded.inactive_sample_idx, loaded.inactive_sample_idx_train, loaded.active_sample_idx.tolist()) == before


def test_negative_positions_of_main_count_from_the_end(loaded):
    loaded.set_inactive_samples(sample_idx=[-1, 0])
    assert loaded.inactive_sample_idx == [5, 0] and loaded.active_sample_idx.tolist() == [1, 2, 3, 4]
    loaded.set_active_samples(sample_idx=[-2])
    assert loaded.active_sample_idx.tolist() == [4]


def test_split_samples_are_positions_within_the_split(loaded):
    loaded.set_train_idx(np.array([5, 2, 3, 4]))
    assert loaded.raw_train_idx == [5, 2, 3, 4] and loaded.train_idx.tolist() == [2, 3, 4, 5]
    assert not loaded.is_splitted()
    loaded.set_test_idx([0, 1])  # a list is taken as well as an array
    loaded.set_inactive_samples("train", np.array([0, 2]))
    assert loaded.inactive_sample_idx_train == [5, 3] and loaded.train_idx.tolist() == [2, 4]
    loaded.set_active_samples("train", np.array([0, 2]))
    assert loaded.inactive_sample_idx_train == [2, 4] and loaded.train_idx.tolist() == [3, 5]
    loaded.set_active_samples("train", [-1])
    assert loaded.train_idx.tolist() == [4]
    loaded.set_active_samples("train", np.array([True, False, False, True]))
    assert loaded.train_idx.tolist() == [4, 5]
    with pytest.raises(ValueError, match="^DataSet.set_active_samples: sample_idx holds 10; .*'train' has 4 rows"):
        loaded.set_active_samples("train", [10])
    assert loaded.train_idx.tolist() == [4, 5]
    for bad, error in [(np.array([7, 2]), ValueError), ([-1, 2], ValueError), ([0.5], TypeError), ([], ValueError),
                       (np.zeros((2, 2), dtype=int), ValueError), (3, TypeError)]:
        with pytest.raises(error, match="^DataSet.set_train_idx: train_idx "):
            loaded.set_train_idx(bad)
    assert loaded.raw_train_idx == [5, 2, 3, 4]
    loaded.set_inactive_samples("test", np.array([1]))
    assert loaded.test_idx.tolist() == [0]


def test_split_names_and_errors(loaded, frame):
    loaded._set_raw_extra_data("oot", frame.iloc[:3])
    for op in (loaded.set_active_samples, loaded.set_inactive_samples):
        with pytest.raises(ValueError, match="Invalid dataset name."):
            op("oot", np.array([0]))
    assert loaded.get_active_sample_idx("oot").tolist() == [0, 1, 2]
    with pytest.raises(ValueError, match="^dataset nope not available."):
        loaded.get_active_sample_idx("nope")
    loaded.set_active_samples("train")  # None on an unsplit data set
    assert loaded.inactive_sample_idx_train is None
    with pytest.raises(IndexError, match="not split"):
        loaded.set_inactive_samples("train", np.array([0]))
    loaded.set_train_idx([1, 2])  # a list is taken as well as an array
    assert loaded.raw_train_idx == [1, 2]


def test_split_of_a_single_row_fails_and_keeps_the_split(loaded):
    loaded.set_random_split()
    before = (loaded.raw_train_idx, loaded.raw_test_idx)
    loaded.set_active_samples(sample_idx=[3])
    with pytest.raises(ValueError):
        loaded.set_random_split()
    assert (loaded.raw_train_idx, loaded.raw_test_idx) == before
