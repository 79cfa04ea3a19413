"""SlicingOverfit.run and its gap table: the gap of each segment against
two independent accuracy runs, record order, missing test segments, the
weak rule on the gap scale and the refusals."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from quorvel.testsuite.diagnose.slicing_overfit import SlicingOverfit


def lon_data(n=100, test_rows=40):
    """lon in [-125, -114) (negative edges, whose labels sort out of bin
    order as text), x noise, c a category whose code 3 occurs only in the
    training rows."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    rng = np.random.default_rng(5)
    lon = rng.uniform(-125, -114, size=n)
    c = rng.integers(0, 3, size=n).astype(float)
    c[:10] = 3.0
    frame = pd.DataFrame({"lon": lon, "x": rng.normal(size=n), "c": c})
    frame["y"] = 0.3 * lon + frame.x + rng.normal(size=n)
    ds = Data(name="lon")
    ds.load_dataframe(frame)
    ds.set_feature_type("c", "categorical")
    ds.set_target("y")
    ds.set_train_idx(np.arange(n - test_rows))
    ds.set_test_idx(np.arange(n - test_rows, n))
    return ds


@pytest.fixture
def lon(fit_model):
    ds = lon_data()
    return ds, fit_model(ds)


def test_gap_is_test_minus_train_on_shared_edges_in_bin_order(lon):
    ds, model = lon
    res = SlicingOverfit(ds, model).run(features="lon", bins=5)
    train = SlicingAccuracy(ds, model).run(features="lon", dataset="train", bins=5)
    X, _, _ = ds.get_X_y_data("train")
    edges = np.linspace(X[:, 0].min(), X[:, 0].max(), 6)
    test = SlicingAccuracy(ds, model).run(features="lon", dataset="test", method="precompute",
                                          bins={"lon": edges})

    assert (res.key, res.data, res.model) == ("diagnose_slicing_overfit", "lon", model.name)
    assert [r["Segment"] for r in res.value] == [r["Segment"] for r in train.value]
    lowers = [float(s[1:].split(",")[0]) for s in (r["Segment"] for r in res.value)]
    assert lowers == sorted(lowers) and lowers[0] < -120
    assert list(res.value[0]) == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE",
                                  "Sample_ID", "Sample_Dataset", "GAP", "Threshold", "Weak"]
    for r, tr, te in zip(res.value, train.value, test.value):
        assert r["GAP"] == pytest.approx(te["MSE"] - tr["MSE"])
        assert (r["train-Size"], r["test-Size"]) == (tr["Size"], te["Size"])
        assert list(r["Sample_ID"]) == list(te["Sample_ID"]) and r["Sample_Dataset"] == "test"
    gap = test.value[0]["Threshold"] - train.value[0]["Threshold"]
    assert all(r["Threshold"] == pytest.approx(gap) for r in res.value)
    assert [bool(r["Weak"]) for r in res.value] == [r["GAP"] >= gap for r in res.value]
    assert res.table.columns.tolist() == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE",
                                          "GAP", "Threshold", "Weak"]
    assert (np.diff(res.table["GAP"].to_numpy()) <= 0).all()
    assert "chart_id" in res.options
    assert res.inputs == {"features": "lon", "train_dataset": "train", "test_dataset": "test", "metric": None,
                          "method": "uniform", "bins": 5, "n_estimators": 1000, "threshold": None}


def test_training_category_missing_from_test_gives_nan_gap_last(lon):
    ds, model = lon
    res = SlicingOverfit(ds, model).run(features=(("c",), ("lon",)), bins=3, threshold=0.0)
    missing = [r for r in res.value if r["Feature"] == "c" and r["Segment"] == 3.0]
    assert len(missing) == 1 and missing[0]["test-Size"] == 0 and np.isnan(missing[0]["GAP"])
    assert missing[0]["Weak"] is False
    assert np.isnan(res.table["GAP"].iloc[-1])
    assert list(res.options) == ["c", "lon"]
    assert [r["Feature"] for r in res.value] == ["c"] * 4 + ["lon"] * 3


@pytest.mark.parametrize("metric, sign, threshold", [("MSE", -1, None), ("R2", 1, None)])
def test_weak_rule_at_equality_on_the_gap(lon, metric, sign, threshold):
    ds, model = lon
    first = SlicingOverfit(ds, model).run(features="lon", bins=5, metric=metric)
    gaps = [r["GAP"] for r in first.value]
    middle = sorted(gaps)[2]
    res = SlicingOverfit(ds, model).run(features="lon", bins=5, metric=metric, threshold=middle)
    assert [r["Weak"] for r in res.value] == [bool(g * sign <= middle * sign) for g in gaps]


def test_pair_gap_matrix(lon):
    ds, model = lon
    res = SlicingOverfit(ds, model).run(features=("lon", "c"), bins=3, threshold=0.0)
    assert list(res.value[0])[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]
    assert len(res.value) == 3 * 4
    assert "chart_id" in res.options


def test_equal_splits_are_refused_before_any_prediction(lon, counting):
    ds, model = lon
    watched = counting(model)
    with pytest.raises(ValueError, match="train_dataset and test_dataset are both 'test'"):
        SlicingOverfit(ds, watched).run(train_dataset="test", test_dataset="test")
    assert watched.calls == 0


class SplitCounting:
    """Wraps a model and counts its predictions per number of rows."""

    def __init__(self, model):
        self.model, self.name, self.rows = model, "counting", []

    def predict(self, X):
        self.rows.append(len(X))
        return self.model.predict(X)

    def predict_proba(self, X):
        self.rows.append(len(X))
        return self.model.predict_proba(X)


@pytest.mark.parametrize("kind", ["regression", "classification"])
@pytest.mark.parametrize("method", ["uniform", "auto-xgb1"])
def test_each_split_is_predicted_once(make_rows, fit_model, kind, method):
    # "auto-xgb1" predicts the training split for its residuals; the training
    # side's scores take that prediction where the scorer makes the same call
    ds = make_rows(120, kind=kind, test_rows=50)
    model = fit_model(ds)
    watched = SplitCounting(model)
    res = SlicingOverfit(ds, watched).run(features=(("a",), ("b",)), method=method, bins=4, n_estimators=5)
    assert sorted(watched.rows) == [50, 70]
    plain = SlicingOverfit(ds, model).run(features=(("a",), ("b",)), method=method, bins=4, n_estimators=5)
    for a, b in zip(res.value, plain.value):
        assert np.array_equal(a["Sample_ID"], b["Sample_ID"])
    rows = lambda value: pd.DataFrame(value).drop(columns="Sample_ID")  # noqa: E731
    pd.testing.assert_frame_equal(rows(res.value), rows(plain.value))
    pd.testing.assert_frame_equal(res.table, plain.table)


def frame_join(train, test, metric="MSE"):
    """The gap records as the frames give them: each side's key columns,
    Size and score (the test side also its rows), joined outer in training
    order, the gap added and read back with to_dict."""
    keys = ["Feature", "Segment"] if "Feature" in pd.DataFrame(train).columns else \
        ["Feature1", "Segment1", "Feature2", "Segment2"]

    def side(records, split, extra):
        frame = pd.DataFrame(records)[keys + ["Size", metric] + extra]
        return frame.rename(columns={"Size": f"{split}-Size", metric: f"{split}-{metric}"})

    left = side(train, "train", []).assign(_l=np.arange(len(train)))
    right = side(test, "test", ["Sample_ID", "Sample_Dataset"]).assign(_r=np.arange(len(test)))
    both = left.merge(right, on=keys, how="outer", sort=False)
    both = both.sort_values(["_l", "_r"], na_position="last", kind="mergesort").drop(columns=["_l", "_r"])
    both = both.reset_index(drop=True)
    return both.assign(GAP=both[f"test-{metric}"] - both[f"train-{metric}"]).to_dict("records")


def typed(records):
    """Each record's keys, value types and values (NaN as a text, rows as lists)."""
    def one(v):
        if isinstance(v, np.ndarray):
            return ("ndarray", v.dtype.str, v.tolist())
        return (type(v).__name__, "nan" if isinstance(v, float) and np.isnan(v) else v)
    return [[(k, one(v)) for k, v in r.items()] for r in records]


def sides(segments, sizes, scores, feature="lon"):
    return [{"Feature": feature, "Segment": s, "Size": n, "MSE": m, "Sample_ID": np.arange(i, i + 2),
             "Sample_Dataset": "test", "Threshold": 0.5, "Weak": False}
            for i, (s, n, m) in enumerate(zip(segments, sizes, scores))]


SEGMENTS = ["[-125.0, -120.0)", "[-120.0, -117.0)", "[-117.0, -114.0]"]
JOIN_CASES = {
    # the same segments in the same order
    "text segments, an empty test segment": (sides(SEGMENTS, [5, 7, 3], [1.0, 2.0, 0.5]),
                                             sides(SEGMENTS, [2, 0, 4], [1.5, np.nan, 0.25])),
    "numpy scalars": (sides(SEGMENTS, np.array([5, 7, 3]), np.array([1.0, 2.0, 0.5])),
                      sides(SEGMENTS, [np.int64(2), np.int64(1), np.int64(4)], list(np.array([1.5, 3.0, 0.25])))),
    "category segments": (sides([0.0, 1.0, 3.0], [5, 7, 3], [1.0, 2.0, 0.5], "c"),
                          sides([0.0, 1.0, 3.0], [2, 6, 0], [1.5, 3.0, np.nan], "c")),
    "sizes of ints and floats, a score None": (sides(SEGMENTS, [5, 7.0, 3], [1.0, 2.0, 0.5]),
                                               sides(SEGMENTS, [2, 1, 4], [1.5, None, 0.25])),
    "infinite scores": (sides(SEGMENTS, [5, 7, 3], [np.inf, 2.0, -np.inf]),
                        sides(SEGMENTS, [2, 1, 4], [np.inf, np.inf, 1.0])),
    # segments one side lacks, another order, repeated or missing keys, integer scores
    "a segment the test side lacks": (sides(SEGMENTS, [5, 7, 3], [1.0, 2.0, 0.5]),
                                      sides(SEGMENTS[:2], [2, 1], [1.5, 3.0])),
    "a segment the training side lacks": (sides(SEGMENTS[1:], [7, 3], [2.0, 0.5]),
                                          sides(SEGMENTS, [2, 1, 4], [1.5, 3.0, 0.25])),
    "another order": (sides(SEGMENTS, [5, 7, 3], [1.0, 2.0, 0.5]),
                      sides(SEGMENTS[::-1], [4, 1, 2], [0.25, 3.0, 1.5])),
    "a repeated segment": (sides(SEGMENTS[:1] * 2, [5, 7], [1.0, 2.0]),
                           sides(SEGMENTS[:1] * 2, [2, 1], [1.5, 3.0])),
    "a missing category": (sides([0.0, np.nan], [5, 7], [1.0, 2.0], "c"),
                           sides([0.0, np.nan], [2, 1], [1.5, 3.0], "c")),
    "integer scores": (sides(SEGMENTS, [5, 7, 3], [1, 2, 0]), sides(SEGMENTS, [2, 1, 4], [2, 3, 1])),
    "segments of two features": (
        sides(SEGMENTS, [5, 7, 3], [1.0, 2.0, 0.5]) + sides(SEGMENTS[:2], [1, 2], [0.5, 1.0], "x"),
        sides(SEGMENTS, [2, 0, 4], [1.5, np.nan, 0.25]) + sides(SEGMENTS[:2], [3, 1], [2.0, 0.5], "x")),
    "the test side's segments of another feature": (sides(SEGMENTS, [5, 7, 3], [1.0, 2.0, 0.5]),
                                                    sides(SEGMENTS, [2, 1, 4], [1.5, 3.0, 0.25], "x")),
    "a size past int64": (sides(SEGMENTS, [5, 2**63, 3], [1.0, 2.0, 0.5]),
                          sides(SEGMENTS, [2, 1, 4], [1.5, 3.0, 0.25])),
    "test rows as lists": (sides(SEGMENTS, [5, 7, 3], [1.0, 2.0, 0.5]),
                           [dict(r, Sample_ID=[0, 1]) for r in sides(SEGMENTS, [2, 1, 4], [1.5, 3.0, 0.25])]),
}


@pytest.mark.parametrize("case", list(JOIN_CASES))
def test_gap_records_and_chart_inputs_are_those_of_the_frame_join(lon, case):
    ds, model = lon
    train, test = JOIN_CASES[case]
    feature = train[0]["Feature"]
    drawn = []
    overfit = SlicingOverfit(ds, model)
    for name in ("_visualize_1D_numerical", "_visualize_1D_categorical"):
        setattr(overfit, name, lambda **kw: drawn.append(kw))
    value = lambda records: type("Result", (), {"value": records})()  # noqa: E731
    records, table, _ = overfit._process_results(
        features=(feature,), train_dataset="train", test_dataset="test", train_res=value(train),
        test_res=value(test), counts_dict={}, metric="MSE", threshold=0.5, score_sign=-1)

    expected = frame_join(train, test)
    for r in expected:
        r["Threshold"] = 0.5
    expected_table = SlicingOverfit._identify_segment(res_value=expected, score_sign=-1, threshold=0.5,
                                                      score_key="GAP")
    assert typed(records) == typed(expected)
    pd.testing.assert_frame_equal(table, expected_table)

    # the chart reads the gaps, training sizes and segment texts of the frame of the records
    frame = pd.DataFrame(expected)
    rows = frame[frame["Feature"] == feature]
    (kw,) = drawn
    for key, column in (("scores", rows["GAP"]), ("counts", rows["train-Size"]),
                        ("ticks", rows["Segment"].astype("str"))):
        assert kw[key].dtype == column.to_numpy().dtype
        assert typed([{key: v} for v in kw[key].tolist()]) == typed([{key: v} for v in column.to_numpy().tolist()])


@pytest.mark.parametrize("test_segment", ["[0, 1)", "[1, 2]"])
def test_pair_gap_records_are_those_of_the_frame_join(lon, test_segment):
    # two-feature records: the same cells on both sides, or a cell each
    # side lacks
    ds, model = lon

    def cells(segments, sizes, scores):
        return [{"Feature1": "lon", "Segment1": a, "Feature2": "x", "Segment2": b, "Size": n, "MSE": m,
                 "Sample_ID": np.array([k]), "Sample_Dataset": "test"}
                for k, ((a, b), n, m) in enumerate(zip(segments, sizes, scores))]

    train = cells([("[0, 1)", "[0, 1)"), ("[0, 1)", "[1, 2]")], [3, 4], [0.5, np.nan])
    test = cells([("[0, 1)", "[0, 1)"), ("[0, 1)", test_segment)], [2, 0], [0.25, 1.5])
    value = lambda records: type("Result", (), {"value": records})()  # noqa: E731
    overfit = SlicingOverfit(ds, model)
    overfit._re_visualize_2D = lambda *args: None
    records, _, _ = overfit._process_results(
        features=("lon", "x"), train_dataset="train", test_dataset="test", train_res=value(train),
        test_res=value(test), counts_dict={}, metric="MSE", threshold=0.5, score_sign=-1)
    expected = frame_join(train, test)
    for r in expected:
        r["Threshold"] = 0.5
    SlicingOverfit._identify_segment(res_value=expected, score_sign=-1, threshold=0.5, score_key="GAP")
    assert typed(records) == typed(expected)


def test_segments_the_frames_cannot_pair_fail_as_the_frame_join_fails(lon):
    ds, model = lon
    # arrays as segments: neither compared as one truth value nor hashed
    train = sides([np.array([0, 1]), np.array([1, 2])], [5, 7], [1.0, 2.0])
    test = sides([np.array([0, 1]), np.array([1, 2])], [2, 1], [1.5, 3.0])
    value = lambda records: type("Result", (), {"value": records})()  # noqa: E731
    with pytest.raises(TypeError) as expected:
        frame_join(train, test)
    with pytest.raises(TypeError) as raised:
        SlicingOverfit(ds, model)._process_results(
            features=("lon",), train_dataset="train", test_dataset="test", train_res=value(train),
            test_res=value(test), counts_dict={}, metric="MSE", threshold=0.5, score_sign=-1)
    assert str(raised.value) == str(expected.value)


@pytest.mark.parametrize("missing", ["GAP", "Segment", "train-Size"])
def test_gap_chart_of_records_without_a_column_fails_as_the_frame_lookup(lon, missing):
    ds, model = lon
    records = [{"Feature": "lon", "Segment": "[0, 1)", "train-Size": 3, "GAP": 0.5},
               {"Feature": "lon", "Segment": "[1, 2]", "train-Size": 4, "GAP": -0.5}]
    for r in records:
        del r[missing]
    with pytest.raises(KeyError, match=missing):
        SlicingOverfit(ds, model)._re_visualize_1D("lon", "train", records, 0.0, "MSE")


@pytest.mark.parametrize("features", ["lon", None])
@pytest.mark.parametrize("where", ["subclass", "patched class"])
def test_a_replaced_process_results_gets_both_sides_tables(lon, features, where, monkeypatch):
    ds, model = lon
    seen = []
    original = SlicingOverfit._process_results

    def recorded(self, **kw):
        seen.append((kw["train_res"].table, kw["test_res"].table))
        return original(self, **kw)

    if where == "subclass":
        test = type("Recorded", (SlicingOverfit,), {"_process_results": recorded})(ds, model)
    else:
        monkeypatch.setattr(SlicingOverfit, "_process_results", recorded)
        test = SlicingOverfit(ds, model)
    test.run(features=features, bins=3)
    ((train_table, test_table),) = seen
    assert isinstance(train_table, pd.DataFrame) and isinstance(test_table, pd.DataFrame)
    assert len(train_table) > 0 and len(test_table) > 0
