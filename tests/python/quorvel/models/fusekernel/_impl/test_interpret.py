"""Fuse-level readings: the general-road guard, the spectral channel's ARD
readings, the functional ANOVA of the fused predictor and the exact split of
the base prediction over the kernel channels."""
import re

import numpy as np
import pandas as pd
import pytest
import torch

from quorvel.models.fusekernel._impl import interpret as fuse_interpret
from quorvel.models.fusekernel._impl._skm.interpret import FanovaResult, SpectralInterpreter
from quorvel.models.fusekernel._impl.model import FuseKernelModel

SMALL = {"n_estimators": 6, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}
TINY_SPECTRAL = {"d_phi": 8, "K": 4, "H": 2, "epochs": 3, "patience": 2, "m_nlml": 64, "verbose": False}
NOT_GENERAL = ("fuse-level interpretability targets the general N-channel path (use_spectral / tree_depths / nlml / "
               "gcv / sure). The classic two-channel model exposes report() and explain() instead.")
NO_SPECTRAL = "no spectral channel: ARD importance and fANOVA need use_spectral=True"


def data(n=90, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n) + 3.0


def fitted(y=None, **settings):
    settings.setdefault("gbdt_params", SMALL)
    settings.setdefault("spectral_params", TINY_SPECTRAL)
    X, y_reg = data()
    return FuseKernelModel(**settings).fit(X, y_reg if y is None else y), X


@pytest.fixture(scope="module")
def three_channels():
    return fitted(use_xgb=True, use_rbf=True, use_spectral=True, fit_method="gcv")


@pytest.fixture(scope="module")
def trees_only():
    return fitted(use_xgb=True, use_rbf=False, use_spectral=False, tree_depths=[2, 3, 3], fit_method="gcv")


@pytest.fixture(scope="module")
def general_classifier():
    X, _ = data()
    return fitted(y=np.where(X[:, 0] > 0, "yes", "no"), use_spectral=True, use_rbf=False)


READINGS = [
    lambda m, X: fuse_interpret.spectral_interpreter(m),
    lambda m, X: fuse_interpret.feature_importance(m),
    lambda m, X: fuse_interpret.fanova(m, X),
    lambda m, X: fuse_interpret.channel_contributions(m, X),
    lambda m, X: m.channel_contributions(X),
    lambda m, X: m.fanova(X),
]


@pytest.mark.parametrize("reading", READINGS)
def test_models_off_the_general_road_are_refused_first(reading):
    X, y = data(60)
    classic = FuseKernelModel(gbdt_params=SMALL, use_spectral=False, use_rbf=True).fit(X, y)
    assert not getattr(classic, "_general", False)
    for model in (FuseKernelModel(), classic):
        with pytest.raises(NotImplementedError, match=re.escape(NOT_GENERAL) + "$"):
            reading(model, X)


@pytest.mark.parametrize("reading", READINGS[:3])
def test_spectral_readings_need_the_spectral_channel(trees_only, reading):
    model, X = trees_only
    with pytest.raises(ValueError, match=re.escape(NO_SPECTRAL) + "$"):
        reading(model, X)


def test_spectral_readings_read_the_channels_own_machine(three_channels):
    model, X = three_channels
    msskm = fuse_interpret._spectral_msskm(model)
    assert msskm is [c for c in model.channels_ if c.name == "spectral"][0].sk.m
    interp = model.spectral_interpreter()
    assert isinstance(interp, SpectralInterpreter) and interp.model is msskm
    names, imp = model.feature_importance()
    assert names == ["x0", "x1", "x2"] and imp.shape == (3,) and imp.sum() == pytest.approx(1.0)
    np.testing.assert_array_equal(imp, SpectralInterpreter(msskm).feature_importance())
    named, raw = fuse_interpret.feature_importance(model, feature_names=["a", "b", "c"], normalize=False)
    assert named == ["a", "b", "c"]
    np.testing.assert_allclose(raw / raw.sum(), imp)
    grid, curve = interp.main_effect(0, X[:20], n_grid=4, center=False)
    expected = [msskm.predict(np.column_stack([np.full(20, g), X[:20, 1:]])).mean() for g in grid]
    np.testing.assert_allclose(curve, expected, rtol=1e-9)


def test_fanova_decomposes_the_fused_predictor(three_channels, monkeypatch):
    model, X = three_channels
    seen = []
    real = model.predict
    monkeypatch.setattr(model, "predict", lambda Z: (seen.append(Z.dtype), real(Z))[1], raising=False)
    res = model.fanova(X, n_bins=4, ref_size=50)
    assert isinstance(res, FanovaResult) and set(seen) == {np.dtype("float64")}
    y = real(X[np.sort(np.random.RandomState(0).choice(len(X), 50, replace=False))])
    assert res.total_var == pytest.approx(y.var(), rel=1e-9)
    assert list(res.main) == ["x0", "x1", "x2"] and all(len(v[0]) <= 4 for v in res.main.values())
    imp = SpectralInterpreter(fuse_interpret._spectral_msskm(model)).feature_importance(normalize=False)
    order = np.argsort(-imp, kind="stable")
    assert list(res.interaction)[0] == (f"x{order[0]}", f"x{order[1]}") and len(res.interaction) == 3
    with pytest.raises(TypeError):
        fuse_interpret.fanova(model, X, ["a", "b", "c"])
    with pytest.raises(TypeError):
        model.fanova(X, n_bin=4)


def test_the_adapter_presents_the_fused_model(general_classifier):
    model, X = general_classifier
    adapter = fuse_interpret._FusedAdapter(model, "front")
    assert (adapter._model, adapter.smix_, adapter.is_clf_, adapter.feature_names_in_, adapter.scaler_) == (
        model, "front", True, None, None)
    np.testing.assert_array_equal(adapter.predict(X[:5].tolist()), model.predict(X[:5]))
    np.testing.assert_array_equal(adapter.predict_proba(X[:5]), model.predict_proba(X[:5]))
    res = model.fanova(X, n_bins=3, interactions=False)
    p = model.predict_proba(X)[:, 1]
    assert res.total_var == pytest.approx(p.var(), rel=1e-6) and 0 < res.f0 < 1


# The terms are float32 products with the solution of an ill-conditioned
# support system, summed in another order than the fused block: they agree
# with predict to single-precision error amplified by that conditioning.
AGREE = dict(rtol=0, atol=5e-3)


def test_channel_split_adds_up_to_predict(three_channels):
    model, X = three_channels
    contribs, intercept = fuse_interpret.channel_contributions(model, X[:30].tolist())
    assert list(contribs) == ["tree", "rbf", "spectral"]
    assert all(v.dtype == np.float32 and v.shape == (30,) for v in contribs.values())
    assert intercept == pytest.approx(float(model.ys.mean_[0])) and type(intercept) is float
    np.testing.assert_allclose(sum(contribs.values()) + intercept, model.predict(X[:30]), **AGREE)
    frame, _ = model.channel_contributions(pd.DataFrame(X[:30]))
    for name in contribs:
        np.testing.assert_array_equal(frame[name], contribs[name])


def test_repeated_depths_add_up_under_one_name(trees_only):
    model, X = trees_only
    assert [c.name for c in model.channels_] == ["tree_d2", "tree_d3", "tree_d3"]
    contribs, intercept = model.channel_contributions(X[:20])
    assert list(contribs) == ["tree_d2", "tree_d3"]
    np.testing.assert_allclose(sum(contribs.values()) + intercept, model.predict(X[:20]), **AGREE)


def test_residual_correction_is_left_out_of_the_split():
    model, X = fitted(use_xgb=True, use_rbf=True, use_spectral=False, fit_method="gcv", residual_nw=True,
                      nw_topk=20)
    contribs, intercept = model.channel_contributions(X[:25])
    base = sum(contribs.values()) + intercept
    from quorvel.models.fusekernel._impl import general
    with torch.no_grad():
        scores, K_xs = general.general_scores(model, X[:25])
        plain = scores.reshape(-1).numpy() * model.ys.scale_[0] + model.ys.mean_[0]
    np.testing.assert_allclose(base, plain, **AGREE)
    assert model.gamma_ != 0
    correction = model.predict(X[:25]) - plain
    assert np.abs(correction).max() > 0.01
    np.testing.assert_allclose(model.predict(X[:25]) - base, correction, **AGREE)


def test_a_zero_weight_channel_keeps_a_zero_entry(three_channels, monkeypatch):
    model, X = three_channels
    w = list(model.gen_w_)
    monkeypatch.setattr(model, "gen_w_", [0.0] + w[1:])
    contribs, _ = model.channel_contributions(X[:10])
    assert not contribs["tree"].any() and list(contribs) == ["tree", "rbf", "spectral"]


def test_a_general_classifier_has_no_channel_split(general_classifier):
    model, X = general_classifier
    with pytest.raises(NotImplementedError, match="^channel_contributions currently supports regression; "
                                                  "for classification use feature_importance / fanova / "
                                                  "interpret_\\*$"):
        model.channel_contributions(X)
