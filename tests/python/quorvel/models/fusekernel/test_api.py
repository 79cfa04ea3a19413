"""The fused-kernel wrappers: parameters and configuration, fit and the
prediction protocol, the Gaussian-process interval, the functional-ANOVA
contract, the channel-contribution and weak-cluster results, and a fitted
regressor in a model zoo and a test suite."""
import json
import re
import types

import dill
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import DataConversionWarning

from quorvel.models.fusekernel import api
from quorvel.models.fusekernel.api import QvFuseKernelClassifier, QvFuseKernelRegressor
from quorvel.models.fusekernel._impl._skm.interpret import SpectralInterpreter

SMALL_TREES = {"n_estimators": 6, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}
TINY_SPECTRAL = {"d_phi": 8, "K": 4, "H": 2, "epochs": 3, "patience": 2, "m_nlml": 64, "verbose": False}
FAST = dict(gbdt_params=SMALL_TREES, spectral_params=TINY_SPECTRAL, interpret_ref_size=40, interpret_n_grid=6)
NO_SPECTRAL = "inherent FANOVA interpretation needs a spectral channel; construct the model with use_spectral=True."
PARAMS = ["name", "use_xgb", "use_rbf", "use_spectral", "tree_depths", "spectral_params", "fit_method", "solver",
          "backend", "gbdt_params", "residual_nw", "max_interaction_features", "max_interactions",
          "interpret_n_grid", "interpret_ref_size", "random_state"]


def data(n=90, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n) + 3.0


@pytest.fixture(scope="module")
def regressor():
    X, y = data()
    return QvFuseKernelRegressor(**FAST).fit(X, y), X


@pytest.fixture(scope="module")
def classifier():
    X, _ = data()
    return QvFuseKernelClassifier(**FAST).fit(X, np.where(X[:, 0] + X[:, 1] > 0, "yes", "no")), X


# ---------------------------------------------------------------- parameters and configuration


def test_parameters_and_names():
    reg, clf = QvFuseKernelRegressor(), QvFuseKernelClassifier(name="")
    assert reg.name == "FuseKernel" and clf.name == "FuseKernel-Cls"
    assert list(reg.get_params(deep=False)) == sorted(PARAMS)
    clf_params = clf.get_params(deep=False)
    assert "residual_nw" not in clf_params and clf_params["name"] == "FuseKernel-Cls"
    assert clf.residual_nw is False and clf._build_config("classification").residual_nw is False
    # Nothing fitted is set by the constructor, so check_is_fitted refuses it.
    assert not hasattr(reg, "estimator_") and not hasattr(reg, "feature_names_")
    with pytest.raises(TypeError):
        QvFuseKernelClassifier(residual_nw=True)
    spectral = {"H": 2}
    named = QvFuseKernelRegressor("m1", False, True, spectral_params=spectral, random_state=4)
    twin = clone(named)
    assert twin.get_params() == named.get_params() and twin.spectral_params == spectral
    assert (twin.name, twin.use_xgb, twin.use_rbf) == ("m1", False, True)
    positions = QvFuseKernelClassifier(None, True, False, True, None, None, "grid", "nystrom", "xgboost", None, 3)
    assert positions.max_interaction_features == 3


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({}, {"solver": "nystrom"}),
        ({"spectral_params": {"H": 2}}, {"H": 2, "solver": "nystrom"}),
        ({"spectral_params": {"solver": "lanczos"}}, {"solver": "lanczos"}),
        ({"solver": None}, None),
        ({"solver": None, "spectral_params": {"H": 2}}, {"H": 2}),
        ({"spectral_params": [("K", 4)]}, {"K": 4, "solver": "nystrom"}),
    ],
)
def test_spectral_settings_of_the_configuration(settings, expected):
    given = settings.get("spectral_params")
    before = list(given) if isinstance(given, list) else dict(given) if given else given
    model = QvFuseKernelRegressor(**settings)
    cfg = model._build_config("regression")
    assert cfg.spectral_params == expected
    assert given == before and (given is None or cfg.spectral_params is not given)


def test_configuration_reads_the_parameters_at_call_time():
    model = QvFuseKernelRegressor(tree_depths=(2,), fit_method="gcv", random_state=7, backend="lightgbm")
    cfg = model._build_config("regression")
    assert (cfg.task, cfg.backend, cfg.tree_depths, cfg.fit_method, cfg.seed, cfg.residual_nw) == (
        "regression", "lightgbm", (2,), "gcv", 7, False)
    model.set_params(use_rbf=True, residual_nw=True)
    cfg = model._build_config("classification")
    assert (cfg.task, cfg.use_rbf, cfg.residual_nw) == ("classification", True, True)


@pytest.mark.parametrize("settings, message", [
    ({"solver": "fast"}, "solver must be one of ('auto', 'lanczos', 'matfree', 'nystrom'), got 'fast'"),
    ({"backend": "sklearn"}, "backend must be xgboost|lightgbm|catboost, got 'sklearn'"),
    ({"use_xgb": False, "use_spectral": False}, "at least one of use_xgb / use_rbf / use_spectral must be True"),
])
def test_settings_are_refused_at_fit(settings, message):
    X, y = data(30)
    model = QvFuseKernelRegressor(**settings)
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        model.fit(X, y)
    assert model.feature_names_ == ["x0", "x1", "x2"] and not hasattr(model, "estimator_")


class RecordingModel:
    """Stands in for FuseKernelModel: records what fit receives."""

    seen = []

    def __init__(self, cfg):
        self.cfg = cfg

    def fit(self, X, y):
        RecordingModel.seen.append((X, y))
        return self


def test_fit_hands_over_validated_rows_only(monkeypatch):
    monkeypatch.setattr(api, "FuseKernelModel", RecordingModel)
    RecordingModel.seen.clear()
    X, y = data(20)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = QvFuseKernelRegressor().fit(frame, y, sample_weight=np.arange(1.0, 21.0), feature_names=("p", "q", "r"))
    (seen_X, seen_y), = RecordingModel.seen
    assert model.feature_names_ == ["p", "q", "r"] and model.estimator_.cfg.task == "regression"
    np.testing.assert_array_equal(seen_X, X)
    np.testing.assert_array_equal(seen_y, y)
    labels = np.where(X[:, 0] > 0, "up", "down")
    with pytest.warns(DataConversionWarning):  # a column of labels is taken flat, as the library warns
        QvFuseKernelClassifier().fit(X, labels.reshape(-1, 1), sample_weight=np.ones(20))
    assert RecordingModel.seen[1][1].tolist() == labels.tolist()
    assert QvFuseKernelRegressor().fit(frame, y).feature_names_ == ["x0", "x1", "x2"]


def test_a_refit_drops_the_previous_fit_and_tables(monkeypatch):
    monkeypatch.setattr(api, "FuseKernelModel", RecordingModel)
    X, y = data(20)
    model = QvFuseKernelRegressor().fit(X, y)
    model.quorvel_effects_, model._eff_main_ = {"main_effect": {}}, {}
    model.solver = "fast"
    with pytest.raises(ValueError):
        model.fit(X, y)
    assert not hasattr(model, "estimator_") and not hasattr(model, "quorvel_effects_")
    assert not hasattr(model, "_eff_main_")


def test_more_than_two_labels_are_refused():
    X, _ = data(30)
    with pytest.raises(ValueError):
        QvFuseKernelClassifier().fit(X, np.arange(30) % 3)


# ---------------------------------------------------------------- prediction


def test_regressor_predictions_and_interval(regressor):
    model, X = regressor
    np.testing.assert_array_equal(model.predict(X[:10]), model.estimator_.predict(X[:10]))
    mean, var = model.predict_dist(X[:10].tolist())
    np.testing.assert_array_equal(mean, model.predict(X[:10]))
    fresh = clone(model)
    with pytest.raises(AttributeError):
        fresh.predict_interval(X[:3])
    for alpha, z in [(None, 1.6448536269514715), (0.05, 1.9599639845400536)]:
        if alpha is not None:
            model.calibrate_interval(None, None, alpha=alpha, max_depth=99)
            assert model._gp_alpha_ == alpha and model.calibration_qval_ == 0.0
        bounds = model.predict_interval(X[:10])
        assert bounds.shape == (10, 2) and np.all(bounds[:, 0] <= bounds[:, 1])
        np.testing.assert_allclose(bounds[:, 1] - bounds[:, 0], 2 * z * np.sqrt(var), rtol=1e-12)
        np.testing.assert_allclose(bounds.mean(axis=1), mean, rtol=1e-12)
    with pytest.raises(ValueError):
        model.calibrate_interval(X, None, alpha="wide")
    assert model._gp_alpha_ == 0.05
    del model._gp_alpha_


def test_a_fitted_wrapper_round_trips_through_dill(regressor):
    model, X = regressor
    back = dill.loads(dill.dumps(model))
    np.testing.assert_array_equal(back.predict(X[:8]), model.predict(X[:8]))
    assert back.get_params() == model.get_params()


def test_classifier_predictions(classifier):
    model, X = classifier
    proba = model.predict_proba(X[:12])
    assert list(model.classes_) == ["no", "yes"] and list(model.estimator_.classes_) == ["no", "yes"]
    np.testing.assert_array_equal(model._predict_proba(X[:12]), proba)
    np.testing.assert_array_equal(model.decision_function(X[:12]), proba[:, 1])
    labels = model.predict(X[:12])
    assert set(labels) <= {"no", "yes"} and np.array_equal(model._predict(X[:12]), labels)
    assert np.mean(model.predict(X) == np.where(X[:, 0] + X[:, 1] > 0, "yes", "no")) > 0.7
    with pytest.warns(UserWarning, match="calibrate_proba fitted a calibrator, but the predictions"):
        model.calibrate_proba(X, np.where(X[:, 0] + X[:, 1] > 0, "yes", "no"))
    np.testing.assert_array_equal(model.predict_proba(X[:12]), proba)


@pytest.mark.parametrize("which", ["regressor", "classifier"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_predictions_refuse_missing_or_infinite_features(which, bad, request):
    model, X = request.getfixturevalue(which)
    rows = X[:3].copy()
    rows[1, 0] = bad
    calls = [model.predict, model.predict_proba] if which == "classifier" else [model.predict, model.predict_dist,
                                                                                 model.predict_interval]
    for call in calls:
        with pytest.raises(ValueError, match=r"X holds 1 missing or infinite value\(s\); .*impute or drop"):
            call(rows)


def test_classifier_decision_function_of_more_classes(monkeypatch):
    model = QvFuseKernelClassifier()
    three = np.full((4, 3), 1 / 3)
    model.estimator_ = types.SimpleNamespace(predict_proba=lambda X: three)
    assert model.decision_function(np.zeros((4, 2))) is three


# ---------------------------------------------------------------- functional-ANOVA contract


class Data:
    """A data set's two services the contract reads: feature names and split rows."""

    def __init__(self, X, names):
        self.X, self.feature_names = X, names

    def get_X_y_data(self, dataset="main"):
        assert dataset == "train"
        return self.X, None, None


class Interpreter:
    """Records the interpreter calls of interpret and answers recognisable tables."""

    _bilinear = staticmethod(SpectralInterpreter._bilinear)
    made = []

    def __init__(self, adapter, feature_names=None):
        self.adapter, self.feature_names, self.calls = adapter, feature_names, []
        Interpreter.made.append(self)

    def feature_importance(self, normalize=True):
        assert normalize is False
        return np.asarray(self.adapter._fk.importances, dtype=float)

    def main_effect(self, j, X_ref, n_grid=50):
        self.calls.append(("main", j, n_grid, X_ref))
        grid = np.linspace(0.0, 1.0, n_grid)
        return grid, grid * (j + 1)

    def interaction_effect(self, j, k, X_ref, n_grid=20):
        self.calls.append(("pair", j, k, n_grid))
        g = np.linspace(0.0, 1.0, n_grid)
        return g, g, np.add.outer(10.0 * j * g, k * g)

    def _response_batched(self, Z, batch):
        self.calls.append(("response", batch))
        return np.asarray(Z)[:, 0]


def fake_fused(importances):
    front = object()
    spectral = types.SimpleNamespace(name="spectral", sk=types.SimpleNamespace(m=types.SimpleNamespace(smix_=front)))
    return types.SimpleNamespace(channels_=[types.SimpleNamespace(name="tree"), spectral], is_clf_=False,
                                 importances=importances)


@pytest.fixture
def contract(monkeypatch):
    monkeypatch.setattr(api, "SpectralInterpreter", Interpreter)
    Interpreter.made.clear()

    def make(importances, n_rows=30, names=None, **settings):
        d = len(importances)
        model = QvFuseKernelRegressor(**settings)
        model.estimator_ = fake_fused(importances)
        X = np.random.default_rng(0).normal(size=(n_rows, d))
        names = names or [f"f{j}" for j in range(d)]
        return model, Data(X, names), X

    return make


def test_interpret_layout_and_pair_order(contract):
    model, ds, X = contract([1, 7, 2, 6, 3, 5, 4])  # ranked f1, f3, f5, f6, f4, f2, f0
    interp = model.interpret(ds)
    assert type(interp).__name__ == "InterpretFANOVA" and interp.model is model and interp.dataset is ds
    effects = model.quorvel_effects_
    assert list(effects) == ["main_effect", "interaction"]
    assert effects["main_effect"] == {f"f{j}": {"fidx": (j,)} for j in range(7)}
    ranked = [1, 3, 5, 6, 4, 2]
    pairs = [(ranked[a], ranked[b]) for a in range(6) for b in range(a + 1, 6)][:10]
    keyed = [tuple(sorted(p)) for p in pairs]
    assert list(effects["interaction"]) == [f"f{j} & f{k}" for j, k in keyed]
    assert list(effects["interaction"].values()) == [{"fidx": p, "interaction_idx": i} for i, p in enumerate(keyed)]
    assert [list(item) for item in effects["interaction"].values()][0] == ["fidx", "interaction_idx"]
    assert [model._eff_inter_[i][:2] for i in range(10)] == keyed
    si = Interpreter.made[-1]
    assert model._interp_si_ is si and si.feature_names == ds.feature_names and si.adapter._fk is model.estimator_
    assert [c[1] for c in si.calls if c[0] == "main"] == list(range(7))
    assert {c[3] for c in si.calls if c[0] == "pair"} == {15} and si.calls[-1] == ("response", 4096)
    assert model.quorvel_intercept_ == pytest.approx(X[:, 0].mean()) and type(model.quorvel_intercept_) is float


@pytest.mark.parametrize("n_grid, ngi", [(30, 15), (18, 9), (17, 8), (10, 8)])
def test_interaction_grid_sizes(contract, n_grid, ngi):
    model, ds, _ = contract([3, 2, 1], interpret_n_grid=n_grid)
    model.interpret(ds)
    calls = Interpreter.made[-1].calls
    assert {c[2] for c in calls if c[0] == "main"} == {n_grid} and {c[3] for c in calls if c[0] == "pair"} == {ngi}
    assert list(model.quorvel_effects_["interaction"]) == ["f0 & f1", "f0 & f2", "f1 & f2"]


@pytest.mark.parametrize("importances, settings", [([1.0], {}), ([1, 2, 3], {"max_interaction_features": 1}),
                                                   ([1, 2, 3], {"max_interactions": 0})])
def test_interpret_without_pairs(contract, importances, settings):
    model, ds, X = contract(importances, **settings)
    model.interpret(ds)
    assert model.quorvel_effects_["interaction"] == {} and model._eff_inter_ == {}
    assert model.predict_interaction(X).shape == (len(X), 0)
    assert len(model._eff_main_) == len(importances)


def test_reference_sample(contract):
    model, ds, X = contract([1, 2], n_rows=41, interpret_ref_size=40, random_state=3)
    model.interpret(ds)
    rows = np.sort(np.random.RandomState(3).choice(41, 40, replace=False))
    np.testing.assert_array_equal(Interpreter.made[-1].calls[0][3], X[rows])
    model.interpret_ref_size = 41
    model.interpret(ds)
    np.testing.assert_array_equal(Interpreter.made[-1].calls[0][3], X)


def test_effect_predictions_read_the_stored_tables(contract):
    model, ds, _ = contract([1, 5, 3], names=["income", 7, "age"], interpret_n_grid=4)
    model.interpret(ds)
    assert list(model.quorvel_effects_["main_effect"]) == ["income", 7, "age"]
    assert list(model.quorvel_effects_["interaction"]) == ["7 & age", "income & 7", "income & age"]
    X = np.array([[-1.0, 0.5, 0.25], [0.5, 2.0, 1.0], [1.0, 0.0, 0.5]])
    main = model.predict_main_effect(X.tolist())
    np.testing.assert_allclose(main, np.clip(X, 0, 1) * [1, 2, 3])
    for fidx in (2, np.int64(2), (2,), [np.int32(2)]):
        np.testing.assert_array_equal(model.predict_effect(fidx=fidx, X=X), main[:, 2])
    pair = model.predict_effect(fidx=(1, 2), X=X)
    g = np.clip(X, 0, 1)
    np.testing.assert_allclose(pair, 10.0 * 1 * g[:, 1] + 2 * g[:, 2])
    np.testing.assert_array_equal(model.predict_effect(fidx=(2, 1), X=X), pair)
    np.testing.assert_array_equal(model.predict_interaction(X)[:, 0], pair)
    model.quorvel_effects_["interaction"].pop("income & age")
    for fidx in ((0, 2), (0, 1, 2), ()):
        assert model.predict_effect(fidx=fidx, X=X).tolist() == [0.0, 0.0, 0.0]


def test_interpretation_errors(contract):
    model, ds, X = contract([1, 2])
    model.estimator_ = types.SimpleNamespace(channels_=[types.SimpleNamespace(name="tree")], is_clf_=False)
    for fk in (model.estimator_, types.SimpleNamespace(is_clf_=False)):
        model.estimator_ = fk
        with pytest.raises(ValueError, match=re.escape(NO_SPECTRAL) + "$"):
            model.interpret(ds)
    assert not hasattr(model, "_interp_si_") and not hasattr(model, "quorvel_effects_")
    with pytest.raises(RuntimeError, match=r"^fit the model before calling this method\.$"):
        QvFuseKernelRegressor().interpret(ds)
    for call in (lambda: model.predict_main_effect(X), lambda: model.predict_interaction(X),
                 lambda: model.predict_effect(fidx=(0, 1), X=X)):
        with pytest.raises(AttributeError):
            call()


def test_the_adapter(classifier):
    model, X = classifier
    adapter = api._FusedEffectAdapter(model.estimator_)
    spectral = [c for c in model.estimator_.channels_ if c.name == "spectral"][0]
    assert adapter.smix_ is spectral.sk.m.smix_ and adapter.is_clf_ is True
    assert adapter.feature_names_in_ is None and adapter.scaler_ is None
    proba = adapter.predict_proba(X[:5].tolist())
    assert proba.dtype == np.float64 and np.array_equal(proba, model.predict_proba(X[:5]))


def test_a_classifier_is_interpreted_on_the_probability_scale(classifier):
    model, X = classifier
    ds = Data(X, ["a", "b", "c"])
    model.interpret(ds)
    p = model.predict_proba(model._interp_si_._check_ref(X[np.sort(np.random.RandomState(0).choice(90, 40, False))]))
    assert model.quorvel_intercept_ == pytest.approx(p[:, 1].mean())
    grid, values = model._eff_main_[0]
    assert len(grid) == 6 and np.all(np.abs(values) < 1)


# ---------------------------------------------------------------- results


def test_channel_contribution_result(regressor):
    model, X = regressor
    res = model.channel_contributions(X[:20])
    contribs = res.value["contributions"]
    assert res.key == "fusekernel_channel_contributions" and res.model == "FuseKernel"
    assert res.inputs is None and res.data is None and list(res.value) == ["contributions", "intercept"]
    assert list(contribs) == ["tree", "spectral"]
    np.testing.assert_allclose(sum(contribs.values()) + res.value["intercept"], model.predict(X[:20]),
                               rtol=1e-4, atol=1e-4)
    means = {name: float(np.mean(np.abs(v))) for name, v in contribs.items()}
    assert res.table.columns.tolist() == ["Channel", "MeanAbsContribution"]
    assert res.table.Channel.tolist() == sorted(means, key=means.get, reverse=True)
    assert res.table.MeanAbsContribution.tolist() == sorted(means.values(), reverse=True)
    assert res.table.index.tolist() == [0, 1] and "chart_id" in res.options
    assert res.get_figure_names() == [None]


def test_channel_contributions_of_other_models(classifier):
    model, X = classifier
    with pytest.raises(NotImplementedError, match="^channel_contributions currently supports regression"):
        model.channel_contributions(X)
    with pytest.raises(NotImplementedError, match="^fuse-level interpretability targets the general"):
        QvFuseKernelRegressor().channel_contributions(X)


class Diagnosis:
    """A diagnosis record as the spectral clustering returns it, ranked by its test metric."""

    def __init__(self, task, table, labels_train, prim, higher_better):
        self.task, self.table, self.labels_train = task, table, labels_train
        self.labels_test, self.embedding_train, self.embedding_test = np.array([0, 1]), np.zeros((4, 2)), None
        self.prim, self.higher_better = prim, higher_better

    def worst_clusters(self, k=3, split="test"):
        per = self.table[self.table["cluster"] != "ALL"]
        return per.sort_values(f"{split}_{self.prim}", ascending=self.higher_better, na_position="first").head(k)


def diagnosis_table(prim, values):
    rows = [{"cluster": c, "train_n": 2, f"train_{prim}": 0.5, "test_n": 1, f"test_{prim}": v}
            for c, v in enumerate(values)]
    return pd.DataFrame(rows + [{"cluster": "ALL", "train_n": 4, f"train_{prim}": 0.5, "test_n": 2,
                                 f"test_{prim}": 0.4}])


class SplitData:
    feature_names = ["a", "b"]

    def __init__(self):
        self.parts = {"train": (np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0], [6.0, 7.0]]), np.array([[1.0], [2.0],
                                                                                                      [3.0], [4.0]])),
                      "test": (np.array([[1.0, 1.0], [3.0, 3.0]]), np.array([1.5, 3.5]))}

    def get_X_y_data(self, dataset="main"):
        return self.parts[dataset] + (None,)


@pytest.mark.parametrize("task, prim, scores, weak", [
    ("regression", "r2", [0.9, 0.2, 0.5], 1),
    ("binary", "logloss", [0.3, 0.9, np.inf], 2),
    ("regression", "r2", [0.9, np.nan, -3.0], 1),
])
def test_weak_cluster_result(task, prim, scores, weak):
    table = diagnosis_table(prim, scores)
    labels = np.array([0, 1, 2, weak])
    record = Diagnosis(task, table, labels, prim, higher_better=prim == "r2")
    calls = []
    model = QvFuseKernelRegressor()
    model.estimator_ = types.SimpleNamespace(diagnose=lambda *a, **kw: (calls.append((a, kw)), record)[1])
    res = model.diagnose_weak_clusters(SplitData(), n_clusters=3, seed=5)
    (args, kw), = calls
    assert kw == {"n_clusters": 3, "seed": 5} and args[1].tolist() == [1.0, 2.0, 3.0, 4.0] and args[2].shape == (2, 2)
    assert res.key == "fusekernel_diagnose_weak_clusters" and res.model == "FuseKernel" and res.table is table
    assert res.inputs == {"n_clusters": 3, "metric": prim}
    assert list(res.value) == ["labels_train", "labels_test", "embedding_train", "embedding_test", "worst_clusters",
                               "weak_cluster_id", "cluster_feature_means", "weak_cluster_signature"]
    assert res.value["weak_cluster_id"] == weak and type(res.value["weak_cluster_id"]) is int
    assert res.value["worst_clusters"]["cluster"].iloc[0] == weak and len(res.value["worst_clusters"]) == 3
    means = res.value["cluster_feature_means"]
    assert means.index.name == "cluster" and means.columns.tolist() == ["a", "b"]
    X = SplitData().parts["train"][0]
    expected = (X[labels == weak].mean(0) - X.mean(0))
    signature = res.value["weak_cluster_signature"]
    assert signature.columns.tolist() == ["weak_minus_overall"]
    np.testing.assert_allclose(signature.loc[["a", "b"], "weak_minus_overall"], expected)
    assert signature["weak_minus_overall"].is_monotonic_increasing
    text = str(res.options)
    assert f"FuseKernel per-cluster test_{prim}" in text and "Infinity" not in text and "inf" not in text.lower()


def test_weak_clusters_need_a_fit_and_take_positions_without_names():
    with pytest.raises(RuntimeError, match=r"^fit the model before calling this method\.$"):
        QvFuseKernelClassifier().diagnose_weak_clusters(SplitData())
    data = SplitData()
    unnamed = types.SimpleNamespace(get_X_y_data=data.get_X_y_data)
    record = Diagnosis("regression", diagnosis_table("r2", [0.5]), np.zeros(4, dtype=int), "r2", True)
    model = QvFuseKernelRegressor()
    model.estimator_ = types.SimpleNamespace(diagnose=lambda *a, **kw: record)
    res = model.diagnose_weak_clusters(unnamed, n_clusters=1)
    assert res.value["cluster_feature_means"].columns.tolist() == [0, 1]
    np.testing.assert_allclose(res.value["weak_cluster_signature"]["weak_minus_overall"], 0.0, atol=1e-12)
    assert res.value["weak_cluster_id"] == 0 and len(res.value["worst_clusters"]) == 1


# ---------------------------------------------------------------- end to end


def split_data_set(name):
    import quorvel

    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(80, 3)), columns=["u", "v", "w"])
    frame["y"] = np.sin(2 * frame.u) + frame.v * frame.w
    ds = quorvel.DataSet(name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def test_weak_clusters_of_a_fitted_regressor(store):
    ds = split_data_set("fuse-clusters")
    X, y, _ = ds.get_X_y_data("train")
    model = QvFuseKernelRegressor(**FAST).fit(X, np.ravel(y))
    res = model.diagnose_weak_clusters(ds, n_clusters=3, n_landmarks=32, task="regression")
    assert res.inputs == {"n_clusters": 3, "metric": "r2"}
    assert res.table["cluster"].tolist() == [0, 1, 2, "ALL"] and "test_r2" in res.table.columns
    worst = res.value["worst_clusters"]
    assert len(worst) == 3 and res.value["weak_cluster_id"] == int(worst["cluster"].iloc[0])
    assert len(res.value["labels_train"]) == len(X) and len(res.value["labels_test"]) == len(ds.get_X_y_data("test")[0])
    assert res.value["cluster_feature_means"].columns.tolist() == ["u", "v", "w"]
    assert "FuseKernel per-cluster test_r2" in str(res.options)


def test_a_fitted_regressor_in_a_zoo_and_a_suite(store):
    import quorvel
    from quorvel.models.local_model_zoo import LocalModelZoo

    ds = split_data_set("fuse-suite")
    zoo = LocalModelZoo(ds, experiment_name="fuse")
    zoo.add_model(QvFuseKernelRegressor(**FAST), name="fuse")
    zoo.train("fuse")
    model = zoo.get_model("fuse")
    assert model.estimator_ is not None
    suite = quorvel.TestSuite(ds, model)
    assert suite.get_main_effects() == ["u", "v", "w"]
    order = {"u": 0, "v": 1, "w": 2}
    pairs = [name.split(" & ") for name in suite.get_interactions()]
    assert len(pairs) == 3 and all(order[a] < order[b] for a, b in pairs)
    effects = suite.interpret_effects("v")
    grid, curve = model._eff_main_[1]
    np.testing.assert_allclose(effects.value["Effect"], np.interp(effects.value["Value"], grid, curve))
    assert sorted(suite.interpret_fi().table.Name) == ["u", "v", "w"]


def test_the_wrappers_import_without_torch(fresh_python):
    out = fresh_python("""
        import json, sys
        import importlib.abc
        class NoTorch(importlib.abc.MetaPathFinder):  # the import of torch raises ImportError
            def find_spec(self, name, path, target=None):
                if name.split(".")[0] == "torch":
                    raise ModuleNotFoundError("No module named 'torch'", name="torch")
        sys.meta_path.insert(0, NoTorch())
        from quorvel.models.fusekernel import QvFuseKernelRegressor
        model = QvFuseKernelRegressor(name="m")
        print(json.dumps([model.name, "quorvel.models.fusekernel._impl" in sys.modules]))
    """)
    assert json.loads(out) == ["m", False]
