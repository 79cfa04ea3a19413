"""The leaf-kernel estimators (names, fit, heads, probabilities, clone, validation inputs) and their
interpretation surface: the analyses against a recording core and chart module, the in-context
prediction on the real core."""
import sys
import types
import warnings

import dill
import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from scipy.special import expit
from sklearn.base import clone

import quorvel.models as models
import quorvel.models.kernel_xgb as package
from quorvel.models.kernel_xgb.api import QvGBDTKernelClassifier, QvGBDTKernelRegressor, _LeafKernelInterpretMixin
from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier

SMALL = dict(n_estimators=6, max_depth=3, n_jobs=1, random_state=0)


def data(n=120, seed=0, classify=False):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    y = X[:, 0] - 2 * X[:, 1] * (X[:, 2] > 0) + 0.3 * rng.normal(size=n)
    return X, ((y > 0).astype(int) + 1 if classify else y)  # classes {1, 2}


@pytest.fixture(scope="module")
def fitted_regression():
    X, y = data()
    booster = xgb.XGBRegressor(**SMALL).fit(X, y)
    return booster, X, y, QvGBDTKernelRegressor(booster, kernel_topk=25).fit(X, y)


@pytest.fixture(scope="module")
def fitted_classification():
    X, y = data(classify=True)
    wrapper = QvXGBClassifier(**SMALL).fit(X, y - 1)
    return wrapper, X, y, QvGBDTKernelClassifier(wrapper, kernel_topk=25).fit(X, y)


def test_package_and_catalogue_bind_the_two_estimators():
    assert package.__all__ == ["QvGBDTKernelRegressor", "QvGBDTKernelClassifier"]
    assert models.QvGBDTKernelRegressor is QvGBDTKernelRegressor
    assert models.QvGBDTKernelClassifier is QvGBDTKernelClassifier
    assert QvGBDTKernelClassifier.__mro__[1] is _LeafKernelInterpretMixin


@pytest.mark.parametrize("cls, given, expected", [
    (QvGBDTKernelRegressor, None, "GBDTKernel"), (QvGBDTKernelRegressor, "", "GBDTKernel"),
    (QvGBDTKernelClassifier, None, "GBDTKernel-Cls"), (QvGBDTKernelClassifier, "mine", "mine"),
])
def test_names_and_parameters(cls, given, expected):
    model = cls("booster", name=given, kernel_topk=9)
    assert model.name == expected and model._core is None and not hasattr(model, "feature_names_")
    params = model.get_params(deep=False)
    assert params["name"] == expected and params["kernel_topk"] == 9
    assert params["gate_mode"] == "defensive" and params["base_model"] == "booster"


def test_regressor_heads_and_feature_names(fitted_regression):
    booster, X, y, model = fitted_regression
    np.testing.assert_allclose(model.predict(X), booster.predict(X), rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(model.predict(X, head="exact_gbdt"), model._predict(X))
    assert model.feature_names_ == ["x0", "x1", "x2"] and model._core.kernel_topk == 25
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    named = QvGBDTKernelRegressor(booster).fit(frame, y, feature_names=("p", "q"))
    assert named.feature_names_ == ["p", "q"]
    assert QvGBDTKernelRegressor(booster).fit(frame, y).feature_names_ == ["x0", "x1", "x2"]
    weighted = QvGBDTKernelRegressor(booster, kernel_topk=25).fit(X, y, sample_weight=np.arange(1, 121))
    np.testing.assert_array_equal(weighted.predict(X[:9], head="krr"), model.predict(X[:9], head="krr"))
    with pytest.raises(ValueError, match="Unknown head 'unknown'"):
        model.predict(X, head="unknown")
    model.kernel_topk = 3  # takes effect at the next fit only
    np.testing.assert_array_equal(model.predict(X[:5], head="gnw_label"), weighted.predict(X[:5], head="gnw_label"))
    model.kernel_topk = 25


def test_classifier_probabilities_labels_and_score(fitted_classification):
    wrapper, X, y, model = fitted_classification
    np.testing.assert_array_equal(model.classes_, [1, 2])
    for head in ["exact_gbdt", "gnw_leaf", "krr"]:
        proba = model.predict_proba(X, head=head)
        np.testing.assert_allclose(proba[:, 1], expit(model.decision_function(X, head=head)))
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    shares = model.decision_function(X, head="gnw_label")
    assert ((shares >= 0) & (shares <= 1)).all()
    np.testing.assert_allclose(model.predict_proba(X, head="gnw_label")[:, 1], np.clip(shares, 0, 1))
    np.testing.assert_allclose(model.predict_proba(X)[:, 1], wrapper.predict_proba(X)[:, 1], rtol=1e-5, atol=1e-6)
    labels = model.predict(X)
    assert set(labels) <= {1, 2}
    np.testing.assert_array_equal(labels, np.where(model.predict_proba(X)[:, 1] > 0.5, 2, 1))
    assert model.score(X, y) == pytest.approx(np.mean(labels == y))


def test_classifier_residual_correction_uses_encoded_validation_labels(fitted_classification):
    wrapper, X, y, _ = fitted_classification
    X_val, y_val = data(60, seed=3, classify=True)
    model = QvGBDTKernelClassifier(wrapper, kernel_topk=25, n_clusters=2, nystrom_landmarks=20)
    model.fit(X, y, X_val=X_val, y_val=y_val)
    np.testing.assert_array_equal(model._core._y_val_cache, y_val - 1.0)
    with pytest.raises(ValueError, match="X_val has 2 columns but X has 3"):
        QvGBDTKernelClassifier(wrapper).fit(X, y, X_val=X_val[:, :2], y_val=y_val)
    assert model._core is not None  # a failed fit of another estimator leaves this one alone
    partial = QvGBDTKernelClassifier(wrapper).fit(X, y, X_val=X_val)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = partial.predict_proba(X[:4], head="residual_gnw")
    assert len(caught) == 1
    np.testing.assert_array_equal(out, partial.predict_proba(X[:4]))


def test_refit_drops_the_previous_core_and_clone_keeps_the_ensemble(fitted_regression):
    booster, X, y, _ = fitted_regression
    model = QvGBDTKernelRegressor(booster).fit(X, y)
    with pytest.raises(ValueError):
        model.fit(X[:, :2], y)
    assert model._core is None and model.feature_names_ is None
    twin = clone(model)
    assert twin.base_model is booster and twin._core is None and twin.get_params(deep=False) == model.get_params(deep=False)
    twin.fit(X, y)
    copy = dill.loads(dill.dumps(twin))
    np.testing.assert_array_equal(copy.predict(X[:6], head="gnw_leaf"), twin.predict(X[:6], head="gnw_leaf"))
    with pytest.raises(AttributeError):
        QvGBDTKernelRegressor(booster).predict(X)


# ---- the interpretation surface, on a recording core and chart module ----

class RecordingCore:
    def __init__(self, **records):
        self.records, self.calls = records, []

    def __getattr__(self, name):
        if name.startswith("__") or name not in self.records:
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.records[name]
        return method


@pytest.fixture
def charts(monkeypatch):
    calls = []
    module = types.ModuleType("quorvel.models.kernel_xgb.visualize")
    for name in ["viz_local_evidence", "viz_evidence_diagnostics", "viz_importance_global", "viz_neighbor_analysis",
                 "viz_head_diagnostics", "viz_weakness"]:
        def chart(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            unnamed = _name in ("viz_importance_global", "viz_head_diagnostics")
            return {None if unnamed else "fig": {"chart_id": _name}}
        setattr(module, name, chart)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return calls


def ledger(k=25, n=3):
    rng = np.random.RandomState(1)
    w = rng.dirichlet(np.ones(k), size=n)
    out = {"topk_idx": np.tile(np.arange(100, 100 + k), (n, 1)), "topk_weights": w, "topk_K": w * 2,
           "topk_y": w * 3, "topk_fhat": w * 4}
    for i, name in enumerate(["neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"]):
        out[name] = np.arange(n) + 10.0 * i
    return out


def estimator(core, names=("a", "b", "c")):
    model = QvGBDTKernelRegressor("booster", name="m")
    model._core, model.feature_names_ = core, list(names)
    return model


@pytest.mark.parametrize("k, sample_index, row", [(25, 2.9, 2), (8, -1, 2), (25, 0, 0)])
def test_explain_local_table_of_the_heaviest_neighbours(charts, k, sample_index, row):
    record = ledger(k)
    core = RecordingCore(explain_local=record)
    result = estimator(core).explain_local("X", sample_index=sample_index)
    assert core.calls == [("explain_local", ("X",), {"feature_names": ["a", "b", "c"]})]
    assert result.key == "gbdt_kernel_local" and result.model == "m" and result.value is record
    assert result.inputs == {"sample_index": int(sample_index), "feature_names": ["a", "b", "c"]}
    table = result.table
    assert list(table.columns) == ["Neighbor", "Weight", "K(x,x_i)", "y_i", "f_M(x_i)"]
    assert len(table) == min(20, k) and list(table.index) == list(range(min(20, k)))
    heaviest = np.sort(record["topk_weights"][row])[::-1][:20]
    np.testing.assert_array_equal(table["Weight"], heaviest)
    first = int(np.argmax(record["topk_weights"][row]))
    assert table["Neighbor"][0] == f"n{100 + first}" and table["y_i"][0] == 3 * heaviest[0]
    assert charts == [("viz_local_evidence", (record,), {"sample_index": int(sample_index)})]
    assert result.options == {"fig": {"chart_id": "viz_local_evidence"}} and result.get_figure_names() == ["fig"]


def test_evidence_summary_rows(charts):
    record = ledger(n=1)
    result = estimator(RecordingCore(explain_local=record)).get_evidence_diagnostics("X")
    assert result.key == "gbdt_kernel_evidence_diagnostics" and result.inputs is None
    table = result.table
    assert list(table["Diagnostic"]) == ["neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"]
    assert (table[["Mean", "Median", "p10", "p90"]].to_numpy().T == np.arange(6) * 10.0).all()
    three = estimator(RecordingCore(explain_local=ledger(n=5))).get_evidence_diagnostics("X").table
    assert list(three.iloc[0, 1:]) == [2.0, 2.0, 0.4, 3.6]


def test_importance_neighbours_nomination_and_weakness(charts):
    nan = float("nan")
    na = {"neighbor_idx": np.array([5, 17, 2]), "neighbor_weights": np.array([0.2, 0.5, 0.3]),
          "neighbor_K": np.ones(3), "neighbor_y": np.zeros(3), "neighbor_fhat": np.zeros(3)}
    nomination = {"head_errors": {"exact_gbdt": 0.5, "gnw_label": nan, "krr": 0.2}, "recommended_head": "krr",
                  "B_R": 1.0, "V_R": 2.0, "df_lambda": 3.0, "C_m": 4.0}
    js = pd.DataFrame({"feature_index": [2, 0], "js": [0.9, 0.1]})
    weakness = {"cluster_table": pd.DataFrame({"cluster": [0]}), "js_table": js}
    core = RecordingCore(importance_global={"feature_names": ["a", "b"], "importance": np.array([0.3, 0.7])},
                         get_neighbor_analysis=na, nominate_head=nomination, diagnose_weakness=weakness)
    model = estimator(core)
    imp = model.importance_global("X")
    assert imp.key == "gbdt_kernel_importance" and list(imp.table["Name"]) == ["b", "a"]
    assert imp.inputs == {"feature_names": ["a", "b", "c"]} and imp.get_figure_names() == [None]
    neighbours = model.get_neighbor_analysis("X", sample_index=2.9)
    assert neighbours.inputs == {"sample_index": 2.9} and list(neighbours.table["Neighbor"]) == ["n17", "n2", "n5"]
    assert core.calls[1] == ("get_neighbor_analysis", ("X",), {"sample_index": 2.9})
    heads = model.nominate_head("Xv", "yv")
    assert list(heads.table["errors"]["Head"]) == ["krr", "exact_gbdt", "gnw_label"]
    assert heads.table["diagnostics"].iloc[0].tolist() == [1.0, 2.0, 3.0, 4.0, "krr"] and heads.inputs is None
    weak = model.diagnose_weakness(top_features=3)
    assert core.calls[-1] == ("diagnose_weakness", (), {"top_features": 3, "n_bins": 10})
    assert list(weak.inputs) == ["n_bins", "top_features"] and "feature" not in js.columns
    assert list(weak.table["js"]["feature"]) == ["c", "a"] and weak.value["js_table"] is weak.table["js"]
    model.feature_names_ = None
    assert list(model.diagnose_weakness().table["js"]["feature"]) == [2, 0]
    assert [c[0] for c in charts] == ["viz_importance_global", "viz_neighbor_analysis", "viz_head_diagnostics",
                                      "viz_weakness", "viz_weakness"]


@pytest.mark.parametrize("problem", ["regression", "classification"])
def test_analyses_run_end_to_end_with_charts(problem):
    X, y = data(classify=problem == "classification")
    Xv, yv = data(60, seed=3, classify=problem == "classification")
    cls = QvGBDTKernelClassifier if problem == "classification" else QvGBDTKernelRegressor
    model = cls(xgb.XGBRegressor(**SMALL).fit(X, y) if problem == "regression" else
                QvXGBClassifier(**SMALL).fit(X, y - 1), kernel_topk=25, n_clusters=3, nystrom_landmarks=30)
    model.fit(X, y, X_val=Xv, y_val=yv, feature_names=["a", "b", "c"])
    imp = model.importance_global(Xv)
    assert sorted(imp.table["Name"]) == ["a", "b", "c"] and imp.options[None]["yAxis"]
    heads = model.nominate_head(Xv, yv)
    assert list(heads.value["head_errors"])[-1] == "residual_gnw" and heads.get_figure_names() == [None]
    assert heads.value["recommended_head"] in heads.value["head_errors"]
    neighbours = model.get_neighbor_analysis(Xv, sample_index=4)
    assert len(neighbours.table) == 25 and list(neighbours.options) == ["weight_bar", "neighbor_scatter"]
    weak = model.diagnose_weakness(top_features=2)
    assert len(weak.table["js"]) == 2 and set(weak.table["js"]["feature"]) <= {"a", "b", "c"}
    assert list(weak.options) == ["weakness", "js_profile"]
    local = model.explain_local(Xv[:3], sample_index=1)
    assert list(local.options) == ["weight_bar", "neighbor_scatter", "neighbor_fhat_scatter"]
    assert len(model.get_evidence_diagnostics(Xv).options) == 6


# ---- in-context prediction on the real core ----

def test_context_of_the_training_rows_reproduces_the_neighbour_heads(fitted_regression):
    booster, X, y, model = fitted_regression
    X_q = data(10, seed=6)[0]
    for head in ["gnw_label", "gnw_leaf"]:
        predictions, w, idx = model.predict_with_context(X_q, X, y, head=head)
        np.testing.assert_allclose(predictions, model.predict(X_q, head=head), rtol=1e-12)
        assert w.shape == idx.shape == (10, 25) and idx.dtype == np.int64
    small = model.predict_with_context(X_q, X[:7], y[:7])
    sums = small[1].sum(axis=1)
    assert small[1].shape == small[2].shape == (10, 7) and (np.isclose(sums, 1.0, atol=1e-9) | (sums == 0)).all()


@pytest.mark.parametrize("head, context, error", [
    ("krr", None, "ICL context only supports neighbor heads"),
    ("gnw_label", "narrow", "context_X|X has 2 columns"),
])
def test_context_failures_leave_the_memory_as_it_was(fitted_regression, head, context, error):
    booster, X, y, model = fitted_regression
    core = model._core
    before = [getattr(core, n) for n in ["_X_train", "_y_train", "_leaf_idx_train", "_fhat_train"]]
    expected = {h: model.predict(X[:8], head=h) for h in ["exact_gbdt", "gnw_label", "gnw_leaf", "krr"]}
    context_X = X[:, :2] if context == "narrow" else X
    with pytest.raises(ValueError, match=error):
        model.predict_with_context(X[:8], context_X, y, head=head)
    after = [getattr(core, n) for n in ["_X_train", "_y_train", "_leaf_idx_train", "_fhat_train"]]
    assert all(a is b for a, b in zip(before, after))
    for h, values in expected.items():
        np.testing.assert_array_equal(model.predict(X[:8], head=h), values)
