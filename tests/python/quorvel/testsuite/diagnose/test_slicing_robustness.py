"""SlicingRobustness.run: segment scores on the robustness test's own
perturbed predictions, the averaged default threshold, NaN repetitions and
the refusal of several noise levels."""
import numpy as np
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from quorvel.testsuite.diagnose.robustness import RobustnessTest
from quorvel.testsuite.diagnose.slicing_robustness import SlicingRobustness
from quorvel.testsuite.utils.metric_utils import safe_roc_auc_score


@pytest.fixture
def regression(make_rows, fit_model):
    ds = make_rows(120, test_rows=60, weights=True)
    return ds, fit_model(ds)


def perturbed(ds, model, n_repeats, **kw):
    value = RobustnessTest(ds, model).run(n_repeats=n_repeats, random_state=4, **kw).value
    score = list(value.values())[0]["score"]
    return np.column_stack([score["Pred %d" % i] for i in range(n_repeats)])


def test_one_repeat_scores_the_one_perturbed_prediction(regression):
    ds, model = regression
    res = SlicingRobustness(ds, model).run(features="a", bins=4, n_repeats=1, random_state=4)
    _, y, w = ds.get_X_y_data("test")
    pred = perturbed(ds, model, 1)[:, 0]
    assert (res.key, res.model) == ("diagnose_slicing_robustness", model.name)
    for r in res.value:
        rows = r["Sample_ID"]
        assert r["MSE"] == pytest.approx(mean_squared_error(y[rows], pred[rows], sample_weight=w[rows]))
    assert res.value[0]["Threshold"] == pytest.approx(mean_squared_error(y, pred, sample_weight=w))


def test_default_threshold_is_the_averaged_perturbed_whole_split_score(make_rows, fit_model):
    ds = make_rows(120, kind="classification", test_rows=60)
    model = fit_model(ds)
    res = SlicingRobustness(ds, model).run(features=(("a",), ("c",)), bins=3, n_repeats=3, random_state=4,
                                           perturb_features="a", noise_levels=1)
    _, y, _ = ds.get_X_y_data("test")
    pred = perturbed(ds, model, 3, perturb_features="a", noise_levels=1, metric="AUC")
    mean_auc = np.mean([roc_auc_score(y, pred[:, i]) for i in range(3)])
    assert all(r["Threshold"] == pytest.approx(mean_auc) for r in res.value)
    unperturbed = roc_auc_score(y, model.predict_proba(ds.get_X_y_data("test")[0])[:, 1])
    assert mean_auc != pytest.approx(unperturbed)
    r = next(r for r in res.value if len(np.unique(y[r["Sample_ID"]])) == 2)
    rows = r["Sample_ID"]
    assert r["AUC"] == pytest.approx(np.mean([roc_auc_score(y[rows], pred[rows, i]) for i in range(3)]))
    assert res.inputs["noise_levels"] == 1 and res.inputs["perturb_features"] == "a"
    assert (np.diff(res.table["AUC"].dropna().to_numpy()) >= 0).all()


def test_one_nan_repetition_makes_the_segment_nan():
    score = SlicingRobustness._get_score_func(safe_roc_auc_score)
    y = np.array([0, 1, 0, 1, 1])
    prediction = np.column_stack([[0.1, 0.9, 0.2, 0.8, 0.7], [0.1, np.nan, 0.2, 0.8, 0.7]])
    assert np.isnan(score(np.arange(5), y=y, prediction=prediction))
    assert score(np.arange(5), y=y, prediction=prediction[:, :1]) == 1.0
    # a single-class segment cannot be scored
    assert np.isnan(score(np.array([1, 3]), y=y, prediction=prediction[:, :1]))


@pytest.mark.parametrize("levels", [[0.1], (0.1, 0.2), "0.1", True])
def test_several_levels_are_refused_before_perturbing(regression, counting, levels):
    ds, model = regression
    watched = counting(model)
    with pytest.raises(ValueError, match="noise_levels must be one number"):
        SlicingRobustness(ds, watched).run(features="a", noise_levels=levels)
    assert watched.calls == 0


@pytest.mark.parametrize("scorer", ["safe_mean_squared_error", "safe_mean_absolute_error", "safe_roc_auc_score",
                                    "safe_log_loss"])
@pytest.mark.parametrize("weighted", [False, True])
def test_segment_scores_equal_the_library_per_repetition(scorer, weighted):
    from quorvel.testsuite.utils import metric_utils

    score_func = getattr(metric_utils, scorer)
    rng = np.random.default_rng(1)
    y = rng.integers(0, 2, size=50).astype(float)
    prediction = np.round(rng.uniform(size=(50, 4)), 1)  # ties across classes
    w = rng.uniform(0.5, 2, size=50) if weighted else None
    rows = np.sort(rng.choice(50, size=30, replace=False))
    expected = np.mean([score_func(y=y[rows], prediction=prediction[rows, i],
                                   sample_weight=None if w is None else w[rows]) for i in range(4)])
    got = SlicingRobustness._get_score_func(score_func)(rows, y=y, prediction=prediction, sample_weight=w)
    assert got == pytest.approx(expected, rel=1e-12)
