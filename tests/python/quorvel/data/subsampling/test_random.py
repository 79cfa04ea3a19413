"""Random subsampling: a seeded, optionally stratified draw of row positions."""
import numpy as np
import pandas as pd
import pytest

from quorvel.data.subsampling.base import SubSampling
from quorvel.data.subsampling.random import SubsampleRandom


@pytest.fixture
def thousand(DS):
    """1,000 rows; "g" holds 700 "a" then 300 "b"; split 800/200."""
    ds = DS()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(1000.0), "g": ["a"] * 700 + ["b"] * 300,
                                    "t": np.arange(1000.0) % 7}))
    ds.set_train_idx(np.arange(800))
    ds.set_test_idx(np.arange(800, 1000))
    return ds


def draw(ds, **kwargs):
    return SubSampling(dataset=ds).subsample_random(**kwargs)


def test_the_default_draw(thousand):
    result = draw(thousand)
    idx = result.value["sample_idx"]
    assert len(idx) == len(set(idx.tolist())) == 200 and idx.min() >= 0 and idx.max() <= 999
    assert idx.dtype.kind == "i" and np.array_equal(idx, draw(thousand).value["sample_idx"])
    assert list(result.inputs.items()) == [("dataset", "main"), ("sample_size", 0.2), ("shuffle", True),
                                           ("stratify", None), ("random_state", 0)]
    assert (result.key, result.data, list(result.value)) == ("subsample_random", "dataset", ["sample_idx"])
    assert result.model is result.table is result.func is result.options is None
    assert not np.array_equal(np.sort(idx), np.arange(800, 1000))   # drawn at random, not the last rows


# arguments -> (size, check of the positions)
CASES = {
    "integer size": ({"sample_size": 7}, 7, None),
    "no shuffle takes the last rows": ({"shuffle": False, "random_state": 9}, 200, np.arange(800, 1000)),
    "train draws from every row": ({"dataset": "train"}, 200, "same as main"),
    "test draws from every row": ({"dataset": "test"}, 200, "same as main"),
    "stratified": ({"stratify": "g"}, 200, "140 a, 60 b"),
}


@pytest.mark.parametrize("kwargs, size, check", CASES.values(), ids=CASES.keys())
def test_draws(thousand, kwargs, size, check):
    idx = draw(thousand, **kwargs).value["sample_idx"]
    assert len(idx) == size
    if isinstance(check, np.ndarray):
        assert idx.tolist() == check.tolist()
    elif check == "same as main":
        assert np.array_equal(idx, draw(thousand).value["sample_idx"])
    elif check == "140 a, 60 b":
        groups = pd.Series(thousand.to_df()["g"].to_numpy()[idx]).value_counts().to_dict()
        assert groups == {"a": 140, "b": 60}


def test_a_fraction_rounds_up_and_extra_splits_draw_their_own_rows(DS):
    ds = DS()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(7.0), "t": np.arange(7.0)}))
    assert len(draw(ds).value["sample_idx"]) == 2
    ds._set_raw_extra_data("oot", pd.DataFrame({"x": np.arange(30.0), "t": np.arange(30.0)}))
    idx = draw(ds, dataset="oot", sample_size=10).value["sample_idx"]
    assert len(idx) == 10 and idx.max() <= 29


@pytest.mark.parametrize("kwargs, message", [
    ({"sample_size": 0}, "test_size"),
    ({"sample_size": 1.0}, "test_size"),
    ({"sample_size": 1000}, "test_size"),
    ({"stratify": "g", "shuffle": False}, "[Ss]tratified"),
    ({"stratify": "gg"}, "stratify 'gg' names no column of the data set"),
    ({"dataset": "nope"}, "^nope not found."),
])
def test_refused_draws_change_nothing(thousand, kwargs, message):
    before = (thousand.to_df(), list(thousand.raw_train_idx), thousand.inactive_sample_idx)
    with pytest.raises(ValueError, match=message):
        draw(thousand, **kwargs)
    assert (thousand.to_df(), list(thousand.raw_train_idx), thousand.inactive_sample_idx) == before


def test_the_component_hands_its_arguments_to_a_new_worker(thousand):
    assert vars(SubSampling(dataset=thousand)) == {"_SubSampling__dataset": thousand}
    worker = SubsampleRandom(dataset=thousand)
    assert worker.key == "subsample_random"
    direct = worker.run("main", 0.1, True, "g", 3)
    via = SubSampling(dataset=thousand).subsample_random("main", 0.1, True, "g", 3)
    assert np.array_equal(direct.value["sample_idx"], via.value["sample_idx"]) and direct.inputs == via.inputs
