"""The five slicing comparisons on two models, regression and
classification: keys, recorded inputs, shared segments, joined tables
without the weakness columns, the threshold line, one binning per run and
the refusal of repeated names before any prediction."""
import json

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from quorvel.testsuite.compare.slicing_fairness import CompareSlicingFairness
from quorvel.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from quorvel.testsuite.compare.slicing_reliability import CompareSlicingReliability
from quorvel.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from quorvel.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

GROUPS = {"S": {"feature": "s", "protected": 2, "reference": 1}}


def make_data(kind, n=160):
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.integers(1, 4, n)})
    noise = rng.normal(size=n)
    frame["y"] = (frame.a * 2 - frame.b + frame.c + 0.3 * noise if kind == "regression"
                  else (frame.a - frame.b + 0.8 * noise > 0).astype(int))
    ds = Data(name="toy")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    ds.set_protected_data(pd.DataFrame({"s": rng.integers(1, 3, n)}))
    ds.set_random_split(test_ratio=0.4)
    return ds


def fit_two(ds):
    from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    X, y, _ = ds.get_X_y_data(dataset="train")
    y = np.ravel(y).astype(float)
    if ds.task_type == "Regression":
        return [QvSKLearnRegressor(LinearRegression(), name="lin").fit(X, y),
                QvSKLearnRegressor(Ridge(alpha=30.0), name="ridge").fit(X, y)]
    return [QvSKLearnClassifier(LogisticRegression(), name="lin").fit(X, y),
            QvSKLearnClassifier(LogisticRegression(C=0.01), name="ridge").fit(X, y)]


@pytest.fixture(scope="module", params=["regression", "classification"])
def task(request):
    ds = make_data(request.param)
    return request.param, ds, fit_two(ds)


# class, extra run arguments, key, inputs in order, score column per task, block columns beside it
CASES = [
    (CompareSlicingAccuracy, {}, "compare_slicing_accuracy",
     ["features", "dataset", "method", "bins", "metric", "n_estimators", "threshold"],
     {"regression": "MSE", "classification": "AUC"}, ["Feature", "Segment", "Size"]),
    (CompareSlicingOverfit, {}, "compare_slicing_overfit",
     ["features", "train_dataset", "test_dataset", "metric", "method", "bins", "n_estimators", "threshold"],
     {"regression": "GAP", "classification": "GAP"}, None),
    (CompareSlicingReliability, {"test_size": 0.5}, "compare_slicing_reliability",
     ["features", "train_dataset", "test_dataset", "test_size", "method", "bins", "n_estimators", "threshold",
      "metric", "alpha", "max_depth", "random_state"],
     {"regression": "Width", "classification": "Width"}, ["Feature", "Segment", "Size"]),
    (CompareSlicingRobustness, {"n_repeats": 2}, "compare_slicing_robustness",
     ["features", "dataset", "method", "bins", "metric", "threshold", "n_estimators", "n_repeats",
      "perturb_features", "perturb_method", "noise_levels", "random_state"],
     {"regression": "MSE", "classification": "AUC"}, ["Feature", "Segment", "Size"]),
]


def block_columns(cls, score, kind):
    if cls is CompareSlicingOverfit:
        metric = "MSE" if kind == "regression" else "AUC"
        return ["Feature", "Segment", "train-Size", f"train-{metric}", "test-Size", f"test-{metric}", "GAP"]
    return ["Feature", "Segment", "Size", score]


def has_threshold_line(options):
    return '"dashed"' in json.dumps(options, default=str)


@pytest.mark.parametrize("cls, extra, key, inputs, scores, _", CASES, ids=[c[2] for c in CASES])
@pytest.mark.parametrize("feature", ["a", "c"])
def test_two_models_on_shared_segments(task, cls, extra, key, inputs, scores, _, feature):
    kind, ds, models = task
    result = cls(ds, models).run(features=feature, bins=4, **extra)
    assert result.key == key and result.model == ["lin", "ridge"]
    assert list(result.inputs) == inputs and result.inputs["features"] == feature
    if "metric" in inputs and cls is not CompareSlicingReliability:
        assert result.inputs["metric"] is None
    assert list(result.value) == ["lin", "ridge"]
    score = scores[kind]
    segments = [[r["Segment"] for r in result.value[m]] for m in ("lin", "ridge")]
    assert segments[0] == segments[1] and len(segments[0]) >= 2
    assert all(score in r and "Weak" in r and "Threshold" in r for m in result.value for r in result.value[m])
    table = result.table
    assert list(table.columns.get_level_values(0).unique()) == ["lin", "ridge"]
    for m in ("lin", "ridge"):
        assert list(table[m].columns) == block_columns(cls, score, kind)
    assert not has_threshold_line(result.options)
    with_line = cls(ds, models).run(features=feature, bins=4, threshold=0.5, **extra)
    assert has_threshold_line(with_line.options)
    assert all(r["Threshold"] == 0.5 for r in with_line.value["lin"])


def test_fairness_with_defaults_per_group(task):
    kind, ds, models = task
    config = {"S": dict(GROUPS["S"])}
    result = CompareSlicingFairness(ds, models).run(config, "a")
    metric = "SMD" if kind == "regression" else "AIR"
    assert result.key == "compare_slicing_fairness" and result.inputs["metric"] is None
    assert list(result.inputs) == ["group_config", "features", "favorable_label", "dataset", "metric", "method",
                                   "bins", "n_estimators", "threshold"]
    assert result.inputs["group_config"] is config
    assert list(result.value) == ["lin", "ridge"] and list(result.value["lin"]) == ["S"]
    assert list(result.table) == ["S"] and list(result.options) == ["S"]
    for m in ("lin", "ridge"):
        assert list(result.table["S"][m].columns) == ["Feature", "Segment", "Size", metric]
        assert all(metric in r for r in result.value[m]["S"])
    assert [r["Segment"] for r in result.value["lin"]["S"]] == [r["Segment"] for r in result.value["ridge"]["S"]]
    assert "Slicing Fairness Comparison (S)" in json.dumps(result.options, default=str)


def test_auto_xgb1_bins_once_from_the_first_model(task, monkeypatch):
    import quorvel.testsuite.utils.slicing_utils as slicing_utils

    kind, ds, models = task
    real, methods = slicing_utils.get_slicing_bins, []

    def spy(*args, **kwargs):
        methods.append(kwargs.get("method"))
        return real(*args, **kwargs)

    monkeypatch.setattr(slicing_utils, "get_slicing_bins", spy)
    result = CompareSlicingAccuracy(ds, models).run(features="a", method="auto-xgb1", bins=5, n_estimators=20)
    assert methods.count("auto-xgb1") == 1
    assert [r["Segment"] for r in result.value["lin"]] == [r["Segment"] for r in result.value["ridge"]]


class Unpredictable:
    def __init__(self, name):
        self.name = name

    def predict(self, X):
        raise AssertionError("predicted before the names were checked")

    predict_proba = predict


@pytest.mark.parametrize("cls, args", [
    (CompareSlicingAccuracy, ("a",)), (CompareSlicingOverfit, ("a",)), (CompareSlicingReliability, ("a",)),
    (CompareSlicingRobustness, ("a",)), (CompareSlicingFairness, (GROUPS, "a")),
])
def test_repeated_names_and_empty_lists_refused_first(task, cls, args):
    _, ds, _ = task
    with pytest.raises(ValueError, match="repeated: 'm'"):
        cls(ds, [Unpredictable("m"), Unpredictable("m")]).run(*args)
    with pytest.raises(ValueError, match="model list is empty"):
        cls(ds, []).run(*args)


def test_errors_before_any_model_runs(task):
    _, ds, models = task
    with pytest.raises(ValueError):
        CompareSlicingAccuracy(ds, models).run(features=("a",))
    with pytest.raises(ValueError, match="Invalid metric name"):
        CompareSlicingAccuracy(ds, models).run(features="a", metric="nope")
    with pytest.raises(ValueError, match="'width' or 'coverage'"):
        CompareSlicingReliability(ds, models).run(features="a", metric="spread")


class Counting:
    """Wraps a model and counts its predictions."""

    def __init__(self, model):
        self.model, self.name, self.calls = model, model.name, 0

    def predict(self, X):
        self.calls += 1
        return self.model.predict(X)

    def predict_proba(self, X):
        self.calls += 1
        return self.model.predict_proba(X)


def test_each_model_predicts_once(task):
    _, ds, models = task
    watched = [Counting(m) for m in models]
    result = CompareSlicingAccuracy(ds, watched).run(features="a", bins=4)
    assert [m.calls for m in watched] == [1, 1]
    pd.testing.assert_frame_equal(result.table, CompareSlicingAccuracy(ds, models).run(features="a", bins=4).table)


@pytest.mark.parametrize("feature, threshold, binning", [
    ("a", None, {"bins": 4}), ("c", None, {"bins": 4}), ("b", 0.5, {"bins": 4}),
    # given edges out of order and repeated, some beyond the values
    ("a", None, {"method": "precompute", "bins": {"a": [1.0, -3.0, 0.0, 1.0, 5.0, -0.5]}}),
])
def test_accuracy_table_joins_each_models_own_table_without_weakness(task, feature, threshold, binning):
    # each model's block is built from its records alone, on edges taken as
    # given: it must be the single test's table on the same bins with Weak,
    # then Threshold, dropped
    _, ds, models = task
    result = CompareSlicingAccuracy(ds, models).run(features=feature, threshold=threshold, **binning)
    blocks = []
    for m in models:
        table = SlicingAccuracy(ds, m).run(features=feature, threshold=threshold, **binning).table
        for column in ("Weak", "Threshold"):
            table = table.drop(columns=column).reset_index(drop=True)
        blocks.append(table)
    expected = pd.concat(blocks, axis=1, keys=[m.name for m in models])
    pd.testing.assert_frame_equal(result.table, expected)
    # the models' tables are joined as pandas joins them, down to the column levels and codes
    for got, want in ((result.table.columns, expected.columns), (result.table.index, expected.index)):
        assert type(got) is type(want) and got.names == want.names
    assert [list(level) for level in result.table.columns.levels] == [list(level) for level in expected.columns.levels]
    assert [list(codes) for codes in result.table.columns.codes] == [list(codes) for codes in expected.columns.codes]
