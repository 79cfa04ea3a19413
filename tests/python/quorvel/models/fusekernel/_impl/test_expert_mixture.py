"""The spectral mixture of experts over a fitted fused-kernel model: settings,
kernel parts and their recombination, the native weighted Gram against the
numpy expressions, the per-expert selection, fitting, the forward pass,
evaluation, report and refusals."""
import math

import dill
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl import moe as moe_module
from quorvel.models.fusekernel._impl.diagnostics import _metrics
from quorvel.models.fusekernel._impl.model import FuseKernelModel
from quorvel.models.fusekernel._impl.moe import SpectralMoE, _recombined_product, _weighted_gram

SMALL = {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}

DEFAULTS = {"n_experts": 5, "n_landmarks": 1024, "drop_first": True, "calibrate": True, "covariance_type": "full",
            "reg_covar": 1e-4, "lam": None, "jitter": 1e-4, "optimize_per_cluster": False, "val_frac": 0.25,
            "alpha_grid": None, "beta_mult_grid": None, "lam_grid": None, "batch": 8192, "task": "auto", "seed": 0}


def data(n, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)


@pytest.fixture(scope="module")
def models():
    """Base models fitted on 100 rows with both channels, the tree alone and the RBF alone."""
    X, y = data(140)
    fits = {channels: FuseKernelModel(gbdt_params=SMALL, use_xgb="tree" in channels, use_rbf="rbf" in channels)
            .fit(X[:100], y[:100]) for channels in ("tree+rbf", "tree", "rbf")}
    return fits, X, y


@pytest.fixture(scope="module")
def mixture(models):
    fits, X, y = models
    return fits["tree+rbf"].mixture_of_experts(X[:100], y[:100], n_experts=3), X, y


@pytest.fixture
def recorded_selection(monkeypatch):
    """Replaces the selection by one that records its inputs and returns the first candidate."""
    calls = []

    def select(self, C_nm, D_nm, C_mm, D_mm, y, w, fit_idx, val_idx, alphas, lbs, lams):
        calls.append({"fit_idx": fit_idx, "val_idx": val_idx, "alphas": alphas, "lbs": lbs, "lams": lams})
        return alphas[0], lbs[0], lams[0]

    monkeypatch.setattr(SpectralMoE, "_select", select)
    return calls


def kernel(C, D, alpha, log_beta):
    if D is None:
        return C
    radial = np.exp(-math.exp(log_beta) * D)
    return radial if C is None else alpha * C + (1 - alpha) * radial


# ------------------------------------------------------------------ construction


def test_construction_stores_the_settings_and_the_channel_switches(models):
    fits, _, _ = models
    for base in fits.values():
        mixture = SpectralMoE(base)
        assert mixture.model is base and {k: getattr(mixture, k) for k in DEFAULTS} == DEFAULTS
        assert (mixture.use_xgb, mixture.use_rbf) == (base.cfg.use_xgb, base.cfg.use_rbf)
        assert not hasattr(mixture, "fit_") and not hasattr(mixture, "_fitted")
    values = [fits["tree"]] + [f"v{i}" for i in range(1, 17)]
    positional = SpectralMoE(*values)
    assert positional.n_landmarks == "v2" and positional.task == "v15" and positional.seed == "v16"


def test_an_unfitted_base_model_is_refused(models):
    fits, _, _ = models
    blank = type(fits["tree"])()
    with pytest.raises(AssertionError, match="^fit the base model first$"):
        SpectralMoE(blank)
    blank._fitted = False
    with pytest.raises(AssertionError, match="^fit the base model first$"):
        SpectralMoE(blank, 2)


# ------------------------------------------------------------------ parts and the native normal equations


@pytest.mark.parametrize("channels", ["tree+rbf", "tree", "rbf"])
def test_parts_and_support_parts(models, channels):
    fits, X, _ = models
    base = fits[channels]
    mixture = SpectralMoE(base, batch=7)
    C, D = mixture._parts(X[:15])
    whole = SpectralMoE(base)._parts(X[:15])
    m = base.K_ss_.shape[0]
    for part, full, on in ((C, whole[0], base.cfg.use_xgb), (D, whole[1], base.cfg.use_rbf)):
        assert (part is None) == (not on)
        if on:
            assert part.dtype == np.float64 and part.shape == (15, m)
            np.testing.assert_allclose(part, full, atol=1e-6)
    one_more = SpectralMoE(base, batch=14)._parts(X[:15])
    for part, full in zip(one_more, whole):
        if part is not None:
            np.testing.assert_allclose(part, full, atol=1e-6)
    C_mm, D_mm = mixture._support_parts()
    if base.cfg.use_xgb:
        assert C_mm.shape == (m, m) and np.all(np.diag(C_mm) == 1.0)
    if base.cfg.use_rbf:
        assert np.abs(np.diag(D_mm)).max() < 1e-4
    with pytest.raises(ValueError, match="X has no rows"):
        mixture._parts(X[:0])


def test_recombination_per_channel_set(models):
    fits, X, _ = models
    both, tree, rbf = (SpectralMoE(fits[k]) for k in ("tree+rbf", "tree", "rbf"))
    C, D = both._parts(X[:6])
    assert tree._K(C, None, 0.3, 2.0) is C
    np.testing.assert_allclose(rbf._K(None, D, 0.3, -0.5), np.exp(-math.exp(-0.5) * D))
    np.testing.assert_allclose(rbf._K(None, D, 0.9, -0.5), rbf._K(None, D, 0.1, -0.5))
    np.testing.assert_array_equal(both._K(C, D, 1.0, 0.2), C)
    np.testing.assert_allclose(both._K(C, D, 0.0, 0.2), np.exp(-math.exp(0.2) * D))


def test_base_kernel_is_reproduced_by_the_parts(models):
    fits, X, _ = models
    base = fits["tree+rbf"]
    mixture = SpectralMoE(base)
    C, D = mixture._parts(X[100:])
    alpha = float(torch.sigmoid(base.rho_))
    K = mixture._K(C, D, alpha, float(base.log_beta_))
    np.testing.assert_allclose(K, base._block_to(X[100:]).numpy(), atol=2e-6)


@pytest.mark.parametrize("channels", ["tree+rbf", "tree", "rbf"])
def test_native_gram_equals_the_numpy_expression(models, channels):
    fits, X, y = models
    C, D = SpectralMoE(fits[channels])._parts(X[:60])
    rng = np.random.RandomState(1)
    w, target = rng.uniform(size=60), y[:60]
    rows = np.array([5, 0, 59, 5, 17])
    for selection in (None, rows):
        G, b = _weighted_gram(C, D, 0.35, -0.7, w, target, selection)
        K = kernel(C, D, 0.35, -0.7)
        pick = slice(None) if selection is None else selection
        Ks, ws, ys = K[pick], w[pick], target[pick]
        np.testing.assert_allclose(G, Ks.T @ (ws[:, None] * Ks), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(b, Ks.T @ (ws * ys), rtol=1e-12, atol=1e-12)
        assert np.array_equal(G, G.T)
        coef = rng.normal(size=(K.shape[1], 2))
        np.testing.assert_allclose(_recombined_product(C, D, 0.35, -0.7, coef, selection), Ks @ coef, atol=1e-12)
        np.testing.assert_allclose(_recombined_product(C, D, 0.35, -0.7, coef[:, 0], selection), Ks @ coef[:, 0],
                                   atol=1e-12)


def test_native_gram_refusals(models):
    fits, X, y = models
    C, D = SpectralMoE(fits["tree+rbf"])._parts(X[:5])
    with pytest.raises(IndexError, match="row 5 is outside the parts' 5 rows"):
        _weighted_gram(C, D, 0.5, 0.0, np.ones(5), y[:5], [5])
    with pytest.raises(ValueError, match="w has 4 values for 5 rows"):
        _weighted_gram(C, D, 0.5, 0.0, np.ones(4), y[:5])
    with pytest.raises(ValueError, match="C and D differ in shape"):
        _weighted_gram(C, D[:3], 0.5, 0.0, np.ones(5), y[:5])


def test_solve_is_the_weighted_nystrom_ridge(models):
    fits, X, y = models
    mixture = SpectralMoE(fits["tree+rbf"], jitter=1e-3)
    C, D = mixture._parts(X[:50])
    C_mm, D_mm = mixture._support_parts()
    K, K_mm = mixture._K(C, D, 0.4, 0.1), mixture._K(C_mm, D_mm, 0.4, 0.1)
    w = np.random.RandomState(2).uniform(size=50)
    m = K_mm.shape[0]
    A = K.T @ (w[:, None] * K) + 0.3 * K_mm + 1e-3 * np.eye(m)
    coef = mixture._solve(K, w, y[:50], K_mm, 0.3)
    assert coef.dtype == np.float64 and coef.shape == (m,)
    np.testing.assert_allclose(coef, np.linalg.solve(A, K.T @ (w * y[:50])), rtol=1e-8, atol=1e-8)
    assert not mixture._solve(K, np.zeros(50), y[:50], K_mm, 0.3).any()


# ------------------------------------------------------------------ selection


def select_reference(mixture, C, D, C_mm, D_mm, y, w, fit_idx, val_idx, alphas, lbs, lams):
    """The selection as the numpy expressions state it, with every loss."""
    losses = []
    for a in alphas:
        for lb in lbs:
            Kf = kernel(None if C is None else C[fit_idx], None if D is None else D[fit_idx], a, lb)
            Kv = kernel(None if C is None else C[val_idx], None if D is None else D[val_idx], a, lb)
            Kmm = kernel(C_mm, D_mm, a, lb)
            for lam in lams:
                wf = w[fit_idx]
                A = Kf.T @ (wf[:, None] * Kf) + lam * Kmm + mixture.jitter * np.eye(len(Kmm))
                coef = np.linalg.solve(A, Kf.T @ (wf * y[fit_idx]))
                resid = Kv @ coef - y[val_idx]
                losses.append(((w[val_idx] * resid ** 2).sum() / (w[val_idx].sum() + 1e-10), a, lb, lam))
    return losses


def test_selection_picks_the_least_held_out_error(models):
    fits, X, y = models
    mixture = SpectralMoE(fits["tree+rbf"])
    C, D = mixture._parts(X[:100])
    C_mm, D_mm = mixture._support_parts()
    w = np.random.RandomState(4).uniform(size=100)
    perm = np.random.default_rng(0).permutation(100)
    val_idx, fit_idx = perm[:25], perm[25:]
    alphas, lbs, lams = [0.001, 0.5, 0.999], [-2.0, 0.0], [0.003, 0.3]
    args = (C, D, C_mm, D_mm, y[:100], w, fit_idx, val_idx, alphas, lbs, lams)
    losses = select_reference(mixture, *args)
    best = min(range(len(losses)), key=lambda i: (losses[i][0], i))
    assert mixture._select(*args) == losses[best][1:]


def test_selection_ties_keep_the_first_candidate(models):
    fits, X, y = models
    mixture = SpectralMoE(fits["tree+rbf"])
    C, D = mixture._parts(X[:40])
    C_mm, D_mm = mixture._support_parts()
    w = np.ones(40)
    w[:10] = 0.0
    chosen = mixture._select(C, D, C_mm, D_mm, y[:40], w, np.arange(10, 40), np.arange(10),
                             [0.25, 0.75], [0.5, 1.5], [0.01, 1.0])
    assert chosen == (0.25, 0.5, 0.01)  # no held-out weight: every loss is 0
    repeated = mixture._select(C, D, C_mm, D_mm, y[:40], np.ones(40), np.arange(10, 40), np.arange(10),
                               [0.6, 0.6], [0.0], [0.1, 0.1])
    assert repeated == (0.6, 0.0, 0.1)


# ------------------------------------------------------------------ fit


def test_defaults_keep_the_base_kernel_and_ridge(mixture, monkeypatch):
    fitted, X, y = mixture
    base = fitted.model
    experts = fitted.fit_
    assert experts.coef.shape == (3, base.K_ss_.shape[0]) and experts.coef.dtype == np.float64
    np.testing.assert_array_equal(experts.alpha, [float(torch.sigmoid(base.rho_))] * 3)
    np.testing.assert_array_equal(experts.log_beta, [float(base.log_beta_)] * 3)
    np.testing.assert_array_equal(experts.lam, [base.lam_] * 3)
    P = fitted.gate_.predict_proba(fitted.embedder_.transform(X[:100]))
    # the masses are float64 sums (the gate's probabilities are float32 where scikit-learn keeps the embedding's float32)
    np.testing.assert_allclose(experts.weight_mass, P.sum(axis=0, dtype=np.float64), rtol=1e-10)
    assert fitted.task_ == "regression" and fitted.classes_ is None and fitted._fitted is True
    assert fitted.embedder_.n_components == 4 and fitted.kmeans_.n_clusters == 3
    np.testing.assert_allclose(fitted.gate_.gmm_.means_init, fitted.kmeans_.cluster_centers_)
    C, D = fitted._parts(X[:100])
    C_mm, D_mm = fitted._support_parts()
    y_std = base.ys.transform(y[:100].reshape(-1, 1)).ravel()
    for g in range(3):
        K, K_mm = fitted._K(C, D, experts.alpha[g], experts.log_beta[g]), fitted._K(C_mm, D_mm, experts.alpha[g],
                                                                                    experts.log_beta[g])
        np.testing.assert_allclose(experts.coef[g], fitted._solve(K, P[:, g], y_std, K_mm, experts.lam[g]),
                                   rtol=1e-8, atol=1e-8)
    monkeypatch.setattr(SpectralMoE, "_select", lambda *a: pytest.fail("_select was called"))
    again = SpectralMoE(base, 3, lam=0.5).fit(X[:100], y[:100])
    assert again.fit_.lam.tolist() == [0.5] * 3


def test_forward_pass_mixes_the_experts(mixture):
    fitted, X, _ = mixture
    new = X[100:]
    pred, P, F = fitted._predict_std(new)
    assert pred.shape == (40,) and P.shape == F.shape == (40, 3) and P.dtype == np.float64
    np.testing.assert_allclose(pred, (P * F).sum(axis=1), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(P, fitted.gate_proba(new), rtol=1e-6)
    C, D = fitted._parts(new)
    for g in range(3):
        K = fitted._K(C, D, fitted.fit_.alpha[g], fitted.fit_.log_beta[g])
        np.testing.assert_allclose(F[:, g], K @ fitted.fit_.coef[g], atol=1e-10)
    np.testing.assert_allclose(fitted.predict(new), fitted.model.ys.inverse_transform(pred.reshape(-1, 1)).ravel())
    fitted.batch = 7
    try:
        blocked = fitted._predict_std(new)
    finally:
        fitted.batch = 8192
    for got, want in zip(blocked, (pred, P, F)):
        np.testing.assert_allclose(got, want, atol=1e-5)
    empty = fitted._predict_std(np.zeros((0, 3)))
    assert [e.shape for e in empty] == [(0,), (0, 3), (0, 3)]


def test_a_fitted_mixture_round_trips_through_dill(mixture):
    fitted, X, _ = mixture
    copy = dill.loads(dill.dumps(fitted))
    assert type(copy.fit_).__qualname__ == "_ExpertFit"
    np.testing.assert_array_equal(copy.predict(X[100:]), fitted.predict(X[100:]))


def test_candidate_lists(models, recorded_selection):
    fits, X, y = models
    base = fits["tree+rbf"]
    SpectralMoE(base, 2, optimize_per_cluster=True, lam=0.5).fit(X[:100], y[:100])
    call = recorded_selection[0]
    assert len(recorded_selection) == 2
    assert call["alphas"] == [0.001, 0.25, 0.5, 0.75, 0.9, 0.999]
    np.testing.assert_allclose(call["lbs"], [base.log_beta0 + math.log(v) for v in (0.25, 0.5, 1.0, 2.0, 4.0)])
    assert call["lams"] == [0.003, 0.01, 0.03, 0.1, 0.3, 1.0]
    recorded_selection.clear()
    own = SpectralMoE(base, 2, optimize_per_cluster=True, alpha_grid=(), beta_mult_grid=[3.0], lam_grid=[0.2, 0.4])
    own.fit(X[:100], y[:100])
    call = recorded_selection[0]
    assert len(call["alphas"]) == 6 and call["lbs"] == [base.log_beta0 + math.log(3.0)] and call["lams"] == [0.2, 0.4]
    assert own.fit_.lam.tolist() == [0.2, 0.2]


def test_one_channel_candidates(models, recorded_selection):
    fits, X, y = models
    tree = SpectralMoE(fits["tree"], 2, optimize_per_cluster=True, alpha_grid=[0.3], beta_mult_grid=[9.0],
                       lam_grid=[0.05]).fit(X[:100], y[:100])
    assert recorded_selection == []  # one combination: nothing to select
    assert tree.fit_.alpha.tolist() == [1.0, 1.0] and tree.fit_.log_beta.tolist() == [0.0, 0.0]
    assert tree.fit_.lam.tolist() == [0.05, 0.05]
    rbf = SpectralMoE(fits["rbf"], 2, optimize_per_cluster=True).fit(X[:100], y[:100])
    assert recorded_selection[0]["alphas"] == [0.0] and len(recorded_selection[0]["lbs"]) == 5
    assert rbf.fit_.alpha.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("n, held", [(10, 2), (14, 4), (2, 1)])
def test_held_out_split_sizes(models, recorded_selection, n, held):
    fits, X, y = models
    SpectralMoE(fits["tree+rbf"], 1, optimize_per_cluster=True, calibrate=False).fit(X[:n], y[:n])
    call = recorded_selection[0]
    perm = np.random.default_rng(0).permutation(n)
    assert call["val_idx"].tolist() == perm[:held].tolist() and call["fit_idx"].tolist() == perm[held:].tolist()


def test_real_selection_chooses_from_the_candidates(models):
    fits, X, y = models
    fitted = SpectralMoE(fits["tree+rbf"], 2, optimize_per_cluster=True, alpha_grid=[0.2, 0.8],
                         beta_mult_grid=[0.5, 2.0], lam_grid=[0.01, 1.0]).fit(X[:100], y[:100])
    assert set(fitted.fit_.alpha) <= {0.2, 0.8} and set(fitted.fit_.lam) <= {0.01, 1.0}
    lbs = {fits["tree+rbf"].log_beta0 + math.log(v) for v in (0.5, 2.0)}
    assert all(any(math.isclose(lb, v) for v in lbs) for lb in fitted.fit_.log_beta)


@pytest.mark.parametrize("labels, lo, span", [([0, 1], 0.0, 1.0), ([-1, 1], -1.0, 2.0)])
def test_binary_probability(models, labels, lo, span):
    fits, X, y = models
    target = np.where(y[:100] > np.median(y[:100]), labels[1], labels[0])
    fitted = fits["tree+rbf"].mixture_of_experts(X[:100], target, n_experts=2)
    assert fitted.task_ == "binary" and fitted.classes_.tolist() == labels
    np.testing.assert_allclose(fitted.predict_proba(X[100:]), np.clip((fitted.predict(X[100:]) - lo) / span, 0, 1))
    one = SpectralMoE(fits["tree+rbf"], 2, task="binary").fit(X[:100], np.full(100, 3.0))
    np.testing.assert_allclose(one.predict_proba(X[100:]), np.clip(one.predict(X[100:]) - 3.0, 0, 1))


# ------------------------------------------------------------------ evaluation and report


def test_evaluate_sets_base_and_mixture_side_by_side(mixture):
    fitted, X, y = mixture
    table = fitted.evaluate(X[100:], y[100:])
    keys = ["n", "r2", "rmse", "mae"]
    assert list(table.columns) == ["cluster"] + [f"base_{k}" for k in keys] + [f"moe_{k}" for k in keys]
    assert table["cluster"].tolist() == [0, 1, 2, "ALL"] and table.index.tolist() == [0, 1, 2, 3]
    assert table["base_n"].dtype == np.int64 and table["moe_n"].iloc[-1] == 40
    region = fitted.gate_proba(X[100:]).argmax(axis=1)
    assert table["base_n"][:3].tolist() == np.bincount(region, minlength=3).tolist()
    overall = _metrics(y[100:], fitted.model.predict(X[100:]), "regression", None)
    assert table.iloc[-1]["base_r2"] == overall["r2"]
    alone = X[100:][region == region[0]]
    lonely = fitted.evaluate(alone, y[100:][region == region[0]])
    empty = lonely[(lonely["cluster"] != "ALL") & (lonely["moe_n"] == 0)]
    assert len(empty) >= 1 and np.isinf(empty["moe_rmse"]).all()


def test_report_keys(mixture, models, recorded_selection):
    fitted, X, y = mixture
    out = fitted.report()
    assert list(out) == ["task", "n_experts", "optimize_per_cluster", "weight_mass", "temperature",
                         "membership_nll_raw", "membership_nll_calibrated", "ece_raw", "ece_calibrated"]
    assert out["weight_mass"] == [round(v, 1) for v in fitted.fit_.weight_mass]
    assert out["temperature"] == round(fitted.gate_.T_, 4) and out["ece_raw"] == round(fitted.gate_.ece_raw_, 4)
    fits, _, _ = models
    plain = SpectralMoE(fits["tree+rbf"], 2, calibrate=False).fit(X[:100], y[:100]).report()
    assert list(plain) == ["task", "n_experts", "optimize_per_cluster", "weight_mass", "temperature"]
    assert plain["temperature"] == 1.0
    expected = {"tree+rbf": ["alpha_per_expert", "beta_per_expert", "lambda_per_expert"],
                "tree": ["lambda_per_expert"], "rbf": ["beta_per_expert", "lambda_per_expert"]}
    for channels, keys in expected.items():
        out = SpectralMoE(fits[channels], 2, calibrate=False, optimize_per_cluster=True).fit(X[:100], y[:100]).report()
        assert list(out)[5:] == keys
    assert out["beta_per_expert"] == [round(math.exp(v), 4) for v in
                                      SpectralMoE(fits["rbf"], 2, calibrate=False, optimize_per_cluster=True)
                                      .fit(X[:100], y[:100]).fit_.log_beta]


# ------------------------------------------------------------------ refusals


@pytest.mark.parametrize("call", [
    lambda m, X: m.predict(X), lambda m, X: m.predict_proba(X), lambda m, X: m.gate_proba(X),
    lambda m, X: m._predict_std(X), lambda m, X: m.evaluate(X, np.zeros(len(X))), lambda m, X: m.report(),
])
def test_a_mixture_used_before_fit(models, call):
    fits, X, _ = models
    with pytest.raises(AssertionError, match="^fit the mixture first$"):
        call(SpectralMoE(fits["tree"]), X[:4])


def test_fit_refusals(models, mixture):
    fits, X, y = models
    general = FuseKernelModel(gbdt_params=SMALL).fit(X[:60], (y[:60] > 0).astype(int))
    assert general._general
    refusal = r"^mixture_of_experts\(\) currently supports the classic two-channel path .* not wired in yet\.$"
    with pytest.raises(NotImplementedError, match=refusal):
        SpectralMoE(general).fit(X[:60], y[:60])
    with pytest.raises(NotImplementedError, match=refusal):
        general.mixture_of_experts(X[:60], y[:60])
    for val_frac in (0.0, 1.0, 1.5):
        refitted = SpectralMoE(fits["tree+rbf"], 2, optimize_per_cluster=True, val_frac=val_frac)
        with pytest.raises(ValueError, match=f"val_frac must lie strictly between 0 and 1 when optimize_per_cluster "
                                             f"is on, got {val_frac}"):
            refitted.fit(X[:100], y[:100])
    with pytest.raises(ValueError, match="math domain error"):
        SpectralMoE(fits["rbf"], 2, optimize_per_cluster=True, beta_mult_grid=[1.0, 0.0]).fit(X[:100], y[:100])
    fitted, _, _ = mixture
    with pytest.raises(ValueError, match="^predict_proba is only defined for binary tasks$"):
        fitted.predict_proba(X[:3])
    off = SpectralMoE(fits["tree"])
    off.use_xgb = off.use_rbf = False
    with pytest.raises(ValueError, match="tree and RBF channels are both off"):
        off.fit(X[:100], y[:100])
    assert not hasattr(off, "fit_")


def test_a_failing_refit_leaves_no_earlier_state(models):
    fits, X, y = models
    refit = SpectralMoE(fits["tree+rbf"], 2).fit(X[:100], y[:100])
    refit.optimize_per_cluster, refit.val_frac = True, 2.0
    with pytest.raises(ValueError, match="val_frac"):
        refit.fit(X[:100], y[:100])
    assert not any(hasattr(refit, name) for name in ("task_", "gate_", "fit_", "_fitted"))
