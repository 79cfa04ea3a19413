"""The Explainer facade: each method builds its explainer on the data set
and model, runs it with every parameter by name, and memoises the result
per facade and method, keyed by the call as made."""
import pytest

from quorvel.testsuite.explain import base
from quorvel.testsuite.explain.base import Explainer

CLASSES = ["PFIExplainer", "HStatistics", "PDPExplainer", "ALEExplainer", "LIMEExplainer", "SHAPExplainer"]


class Recorder:
    """Stands in for every explainer class: records each construction and
    each run's keywords, and returns a new result object per run."""

    def __init__(self):
        self.built, self.runs = [], []

    def kind(self, cls_name, fail=False):
        recorder = self

        class Stub:
            def __init__(self, dataset, model):
                recorder.built.append((cls_name, dataset, model))

            def run(self, **kwargs):
                recorder.runs.append((cls_name, list(kwargs.items())))
                if fail:
                    raise RuntimeError("explainer failed")
                return object()

        return Stub


@pytest.fixture
def recorder(monkeypatch):
    r = Recorder()
    # into the namespace itself: a lookup through the module would import
    # the real explainer first
    for name in CLASSES:
        monkeypatch.setitem(vars(base), name, r.kind(name))
    return r


@pytest.mark.parametrize("first, second, runs", [
    (lambda e: e.explain_pfi(), lambda e: e.explain_pfi(), 1),
    (lambda e: e.explain_pfi(), lambda e: e.explain_pfi(dataset="test"), 2),
    (lambda e: e.explain_pfi(sample_size=5000), lambda e: e.explain_pfi(sample_size=5000.0), 1),
    (lambda e: e.explain_pfi("train"), lambda e: e.explain_pfi(dataset="train"), 2),
    (lambda e: e.explain_pdp(features="a"), lambda e: e.explain_ale(features="a"), 2),
    (lambda e: e.explain_hstatistic(["a", "b"]), lambda e: e.explain_hstatistic(["a", "b"]), 1),
    (lambda e: e.explain_hstatistic(features=["a", "b"]), lambda e: e.explain_hstatistic(features=["a", "c"]), 2),
])
def test_memo_keys_follow_the_call_as_made(recorder, first, second, runs):
    facade = Explainer("ds", "model")
    one, two = first(facade), second(facade)
    assert len(recorder.runs) == runs
    assert (one is two) == (runs == 1)
    assert recorder.built == [(recorder.runs[i][0], "ds", "model") for i in range(runs)]


def test_every_parameter_reaches_run_by_name_with_the_facade_defaults(recorder):
    facade = Explainer("ds", "model")
    facade.explain_hstatistic()
    facade.explain_shap(dataset="main", random_state=3)
    assert recorder.runs == [
        ("HStatistics", [("features", None), ("dataset", "test"), ("sample_size", 5000), ("percentiles", (0, 1)),
                         ("grid_resolution", 10), ("response_method", "auto"), ("random_state", 0)]),
        ("SHAPExplainer", [("dataset", "main"), ("sample_index", 0), ("baseline_dataset", "train"),
                           ("baseline_sample_index", None), ("baseline_sample_size", 500), ("random_state", 3)]),
    ]


def test_a_list_of_features_reaches_run_unchanged_in_content(recorder):
    Explainer("ds", "model").explain_hstatistic(["a", "b"])
    features = dict(recorder.runs[0][1])["features"]
    assert features == ["a", "b"] and hash(features) is not None


def test_facades_keep_their_own_memos_and_a_failure_stores_nothing(monkeypatch, recorder):
    first, second = Explainer("ds", "model"), Explainer("ds", "model")
    first.explain_lime()
    second.explain_lime()
    assert len(recorder.runs) == 2
    monkeypatch.setitem(vars(base), "PFIExplainer", recorder.kind("PFIExplainer", fail=True))
    for _ in range(2):
        with pytest.raises(RuntimeError, match="explainer failed"):
            first.explain_pfi()
    assert [name for name, _ in recorder.runs] == ["LIMEExplainer", "LIMEExplainer", "PFIExplainer", "PFIExplainer"]


def test_the_explainer_classes_resolve_from_their_modules():
    from quorvel.testsuite.explain.pfi import PFIExplainer

    assert base.PFIExplainer is PFIExplainer
    with pytest.raises(AttributeError, match="no attribute 'Nothing'"):
        base.Nothing


def exact_suite(model, name, rows, seed):
    """A test suite of `model` on a data set of `rows` rows of a, b and c
    uniform on [-1, 1] and its own prediction as the target, split in two
    halves; returns the data set and the suite."""
    import numpy as np
    import pandas as pd

    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.testsuite.local_testsuite import LocalTestSuite

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({c: rng.uniform(-1, 1, size=rows) for c in "abc"})
    frame["y"] = model.predict(frame.to_numpy())
    ds = LocalDataSet(name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.5)
    return ds, LocalTestSuite(ds, model)


def test_the_test_suite_explains_through_one_memoising_explainer(store, exact_model):
    _, suite = exact_suite(exact_model, "explain-data", rows=60, seed=0)
    first = suite.explain_hstatistic(features=["a", "c"])
    assert suite.explain_hstatistic(features=["a", "c"]) is first
    assert first.key == "explain_hstatistic" and first.table.loc["a", "c"] > 0
    assert suite.explain_pdp(features="b").key == "explain_pdp"


def test_a_row_position_is_checked_against_the_split_as_it_now_is(store, exact_model):
    ds, suite = exact_suite(exact_model, "row-check-data", rows=40, seed=1)
    # numpy's positions: the last row is -20, one past either end is refused
    assert suite.explain_shap(sample_index=-20, baseline_sample_size=10).key == "explain_shap"
    for index in (20, -21):
        with pytest.raises(ValueError, match="the split 'test' has 20 rows"):
            suite.explain_shap(sample_index=index)
    # the split read by the check follows a change of the split's rows
    ds.set_test_idx(list(range(30, 40)))
    for index in (10, -11, 19):
        with pytest.raises(ValueError, match="the split 'test' has 10 rows"):
            suite.explain_shap(sample_index=index)
