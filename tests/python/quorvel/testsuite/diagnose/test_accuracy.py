"""The accuracy table: scores of two splits against scikit-learn, the gap,
the layouts of value, table and options, the charts and the errors."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm
from sklearn.exceptions import UndefinedMetricWarning

from quorvel.exceptions import DatasetNotSplitted
from quorvel.testsuite.base import TestBase
from quorvel.testsuite.diagnose.accuracy import AccuracyTable

REGRESSION = ["MSE", "MAE", "R2"]
CLASSIFICATION = ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]


def reference(name, y, model, X, w):
    """The metric as scikit-learn computes it, on the model's own predictions."""
    proba = model.predict_proba(X)[:, 1] if name in ("AUC", "LogLoss", "Brier") else None
    pred = None if proba is not None else model.predict(X)
    kw = {"sample_weight": w}
    return {"MSE": lambda: skm.mean_squared_error(y, pred, **kw), "MAE": lambda: skm.mean_absolute_error(y, pred, **kw),
            "R2": lambda: skm.r2_score(y, pred, **kw), "ACC": lambda: skm.accuracy_score(y, pred, **kw),
            "F1": lambda: skm.f1_score(y, pred, **kw), "Precision": lambda: skm.precision_score(y, pred, **kw),
            "Recall": lambda: skm.recall_score(y, pred, **kw), "AUC": lambda: skm.roc_auc_score(y, proba, **kw),
            "LogLoss": lambda: skm.log_loss(y, proba, labels=[0, 1], **kw),
            "Brier": lambda: skm.brier_score_loss(y, proba, **kw)}[name]()


def arrays(ds, split):
    X, y, w = ds.get_X_y_data(dataset=split)
    return X, np.ravel(y).astype(float), None if w is None else np.ravel(w)


@pytest.fixture(scope="module")
def regression(make_data, fit):
    ds = make_data("regression", weights=True)
    return ds, fit(ds, name="lr")


@pytest.fixture(scope="module")
def classification(make_data, fit):
    ds = make_data("classification")
    return ds, fit(ds, name="logit")


@pytest.mark.parametrize("kind, names", [("regression", REGRESSION), ("classification", CLASSIFICATION)])
def test_default_metrics_score_both_splits_against_the_library(kind, names, request):
    ds, model = request.getfixturevalue(kind)
    test = AccuracyTable(dataset=ds, model=model)
    assert isinstance(test, TestBase) and test.key == "diagnose_accuracy_table" and test.model is model
    result = test.run()
    assert (result.key, result.data, result.model, result.func) == ("diagnose_accuracy_table", "toy", model.name, None)
    assert result.inputs == {"train_dataset": "train", "test_dataset": "test", "metric": None}
    assert list(result.value) == names
    for name in names:
        entry = result.value[name]
        assert list(entry) == ["train", "test", "GAP"]
        train, test_ = (reference(name, y, model, X, w) for X, y, w in (arrays(ds, "train"), arrays(ds, "test")))
        assert entry["train"] == pytest.approx(train) and entry["test"] == pytest.approx(test_)
        assert entry["GAP"] == pytest.approx(test_ - train)
    assert list(result.table.columns) == names and list(result.table.index) == ["train", "test", "GAP"]
    assert result.table.dtypes.eq(float).all()
    assert result.table.loc["GAP", names[0]] == result.value[names[0]]["GAP"]


def test_regression_draws_no_chart(regression):
    result = AccuracyTable(*regression).run()
    assert result.options == {} and result.get_figure_names() == []


def test_classification_charts_per_split(classification):
    ds, model = classification
    result = AccuracyTable(ds, model).run(train_dataset="main")
    assert list(result.options) == [(kind, split) for split in ("main", "test")
                                     for kind in ("roc_auc", "precision_recall", "confusion_matrix")]
    assert result.get_figure_names() == list(result.options)
    assert list(result.table.index) == ["main", "test", "GAP"]
    X, y, _ = arrays(ds, "test")
    proba = model.predict_proba(X)[:, 1]
    fpr, tpr, _ = skm.roc_curve(y, proba)
    precision, recall, _ = skm.precision_recall_curve(y, proba)
    titles = {kind: result.options[(kind, "test")]["title"]["text"] for kind in
              ("roc_auc", "precision_recall", "confusion_matrix")}
    assert titles == {"roc_auc": f"ROC Curve (test) AUC = {skm.auc(fpr, tpr):.4f}",
                      "precision_recall": f"PR Curve (test) PR AUC = {skm.auc(recall, precision):.4f}",
                      "confusion_matrix": "Confusion Matrix (test)"}


def series_points(document):
    return [tuple(p) for p in document["series"][0]["data"]]


def test_chart_methods_draw_the_library_curves_and_counts():
    y = np.array([0, 0, 1, 1, 1, 0])
    scores = np.array([0.1, 0.6, 0.7, 0.4, 0.9, 0.2])
    w = np.array([1.0, 2.0, 0.5, 1.5, 1.0, 1.0])
    roc = AccuracyTable.plot_roc_curve(y_true=y, y_scores=scores, sample_weight=w)
    fpr, tpr, _ = skm.roc_curve(y, scores, sample_weight=w)
    np.testing.assert_allclose(series_points(roc), np.column_stack([fpr, tpr]))
    assert roc["title"]["text"] == f"ROC Curve AUC = {skm.auc(fpr, tpr):.4f}"
    pr = AccuracyTable.plot_precision_recall_curve(y, scores, None)
    precision, recall, _ = skm.precision_recall_curve(y, scores)
    order = np.argsort(recall, kind="stable")  # the line builder orders its points by x
    np.testing.assert_allclose(series_points(pr), np.column_stack([recall[order], precision[order]]))
    assert pr["title"]["text"].startswith("PR Curve PR AUC = ")
    # cells [predicted, true, count]: the predicted label on x, the true label on y
    matrix = AccuracyTable.plot_confusion_matrix(y, (scores > 0.5).astype(int), w)
    cells = {(int(p), int(t)): v for p, t, v in series_points(matrix)}
    expected = skm.confusion_matrix(y, (scores > 0.5).astype(int), sample_weight=w)
    assert cells == {(p, t): pytest.approx(expected[t, p]) for t in (0, 1) for p in (0, 1)}
    assert cells[(1, 0)] == pytest.approx(2.0)  # the weight of the one false positive
    assert matrix["title"]["text"] == "Confusion Matrix"
    assert AccuracyTable.plot_confusion_matrix(y, y, None, title="T")["title"]["text"] == "T"


@pytest.mark.parametrize("metric, columns", [("AUC", ["AUC"]), (("Recall", "ACC"), ["Recall", "ACC"]),
                                             (("ACC", "AUC", "ACC"), ["ACC", "AUC"])])
def test_named_metrics_keep_their_order_and_inputs_keep_the_argument(classification, metric, columns):
    result = AccuracyTable(*classification).run(metric=metric)
    assert list(result.value) == columns and list(result.table.columns) == columns
    assert result.inputs["metric"] is metric
    assert len(result.options) == 6  # charts whatever metrics ran


def test_one_split_named_twice(classification):
    result = AccuracyTable(*classification).run(train_dataset="test", test_dataset="test")
    assert all(list(entry) == ["test", "GAP"] and entry["GAP"] == 0 for entry in result.value.values())
    assert list(result.table.index) == ["test", "GAP"]
    assert list(result.options) == [("roc_auc", "test"), ("precision_recall", "test"), ("confusion_matrix", "test")]


def test_weights_weigh_the_scores(regression):
    ds, model = regression
    X, y, w = arrays(ds, "test")
    assert not np.allclose(w, 1)
    result = AccuracyTable(ds, model).run(metric="MSE")
    assert result.value["MSE"]["test"] == pytest.approx(skm.mean_squared_error(y, model.predict(X), sample_weight=w))
    assert result.value["MSE"]["test"] != pytest.approx(skm.mean_squared_error(y, model.predict(X)))


def test_a_split_with_one_class_scores_nan(make_data, fit):
    frame = pd.DataFrame({"a": np.linspace(-1, 1, 20), "b": np.zeros(20), "c": ["u"] * 20,
                          "y": [0, 1] * 5 + [1] * 10})
    ds = make_data(frame=frame, split=False)
    ds.set_train_idx(np.arange(10))
    ds.set_test_idx(np.arange(10, 20))
    # scikit-learn's own answer to a split of one class: NaN, with its warnings
    with pytest.warns(UndefinedMetricWarning) as record:
        result = AccuracyTable(ds, fit(ds)).run(metric="AUC")
    assert {str(w.message).split(".")[0].split(",")[0] for w in record} >= {
        "Only one class is present in y_true", "No negative samples in y_true"}
    assert math.isnan(result.value["AUC"]["test"]) and math.isnan(result.value["AUC"]["GAP"])
    assert result.options[("roc_auc", "test")]["title"]["text"].endswith(" AUC = nan")
    # the confusion matrix still spans both classes: no true 0 in the test split
    cells = {(int(p), int(t)): v for p, t, v in series_points(result.options[("confusion_matrix", "test")])}
    assert set(cells) == {(p, t) for p in (0, 1) for t in (0, 1)}
    assert cells[(0, 0)] == cells[(1, 0)] == 0 and cells[(0, 1)] + cells[(1, 1)] == 10


def test_the_confusion_matrix_takes_the_labels_given():
    cells = series_points(AccuracyTable.plot_confusion_matrix([1, 1], [1, 1], None, labels=[0, 1, 2]))
    assert sorted((p, t, v) for p, t, v in cells) == sorted(
        (p, t, 2 if p == t == 1 else 0) for p in range(3) for t in range(3))


@pytest.mark.parametrize("arguments, error, message", [
    ({"metric": "auc"}, ValueError, "^Invalid metric name encountered.$"),
    ({"metric": ("AUC", None)}, ValueError, "^Invalid metric name encountered.$"),
    ({"test_dataset": "holdout"}, ValueError, "^holdout not found."),
    ({"train_dataset": "nope"}, ValueError, "^nope not found."),
])
def test_argument_errors(classification, arguments, error, message):
    with pytest.raises(error, match=message):
        AccuracyTable(*classification).run(**arguments)


def test_data_set_errors(make_data, fit):
    unsplit = make_data("regression", split=False)
    model = fit(unsplit)
    with pytest.raises(DatasetNotSplitted, match="^train_dataset 'train' needs a train/test split"):
        AccuracyTable(unsplit, model).run()
    assert list(AccuracyTable(unsplit, model).run(train_dataset="main", test_dataset="main").value) == REGRESSION
    unsplit.meta_info.set_task_type("Ranking")  # the data set refuses it; its meta information stores it
    with pytest.raises(ValueError, match="task type is 'Ranking'.*set_target"):
        AccuracyTable(unsplit, model).run(train_dataset="main", test_dataset="main")
    assert list(AccuracyTable(unsplit, model).run("main", "main", metric="MAE").options) == []
