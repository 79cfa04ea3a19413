"""SlicingReliability.run: segment means of the reliability test's own
per-row width and coverage, the direction of each metric, split positions
in Sample_ID, and the classifier's set sizes."""
import numpy as np
import pytest

from quorvel.testsuite.diagnose.reliability import ReliabilityTest
from quorvel.testsuite.diagnose.slicing_reliability import SlicingReliability


@pytest.fixture
def regression(make_rows, fit_model):
    ds = make_rows(160, test_rows=80)
    return ds, fit_model(ds)


def test_coverage_flags_the_under_covered_segments(regression):
    ds, model = regression
    res = SlicingReliability(ds, model).run(features="a", metric="coverage", bins=4, max_depth=2)
    interval = ReliabilityTest(ds, model).run(max_depth=2).value["interval"]
    coverage = np.asarray(interval["Coverage"], dtype=float)
    positions = np.asarray(interval["sample_idx"])

    assert (res.key, res.inputs["metric"]) == ("diagnose_slicing_reliability", "coverage")
    overall = coverage.mean()
    for r in res.value:
        rows = np.flatnonzero(np.isin(positions, r["Sample_ID"]))
        assert r["Size"] == len(rows)
        assert r["Coverage"] == pytest.approx(coverage[rows].mean())
        assert r["Threshold"] == pytest.approx(overall)
        assert r["Weak"] == bool(r["Coverage"] <= overall)
    # the lowest coverage first
    assert (np.diff(res.table["Coverage"].dropna().to_numpy()) >= 0).all()
    # the segments' rows are exactly the evaluated rows, as split positions
    ids = np.concatenate([r["Sample_ID"] for r in res.value])
    assert sorted(ids.tolist()) == sorted(positions.tolist())
    assert all(r["Sample_Dataset"] == "test" for r in res.value)


def test_width_flags_the_widest_and_sorts_them_first(regression):
    ds, model = regression
    res = SlicingReliability(ds, model).run(features=(("a",), ("b",)), bins=3, max_depth=2)
    assert res.table.columns.tolist() == ["Feature", "Segment", "Size", "Width", "Threshold", "Weak"]
    widths = res.table["Width"].dropna().to_numpy()
    assert (np.diff(widths) <= 0).all()
    threshold = res.value[0]["Threshold"]
    assert all(r["Weak"] == bool(r["Width"] >= threshold) for r in res.value)
    assert list(res.options) == ["a", "b"]


def test_classifier_width_is_a_set_size(make_rows, fit_model):
    ds = make_rows(160, kind="classification", test_rows=80)
    model = fit_model(ds)
    res = SlicingReliability(ds, model).run(features="b", train_dataset="train", test_dataset="test", bins=3)
    assert all(0 <= r["Width"] <= 2 for r in res.value if r["Size"])
    assert sum(r["Size"] for r in res.value) == 80  # different splits: every test row is evaluated


def test_unknown_metric_is_refused_before_the_conformal_run(regression, counting):
    ds, model = regression
    watched = counting(model)
    with pytest.raises(ValueError, match="'widths' is not a reliability metric"):
        SlicingReliability(ds, watched).run(metric="widths")
    assert watched.calls == 0


@pytest.mark.parametrize("splits", [("test", "test"), ("train", "test")])
def test_the_evaluated_rows_are_read_without_a_table_copy(make_rows, fit_model, with_text_column, monkeypatch,
                                                              splits):
    # the asked columns come from the split as read for the bins; a text
    # column makes the table one of objects, which is read through get_data
    import pandas as pd

    ds = make_rows(160, test_rows=80)
    model = fit_model(ds)
    texts = with_text_column(ds, "a", 0.0)
    kw = dict(features=(("a",), ("c",)), train_dataset=splits[0], test_dataset=splits[1], bins=4, max_depth=2)
    read = SlicingReliability(texts, model).run(**kw)

    def no_copy(self, *args, **kwargs):
        raise AssertionError("the split's table was copied")

    monkeypatch.setattr(type(ds), "get_data", no_copy)
    plain = SlicingReliability(ds, model).run(**kw)
    for p, r in zip(plain.value, read.value):
        assert np.array_equal(p["Sample_ID"], r["Sample_ID"]) and p["Segment_Info"] == r["Segment_Info"]
    rows = lambda value: pd.DataFrame(value).drop(columns=["Sample_ID", "Segment_Info"])  # noqa: E731
    pd.testing.assert_frame_equal(rows(plain.value), rows(read.value))
    pd.testing.assert_frame_equal(plain.table, read.table)
