"""The public mixture-of-experts estimators and their analyses: how fit
builds and keeps its core (a recording core here), the refusals,
probabilities, the parameter protocol and clone, and how each analysis turns
the core's record into a ValidationResult."""

import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.exceptions import NotFittedError

from quorvel.models.directrs import icl_moe_api as api
from quorvel.models.directrs.api import QvDirectRSRegressor
from quorvel.models.directrs.icl_moe_api import QvDirectRSICLClassifier, QvDirectRSICLRegressor
from quorvel.utils.results import ValidationResult

ESTIMATORS = [(QvDirectRSICLRegressor, "ICL-MoE", False), (QvDirectRSICLClassifier, "ICL-MoE-Cls", True)]
DEFAULTS = dict(variant="hierarchical", k=50, tau=1.0, ridge_lambda=1.0, top_m=5)


def neighbor_record():
    return {"query_z": np.zeros(2), "neighbor_z": np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]]),
            "neighbor_y": np.array([1.0, 2.0, 3.0]), "neighbor_weights": np.array([0.5, 0.3, 0.2]),
            "neighbor_indices": np.array([17, 3, 0]), "prediction": 1.7, "feature_names": ["a", "b"]}


def gating_record(n_leaves=8, active=5):
    weights = np.zeros(n_leaves)
    weights[active] = 1.0
    return {"leaf_weights": weights, "leaf_predictions": np.arange(n_leaves) / 2, "leaf_covers": np.arange(n_leaves) + 1.0,
            "active_leaf": active, "tree_index": 1, "prediction": active / 2, "feature_names": ["a", "b"]}


class RecordingCore:
    """Stands in for ICLMoECore: records how it is built, fitted and asked,
    and answers with fixed records."""

    built = []
    fail_fit = False

    def __init__(self, directrs_core, **settings):
        self.directrs_core, self.settings, self.calls = directrs_core, settings, []
        RecordingCore.built.append(self)

    def fit(self, X, y, **options):
        self.fit_args = (X, y, options)
        if RecordingCore.fail_fit:
            raise RuntimeError("core fit failed")
        return self

    def predict(self, X):
        return np.linspace(-1.0, 1.0, len(X))

    def explain_local(self, *args):
        self.calls.append(("explain_local", args))
        n = len(args[0])
        return {"intercept": np.zeros(n), "contributions": np.arange(2.0 * n).reshape(n, 2),
                "feature_names": ["a", "b"] if args[1] is None else list(args[1]), "prediction": np.ones(n)}

    def importance_global(self, *args):
        self.calls.append(("importance_global", args))
        names = ["a", "b"] if args[1] is None else list(args[1])
        return {"importance": np.array([0.25, 0.75]), "importance_raw": np.array([1.0, 3.0]), "feature_names": names,
                "mode": args[2]}

    def get_neighbor_analysis(self, *args):
        self.calls.append(("get_neighbor_analysis", args))
        return neighbor_record()

    def get_leaf_gating_analysis(self, *args):
        self.calls.append(("get_leaf_gating_analysis", args))
        return gating_record()


@pytest.fixture
def recording_core(stand_in):
    RecordingCore.built, RecordingCore.fail_fit = [], False
    stand_in("quorvel.models.directrs.icl_moe", ICLMoECore=RecordingCore)
    return RecordingCore


@pytest.fixture
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(12, 2))
    return X, X[:, 0] + 0.5 * X[:, 1], np.where(X[:, 0] > 0, "yes", "no")


class _StandIn(BaseEstimator):
    """A fitted DirectRS model as the estimators read one: its core only."""

    def __init__(self):
        self._core = object()


class _StandInClassifier(ClassifierMixin, _StandIn):
    pass


class _StandInRegressor(RegressorMixin, _StandIn):
    pass


def fitted_directrs(classifier=False):
    return _StandInClassifier() if classifier else _StandInRegressor()


@pytest.mark.parametrize("cls, default, classification", ESTIMATORS)
def test_fit_builds_a_core_over_the_directrs_core(recording_core, data, cls, default, classification):
    X, y, labels = data
    target = labels if classification else y
    directrs = fitted_directrs(classification)
    model = cls(directrs, variant="leaf_expert", k=3, tau=0.5, ridge_lambda=2.0, top_m=1)
    assert model.fit(X, target, verbose=True) is model
    core = model._icl_core
    assert recording_core.built == [core] and core.directrs_core is directrs._core
    assert core.settings == dict(variant="leaf_expert", k=3, tau=0.5, ridge_lambda=2.0, top_m=1)
    fit_X, fit_y, options = core.fit_args
    assert options == {"verbose": True, "classification": classification}
    np.testing.assert_array_equal(fit_X, X)
    np.testing.assert_array_equal(fit_y, (labels == "yes") * 1.0 if classification else y)
    if classification:
        assert list(model.classes_) == ["no", "yes"]
    # the weights pass the input check only
    weighted = cls(directrs).fit(X, target, sample_weight=np.arange(1.0, 13.0))
    np.testing.assert_array_equal(weighted._icl_core.fit_args[1], fit_y)
    assert weighted._icl_core.fit_args[2] == {"verbose": False, "classification": classification}


@pytest.mark.parametrize("cls, default, classification", ESTIMATORS)
def test_a_refit_drops_the_core_and_keeps_only_a_fitted_one(recording_core, data, cls, default, classification):
    X, y, labels = data
    target = labels if classification else y
    directrs = fitted_directrs(classification)
    model = cls(directrs).fit(X, target)
    first = model._icl_core
    assert model.fit(X, target)._icl_core is not first
    recording_core.fail_fit = True
    with pytest.raises(RuntimeError, match="core fit failed"):
        model.fit(X, target)
    assert model._icl_core is None
    recording_core.fail_fit = False
    model.fit(X, target)
    directrs._core = None
    with pytest.raises(ValueError) as refused:
        model.fit(X, target)
    assert str(refused.value) == ("directrs_model must be fitted before creating ICL-MoE. "
                                  "Call directrs_model.fit() first.")
    assert model._icl_core is None


@pytest.mark.parametrize("directrs", [None, object()], ids=["none", "no-core"])
def test_fit_without_a_directrs_estimator_says_what_to_pass(recording_core, data, directrs):
    X, y, _ = data
    with pytest.raises(AttributeError, match="pass a QvDirectRSRegressor or QvDirectRSClassifier"):
        QvDirectRSICLRegressor(directrs).fit(X, y)
    assert recording_core.built == []


def test_inputs_are_validated_before_the_fitted_check(recording_core, data):
    X, y, _ = data
    unfitted = types.SimpleNamespace(_core=None)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        QvDirectRSICLRegressor(unfitted).fit(X, y[:5])
    with pytest.raises(ValueError, match="distinct labels"):
        QvDirectRSICLClassifier(fitted_directrs(True)).fit(X, np.arange(len(X)) % 3)
    assert recording_core.built == []


@pytest.mark.parametrize("cls, default, classification", ESTIMATORS)
def test_prediction_and_analyses_before_fit_name_the_estimator(cls, default, classification):
    model = cls(fitted_directrs())
    call = model.predict_proba if classification else model.predict
    for attempt in (lambda: call(np.zeros((2, 2))), lambda: model.explain_local(np.zeros((2, 2)))):
        with pytest.raises(NotFittedError, match=f"This {cls.__name__} (instance )?is not fitted yet") as refused:
            attempt()
        assert isinstance(refused.value, AttributeError)


class FixedLogits:
    def predict(self, X):
        return np.array([0.0, 1000.0, -1000.0, 2.0])


def test_probabilities_are_the_logistic_function_of_the_core(data):
    model = QvDirectRSICLClassifier(fitted_directrs())
    model.classes_ = np.array(["no", "yes"])
    model._icl_core = FixedLogits()
    X = np.zeros((4, 2))
    with np.errstate(all="raise"):
        proba = model.predict_proba(X)
    p = 1 / (1 + np.exp(-2.0))
    np.testing.assert_allclose(proba, [[0.5, 0.5], [0.0, 1.0], [1.0, 0.0], [1 - p, p]])
    np.testing.assert_array_equal(proba.sum(axis=1), 1.0)
    assert list(model.predict(X)) == ["no", "yes", "no", "yes"]


@pytest.mark.parametrize("cls, default, classification", ESTIMATORS)
@pytest.mark.parametrize("given", [None, ""])
def test_parameters_and_names(cls, default, classification, given):
    directrs = fitted_directrs()
    model = cls(directrs, name=given)
    assert model.name == default and model._icl_core is None
    assert model.get_params(deep=False) == dict(directrs_model=directrs, name=default, **DEFAULTS)
    assert cls(directrs, name="mine").name == "mine"
    model.set_params(k=7, name="renamed", variant="point_expert")
    assert (model.k, model.name, model.variant) == (7, "renamed", "point_expert")
    # settings are stored as given; the core checks them when fit builds it
    assert cls(directrs, variant="nonsense", k=-1).variant == "nonsense"


def test_a_clone_shares_the_fitted_directrs_model(recording_core, data):
    import xgboost

    X, y, _ = data
    booster = xgboost.XGBRegressor(n_estimators=2, max_depth=2, n_jobs=1).fit(X, y)
    directrs = QvDirectRSRegressor(booster).fit(X, y)
    model = QvDirectRSICLRegressor(directrs, name="mine", k=4).fit(X, y)
    twin = clone(model)
    params = twin.get_params(deep=False)
    # A wrapped fitted model is kept by reference, so the clone can be fitted.
    assert params.pop("directrs_model") is directrs and params == dict(DEFAULTS, name="mine", k=4)
    assert twin._icl_core is None
    assert twin.fit(X, y)._icl_core is not None


@pytest.fixture
def charts(monkeypatch):
    """Replaces the chart functions; records (function, arguments) and returns
    a marker per call."""
    calls = []

    def recorder(name):
        def chart(*args):
            calls.append((name, args))
            return {"chart": name}

        return chart

    for name in ("viz_local_explanation", "viz_importance_global", "viz_neighbor_analysis", "viz_leaf_gating"):
        monkeypatch.setattr(api.iviz, name, recorder(name))
    return calls


@pytest.fixture
def analysed(recording_core, data):
    X, y, _ = data
    return QvDirectRSICLRegressor(fitted_directrs(), name="icl").fit(X, y)


# method, keyword arguments, the core's positional arguments after X, key, inputs, chart, chart takes the index
ANALYSES = {
    "local": ("explain_local", {"sample_index": 2}, (None,), "icl_moe_local", {"sample_index": 2, "feature_names": None},
              "viz_local_explanation", True),
    "importance": ("importance_global", {"feature_names": ["p", "q"], "mode": "contrib_rms"},
                   (["p", "q"], "contrib_rms"), "icl_moe_importance",
                   {"mode": "contrib_rms", "feature_names": ["p", "q"]}, "viz_importance_global", False),
    "neighbors": ("get_neighbor_analysis", {"sample_index": 4}, (4, None), "icl_moe_neighbors",
                  {"sample_index": 4, "feature_names": None}, "viz_neighbor_analysis", False),
    "leaf-gating": ("get_leaf_gating_analysis", {"tree_index": 1, "feature_names": ("p",)}, (0, 1, ("p",)),
                    "icl_moe_leaf_gating", {"sample_index": 0, "tree_index": 1, "feature_names": ("p",)},
                    "viz_leaf_gating", False),
}


@pytest.mark.parametrize("case", ANALYSES.values(), ids=ANALYSES.keys())
def test_analysis_results(analysed, charts, data, case):
    method, kwargs, core_args, key, inputs, chart, takes_index = case
    X = data[0]
    result = getattr(analysed, method)(X, **kwargs)
    assert isinstance(result, ValidationResult)
    assert (result.key, result.model, result.inputs) == (key, "icl", inputs)
    assert list(result.inputs) == list(inputs) and result.data is None and result.func is None
    (called, args), = analysed._icl_core.calls
    assert called == method and args[0] is X and args[1:] == core_args
    (drawn, chart_args), = charts
    assert drawn == chart and chart_args[0] is result.value
    assert chart_args[1:] == ((kwargs["sample_index"],) if takes_index else ())
    assert result.options == {"chart": chart}


def test_tables_keep_the_core_order_and_label_rows(analysed, charts, data):
    X = data[0]
    local = analysed.explain_local(X, sample_index=-1)
    assert local.value["contributions"].shape == (12, 2)
    pd.testing.assert_frame_equal(local.table, pd.DataFrame({"Name": ["a", "b"], "Effect": [22.0, 23.0]}))
    importance = analysed.importance_global(X)
    assert importance.inputs == {"mode": "contrib_abs", "feature_names": None}
    pd.testing.assert_frame_equal(importance.table, pd.DataFrame({"Name": ["a", "b"], "Importance": [0.25, 0.75]}))
    neighbors = analysed.get_neighbor_analysis(X)
    pd.testing.assert_frame_equal(neighbors.table, pd.DataFrame(
        {"Neighbor": ["n17", "n3", "n0"], "Weight": [0.5, 0.3, 0.2], "Target": [1.0, 2.0, 3.0]}))
    gating = analysed.get_leaf_gating_analysis(X)
    record = gating_record()
    pd.testing.assert_frame_equal(gating.table, pd.DataFrame(
        {"Leaf": [f"leaf_{i}" for i in range(8)], "Weight": record["leaf_weights"],
         "Prediction": record["leaf_predictions"], "Cover": record["leaf_covers"]}))


def test_table_failures_come_before_any_chart(analysed, charts, data):
    X = data[0]
    with pytest.raises(IndexError):
        analysed.explain_local(X, sample_index=12)
    # fewer names than features: the core keeps the short list, the table refuses it
    with pytest.raises(ValueError, match="same length"):
        analysed.explain_local(X, feature_names=["a"])
    with pytest.raises(ValueError, match="same length"):
        analysed.importance_global(X, feature_names=["a"])
    assert charts == []


def test_real_charts_give_the_figure_names(analysed, data):
    X = data[0]
    assert analysed.explain_local(X).get_figure_names() == [None]
    assert analysed.get_leaf_gating_analysis(X).options["title"]["text"] == "Leaf Gating Weights (tree 1, tree_pred=2.500)"
    assert analysed.get_neighbor_analysis(X).get_figure_names() == ["weight_bar", "neighbor_scatter"]


# ---- over the real core -------------------------------------------------------

VARIANTS = ["point_expert", "local_linear", "leaf_expert", "hierarchical"]


@pytest.fixture(scope="module")
def real():
    """A small regression and a binary problem with DirectRS estimators fitted
    on three-tree XGBoost models."""
    import xgboost

    from quorvel.models.directrs.api import QvDirectRSClassifier

    rng = np.random.default_rng(3)
    X = rng.normal(size=(80, 3))
    y = X[:, 0] - X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=80)
    labels = np.where(y > 0, "up", "down")
    reg = xgboost.XGBRegressor(n_estimators=3, max_depth=2, n_jobs=1, random_state=0).fit(X, y)
    cls = xgboost.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1, random_state=0).fit(X, labels == "up")
    return types.SimpleNamespace(X=X, y=y, labels=labels, reg=QvDirectRSRegressor(reg).fit(X, y),
                                 cls=QvDirectRSClassifier(cls).fit(X, labels))


@pytest.mark.parametrize("variant", VARIANTS)
def test_real_core_predictions(real, variant):
    from quorvel.models.directrs.icl_moe import ICLMoECore

    settings = dict(variant=variant, k=6, tau=2.0, ridge_lambda=0.5, top_m=2)
    regressor = QvDirectRSICLRegressor(real.reg, **settings).fit(real.X, real.y)
    reference = ICLMoECore(real.reg._core, **settings).fit(real.X, real.y)
    np.testing.assert_array_equal(regressor.predict(real.X), reference.predict(real.X))
    assert regressor._icl_core._core is real.reg._core

    classifier = QvDirectRSICLClassifier(real.cls, **settings).fit(real.X, real.labels)
    # the core's targets are the DirectRS classifier's logits, whatever the labels
    np.testing.assert_array_equal(classifier._icl_core._y_train, real.cls._core.predict(real.X))
    logits = classifier._icl_core.predict(real.X)
    proba = classifier.predict_proba(real.X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-logits)), rtol=1e-12)
    np.testing.assert_array_equal(proba[:, 0], 1.0 - proba[:, 1])
    assert set(classifier.predict(real.X)) <= {"down", "up"}


@pytest.mark.parametrize("classification", [False, True], ids=["regressor", "classifier"])
def test_refitting_the_directrs_model_reaches_only_the_next_fit(real, classification):
    import xgboost

    from quorvel.models.directrs.api import QvDirectRSClassifier

    X = real.X
    if classification:
        target = real.labels
        booster = xgboost.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1, random_state=0).fit(X, target == "up")
        directrs = QvDirectRSClassifier(booster, ridge_alpha=100.0).fit(X, target)
        model = QvDirectRSICLClassifier(directrs, variant="leaf_expert", k=5).fit(X, target)
        output = model.predict_proba
    else:
        target = real.y
        booster = xgboost.XGBRegressor(n_estimators=3, max_depth=2, n_jobs=1, random_state=0).fit(X, target)
        directrs = QvDirectRSRegressor(booster, ridge_alpha=100.0).fit(X, target)
        model = QvDirectRSICLRegressor(directrs, variant="leaf_expert", k=5).fit(X, target)
        output = model.predict
    before = output(X)
    directrs.set_params(ridge_alpha=0.01).fit(X, target)
    np.testing.assert_array_equal(output(X), before)
    model.fit(X, target)
    assert not np.allclose(output(X), before)


def test_real_core_refusals_leave_the_estimator_unfitted(real):
    model = QvDirectRSICLRegressor(real.reg, k=4).fit(real.X, real.y)
    model.set_params(variant="Hierarchical")
    with pytest.raises(ValueError, match="Unknown variant 'Hierarchical'"):
        model.fit(real.X, real.y)
    assert model._icl_core is None
    point = QvDirectRSICLRegressor(real.reg, variant="point_expert", k=4).fit(real.X, real.y)
    with pytest.raises(ValueError, match="Leaf gating analysis requires variant 'leaf_expert' or 'hierarchical'."):
        point.get_leaf_gating_analysis(real.X)


@pytest.mark.parametrize("model", [types.SimpleNamespace(_core=object()), _StandInRegressor()],
                         ids=["no estimator", "regressor"])
def test_the_classifier_refuses_a_core_of_no_classifier(recording_core, data, model):
    """An object scikit-learn reads no estimator tags from is no classifier
    either: the same refusal, not the library's error about tags."""
    X, _, labels = data
    with pytest.raises(ValueError, match=rf"directrs_model is a {type(model).__name__}, not a classifier"):
        QvDirectRSICLClassifier(model).fit(X, labels)
    assert recording_core.built == []


def test_the_classifier_refuses_a_directrs_regressor(real):
    model = QvDirectRSICLClassifier(real.cls, k=5).fit(real.X, real.labels)
    model.set_params(directrs_model=real.reg)
    with pytest.raises(ValueError) as refused:
        model.fit(real.X, real.labels)
    assert str(refused.value) == (
        "directrs_model is a QvDirectRSRegressor, not a classifier: QvDirectRSICLClassifier reads its DirectRS "
        "model's outputs as logits; pass a QvDirectRSClassifier fitted on the training labels as directrs_model, "
        "or use QvDirectRSICLRegressor for a regression model.")
    assert model._icl_core is None


def test_real_analyses(real):
    X = real.X
    model = QvDirectRSICLClassifier(real.cls, k=5).fit(X, real.labels)
    local = model.explain_local(X, feature_names=["a", "b", "c"], sample_index=-2)
    assert local.value["contributions"].shape == (80, 3) and local.table.shape == (3, 2)
    np.testing.assert_array_equal(local.table["Effect"], local.value["contributions"][-2])
    assert local.get_figure_names() == [None] and local.model == "ICL-MoE-Cls"
    assert local.options["title"]["text"].startswith("ICL-MoE Local Explanation (sample -2, pred=")

    gating = model.get_leaf_gating_analysis(X, sample_index=3, tree_index=2)
    n_leaves = len(model._icl_core._leaf_coeffs[2])
    assert list(gating.table["Leaf"]) == [f"leaf_{i}" for i in range(n_leaves)]
    assert list(gating.inputs) == ["sample_index", "tree_index", "feature_names"]

    importance = model.importance_global(X, mode="contrib_rms")
    assert importance.value["mode"] == "contrib_rms" and importance.table.shape == (3, 2)


def test_real_neighbor_analysis(real):
    model = QvDirectRSICLRegressor(real.reg, k=5).fit(real.X, real.y)
    neighbors = model.get_neighbor_analysis(real.X, sample_index=7)
    assert list(neighbors.table["Neighbor"]) == [f"n{i}" for i in neighbors.value["neighbor_indices"]]
    np.testing.assert_array_equal(neighbors.table["Target"], real.y[neighbors.value["neighbor_indices"]])
    assert neighbors.get_figure_names() == ["weight_bar", "neighbor_scatter"]


def test_fitted_estimators_round_trip_through_dill(real):
    import dill

    regressor = QvDirectRSICLRegressor(real.reg, k=5).fit(real.X, real.y)
    restored = dill.loads(dill.dumps(regressor))
    assert type(restored) is QvDirectRSICLRegressor and list(restored.get_params(deep=False)) == list(
        regressor.get_params(deep=False))
    np.testing.assert_array_equal(restored.predict(real.X), regressor.predict(real.X))
    classifier = QvDirectRSICLClassifier(real.cls, variant="local_linear", k=5).fit(real.X, real.labels)
    restored = dill.loads(dill.dumps(classifier))
    np.testing.assert_array_equal(restored.predict_proba(real.X), classifier.predict_proba(real.X))
    assert list(restored.classes_) == ["down", "up"]
