"""The public post-processor estimators: fitting through a fresh core,
prediction and probabilities, the parameter protocol, cloning with the
ensemble kept by reference, dill, and the six analysis results."""

import dill
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorvel.models.directrs.api import QvDirectRSClassifier, QvDirectRSRegressor
from quorvel.models.directrs.core import DirectRSCore
from quorvel.utils.results import ValidationResult


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(150, 3))
    y = X[:, 0] - X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=150)
    return X, y, np.where(y > 0, "yes", "no")


@pytest.fixture(scope="module")
def boosters(data):
    import xgboost

    X, y, labels = data
    reg = xgboost.XGBRegressor(n_estimators=5, max_depth=3, n_jobs=1, random_state=0).fit(X, y)
    cls = xgboost.XGBClassifier(n_estimators=5, max_depth=3, n_jobs=1, random_state=0).fit(X, labels == "yes")
    return reg, cls


@pytest.fixture(scope="module")
def fitted(data, boosters):
    X, y, labels = data
    return QvDirectRSRegressor(boosters[0]).fit(X, y), QvDirectRSClassifier(boosters[1]).fit(X, labels)


def test_regressor_predicts_through_its_core(data, boosters, fitted):
    X, y, _ = data
    model = fitted[0]
    reference = DirectRSCore(boosters[0]).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    assert isinstance(model._core, DirectRSCore) and model._core.n_trees == 5
    weighted = QvDirectRSRegressor(boosters[0]).fit(X, y, sample_weight=np.linspace(1, 9, len(X)))
    np.testing.assert_array_equal(weighted.predict(X), model.predict(X))


def test_classifier_probabilities_and_labels(data, fitted):
    X, _, labels = data
    model = fitted[1]
    assert list(model.classes_) == ["no", "yes"]
    proba = model.predict_proba(X)
    logit = model._core.predict(X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-logit)))
    np.testing.assert_array_equal(proba[:, 0], 1.0 - proba[:, 1])
    assert set(model.predict(X)) <= {"no", "yes"}


class FixedLogits:
    def predict(self, X):
        return np.array([0.0, 1000.0, -1000.0])


def test_probabilities_at_extreme_and_tied_logits(fitted):
    model = clone(fitted[1])
    model.classes_ = np.array(["no", "yes"])
    model._core = FixedLogits()
    with np.errstate(all="raise"):
        proba = model.predict_proba(np.zeros((3, 3)))
    np.testing.assert_array_equal(proba, [[0.5, 0.5], [0.0, 1.0], [1.0, 0.0]])
    assert model.predict(np.zeros((3, 3)))[0] == "no"


@pytest.mark.parametrize("cls, default", [(QvDirectRSRegressor, "DirectRS"), (QvDirectRSClassifier, "DirectRS-Cls")])
@pytest.mark.parametrize("given", [None, ""])
def test_default_names(boosters, cls, default, given):
    assert cls(boosters[0], name=given).name == default
    assert cls(boosters[0], name="mine").name == "mine"


def test_parameters_clone_and_pickle(data, boosters, fitted):
    X, y, _ = data
    model = QvDirectRSRegressor(boosters[0], name="m", construction="B", ridge_alpha=3.0, n_passes=2, n_trees_used=4)
    params = model.get_params(deep=False)
    assert params == dict(base_model=boosters[0], name="m", construction="B", ridge_alpha=3.0, n_passes=2,
                          n_trees_used=4)
    twin = clone(model)
    assert twin.base_model is boosters[0] and twin.get_params(deep=False) == params and twin._core is None
    twin.set_params(ridge_alpha=7.0)
    assert twin.fit(X, y)._core.ridge_alpha == 7.0 and model.ridge_alpha == 3.0
    for estimator in fitted:
        restored = dill.loads(dill.dumps(estimator))
        np.testing.assert_array_equal(restored.predict(X), estimator.predict(X))


def test_refit_replaces_the_core_and_a_failed_fit_keeps_none(data, boosters):
    X, y, _ = data
    model = QvDirectRSRegressor(boosters[0]).fit(X, y)
    first = model._core
    model.set_params(ridge_alpha=1.0)
    model.fit(X, y)
    assert model._core is not first and model._core.ridge_alpha == 1.0
    model.set_params(construction="Z")
    with pytest.raises(ValueError, match="Unknown construction: Z"):
        model.fit(X, y)
    assert model._core is None
    with pytest.raises(NotFittedError, match="QvDirectRSRegressor is not fitted"):
        model.predict(X)


def test_fit_refusals(data, boosters):
    X, y, _ = data
    with pytest.raises(ValueError):
        QvDirectRSClassifier(boosters[1]).fit(X, np.arange(len(X)) % 3)
    with pytest.raises(ValueError, match="Unsupported model type"):
        QvDirectRSRegressor(object()).fit(X, y)
    with pytest.raises(NotFittedError):
        QvDirectRSRegressor(boosters[0]).importance_global()


# (method, arguments, key, inputs, table columns, figure names)
RESULTS = {
    "stretch": ("get_global_stretch_analysis", {}, "directrs_stretch_analysis", {"feature_names": None},
                ["Feature", "S'_jj"], ["eigenvalue_spectrum", "feature_activity", "feature_loadings", "g_matrix"]),
    "local": ("explain_local", {"X": True, "sample_index": -1}, "directrs_local",
              {"sample_index": -1, "feature_names": None}, ["Name", "Effect"], [None]),
    "importance": ("importance_global", {"mode": "slope2"}, "directrs_importance",
                   {"mode": "slope2", "feature_names": None}, ["Name", "Importance"], [None]),
    "main-interaction": ("importance_main_interaction", {"X": True, "n_bins": 5}, "directrs_main_interaction",
                         {"n_bins": 5, "feature_names": None}, ["Feature", "I_main", "I_excess"], [None]),
    "traces": ("geometric_interaction_traces", {"K": 3}, "directrs_interaction_traces",
               {"K": 3, "gamma": 0.5, "feature_names": None}, ["k", "T_k", "E_k"],
               ["spectrum", "adjacency", "cumulative_coupling"]),
    "couplings": ("get_off_diagonal_analysis", {"top_k": 2}, "directrs_interactions",
                  {"top_k": 2, "feature_names": None}, ["Feature_i", "Feature_j", "Coupling"], [None]),
}


@pytest.mark.parametrize("case", RESULTS.values(), ids=RESULTS.keys())
def test_analysis_results(data, fitted, case):
    method, kwargs, key, inputs, columns, figures = case
    X = data[0]
    model = fitted[0]
    kwargs = {k: (X if k == "X" else v) for k, v in kwargs.items()}
    result = getattr(model, method)(**kwargs)
    assert isinstance(result, ValidationResult)
    assert (result.key, result.model, result.inputs) == (key, "DirectRS", inputs)
    assert list(result.table.columns) == columns
    assert result.data is None and result.func is None
    assert sorted(result.get_figure_names(), key=str) == sorted(figures, key=str)
    core_args = {k: v for k, v in kwargs.items() if k != "sample_index"}
    expected = getattr(model._core, method)(**core_args)
    if isinstance(expected, dict):
        assert list(result.value) == list(expected)
    else:
        assert result.value == expected


def test_result_tables_hold_the_core_values(data, fitted):
    X = data[0]
    model = fitted[0]
    local = model.explain_local(X, sample_index=-1)
    np.testing.assert_array_equal(local.table["Effect"], local.value["contributions"][-1])
    traces = model.geometric_interaction_traces(K=3)
    assert list(traces.table["k"]) == [1, 2, 3] and list(traces.table["T_k"]) == traces.value["T"]
    couplings = model.get_off_diagonal_analysis()
    assert [tuple(row) for row in couplings.table.itertuples(index=False)] == couplings.value
    stretch = model.get_global_stretch_analysis()
    np.testing.assert_array_equal(stretch.table["S'_jj"], np.diag(model._core.S_prime))


def test_one_feature_has_no_couplings_to_chart():
    import xgboost

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 1))
    booster = xgboost.XGBRegressor(n_estimators=3, max_depth=2, n_jobs=1).fit(X, X[:, 0] ** 2)
    result = QvDirectRSRegressor(booster).fit(X, X[:, 0] ** 2).get_off_diagonal_analysis()
    assert result.options is None and result.get_figure_names() == []
    assert isinstance(result.table, pd.DataFrame) and result.table.empty
    assert list(result.table.columns) == ["Feature_i", "Feature_j", "Coupling"]


def test_deprecated_importance_through_the_estimator(fitted):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fitted[0].get_feature_importance()
    assert caught and caught[0].category is DeprecationWarning and caught[0].filename == __file__
    assert list(out) == ["f0", "f1", "f2"] and sum(out.values()) == pytest.approx(1.0)
