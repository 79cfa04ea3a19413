"""The general road's fit driver and prediction, on models whose split fields
are filled as the estimator's fit leaves them before it hands over."""
import dataclasses

import dill
import numpy as np
import pytest
import torch
from sklearn.preprocessing import StandardScaler

from quorvel.models.fusekernel._impl import general as G
from quorvel.models.fusekernel._impl import heads
from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth
from quorvel.models.fusekernel._impl.kernels import median_log_beta, mix_n, sqd
from quorvel.models.fusekernel._impl.model import FuseKernelModel
from quorvel.models.fusekernel._impl.trees import TreeKernel

SMALL = {"n_estimators": 6, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}
TINY_SPECTRAL = {"d_phi": 8, "K": 4, "H": 2, "epochs": 3, "patience": 2, "m_nlml": 64}
CHUNK = 4096


def split(X, y, classifier=False, **settings):
    """A FuseKernelModel holding the fields the fit writes before the general road: standardisers and
    target encoding, the seeded support/query split, the support slices, the tree back end and kernel
    on the support, and the median bandwidth. A classifier's back end learns the class indices."""
    settings.setdefault("gbdt_params", dict(SMALL))
    model = FuseKernelModel(**settings)
    cfg, dev = model.cfg, model.device
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y) if classifier else np.asarray(y, dtype=np.float64)
    n = len(X)
    model.is_clf_ = classifier
    model.xs = StandardScaler().fit(X)
    X_std = torch.tensor(model.xs.transform(X), dtype=torch.float32, device=dev)
    if classifier:
        model.classes_, yidx = np.unique(y, return_inverse=True)
        model._yidx_ = yidx.astype(np.int64)
        model.ys = None
        y_std = torch.tensor(np.eye(len(model.classes_), dtype=np.float32)[model._yidx_], device=dev)
        backend_targets = model._yidx_
    else:
        model.ys = StandardScaler().fit(y.reshape(-1, 1))
        y_std = torch.tensor(model.ys.transform(y.reshape(-1, 1)), dtype=torch.float32, device=dev)
        backend_targets = y
    gen = torch.Generator(device=dev)
    gen.manual_seed(cfg.seed)
    perm = torch.randperm(n, generator=gen, device=dev)
    nq = max(1, round(n * cfg.query_frac))
    model.si, model.qi = perm[nq:][: cfg.support_cap], perm[:nq]
    si = model.si.numpy()
    model.Xs_std, model.Xs_raw, model.y_s = X_std[model.si], X[si], y_std[model.si]
    model.I_ss = torch.eye(len(si), device=dev)
    if classifier:
        model._yq_idx_ = model._yidx_[model.qi.numpy()]
    model.backend = make_backend(cfg.backend, cfg.resolved_gbdt_params(), classification=classifier)
    model.backend.fit(model.Xs_raw, backend_targets[si])
    model.tree = TreeKernel(model.backend, model.xs, model.Xs_raw, mode=cfg.tree, device=dev)
    model.tree_trainable = False
    model.log_beta0 = median_log_beta(sqd(model.Xs_std, model.Xs_std))
    return model, X, y


def data(n=100, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n) + 3.0


def labels(X):
    return np.where(X[:, 0] + 0.5 * X[:, 1] > 0, "yes", "no")


def folds(model, X):
    return X[model.si.numpy()], X[model.qi.numpy()]


def reference_blocks(model, A, B):
    with torch.no_grad():
        return [c.block(A, B) for c in model.channels_]


def one_block_scores(model, X):
    """The decoding as one block and one solve per call: the fused block of all rows, krr_solve."""
    with torch.no_grad():
        wt = torch.as_tensor(model.gen_w_, dtype=torch.float32)
        K_xs = mix_n(reference_blocks(model, X, model.Xs_raw), wt)
        return K_xs, krr_solve(model.K_ss_, K_xs, model.y_s, torch.tensor(model.lam_), model.I_ss)


class Recorder:
    """Wraps a selector of the module: records its arguments and returns what the real one returns."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.real(*args)


SELECTORS = ("_select_query", "_select_query_clf", "_select_adam", "_select_nlml", "_select_oof", "_select_gcv_sure")


@pytest.fixture
def recorded(monkeypatch):
    out = {}
    for name in SELECTORS:
        out[name] = Recorder(getattr(G, name))
        monkeypatch.setattr(G, name, out[name])
    return out


# ------------------------------------------------------------------ fitted state


@pytest.mark.parametrize("method", ["grid", "adam", "gcv", "sure", "oof", "nlml"])
def test_regression_under_each_fit_method(method):
    X, y = data()
    model, X, y = split(X, y, use_spectral=True, spectral_params=TINY_SPECTRAL, fit_method=method, adam_steps=5)
    assert G.fit_general(model, X, y) is model
    assert [c.name for c in model.channels_] == ["tree", "rbf", "spectral"]
    Xs, _ = folds(model, X)
    assert np.array_equal(model.Xs_raw, Xs)
    w = model.gen_w_
    assert w.dtype == (np.float32 if method == "adam" else np.float64) and w.shape == (3,)
    assert (w >= 0).all() and w.sum() == pytest.approx(1.0, abs=1e-6)
    assert model.weights_ == {c.name: float(wc) for c, wc in zip(model.channels_, w)}
    assert type(model.lam_) is float and model.lam_ > 0
    if method in ("gcv", "sure"):
        assert model.sigma2_ is None if method == "gcv" else model.sigma2_ > 0
    else:
        assert model.sigma2_ is None
    assert model.base_ == {"weights": model.weights_, "lam": model.lam_, "sigma2": model.sigma2_}
    assert model.T_cal_ == 1.0 and model.gamma_ == 0.0 and model.r_oof_ is None
    assert model._general is True and model._fitted is True
    with torch.no_grad():
        K_ss = mix_n(reference_blocks(model, Xs, Xs), torch.as_tensor(w, dtype=torch.float32))
    assert torch.allclose(model.K_ss_, K_ss, atol=1e-6) and model.K_ss_.dtype == torch.float32
    assert torch.allclose(model.K_ss_.diagonal(), torch.ones(len(Xs)), atol=1e-5)
    pred = model.predict(X)
    assert pred.shape == (len(X),) and np.isfinite(pred).all()
    assert model.score(X, y) > 0.0  # better than the mean on rows it has seen
    assert model.report()["path"] == "general"


def test_selector_choice_and_arguments(recorded):
    X, y = data(80)
    expected = {  # (task, fit_method) -> selectors called, in order
        (False, "grid"): ["_select_query"], (False, "adam"): ["_select_query", "_select_adam"],
        (False, "oof"): ["_select_oof"], (False, "nlml"): ["_select_nlml"], (False, "gcv"): ["_select_gcv_sure"],
        (False, "sure"): ["_select_gcv_sure"], (True, "nlml"): ["_select_query_clf"],
        (True, "sure"): ["_select_query_clf"],
    }
    for (classifier, method), names in expected.items():
        for r in recorded.values():
            r.calls.clear()
        target = labels(X) if classifier else y
        model, Xf, yf = split(X, target, classifier, fit_method=method, adam_steps=3, adam_lr=0.02, fusion_cap=7,
                              lam_grid=(0.01, 0.1), sigma2=0.5 if method == "sure" else None)
        G.fit_general(model, Xf, yf)
        assert [n for n in SELECTORS for _ in recorded[n].calls] == sorted(names, key=SELECTORS.index)
        args = recorded[names[-1]].calls[0]
        if method in ("oof", "gcv", "sure") and not classifier:
            assert np.array_equal(args[2], np.logspace(-5, 1, 25))
        if method in ("gcv", "sure") and not classifier:
            assert args[3:] == (method, model.cfg.sigma2, 7) and model.sigma2_ == model.cfg.sigma2
        if method == "nlml" and not classifier:
            assert args[2:4] == (3, 0.02)
        if names[0] in ("_select_query", "_select_query_clf"):
            assert recorded[names[0]].calls[0][5:7] == ((0.01, 0.1), 7)
        if method == "adam":
            w0, lam0 = G._select_query(*recorded["_select_query"].calls[0])
            assert np.array_equal(args[5], w0) and args[6] == lam0 and args[7:9] == (3, 0.02)
        if classifier:
            assert model.sigma2_ is None and model.base_["sigma2"] is None
            y_q = args[3]
            assert torch.equal(y_q.argmax(1), torch.as_tensor(model._yq_idx_))


@pytest.mark.parametrize("cap", [None, 50, 20])
def test_selection_subsample(recorded, cap):
    """At most select_cap support and query rows reach the selectors: numpy's default_rng(seed)
    draws the support rows, then the query rows, each sorted; no draw when a fold fits."""
    X, y = data(140)
    settings = {} if cap is None else {"select_cap": cap}
    model, X, y = split(X, y, support_cap=50, query_frac=0.5, seed=3, **settings)
    if cap is None:  # a configuration without the field falls back to 2000
        model.cfg = type("Bare", (), {k: v for k, v in vars(model.cfg).items() if k != "select_cap"})()
        model.cfg.resolved_gbdt_params = lambda: dict(SMALL)
    G.fit_general(model, X, y)
    bss, bqs, y_s, y_q, I_sel = recorded["_select_query"].calls[0][:5]
    ns, nq = 50, 70
    limit = 2000 if cap is None else cap
    rng = np.random.default_rng(3)
    s_idx = np.sort(rng.choice(ns, limit, replace=False)) if ns > limit else np.arange(ns)
    q_idx = np.sort(rng.choice(nq, limit, replace=False)) if nq > limit else np.arange(nq)
    Xs, Xq = folds(model, X)
    for got, full in zip(bss, reference_blocks(model, Xs, Xs)):
        assert torch.equal(got, full[s_idx][:, s_idx])
    for got, sel in zip(bqs, reference_blocks(model, Xq[q_idx], Xs[s_idx])):
        assert torch.allclose(got, sel, atol=1e-6) and got.shape == (len(q_idx), len(s_idx))
    assert torch.equal(y_s, model.y_s[s_idx]) and torch.equal(I_sel, torch.eye(len(s_idx)))
    y_q_full = model.ys.transform(y[model.qi.numpy()].reshape(-1, 1))
    np.testing.assert_allclose(y_q.numpy(), y_q_full[q_idx], rtol=1e-6)


def test_depths_3_3_add_their_weights_under_one_name():
    X, y = data(90)
    model, X, y = split(X, y, tree_depths=(3, 3))
    G.fit_general(model, X, y)
    assert [c.name for c in model.channels_] == ["tree_d3", "tree_d3", "rbf"]
    w = model.gen_w_
    assert w.shape == (3,) and list(model.weights_) == ["tree_d3", "rbf"]
    assert model.weights_["tree_d3"] == pytest.approx(float(w[0]) + float(w[1]))
    assert model.weights_["rbf"] == float(w[2])


# ------------------------------------------------------------------ query stages


def test_query_stages_walk_a_long_query_fold():
    """A query fold longer than one chunk: temperature and residual strength equal the ones
    computed from the whole query block at once."""
    X, y = data(5000, seed=2)
    clf, Xc, yc = split(X, labels(X), True, support_cap=40, query_frac=0.9)
    G.fit_general(clf, Xc, yc)
    _, Xq = folds(clf, Xc)
    assert len(Xq) > CHUNK
    _, scores = one_block_scores(clf, Xq)
    assert clf.T_cal_ == pytest.approx(G._fit_temperature(scores.numpy(), clf._yq_idx_), rel=1e-6)
    assert clf.T_cal_ != 1.0

    reg, Xr, yr = split(X, y, support_cap=40, query_frac=0.9, residual_nw=True, nw_topk=10)
    G.fit_general(reg, Xr, yr)
    _, Xq = folds(reg, Xr)
    K_qs, base = one_block_scores(reg, Xq)
    with torch.no_grad():
        r_oof = reg._oof_residuals(reg.K_ss_, reg.y_s, reg.lam_)
        corr = nw_smooth(K_qs, r_oof, rho=1.0, topk=10).flatten()
    y_q = torch.tensor(reg.ys.transform(yr[reg.qi.numpy()].reshape(-1, 1)), dtype=torch.float32)
    resid = (y_q - base).flatten()
    gamma = float((corr * resid).sum()) / float((corr * corr).sum())
    assert torch.allclose(reg.r_oof_, r_oof)
    assert 0.0 < reg.gamma_ < 1.0 and reg.gamma_ == pytest.approx(gamma, rel=1e-4)


@pytest.fixture(scope="module")
def plain_gamma():
    X, y = data(120, seed=5)
    model, X, y = split(X, y, residual_nw=True, nw_topk=10)
    G.fit_general(model, X, y)
    return model.gamma_


@pytest.mark.parametrize("scale, expected", [(-1.0, 0.0), (0.1, 1.0), (0.0, 0.0)])
def test_residual_strength_is_clipped(monkeypatch, plain_gamma, scale, expected):
    """The smoothed residuals scaled by `scale` give gamma / scale before the clip to [0, gamma_max];
    an all-zero smoothing gives 0 and keeps the residuals."""
    assert 0.1 < plain_gamma < 1.0
    real = heads.nw_smooth
    monkeypatch.setattr(heads, "nw_smooth", lambda *a, **k: real(*a, **k) * scale)
    X, y = data(120, seed=5)
    model, X, y = split(X, y, residual_nw=True, nw_topk=10)
    G.fit_general(model, X, y)
    assert model.gamma_ == expected and model.r_oof_.shape == (len(model.si), 1)


def test_residual_stage_is_skipped_for_a_classifier():
    X = data(80)[0]
    model, X, y = split(X, labels(X), True, residual_nw=True)
    G.fit_general(model, X, y)
    assert model.gamma_ == 0.0 and model.r_oof_ is None


# ------------------------------------------------------------------ failures and refits


def test_a_failed_refit_leaves_an_unfitted_model(monkeypatch):
    X, y = data(80)
    model, X, y = split(X, y)
    G.fit_general(model, X, y)
    model.predict(X[:3])
    assert hasattr(model, "_coef_cache")

    def broken(*args):
        raise RuntimeError("selector failed")

    monkeypatch.setattr(G, "_select_query", broken)
    with pytest.raises(RuntimeError, match="selector failed"):
        G.fit_general(model, X, y)
    assert not hasattr(model, "_fitted") and not hasattr(model, "_general") and not hasattr(model, "_coef_cache")
    with pytest.raises(AssertionError, match=r"^call fit\(\) first$"):
        model.predict(X[:3])


@pytest.mark.parametrize("settings, error, message", [
    ({"select_cap": 0}, ValueError, r"select_cap must be at least 1, got 0"),
    ({"select_cap": 30.0}, TypeError, r"^select_cap must be a whole number, got 30.0; pass an int$"),
    ({"fusion_cap": 60.0}, TypeError, r"^fusion_cap must be a whole number, got 60.0; pass an int$"),
])
def test_bad_caps_are_refused_before_any_write(settings, error, message):
    X, y = data(60)
    model, X, y = split(X, y, **settings)
    with pytest.raises(error, match=message):
        G.fit_general(model, X, y)
    assert not hasattr(model, "channels_")


# ------------------------------------------------------------------ prediction


@pytest.fixture(scope="module")
def regressor():
    X, y = data(120, seed=1)
    model, X, y = split(X, y, use_spectral=True, spectral_params=TINY_SPECTRAL, residual_nw=True, nw_topk=10)
    G.fit_general(model, X, y)
    return model, X, y


@pytest.fixture(scope="module")
def classifier():
    X = data(120, seed=4)[0]
    model, X, y = split(X, labels(X), True)
    G.fit_general(model, X, y)
    return model, X, y


def big(seed=6):
    return np.random.RandomState(seed).normal(size=(2 * CHUNK + 7, 3))


def test_regression_in_chunks_equals_one_block(regressor):
    model, X, _ = regressor
    assert model.gamma_ != 0.0
    rows = big()
    K_xs, base = one_block_scores(model, rows)
    with torch.no_grad():
        corr = nw_smooth(K_xs, model.r_oof_, rho=1.0, topk=10).flatten()
    expected = model.ys.inverse_transform((base.flatten() + model.gamma_ * corr).numpy().reshape(-1, 1)).ravel()
    pred = G.predict_general(model, rows)
    assert pred.dtype == np.float64 and pred.shape == (len(rows),)
    np.testing.assert_allclose(pred, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(model.predict(rows), pred)
    block = G.fused_block(model, rows)
    assert block.dtype == torch.float32 and block.shape == (len(rows), len(model.si))
    assert torch.allclose(block, K_xs, atol=1e-6) and torch.allclose(model._block_to(rows[:5]), K_xs[:5], atol=1e-6)
    scores, K = G.general_scores(model, rows[:9])
    assert scores.shape == (9, 1) and torch.allclose(scores, base[:9], atol=1e-5) and K.shape == (9, len(model.si))
    assert G.predict_general(model, rows[:1]).shape == (1,)
    assert G.predict_general(model, np.zeros((0, 3))).shape == (0,)
    assert G.fused_block(model, np.zeros((0, 3))).shape == (0, len(model.si))


def test_prediction_reuses_one_support_solve(regressor, monkeypatch):
    model, X, _ = regressor
    model = dill.loads(dill.dumps(model))
    model.__dict__.pop("_coef_cache", None)
    solves = []
    real = torch.linalg.solve
    monkeypatch.setattr(torch.linalg, "solve", lambda *a, **k: solves.append(1) or real(*a, **k))
    G.predict_general(model, big())
    G.predict_general(model, X)
    assert len(solves) == 1


def test_correction_off_or_zero_is_the_plain_ridge(regressor):
    model, X, _ = regressor
    plain = model.ys.inverse_transform(one_block_scores(model, X)[1].numpy()).ravel()
    for change in ({"gamma_": 0.0}, {"cfg": dataclasses.replace(model.cfg, residual_nw=False)}):
        other = dill.loads(dill.dumps(model))
        vars(other).update(change)
        np.testing.assert_allclose(G.predict_general(other, X), plain, rtol=1e-5, atol=1e-5)


def test_regressor_variance_goes_through_the_fused_block(regressor):
    model, X, _ = regressor
    mean, std = model.predict(X[:7], return_std=True)
    assert np.array_equal(mean, model.predict(X[:7])) and (std > 0).all()


def test_classifier_probabilities(classifier):
    model, X, y = classifier
    assert list(model.classes_) == ["no", "yes"] and model.T_cal_ > 0
    rows = big(8)
    _, scores = one_block_scores(model, rows)
    z = scores.numpy().astype(np.float64) / model.T_cal_
    p_ref = np.exp(z - z.max(1, keepdims=True))
    p_ref /= p_ref.sum(1, keepdims=True)
    p = model.predict_proba(rows)
    assert p.dtype == np.float32 and p.shape == (len(rows), 2)
    np.testing.assert_allclose(p, p_ref, atol=1e-5)
    np.testing.assert_allclose(p.sum(1), 1.0, atol=1e-6)
    labels_out = model.predict(rows)
    assert labels_out.dtype == model.classes_.dtype
    assert np.array_equal(labels_out, model.classes_[p.argmax(1)])
    assert model.score(X, y) > 0.8


@pytest.mark.parametrize("T_cal, calibrated, T", [
    (None, True, 1.0), (0.0, True, 1.0), (0.25, False, 1.0), (0.25, True, 0.25), (1e-40, True, 1e-40),
])
def test_temperature_of_the_probabilities(classifier, T_cal, calibrated, T):
    model, X, _ = classifier
    other = dill.loads(dill.dumps(model))
    other.T_cal_ = T_cal
    scores = G.general_scores(other, X[:20])[0].numpy().astype(np.float64)
    z = scores / T
    p_ref = np.exp(z - z.max(1, keepdims=True))
    p_ref /= p_ref.sum(1, keepdims=True)
    p = G.predict_proba_general(other, X[:20], calibrated=calibrated)
    assert np.isfinite(p).all()
    np.testing.assert_allclose(p, p_ref, atol=1e-5)


def test_tied_scores_take_the_first_class_and_empty_rows(classifier):
    model, X, _ = classifier
    flat = dill.loads(dill.dumps(model))
    flat.y_s = torch.zeros_like(model.y_s)  # every score 0: all classes tie
    p = flat.predict_proba(X[:4])
    np.testing.assert_allclose(p, 0.5)
    assert list(flat.predict(X[:4])) == ["no"] * 4
    assert model.predict_proba(np.zeros((0, 3))).shape == (0, 2)
    assert model.predict(np.zeros((0, 3))).shape == (0,)
    assert model.predict(X[:1]).shape == (1,) and model.predict_proba(X[:1]).shape == (1, 2)


# ------------------------------------------------------------------ through the estimator's fit


def same_state(fitted, driven):
    assert [c.name for c in fitted.channels_] == [c.name for c in driven.channels_]
    assert torch.equal(fitted.si, driven.si) and torch.equal(fitted.qi, driven.qi)
    np.testing.assert_array_equal(fitted.gen_w_, driven.gen_w_)
    assert (fitted.weights_, fitted.lam_, fitted.sigma2_, fitted.T_cal_, fitted.gamma_) == (
        driven.weights_, driven.lam_, driven.sigma2_, driven.T_cal_, driven.gamma_)
    assert torch.equal(fitted.K_ss_, driven.K_ss_)


@pytest.mark.parametrize("method", ["grid", "adam", "gcv", "sure", "oof", "nlml"])
def test_fit_hands_over_to_the_driver(method):
    X, y = data(90, seed=3)
    settings = dict(use_spectral=True, spectral_params=TINY_SPECTRAL, fit_method=method, adam_steps=4,
                    gbdt_params=dict(SMALL))
    model = FuseKernelModel(**settings)
    assert model.fit(X, y) is model
    driven, Xd, yd = split(X, y, **settings)
    G.fit_general(driven, Xd, yd)
    same_state(model, driven)
    np.testing.assert_allclose(model.predict(X[:30]), driven.predict(X[:30]), rtol=1e-6)
    assert model.T_cal_ == 1.0 and model.report()["path"] == "general"


def test_fit_with_depths_3_3_and_a_text_label_classifier():
    X, y = data(120, seed=8)
    reg = FuseKernelModel(tree_depths=(3, 3), gbdt_params=dict(SMALL)).fit(X, y)
    assert [c.name for c in reg.channels_] == ["tree_d3", "tree_d3", "rbf"]
    assert reg.weights_["tree_d3"] == pytest.approx(float(reg.gen_w_[0]) + float(reg.gen_w_[1]))

    text = labels(X)
    clf = FuseKernelModel(tree_depths=(3, 3), gbdt_params=dict(SMALL)).fit(X, text)
    assert clf.is_clf_ and list(clf.classes_) == ["no", "yes"] and clf.T_cal_ > 0
    assert [c.name for c in clf.channels_] == ["tree_d3", "tree_d3", "rbf"]
    p = clf.predict_proba(X)
    np.testing.assert_allclose(p.sum(1), 1.0, atol=1e-6)
    assert set(clf.predict(X)) <= {"no", "yes"} and clf.score(X, text) > 0.8
    assert clf.sigma2_ is None and clf.report()["path"] == "general"
