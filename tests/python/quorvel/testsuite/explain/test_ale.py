"""Accumulated local effects through the engine: the selection forms,
pairs in column order, the categorical pair refused, and the row sample."""
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvel.models.wrappers.arbitrary import QvClassifier, QvRegressor
from quorvel.testsuite.explain.ale import ALEExplainer


@pytest.fixture(scope="module")
def linear():
    """f = 2a - 3b + a c: the effect of b is a line of slope -3."""
    return QvRegressor(lambda X: 2 * X[:, 0] - 3 * X[:, 1] + X[:, 0] * X[:, 2], name="lin")


def run(ds, model, **kwargs):
    return ALEExplainer(ds, model).run(**kwargs)


@pytest.mark.parametrize("features", ["b", ("b",), ["b"]])
def test_one_feature_in_each_form(make_data, linear, features):
    result = run(make_data(), linear, features=features, grid_resolution=8)
    value = result.value
    assert len(value["Value"]) == len(value["Effect"]) > 2
    np.testing.assert_allclose(np.diff(value["Effect"]), -3 * np.diff(value["Value"]), atol=1e-9)
    assert list(result.table.columns) == ["Value", "Effect"]
    line = result.options["series"][0]
    assert line["type"] == "line" and result.options["yAxis"][0]["axisLine"] == {"show": False}
    drawn = [point[1] for point in line["data"]]
    np.testing.assert_array_equal(drawn, np.round(value["Effect"], 4))
    assert result.options["title"]["text"] == "Accumulated Local Effects"
    assert result.inputs["features"] == features


def test_a_pair_is_taken_in_column_order(make_data, linear):
    ds = make_data()
    given = run(ds, linear, features=("c", "a"), grid_resolution=5)
    ordered = run(ds, linear, features=("a", "c"), grid_resolution=5)
    pd.testing.assert_frame_equal(given.table, ordered.table)
    assert (given.table.index.name, given.table.columns.name) == ("a", "c")
    assert given.value["Effect"].shape == (len(given.value["Value"][0]), len(given.value["Value"][1]))
    assert given.options["xAxis"][0]["name"] == "a" and given.options["yAxis"][0]["name"] == "c"


@pytest.mark.parametrize("features, names", [
    (None, ["a", "b", "c"]),
    ([("a", "b"), ("c",)], ["a", "c"]),
])
def test_entries_explain_their_first_name(make_data, linear, features, names):
    ds = make_data()
    result = run(ds, linear, features=features, grid_resolution=4)
    assert list(result.options) == names and len(result.value) == len(result.table) == len(names)
    single = run(ds, linear, features=names[-1], grid_resolution=4)
    np.testing.assert_array_equal(result.value[-1]["Effect"], single.value["Effect"])


def test_categorical_features(make_data):
    rng = np.random.default_rng(5)
    ds = make_data(columns={"k": rng.integers(0, 4, size=120).astype(float), "x": rng.normal(size=120)},
                   target=lambda f: f.k + f.x)
    ds.set_feature_type("k", "categorical")
    level = {0.0: 1.0, 1.0: 5.0, 2.0: 2.0, 3.0: 0.0}
    # a lookup by the category's own value: text would not be found
    model = QvRegressor(lambda X: np.array([level[v] for v in X[:, 0]]) + X[:, 1].astype(float), name="lookup")
    result = run(ds, model, features="k")
    assert result.options["series"][0]["type"] == "bar"
    categories = [float(v) for v in result.value["Value"]]
    assert sorted(categories) == [0.0, 1.0, 2.0, 3.0]
    np.testing.assert_allclose(np.diff(result.value["Effect"]), np.diff([level[v] for v in categories]), atol=1e-12)
    with pytest.raises(ValueError, match="2D ALE does not support categorical features."):
        run(ds, model, features=("x", "k"))


@pytest.mark.parametrize("features", ["z", ("a", "b", "c"), ()])
def test_selections_that_fit_no_form_are_refused(make_data, linear, features):
    with pytest.raises(ValueError):
        run(make_data(), linear, features=features)


def test_rows_are_sampled_privately_and_the_classifier_response_is_chosen(make_data, global_stream):
    ds = make_data(kind="classification")

    def proba(X):
        p = 1 / (1 + np.exp(-(2 * X[:, 0] - 3 * X[:, 1])))
        return np.column_stack([1 - p, p])

    model = QvClassifier(proba, name="clf")
    logit = run(ds, model, features="b", sample_size=40, response_method="decision_function")
    again = run(ds, model, features="b", sample_size=40, response_method="decision_function")
    np.testing.assert_array_equal(logit.value["Effect"], again.value["Effect"])
    # the log-odds are linear in b, the probability is not
    np.testing.assert_allclose(np.diff(logit.value["Effect"]), -3 * np.diff(logit.value["Value"]), atol=1e-6)
    probability = run(ds, model, features="b", sample_size=40, response_method="predict_proba")
    assert np.all(np.abs(probability.value["Effect"]) <= 1)


class RowsSeen:
    """The linear model, keeping the rows of its first call."""

    def __init__(self):
        self.first = None

    def __call__(self, X):
        if self.first is None:
            self.first = np.array(X, dtype=float)
        return 2 * X[:, 0] - 3 * X[:, 1] + X[:, 0] * X[:, 2]


@pytest.mark.parametrize("dataset", ["main", "train", "test", "oot"])
def test_effects_average_over_the_rows_of_the_split_named(make_data, dataset):
    ds = make_data()
    ds.set_raw_extra_data("oot", ds.raw_data.iloc[:30])
    seen = RowsSeen()
    run(ds, QvRegressor(seen, name="seen"), features="b", dataset=dataset, sample_size=None)
    X = ds.get_X_y_data(dataset)[0]
    # the effect of b moves b to its interval edges and keeps the other columns
    np.testing.assert_array_equal(seen.first[:, [0, 2]], X[:, [0, 2]])


def test_a_split_that_cannot_be_explained_is_refused_as_it_is_read(make_data, linear):
    from quorvel.data.base import DataSetBase
    from quorvel.exceptions import DatasetNotSplitted

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    unsplit = Data(name="unsplit")
    unsplit.load_dataframe(make_data().raw_data)
    unsplit.set_target("y")
    cases = [(unsplit, "test", DatasetNotSplitted, "needs a train/test split"),
             (unsplit, "train", DatasetNotSplitted, "needs a train/test split"),
             (make_data(), "oot", ValueError, "oot not found")]
    for ds, dataset, error, message in cases:
        with pytest.raises(error, match=message):
            run(ds, linear, features="b", dataset=dataset)


@pytest.mark.parametrize("infer_string", [False, True])
def test_the_table_of_one_effect_is_the_frame_of_its_record(make_data, linear, infer_string):
    # also when pandas infers a string dtype for the labels
    from quorvel.testsuite.explain.pdp import PDPExplainer

    rng = np.random.default_rng(5)
    coded = make_data(columns={"k": rng.integers(0, 4, size=120).astype(float), "x": rng.normal(size=120)},
                      target=lambda f: f.k + f.x)
    coded.set_feature_type("k", "categorical")
    model = QvRegressor(lambda X: np.asarray(X[:, 0], dtype=float) + np.asarray(X[:, 1], dtype=float), name="sum")
    cases = [(ALEExplainer(make_data(), linear), "b", {}),    # float grid and effect
             (PDPExplainer(make_data(), linear), "b", {"response_method": "auto"}),
             (ALEExplainer(coded, model), "k", {})]           # the categories' own values
    for explainer, feature, options in cases:
        with warnings.catch_warnings():
            # pandas 3 infers strings by default and deprecates the option, which still switches it
            warnings.filterwarnings("ignore", message="The 'future.infer_string' option is deprecated")
            with pd.option_context("future.infer_string", infer_string):
                result = explainer.run(features=feature, **options)
                table, expected = result.table, pd.DataFrame(result.value)
        pd.testing.assert_frame_equal(table, expected, check_exact=True)
        assert table.columns.dtype == expected.columns.dtype
        assert [b.dtype for b in table._mgr.blocks] == [b.dtype for b in expected._mgr.blocks]
        # the table holds its own copy: changing it leaves the record as it was
        before = np.array(result.value["Effect"], copy=True)
        table.loc[0, "Effect"] = 99.0
        np.testing.assert_array_equal(result.value["Effect"], before)
