"""Sample-split records: the rows of weak segments set against the rest,
per feature or feature pair, in the form the data-drift test takes."""
import numpy as np
import pytest

from quorvel.testsuite.utils.slicing_utils import get_data_info

KEYS = ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]


def seg(feature, ids, weak, split="test"):
    key = {"Feature": feature} if isinstance(feature, str) else {"Feature1": feature[0], "Feature2": feature[1]}
    return {**key, "Size": len(ids), "AUC": 0.5, "Sample_ID": np.array(ids, dtype=np.int64), "Sample_Dataset": split,
            "Segment_Info": {}, "Threshold": 0.6, "Weak": weak}


def test_weak_rows_against_remaining_rows_per_feature_in_record_order():
    records = [seg("x", [7, 9], True), seg("b", [4], False), seg("x", [1, 3], False), seg("x", [2], True),
               seg("x", [], True), seg("b", [0, 5], False)]
    info = get_data_info(records)
    assert list(info) == ["b", "x"]
    assert info["x"] == {"dataset1": "test", "dataset2": "test", "sample_idx1": [7, 9, 2], "sample_idx2": [1, 3],
                         "name1": "Weak Segments", "name2": "Remaining"}
    assert list(info["x"]) == KEYS
    assert info["b"]["sample_idx1"] == [] and info["b"]["sample_idx2"] == [4, 0, 5]
    assert all(type(i) is int for i in info["x"]["sample_idx1"])
    assert records[0]["Sample_ID"].tolist() == [7, 9]  # the records are only read


def test_only_the_smallest_split_name_is_used():
    records = [seg("x", [1], True, "train"), seg("x", [2], True, "test"), seg("x", [3], False, "test"),
               seg("only_train", [4], True, "train")]
    info = get_data_info(res_value=records)
    assert info["x"]["sample_idx1"] == [2] and info["x"]["sample_idx2"] == [3]
    assert info["only_train"] == {"dataset1": "test", "dataset2": "test", "sample_idx1": [], "sample_idx2": [],
                                  "name1": "Weak Segments", "name2": "Remaining"}


def test_pairs_are_keyed_by_first_then_second_name():
    records = [seg(("b", "a"), [1], True), seg(("a", "z"), [2], False), seg(("a", "c"), [3], True)]
    assert list(get_data_info(records)) == [("a", "c"), ("a", "z"), ("b", "a")]


def test_a_run_without_threshold_leaves_nothing_remaining(make_test):
    X = np.array([[0.5], [1.5], [1.7]])
    test = make_test(["x"], ["numerical"])
    records, _, _ = test._run(X=X, dataset="train", features=["x"], bins_dict={"x": [0, 1, 2]}, metric="MSE",
                              threshold=None, score_sign=-1, score_func=lambda idx: 1.0)
    assert get_data_info(records)["x"]["sample_idx1"] == [0, 1, 2]
    assert get_data_info(records)["x"]["sample_idx2"] == []


@pytest.mark.parametrize(
    "records, error, fragment",
    [
        ([], ValueError, "res_value holds no segment record"),
        ([{"Sample_ID": [1], "Sample_Dataset": "test", "Weak": True}], KeyError, "has neither 'Feature'"),
        ([seg("x", [1], True), {"Feature1": "a", "Sample_ID": [1], "Sample_Dataset": "t", "Weak": True}], KeyError,
         "segment record 1 has no 'Feature2'"),
        ([{"Feature": "x", "Sample_Dataset": "test", "Weak": True}], KeyError, "no 'Sample_ID'"),
        ([{"Feature": "x", "Sample_ID": [1], "Weak": True}], KeyError, "no 'Sample_Dataset'"),
        ([{"Feature": "x", "Sample_ID": [1], "Sample_Dataset": "test"}], KeyError, "no 'Weak'"),
    ],
)
def test_incomplete_records_are_refused(records, error, fragment):
    with pytest.raises(error, match=fragment):
        get_data_info(records)
