"""The categorical encoding step: ordinal, one-hot and target encoders per column."""
import contextlib

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import TargetEncoder

from quorvel.data.preprocessing.encoding import CategoricalEncoding

COLORS = pd.DataFrame({"x": np.arange(6.0), "color": ["red", "blue", "green", "blue", "red", "green"],
                       "t": [0.0, 1.0, 0.0, 1.0, 1.0, 0.0]})


def step_on(ds):
    return CategoricalEncoding(dataset=ds)


def test_a_new_step_is_unfitted(core):
    ds = core(COLORS)
    step = step_on(ds)
    assert (step.dataset, step.key, step.config, step.fitted_) == (ds, "data_preprocess_encoding", None, False)
    with pytest.raises(AttributeError):
        step.transform(COLORS)


def test_one_hot_drops_the_first_category(core):
    step = step_on(core(COLORS))
    result = step.run(features="color", method="onehot")
    assert result.inputs == {"features": "color", "dataset": "main", "method": "onehot", "target": None}
    assert result.value is step.config and list(step.config["color"]) == ["fidx", "encoder", "feature_names_out"]
    assert step.config["color"]["feature_names_out"] == ["color_green", "color_red"]
    assert step.all_feature_names_out_ == ["x", "color_green", "color_red", "t"]
    # "purple" was not fitted: scikit-learn says it codes it as all zeros, as the dropped "blue"
    with pytest.warns(UserWarning, match=r"^Found unknown categories in columns \[0\]"):
        coded = step.transform(pd.DataFrame({"x": [0.0] * 4, "color": ["blue", "green", "red", "purple"], "t": 0.0},
                                            index=[7, 8, 9, 10]))
    assert list(coded) == ["color"] and coded["color"].index.tolist() == [0, 1, 2, 3]
    assert coded["color"].values.tolist() == [[0, 0], [1, 0], [0, 1], [0, 0]]
    undone = step.inverse_transform(pd.DataFrame({"x": 0.0, "color_green": [0, 1, 0], "color_red": [0, 0, 1], "t": 0.0}))
    assert undone["color"]["color"].tolist() == ["blue", "green", "red"]


def test_ordinal_codes_in_sorted_order_and_unseen_as_minus_one(core):
    step = step_on(core(COLORS))
    step.run(features=["color"])
    coded = step.transform(pd.DataFrame({"x": 0.0, "color": ["blue", "green", "red", "purple"], "t": 0.0}))
    assert coded["color"]["color"].tolist() == [0.0, 1.0, 2.0, -1.0]
    assert step.inverse_transform(coded["color"].assign(x=0.0, t=0.0))["color"]["color"].tolist() == [
        "blue", "green", "red", None]


def test_numeric_categories_are_fitted_as_floats(core):
    ds = core(pd.DataFrame({"k": [1, 2, 3, 1, 2, 3], "t": np.arange(6.0)}))
    assert ds.all_feature_types[0] == "categorical"
    step = step_on(ds)
    step.run(method="onehot")
    assert step.config["k"]["feature_names_out"] == ["k_2.0", "k_3.0"]


@pytest.mark.parametrize("method, expected", [
    ("ordinal", [[0.0], [1.0], [2.0], [0.0], [-1.0], [-1.0]]),
    ("onehot", [[0, 0], [1, 0], [0, 1], [0, 0], [0, 0], [0, 0]]),
])
def test_numeric_text_codes_as_the_numbers_it_was_fitted_as(core, method, expected):
    ds = core(pd.DataFrame({"k": ["1", "2", "3", "1", "2", "3"], "t": np.arange(6.0)}))
    step = step_on(ds)
    step.run(features="k", method=method)
    new = pd.DataFrame({"k": ["1", "2", "3", 1, "9", "zz"], "t": 0.0})
    # "9" and "zz" (missing) were not fitted: the one-hot encoder says it codes them as zeros
    with (pytest.warns(UserWarning, match="^Found unknown categories") if method == "onehot"
          else contextlib.nullcontext()):
        coded = step.transform(new)
    assert coded["k"].values.tolist() == expected


def test_a_single_category_leaves_no_column(core):
    step = step_on(core(pd.DataFrame({"only": ["a"] * 6, "t": np.arange(6.0)})))
    step.run(features="only", method="onehot")
    assert step.all_feature_names_out_ == ["t"] and step.transform(pd.DataFrame({"only": ["a"], "t": [0.0]}))[
        "only"].shape == (1, 0)


def test_no_categorical_column_gives_an_empty_fit(core):
    step = step_on(core(pd.DataFrame({"x": np.arange(8.0), "t": np.arange(8.0)})))
    result = step.run()
    assert step.fitted_ and step.config == {} == result.value and step.all_feature_names_out_ == ["x", "t"]
    assert result.inputs["features"] is None and step.transform(pd.DataFrame({"x": [1.0], "t": [1.0]})) == {}


def test_target_encoding_learns_the_training_rows(core):
    frame = pd.DataFrame({"c": ["a", "b", "a", "b", "a", "b", "q", "a"], "t": [1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0]})
    ds = core(frame)
    ds.set_train_idx(np.arange(6))
    ds.set_test_idx(np.array([6, 7]))
    step = step_on(ds)
    step.run(features="c", method="target")
    reference = TargetEncoder().fit(frame.iloc[:6][["c"]], frame["t"].iloc[:6])
    got = step.transform(frame)["c"]["c"].to_numpy()
    np.testing.assert_allclose(got, reference.transform(frame[["c"]]).ravel())
    assert got[6] == pytest.approx(reference.target_mean_)   # "q" occurs only in a test row
    assert list(step.config["c"]["encoder"].categories_[0]) == ["a", "b"]
    with pytest.raises(AttributeError, match="'c' was target-encoded"):
        step.inverse_transform(step.transform(frame)["c"].assign(t=0.0))


def test_features_none_with_a_categorical_target_skips_the_target(core):
    ds = core(pd.DataFrame({"c": list("xyxyxy"), "d": list("ppqqpq"), "t": ["no", "yes"] * 3}))
    assert ds.target_feature_type == "categorical"
    step = step_on(ds)
    step.run(method="target")
    assert list(step.config) == ["c", "d"] and step.all_feature_names_out_ == ["c", "d", "t"]


@pytest.mark.parametrize("kwargs, target_role, error, message", [
    ({"features": ["c", "t"], "method": "target"}, True, ValueError, "^target feature overlap with features.$"),
    ({"features": "c", "method": "target", "target": "c"}, True, ValueError, "^target feature overlap with features.$"),
    ({"features": "c", "method": "target"}, False, ValueError, "^target feature not specified.$"),
    ({"features": "c", "method": "target", "target": "zz"}, True, ValueError, "target 'zz' is not a column"),
    ({"features": "c", "method": "binary"}, True, ValueError, "method 'binary' is not an encoding method"),
    ({"features": "c", "dataset": "nope"}, True, ValueError, "^nope not found."),
])
def test_refused_runs_keep_the_previous_fit(core, kwargs, target_role, error, message):
    ds = core(pd.DataFrame({"c": list("xyxyxy"), "t": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]}))
    if not target_role:
        ds.set_target(None)
    step = step_on(ds)
    step.run(features="c")
    before = (step.config, step.all_feature_names_in_, step.all_feature_names_out_)
    with pytest.raises(error, match=message):
        step.run(**kwargs)
    assert (step.config, step.all_feature_names_in_, step.all_feature_names_out_) == before and step.fitted_


def test_the_target_argument_is_ignored_by_other_methods(core):
    step = step_on(core(pd.DataFrame({"c": list("xyxyxy"), "t": list("ababab")})))
    step.run(features=["c", "t"], target="t")
    assert list(step.config) == ["c", "t"]


def test_a_second_run_replaces_the_fit(core):
    step = step_on(core(COLORS))
    first = step.run(features="color")
    step.run(features="color", method="onehot")
    assert first.value["color"]["feature_names_out"] == ["color"]
    assert step.config["color"]["feature_names_out"] == ["color_green", "color_red"]
