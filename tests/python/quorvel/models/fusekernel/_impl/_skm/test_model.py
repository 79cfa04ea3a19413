"""MSSKM: construction, training, the kernel-ridge and smoothing readouts,
calibration, the Nystrom feature map and the caller's random streams."""
import re

import dill
import numpy as np
import pandas as pd
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import model as model_module
from quorvel.models.fusekernel._impl._skm.model import MSSKM

SMALL = dict(d_phi=8, K=4, epochs=3, patience=2, verbose=False)


def make_data(n=190, task="reg", seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    if task == "reg":
        y = np.sin(X[:, 0]) + 0.5 * X[:, 1] + 0.05 * rng.normal(size=n)
    else:
        y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int) + (X[:, 2] > 1.0).astype(int)
    return X, y


@pytest.fixture(scope="module")
def reg_data():
    return make_data()


@pytest.fixture(scope="module")
def fitted_lanczos(reg_data):
    X, y = reg_data
    return MSSKM(solver="lanczos", cg_rank=400, **SMALL).fit(X, y)


# ---------------------------------------------------------------- construction


def test_defaults_and_stored_names():
    m = MSSKM()
    expected = dict(task_arg="auto", H=1, K=16, d_phi=128, omega_range=(0.005, 1.0), kernel="laplace", decoder="krr",
                    solver="auto", n_dense=20000, block=4096, m_nlml=2048, epochs=200, patience=20, seed=0,
                    verbose=True, learn_freq=True, m_decode=None, cg_rank=150)
    assert {k: getattr(m, k) for k in expected} == expected
    assert m.dt is torch.float64 and isinstance(m.dev, torch.device)
    for absent in ("task", "device", "smix_", "coef_"):
        assert not hasattr(m, absent)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(decoder="NW"), "decoder must be 'krr' or 'nw', got 'NW'"),
        (dict(decoder=None), "decoder must be 'krr' or 'nw', got None"),
        (dict(decoder="x", solver="y", spectral="z"), "decoder must be 'krr' or 'nw', got 'x'"),
        (dict(solver="gram_primal", spectral="z"),
         "solver must be 'auto', 'lanczos', 'matfree' or 'nystrom', got 'gram_primal'"),
        (dict(spectral="Free"), "spectral must be 'free' or 'density', got 'Free'"),
    ],
)
def test_checked_settings_in_order(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        MSSKM(**kwargs)


def test_settings_are_keyword_only_and_known():
    with pytest.raises(TypeError):
        MSSKM("auto")
    with pytest.raises(TypeError):
        MSSKM(n_inducing=3)
    assert MSSKM(kernel="rbf").kernel == "rbf"


def test_device_resolution(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert MSSKM().dev == torch.device("cuda")
    assert MSSKM(device="").dev == torch.device("cuda")
    assert MSSKM(device="cpu").dev == torch.device("cpu")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert MSSKM(device=None).dev == torch.device("cpu")


def test_small_shared_steps(capsys):
    m = MSSKM()
    m._log("a", 1, 2.5)
    assert capsys.readouterr().out == "a 1 2.5\n"
    MSSKM(verbose=False)._log("a")
    assert capsys.readouterr().out == ""
    assert m._t(np.arange(3)).dtype == torch.float64
    assert m._t(np.arange(3), torch.long).dtype == torch.int64
    m.y_mean_, m.y_std_ = 10.0, 2.0
    assert m._denorm(0.5) == 11.0
    assert torch.equal(m._denorm(torch.tensor([0.0, -1.0])), torch.tensor([10.0, 8.0]))
    with pytest.raises(AttributeError):
        MSSKM().ard_


# ---------------------------------------------------------------- fits over task x readout x solver

FIT_CASES = [
    ("reg", "krr", "lanczos", "laplace", "lanczos"),
    ("reg", "krr", "matfree", "gauss", "matfree"),
    ("reg", "krr", "nystrom", "laplace", "nystrom"),
    ("reg", "krr", "auto", "gram", "gram_primal"),
    ("reg", "nw", "auto", "laplace", "nw"),
    ("clf", "krr", "lanczos", "laplace", "lanczos"),
    ("clf", "krr", "matfree", "laplace", "matfree"),
    ("clf", "krr", "nystrom", "gram", "gram_primal"),
    ("clf", "nw", "nystrom", "laplace", "nw"),
]


@pytest.mark.parametrize("task, decoder, solver, kernel, decode", FIT_CASES)
def test_fit_table(capsys, task, decoder, solver, kernel, decode):
    X, y = make_data(task=task)
    m = MSSKM(decoder=decoder, solver=solver, kernel=kernel, H=2, gram_M=16, m_decode=400, block=64,
              **{**SMALL, "verbose": True})
    assert m.fit(X, y) is m
    line = capsys.readouterr().out
    pieces = (rf"\[ZO-DIZ\] task={task} H=2 K=4 d_phi=8 mix=True kernel={kernel} decode={decode} "
              rf"val=(\d+\.\d{{4}}) \((\d+) ep\) w=\[(.*)\]\n")
    match = re.fullmatch(pieces, line)
    assert match, line
    assert 1 <= int(match.group(2)) <= 3
    assert np.isclose(sum(float(v) for v in match.group(3).split()), 1.0, atol=2e-3)
    assert m.is_clf_ == (task == "clf") and m.solver_ == (decode if decoder == "krr" else m._resolve_solver(152))
    pred = m.predict(X[:50])
    assert pred.shape == (50,)
    if task == "clf":
        assert set(pred) <= set(m.classes_) and list(m.classes_) == [0, 1, 2]
        proba = m.predict_proba(X[:50])
        assert proba.shape == (50, 3) and np.all(np.isfinite(proba))
        assert np.allclose(proba.sum(1), 1.0) or decoder == "nw"
        assert (m.T_cal_ != 1.0 or decoder == "nw") and 10 ** -1.5 / 1.5 - 1e-12 <= m.T_cal_ <= 150 + 1e-9
    else:
        assert np.all(np.isfinite(pred)) and m.T_cal_ == 1.0
    assert (m.bank_weights_.sum(), m.ard_.shape, m.spectrum_.shape) == (pytest.approx(1.0), (3,), (2, 3, 4))
    has = {c for c in ("coef_", "nys_beta_", "gram_beta_") if hasattr(m, c)}
    expected = {"lanczos": {"coef_"}, "matfree": {"coef_"}, "nystrom": {"nys_beta_"}, "gram_primal": {"gram_beta_"},
                "nw": set()}[decode]
    assert has == expected


def test_dense_coefficients_at_full_rank(fitted_lanczos):
    m = fitted_lanczos
    with torch.no_grad():
        K = m.smix_.kmat(m.emb_tr_, m.emb_tr_)
        n = K.shape[0]
        exact = torch.linalg.solve(K + m.lam_ * torch.eye(n, dtype=K.dtype), m.Y_tr_)
    assert m.solver_ == "lanczos" and m.coef_.shape == (n, 1)
    assert torch.allclose(m.coef_, exact, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("kernel, solver", [("laplace", "nystrom"), ("gram", "auto")])
def test_feature_space_ridge_equals_dense_ridge(reg_data, kernel, solver):
    """Nystrom on every training row and the Gram primal ridge give the dense ridge's fitted values."""
    X, y = reg_data
    m = MSSKM(kernel=kernel, solver=solver, gram_M=16, block=50, **SMALL).fit(X, y)
    with torch.no_grad():
        K = m.smix_.kmat(m.emb_tr_, m.emb_tr_)
        n = K.shape[0]
        dense = K @ torch.linalg.solve(K + m.lam_ * torch.eye(n, dtype=K.dtype), m.Y_tr_)
        feature = m._krr_scores(m.emb_tr_)
    assert len(m.emb_Sdec_[0]) == n
    assert torch.allclose(feature, dense, atol=1e-4)
    if kernel == "gram":
        psi = m._gram_features(m.emb_tr_)
        assert psi.shape == (n, 32) and torch.allclose(psi @ psi.T, K, atol=1e-10)


def test_resolve_solver_boundaries():
    assert MSSKM()._resolve_solver(20000) == "lanczos"
    assert MSSKM()._resolve_solver(20001) == "nystrom"
    assert MSSKM(n_dense=30000)._resolve_solver(25000) == "lanczos"
    assert MSSKM(solver="matfree")._resolve_solver(100) == "matfree"
    assert MSSKM(kernel="gram", solver="matfree")._resolve_solver(10) == "gram_primal"


def test_query_blocks_match_one_block(fitted_lanczos, reg_data):
    m = fitted_lanczos
    X = reg_data[0][:10]
    whole = m._scores(X)
    m.block = 4
    try:
        assert torch.allclose(m._scores(X), whole, atol=1e-12)
        assert m._krr_scores([e[:0] for e in m.emb_tr_]).shape == (0, 1)
    finally:
        m.block = 4096


def test_nw_refit_after_krr_drops_coefficients(reg_data):
    X, y = reg_data
    m = MSSKM(solver="lanczos", **SMALL).fit(X, y)
    assert hasattr(m, "coef_")
    m.decoder = "nw"
    m.fit(X, y)
    assert not hasattr(m, "coef_")
    nw = m._scores(X[:5])
    krr = m._scores(X[:5], decoder="krr")  # solved late, by the matrix-free solve
    first = m.coef_
    m._scores(X[:5], decoder="krr")
    assert m.coef_ is first and not torch.allclose(nw, krr)
    assert torch.equal(m._scores(X[:5], decoder=""), nw)


def test_transform_cache_and_rank_orders(fitted_lanczos, reg_data):
    m = fitted_lanczos
    X = reg_data[0][:20]
    Z1 = m.transform(X)
    P = m._nys_P_cache
    Z2 = m.transform(X)
    assert np.array_equal(Z1, Z2) and m._nys_P_cache is P and Z1.dtype == np.float64
    Z5 = m.transform(X, rank=5)
    assert Z5.shape == (20, 5) and m._nys_P_cache is P
    # rank columns are the leading directions, largest first; the cached map ends with them ascending
    assert np.allclose(np.abs(Z5), np.abs(Z1[:, ::-1][:, :5]), atol=1e-8)
    assert m.transform(X, rank=10 ** 6).shape[1] == Z1.shape[1]


def test_transform_reproduces_the_support_kernel(reg_data):
    """With every training row as support, the map's inner products are the kernel of those rows."""
    X, y = reg_data
    m = MSSKM(**SMALL).fit(X[:150], y[:150], X_val=X[150:], y_val=y[150:])
    Z = m.transform(X[:4])
    with torch.no_grad():
        S = [e[:4] for e in m.emb_Sdec_]
        K = m.smix_.kmat(S, S).numpy()
    assert len(m.emb_Sdec_[0]) == 150
    assert np.allclose(Z @ Z.T, K, atol=1e-6)


# ---------------------------------------------------------------- seeding and mends


def test_fits_repeat_and_leave_the_callers_streams(monkeypatch, reg_data):
    X, y = reg_data
    torch.manual_seed(123)
    np.random.seed(7)
    torch_before, numpy_before = torch.get_rng_state(), np.random.get_state()
    a = MSSKM(**SMALL).fit(X, y).predict(X[:30])
    b = MSSKM(**SMALL).fit(X, y).predict(X[:30])
    assert np.array_equal(a, b)
    assert torch.equal(torch.get_rng_state(), torch_before)
    assert np.array_equal(np.random.get_state()[1], numpy_before[1])

    def boom(*args):
        raise RuntimeError("grid failed")

    monkeypatch.setattr(model_module, "init_banks", boom)
    with pytest.raises(RuntimeError, match="grid failed"):
        MSSKM(**SMALL).fit(X, y)
    assert torch.equal(torch.get_rng_state(), torch_before)


def test_constant_target_predicts_the_constant():
    X, _ = make_data(n=160)
    m = MSSKM(**SMALL).fit(X, np.full(160, 3.5))
    assert m.y_std_ == 1.0 and m.y_mean_ == 3.5
    assert np.allclose(m.predict(X[:10]), 3.5)


def test_epochs_below_one_refused_before_any_state(reg_data):
    m = MSSKM(**{**SMALL, "epochs": 0})
    with pytest.raises(ValueError, match=r"epochs must be at least 1, got 0"):
        m.fit(*reg_data)
    assert not hasattr(m, "smix_") and not hasattr(m, "scaler_")


def test_never_finite_validation_names_the_epochs(monkeypatch, reg_data):
    m = MSSKM(**SMALL)
    monkeypatch.setattr(MSSKM, "_val", lambda self, *args: float("nan"))
    with pytest.raises(RuntimeError, match=r"none of the 3 epochs gave a finite validation value"):
        m.fit(*reg_data)


@pytest.mark.parametrize("solver", ["lanczos", "matfree", "nystrom"])
def test_label_only_in_validation_keeps_scores_finite(solver):
    X, y = make_data(n=200, task="clf")
    y = (y > 0).astype(int)
    Xv, yv = X[150:], y[150:].copy()
    yv[:3] = 5
    m = MSSKM(solver=solver, **SMALL).fit(X[:150], y[:150], X_val=Xv, y_val=yv)
    assert list(m.classes_) == [0, 1, 5] and float(m.Y_tr_[:, 2].abs().sum()) == 0.0
    assert np.all(np.isfinite(m.predict_proba(X[:20])))


def test_task_inference_and_regressor_refuses_probabilities():
    X, _ = make_data(n=200)
    cases = [(np.arange(200) % 3, True), (np.arange(200) % 21 * 1.0, False), ((np.arange(200) % 2) * 1.0, True),
             (np.where(np.arange(200) % 2, "a", "b"), True)]
    for y, clf in cases:
        assert MSSKM(**{**SMALL, "epochs": 1}).fit(X, y).is_clf_ == clf
    reg = MSSKM(task="regression", **{**SMALL, "epochs": 1}).fit(X, np.arange(200) % 3)
    assert not reg.is_clf_
    with pytest.raises(ValueError, match="predict_proba is for classification"):
        reg.predict_proba(X[:3])


def test_data_frame_feature_names(reg_data):
    X, y = reg_data
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    m = MSSKM(**{**SMALL, "epochs": 1}).fit(frame, y)
    assert m.feature_names_in_ == ["a", "b", "c"]
    assert m.fit(X, y).feature_names_in_ is None


# ---------------------------------------------------------------- calibration and the smoothing loss


class _Embedder:
    def embed(self, X):
        return [X]


@pytest.mark.parametrize(
    "scores, labels, expected",
    [
        (np.zeros((6, 3)), [0, 1, 2, 0, 1, 2], 10 ** -1.5),                      # all equal: the smallest grid value
        (np.eye(3)[[0, 1, 2, 0, 1, 2]] * 0.5, [0, 1, 2, 0, 1, 2], 10 ** -1.5 / 1.5),  # always right: lower bound
        (np.eye(3)[[0, 1, 2, 0, 1, 2]] * 0.5, [1, 2, 0, 1, 2, 0], 150.0),          # always wrong: upper bound
    ],
)
def test_fit_temperature_bounds_and_ties(scores, labels, expected):
    m = MSSKM()
    m.smix_ = _Embedder()
    m._yva_idx = np.array(labels)
    m._krr_scores = lambda emb: torch.as_tensor(scores)
    assert m._fit_temperature(torch.zeros((6, 2))) == pytest.approx(expected, rel=1e-12)


def test_nw_loo_mse_values():
    assert float(MSSKM._nw_loo_mse(torch.ones((1, 1)), torch.tensor([[2.0]]))) == 4.0
    K = torch.tensor([[1.0, 0.5, 0.0], [0.5, 1.0, 0.5], [0.0, 0.5, 1.0]])
    Y = torch.tensor([[1.0], [2.0], [3.0]])
    # leave-one-out predictions 2, 2, 2
    assert float(MSSKM._nw_loo_mse(K, Y)) == pytest.approx(2.0 / 3.0)


def test_score_and_dill_round_trip(fitted_lanczos, reg_data):
    X, y = reg_data
    m = fitted_lanczos
    r2 = m.score(X, y)
    assert -1.0 < r2 <= 1.0
    assert m.score(X[:5], np.full(5, 1.0)) == -np.inf
    copy = dill.loads(dill.dumps(m))
    assert type(copy) is MSSKM and np.array_equal(copy.predict(X[:10]), m.predict(X[:10]))
