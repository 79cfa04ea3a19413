"""Text is text whatever dtype pandas keeps it in: object, its `str` dtype
(pandas 3's default for text), `pd.StringDtype()` ("string") and
categorical. The feature types, and a slicing, a drift and a fairness run,
come out as they do for object text."""
import numpy as np
import pandas as pd
import pytest

from quorvel.data.utils.checks import check_type


def str_dtype():
    """pandas' `str` dtype: text with NaN for a missing cell."""
    try:
        return pd.StringDtype(na_value=np.nan)
    except TypeError:  # pandas 2.2 names it by its storage
        return pd.StringDtype("pyarrow_numpy")


TEXT_DTYPES = {"object": object, "str": str_dtype(), "string": "string", "category": "category"}
D = ["2020-01-01", "2020-02-01", "2020-03-01", "2021-01-01", "2021-05-01"]


@pytest.mark.parametrize("text", TEXT_DTYPES)
@pytest.mark.parametrize("values, expected, mixed", [
    (["1", "2", "3", "1", "2", "3"], "categorical", {}),
    (["1", "2", "3", "4", "5", "6.5"], "numerical", {}),
    (["1", "2", None, "4", "5", "6.5"], "numerical", {}),  # numbers and a missing cell
    (["ab", "cd", "x1", "ab", "cd", "x1"], "categorical", {}),
    (["a", "b", "c", "d", "e", "f"], "categorical", {}),  # text with more values than max_categories
    (["ab", None, "x1", "ab", None, "x1"], "categorical", {}),
    ([None] * 6, "categorical", {}),
    (["1", "2", "x", "y", "x", None], "mixed", {"c": ["x", "y"]}),
    (D + ["2022-01-01"], "date", {}),
    (D + [None], "categorical", {}),
    (D + ["7"], "mixed", {"c": D}),
], ids=["codes", "numbers", "numbers-missing", "words", "many-words", "words-missing", "all-missing", "mixed",
        "dates", "dates-missing", "dates-number"])
def test_feature_types_of_text_in_every_dtype(text, values, expected, mixed):
    column = pd.Series(values, dtype=TEXT_DTYPES[text])
    assert check_type(pd.DataFrame({"c": column})) == ([expected], mixed)


def text_frames(text, n=120, seed=0):
    """Two numeric features, a text feature and a 0/1 target, and two
    protected columns, one of them text; text columns take the dtype `text`."""
    rng = np.random.RandomState(seed)
    job = rng.choice(["clerk", "nurse", "pilot"], size=n)
    x1 = rng.normal(size=n)
    frame = pd.DataFrame({"x1": x1, "x2": rng.normal(size=n), "job": job,
                          "y": (x1 + (job == "pilot") + rng.normal(scale=0.5, size=n) > 0.5).astype(int)})
    protected = pd.DataFrame({"gender": rng.choice(["F", "M"], size=n), "age": rng.randint(18, 70, n)})
    return frame.astype({"job": text}), protected.astype({"gender": text})


def runs(text):
    """A drift test over every feature, then, with the text feature left out
    of the model inputs, a slicing run along it and a fairness run whose
    groups are texts, on a logistic model."""
    from sklearn.linear_model import LogisticRegression

    import quorvel
    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    frame, protected = text_frames(text)
    ds = quorvel.DataSet("texts", experiment_name="texts")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_protected_data(protected)
    drift = ds.data_drift_test(dataset1="train", dataset2="test")
    ds.set_inactive_features(["job"])
    X, y, _ = ds.get_X_y_data("train")
    model = QvSKLearnClassifier(LogisticRegression(), name="lr").fit(X, np.ravel(y))
    suite = quorvel.TestSuite(ds, model, name="texts")
    slicing = suite.diagnose_slicing_accuracy(features="job", method="uniform")
    groups = {"g": {"feature": "gender", "protected": "F", "reference": "M"}}
    fairness = suite.diagnose_fairness(group_config=groups)
    return ds.all_feature_types, drift, slicing, fairness


@pytest.fixture(scope="module")
def object_runs(module_store):
    return runs(object)


@pytest.mark.parametrize("text", ["str", "string", "category"])
def test_slicing_drift_and_fairness_read_text_of_every_dtype_as_object_text(module_store, object_runs, text):
    types, drift, slicing, fairness = runs(TEXT_DTYPES[text])
    want_types, want_drift, want_slicing, want_fairness = object_runs
    assert types == want_types == ["numerical", "numerical", "categorical", "categorical"]
    assert "job" in drift.table.index
    pd.testing.assert_frame_equal(drift.table, want_drift.table)
    assert slicing.table["Segment"].tolist() == ["clerk", "nurse", "pilot"]
    pd.testing.assert_frame_equal(slicing.table, want_slicing.table)
    pd.testing.assert_frame_equal(fairness.table, want_fairness.table)

    def groups(result):
        return {name: (record["fairness_metric"], record["distance"], record["data_info"])
                for name, record in result.value.items()}

    assert groups(fairness) == groups(want_fairness)
    assert groups(fairness)["g"][2]["sample_idx1"]  # the protected group holds rows
