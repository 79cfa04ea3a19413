"""FuseKernelModel: construction, blocks, chunked prediction from one support
solve, the residual stage, the variance, coverage, score, report and the
entry points to the analysis modules."""
import dataclasses
import importlib
import math
import sys

import dill
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl import model as model_module
from quorvel.models.fusekernel._impl.config import FuseConfig
from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth
from quorvel.models.fusekernel._impl.kernels import mix, rbf, sqd
from quorvel.models.fusekernel._impl.model import FuseKernelModel, _r2

IMPL = "quorvel.models.fusekernel._impl"


def data(n=120, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n) + 5.0


@pytest.fixture(scope="module")
def fitted(classic_fit):
    X, y = data()
    return classic_fit(X, y), X, y


def one_block(model, X):
    """Prediction from the whole block at once through the ridge head."""
    with torch.no_grad():
        K_xs = model._block_to(X)
        base = krr_solve(model.K_ss_, K_xs, model.y_s, torch.tensor(model.lam_), model.I_ss).flatten()
        if model.cfg.residual_nw and model.gamma_ != 0.0:
            corr = nw_smooth(K_xs, model.r_oof_, rho=model.cfg.nw_rho, topk=model.cfg.nw_topk).flatten()
            base = base + model.gamma_ * corr
    return model.ys.inverse_transform(base.numpy().reshape(-1, 1)).reshape(-1)


# ------------------------------------------------------------------ construction


def test_construction():
    cfg = FuseConfig(use_rbf=False)
    model = FuseKernelModel(cfg, use_rbf=True, tree="nonsense")
    assert model.cfg is cfg and model.device == torch.device("cpu")
    assert FuseKernelModel(seed=3).cfg == FuseConfig(seed=3)
    with pytest.raises(ValueError, match="tree must be 'hard' or 'soft', got 'nonsense'"):
        FuseKernelModel(tree="nonsense")
    assert not hasattr(FuseKernelModel(), "_fitted")


def test_device_is_cuda_when_available(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert FuseKernelModel().device == torch.device("cuda")


@pytest.mark.parametrize("call", [
    lambda m: m.predict(np.zeros((2, 3))),
    lambda m: m.predict_proba(np.zeros((2, 3))),
    lambda m: m.report(),
    lambda m: m.predict_dist(np.zeros((2, 3))),
    lambda m: m.score(np.zeros((2, 3)), np.zeros(2)),
])
def test_unfitted_calls(call):
    with pytest.raises(AssertionError, match=r"^call fit\(\) first$"):
        call(FuseKernelModel())


def test_package_binds_the_model():
    pkg = importlib.import_module(IMPL)
    assert pkg.FuseKernelModel is FuseKernelModel
    assert pkg.__all__.index("FuseConfig") < pkg.__all__.index("FuseKernelModel")
    assert FuseKernelModel.__module__ == f"{IMPL}.model" and FuseKernelModel.__qualname__ == "FuseKernelModel"


# ------------------------------------------------------------------ blocks and prediction


def test_predict_in_chunks_equals_one_block(fitted):
    model, X, _ = fitted
    rng = np.random.RandomState(5)
    big = rng.normal(size=(2 * 4096 + 7, 3))
    pred = model.predict(big)
    assert pred.shape == (len(big),)
    np.testing.assert_allclose(pred, one_block(model, big), rtol=1e-5, atol=1e-5)
    assert model.predict(big[:1]).shape == (1,)
    assert model.predict(np.zeros((0, 3))).shape == (0,)
    assert model.score(X, model.predict(X)) == 1.0


def test_support_solve_is_made_once_per_fitted_state(fitted, monkeypatch):
    model, X, _ = fitted
    solves = []
    real = torch.linalg.solve
    monkeypatch.setattr(torch.linalg, "solve", lambda *a, **k: solves.append(1) or real(*a, **k))
    model.__dict__.pop("_coef_cache", None)
    first = model.predict(X[:10])
    model.predict(X[10:20])
    assert len(solves) == 1
    lam = model.lam_
    try:
        model.lam_ = lam * 2
        assert not np.allclose(model.predict(X[:10]), first) and len(solves) == 2
    finally:
        model.lam_ = lam
    model.predict(X[:10])
    assert len(solves) == 3  # the cache follows the current state, not a history


@pytest.mark.parametrize("use_xgb, use_rbf", [(True, False), (False, True), (True, True)])
def test_block_uses_the_channels_that_are_on(classic_fit, use_xgb, use_rbf):
    X, y = data(80, seed=use_xgb * 2 + use_rbf)
    model = classic_fit(X, y, use_xgb=use_xgb, use_rbf=use_rbf)
    new = np.random.RandomState(9).normal(size=(6, 3))
    with torch.no_grad():
        X_std = torch.tensor(model.xs.transform(new), dtype=torch.float32)
        tree = model.tree.impl.comemb(model.tree.impl.transform(new), model._Zs_final, "cpu") if use_xgb else None
        radial = rbf(sqd(X_std, model.Xs_std), model.log_beta_) if use_rbf else None
        expected = mix(tree, radial, model.rho_, use_xgb, use_rbf)
    assert (model._Zs_final is None) == (not use_xgb)
    block = model._block_to(new)
    assert block.dtype == torch.float32 and block.shape == (6, len(model.si))
    assert torch.allclose(block, expected, atol=1e-6)
    np.testing.assert_allclose(model.predict(new), one_block(model, new), rtol=1e-5, atol=1e-5)


def test_dill_round_trip_of_a_fitted_model(fitted):
    model, X, _ = fitted
    copy = dill.loads(dill.dumps(model))
    assert type(copy) is FuseKernelModel and copy.cfg == model.cfg
    np.testing.assert_array_equal(copy.predict(X[:20]), model.predict(X[:20]))


# ------------------------------------------------------------------ residual stage


def folds(model, n):
    gen = torch.Generator()
    gen.manual_seed(model.cfg.seed + 1)
    return torch.tensor_split(torch.randperm(n, generator=gen), model.cfg.oof_folds)


def test_oof_residuals_are_honest_per_fold(fitted):
    model, _, _ = fitted
    K, y, lam = model.K_ss_, model.y_s, model.lam_
    r = model._oof_residuals(K, y, lam)
    assert r.shape == y.shape and r.dtype == y.dtype
    assert torch.equal(model._oof_residuals(K, y, lam), r)
    fold = folds(model, len(y))[2]
    i, mate = int(fold[0]), int(fold[1])
    moved = y.clone()
    moved[i] += 0.75
    r2 = model._oof_residuals(K, moved, lam)
    assert float(r2[i] - r[i]) == pytest.approx(0.75, abs=1e-5)
    assert float(r2[mate]) == pytest.approx(float(r[mate]), abs=1e-6)  # same fold: never sees row i
    other = int(folds(model, len(y))[0][0])
    assert abs(float(r2[other] - r[other])) > 1e-6  # another fold trains on row i


def test_oof_with_more_folds_than_rows_is_leave_one_out(fitted):
    model, _, _ = fitted
    K, y = model.K_ss_[:7, :7], model.y_s[:7]
    loo = dataclasses.replace(model.cfg, oof_folds=10)
    shadow = FuseKernelModel(loo)
    r = shadow._oof_residuals(K, y, 0.1)
    keep = torch.arange(7) != 3
    sol = torch.linalg.solve(K[keep][:, keep] + (0.1 + 1e-6) * torch.eye(6), y[keep])
    assert float(r[3]) == pytest.approx(float(y[3] - K[3, keep] @ sol), abs=1e-5)


def test_residual_correction_applies_only_when_on_and_nonzero(classic_fit):
    X, y = data(100, seed=4)
    model = classic_fit(X, y, residual_nw=True, nw_topk=10)
    assert model.r_oof_ is not None and 0.0 <= model.gamma_ <= model.cfg.gamma_max
    new = np.random.RandomState(1).normal(size=(9, 3))
    np.testing.assert_allclose(model.predict(new), one_block(model, new), rtol=1e-5, atol=1e-5)
    gamma = model.gamma_
    model.gamma_ = 0.5
    corrected = model.predict(new)
    model.gamma_ = 0.0
    base = model.predict(new)
    assert not np.allclose(corrected, base)
    with torch.no_grad():
        corr = nw_smooth(model._block_to(new), model.r_oof_, rho=1.0, topk=10).flatten().numpy()
    np.testing.assert_allclose(corrected - base, 0.5 * corr * model.ys.scale_[0], rtol=1e-4, atol=1e-5)
    model.gamma_ = 0.5
    model.cfg = dataclasses.replace(model.cfg, residual_nw=False)
    np.testing.assert_allclose(model.predict(new), base, rtol=1e-6)  # off: never applied, whatever gamma_ holds
    model.gamma_ = gamma


# ------------------------------------------------------------------ variance, coverage, score


def test_latent_variance_is_batch_free_and_bounded(fitted):
    model, X, _ = fitted
    rows = np.vstack([X[:30], np.random.RandomState(2).normal(size=(11, 3)) * 3])
    ref = model._gp_latent_var(rows)
    assert ref.dtype == np.float64 and ref.shape == (41,) and (ref >= 0).all() and (ref <= 1).all()
    for batch in (1, 7, 10_000):
        np.testing.assert_allclose(model._gp_latent_var(rows, batch=batch), ref, atol=1e-6)
    assert model._gp_latent_var(np.zeros((0, 3))).shape == (0,)
    with pytest.raises(ValueError, match="batch must be a positive number of rows, got 0"):
        model._gp_latent_var(rows, batch=0)


def test_a_row_without_kernel_mass_has_prior_variance(classic_fit):
    X, y = data(60, seed=7)
    model = classic_fit(X, y, use_xgb=False)
    far = np.full((1, 3), 1e3)
    assert model._gp_latent_var(far).tolist() == [1.0]
    mean, var = model.predict_dist(far)
    assert var[0] == pytest.approx((1.0 + model.lam_) * model.ys.scale_[0] ** 2)
    pred, std = model.predict(far, return_std=True)
    assert pred.tolist() == mean.tolist() and std[0] == pytest.approx(math.sqrt(var[0]))


def test_predict_dist_takes_a_given_mean(fitted):
    model, X, _ = fitted
    model = dill.loads(dill.dumps(model))
    model.predict = lambda *a, **k: pytest.fail("predict was called")
    given = np.arange(5.0)
    mean, var = model.predict_dist(X[:5], _mean=given)
    assert mean is given and var.dtype == np.float64 and var.shape == (5,)


def test_soft_tree_variance_is_refused_on_the_classic_path(fitted):
    model, X, _ = fitted
    soft = dill.loads(dill.dumps(model))
    soft.cfg = dataclasses.replace(model.cfg, tree="soft")
    message = "predictive uncertainty assumes a unit-diagonal kernel; the soft-tree co-membership kernel"
    for call in (lambda: soft._gp_latent_var(X[:2]), lambda: soft.predict_dist(X[:2], _mean=np.zeros(2))):
        with pytest.raises(NotImplementedError, match=message):
            call()


def test_coverage_bound_is_inclusive(fitted):
    model, X, _ = fitted
    from scipy.stats import norm

    model = dill.loads(dill.dumps(model))
    model.predict_dist = lambda X, **k: (np.zeros(3), np.full(3, 4.0))
    for level in (0.95, 0.9):
        z = float(norm.ppf(0.5 + level / 2))
        y = np.array([z * 2.0, -z * 2.0, np.nextafter(z * 2.0, 10)])
        assert model.coverage(X[:3], y, level=level) == pytest.approx(2 / 3)
    assert norm.ppf(0.95) == pytest.approx(1.644854, abs=1e-6)


def test_coverage_of_the_fitted_model(fitted):
    model, X, y = fitted
    mean, var = model.predict_dist(X)
    expected = np.mean(np.abs(y - mean) <= 1.959963984540054 * np.sqrt(var))
    assert model.coverage(X, y) == pytest.approx(expected)


def test_classifier_calls_that_need_regression(fitted):
    model, X, _ = fitted
    clf = dill.loads(dill.dumps(model))
    clf.is_clf_ = True
    for call in (lambda: clf.predict_dist(X[:2]), lambda: clf.coverage(X[:2], [0, 1])):
        with pytest.raises(ValueError, match=r"^return_std/predict_dist is for regression; use predict_proba$"):
            call()
    with pytest.raises(ValueError, match="predict_proba is for classification models"):
        model.predict_proba(X[:2])


def test_score_is_accuracy_for_a_classifier(fitted):
    model, X, _ = fitted
    clf = dill.loads(dill.dumps(model))
    clf.is_clf_ = True
    clf.predict = lambda X: np.array(["a", "b", "a", "a"])
    assert clf.score(X[:4], ["a", "b", "b", "b"]) == 0.5


@pytest.mark.parametrize("yt, yp, expected", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
    ([1.0, 2.0, 3.0], [2.0, 2.0, 2.0], 0.0),
    ([2.0, 2.0], [1.0, 3.0], -math.inf),
])
def test_r2(yt, yp, expected):
    assert _r2(np.array(yt), np.array(yp)) == expected


# ------------------------------------------------------------------ report


CLASSIC_KEYS = ["backend", "tree", "fit_method", "use_xgb", "use_rbf", "residual_nw", "alpha", "lam", "beta",
                "gamma", "T", "lam_init", "beta_init"]


def test_classic_report(fitted):
    model, _, _ = fitted
    out = model.report()
    assert list(out) == CLASSIC_KEYS
    assert out["alpha"] == model.base_["alpha"] and out["lam"] == model.lam_ and out["T"] == 8
    assert out["beta"] == pytest.approx(math.exp(model.base_["log_beta"]), rel=1e-6)
    assert out["beta_init"] == math.exp(model.log_beta0) and out["lam_init"] == model.init_["lam"]
    assert model.report() == out


def test_classic_report_without_rbf_and_with_a_trainable_soft_tree(fitted):
    model, _, _ = fitted
    other = dill.loads(dill.dumps(model))
    other.cfg = dataclasses.replace(model.cfg, use_rbf=False)
    other.base_ = {"rho": 0.0, "lam": 0.1}
    out = other.report()
    assert out["beta"] is None and out["alpha"] is None

    class Soft:
        T = 8

        def axis_alignment(self):
            return 0.875

    other.cfg = dataclasses.replace(model.cfg, tree="soft", train_tau=True, fit_method="adam")
    other.tree.impl, other.tree_trainable = Soft(), True
    out = other.report()
    assert list(out) == CLASSIC_KEYS + ["axis_alignment"] and out["axis_alignment"] == 0.875
    other.tree_trainable = False
    assert list(other.report()) == CLASSIC_KEYS


def test_general_report():
    model = FuseKernelModel(use_spectral=True)
    model._fitted = model._general = True
    model.weights_, model.lam_, model.gamma_ = [0.5, 0.5], 0.1, 0.0
    out = model.report()
    assert out == {"backend": "xgboost", "fit_method": "grid", "path": "general", "weights": [0.5, 0.5],
                   "lam": 0.1, "gamma": 0.0, "sigma2": None, "residual_nw": False, "use_spectral": True,
                   "tree_depths": None}
    assert list(out)[2] == "path"
    model.sigma2_ = 0.25
    assert model.report()["sigma2"] == 0.25


# ------------------------------------------------------------------ entry points


def general_model():
    model = FuseKernelModel()
    model._general = True
    return model


@pytest.mark.parametrize("call, message", [
    (lambda m: m.mixture_of_experts(None, None), r"^mixture_of_experts\(\) currently supports the classic "
     r"two-channel path .* MoE over its fused kernel is not wired in yet\.$"),
    (lambda m: m.explain(None), r"^explain\(\) currently supports the classic two-channel path \(use_xgb/use_rbf, "
     r"grid/adam\)\. The general path \(spectral / multi-depth / gcv / sure\) supports "
     r"fit/predict/score/diagnose; local explanations over its fused kernel are not wired in yet\.$"),
])
def test_classic_only_entry_points_refuse_the_general_path(monkeypatch, call, message):
    for name in ("moe", "explain"):  # raised before any import: a missing module does not matter
        monkeypatch.setitem(sys.modules, f"{IMPL}.{name}", None)
    with pytest.raises(NotImplementedError, match=message):
        call(general_model())


def test_entry_points_import_their_module_when_called(monkeypatch):
    monkeypatch.setitem(sys.modules, f"{IMPL}.diagnostics", None)
    with pytest.raises(ModuleNotFoundError):
        FuseKernelModel().diagnose(None, None)


class Recorder:
    def __init__(self, result="result"):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_entry_points_forward_their_arguments(stand_in):
    model = FuseKernelModel(seed=7)
    diag = stand_in(f"{IMPL}.diagnostics", spectral_diagnose=Recorder())
    assert model.diagnose("Xt", "yt", "Xv", n_landmarks=8) == "result"
    assert diag.spectral_diagnose.calls == [((model, "Xt", "yt", "Xv", None), {"n_clusters": 5, "n_landmarks": 8})]

    fitted = Recorder("fitted")
    moe = stand_in(f"{IMPL}.moe", SpectralMoE=Recorder(type("Mixture", (), {"fit": fitted})()))
    assert model.mixture_of_experts("X", "y", n_experts=3, lam=0.1) == "fitted"
    assert moe.SpectralMoE.calls == [((model,), {"n_experts": 3, "lam": 0.1})]
    assert fitted.calls[0][0][-2:] == ("X", "y")

    explained = Recorder("explanation")
    explain = stand_in(f"{IMPL}.explain", FuseExplainer=Recorder(type("Explainer", (), {"explain": explained})()))
    assert model.explain("x0", top_k=3, shap_nsamples=50) == "explanation"
    assert explain.FuseExplainer.calls == [((model,), {"X_background": None, "background_size": 100, "seed": 7})]
    assert explained.calls[0][0][-1] == "x0"
    assert explained.calls[0][1] == {"top_k": 3, "with_shap": True, "shap_nsamples": 50}

    interp = stand_in(f"{IMPL}.interpret", channel_contributions=Recorder(), feature_importance=Recorder(),
                      fanova=Recorder(), spectral_interpreter=Recorder())
    model.channel_contributions("X")
    model.feature_importance()
    model.fanova("Xr", feature_names=["a"], n_bins=4)
    model.spectral_interpreter(["a"])
    assert interp.channel_contributions.calls == [((model, "X"), {})]
    assert interp.feature_importance.calls == [((model,), {"feature_names": None, "normalize": True})]
    assert interp.fanova.calls == [((model, "Xr"), {"feature_names": ["a"], "n_bins": 4})]
    assert interp.spectral_interpreter.calls == [((model,), {"feature_names": ["a"]})]
