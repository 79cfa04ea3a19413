"""SlicingAccuracy.run: the segment scores checked against scikit-learn on
the segments' own rows, the weak rule, the two result shapes and the forms
of `features`."""
import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error

from quorvel.exceptions import InvalidArgument
from quorvel.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

SIX = ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]


def planted(n=200, test_rows=80, seed=3):
    """a uniform on [0, 1); the target is 2a + noise, the noise ten times
    larger in the top tenth of a (the planted weak bin); b is noise and c a
    categorical code."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    rng = np.random.default_rng(seed)
    a = rng.uniform(0, 1, size=n)
    frame = pd.DataFrame({"a": a, "b": rng.normal(size=n), "c": rng.integers(0, 3, size=n).astype(float)})
    frame["y"] = 2 * a + np.where(a >= 0.9, 2.0, 0.2) * rng.normal(size=n)
    ds = Data(name="planted")
    ds.load_dataframe(frame)
    ds.set_feature_type("c", "categorical")
    ds.set_target("y")
    ds.set_train_idx(np.arange(n - test_rows))
    ds.set_test_idx(np.arange(n - test_rows, n))
    return ds


@pytest.fixture
def weak_bin(fit_model):
    ds = planted()
    return ds, fit_model(ds)


def test_scores_are_the_metric_on_each_segments_rows(weak_bin):
    ds, model = weak_bin
    res = SlicingAccuracy(ds, model).run(features="a")
    X, y, _ = ds.get_X_y_data("test")
    pred = model.predict(X)

    assert (res.key, res.data, res.model) == ("diagnose_slicing_accuracy", "planted", model.name)
    assert len(res.value) == 10 and sum(r["Size"] for r in res.value) == len(y)
    for r in res.value:
        info = r["Segment_Info"]["a"]
        inside = (X[:, 0] >= info["lower"]) & (X[:, 0] < info["upper"])
        if r is res.value[-1]:
            inside |= X[:, 0] >= info["upper"]
        assert sorted(r["Sample_ID"]) == np.flatnonzero(inside).tolist()
        assert r["MSE"] == pytest.approx(mean_squared_error(y[inside], pred[inside]))
        assert r["Sample_Dataset"] == "test"
    whole = mean_squared_error(y, pred)
    assert all(r["Threshold"] == pytest.approx(whole) for r in res.value)
    # the planted bin is the worst and heads the engine's table, which keeps its record label
    assert res.table.index[0] == 9 and bool(res.table.iloc[0]["Weak"])
    assert res.value[9]["Segment"].endswith("]")
    assert res.inputs == {"features": "a", "dataset": "test", "method": "uniform", "bins": 10, "metric": None,
                          "n_estimators": 1000, "threshold": None}


@pytest.mark.parametrize("metric, sign", [("MSE", -1), ("R2", 1)])
def test_weak_rule_at_equality_for_both_signs(weak_bin, metric, sign):
    ds, model = weak_bin
    first = SlicingAccuracy(ds, model).run(features="a", metric=metric)
    scores = np.array([r[metric] for r in first.value])
    middle = float(np.sort(scores)[5])
    res = SlicingAccuracy(ds, model).run(features="a", metric=metric, threshold=middle)
    weak = [r["Weak"] for r in res.value]
    assert weak == [bool(s * sign <= middle * sign) for s in scores]
    assert weak[int(np.flatnonzero(scores == middle)[0])] is True
    assert sum(weak) == (5 if sign < 0 else 6)
    zero = SlicingAccuracy(ds, model).run(features="a", metric=metric, threshold=0)
    assert all(r["Threshold"] == 0 for r in zero.value)


def test_batch_table_is_stacked_sorted_worst_first_nan_last_and_renumbered(weak_bin):
    ds, model = weak_bin
    X, _, _ = ds.get_X_y_data("test")
    lo, hi = X[:, 0].min(), X[:, 0].max()
    # an empty middle bin of a scores NaN
    edges = {"a": [lo, 0.5, 0.5000001, hi]}
    res = SlicingAccuracy(ds, model).run(features=(("a",), ("c",)), method="precompute", bins=edges)

    assert list(res.options) == ["a", "c"]
    assert res.table.columns.tolist() == SIX
    assert res.table.index.tolist() == list(range(len(res.table)))
    assert len(res.value) == 3 + 3 and len(res.table) == 6
    scores = res.table["MSE"].to_numpy()
    assert np.isnan(scores[-1]) and res.table.iloc[-1]["Size"] == 0 and not res.table.iloc[-1]["Weak"]
    assert (np.diff(scores[:-1]) <= 0).all()  # lower is better: the largest error first


def test_default_metric_and_classifier_batch_starts_with_the_lowest(make_rows, fit_model):
    ds = make_rows(120, kind="classification", test_rows=60)
    model = fit_model(ds)
    res = SlicingAccuracy(ds, model).run(features=None, bins=3)
    assert res.inputs["features"] is None and res.inputs["metric"] is None
    assert list(res.options) == ["a", "b", "c"]
    assert "AUC" in res.table.columns
    scored = res.table["AUC"].dropna().to_numpy()
    assert (np.diff(scored) >= 0).all()


@pytest.mark.parametrize("features, shape", [
    ("a", "1-D"), (("a",), "1-D"), (("a", "a"), "1-D"), (("a", "b"), "2-D"),
    ((("a",),), ["a"]), ((("a",), ("a",)), ["a"]), (None, ["a", "b", "c"]),
])
def test_features_forms_take_their_path(weak_bin, features, shape):
    ds, model = weak_bin
    res = SlicingAccuracy(ds, model).run(features=features, bins=4)
    if shape == "1-D":
        ref = SlicingAccuracy(ds, model).run(features="a", bins=4)
        assert "chart_id" in res.options and res.table.equals(ref.table)
        assert [(r["Segment"], r["Size"]) for r in res.value] == [(r["Segment"], r["Size"]) for r in ref.value]
    elif shape == "2-D":
        assert "chart_id" in res.options and len(res.value) == 16
        assert list(res.value[0])[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]
    else:
        assert list(res.options) == shape and res.table.columns.tolist() == SIX
        assert res.table.index.tolist() == list(range(len(res.table)))


@pytest.mark.parametrize("features, method, error, message", [
    (("a", "b", "c"), "uniform", InvalidArgument, "1 or 2 elements"),
    ((("a", "b"), ("c",)), "uniform", InvalidArgument, "Invalid element"),
    (["a"], "uniform", InvalidArgument, "must be a string, tuple, or None"),
    ((), "uniform", InvalidArgument, "neither one slicing"),
    (("a", ("b",)), "uniform", InvalidArgument, "neither one slicing"),
    ("zz", "uniform", InvalidArgument, "'zz' is not in the provided"),
    ("a", "abc", ValueError, "'method' should be one of"),
])
def test_refusals(weak_bin, counting, features, method, error, message):
    ds, model = weak_bin
    watched = counting(model)
    with pytest.raises(error, match=message):
        SlicingAccuracy(ds, watched).run(features=features, method=method)
    if error is InvalidArgument:
        assert watched.calls == 0


class FirstColumnModel:
    """Predicts 2 x the first column, whatever the width of X."""
    name = "first-column"

    def predict(self, X):
        return 2 * np.asarray(X, dtype=float)[:, 0]


def test_inactive_column_is_sliced_except_by_auto_xgb1(weak_bin):
    ds, _ = weak_bin
    ds.set_inactive_features(["b"])
    res = SlicingAccuracy(ds, FirstColumnModel()).run(features="b", bins=3)
    assert {r["Feature"] for r in res.value} == {"b"} and len(res.value) == 3
    with pytest.raises(InvalidArgument, match="'b' is not in the provided feature_names list"):
        SlicingAccuracy(ds, FirstColumnModel()).run(features="b", method="auto-xgb1")


@pytest.mark.parametrize("kind", ["regression", "classification"])
@pytest.mark.parametrize("method", ["uniform", "auto-xgb1"])
def test_one_prediction_per_run(make_rows, fit_model, counting, kind, method):
    ds = make_rows(120, kind=kind, test_rows=60)
    watched = counting(fit_model(ds))
    res = SlicingAccuracy(ds, watched).run(features=None, method=method, bins=4, n_estimators=5)
    assert watched.calls == 1
    plain = SlicingAccuracy(ds, watched.model).run(features=None, method=method, bins=4, n_estimators=5)
    metric = "MSE" if kind == "regression" else "AUC"
    np.testing.assert_array_equal([r[metric] for r in res.value], [r[metric] for r in plain.value])


def test_columns_not_asked_for_are_not_binned(weak_bin):
    # "d" has no value, so it has no bins: slicing along the other columns works
    ds, _ = weak_bin
    frame = ds.data.copy()
    frame.insert(3, "d", np.nan)
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    holey = Data(name="holey")
    holey.load_dataframe(frame)
    holey.set_target("y")
    holey.set_train_idx(ds.train_idx)
    holey.set_test_idx(ds.test_idx)
    holey.set_inactive_features(["d"])
    res = SlicingAccuracy(holey, FirstColumnModel()).run(features=("a", "b"), bins=3)
    assert len(res.value) == 9 and sum(r["Size"] for r in res.value) == 80
    with pytest.raises(ValueError, match="holds no value that is not missing"):
        SlicingAccuracy(holey, FirstColumnModel()).run(features="d")


@pytest.mark.parametrize("method", ["uniform", "quantile"])
@pytest.mark.parametrize("features", ["a", ("a", "c"), None])
def test_bins_taken_without_their_counts_equal_the_binning_called_in_full(weak_bin, monkeypatch, method, features):
    # the run reads only the edges, so the module's own binning skips the
    # rows per bin; a binning put in its place is called as it is
    from quorvel.testsuite.utils import slicing_utils

    ds, model = weak_bin
    quick = SlicingAccuracy(ds, model).run(features=features, method=method, bins=3)
    real, counts = slicing_utils.get_slicing_bins, []

    def in_full(*args, **kwargs):
        bins, density = real(*args, **kwargs)
        counts.append(density)
        return bins, density

    monkeypatch.setattr(slicing_utils, "get_slicing_bins", in_full)
    full = SlicingAccuracy(ds, model).run(features=features, method=method, bins=3)
    assert counts and all(v is not None for density in counts for v in density.values())
    assert records_without_rows(quick.value) == records_without_rows(full.value)
    pd.testing.assert_frame_equal(quick.table, full.table)


def records_without_rows(value):
    return [{k: (v.tolist() if k == "Sample_ID" else v) for k, v in r.items()} for r in value]


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("features", [None, ("a", "c"), "c"])
def test_columns_taken_from_x_equal_those_of_the_split_table(weak_bin, with_text_column, features):
    # a text column makes the split's table one of objects, which the run reads
    # through get_data; without it the asked columns come from X
    ds, model = weak_bin
    texts = with_text_column(ds, "a", 0.5, name="planted")
    plain = SlicingAccuracy(ds, model).run(features=features, bins=4)
    read = SlicingAccuracy(texts, model).run(features=features, bins=4)
    assert records_without_rows(plain.value) == records_without_rows(read.value)
    pd.testing.assert_frame_equal(plain.table, read.table)


@pytest.mark.parametrize("scorer", ["safe_mean_squared_error", "safe_mean_absolute_error", "safe_roc_auc_score",
                                    "safe_log_loss"])
@pytest.mark.parametrize("weighted", [False, True])
def test_segment_scores_equal_the_library(scorer, weighted):
    from quorvel.testsuite.utils import metric_utils

    score_func = getattr(metric_utils, scorer)
    rng = np.random.default_rng(2)
    y = rng.integers(0, 2, size=(60, 1)).astype(float)  # one column, as get_X_y_data gives it
    prediction = np.round(rng.uniform(size=60), 1)  # ties across classes
    w = rng.uniform(0.5, 2, size=60) if weighted else None
    if weighted and scorer != "safe_log_loss":  # weights of "main" come as one column; the log loss refuses those
        w = w[:, None]
    rows = np.sort(rng.choice(60, size=35, replace=False))
    segment = SlicingAccuracy._get_score_func(score_func)
    expected = score_func(y=y[rows], prediction=prediction[rows], sample_weight=None if w is None else w[rows])
    assert segment(rows, y=y, prediction=prediction, sample_weight=w) == pytest.approx(expected, rel=1e-12)
    # a segment the library cannot score (a NaN prediction; one class for AUC) scores NaN
    broken = prediction.copy()
    broken[rows[0]] = np.nan
    assert np.isnan(segment(rows, y=y, prediction=broken, sample_weight=w))
    if scorer == "safe_roc_auc_score":
        ones = np.flatnonzero(y[:, 0] == 1)
        assert np.isnan(segment(ones, y=y, prediction=prediction, sample_weight=w))


def test_batch_without_per_feature_tables_equals_the_full_engine_and_leaves_the_test_as_it_was(weak_bin):
    # a subclass with its own _identify_segment takes the engine's full path,
    # building and dropping a table per feature; the base's batch only flags
    ds, model = weak_bin
    calls = []

    class Counted(SlicingAccuracy):
        @staticmethod
        def _identify_segment(res_value, score_sign, threshold, score_key):
            calls.append(score_key)
            return SlicingAccuracy._identify_segment(res_value, score_sign, threshold, score_key)

    batch = (("a",), ("b",), ("c",))
    fast = SlicingAccuracy(ds, model)
    full = Counted(ds, model)
    got, want = fast.run(features=batch, bins=4), full.run(features=batch, bins=4)
    assert calls == ["MSE"] * 3
    assert records_without_rows(got.value) == records_without_rows(want.value)
    pd.testing.assert_frame_equal(got.table, want.table)
    assert "_identify_segment" not in vars(fast)

    # a run that fails midway leaves no flagging stand-in on the instance
    failing = SlicingAccuracy(ds, model)
    failing._get_score_func = lambda score_func: (lambda sample_idx, **kw: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        failing.run(features=batch, bins=4, threshold=1.0)
    assert "_identify_segment" not in vars(failing)


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("form", [
    lambda a: a,  # plain C-ordered float64: read in place
    lambda a: a.tolist(),  # converted by numpy
    lambda a: a.view(Sub),  # a subclass: converted
    lambda a: np.asfortranarray(a),
    lambda a: a.astype(">f8"),  # another byte order
    lambda a: a[:, None] if a.ndim == 1 else a.ravel(),  # one column <-> one vector
])
@pytest.mark.parametrize("scorer", ["safe_mean_squared_error", "safe_roc_auc_score"])
def test_segment_scores_read_every_input_form_alike(scorer, form):
    from quorvel.testsuite.utils import metric_utils

    rng = np.random.default_rng(5)
    y = rng.integers(0, 2, size=(80, 1)).astype(float)
    prediction = np.round(rng.uniform(size=80), 2)
    w = rng.uniform(0.5, 2, size=80)
    rows = np.sort(rng.choice(80, size=50, replace=False))
    segment = SlicingAccuracy._get_score_func(getattr(metric_utils, scorer))
    want = segment(rows, y=y, prediction=prediction, sample_weight=w)
    assert not np.isnan(want)
    for y_, p_, w_, idx in [(form(y), prediction, w, rows), (y, form(prediction), w, rows),
                            (y, prediction, form(w), rows), (y, prediction, w, rows.tolist()),
                            (y, prediction, w, rows.astype(np.int32))]:
        assert segment(idx, y=y_, prediction=p_, sample_weight=w_) == want
