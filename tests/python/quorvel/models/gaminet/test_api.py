"""The public GAMI-Net estimators and their warm-start teachers."""

import warnings

import dill
import numpy as np
import pytest
import torch
from sklearn.base import ClassifierMixin, RegressorMixin, clone
from sklearn.exceptions import NotFittedError

import quorvel.models.wrappers.builtin.lightgbm as lightgbm_wrappers
from quorvel.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorvel.models.gaminet.api import QvGAMINetClassifier, QvGAMINetRegressor
from quorvel.models.gaminet.base import GAMINet

DEFAULTS = {
    "name": None,
    "feature_names": None,
    "feature_types": None,
    "interact_num": 10,
    "subnet_size_main_effect": (20,),
    "subnet_size_interaction": (20, 20),
    "activation_func": "ReLU",
    "max_epochs": (1000, 1000, 1000),
    "learning_rates": (0.001, 0.001, 0.0001),
    "early_stop_thres": ("auto", "auto", "auto"),
    "batch_size": 1000,
    "batch_size_inference": 10000,
    "max_iter_per_epoch": 100,
    "val_ratio": 0.2,
    "warm_start": True,
    "gam_sample_size": 5000,
    "mlp_sample_size": 1000,
    "heredity": True,
    "reg_clarity": 0.1,
    "loss_threshold": 0.01,
    "reg_mono": 0.1,
    "mono_increasing_list": (),
    "mono_decreasing_list": (),
    "mono_sample_size": 1000,
    "include_interaction_list": (),
    "boundary_clip": True,
    "normalize": True,
    "verbose": False,
    "n_jobs": 10,
    "device": None,
    "random_state": 0,
}

TINY = dict(
    subnet_size_main_effect=(4,),
    subnet_size_interaction=(4, 4),
    max_epochs=(2, 2, 2),
    batch_size=64,
    mlp_sample_size=50,
    mono_sample_size=20,
    warm_start=False,
    n_jobs=1,
    device="cpu",
)


def data(n=200, p=3, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-1, 1, size=(n, p))
    y = X[:, 0] + 0.8 * X[:, 1] * X[:, 2] + 0.05 * rng.normal(size=n)
    return X, y


@pytest.fixture(scope="module")
def fitted_pair():
    X, y = data()
    regressor = QvGAMINetRegressor(**TINY).fit(X, y)
    classifier = QvGAMINetClassifier(**TINY).fit(X, (y > 0).astype(int))
    return X, y, regressor, classifier


# ---- construction and the parameter protocol ----


@pytest.mark.parametrize("cls, mixin, base", [
    (QvGAMINetRegressor, RegressorMixin, ModelBaseRegressor),
    (QvGAMINetClassifier, ClassifierMixin, ModelBaseClassifier),
])
def test_defaults_bases_and_the_resolved_device(cls, mixin, base):
    assert cls.__bases__ == (mixin, GAMINet, base)
    params = cls().get_params()
    assert list(DEFAULTS) == list(cls.__init__.__signature__.parameters)[1:]
    assert set(params) == set(DEFAULTS)
    expected = {**DEFAULTS, "name": cls.__name__, "device": "cpu"}
    assert params == expected
    assert cls().name == cls.__name__ and cls(name="mine").name == "mine"


@pytest.mark.parametrize("mps, cuda, device", [(True, False, "mps"), (False, True, "cuda"), (False, False, "cpu")])
def test_device_follows_the_available_backends(monkeypatch, mps, cuda, device):
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    assert QvGAMINetRegressor().get_params()["device"] == device
    assert QvGAMINetClassifier(device="cuda:1").device == "cuda:1"


def test_losses_are_new_per_estimator_and_reduce_nothing():
    first, second = QvGAMINetRegressor(), QvGAMINetRegressor()
    assert isinstance(first.loss_fn, torch.nn.MSELoss) and first.loss_fn.reduction == "none"
    assert first.loss_fn is not second.loss_fn
    loss = QvGAMINetClassifier().loss_fn
    assert isinstance(loss, torch.nn.BCEWithLogitsLoss) and loss.reduction == "none"
    assert "loss_fn" not in QvGAMINetClassifier().get_params()


def test_tags():
    """The tags scikit-learn reads (1.6 on): a regressor, and a binary classifier."""
    from sklearn.utils import get_tags

    regressor, classifier = get_tags(QvGAMINetRegressor()), get_tags(QvGAMINetClassifier())
    assert regressor.estimator_type == "regressor" and regressor.classifier_tags is None
    assert classifier.estimator_type == "classifier" and classifier.classifier_tags.multi_class is False


def test_the_very_objects_passed_are_kept_and_clone_rebuilds_them(fitted_pair):
    names = ["a", "b", "c"]
    model = QvGAMINetRegressor(feature_names=names, name="m", **TINY)
    assert model.feature_names is names
    copy_ = clone(model)
    assert copy_.get_params() == model.get_params() and copy_.name == "m"
    _, _, regressor, _ = fitted_pair
    unfitted = clone(regressor)
    assert not hasattr(unfitted, "net_") and unfitted.get_params() == regressor.get_params()


def test_clone_and_refit_predict_the_same(fitted_pair):
    X, y, regressor, classifier = fitted_pair
    np.testing.assert_array_equal(clone(regressor).fit(X, y).predict(X), regressor.predict(X))
    labels = (y > 0).astype(int)
    np.testing.assert_array_equal(clone(classifier).fit(X, labels).predict_proba(X), classifier.predict_proba(X))


def test_set_params_reaches_the_next_fit():
    X, y = data()
    model = QvGAMINetRegressor(**TINY).fit(X, y)
    assert model.set_params(interact_num=0, reg_mono=0.5) is model
    model.fit(X, y)
    assert model.get_params()["reg_mono"] == 0.5 and model.interaction_list_ == []


def test_dill_round_trip_predicts_the_same(fitted_pair):
    X, _, regressor, classifier = fitted_pair
    for model, predict in ((regressor, "predict"), (classifier, "predict_proba")):
        copy_ = dill.loads(dill.dumps(model))
        assert type(copy_) is type(model)
        np.testing.assert_array_equal(getattr(copy_, predict)(X), getattr(model, predict)(X))


# ---- fitting and prediction ----


def test_fitted_outputs_are_flat_and_probabilities_follow_the_logits(fitted_pair):
    X, _, regressor, classifier = fitted_pair
    for values in (regressor._predict(X), regressor._predict(X[:1]), classifier._decision_function(X[:1])):
        assert values.ndim == 1 and values.dtype == np.float32
    logits = classifier._decision_function(X)
    np.testing.assert_allclose(classifier._predict_proba(X)[:, 1], 1 / (1 + np.exp(-logits)), rtol=1e-5)
    assert list(classifier.classes_) == [0, 1]
    np.testing.assert_array_equal(classifier.predict(X), (logits > 0).astype(int))


def test_probabilities_at_zero_and_far_out_without_warnings(monkeypatch):
    model = QvGAMINetClassifier()
    logits = np.array([0.0, 1000.0, -1000.0, 2.0, 3.0], dtype=np.float32)
    monkeypatch.setattr(model, "_decision_function", lambda X: logits)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        proba = model._predict_proba(None)
    np.testing.assert_array_equal(proba[:3], [[0.5, 0.5], [0.0, 1.0], [1.0, 0.0]])
    np.testing.assert_allclose(proba.sum(axis=1), 1, rtol=1e-6)
    assert proba[3, 1] < proba[4, 1]


def test_prediction_checks_the_fit_first_and_the_width_after(fitted_pair):
    X, _, regressor, _ = fitted_pair
    with pytest.raises(NotFittedError):  # before any look at the rows
        QvGAMINetRegressor().predict(np.array([[np.nan, 1.0, 2.0]]))
    for unfitted in (QvGAMINetClassifier()._decision_function, QvGAMINetClassifier().predict_proba):
        with pytest.raises(NotFittedError):
            unfitted(X)
    with pytest.raises(ValueError) as caught:
        regressor.predict(np.hstack([X, X[:, :1]]))
    assert str(caught.value).startswith(
        "The number of features in predict is\n                     different from the number of features in fit: "
        "X has 4 features, but QvGAMINetRegressor is expecting 3 features as input.")


def test_a_classifier_refuses_more_than_two_labels_and_keeps_its_fit(fitted_pair):
    X, y, _, classifier = fitted_pair
    model = clone(classifier).fit(X, (y > 0).astype(int))
    before = model.predict_proba(X)
    with pytest.raises(ValueError, match=r"holds 3 distinct labels \[0, 1, 2\]"):
        model.fit(X, np.arange(len(X)) % 3)
    np.testing.assert_array_equal(model.predict_proba(X), before)


def test_the_catalogue_binds_the_estimators():
    import quorvel.models as models

    assert models.QvGAMINetRegressor is QvGAMINetRegressor and models.QvGAMINetClassifier is QvGAMINetClassifier
    assert {"QvGAMINetRegressor", "QvGAMINetClassifier"} <= set(models.__all__)


def test_a_warm_started_fit_uses_both_teachers(monkeypatch):
    X, y = data()
    calls = []
    for hook in ("_build_teacher_main_effect", "_build_teacher_interaction"):
        real = getattr(QvGAMINetRegressor, hook)
        monkeypatch.setattr(QvGAMINetRegressor, hook,
                            lambda self, real=real, hook=hook: calls.append(hook) or real(self))
    settings = {**TINY, "warm_start": True, "include_interaction_list": [("X2", "X1")], "interact_num": 1}
    model = QvGAMINetRegressor(**settings).fit(X, y)
    assert calls == ["_build_teacher_main_effect", "_build_teacher_interaction"]
    assert np.isfinite(model.predict(X)).all() and tuple(model.interaction_list_[0]) == (1, 2)


# ---- the warm-start teachers ----


class RecordingSurrogate:
    """Wraps the real linear-leaf regressor and records what it was fitted on."""

    fits = []

    def __init__(self, **settings):
        self.settings = settings
        self.model = REAL_SURROGATE(**settings)

    def fit(self, X, y, sample_weight=None):
        type(self).fits.append(dict(X=np.array(X), y=np.array(y), w=np.array(sample_weight), settings=self.settings))
        self.model.fit(X, y, sample_weight=sample_weight)
        return self

    def extract_model_info(self, X, feature_names, feature_types):
        self.model.extract_model_info(X=X, feature_names=feature_names, feature_types=feature_types)
        self.quorvel_effects_ = self.model.quorvel_effects_
        self.quorvel_intercept_ = self.model.quorvel_intercept_
        self.predict_effect = self.model.predict_effect


REAL_SURROGATE = lightgbm_wrappers.QvLGBMRegressor


@pytest.fixture
def surrogates(monkeypatch):
    RecordingSurrogate.fits = []
    monkeypatch.setattr(lightgbm_wrappers, "QvLGBMRegressor", RecordingSurrogate)
    return RecordingSurrogate.fits


def prepared(cls, X, y, **settings):
    model = cls(**{**TINY, **settings})
    model._init_fit(X, y, stratified=issubclass(cls, ClassifierMixin))
    return model


def training_part(model):
    x, y, w = (t.numpy() for t in model.training_generator_.tensors)
    return x, y.ravel(), w.ravel()


def scaled(model, x):
    return (x - model.mu_list_.numpy()) / model.std_list_.numpy()


def test_a_teacher_fits_every_training_row_in_order_when_the_budget_covers_them(surrogates):
    X, y = data()
    model = prepared(QvGAMINetRegressor, X, y, gam_sample_size=160)
    x, target, w = training_part(model)
    functions, intercept = model._build_teacher_main_effect()
    fit = surrogates[0]
    np.testing.assert_array_equal(fit["X"], scaled(model, x))
    np.testing.assert_array_equal(fit["y"], target)
    np.testing.assert_array_equal(fit["w"], w)
    assert fit["settings"] == {"linear_trees": True, "max_depth": 1, "verbose": -1, "n_jobs": 1}
    assert len(functions) == 3 and isinstance(intercept, float)


def test_a_smaller_budget_takes_exactly_that_many_rows_fixed_by_the_seed(surrogates):
    X, y = data()
    for seed in (0, 0, 1):
        prepared(QvGAMINetRegressor, X, y, gam_sample_size=50, random_state=seed)._build_teacher_main_effect()
    first, again, other = (fit["X"] for fit in surrogates)
    assert first.shape == (50, 3)
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, other)


def test_the_classifier_teacher_stratifies_and_reads_labels_as_plus_minus_two(surrogates):
    X, y = data(n=400)
    labels = (X[:, 0] > 0.5).astype(int)
    model = prepared(QvGAMINetClassifier, X, labels, gam_sample_size=100)
    share = training_part(model)[1].mean()
    model._build_teacher_main_effect()
    target = surrogates[0]["y"]
    assert set(np.unique(target)) == {-2.0, 2.0}
    assert abs((target > 0).sum() - 100 * share) <= 1


def test_interaction_teachers_fit_what_the_main_effects_leave(surrogates):
    X, y = data()
    regressor = prepared(QvGAMINetRegressor, X, y)
    classifier = prepared(QvGAMINetClassifier, X, (y > 0).astype(int))
    for model in (regressor, classifier):
        model.interaction_list_ = [(1, 2)]
        model._build_teacher_interaction()
    (reg_fit, cls_fit) = surrogates
    x, target, _ = training_part(regressor)
    raw = regressor.get_raw_output(x, interaction=False).numpy().ravel()
    np.testing.assert_allclose(reg_fit["y"], target - raw, rtol=1e-6)
    assert reg_fit["settings"]["max_depth"] == 2
    x, labels, _ = training_part(classifier)
    raw = classifier.get_raw_output(x, interaction=False).numpy().ravel()
    np.testing.assert_allclose(cls_fit["y"], labels - 1 / (1 + np.exp(-raw)), rtol=1e-5, atol=1e-6)
    assert np.abs(cls_fit["y"]).max() <= 1


def test_effect_functions_follow_the_surrogate_and_give_zeros_where_it_holds_nothing():
    X, _ = data()
    X[:, 2] = 0.5  # no tree can split a constant column
    y = X[:, 0] + 2 * X[:, 0] * X[:, 1]
    model = prepared(QvGAMINetRegressor, X, y, feature_names=["a", "b", "c"])
    functions, _ = model._build_teacher_main_effect()
    grid = np.random.RandomState(1).normal(size=(7, 3))
    assert len(functions) == 3
    np.testing.assert_array_equal(functions[2](grid), np.zeros(7))
    assert np.abs(functions[0](grid)).max() > 0

    model.interaction_list_ = [(0, 1), (1, 0), (0, 2)]
    functions, _ = model._build_teacher_interaction()
    assert len(functions) == 3
    assert np.abs(functions[0](grid)).max() > 0
    # "b & a" is not a key of the surrogate's pairs, and "a & c" never split.
    for function in functions[1:]:
        np.testing.assert_array_equal(function(grid), np.zeros(7))
    model.interaction_list_ = []
    assert model._build_teacher_interaction()[0] == []
