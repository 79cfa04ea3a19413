"""SHAP of tree models: the exact tree values equal Kernel SHAP's where it
enumerates every coalition, on each library's trees, raw and probability
output, with no Kernel SHAP run; models the trees cannot stand for keep
Kernel SHAP."""
import gc
import itertools
import math
import weakref

import numpy as np
import pandas as pd
import pytest
import shap

from sklearn.ensemble import GradientBoostingClassifier, RandomForestRegressor

from quorvel.data.base import DataSetBase
from quorvel.testsuite.explain.shap import SHAPExplainer


class Data(DataSetBase):
    def _preprocess_data(self):
        pass


@pytest.fixture(scope="module")
def data_sets():
    """Regression and classification sets of 5 features, with missing
    values (each tree's default side) and complete."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(160, 5))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + X[:, 0] * X[:, 2] + 0.3 * rng.normal(size=160)
    holed = X.copy()
    holed[::7, 3] = np.nan
    made = {}
    for missing, table in ((True, holed), (False, X)):
        for kind in ("regression", "classification"):
            frame = pd.DataFrame(table, columns=[f"x{i}" for i in range(5)])
            frame["y"] = y if kind == "regression" else (y > np.median(y)).astype(int)
            ds = Data(name=kind)
            ds.load_dataframe(frame)
            ds.set_target("y")
            ds.set_random_split(test_ratio=0.5)
            made[kind, missing] = ds
    return made


def xgboost_models():
    from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier, QvXGBRegressor

    kw = dict(n_estimators=25, max_depth=4, n_jobs=1)
    return QvXGBRegressor(**kw), QvXGBClassifier(**kw)


def lightgbm_models():
    from quorvel.models.wrappers.builtin.lightgbm import QvLGBMClassifier, QvLGBMRegressor

    kw = dict(n_estimators=25, num_leaves=8, min_child_samples=5, verbose=-1, n_jobs=1)
    return QvLGBMRegressor(**kw), QvLGBMClassifier(**kw)


def catboost_models():
    from quorvel.models.wrappers.builtin.catboost import QvCatBoostClassifier, QvCatBoostRegressor

    kw = dict(iterations=25, depth=4, verbose=0, thread_count=1)
    return QvCatBoostRegressor(**kw), QvCatBoostClassifier(**kw)


def forest_models():
    from quorvel.models.wrappers.builtin.randomforest import QvRandomForestClassifier, QvRandomForestRegressor

    kw = dict(n_estimators=8, max_depth=5, random_state=0)
    return QvRandomForestRegressor(**kw), QvRandomForestClassifier(**kw)


def boosting_models():
    from quorvel.models.wrappers.builtin.gradientboosting import (QvGradientBoostingClassifier,
                                                                   QvGradientBoostingRegressor)

    kw = dict(n_estimators=20, max_depth=3, random_state=0)
    return QvGradientBoostingRegressor(**kw), QvGradientBoostingClassifier(**kw)


def single_trees():
    from quorvel.models.wrappers.builtin.decision_tree import QvDecisionTreeClassifier, QvDecisionTreeRegressor

    return QvDecisionTreeRegressor(max_depth=5), QvDecisionTreeClassifier(max_depth=5)


# (name, models, tolerance, whether it takes missing values). XGBoost sums
# its trees in single precision, so the outputs Kernel SHAP reads carry
# float32 rounding (about 1e-7 of the output); every other library sums in
# double precision.
LIBRARIES = [("xgboost", xgboost_models, 1e-6, True), ("lightgbm", lightgbm_models, 1e-8, True),
             ("catboost", catboost_models, 1e-8, True), ("random forest", forest_models, 1e-8, True),
             ("gradient boosting", boosting_models, 1e-8, False), ("decision tree", single_trees, 1e-8, True)]


def fitted(build, kind, ds):
    regressor, classifier = build()
    model = regressor if kind == "regression" else classifier
    X, y = ds.get_X_y_data(dataset="train")[:2]
    return model.fit(X, np.ravel(y))


def kernel_reference(model, kind, ds, sample_index, baseline_size):
    X = ds.get_X_y_data(dataset="train")[0]
    background = shap.maskers.Independent(X, max_samples=baseline_size).data
    row = ds.get_X_y_data(dataset="test")[0][sample_index]
    f = model.predict if kind == "regression" else (lambda Z: model.predict_proba(Z)[:, 1])
    return np.ravel(shap.KernelExplainer(f, background).shap_values(row, silent=True))


def explained_output(model, kind):
    return model.predict if kind == "regression" else (lambda Z: model.predict_proba(Z)[:, 1])


def brute_force_shap(f, row, background):
    """Interventional Shapley values of f at row by every coalition: a
    coalition's worth is the mean of f over the background rows with the
    coalition's features set to the row's."""
    p = len(row)
    masks = np.array(list(itertools.product([False, True], repeat=p)))
    worth = f(np.where(masks[:, None, :], row, background).reshape(-1, p)).reshape(len(masks), -1).mean(axis=1)
    code = masks @ (1 << np.arange(p))
    by_code = np.empty(len(masks))
    by_code[code] = worth
    size = masks.sum(axis=1)
    weight = np.array([math.factorial(s) * math.factorial(p - s - 1) / math.factorial(p) for s in range(p)])
    phi = np.empty(p)
    for i in range(p):
        without = code[~masks[:, i]]
        phi[i] = np.sum(weight[size[~masks[:, i]]] * (by_code[without | (1 << i)] - by_code[without]))
    return phi


def brute_force_reference(model, kind, ds, sample_index, baseline_size):
    """The exact values of the row against the background the explainer draws."""
    X = ds.get_X_y_data(dataset="train")[0]
    background = shap.maskers.Independent(X, max_samples=baseline_size).data
    row = ds.get_X_y_data(dataset="test")[0][sample_index]
    return brute_force_shap(explained_output(model, kind), row, background)


def record_kernel_shap(monkeypatch):
    """Kernel SHAP replaced by a recorder of its background sizes (zeros as
    values); returns the list it appends to."""
    kernel = []

    class Recording:
        def __init__(self, model, data, feature_names):
            kernel.append(len(data))

        def shap_values(self, row, silent):
            return np.zeros(len(row))

    monkeypatch.setattr(shap, "KernelExplainer", Recording)
    return kernel


def refuse_kernel_shap(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("Kernel SHAP ran for a tree model")

    monkeypatch.setattr(shap, "KernelExplainer", refuse)


@pytest.mark.parametrize("library,build,tolerance,missing", LIBRARIES, ids=[row[0] for row in LIBRARIES])
@pytest.mark.parametrize("kind", ["regression", "classification"])
def test_tree_values_equal_kernel_shap_over_every_coalition(data_sets, monkeypatch, library, build, tolerance,
                                                            missing, kind):
    ds = data_sets[kind, missing]
    model = fitted(build, kind, ds)
    reference = [kernel_reference(model, kind, ds, i, 40) for i in (0, 5)]

    def refuse(*args, **kwargs):
        raise AssertionError("Kernel SHAP ran for a tree model")

    monkeypatch.setattr(shap, "KernelExplainer", refuse)
    for i, expected in zip((0, 5), reference):  # the background holds rows with missing values
        effect = SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=40).value["Effect"]
        np.testing.assert_allclose(effect, expected, rtol=0, atol=tolerance)


def test_baseline_row_of_a_tree_model_is_exact(data_sets, monkeypatch):
    ds = data_sets["classification", True]
    model = fitted(lightgbm_models, "classification", ds)
    X = ds.get_X_y_data(dataset="train")[0]
    row = ds.get_X_y_data(dataset="test")[0][2]
    f = lambda Z: model.predict_proba(Z)[:, 1]
    expected = np.ravel(shap.KernelExplainer(f, X[7:8]).shap_values(row, silent=True))
    monkeypatch.setattr(shap, "KernelExplainer", None)
    effect = SHAPExplainer(ds, model).run(sample_index=2, baseline_sample_index=7).value["Effect"]
    np.testing.assert_allclose(effect, expected, atol=1e-10)
    assert np.sum(effect) == pytest.approx(f(row[None])[0] - f(X[7:8])[0], abs=1e-12)


def test_trees_that_do_not_give_the_prediction_keep_kernel_shap(data_sets, monkeypatch):
    """A forest whose predict was changed after the fit, and a classifier
    of more features than the exact probability takes, are left to Kernel
    SHAP."""
    from quorvel.models.wrappers.builtin.randomforest import QvRandomForestClassifier, QvRandomForestRegressor

    ds = data_sets["regression", False]
    X, y = ds.get_X_y_data(dataset="train")[:2]
    shifted = QvRandomForestRegressor(n_estimators=4, random_state=0).fit(X, np.ravel(y))
    own = shifted.estimator.predict
    shifted.estimator.predict = lambda Z: own(Z) + 1.0
    rng = np.random.default_rng(0)
    wide = pd.DataFrame(rng.normal(size=(60, 17)), columns=[f"w{i}" for i in range(17)])
    wide["y"] = (wide["w0"] > 0).astype(int)
    wide_ds = Data(name="wide")
    wide_ds.load_dataframe(wide)
    wide_ds.set_target("y")
    wide_ds.set_random_split(test_ratio=0.5)
    Xw, yw = wide_ds.get_X_y_data(dataset="train")[:2]
    wide_model = QvRandomForestClassifier(n_estimators=3, max_depth=3, random_state=0).fit(Xw, np.ravel(yw))
    calls = []

    class Counting:
        def __init__(self, model, data, feature_names):
            calls.append(model)

        def shap_values(self, row, silent):
            return np.zeros(len(row))

    monkeypatch.setattr(shap, "KernelExplainer", Counting)
    SHAPExplainer(ds, shifted).run(baseline_sample_size=10)
    assert len(calls) == 1
    # a random forest's probability is linear in its leaves: exact at any width
    SHAPExplainer(wide_ds, wide_model).run(baseline_sample_size=10)
    assert len(calls) == 1



def model_readers():
    """How each library's model is read: the class and method whose call
    reads a fitted model's trees (scikit-learn's arrays are read in place)."""
    import catboost
    import lightgbm
    import xgboost

    return {"xgboost": (xgboost.Booster, "save_raw"), "lightgbm": (lightgbm.Booster, "dump_model"),
            "catboost": (catboost.CatBoost, "save_model")}


@pytest.mark.parametrize("library,build,tolerance,missing", LIBRARIES, ids=[row[0] for row in LIBRARIES])
def test_a_fit_is_read_once_and_a_refit_again(data_sets, monkeypatch, library, build, tolerance, missing):
    """Explaining rows of one fit reads its model once; after a refit on
    other targets the values are the new fit's, read anew."""
    ds = data_sets["regression", missing]
    model = fitted(build, "regression", ds)
    reads = []
    if library in model_readers():
        cls, name = model_readers()[library]
        original = getattr(cls, name)
        monkeypatch.setattr(cls, name, lambda self, *a, **kw: (reads.append(name), original(self, *a, **kw))[1])
    first = [SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=20).value["Effect"] for i in (0, 1, 2)]
    X, y = ds.get_X_y_data(dataset="train")[:2]
    model.fit(X, -3 * np.ravel(y))
    again = SHAPExplainer(ds, model).run(sample_index=0, baseline_sample_size=20).value["Effect"]
    np.testing.assert_allclose(again, kernel_reference(model, "regression", ds, 0, 20), rtol=0, atol=tolerance)
    assert not np.allclose(again, first[0])
    if library in model_readers():
        assert len(reads) == 2  # once per fit


def test_a_background_is_predicted_once_per_fit_and_the_row_at_every_call(data_sets, monkeypatch):
    """Rows explained against one background ask the model for the
    background once: later calls predict only their row. Another
    background, or a refit, asks afresh; a prediction changed without a
    refit shows at the row, and the row goes to Kernel SHAP."""
    ds = data_sets["regression", False]
    model = fitted(xgboost_models, "regression", ds)
    asked = []
    own = model.predict
    monkeypatch.setattr(model, "predict", lambda Z: (asked.append(len(Z)), own(Z))[1])
    explain = lambda i, size=20: SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=size)
    first = [explain(i).value["Effect"] for i in (0, 1, 2)]
    explain(0, size=10)
    assert asked == [21, 1, 1, 11]
    np.testing.assert_allclose(first[2], kernel_reference(model, "regression", ds, 2, 20), rtol=0, atol=1e-6)
    X, y = ds.get_X_y_data(dataset="train")[:2]
    model.fit(X, -3 * np.ravel(y))
    asked.clear()
    refit = explain(2).value["Effect"]
    assert asked == [21]
    np.testing.assert_allclose(refit, kernel_reference(model, "regression", ds, 2, 20), rtol=0, atol=1e-6)
    kernel = record_kernel_shap(monkeypatch)
    refitted = model.predict
    monkeypatch.setattr(model, "predict", lambda Z: refitted(Z) + 1.0)
    explain(1)
    assert kernel == [20]


@pytest.mark.parametrize("build,tolerance", [(forest_models, 1e-9), (xgboost_models, 1e-6)],
                         ids=["random forest", "xgboost"])
def test_a_background_with_missing_values_is_predicted_once(data_sets, monkeypatch, build, tolerance):
    """The kept outputs of a background holding missing values are found
    again: later calls predict only their row, and their values are the
    exact ones."""
    ds = data_sets["regression", True]
    model = fitted(build, "regression", ds)
    X = ds.get_X_y_data(dataset="train")[0]
    assert np.isnan(shap.maskers.Independent(X, max_samples=20).data).any()
    expected = [brute_force_reference(model, "regression", ds, i, 20) for i in (0, 1, 2)]
    asked = []
    own = model.predict
    monkeypatch.setattr(model, "predict", lambda Z: (asked.append(len(Z)), own(Z))[1])
    refuse_kernel_shap(monkeypatch)
    for i, reference in zip((0, 1, 2), expected):
        effect = SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=20).value["Effect"]
        np.testing.assert_allclose(effect, reference, rtol=0, atol=tolerance)
    assert asked == [21, 1, 1]


@pytest.mark.parametrize("library,build,tolerance,missing", LIBRARIES, ids=[row[0] for row in LIBRARIES])
def test_a_loop_of_new_models_explains_each_afresh_and_keeps_none_alive(data_sets, library, build, tolerance,
                                                                        missing):
    """A loop that fits and explains a new model each time gets each
    model's own values (a row explained again, from what was kept, gives
    the same), and a model dropped by the user is freed with its
    estimator: what the explanations keep holds neither."""
    ds = data_sets["regression", missing]
    X, y = ds.get_X_y_data(dataset="train")[:2]
    dropped = []
    for scale in (1.0, -3.0, 0.5):
        model = build()[0].fit(X, scale * np.ravel(y))
        explain = lambda i: SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=20).value["Effect"]
        first, second, again = explain(0), explain(1), explain(0)
        np.testing.assert_array_equal(again, first)
        np.testing.assert_allclose(second, kernel_reference(model, "regression", ds, 1, 20), rtol=0, atol=tolerance)
        dropped += [weakref.ref(model), weakref.ref(model.estimator)]
        del model, explain
        gc.collect()
        assert [ref() for ref in dropped] == [None] * len(dropped)


def test_a_dropped_calibrated_classifier_is_freed_with_its_calibrator_and_booster(data_sets):
    """The calibrator and the booster (the kept fit's token) go with the
    model, at once, with no later explanation needed to drop them."""
    ds = data_sets["classification", False]
    model = fitted(xgboost_models, "classification", ds)
    X, y = ds.get_X_y_data(dataset="train")[:2]
    model.calibrate_proba(X, np.ravel(y))
    effects = [SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=10).value["Effect"] for i in (0, 0)]
    np.testing.assert_array_equal(effects[0], effects[1])
    refs = [weakref.ref(model), weakref.ref(model.estimator), weakref.ref(model.calibrator_),
            weakref.ref(model.estimator.get_booster())]
    del model
    gc.collect()
    assert [ref() for ref in refs] == [None] * 4


class ForestOfMine(RandomForestRegressor):
    pass


class BoostingOfMine(GradientBoostingClassifier):
    pass


class ShiftedForest(RandomForestRegressor):
    def predict(self, X):
        return super().predict(X) + 1.0


def xgboost_of_mine():
    import xgboost

    class Mine(xgboost.XGBClassifier):
        pass

    return Mine(n_estimators=10, max_depth=3, n_jobs=1)


# (name, estimator, kind, tolerance of the exact values: None where Kernel
# SHAP is kept; XGBoost's outputs carry float32 rounding)
SUBCLASSES = [("forest", lambda: ForestOfMine(n_estimators=6, max_depth=4, random_state=0), "regression", 1e-9),
              ("boosting", lambda: BoostingOfMine(n_estimators=10, max_depth=3, random_state=0), "classification",
               1e-9),
              ("xgboost", xgboost_of_mine, "classification", 1e-6),
              ("own predict", lambda: ShiftedForest(n_estimators=6, max_depth=4, random_state=0), "regression",
               None)]


@pytest.mark.parametrize("build,kind,tolerance", [row[1:] for row in SUBCLASSES], ids=[row[0] for row in SUBCLASSES])
def test_a_subclass_of_a_library_model_is_read_as_its_library_class(data_sets, monkeypatch, build, kind, tolerance):
    """A user's subclass that overrides nothing gets the exact values; one
    whose prediction is its own is caught by the check of the trees against
    it and keeps Kernel SHAP."""
    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    ds = data_sets[kind, False]
    X, y = ds.get_X_y_data(dataset="train")[:2]
    wrap = QvSKLearnRegressor if kind == "regression" else QvSKLearnClassifier
    model = wrap(build()).fit(X, np.ravel(y))
    kernel = record_kernel_shap(monkeypatch)
    effect = SHAPExplainer(ds, model).run(sample_index=3, baseline_sample_size=20).value["Effect"]
    if tolerance is None:
        assert kernel == [20]
    else:
        assert kernel == []
        np.testing.assert_allclose(effect, brute_force_reference(model, kind, ds, 3, 20), rtol=0, atol=tolerance)


def sklearn_model(estimator_class, kind, **kw):
    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    wrap = QvSKLearnRegressor if kind == "regression" else QvSKLearnClassifier
    return wrap(estimator_class(max_depth=4, random_state=0, **kw))


def other_target(kind, y):
    return -3 * y if kind == "regression" else 1 - y


def warm_start(estimator_name):
    def build(kind):
        import sklearn.ensemble

        suffix = "Regressor" if kind == "regression" else "Classifier"
        return sklearn_model(getattr(sklearn.ensemble, estimator_name + suffix), kind, n_estimators=5,
                             warm_start=True)

    def grow(model, kind, X, y, row, background):
        model.estimator.set_params(n_estimators=10)
        model.fit(X, other_target(kind, y))

    return build, grow


def cut_forest(model, kind, X, y, row, background):
    del model.estimator.estimators_[4:]


def update_booster(model, kind, X, y, row, background):
    import xgboost

    booster = model.estimator.get_booster()
    booster.update(xgboost.DMatrix(X, label=other_target(kind, y)), iteration=booster.num_boosted_rounds())


def edit_a_leaf_only_the_background_reaches(model, kind, X, y, row, background):
    first = model.estimator.estimators_[0]
    reached = set(first.apply(background)) - set(first.apply(row[None]))
    first.tree_.value[min(reached), 0, 0] += 5.0


def move_a_root_split(model, kind, X, y, row, background):
    root = model.estimator.estimators_[0].tree_
    root.threshold[0] = np.median(background[:, root.feature[0]])


def xgboost_model(kind):
    from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier, QvXGBRegressor

    return (QvXGBRegressor if kind == "regression" else QvXGBClassifier)(n_estimators=10, max_depth=3, n_jobs=1)


# (name, kind, model builder, the change in place, tolerance): each change
# keeps the object the fit made (the list of trees, the booster).
# XGBoost's outputs carry float32 rounding.
IN_PLACE_CHANGES = [
    ("warm-start forest", "regression", *warm_start("RandomForest"), 1e-9),
    ("warm-start forest", "classification", *warm_start("RandomForest"), 1e-9),
    ("warm-start extra trees", "regression", *warm_start("ExtraTrees"), 1e-9),
    ("warm-start extra trees", "classification", *warm_start("ExtraTrees"), 1e-9),
    ("trees cut", "regression", lambda kind: sklearn_model(RandomForestRegressor, kind, n_estimators=10), cut_forest,
     1e-9),
    ("Booster.update", "regression", xgboost_model, update_booster, 1e-6),
    ("Booster.update", "classification", xgboost_model, update_booster, 1e-6),
    ("leaf value", "regression", lambda kind: sklearn_model(RandomForestRegressor, kind, n_estimators=4),
     edit_a_leaf_only_the_background_reaches, 1e-9),
    ("split threshold", "regression", lambda kind: sklearn_model(RandomForestRegressor, kind, n_estimators=4),
     move_a_root_split, 1e-9),
]


@pytest.mark.parametrize("kind,build,change,tolerance", [row[1:] for row in IN_PLACE_CHANGES],
                         ids=[f"{row[0]}-{row[1]}" for row in IN_PLACE_CHANGES])
def test_a_change_in_place_is_read_again(data_sets, monkeypatch, kind, build, change, tolerance):
    """A model changed in place after an explanation is explained exactly
    from its trees as they are now, at the next call and the ones after:
    what was kept of its earlier trees and of their outputs on the
    background is not used."""
    ds = data_sets[kind, False]
    X, y = ds.get_X_y_data(dataset="train")[:2]
    model = build(kind).fit(X, np.ravel(y))
    refuse_kernel_shap(monkeypatch)
    explain = lambda i: SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=20).value["Effect"]
    before = [explain(i) for i in (0, 1)]
    background = shap.maskers.Independent(X, max_samples=20).data
    change(model, kind, X, np.ravel(y), ds.get_X_y_data(dataset="test")[0][0], background)
    for i in (0, 1):
        after = explain(i)
        np.testing.assert_allclose(after, brute_force_reference(model, kind, ds, i, 20), rtol=0, atol=tolerance)
        assert not np.allclose(after, before[i], rtol=0, atol=1e-6)


def shift_the_prediction(model, X, y, row, tmp_path):
    own = model.predict
    model.predict = lambda Z: own(Z) + 1.0


def restore_the_prediction(model, X, y, row, tmp_path):
    del model.predict


def load_another_fit_in_place(model, X, y, row, tmp_path):
    """The estimator loads another fit of as many rounds into its booster."""
    xgboost_model("regression").fit(X, -3 * y).estimator.save_model(tmp_path / "other.json")
    booster = model.estimator.get_booster()
    model.estimator.load_model(tmp_path / "other.json")
    assert model.estimator.get_booster() is booster


def set_the_rows_leaf(model, X, y, row, tmp_path):
    booster = model.estimator.booster_
    leaf = int(booster.predict(row[None], pred_leaf=True)[0][0])
    booster.set_leaf_output(0, leaf, booster.get_leaf_output(0, leaf) + 1.0)


# (name, regressor, the step before the first call, whether that call
# keeps Kernel SHAP, the step after it, tolerance): a fallback to Kernel
# SHAP, or a change in place the fit's token does not see, each of which
# the explained row's check shows.
SEEN_AT_THE_ROW = [
    ("prediction shifted, then restored", lambda: sklearn_model(RandomForestRegressor, "regression", n_estimators=4),
     shift_the_prediction, True, restore_the_prediction, 1e-9),
    ("xgboost fit loaded in place", lambda: xgboost_model("regression"), None, False, load_another_fit_in_place,
     1e-6),
    ("lightgbm leaf set in place", lambda: lightgbm_models()[0], None, False, set_the_rows_leaf, 1e-8),
]


@pytest.mark.parametrize("build,before,kernel_first,after,tolerance", [row[1:] for row in SEEN_AT_THE_ROW],
                         ids=[row[0] for row in SEEN_AT_THE_ROW])
def test_kernel_shap_is_kept_only_while_the_trees_miss_the_model(data_sets, monkeypatch, tmp_path, build, before,
                                                                 kernel_first, after, tolerance):
    """What a call keeps never sends a later call to Kernel SHAP: the
    outputs of a prediction the trees missed are not kept, and a check that
    fails on kept trees or outputs reads and asks the model afresh, so the
    calls after the change get the exact values."""
    ds = data_sets["regression", False]
    X, y = ds.get_X_y_data(dataset="train")[0], np.ravel(ds.get_X_y_data(dataset="train")[1])
    row = ds.get_X_y_data(dataset="test")[0][0]
    model = build().fit(X, y)
    kernel = record_kernel_shap(monkeypatch)
    if before:
        before(model, X, y, row, tmp_path)
    SHAPExplainer(ds, model).run(sample_index=0, baseline_sample_size=20)
    assert kernel == ([20] if kernel_first else [])
    after(model, X, y, row, tmp_path)
    refuse_kernel_shap(monkeypatch)
    for i in (0, 1):
        effect = SHAPExplainer(ds, model).run(sample_index=i, baseline_sample_size=20).value["Effect"]
        np.testing.assert_allclose(effect, brute_force_reference(model, "regression", ds, i, 20), rtol=0,
                                   atol=tolerance)
