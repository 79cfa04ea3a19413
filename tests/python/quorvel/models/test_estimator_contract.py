"""The estimator contract, written once and run over every Qv* class of the
model catalogue (each family and wrapper kind, regressor and classifier):
not fitted, the fitted width, missing values at prediction, three labels,
decision values, the calibration argument, clones of a wrapped fitted model,
the process's global state, wrong-length weights and the default name; then
scikit-learn's own estimator checks over the families where they apply.

Every model is small (a few trees, epochs or units) and fitted once per
module on 120 rows of 5 columns; the tests share those fits."""
import copy
import os
import random
import warnings

import numpy as np
import pytest
import torch
from sklearn.base import clone, is_classifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils.estimator_checks import parametrize_with_checks
from sklearn.utils.validation import check_is_fitted

import quorvel.models as models

N_ROWS, N_FEATURES = 120, 5
TREES = dict(n_estimators=5, max_depth=2, n_jobs=1, random_state=0)
TINY_GAMI = dict(subnet_size_main_effect=(4,), subnet_size_interaction=(4, 4), max_epochs=(2, 2, 2), batch_size=64,
                 mlp_sample_size=50, mono_sample_size=20, warm_start=False, n_jobs=1, device="cpu")
TINY_FUSE = dict(gbdt_params=dict(TREES, learning_rate=0.3),
                 spectral_params=dict(d_phi=8, K=4, H=2, epochs=3, patience=2, m_nlml=64, verbose=False),
                 interpret_ref_size=40, interpret_n_grid=6)


def data(n=N_ROWS, p=N_FEATURES, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, p))
    signal = X[:, 0] + 0.8 * X[:, 1] * (X[:, 2] > 0)
    return X, signal + 0.2 * rng.normal(size=n), (signal > 0).astype(int)


def _booster(classifier):
    """A fitted XGBoost model the post-processing families are built on."""
    import xgboost
    X, y_reg, y_clf = data()
    if classifier:
        return xgboost.XGBClassifier(**TREES).fit(X, y_clf)
    return xgboost.XGBRegressor(**TREES).fit(X, y_reg)


def _directrs(classifier):
    X, y_reg, y_clf = data()
    cls = models.QvDirectRSClassifier if classifier else models.QvDirectRSRegressor
    return cls(_booster(classifier)).fit(X, y_clf if classifier else y_reg)


def _plain_functions(classifier):
    """Models of plain functions: a least-squares line (or logistic link) the
    fit function trains into a dictionary the prediction function reads."""
    state = {}

    def fit_function(X, y, sample_weight=None):
        A = np.c_[np.asarray(X, dtype=float), np.ones(len(X))]
        state["coef"] = np.linalg.lstsq(A, np.asarray(y, dtype=float), rcond=None)[0]

    def score(X):
        return np.c_[np.asarray(X, dtype=float), np.ones(len(X))] @ state["coef"]

    if classifier:
        def proba(X):
            p = np.clip(score(X), 0.01, 0.99)
            return np.c_[1 - p, p]

        return models.QvClassifier(proba, fit_function=fit_function)
    return models.QvRegressor(score, fit_function=fit_function)


# One unfitted, small instance per class: builder(classifier) -> estimator.
PAIRS = {
    ("QvElasticNet", "QvLogisticRegression"): lambda c: (models.QvLogisticRegression() if c
                                                         else models.QvElasticNet(alpha=0.01, random_state=0)),
    ("QvDecisionTreeRegressor", "QvDecisionTreeClassifier"): lambda c: (
        models.QvDecisionTreeClassifier if c else models.QvDecisionTreeRegressor)(max_depth=2, random_state=0),
    ("QvGradientBoostingRegressor", "QvGradientBoostingClassifier"): lambda c: (
        models.QvGradientBoostingClassifier if c else models.QvGradientBoostingRegressor)(
        n_estimators=5, max_depth=2, random_state=0),
    ("QvRandomForestRegressor", "QvRandomForestClassifier"): lambda c: (
        models.QvRandomForestClassifier if c else models.QvRandomForestRegressor)(**TREES),
    ("QvLGBMRegressor", "QvLGBMClassifier"): lambda c: (
        models.QvLGBMClassifier if c else models.QvLGBMRegressor)(**TREES, verbose=-1),
    ("QvCatBoostRegressor", "QvCatBoostClassifier"): lambda c: (
        models.QvCatBoostClassifier if c else models.QvCatBoostRegressor)(
        iterations=5, depth=2, verbose=0, thread_count=1, allow_writing_files=False, random_seed=0),
    ("QvXGBRegressor", "QvXGBClassifier"): lambda c: (models.QvXGBClassifier if c else models.QvXGBRegressor)(**TREES),
    ("QvReLUDNNRegressor", "QvReLUDNNClassifier"): lambda c: (
        models.QvReLUDNNClassifier if c else models.QvReLUDNNRegressor)(
        hidden_layer_sizes=(4,), max_epochs=2, batch_size=32, n_jobs=1, device="cpu"),
    ("QvGAMINetRegressor", "QvGAMINetClassifier"): lambda c: (
        models.QvGAMINetClassifier if c else models.QvGAMINetRegressor)(**TINY_GAMI),
    ("QvGLMTreeRegressor", "QvGLMTreeClassifier"): lambda c: (
        models.QvGLMTreeClassifier if c else models.QvGLMTreeRegressor)(max_depth=1, min_samples_leaf=30),
    ("QvGLMTreeBoostRegressor", "QvGLMTreeBoostClassifier"): lambda c: (
        models.QvGLMTreeBoostClassifier if c else models.QvGLMTreeBoostRegressor)(
        n_estimators=3, min_samples_leaf=30, verbose=False),
    ("QvNeuralTreeRegressor", "QvNeuralTreeClassifier"): lambda c: (
        models.QvNeuralTreeClassifier if c else models.QvNeuralTreeRegressor)(
        n_estimators=3, min_samples_leaf=30, device="cpu", nn_max_epochs=2, nn_batch_size=64, verbose=False),
    ("QvMoERegressor", "QvMoEClassifier"): lambda c: (models.QvMoEClassifier if c else models.QvMoERegressor)(
        n_clusters=2, ltc_baseline_n_estimators=5, ltc_n_estimators=5, ltc_max_depth=2, **TREES),
    ("QvDirectRSRegressor", "QvDirectRSClassifier"): lambda c: (
        models.QvDirectRSClassifier if c else models.QvDirectRSRegressor)(_booster(c)),
    ("QvDirectRSICLRegressor", "QvDirectRSICLClassifier"): lambda c: (
        models.QvDirectRSICLClassifier if c else models.QvDirectRSICLRegressor)(_directrs(c), k=10),
    ("QvGBDTKernelRegressor", "QvGBDTKernelClassifier"): lambda c: (
        models.QvGBDTKernelClassifier if c else models.QvGBDTKernelRegressor)(_booster(c), kernel_topk=25),
    ("QvFuseKernelRegressor", "QvFuseKernelClassifier"): lambda c: (
        models.QvFuseKernelClassifier if c else models.QvFuseKernelRegressor)(**TINY_FUSE),
    ("QvRegressor", "QvClassifier"): _plain_functions,
    ("QvSKLearnRegressor", "QvSKLearnClassifier"): lambda c: (
        models.QvSKLearnClassifier(LogisticRegression()) if c else models.QvSKLearnRegressor(LinearRegression())),
}
BUILDERS = {name: (lambda build, c: lambda: build(c))(build, c)
            for names, build in PAIRS.items() for c, name in enumerate(names)}

# The score-column wrappers are never trained: they read a column a data set
# holds for the exact rows of one of its splits, so no contract of fitting
# applies to them (their own tests cover them).
NEVER_TRAINED = {"QvScoredRegressor", "QvScoredClassifier"}
# Models of plain functions record no width: their functions own their input.
NO_WIDTH = {"QvRegressor", "QvClassifier"}
# Wrapped fitted models, kept by reference on clone: the parameter that holds one.
WRAPS_FITTED = {"QvDirectRSRegressor": "base_model", "QvDirectRSClassifier": "base_model",
                "QvGBDTKernelRegressor": "base_model", "QvGBDTKernelClassifier": "base_model",
                "QvDirectRSICLRegressor": "directrs_model", "QvDirectRSICLClassifier": "directrs_model"}
# Specified departure: the fused-kernel classifier's decision_function is the
# probability of classes_[1], not the model base's log-odds.
DECISION_IS_PROBABILITY = {"QvFuseKernelClassifier"}
# Their predictions apply no calibrator (calibrate_proba warns so).
NO_CALIBRATOR = {"QvGBDTKernelClassifier", "QvFuseKernelClassifier"}
# These families' fit refuses missing values; their predictions must too.
REFUSE_MISSING = {"QvDirectRSRegressor", "QvDirectRSClassifier", "QvFuseKernelRegressor", "QvFuseKernelClassifier"}


def test_every_catalogued_class_is_covered():
    catalogued = {name for name in models.__all__ if name.startswith("Qv")}
    assert catalogued == set(BUILDERS) | NEVER_TRAINED


ALL = sorted(BUILDERS)
CLASSIFIERS = sorted(names[1] for names in PAIRS)
# The library wrappers (the first seven pairs) and the scikit-learn wrapper
# hand weights to the library, which words its own refusal.
LIBRARY_WRAPPERS = {name for names in list(PAIRS)[:7] for name in names} | {"QvSKLearnRegressor",
                                                                             "QvSKLearnClassifier"}


def global_state():
    """What a fit must leave as it found it."""
    cudnn = torch.backends.cudnn
    return dict(random=random.getstate(), numpy=np.random.get_state()[1].tobytes(),
                torch=torch.get_rng_state().numpy().tobytes(), threads=torch.get_num_threads(),
                hash_seed=os.environ.get("PYTHONHASHSEED"), cudnn=(cudnn.deterministic, cudnn.benchmark))


class Fits:
    """Each class fitted once, first on 3 columns and then refitted on the 5
    (a refit must forget the first fit's width), with the global state taken
    around the refit."""

    def __init__(self):
        self.cache = {}

    def __call__(self, name):
        if name not in self.cache:
            X, y_reg, y_clf = data()
            model = BUILDERS[name]()
            y = y_clf if is_classifier(model) else y_reg
            if name not in WRAPS_FITTED:  # their wrapped model was fitted on all five columns
                model.fit(X[:, :3], y)
            before = global_state()
            model.fit(X, y)
            self.cache[name] = (model, X, y, before, global_state())
        return self.cache[name]


@pytest.fixture(scope="module")
def fits():
    saved = os.environ.pop("PYTHONHASHSEED", None)
    yield Fits()
    if saved is not None:
        os.environ["PYTHONHASHSEED"] = saved


def prediction_methods(model):
    return ["predict", "predict_proba", "decision_function"] if is_classifier(model) else ["predict"]


@pytest.mark.parametrize("name", ALL)
def test_not_fitted_is_one_error(name):
    model = BUILDERS[name]()
    with pytest.raises(NotFittedError):
        check_is_fitted(model)
    X = data()[0]
    for method in prediction_methods(model):
        with pytest.raises(NotFittedError):
            getattr(model, method)(X)


@pytest.mark.parametrize("name", ALL)
def test_fit_leaves_the_global_state(name, fits):
    model, X, y, before, after = fits(name)
    assert after == before


@pytest.mark.parametrize("name", sorted(set(ALL) - NO_WIDTH))
def test_other_widths_refused_before_any_work(name, fits):
    fitted, X, y, _, _ = fits(name)
    rng = np.random.RandomState(1)
    for model in (fitted, copy.deepcopy(fitted)):  # a copy (as a saved model) keeps the width
        assert model.n_features_in_ == N_FEATURES
        for width in (N_FEATURES + 1, N_FEATURES - 1):
            other = rng.normal(size=(4, width))
            for method in prediction_methods(model):
                message = rf"X has {width} features, but {name} is expecting {N_FEATURES} features as input"
                with pytest.raises(ValueError, match=message):
                    getattr(model, method)(other)


@pytest.mark.parametrize("name", sorted(set(ALL) - NO_WIDTH))
def test_missing_values_at_prediction_are_refused_or_answered(name, fits):
    model, X, y, _, _ = fits(name)
    rows = X[:4].copy()
    rows[1, 2] = np.nan
    method = "predict_proba" if is_classifier(model) else "predict"
    if name in REFUSE_MISSING:
        with pytest.raises(ValueError, match=r"X holds 1 missing or infinite value\(s\)"):
            getattr(model, method)(rows)
        return
    try:
        out = getattr(model, method)(rows)
    except ValueError:
        return  # refused: fine
    assert np.all(np.isfinite(np.asarray(out, dtype=float))), "a NaN feature gave a NaN prediction"


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_three_labels_refused(name):
    X, _, y = data()
    three = y + (X[:, 3] > 1).astype(int) * (1 - y) * 2  # labels 0, 1, 2
    # scikit-learn's wording for a binary-only classifier, which its check of the binary tag expects
    with pytest.raises(ValueError, match=r"3 distinct labels \[0, 1, 2\].*Only binary classification is supported"):
        BUILDERS[name]().fit(X, three)


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_decision_values_agree_with_probabilities(name, fits):
    model, X, y, _, _ = fits(name)
    p = model.predict_proba(X)[:, 1]
    d = np.asarray(model.decision_function(X))
    assert d.shape == (len(X),)
    if name in DECISION_IS_PROBABILITY:
        np.testing.assert_allclose(d, p)
        return
    clear = np.abs(p - 0.5) > 1e-6
    np.testing.assert_array_equal((d > 0)[clear], (p > 0.5)[clear])
    labels = np.asarray(model.classes_)[(p > 0.5).astype(int)]
    np.testing.assert_array_equal(np.asarray(model.predict(X))[clear], labels[clear])


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_calibration_argument(name, fits):
    fitted, X, y, _, _ = fits(name)
    model = copy.deepcopy(fitted)
    raw = model.predict_proba(X, calibration=False)
    np.testing.assert_allclose(model.predict_proba(X), raw)
    np.testing.assert_array_equal(model.predict(X, calibration=False), model.predict(X))
    np.testing.assert_allclose(model.decision_function(X, calibration=False), model.decision_function(X))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert model.calibrate_proba(X, y) is model
    unused = [w for w in caught if "do not apply it" in str(w.message)]
    if name in NO_CALIBRATOR:
        assert len(unused) == 1 and issubclass(unused[0].category, UserWarning)
        np.testing.assert_allclose(model.predict_proba(X), raw)
    else:
        assert unused == []
        assert not np.allclose(model.predict_proba(X), raw)
        np.testing.assert_allclose(model.predict_proba(X, calibration=False), raw)


@pytest.mark.parametrize("name", sorted(WRAPS_FITTED))
def test_clone_keeps_the_wrapped_fitted_model(name, fits):
    model, X, y, _, _ = fits(name)
    key = WRAPS_FITTED[name]
    copy_ = clone(model)
    assert getattr(copy_, key) is getattr(model, key)
    with pytest.raises(NotFittedError):
        copy_.predict(X)
    method = "predict_proba" if is_classifier(model) else "predict"
    np.testing.assert_allclose(getattr(copy_.fit(X, y), method)(X), getattr(model, method)(X))


@pytest.mark.parametrize("name", sorted(set(ALL) - NO_WIDTH - LIBRARY_WRAPPERS))
def test_wrong_length_weights_refused_with_both_lengths(name):
    X, y_reg, y_clf = data()
    model = BUILDERS[name]()
    y = y_clf if is_classifier(model) else y_reg
    with pytest.raises(ValueError, match=rf"sample_weight has {N_ROWS - 1} values for {N_ROWS} rows"):
        model.fit(X, y, sample_weight=np.ones(N_ROWS - 1))


@pytest.mark.parametrize("name", sorted(LIBRARY_WRAPPERS))
def test_wrong_length_weights_refused_by_the_wrapped_library(name):
    X, y_reg, y_clf = data()
    model = BUILDERS[name]()
    y = y_clf if is_classifier(model) else y_reg
    with pytest.raises(Exception) as raised:
        model.fit(X, y, sample_weight=np.ones(N_ROWS - 1))
    assert not isinstance(raised.value, (IndexError, KeyError))


@pytest.mark.parametrize("name", ALL)
def test_set_params_name_none_gives_the_constructors_default(name):
    model = BUILDERS[name]()
    default = model.name
    assert model.set_params(name="renamed").name == "renamed"
    assert model.set_params(name=None).name == default


def test_neural_tree_fits_a_clone_of_the_given_booster():
    X, y, _ = data()
    booster = models.QvGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=30, max_depth=1, verbose=False)
    model = models.QvNeuralTreeRegressor(estimator=booster, device="cpu", nn_max_epochs=1, verbose=False).fit(X, y)
    assert model.estimator is booster
    with pytest.raises(NotFittedError):
        check_is_fitted(booster)
    check_is_fitted(model.estimator_)


@pytest.mark.parametrize("cls, y_of", [
    (models.QvGAMINetRegressor, lambda y_reg, y_clf: y_reg),
    (models.QvGAMINetClassifier, lambda y_reg, y_clf: y_clf),
    (models.QvGAMINetClassifier, lambda y_reg, y_clf: np.zeros_like(y_clf)),  # one label
])
def test_gaminet_fits_few_rows_and_one_label_with_warm_starts(cls, y_of):
    X, y_reg, y_clf = data(n=30)
    model = cls(**dict(TINY_GAMI, warm_start=True)).fit(X, y_of(y_reg, y_clf))
    out = model.predict_proba(X) if is_classifier(model) else model.predict(X)
    assert np.all(np.isfinite(out))


# ---- scikit-learn's estimator checks ---------------------------------------------
#
# Run over the model families whose fit is fast at these settings (the library
# wrappers hand fitting to the library, whose own conventions the checks
# meet or not). Checks the specified design cannot pass are listed with the
# reason and skipped:
SPECIFIED_DESIGN = {
    # The model name is a constructor parameter whose None reads back as the
    # class name (ModelBase's name property): set_params(name=None) is not
    # given back by get_params.
    "check_set_params": "name=None reads back as the default name",
    # The classifiers are binary: a continuous target is refused
    # as a target of many labels, with that message rather than scikit-learn's
    # "Unknown label type".
    "check_classifiers_regression_target": "binary classifiers refuse many labels in their own words",
    # The same name property: the constructor's name=None reads back as the
    # class name, which the check takes for a parameter changed on init.
    "check_parameters_default_constructible": "name=None reads back as the default name",
}
# Checks these families fail by their nature, run as strict expected
# failures (a check that starts to pass is reported, so the entry goes):
SAMPLE_WEIGHTS_COUNT_AS_WEIGHT = ("a zero or integer weight is not the same as removing or repeating the row: "
                                  "min_samples_leaf and the candidate split positions count rows, not weight")
EXPECTED_FAILURES = {
    "QvGLMTreeRegressor": {"check_sample_weight_equivalence_on_dense_data": SAMPLE_WEIGHTS_COUNT_AS_WEIGHT},
    "QvGLMTreeClassifier": {"check_sample_weight_equivalence_on_dense_data": SAMPLE_WEIGHTS_COUNT_AS_WEIGHT},
    "QvGLMTreeBoostRegressor": {"check_sample_weight_equivalence_on_dense_data": SAMPLE_WEIGHTS_COUNT_AS_WEIGHT},
    "QvGLMTreeBoostClassifier": {"check_sample_weight_equivalence_on_dense_data": SAMPLE_WEIGHTS_COUNT_AS_WEIGHT},
}
CHECKED = [models.QvGLMTreeRegressor(max_depth=1, min_samples_leaf=5),
           models.QvGLMTreeClassifier(max_depth=1, min_samples_leaf=5),
           models.QvGLMTreeBoostRegressor(n_estimators=2, min_samples_leaf=5, verbose=False),
           models.QvGLMTreeBoostClassifier(n_estimators=2, min_samples_leaf=5, verbose=False)]


def expected_failures(estimator):
    return EXPECTED_FAILURES.get(type(estimator).__name__, {})


def strict_expected_failures(parametrize):
    """scikit-learn's parametrisation (its expected failures marked xfail,
    from 1.6 on) with every xfail mark made strict: scikit-learn 1.6 and 1.7
    leave strictness to pytest's default, which lets a check that passes
    again go unnoticed."""
    names, cases = parametrize.args[:2]

    def strict(mark):
        if mark.name != "xfail":
            return mark
        return pytest.mark.xfail(*mark.args, **dict(mark.kwargs, strict=True))

    cases = [pytest.param(*case.values, marks=[strict(m) for m in case.marks], id=case.id)
             if hasattr(case, "marks") else case for case in cases]
    return pytest.mark.parametrize(names, cases, **parametrize.kwargs)


@strict_expected_failures(parametrize_with_checks(CHECKED, expected_failed_checks=expected_failures))
def test_scikit_learn_estimator_checks(estimator, check):
    name = getattr(check, "func", check).__name__
    if name in SPECIFIED_DESIGN:
        pytest.skip(SPECIFIED_DESIGN[name])
    check(estimator)


def test_the_expected_failures_name_checks_that_are_run():
    """Every listed expected failure is a check scikit-learn runs on that
    estimator, marked strict: a stale name would hide nothing and fail
    nothing."""
    decorated = strict_expected_failures(parametrize_with_checks(CHECKED, expected_failed_checks=expected_failures))
    marked = {}
    for case in decorated.args[1]:
        for mark in getattr(case, "marks", ()):
            if mark.name == "xfail":
                estimator, check = case.values
                assert mark.kwargs["strict"] is True
                name = getattr(check, "func", check).__name__
                marked[(type(estimator).__name__, name)] = mark.kwargs["reason"]
    listed = {(cls, name): reason for cls, checks in EXPECTED_FAILURES.items() for name, reason in checks.items()}
    assert marked == listed


@pytest.mark.parametrize("name", ALL)
def test_the_tags_scikit_learn_reads(name):
    """scikit-learn reads __sklearn_tags__ (1.6 on): every classifier of the
    catalogue is tagged binary, each class keeps its kind."""
    from sklearn.utils import get_tags

    tags = get_tags(BUILDERS[name]())
    assert tags.target_tags.required
    if name not in CLASSIFIERS:
        assert tags.estimator_type == "regressor" and tags.classifier_tags is None
        return
    assert tags.estimator_type == "classifier"
    assert tags.classifier_tags.multi_class is False
    assert tags.classifier_tags.poor_score is (name == "QvGLMTreeClassifier")
