"""The two mitigation tests on credit rows: binning rows against the
unchanged model and a categorical's mode, cut-off grids and labels, the
layouts, and the refusals."""
import copy

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.diagnose.mitigate_unfair_binning import MitigateUnFairBinning
from quorvel.testsuite.diagnose.mitigate_unfair_thresholding import MitigateUnFairThresholding
from quorvel.testsuite.utils.fairness_utils import calculate_metric, parse_group_config
from quorvel.testsuite.utils.metric_utils import get_scorer_funcs


def weights_of(ds, groups, split="test"):
    return parse_group_config(data=ds.get_protected_data(dataset=split), feature_names=ds.protected_feature_names,
                              group_config=copy.deepcopy(groups))


def scores(ds, model, groups, X, metric="AIR", perf="AUC"):
    _, y, w = ds.get_X_y_data(dataset="test")
    proba = model.predict_proba(X)[:, 1]
    fair = {name: calculate_metric(metric=metric, y=np.ravel(y), prediction=proba, protected=g["protected"],
                                   reference=g["reference"]) for name, g in weights_of(ds, groups).items()}
    _, score, predict = get_scorer_funcs(model, perf)
    return {"Performance": {perf: score(y=np.ravel(y), prediction=predict(X), sample_weight=w)}, "Fairness": fair}


def test_binning_rows_against_a_reference(credit, groups):
    ds, model = credit
    given = copy.deepcopy(groups)
    result = MitigateUnFairBinning(dataset=ds, model=model).run(group_config=groups,
                                                                binning_features=("LIMIT_BAL", "EDUCATION"), bins=3)
    assert groups == given
    assert list(result.value) == ["No Binning", "LIMIT_BAL", "EDUCATION"]
    X, _, _ = ds.get_X_y_data(dataset="test")
    base = scores(ds, model, groups, X)
    assert result.value["No Binning"]["Performance"]["AUC"] == pytest.approx(base["Performance"]["AUC"])
    assert result.value["No Binning"]["Fairness"] == pytest.approx(base["Fairness"])
    # LIMIT_BAL: three uniform bins over the split, each taking its own mean
    j = ds.feature_names.index("LIMIT_BAL")
    v = X[:, j].astype(float)
    edges = np.linspace(v.min(), v.max(), 4)
    codes = np.digitize(v, edges[1:-1])
    binned = X.astype(float)
    for b in range(3):
        if (codes == b).any():
            binned[codes == b, j] = v[codes == b].mean()
    want = scores(ds, model, groups, binned)
    assert result.value["LIMIT_BAL"]["Performance"]["AUC"] == pytest.approx(want["Performance"]["AUC"])
    assert result.value["LIMIT_BAL"]["Fairness"] == pytest.approx(want["Fairness"])
    assert list(result.table) == ["Fairness", "Performance"]
    assert result.table["Performance"].index.name == "Features"
    assert list(result.table["Performance"].columns) == ["AUC"]
    assert list(result.options) == ["Gender", "Age"]
    assert result.inputs["metric"] is None and result.inputs["performance_metric"] is None


def test_categorical_bin_takes_its_mode(credit, monkeypatch):
    ds, model = credit
    seen = []
    original = type(model).predict_proba
    monkeypatch.setattr(type(model), "predict_proba",
                        lambda self, X, *a, **k: seen.append(np.array(X, dtype=float)) or original(self, X, *a, **k))
    config = {"Gender": {"feature": "SEX", "protected": 2, "reference": 1}}
    MitigateUnFairBinning(dataset=ds, model=model).run(group_config=config, binning_features="EDUCATION")
    j = ds.feature_names.index("EDUCATION")
    X, _, _ = ds.get_X_y_data(dataset="test")
    codes = np.unique(X[:, j].astype(float))
    binned = seen[-1][:, j]
    assert set(np.unique(binned)) <= set(codes)  # only codes that exist
    top = codes[-2:]
    in_top = np.isin(X[:, j].astype(float), top)
    values, counts = np.unique(X[in_top, j].astype(float), return_counts=True)
    assert np.all(binned[in_top] == values[np.argmax(counts)])


class Recorder:
    """A regressor predicting the sum of its row, keeping every X it sees."""
    name = "recorder"

    def __init__(self):
        self.seen = []

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        self.seen.append(X)
        return X[:, :2].sum(axis=1)


def test_precomputed_edges_bin_by_the_inner_edges(make_data):
    # edges [0, 2, 4, 6]: 2 falls in bin 1; 4, 6 and 7 in bin 2; -1 and 1 in bin 0
    a = np.array([2.0, 4, 6, 7, -1, 1] * 5)
    frame = pd.DataFrame({"a": a, "b": np.arange(30.0), "y": np.arange(30.0)})
    ds = make_data(frame=frame, split=False)
    ds.set_protected_data(pd.DataFrame({"s": [1, 2, 3] * 10}))
    model = Recorder()
    config = {"g": {"feature": "s", "protected": 1, "reference": 2}}
    result = MitigateUnFairBinning(dataset=ds, model=model).run(group_config=config, dataset="main", binning_features="a",
                                                                binning_method="precompute", bins={"a": [0, 2, 4, 6]})
    binned = model.seen[-1][:, ds.feature_names.index("a")]
    want = np.select([a < 2, a < 4], [np.mean([-1.0, 1]), 2.0], np.mean([4.0, 6, 7]))
    np.testing.assert_allclose(binned, want)
    assert list(result.value) == ["No Binning", "a"]
    assert result.inputs["bins"] == {"a": [0, 2, 4, 6]}
    mse = lambda p: float(np.mean((np.arange(30.0) - p) ** 2))
    assert result.value["No Binning"]["Performance"]["MSE"] == pytest.approx(mse(a + np.arange(30.0)))
    assert result.value["a"]["Performance"]["MSE"] == pytest.approx(mse(want + np.arange(30.0)))


def cutoffs(result):
    return list(result.value)


@pytest.mark.parametrize("proba_cutoff, expected", [
    (None, [i * (1 / 21) for i in range(1, 21)]),
    (1, [0.5]),
    ((0.7, 0.3, 0.5), [0.7, 0.3, 0.5]),
    ([0.7, 0.3], [0.7, 0.3]),
])
def test_thresholding_grids(credit, groups, proba_cutoff, expected):
    ds, model = credit
    result = MitigateUnFairThresholding(dataset=ds, model=model).run(group_config=groups, proba_cutoff=proba_cutoff)
    assert cutoffs(result) == pytest.approx(expected)
    assert list(result.table["Fairness"].index) == pytest.approx(expected)
    assert result.table["Fairness"].index.name == "Threshold"
    assert result.inputs["proba_cutoff"] == proba_cutoff


def test_thresholding_values(credit, groups):
    ds, model = credit
    result = MitigateUnFairThresholding(dataset=ds, model=model).run(group_config=groups, performance_metric="F1",
                                                                     proba_cutoff=(0.3, 0.6))
    X, y, w = ds.get_X_y_data(dataset="test")
    proba = model.predict_proba(X)[:, 1]
    weights = weights_of(ds, groups)
    _, f1, _ = get_scorer_funcs(model, "F1")
    for c in (0.3, 0.6):
        labels = (proba > c).astype(int)
        assert result.value[c]["Performance"]["F1"] == pytest.approx(f1(y=np.ravel(y), prediction=labels, sample_weight=w))
        for name, g in weights.items():
            assert result.value[c]["Fairness"][name] == pytest.approx(
                calculate_metric(metric="AIR", y=np.ravel(y), prediction=labels, **g_of(g)), nan_ok=True)
    assert list(result.table["Performance"].columns) == ["F1"]
    assert list(result.options) == ["Gender", "Age"]
    doc = result.options["Gender"]
    assert [s["name"] for s in doc["series"]] == ["AIR", "F1"]
    assert result.inputs["metric"] is None


def g_of(g):
    return {"protected": g["protected"], "reference": g["reference"]}


def test_probability_on_a_cutoff_is_labelled_zero(credit):
    ds, model = credit

    class Fixed:
        name = "fixed"

        def predict_proba(self, X):
            p = np.where(np.arange(len(X)) % 2 == 0, 0.5, 0.9)
            return np.c_[1 - p, p]

        def predict(self, X):
            return (self.predict_proba(X)[:, 1] > 0.5).astype(int)

    config = {"all": {"feature": "SEX", "protected": 2, "reference": 1}}
    result = MitigateUnFairThresholding(dataset=ds, model=Fixed()).run(group_config=config, proba_cutoff=(0.5,),
                                                                       metric="AIR")
    X, _, _ = ds.get_X_y_data(dataset="test")
    g = weights_of(ds, config)["all"]
    labels = (np.arange(len(X)) % 2 == 1).astype(int)
    assert result.value[0.5]["Fairness"]["all"] == pytest.approx(
        calculate_metric(metric="AIR", y=labels, prediction=labels, **g_of(g)))


@pytest.mark.parametrize("cls, kwargs, error, fragment", [
    (MitigateUnFairThresholding, {"group_config": {}}, ValueError, "group_config holds no group"),
    (MitigateUnFairThresholding, {"proba_cutoff": 0}, ValueError, "gives no cut-off"),
    (MitigateUnFairThresholding, {"proba_cutoff": 0.5}, TypeError, "neither a count"),
    (MitigateUnFairThresholding, {"performance_metric": "nope"}, ValueError, "Invalid metric name encountered."),
    (MitigateUnFairBinning, {"group_config": {}}, ValueError, "group_config holds no group"),
    (MitigateUnFairBinning, {"binning_features": "nope"}, KeyError, "nope"),
    (MitigateUnFairBinning, {"binning_method": "nope"}, ValueError, "'method' should be one of"),
])
def test_refusals(credit, groups, cls, kwargs, error, fragment):
    ds, model = credit
    args = {"group_config": groups}
    args.update(kwargs)
    with pytest.raises(error, match=fragment):
        cls(dataset=ds, model=model).run(**args)


def test_thresholding_refuses_regression(make_data, fit):
    ds = make_data("regression")
    ds.set_protected_data(pd.DataFrame({"s": [1, 2] * 30}))
    with pytest.raises(ValueError, match="This test is only used for binary classification tasks."):
        MitigateUnFairThresholding(dataset=ds, model=fit(ds)).run(group_config={"g": {"feature": "s", "protected": 1,
                                                                                       "reference": 2}})
