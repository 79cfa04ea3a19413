"""SlicingTestBase: segment rows against plain masks, segment records and
labels, weak flags and the sorted table, two-feature grids, the colour
range, and the refusals."""
import inspect
import math

import numpy as np
import pandas as pd
import pytest

NAN = np.nan
NAT_NS = np.iinfo(np.int64).min


def run(test, X, features, bins, y=None, **kw):
    y = np.arange(len(X), dtype=float) if y is None else y
    kw.setdefault("threshold", None)
    kw.setdefault("score_sign", 1)
    kw.setdefault("score_func", lambda idx, y: float(np.mean(y[idx])))
    return test._run(X=X, dataset="test", features=features, bins_dict=bins, metric="MSE", y=y, **kw)


def inner_count(values, inner):
    """The bin rule from its definition: the number of inner edges at or
    below each value, NaN above every edge."""
    values = np.asarray(values)
    codes = (inner[None, :] <= values[:, None]).sum(axis=1)
    if values.dtype.kind == "f":
        codes[np.isnan(values)] = len(inner)
    return codes


# ---- random columns with ties, out-of-range values and missing values ----

NUM_EDGES = np.array([0.0, 1.0, 1.0, 2.5, 4.0, 7.0])  # a repeated inner edge leaves a bin empty
DATE_EDGES = np.array(["2020-01-01", "2020-02-01", "2020-02-01", "2020-03-15", "2020-06-30"], dtype="datetime64[ns]")
CATEGORIES = np.array(["b", "a", "c", "e"], dtype=object)  # "e" occurs in no row


def numerical_column(rng, n):
    v = rng.uniform(-3, 10, n)  # beyond both outer edges too
    pick = rng.random(n)
    v[pick < 0.3] = rng.choice(NUM_EDGES, (pick < 0.3).sum())
    v[pick > 0.9] = NAN
    return v


def date_column(rng, n):
    start = DATE_EDGES[0] - np.timedelta64(40, "D")
    v = start + rng.integers(0, 250 * 86400, n).astype("timedelta64[s]")
    pick = rng.random(n)
    v[pick < 0.3] = rng.choice(DATE_EDGES, (pick < 0.3).sum())
    v = v.astype("datetime64[ns]")
    v[pick > 0.9] = np.datetime64("NaT")
    return v


def categorical_column(rng, n, unknown=True):
    pool = ["a", "b", "c", None, NAN] + (["d"] if unknown else [])
    return np.array(rng.choice(np.array(pool, dtype=object), n), dtype=object)


def table(n, seed, unknown=True):
    rng = np.random.default_rng(seed)
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = numerical_column(rng, n)
    X[:, 1] = date_column(rng, n)
    X[:, 2] = categorical_column(rng, n, unknown)
    X[:, 3] = rng.normal(size=n)
    return X


NAMES = ["num", "day", "cat", "other"]
TYPES = ["numerical", "date", "categorical", "numerical"]
BINS = {"num": NUM_EDGES, "day": DATE_EDGES, "cat": CATEGORIES}


def expected_codes(X, feature):
    j = NAMES.index(feature)
    if feature == "num":
        return inner_count(X[:, j].astype(float), NUM_EDGES[1:-1])
    if feature == "day":
        ns = X[:, j].astype("datetime64[ns]").view("int64")  # NaT is the smallest count
        return inner_count(ns, DATE_EDGES[1:-1].view("int64"))
    return np.array([next((k for k, c in enumerate(CATEGORIES) if v == c), -1) for v in X[:, j]])


@pytest.mark.parametrize("n", [300, 150_000])
@pytest.mark.parametrize("feature", ["num", "day", "cat"])
def test_one_feature_segments_hold_the_rows_of_plain_masks(make_test, score_calls, feature, n):
    X = table(n, seed=n + len(feature))
    y = np.random.default_rng(1).normal(size=n)
    records, _, _ = run(make_test(NAMES, TYPES), X, [feature], BINS, y=y, score_func=score_calls)
    codes = expected_codes(X, feature)
    segments = len(CATEGORIES) if feature == "cat" else len(BINS[feature]) - 1
    assert len(records) == segments
    called = iter(score_calls.calls)
    for i, record in enumerate(records):
        want = np.flatnonzero(codes == i)
        assert record["Sample_ID"].dtype == np.int64
        np.testing.assert_array_equal(record["Sample_ID"], want)
        assert record["Size"] == len(want)
        if len(want):
            rows, kwargs = next(called)
            np.testing.assert_array_equal(rows, want)
            assert record["MSE"] == pytest.approx(np.mean(y[want]))
        else:
            assert math.isnan(record["MSE"])
    assert next(called, None) is None  # empty segments are not scored


@pytest.mark.parametrize("n", [400, 120_000])
@pytest.mark.parametrize("pair", [("num", "cat"), ("day", "num"), ("cat", "day")])
def test_two_feature_cells_hold_the_rows_of_two_masks(make_test, SlicingTestBase, pair, n):
    seen = {}

    class Spy(SlicingTestBase):
        @staticmethod
        def _visualize_2D(**kwargs):
            seen.update(kwargs)
            return {"chart_id": "spy"}

    X = table(n, seed=7 * n, unknown=False)
    records, table_, options = run(make_test(NAMES, TYPES, Spy), X, list(pair), BINS)
    first, second = expected_codes(X, pair[0]), expected_codes(X, pair[1])
    n1, n2 = seen["scores"].shape
    assert len(records) == n1 * n2 and options == {"chart_id": "spy"}
    for k, record in enumerate(records):
        i, j = divmod(k, n2)  # row-major: every cell of segment 0 of the first feature first
        want = np.flatnonzero((first == i) & (second == j))
        np.testing.assert_array_equal(record["Sample_ID"], want)
        assert record["Segment1"] == seen["ticks"][0][i] and record["Segment2"] == seen["ticks"][1][j]
    # per-feature sizes count every row of a segment, whatever the other feature holds
    for counts, codes, size in zip(seen["counts"], (first, second), (n1, n2)):
        assert counts.dtype == np.float64
        np.testing.assert_array_equal(counts, [np.sum(codes == s) for s in range(size)])


def test_one_feature_records_keys_labels_and_table(make_test):
    X = np.array([[-1.0], [0.5], [0.7], [1.25], [3.0], [9.0], [NAN]])
    records, table_, _ = run(make_test(["x"], ["numerical"]), X, ["x"], {"x": [0, 0.5, 1.25, 3]}, threshold=2.0)
    assert [r["Segment"] for r in records] == ["[0.00, 0.50)", "[0.50, 1.25)", "[1.25, 3.00]"]
    assert list(records[0]) == ["Feature", "Segment", "Size", "MSE", "Sample_ID", "Sample_Dataset", "Segment_Info",
                                "Threshold", "Weak"]
    assert [r["Size"] for r in records] == [1, 2, 4]  # below the first edge, on an inner edge, above, NaN
    assert records[1]["Segment_Info"] == {"x": {"type": "numerical", "lower": 0.5, "upper": 1.25}}
    assert records[0]["Sample_Dataset"] == "test" and records[0]["Threshold"] == 2.0
    assert list(table_.columns) == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    one, _, _ = run(make_test(["x"], ["numerical"]), X, ["x"], {"x": [0, 10]})
    assert [r["Segment"] for r in one] == ["[0.00, 10.00]"] and one[0]["Size"] == 7


def test_date_segments_label_calendar_days_and_keep_timestamps(make_test):
    X = np.array([["2020-01-01T06"], ["2020-01-01T18"], ["2020-01-02T00"], [None]], dtype=object)
    edges = np.array(["2020-01-01", "2020-01-01T12", "2020-01-03"], dtype="datetime64[ns]")
    records, _, _ = run(make_test(["d"], ["date"]), X, ["d"], {"d": edges})
    assert [r["Segment"] for r in records] == ["[2020-01-01, 2020-01-01)", "[2020-01-01, 2020-01-03]"]
    assert [r["Size"] for r in records] == [2, 2]  # the missing date joins the first segment
    info = records[1]["Segment_Info"]["d"]
    assert info == {"type": "date", "lower": pd.Timestamp("2020-01-01T12"), "upper": pd.Timestamp("2020-01-03")}
    assert isinstance(info["lower"], pd.Timestamp)


def test_categorical_records_keep_the_category_and_score_empty_ones_nan(make_test, score_calls):
    X = np.array([[2.0], [1.0], [2.0], [NAN]])
    records, table_, options = run(make_test(["c"], ["categorical"]), X, ["c"], {"c": np.array([1.0, 2.0, 5.0, NAN])},
                                   threshold=10.0, score_func=score_calls)
    assert [r["Segment"] for r in records][:3] == [1.0, 2.0, 5.0]
    assert [r["Size"] for r in records] == [1, 2, 0, 0]
    assert records[0]["Segment_Info"] == {"c": 1.0}
    for empty in records[2:]:
        assert empty["Sample_ID"].size == 0 and math.isnan(empty["MSE"]) and empty["Weak"] is False
    assert len(score_calls.calls) == 2
    assert options["xAxis"][1]["data"] == ["1.0", "2.0", "5.0", "nan"]


def test_two_feature_records_follow_the_grid_in_row_major_order(make_test):
    X = np.empty((6, 2), dtype=object)
    X[:, 0] = ["a", "b", "c", "a", "b", "c"]
    X[:, 1] = [0.5, 1.5, 2.5, 2.9, 0.0, 1.0]
    records, table_, _ = run(make_test(["c", "x"], ["categorical", "numerical"]), X, ["c", "x"],
                             {"c": ["a", "b", "c"], "x": [0, 1, 2, 3]})
    cells = [(r["Segment1"], r["Segment2"]) for r in records]
    assert cells == [(c, s) for c in "abc" for s in ["[0.00, 1.00)", "[1.00, 2.00)", "[2.00, 3.00]"]]
    assert list(records[0]) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "MSE", "Sample_ID",
                                "Sample_Dataset", "Segment_Info", "Threshold", "Weak"]
    assert records[0]["Segment_Info"] == {"c": {"type": "categorical", "value": 0},
                                          "x": {"type": "numerical", "lower": 0, "upper": 1}}
    assert [r["Size"] for r in records] == [1, 0, 1, 1, 1, 0, 0, 1, 1]
    assert list(table_.columns) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "MSE", "Threshold",
                                    "Weak"]


def test_two_feature_categories_are_texts_and_repeats_take_the_later_position(make_test):
    X = np.array([[1, 0.5], [2, 0.5], [2, 1.5], [None, 0.5]], dtype=object)
    records, _, _ = run(make_test(["c", "x"], ["categorical", "numerical"]), X, ["c", "x"],
                        {"c": [2, 1, 2], "x": [0, 1, 2]})
    assert [r["Segment1"] for r in records[::2]] == ["2", "1", "2"]
    assert [r["Size"] for r in records] == [0, 0, 1, 0, 1, 1]  # the missing value lies in no cell


@pytest.mark.parametrize(
    "sign, scores, threshold, weak, order, labels",
    [
        (-1, [3.0, 1.0, 2.0], 2.0, [True, False, True], [3.0, 2.0, 1.0], [0, 2, 1]),
        (1, [3.0, 1.0, 2.0], 2.0, [False, True, True], [1.0, 2.0, 3.0], [1, 2, 0]),
        (1, [3.0, 1.0, 2.0], NAN, [False, False, False], [1.0, 2.0, 3.0], [1, 2, 0]),
        (1, [3.0, 1.0, 2.0], None, [True, True, True], [1.0, 2.0, 3.0], [1, 2, 0]),
        (1, [NAN, 1.0, 0.0], 5, [False, True, True], [0.0, 1.0, NAN], [2, 1, 0]),  # NaN is never weak, sorts last
        (-1, [NAN, 1.0, 0.0], 0, [False, True, True], [1.0, 0.0, NAN], [1, 2, 0]),
        (1, [2.0, 1.0, 2.0], 2, [True, True, True], [1.0, 2.0, 2.0], [1, 0, 2]),  # ties keep record order
    ],
)
def test_weak_flags_and_the_sorted_table(SlicingTestBase, sign, scores, threshold, weak, order, labels):
    records = [{"Feature": "f", "Segment": str(i), "Size": 1, "AUC": s, "Sample_ID": np.array([i]),
                "Sample_Dataset": "test", "Segment_Info": {}, "Threshold": threshold} for i, s in enumerate(scores)]
    table_ = SlicingTestBase._identify_segment(records, sign, threshold, "AUC")
    assert [r["Weak"] for r in records] == weak and all(type(r["Weak"]) is bool for r in records)
    np.testing.assert_array_equal(table_["AUC"].to_numpy(), order)
    assert list(table_.index) == labels
    assert list(table_.columns) == ["Feature", "Segment", "Size", "AUC", "Threshold", "Weak"]


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize(
    "segments, thresholds",
    [
        (["[0.00, 1.00)", "[1.00, 2.00)", "[2.00, 3.00]", "x", "y", "z"], [np.float64(0.5)] * 6),
        ([1, 2.5, 3, 4, 5, 6], [None] * 6),  # numbers as categories; no threshold
        (list(pd.date_range("2020-01-01", periods=6)), [0] * 6),  # dates become a date column
        ([True, False, True, None, "a", 1], [1.0, 1, np.float32(1.0), None, 1.0, 1.0]),  # mixed kinds stay objects
        # ints past int64, numpy scalars and a subclass of str beside plain values
        ([2**63, 1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 6]),
        ([2**63, -1, 2, 3, 4, 5], [True, False, True, True, False, False]),
        ([np.int64(1), 2, 3, 4, 5, 6], [np.True_, True, False, True, True, True]),
        (["a", np.str_("b"), type("Text", (str,), {})("c"), "d", "e", "f"], [-2**63, 0, 1, 2, 3, 4]),
        ([1.0, np.float64(2.0), NAN, 0.5, 1.5, 3.0], [1.5, 1.5, np.float16(1.5), 1.5, 1.5, 1.5]),
    ],
)
def test_the_table_equals_the_sorted_frame_of_the_records(SlicingTestBase, sign, segments, thresholds):
    # the table is the frame of the records without their record-only
    # columns, sorted by a merge sort: dtypes and labels included (ties,
    # NaN last, and a record lacking a key)
    scores = [np.float64(0.3), 0.1, NAN, np.float64(0.3), 0.2, 0.1]
    records = [{"Feature": "f", "Segment": seg, "Size": i, "MSE": sc, "Sample_ID": np.array([i]),
                "Sample_Dataset": "test", "Segment_Info": {"f": seg}, "Threshold": t}
               for i, (seg, sc, t) in enumerate(zip(segments, scores, thresholds))]
    del records[4]["Size"]
    expected = pd.DataFrame([dict(r) for r in records]).drop(columns=["Sample_ID", "Sample_Dataset", "Segment_Info"])
    table_ = SlicingTestBase._identify_segment(records, sign, 0.2, "MSE")
    expected["Weak"] = [r["Weak"] for r in records]
    expected = expected.sort_values("MSE", ascending=sign > 0, na_position="last", kind="mergesort")
    pd.testing.assert_frame_equal(table_, expected, check_index_type=True, check_column_type=True)
    in_order = SlicingTestBase._identify_segment([dict(r, MSE=float(i)) for i, r in enumerate(records)], 1, 0, "MSE")
    assert type(in_order.index) is pd.RangeIndex  # already sorted: the frame's own labels, as sort_values keeps them


@pytest.mark.parametrize("record", [
    {"Segment": "x", "GAP": 0.3, "Size": 2, "Other": "t", "More": 1.5},  # texts and floats in two runs each
    {"Segment": "x", "GAP": 0.3, "When": pd.Timestamp("2020-01-01"), "Span": pd.Timedelta(1, "D")},  # dates
    {"Segment": "x", "GAP": 0.3, 1: "a number as a key"},
])
def test_the_table_is_the_sorted_frame_for_any_order_of_kinds(SlicingTestBase, record):
    # a dtype that comes back after another, dates and time spans, and a
    # number as a key: the table is the frame of the records, sorted
    records = [dict(record, GAP=g) for g in (0.3, 0.1, 0.2)]
    table_ = SlicingTestBase._identify_segment(records, 1, None, "GAP")
    expected = pd.DataFrame(records).sort_values("GAP", kind="mergesort")
    pd.testing.assert_frame_equal(table_, expected, check_index_type=True, check_column_type=True)


@pytest.mark.parametrize("scores", [
    [0.0, -0.0, np.inf, -np.inf, NAN, 0.0, np.float64(-np.inf), NAN],  # signed zeros tie, infinities, NaN last
    [3, 1, 2, 1],  # whole numbers: an int64 column
    [0.5, 1, NAN, np.float32(0.25), 2.0],  # floats beside other numbers
    [np.float64(0.2), 0.1, 0.3, 0.1],  # numpy's float64 beside plain floats
])
@pytest.mark.parametrize("sign", [1, -1])
def test_the_table_is_the_sorted_frame_for_any_kind_of_score(SlicingTestBase, scores, sign):
    # the frame's own sort decides the order and the labels, whatever the
    # scores are: equal ones in record order, NaN last
    records = [{"Segment": f"s{i}", "MSE": sc, "Sample_ID": np.array([i])} for i, sc in enumerate(scores)]
    table_ = SlicingTestBase._identify_segment(records, sign, None, "MSE")
    expected = pd.DataFrame([{k: v for k, v in r.items() if k != "Sample_ID"} for r in records])
    expected = expected.sort_values("MSE", ascending=sign > 0, na_position="last", kind="mergesort")
    pd.testing.assert_frame_equal(table_, expected, check_index_type=True, check_column_type=True)


def test_identify_segment_drops_only_the_columns_present(SlicingTestBase):
    records = [{"Segment": "x", "GAP": 0.3, "Sample_ID": [1]}, {"Segment": "y", "GAP": 0.1, "Sample_ID": [2]}]
    table_ = SlicingTestBase._identify_segment(res_value=records, score_sign=-1, threshold=0.2, score_key="GAP")
    assert list(table_.columns) == ["Segment", "GAP", "Weak"] and list(table_.index) == [0, 1]
    with pytest.raises(ValueError, match="res_value holds no segment record"):
        SlicingTestBase._identify_segment([], 1, 0.5, "GAP")


@pytest.mark.parametrize(
    "sign, threshold, y, expected",
    [
        (1, 0.5, [0.2, 0.9, 0.4, NAN], [0.2 - 0.1, 0.5]),
        (-1, 0.5, [0.2, 0.9, 0.4, NAN], [0.5, 0.9 + 0.1]),
        (0, 0.5, [0.2, 0.9, 0.4, NAN], [0.5, 0.9 + 0.1]),  # sign 0 takes the form of -1
        (1, None, [0.2, 0.9, 0.4, NAN], None),
        (1, 0.5, [NAN, NAN, NAN, NAN], [NAN, 0.5]),
    ],
)
def test_two_feature_colour_range(make_test, SlicingTestBase, sign, threshold, y, expected):
    seen = {}

    class Spy(SlicingTestBase):
        @staticmethod
        def _visualize_2D(**kwargs):
            seen.update(kwargs)
            return {}

    X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])  # one row per cell; column 2 stays empty
    run(make_test(["a", "b"], ["numerical", "numerical"], Spy), X, ["a", "b"], {"a": [0, 1, 2], "b": [0, 1, 2, 3]},
        y=np.array(y), threshold=threshold, score_sign=sign)
    assert seen["scores"].shape == (2, 3) and np.isnan(seen["scores"][:, 2]).all()
    if expected is None:
        assert seen["map_range"] is None
    else:
        np.testing.assert_allclose(seen["map_range"], expected)


@pytest.mark.parametrize("features", [["x"], ["x", "c"]])
def test_a_name_titles_the_chart_and_never_reaches_the_score_function(make_test, score_calls, features):
    X = np.array([[0.5, "u"], [1.5, "v"]], dtype=object)
    test = make_test(["x", "c"], ["numerical", "categorical"])
    bins = {"x": [0, 1, 2], "c": ["u", "v"]}
    _, _, options = run(test, X, features, bins, score_func=score_calls, name="Named", weight=3)
    assert options["title"]["text"].startswith("Named")
    assert all(kwargs == {"y": kwargs["y"], "weight": 3} for _, kwargs in score_calls.calls)
    _, _, options = run(test, X, features, bins)
    assert options["title"]["text"].startswith("Slicing Test")


@pytest.mark.parametrize(
    "features, expected",
    [(["x", "x"], 1), ("x", 1), (("x", None), 1), (["c", "x", "c"], 2)],
)
def test_features_are_distinct_names(make_test, features, expected):
    X = np.array([[0.5, "u"], [1.5, "v"]], dtype=object)
    records, _, _ = run(make_test(["x", "c"], ["numerical", "categorical"]), X, features,
                        {"x": [0, 1, 2], "c": ["u", "v"]})
    assert ("Feature1" in records[0]) == (expected == 2)


@pytest.mark.parametrize(
    "features, bins, error, fragment",
    [
        (["nope"], {}, ValueError, "Feature 'nope' is not a feature of the data set; choose among"),
        (["x", "c", "m"], {}, ValueError, "features must name one or two features to slice along; got 3"),
        ([], {}, ValueError, "got 0 distinct"),
        (["m"], {"m": [0, 1]}, ValueError, "Feature 'm' has type 'mixed', which cannot be sliced"),
        (["x", "m"], {"x": [0, 1], "m": [0, 1]}, ValueError, "Feature 'm' has type 'mixed'"),
        (["x"], {"x": [3.0]}, ValueError, "Feature 'x' has 1 bin edge\\(s\\) in bins_dict, so it has no segment"),
        (["c", "x"], {"c": ["u", "v"], "x": []}, ValueError, "Feature 'x' has 0 bin edge"),
        (["c"], {"c": []}, ValueError, "Feature 'c' has no category in bins_dict"),
        (["c", "x"], {"c": ["u"], "x": [0, 2]}, KeyError, "Feature 'c' holds the value 'v', which is not among"),
        (["x", "c"], {"x": [0, 2], "c": [1, 2]}, KeyError, "holds the value 'u'"),  # numbers do not match texts
    ],
)
def test_refusals_name_the_feature(make_test, features, bins, error, fragment):
    X = np.array([[0.5, "u", 1], [1.5, "v", 2]], dtype=object)
    with pytest.raises(error, match=fragment):
        run(make_test(["x", "c", "m"], ["numerical", "categorical", "mixed"]), X, features, bins)


def test_score_function_errors_pass_through(make_test):
    def boom(idx, y):
        raise ZeroDivisionError("inside the score")

    with pytest.raises(ZeroDivisionError, match="inside the score"):
        run(make_test(["x"], ["numerical"]), np.array([[0.5]]), ["x"], {"x": [0, 1]}, score_func=boom)


def test_evaluate_segment(SlicingTestBase):
    calls = []
    score = lambda idx, **kw: calls.append((list(idx), kw)) or 0.25
    assert SlicingTestBase._evaluate_segment(score, np.array([3, 1]), y=1) == (2, 0.25)
    count, nan = SlicingTestBase._evaluate_segment(score_func=score, sample_idx=[])
    assert count == 0 and math.isnan(nan)
    assert calls == [([3, 1], {"y": 1})]


def test_the_class_on_its_test_base(SlicingTestBase):
    import quorvel.testsuite.utils.slicing_base as module

    test = SlicingTestBase(dataset="ds", model=["m1", "m2"])
    assert (test.dataset, test.model, test.key, test.name) == ("ds", ["m1", "m2"], None, None)
    assert SlicingTestBase.__bases__[0].__name__ == "TestBase"
    assert SlicingTestBase.__module__ == module.__name__ and module.SlicingTestBase is SlicingTestBase
    static = {"_visualize_1D_categorical", "_visualize_1D_numerical", "_visualize_2D",
              "_visualize_1D_categorical_multi", "_visualize_1D_numerical_multi", "_evaluate_segment",
              "_identify_segment"}
    operations = [n for n in vars(SlicingTestBase) if n.startswith("_") and not n.startswith("__")]
    assert operations == ["_visualize_1D_categorical", "_visualize_1D_numerical", "_visualize_2D",
                          "_visualize_1D_categorical_multi", "_visualize_1D_numerical_multi", "_evaluate_segment",
                          "_eval_1D_categorical", "_eval_1D_numerical", "_eval_2D", "_identify_segment", "_run"]
    for name in operations:
        assert isinstance(inspect.getattr_static(SlicingTestBase, name), staticmethod) == (name in static), name
    assert str(inspect.signature(SlicingTestBase._visualize_1D_numerical)) == (
        "(scores, ticks, counts, feature_name, name: 'str', grid_size: 'int' = 1000, "
        "threshold: 'Union[float, int]' = None, metric: 'str' = None)")


def test_importing_the_engine_imports_nothing_built_later(fresh_python, module_in_build):
    out = fresh_python(
        """
        import sys
        import quorvel  # the package body loads the model catalogue, with the built-in wrappers
        loaded = set(sys.modules)
        import quorvel.testsuite.utils.slicing_base as base
        import quorvel.testsuite.utils.slicing_utils, quorvel.testsuite.utils.metric_utils
        later = ["quorvel.testsuite.base", "quorvel.models.wrappers.builtin.xgboost", "vistrel.plot.charts",
                 "sklearn.metrics"]
        print([m for m in later if m in sys.modules and m not in loaded])
        try:
            base.SlicingTestBase
        except ModuleNotFoundError as e:
            print(e.name)
        """
    )
    lines = out.split("\n")
    assert lines[0] == "[]"
    if not module_in_build("quorvel.testsuite.base"):
        assert lines[1] == "quorvel.testsuite.base"


def test_slicing_a_data_set_of_the_core(make_test, SlicingTestBase):
    from quorvel.data.base import DataSetBase
    from quorvel.testsuite.utils.slicing_utils import get_slicing_bins

    class Plain(DataSetBase):
        def _preprocess_data(self):
            pass

    ds = Plain()
    ds.load_dataframe(pd.DataFrame({
        "x": [0.1, 0.4, 2.2, 3.9, 1.5, 0.7],
        "c": ["p", "q", "p", "q", "p", "r"],
        "day": pd.to_datetime(["2021-01-01", "2021-03-01", "2021-02-01", "2021-05-01", "2021-01-15", "2021-04-01"]),
    }))
    ds.set_feature_type("x", "numerical")
    X = ds.data[ds.all_feature_names].to_numpy()
    bins, _ = get_slicing_bins(X, feature_names=ds.all_feature_names, feature_types=ds.all_feature_types, bins=2)
    test = SlicingTestBase(dataset=ds, model=None)
    records, _, _ = test._run(X=X, dataset="main", features=["x", "day"], bins_dict=bins, metric="MSE",
                              threshold=None, score_sign=-1, score_func=lambda idx: float(len(idx)))
    assert [r["Size"] for r in records] == [3, 1, 1, 1] and all(r["Weak"] for r in records)
    assert records[0]["Segment_Info"]["day"]["type"] == "date"


def same_records(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert list(a) == list(b)
        for key in a:
            if key == "Sample_ID":
                assert a[key].dtype == b[key].dtype
                np.testing.assert_array_equal(a[key], b[key])
            elif isinstance(a[key], float) and math.isnan(a[key]):
                assert type(a[key]) is type(b[key]) and math.isnan(b[key])
            else:
                assert type(a[key]) is type(b[key]) and a[key] == b[key], key


@pytest.mark.parametrize("features", [["num"], ["day"], ["cat"], ["num", "cat"], ["day", "num"]])
@pytest.mark.parametrize("where", ["class", "instance", "base", "attribute lookup"])
def test_segments_scored_by_the_engine_as_evaluate_segment_scores_them(make_test, SlicingTestBase, features, where,
                                                                       monkeypatch):
    # The base's _evaluate_segment is done by the engine itself; a test that
    # replaces it (on its class, on the instance, on the base class itself,
    # or through its class's own attribute lookup) gets it called per segment. Both give the same records and
    # table, empty segments included.
    calls = []
    original = SlicingTestBase._evaluate_segment

    def evaluate(score_func, sample_idx, **kwargs):
        calls.append(len(sample_idx))
        return original(score_func, sample_idx, **kwargs)

    class Replaced(SlicingTestBase):
        _evaluate_segment = staticmethod(evaluate)

    class Looked(SlicingTestBase):
        def __getattribute__(self, name):
            return evaluate if name == "_evaluate_segment" else super().__getattribute__(name)

    X = table(2_000, seed=11, unknown=False)
    y = np.random.default_rng(2).normal(size=len(X))
    score = lambda idx, y, weight: float(np.mean(y[idx]) * weight)
    slow = make_test(NAMES, TYPES, {"class": Replaced, "attribute lookup": Looked}.get(where))
    if where == "instance":
        slow._evaluate_segment = evaluate
    fast = make_test(NAMES, TYPES)
    with monkeypatch.context() as patch:
        if where == "base":
            patch.setattr(SlicingTestBase, "_evaluate_segment", staticmethod(evaluate))
        want = run(slow, X, features, BINS, y=y, score_func=score, weight=2.0, threshold=0.0)
    got = run(fast, X, features, BINS, y=y, score_func=score, weight=2.0, threshold=0.0)
    assert len(calls) == len(want[0]) and 0 in calls  # every segment, an empty one too
    same_records(got[0], want[0])
    pd.testing.assert_frame_equal(got[1], want[1])
    with pytest.raises(TypeError, match="got multiple values for argument 'sample_idx'"):
        run(fast, X, features, BINS, y=y, score_func=score, weight=2.0, sample_idx=1)
