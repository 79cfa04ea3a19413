"""VariationalMSSKM: construction, the covariance factor and snapshots, the
posterior terms, training by the bound, and the predictive outputs."""
import math
import re
import types

import dill
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl._skm.variational import VariationalMSSKM

SMALL = dict(H=1, K=4, d_phi=8, n_inducing=24, epochs=4, patience=2, batch=64, verbose=False)


def make_data(n=200, task="reg", seed=0, noise=0.3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2))
    if task == "reg":
        return X, X[:, 0] + 0.5 * np.sin(2 * X[:, 1]) + noise * rng.normal(size=n)
    return X, np.where(X[:, 0] + 0.5 * X[:, 1] + 0.3 * rng.normal(size=n) > 0, "yes", "no")


@pytest.fixture(scope="module")
def reg_model():
    X, y = make_data()
    return VariationalMSSKM(**SMALL).fit(X, y), X, y


@pytest.fixture(scope="module")
def clf_model():
    X, y = make_data(task="clf")
    return VariationalMSSKM(**SMALL).fit(X, y), X, y


def test_defaults_and_stored_names():
    m = VariationalMSSKM()
    expected = dict(task_arg="auto", H=4, K=16, d_phi=128, M=256, n_quad=20, epochs=300, patience=30, batch=1024,
                    jitter=1e-05, seed=0, verbose=True, kernel="laplace")
    assert {k: getattr(m, k) for k in expected} == expected
    assert m.dt is torch.float64
    for absent in ("task", "n_inducing", "device"):
        assert not hasattr(m, absent)
    with pytest.raises(TypeError):
        VariationalMSSKM("regression")
    assert torch.equal(m._t([1, 2]), torch.tensor([1.0, 2.0], dtype=torch.float64))


def test_covariance_factor():
    m = VariationalMSSKM()
    m.LS_raw_ = torch.zeros((3, 3), dtype=torch.float64)
    assert torch.allclose(m._LS(), (math.log(2.0) + 1e-06) * torch.eye(3, dtype=torch.float64))
    m.LS_raw_ = math.log(math.e - 1) * torch.eye(3, dtype=torch.float64)
    assert torch.allclose(m._LS(), 1.000001 * torch.eye(3, dtype=torch.float64), atol=1e-15)
    raw = torch.randn((3, 3), dtype=torch.float64)
    m.LS_raw_ = raw
    base = m._LS()
    m.LS_raw_ = raw + torch.triu(torch.ones((3, 3), dtype=torch.float64), diagonal=1) * 7.0
    assert torch.equal(m._LS(), base) and torch.equal(base, torch.tril(base)) and bool((base.diagonal() > 1e-06).all())


def test_state_and_load_round_trip(reg_model):
    m = reg_model[0]
    st = m._state()
    assert list(st)[-4:] == ["__Z", "__mv", "__LS", "__s2"] and st["__Z"] is m.Z_
    assert list(st)[:-4] == list(m.smix_.state_dict())
    saved = {k: v.detach().clone() for k, v in st.items()}
    params = [m.Z_, m.m_v_, m.LS_raw_, m.log_sig2_, *m.smix_.parameters()]
    try:
        with torch.no_grad():
            for p in params:
                p.add_(1.0)
        m._load(saved)
        assert all(torch.equal(m._state()[k], v) for k, v in saved.items())
        with torch.no_grad():
            for p in params:
                p.add_(1.0)
        trained = {k for k in saved if k.startswith("__")} | dict(m.smix_.named_parameters()).keys()
        assert all(not torch.equal(m._state()[k], saved[k]) for k in trained)
    finally:
        m._load(saved)
    with pytest.raises(TypeError):
        m._load(None)


def _stub(K):
    m = VariationalMSSKM(jitter=1e-05)
    m.M = K.shape[0]
    m.Z_ = torch.zeros((K.shape[0], 1), dtype=torch.float64)
    m.smix_ = types.SimpleNamespace(embed=lambda Z: [Z], kmat=lambda A, B: K)
    return m


def test_inducing_factor_jitter_ladder():
    K = torch.diag(torch.tensor([1.0, -5e-03], dtype=torch.float64))
    L, _ = _stub(K)._chol_KMM()
    assert torch.allclose(L @ L.T, K + 1e-02 * torch.eye(2, dtype=torch.float64), atol=1e-14)
    well = torch.eye(2, dtype=torch.float64)
    L, _ = _stub(well)._chol_KMM()
    assert torch.allclose(L @ L.T, well * (1 + 1e-05))
    with pytest.raises(torch.linalg.LinAlgError):
        _stub(torch.diag(torch.tensor([1.0, -100.0], dtype=torch.float64)))._chol_KMM()


def test_prior_marginal_and_kl_at_the_start(reg_model):
    m = reg_model[0]
    saved = {k: v.detach().clone() for k, v in m._state().items()}
    try:
        with torch.no_grad():
            m.m_v_.zero_()
            m.LS_raw_.copy_(torch.eye(m.M, dtype=torch.float64) * math.log(math.e - 1))  # LS = 1.000001 I
        mu, s2 = m._latent(reg_model[1][:7])
        assert torch.allclose(mu, torch.zeros(7, dtype=torch.float64))
        assert torch.allclose(s2, torch.ones(7, dtype=torch.float64), atol=1e-05)
        assert abs(float(m._kl().detach())) < 1e-04
    finally:
        m._load(saved)


def test_training_outcome_and_summary(capsys):
    X, y = make_data(n=100)
    m = VariationalMSSKM(**{**SMALL, "n_inducing": 256, "verbose": True}).fit(X, y)
    line = capsys.readouterr().out
    assert re.fullmatch(r"\[Variational ZO-DIZ/SVGP\] reg\(Gauss\) H=1 K=4 M=80 val=\d+\.\d{4} \([1-4] ep\)\n", line), line
    assert m.M == 80 and m.Z_.shape == (80, 2) and not m.is_clf_
    assert not hasattr(m, "gh_z_")


def test_regression_outputs(reg_model):
    m, X, y = reg_model
    mean, var = m.predict_dist(X[:20])
    lat_mean, lat_std = m.predict_latent(X[:20])
    sig2 = float(torch.nn.functional.softplus(m.log_sig2_.detach()) + 1e-06)
    assert np.allclose(mean, lat_mean * m.y_std_ + m.y_mean_)
    assert np.allclose(var, m.y_std_ ** 2 * lat_std ** 2 + sig2 * m.y_std_ ** 2)
    assert np.array_equal(m.predict(X[:20]), mean)
    p1, p1_std = m.predict_proba_dist(X[:5])
    assert p1.shape == p1_std.shape == (5,)
    assert m.coverage(X, y, level=1.0) == 1.0 and m.coverage(X, y, level=1.5) == 0.0
    assert m.score(X[:5], np.full(5, 2.0)) == -np.inf
    with pytest.raises(ValueError, match=r"^predict_proba is for classification$"):
        m.predict_proba(X[:3])


def test_classification_outputs(clf_model):
    m, X, y = clf_model
    assert list(m.classes_) == ["no", "yes"] and m.is_clf_
    assert float(m.log_sig2_.detach()) == -2.2521684610440906 and m.gh_z_.shape == (m.n_quad,)
    proba = m.predict_proba(X)
    assert np.allclose(proba.sum(1), 1.0) and proba.min() >= 1e-06 and proba.max() <= 0.999999
    assert np.array_equal(m.predict(X), np.where(proba[:, 1] > 0.5, "yes", "no"))
    assert 0.0 <= m.score(X, y) <= 1.0
    assert m._val_metric(m._t(m.scaler_.transform(X[:len(m._yva)])), None) <= 13.82
    message = r"^predict_dist is for regression; use predict_proba / predict_proba_dist$"
    for call in (lambda: m.predict_dist(X[:3]), lambda: m.coverage(X[:3], y[:3])):
        with pytest.raises(ValueError, match=message):
            call()
    mu = torch.zeros(3, dtype=torch.float64)
    p, spread = m._prob_quad(mu, torch.tensor([1e-09, 1.0, 9.0], dtype=torch.float64))
    assert torch.allclose(p, torch.full((3,), 0.5, dtype=torch.float64)) and bool((spread.diff() > 0).all())


@pytest.mark.parametrize(
    "task, y",
    [
        ("auto", np.arange(200) % 3 * 1.0),
        ("classification", np.arange(200) % 3),
    ],
)
def test_classification_is_binary_only(task, y):
    X, _ = make_data()
    with pytest.raises(ValueError, match="^VariationalMSSKM classification is binary only$"):
        VariationalMSSKM(task=task, **SMALL).fit(X, y)


def test_fits_repeat_and_keep_the_callers_stream():
    X, y = make_data(n=120)
    torch.manual_seed(5)
    before = torch.get_rng_state()
    a = VariationalMSSKM(**SMALL).fit(X, y).predict(X[:10])
    b = VariationalMSSKM(**SMALL).fit(X, y).predict(X[:10])
    assert np.array_equal(a, b) and torch.equal(torch.get_rng_state(), before)
    with pytest.raises(ValueError, match="binary only"):
        VariationalMSSKM(task="classification", **SMALL).fit(X, np.arange(120) % 3)
    assert torch.equal(torch.get_rng_state(), before)
    with pytest.raises(ValueError, match="epochs must be at least 1, got 0"):
        VariationalMSSKM(**{**SMALL, "epochs": 0}).fit(X, y)


def test_a_fit_under_no_grad_trains_as_outside():
    """The training steps record their own gradients: a caller's no_grad changes nothing."""
    X, y = make_data(n=120)
    outside = VariationalMSSKM(**SMALL).fit(X, y).predict(X[:10])
    with torch.no_grad():
        inside = VariationalMSSKM(**SMALL).fit(X, y).predict(X[:10])
    assert np.array_equal(outside, inside)


def test_coverage_of_the_predictive_interval():
    """On 2,000 Gaussian rows the central 95% interval holds about 95% of held-out targets."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(2000, 2))
    y = X[:, 0] + 0.4 * rng.normal(size=2000)
    m = VariationalMSSKM(H=1, K=4, d_phi=8, n_inducing=32, epochs=15, patience=5, batch=512, lr=0.03,
                         verbose=False).fit(X[:1500], y[:1500])
    assert abs(m.coverage(X[1500:], y[1500:]) - 0.95) <= 0.03


def test_dill_round_trip(reg_model, clf_model):
    for m, X, _ in (reg_model, clf_model):
        copy = dill.loads(dill.dumps(m))
        assert type(copy) is VariationalMSSKM and np.array_equal(copy.predict(X[:10]), m.predict(X[:10]))
