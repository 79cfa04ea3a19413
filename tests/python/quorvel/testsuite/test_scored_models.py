"""Score-column models in the test suite: every test that predicts only on
the data set's splits gives the figures of a fitted model that returns the
same scores; a test that must predict on other rows (perturbed, gridded,
binned or sampled around a row) fails with the score-column model's own
refusal."""
import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import quorvel
from quorvel.models import QvScoredClassifier, QvScoredRegressor, QvSKLearnClassifier, QvSKLearnRegressor

GROUPS = {"S": {"feature": "s", "protected": 2, "reference": 1}}

# (method, keyword arguments, tasks it runs for): tests that predict on the splits alone.
ALIKE = [
    ("diagnose_accuracy_table", {}, "rc"),
    ("diagnose_fairness", {"group_config": GROUPS}, "rc"),
    ("diagnose_mitigate_unfair_thresholding", {"group_config": GROUPS}, "c"),
    ("diagnose_reliability", {}, "rc"),
    ("diagnose_residual_analysis", {"features": "a"}, "rc"),
    ("diagnose_residual_cluster", {"n_clusters": 4}, "rc"),
    ("diagnose_residual_interpret", {"n_estimators": 10}, "rc"),
    ("diagnose_resilience", {}, "rc"),
    ("diagnose_slicing_accuracy", {"features": "a"}, "rc"),
    ("diagnose_slicing_fairness", {"group_config": GROUPS, "features": "a"}, "rc"),
    ("diagnose_slicing_overfit", {"features": "a"}, "rc"),
    ("diagnose_slicing_reliability", {"features": "a"}, "rc"),
    ("diagnose_weakness_region", {"min_count": 5, "geometry_n_estimators": 20, "geometry_num_trees": 5,
                                  "mi_n_estimators": 20}, "rc"),
    ("compare_accuracy_table", {}, "rc"),
    ("compare_fairness", {"group_config": GROUPS}, "rc"),
    ("compare_reliability", {}, "rc"),
    ("compare_residual_cluster", {"n_clusters": 4}, "rc"),
    ("compare_resilience", {}, "rc"),
    ("compare_slicing_accuracy", {"features": "a"}, "rc"),
    ("compare_slicing_fairness", {"group_config": GROUPS, "features": "a"}, "rc"),
    ("compare_slicing_overfit", {"features": "a"}, "rc"),
    ("compare_slicing_reliability", {"features": "a"}, "rc"),
]

# Tests that predict on rows that are no split.
REFUSED = [
    ("diagnose_robustness", {}),
    ("diagnose_slicing_robustness", {"features": "a"}),
    ("diagnose_mitigate_unfair_binning", {"group_config": GROUPS}),
    ("explain_pfi", {}),
    ("explain_pdp", {"features": "a"}),
    ("explain_hstatistic", {"features": ("a", "b")}),
    ("explain_lime", {}),
    ("explain_shap", {"baseline_sample_size": 20}),
    ("compare_robustness", {}),
    ("compare_slicing_robustness", {"features": "a"}),
]

REFUSALS = {"c": r"^Prediction proba for this X not available\.$", "r": r"^Prediction for this X not available\.$"}


@pytest.fixture(scope="module", params=["c", "r"], ids=["classifier", "regressor"])
def pair(request, store):
    """One split data set with protected column s and the score column p of a
    fitted decision tree (whose scores are looked up, so the same rows get the
    same bits whatever else is predicted with them); the fitted model and a
    score-column model of p, both named "m"."""
    task = request.param
    rng = np.random.default_rng(0)
    n = 240
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=list("abc"))
    noise = rng.normal(size=n)
    frame["y"] = (frame.a + noise > 0).astype(int) if task == "c" else 2 * frame.a + frame.b + noise
    estimator = (DecisionTreeClassifier if task == "c" else DecisionTreeRegressor)(max_depth=4, random_state=0)
    fitted = (QvSKLearnClassifier if task == "c" else QvSKLearnRegressor)(estimator, name="m")
    fitted.fit(frame[list("abc")].to_numpy()[:160], frame.y.to_numpy()[:160])
    features = frame[list("abc")].to_numpy()
    frame["p"] = fitted.predict_proba(features)[:, 1] if task == "c" else fitted.predict(features)
    ds = quorvel.DataSet(f"scored-suite-{task}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    (ds.set_prediction_proba if task == "c" else ds.set_prediction)("p")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.set_protected_data(pd.DataFrame({"s": rng.integers(1, 3, n)}))
    scored = (QvScoredClassifier if task == "c" else QvScoredRegressor)(ds, name="m")
    return task, ds, fitted, scored


def run(ds, model, method, kwargs):
    suite = quorvel.TestSuite(ds, models=[model]) if method.startswith("compare") else quorvel.TestSuite(ds, model)
    return getattr(suite, method)(**kwargs)


def assert_alike(a, b, probe, where="value"):
    """Equal structure, texts and numbers (to rounding); fitted models and
    functions a result holds answer alike on `probe`, data sets hold alike
    and suites hold alike data sets and models."""
    if isinstance(a, quorvel.TestSuite):
        assert_alike(a.get_dataset(), b.get_dataset(), probe, f"{where}.dataset")
        assert_alike(a.get_model(), b.get_model(), probe, f"{where}.model")
    elif hasattr(a, "to_df"):
        assert_alike(a.to_df(), b.to_df(), probe, where)
    elif hasattr(a, "predict") or callable(a):
        assert_alike(*(np.asarray(getattr(v, "predict", v)(probe)) for v in (a, b)), probe, where)
    elif isinstance(a, pd.DataFrame) or isinstance(a, pd.Series):
        pd.testing.assert_frame_equal(pd.DataFrame(a), pd.DataFrame(b), rtol=1e-9, atol=1e-12, obj=where)
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for k in a:
            assert_alike(a[k], b[k], probe, f"{where}[{k!r}]")
    elif isinstance(a, (list, tuple)) and not all(isinstance(v, (int, float, np.number)) for v in a):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_alike(x, y, probe, f"{where}[{i}]")
    elif isinstance(a, (np.ndarray, list, tuple, float, np.floating)) and np.asarray(a).dtype.kind in "fiub":
        np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=1e-9, atol=1e-12,
                                   err_msg=where)
    elif isinstance(a, np.ndarray):
        assert a.shape == b.shape and all(x == y for x, y in zip(a.ravel(), b.ravel())), where
    else:
        assert a == b, where


@pytest.mark.parametrize("method, kwargs, tasks", ALIKE, ids=[m for m, _, _ in ALIKE])
def test_split_only_tests_give_the_fitted_models_figures(pair, method, kwargs, tasks):
    task, ds, fitted, scored = pair
    if task not in tasks:
        pytest.skip("a classification test")
    want, got = run(ds, fitted, method, kwargs), run(ds, scored, method, kwargs)
    probe = ds.get_X_y_data("test")[0]
    assert got.key == want.key
    if want.table is not None:
        assert_alike(want.table, got.table, probe, "table")
    assert_alike(want.value, got.value, probe)


@pytest.mark.parametrize("method, kwargs", REFUSED, ids=[m for m, _ in REFUSED])
def test_tests_on_other_rows_fail_with_the_models_own_refusal(pair, method, kwargs):
    task, ds, fitted, scored = pair
    run(ds, fitted, method, kwargs)  # the test itself runs for a fitted model
    with pytest.raises(ValueError, match=REFUSALS[task]):
        run(ds, scored, method, kwargs)


def test_ale_keeps_the_models_refusal_as_the_context_of_its_own_message(pair):
    task, ds, fitted, scored = pair
    with pytest.raises(Exception, match=r"^Please check that your model is fitted, and accepts X as input\.$") as e:
        run(ds, scored, "explain_ale", {"features": "a"})
    assert isinstance(e.value.__context__, ValueError)
    assert str(e.value.__context__) == REFUSALS[task].strip("^$").replace("\\", "")
