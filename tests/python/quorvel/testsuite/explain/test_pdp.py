"""Partial dependence: the selection forms, pairs in column order, the
averages against their closed form, categorical grids and the row
sample."""
import numpy as np
import pandas as pd
import pytest

from quorvel.models.wrappers.arbitrary import QvClassifier
from quorvel.testsuite.explain.pdp import PDPExplainer


def run(ds, model, **kwargs):
    kwargs.setdefault("response_method", "auto")
    return PDPExplainer(ds, model).run(**kwargs)


def closed_form(X, grid, feature):
    """The averaged f over the rows of X with one of a, b set to the grid."""
    a, b, c = X[:, 0], X[:, 1], X[:, 2]
    if feature == "a":
        return np.array([np.mean(2 * g + np.sin(3 * b) + g * c) for g in grid])
    return np.array([np.mean(2 * a + np.sin(3 * g) + a * c) for g in grid])


@pytest.mark.parametrize("features", ["a", ("a",), ["a"]])
def test_one_feature_in_each_form(make_data, exact_model, features):
    ds = make_data()
    result = run(ds, exact_model, features=features, grid_resolution=7)
    X = ds.get_X_y_data(dataset="test")[0].astype(float)
    grid = result.value["Value"]
    np.testing.assert_allclose(grid, np.linspace(X[:, 0].min(), X[:, 0].max(), 7))
    np.testing.assert_allclose(result.value["Effect"], closed_form(X, grid, "a"), atol=1e-12)
    assert list(result.table.columns) == ["Value", "Effect"] and len(result.table) == 7
    assert result.inputs["features"] == features
    option = result.options
    assert option["series"][0]["type"] == "line" and option["yAxis"][0]["axisLine"] == {"show": False}
    assert option["xAxis"][0]["name"] == "a" and option["title"]["text"] == "Partial Dependence Plot"


def test_a_pair_is_taken_in_column_order(make_data, exact_model):
    ds = make_data()
    given = run(ds, exact_model, features=("c", "a"), grid_resolution=5)
    ordered = run(ds, exact_model, features=("a", "c"), grid_resolution=5)
    pd.testing.assert_frame_equal(given.table, ordered.table)
    assert (given.table.index.name, given.table.columns.name) == ("a", "c")
    X = ds.get_X_y_data(dataset="test")[0].astype(float)
    first, second = given.value["Value"]
    expected = [[np.mean(2 * g + np.sin(3 * X[:, 1]) + g * h) for h in second] for g in first]
    np.testing.assert_allclose(given.value["Effect"], expected, atol=1e-12)
    assert given.options["xAxis"][0]["name"] == "a" and given.options["yAxis"][0]["name"] == "c"


@pytest.mark.parametrize("features, names", [
    (None, ["a", "b", "c"]),
    ([("a", "b"), ("c",)], ["a", "c"]),
    ((["b"], ["b"]), ["b"]),
])
def test_batches_explain_the_first_name_of_each_entry(make_data, exact_model, features, names):
    ds = make_data()
    result = run(ds, exact_model, features=features, grid_resolution=4)
    assert list(result.options) == names
    entries = [e[0] for e in features] if features is not None else names
    assert len(result.value) == len(result.table) == len(entries)
    single = run(ds, exact_model, features=entries[-1], grid_resolution=4)
    np.testing.assert_array_equal(result.value[-1]["Effect"], single.value["Effect"])


@pytest.mark.parametrize("features, match", [
    ("z", "fits no selection"),
    (("a", "b", "c"), "one feature or a pair"),
    ((), "one feature or a pair"),
    ([("a",), "b"], "fits no selection"),
])
def test_selections_that_fit_no_form_are_refused(make_data, exact_model, features, match):
    with pytest.raises(ValueError, match=match):
        run(make_data(), exact_model, features=features)


def test_a_categorical_feature_has_its_categories_as_grid(make_data):
    from quorvel.models.wrappers.arbitrary import QvRegressor

    rng = np.random.default_rng(2)
    ds = make_data(columns={"k": rng.integers(0, 30, size=240) * 3.0, "x": rng.normal(size=240)},
                   target=lambda f: f.k + f.x, n=240)
    ds.set_feature_type("k", "categorical")
    model = QvRegressor(lambda X: np.asarray(X[:, 0], dtype=float) ** 2 + X[:, 1].astype(float), name="sq")
    result = run(ds, model, features="k", grid_resolution=10)
    X = ds.get_X_y_data(dataset="test")[0]
    codes = np.unique(X[:, 0].astype(float))
    np.testing.assert_array_equal(result.value["Value"].astype(float), codes)
    bars = result.options["series"][0]
    assert bars["type"] == "bar" and len(bars["data"]) == len(codes)
    pair = run(ds, model, features=("k", "x"), grid_resolution=4)
    assert len(pair.value["Value"][0]) == len(codes)


def test_rows_are_sampled_privately_and_classifiers_get_classes(make_data, exact_f, global_stream):
    ds = make_data(kind="classification")

    def proba(X):
        p = 1 / (1 + np.exp(-exact_f(X)))
        return np.column_stack([1 - p, p])

    model = QvClassifier(proba, name="clf")
    del model.classes_  # as a model that never learnt its labels
    first = run(ds, model, features="b", sample_size=20, grid_resolution=5, random_state=4)
    assert isinstance(model.classes_, np.ndarray) and list(model.classes_) == [0, 1]
    again = run(ds, model, features="b", sample_size=20, grid_resolution=5, random_state=4)
    np.testing.assert_array_equal(first.value["Effect"], again.value["Effect"])
    X = ds.get_X_y_data(dataset="test")[0].astype(float)
    rows = X[np.random.RandomState(4).choice(len(X), 20, replace=False)]
    grid = first.value["Value"]
    expected = [np.mean(proba(np.column_stack([rows[:, 0], np.full(20, g), rows[:, 2]]))[:, 1]) for g in grid]
    np.testing.assert_allclose(first.value["Effect"], expected, atol=1e-12)


def _mixed_data(make_data, kind):
    """a, c numerical, b categorical with four codes; 240 rows."""
    rng = np.random.default_rng(5)
    columns = {"a": rng.uniform(-1, 1, size=240), "b": rng.integers(0, 4, size=240) * 1.0,
               "c": rng.normal(size=240)}
    if kind == "multiclass":
        target = lambda f: np.digitize(f.a + 0.5 * f.b - 0.7, [-0.5, 0.5])
        ds = make_data(columns=columns, target=target, kind="regression", n=240)
        ds.set_task_type("Classification")
    else:
        ds = make_data(columns=columns, target=lambda f: 2 * f.a + f.b * f.c, kind=kind, n=240)
    ds.set_feature_type("b", "categorical")
    return ds


def _fitted(ds, build):
    X, y, _ = ds.get_X_y_data(dataset="train")
    return build().fit(X, np.ravel(y))


def _forest(kind):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    return lambda: (RandomForestRegressor if kind == "regression" else RandomForestClassifier)(
        n_estimators=4, max_depth=4, n_jobs=1, random_state=0)


def _logistic():
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression()


def _boosting():
    from sklearn.ensemble import HistGradientBoostingRegressor

    return HistGradientBoostingRegressor(max_iter=5)


@pytest.mark.parametrize("kind, build, response, integers", [
    ("regression", _forest("regression"), "auto", False),
    ("regression", _forest("regression"), "auto", True),
    ("regression", _boosting, "auto", False),
    ("classification", _logistic, "auto", False),
    ("classification", _logistic, "decision_function", False),
    ("classification", _forest("classification"), "predict_proba", False),
    ("multiclass", _forest("classification"), "auto", False),
], ids=["forest", "forest on integers", "histogram boosting", "logistic auto", "logistic decision",
        "forest proba", "multiclass forest"])
def test_the_grid_calls_spread_over_the_cores_give_scikit_learns_average(make_data, kind, build, response,
                                                                         integers):
    """Bit for bit, one feature (numerical and categorical) and a pair, on two
    jobs (a one-thread model's grid calls run two at a time; the booster's in
    turn) and on one."""
    from joblib import parallel_config
    from sklearn.inspection import partial_dependence

    ds = _mixed_data(make_data, kind)
    model = _fitted(ds, build)
    X = ds.get_X_y_data(dataset="test")[0]
    if integers:
        X = np.round(X * 10).astype(np.int64)
    mask = np.array([False, True, False])
    for positions in ([0], [1], [0, 2], [1, 2]):
        names = [["a", "b", "c"][p] for p in positions]
        # an integer table with a numerical feature among them is walked as
        # floats (the library refuses its integer columns from 1.9 on and
        # truncated the grid into them before); the categorical one alone,
        # as it is
        walked = X.astype(float) if integers and positions != [1] else X
        expected = partial_dependence(model, walked, positions, percentiles=(0, 1), grid_resolution=6,
                                      response_method=response, categorical_features=mask, method="brute",
                                      kind="average")
        for jobs in (1, 2):
            with parallel_config(n_jobs=jobs):
                value = PDPExplainer(ds, model)._run(X=X, features=names, features_idx=positions,
                                                     percentiles=(0, 1), grid_resolution=6,
                                                     response_method=response)[0]
            effect = value["Effect"]
            grids = value["Value"] if len(positions) == 2 else [value["Value"]]
            assert effect.dtype == expected["average"].dtype
            assert np.array_equal(effect, expected["average"][0]), (positions, jobs)
            for got, want in zip(grids, expected["grid_values"]):
                assert np.array_equal(got, want)


def test_a_model_that_cannot_be_copied_runs_its_grid_in_turn(make_data, exact_f):
    """The shallow copy the spread calls need fails: the routine's own loop,
    the same average."""
    from joblib import parallel_config
    from sklearn.base import BaseEstimator, RegressorMixin

    class Uncopyable(RegressorMixin, BaseEstimator):
        def fit(self, X, y=None):
            self.fitted_ = True
            return self

        def predict(self, X):
            return exact_f(X)

        def __reduce_ex__(self, protocol):
            raise TypeError("not copyable")

    ds = make_data()
    X = ds.get_X_y_data(dataset="test")[0]
    with parallel_config(n_jobs=2):
        value = PDPExplainer(ds, Uncopyable().fit(X))._run(X=X, features=["a"], features_idx=[0],
                                                             percentiles=(0, 1), grid_resolution=5,
                                                             response_method="auto")[0]
    grid = value["Value"]
    np.testing.assert_allclose(value["Effect"], closed_form(X, grid, "a"), atol=1e-12)


def _grid_cases():
    """(column values a, b; categorical flags; positions; percentiles,
    grid_resolution): each a branch of the library's grid rule."""
    rng = np.random.default_rng(11)
    n = 60
    smooth, other = rng.normal(size=n), rng.uniform(-2, 2, size=n)
    return [
        ("fewer distinct values than the resolution", rng.integers(0, 5, size=n) * 1.0, other, (False, False),
         [0], (0, 1), 20),
        ("as many distinct values as the resolution", np.tile([0.0, 1, 2, 4, 7, 11], 10), other, (False, False),
         [0], (0, 1), 6),
        ("inner percentiles over ties", np.round(smooth, 1), other, (False, False), [0], (0.05, 0.95), 7),
        ("inner percentiles of a smooth column", smooth, other, (False, False), [0], (0.1, 0.8), 9),
        ("a categorical feature of many codes", rng.integers(0, 30, size=n) * 2.0, other, (True, False),
         [0], (0, 1), 10),
        ("a pair, numerical and categorical", smooth, rng.integers(0, 3, size=n) * 1.0, (False, True),
         [0, 1], (0.05, 0.95), 5),
        ("a pair of numerical features", smooth, other, (False, False), [0, 1], (0, 1), 4),
    ]


@pytest.mark.parametrize("case", _grid_cases(), ids=lambda case: case[0])
def test_the_spread_grid_is_the_librarys_grid(make_data, case):
    """The grid the spread calls walk is built by the rule scikit-learn
    documents: for every case the model is called exactly once per grid point
    (a point whose table differed from the library's would be predicted a
    second time, in the library's own loop), and the grids are the library's
    public grid_values."""
    from joblib import parallel_config
    from sklearn.inspection import partial_dependence

    from quorvel.models.wrappers.arbitrary import QvRegressor

    _, a, b, flags, positions, percentiles, resolution = case
    ds = make_data(columns={"a": a, "b": b}, target=lambda f: f.a + f.b, n=len(a))
    for name, categorical in zip("ab", flags):
        if categorical:
            ds.set_feature_type(name, "categorical")
    calls = []

    def response(X):
        calls.append(len(X))
        return np.asarray(X[:, 0], dtype=float) ** 2 + np.asarray(X[:, 1], dtype=float)

    model = QvRegressor(response, name="counted")
    X = ds.get_X_y_data(dataset="test")[0]
    expected = partial_dependence(model, X, positions, percentiles=percentiles, grid_resolution=resolution,
                                  categorical_features=np.array(flags), method="brute", kind="average")
    points = int(np.prod([len(g) for g in expected["grid_values"]]))
    del calls[:]
    with parallel_config(n_jobs=2):
        value = PDPExplainer(ds, model)._run(X=X, features=[["a", "b"][p] for p in positions],
                                             features_idx=positions, percentiles=percentiles,
                                             grid_resolution=resolution, response_method="auto")[0]
    assert len(calls) == points
    grids = value["Value"] if len(positions) == 2 else [value["Value"]]
    for got, want in zip(grids, expected["grid_values"]):
        assert np.array_equal(got, want)
    assert np.array_equal(value["Effect"], expected["average"][0])
