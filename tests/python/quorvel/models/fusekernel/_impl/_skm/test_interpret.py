"""SpectralInterpreter on a hand-set front end and on fitted kernel machines:
names, responses and batching, ARD importance and metric interaction, effects,
the per-bank split, the functional ANOVA and FanovaResult."""
import re

import numpy as np
import pandas as pd
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import interpret as interpret_module
from quorvel.models.fusekernel._impl._skm.interpret import FanovaResult, SpectralInterpreter
from quorvel.models.fusekernel._impl._skm.model import MSSKM
from quorvel.models.fusekernel._impl._skm.variational import VariationalMSSKM

SMALL = dict(d_phi=8, K=4, epochs=3, patience=2, verbose=False)


class FrontEnd:
    """A spectral front end whose learned parameters are set by hand."""

    def __init__(self, relevance, amplitudes, omegas, weights=None, W=None, Wb=None):
        self.amplitudes = np.asarray(amplitudes, dtype=float)          # (H, d, K)
        self.H, self.d, self.K = self.amplitudes.shape
        self.relevance = np.asarray(relevance, dtype=float)
        self.omegas = [torch.tensor(o, dtype=torch.float64) for o in np.asarray(omegas, dtype=float)]
        self.weights = np.full(self.H, 1.0 / self.H) if weights is None else np.asarray(weights, dtype=float)
        self.mix = Wb is None
        if W is not None:
            self.enc = torch.nn.Linear(W.shape[1], W.shape[0]).to(torch.float64)
            with torch.no_grad():
                self.enc.weight.copy_(torch.tensor(W, dtype=torch.float64))
        if Wb is not None:
            self.Wb = torch.tensor(Wb, dtype=torch.float64)

    def ard(self):
        return self.relevance.copy()

    def spectrum(self):
        return self.amplitudes.copy()

    def w(self):
        return torch.tensor(self.weights)

    def _bank_spectrum(self, h):
        return self.omegas[h], torch.tensor(self.amplitudes[h])


class Model:
    """A model over a hand-set front end answering a given function of the rows."""

    def __init__(self, smix, f=None, is_clf=None, **attrs):
        self.smix_ = smix
        self.f = f if f is not None else (lambda X: X.sum(axis=1))
        self.calls = []
        if is_clf is not None:
            self.is_clf_ = is_clf
        self.__dict__.update(attrs)

    def predict(self, X):
        self.calls.append(len(X))
        return self.f(X)

    def predict_proba(self, X):
        self.calls.append(len(X))
        p = 1.0 / (1.0 + np.exp(-self.f(X)))
        return np.column_stack([1 - p, p])


def front(d=2, H=1, K=1, **kw):
    return FrontEnd(np.ones(d), np.ones((H, d, K)), np.ones((H, d, K)), **kw)


def stub(d=2, f=None, **kw):
    return SpectralInterpreter(Model(front(d), f=f, **kw))


@pytest.fixture(scope="module")
def reg_data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(150, 3))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.05 * rng.normal(size=150)
    return X, y


@pytest.fixture(scope="module")
def lanczos(reg_data):
    X, y = reg_data
    return MSSKM(solver="lanczos", cg_rank=300, H=2, **SMALL).fit(X, y)


# ---------------------------------------------------------------- construction and names


@pytest.mark.parametrize("model", [object(), Model(None), MSSKM()])
def test_a_model_without_front_end_is_refused(model):
    name = type(model).__name__
    message = (f"{name} has no ARD front-end. ARD interpretation is available for MSSKM and VariationalMSSKM; "
               "the additive GAMs expose shape_function(j) instead.")
    with pytest.raises(TypeError, match=re.escape(message) + "$"):
        SpectralInterpreter(model)


class Scaler:
    def __init__(self, names):
        self.feature_names_in_ = names


@pytest.mark.parametrize(
    "attrs, given, expected",
    [
        (dict(feature_names_in_=np.array(["age", "income"], dtype=object)), None, ["age", "income"]),
        (dict(feature_names_in_=None, scaler_=Scaler(np.array(["a", "b"]))), None, ["a", "b"]),
        (dict(feature_names_in_=["a", "b", "c"]), None, ["x0", "x1"]),
        (dict(feature_names_in_=[1, 2]), None, ["1", "2"]),
        (dict(scaler_=Scaler(["a"])), None, ["x0", "x1"]),
        ({}, None, ["x0", "x1"]),
        (dict(feature_names_in_=["a", "b"]), (3, 4), [3, 4]),
    ],
)
def test_feature_names_settle_in_order(attrs, given, expected):
    interp = SpectralInterpreter(Model(front(), **attrs), feature_names=given)
    assert interp.feature_names == expected
    assert interp.d == 2 and isinstance(interp.d, int)


def test_given_names_of_the_wrong_count():
    with pytest.raises(ValueError, match=r"^feature_names has 3 entries, expected 4$"):
        SpectralInterpreter(Model(front(d=4)), feature_names=["a", "b", "c"])


def test_fitted_frame_names_and_copies(reg_data):
    X, y = reg_data
    m = MSSKM(solver="nystrom", **SMALL).fit(pd.DataFrame(X, columns=["age", "income", "tenure"]), y)
    interp = SpectralInterpreter(m)
    assert interp.feature_names == ["age", "income", "tenure"]
    assert interp._omega.shape == interp._a.shape == (1, 3, 4)
    np.testing.assert_array_equal(interp._omega[0], m.smix_.omegas[0].detach().numpy())
    before = interp.relevance_.copy()
    with torch.no_grad():
        m.smix_.log_s.add_(1.0)
        m.smix_.omegas[0].mul_(3.0)
    np.testing.assert_array_equal(interp.relevance_, before)
    assert not np.allclose(interp._omega[0], m.smix_.omegas[0].detach().numpy())
    assert repr(interp) == "SpectralInterpreter(d=3, H=1, K=4)"


def test_density_front_end_reads_its_quadrature_frequencies(reg_data):
    X, y = reg_data
    m = MSSKM(spectral="density", Q=2, n_quad=3, solver="nystrom", d_phi=8, epochs=2, patience=1,
              verbose=False).fit(X, y)
    interp = SpectralInterpreter(m)
    with torch.no_grad():
        omega, amp = m.smix_._bank_spectrum(0)
    assert interp._omega.shape == (1, 3, 6)
    np.testing.assert_allclose(interp._omega[0], omega.numpy())
    np.testing.assert_allclose((interp._a ** 2).sum(-1), 1.0)
    assert np.isfinite(interp.feature_importance()).all()


def test_resolve_and_check_ref():
    interp = SpectralInterpreter(Model(front(), feature_names_in_=["age", "income"]))
    assert interp._resolve("income") == 1
    assert interp._resolve(7) == 7 and interp._resolve(np.int64(1)) == 1
    with pytest.raises(ValueError):
        interp._resolve("tenure")
    four = SpectralInterpreter(Model(front(d=4)))
    for bad, shape in [(np.zeros(120), "(120,)"), (np.zeros((120, 3)), "(120, 3)")]:
        with pytest.raises(ValueError, match=re.escape(f"X_ref must be (R, 4); got {shape}") + "$"):
            four._check_ref(bad)
    ok = four._check_ref([[1, 2, 3, 4]])
    assert ok.dtype == np.float64 and four._check_ref(np.zeros((0, 4))).shape == (0, 4)


# ---------------------------------------------------------------- responses and batching


def test_response_by_task():
    X = np.array([[0.0, 1.0], [2.0, -1.0]])
    f = lambda Z: Z[:, 0] - Z[:, 1]
    assert np.array_equal(stub(f=f)._response(X), f(X))
    assert np.array_equal(stub(f=f, is_clf=False)._response(X), f(X))
    np.testing.assert_allclose(stub(f=f, is_clf=True)._response(X.tolist()), 1 / (1 + np.exp(-f(X))))


def test_batched_response_asks_the_model_chunk_by_chunk():
    interp = stub(f=lambda Z: Z[:, 0] * 2.0)
    seen = []
    real = interp._response
    interp._response = lambda Z: (seen.append(len(Z)), real(Z))[1]
    Z = np.column_stack([np.arange(10000.0), np.zeros(10000)])
    out = interp._response_batched(Z, 4096)
    assert seen == [4096, 4096, 1808]
    assert out.dtype == np.float64 and np.array_equal(out, Z[:, 0] * 2.0)
    seen.clear()
    assert interp._response_batched(np.zeros((0, 2)), 4096).shape == (0,) and seen == []


@pytest.mark.parametrize("batch", [0, -3])
def test_a_batch_below_one_is_refused_before_the_model(batch):
    interp = stub()
    with pytest.raises(ValueError, match=f"batch must be a positive number of rows, got {batch}"):
        interp._response_batched(np.ones((5, 2)), batch)
    assert interp.model.calls == []


def test_grid():
    np.testing.assert_allclose(SpectralInterpreter._grid(np.arange(1.0, 102.0), 5), [3, 27, 51, 75, 99])
    assert np.array_equal(SpectralInterpreter._grid(np.full(7, 2.5), 4), np.full(4, 2.5))
    assert np.array_equal(SpectralInterpreter._grid(np.arange(1.0, 102.0), 1), [3.0])


# ---------------------------------------------------------------- importance and interaction


@pytest.mark.parametrize(
    "relevance, amplitudes, omegas, raw, normalised, energy, order",
    [
        ([1, 1], [1, 2], [1, 1], [1, 4], [0.2, 0.8], [1, 4], [1, 0]),
        ([1, 2], [1, 1], [1, 0.5], [1, 1], [0.5, 0.5], [1, 1], [1, 0]),
        ([1, 1], [0, 0], [1, 1], [0, 0], [0, 0], [0, 0], [1, 0]),
        ([3, 1], [1, 1], [1, 1], [9, 1], [0.9, 0.1], [1, 1], [0, 1]),
    ],
)
def test_worked_importances(relevance, amplitudes, omegas, raw, normalised, energy, order):
    smix = FrontEnd(relevance, np.reshape(amplitudes, (1, 2, 1)), np.reshape(omegas, (1, 2, 1)))
    interp = SpectralInterpreter(Model(smix))
    np.testing.assert_allclose(interp.feature_importance(normalize=False), raw)
    np.testing.assert_allclose(interp.feature_importance(), normalised)
    np.testing.assert_allclose(interp.energy_, energy)
    ranking = interp.ranking()
    assert [name for name, _ in ranking] == [f"x{j}" for j in order]
    assert all(type(v) is float for _, v in ranking)


def test_importance_sums_over_banks_and_atoms():
    rng = np.random.default_rng(3)
    a, om, s, w = rng.random((2, 3, 4)), rng.random((2, 3, 4)), rng.random(3), np.array([0.3, 0.7])
    interp = SpectralInterpreter(Model(FrontEnd(s, a, om, weights=w)))
    expected = np.array([s[j] ** 2 * sum(w[h] * a[h, j, k] ** 2 * om[h, j, k] ** 2 for h in range(2) for k in range(4))
                         for j in range(3)])
    np.testing.assert_allclose(interp.feature_importance(normalize=False), expected)
    np.testing.assert_allclose(interp.energy_, np.einsum("h,hdk->d", w, a ** 2))


@pytest.mark.parametrize(
    "W, normalize, zero_diagonal, expected",
    [
        (np.eye(4), False, False, np.eye(2) * np.sqrt(2)),
        (np.eye(4), True, False, np.eye(2)),
        (np.ones((1, 4)), False, False, np.full((2, 2), 2.0)),
        (np.ones((1, 4)), True, False, np.ones((2, 2))),
        (np.ones((1, 4)), True, True, 1 - np.eye(2)),
        (np.eye(4), True, True, np.zeros((2, 2))),
    ],
)
def test_shared_encoder_interaction(W, normalize, zero_diagonal, expected):
    interp = SpectralInterpreter(Model(front(W=W)))
    M = interp.interaction_matrix(normalize=normalize, zero_diagonal=zero_diagonal)
    np.testing.assert_allclose(M, expected)


def test_interaction_couples_blocks_of_the_right_features():
    W = np.zeros((2, 6))
    W[0, [0, 1]] = 1.0  # feature 0
    W[0, [4, 5]] = 3.0  # feature 2, on the same output as feature 0
    W[1, [2, 3]] = 2.0  # feature 1 alone
    M = SpectralInterpreter(Model(FrontEnd(np.ones(3), np.ones((1, 3, 1)), np.ones((1, 3, 1)), W=W))
                            ).interaction_matrix(normalize=False)
    full = W.T @ W
    expected = np.array([[np.linalg.norm(full[2 * i:2 * i + 2, 2 * j:2 * j + 2]) for j in range(3)] for i in range(3)])
    np.testing.assert_allclose(M, expected)
    assert M[0, 2] > 0 and M[0, 1] == 0 and M[1, 2] == 0


def test_block_diagonal_interaction():
    Wb = np.arange(2 * 2 * 3, dtype=float).reshape(2, 2, 3)
    interp = SpectralInterpreter(Model(front(Wb=Wb)))
    raw = interp.interaction_matrix(normalize=False)
    np.testing.assert_allclose(np.diag(raw), [np.linalg.norm(B @ B.T) for B in Wb])
    assert raw[0, 1] == raw[1, 0] == 0
    assert not interp.interaction_matrix(zero_diagonal=True).any()


def test_summary_example_and_widths():
    smix = FrontEnd([0.5, 1.25], np.ones((1, 2, 1)), np.ones((1, 2, 1)))
    interp = SpectralInterpreter(Model(smix))
    interp.relevance_ = np.array([0.5, 1.25])
    interp.energy_ = np.array([1.0, 2.0])
    interp.feature_importance = lambda normalize=True: np.array([0.25, 0.75])
    assert interp.summary() == ("feature  importance  relevance    energy\n"
                                "-------  ----------  ---------  --------\n"
                                "     x1      0.7500     1.2500    2.0000\n"
                                "     x0      0.2500     0.5000    1.0000")
    assert interp.summary(top=1).count("\n") == 2
    assert interp.summary(top=0) == ("feature  importance  relevance    energy\n"
                                     "-------  ----------  ---------  --------")
    interp.feature_names = ["x0", "a_long_name"]
    lines = interp.summary().split("\n")
    assert lines[1].startswith("-" * 11 + "  ") and lines[2] == "a_long_name      0.7500     1.2500    2.0000"
    assert interp.summary(top=-1).split("\n")[0].startswith("    feature")


def test_summary_shows_normalised_importance():
    interp = SpectralInterpreter(Model(FrontEnd([1, 1], np.reshape([1, 2], (1, 2, 1)), np.ones((1, 2, 1)))))
    assert interp.summary().split("\n")[2].split()[:2] == ["x1", "0.8000"]


def test_module_feature_importance(lanczos):
    names, imp = interpret_module.feature_importance(lanczos, ["a", "b", "c"], normalize=False)
    interp = SpectralInterpreter(lanczos)
    assert names == ["a", "b", "c"]
    np.testing.assert_array_equal(imp, interp.feature_importance(normalize=False))
    with pytest.raises(TypeError, match="^MSSKM has no ARD front-end"):
        interpret_module.feature_importance(MSSKM())


# ---------------------------------------------------------------- partial dependence


def brute_pd(f, X, j, grid):
    out = []
    for g in grid:
        Z = X.copy()
        Z[:, j] = g
        out.append(f(Z).mean())
    return np.array(out)


def test_effects_equal_a_brute_force_sweep(lanczos, reg_data):
    X = reg_data[0][:40]
    interp = SpectralInterpreter(lanczos)
    grid, raw = interp.main_effect(0, X, n_grid=7, center=False)
    np.testing.assert_allclose(raw, brute_pd(lanczos.predict, X, 0, grid), rtol=1e-10, atol=1e-12)
    _, centred = interp.main_effect("x0", X, grid=grid)
    np.testing.assert_allclose(np.interp(X[:, 0], grid, centred).mean(), 0.0, atol=1e-12)
    np.testing.assert_allclose(raw - centred, np.full(7, raw[0] - centred[0]))

    gj, gk, surface = interp.interaction_effect(1, 2, X, n_grid=4, center=False)
    joint = np.array([[lanczos.predict(np.column_stack([X[:, 0], np.full(40, a), np.full(40, b)])).mean()
                       for b in gk] for a in gj])
    f0 = lanczos.predict(X).mean()
    fj = interp.main_effect(1, X, grid=gj)[1]
    fk = interp.main_effect(2, X, grid=gk)[1]
    np.testing.assert_allclose(surface, joint - f0 - fj[:, None] - fk[None, :], rtol=1e-9, atol=1e-10)
    _, _, centred = interp.interaction_effect(1, 2, X, n_grid=4)
    at = SpectralInterpreter._bilinear(gj, gk, centred, X[:, 1], X[:, 2])
    assert abs(at.mean()) < 1e-10


def test_batch_changes_nothing_and_bounds_every_call():
    f = lambda Z: np.sin(Z[:, 0]) * Z[:, 1] + Z[:, 2] ** 2
    X = np.random.default_rng(1).normal(size=(13, 3))
    one = SpectralInterpreter(Model(front(d=3), f=f))
    many = SpectralInterpreter(Model(front(d=3), f=f))
    a = one.interaction_effect(0, 1, X, n_grid=3, batch=10 ** 6)
    b = many.interaction_effect(0, 1, X, n_grid=3, batch=5)
    for x, y in zip(a, b):
        np.testing.assert_allclose(x, y, rtol=1e-12, atol=1e-14)
    assert max(many.model.calls) == 5 and len(one.model.calls) == 4
    assert sum(one.model.calls) == 13 * (1 + 3 + 3 + 9)


def test_additive_response_has_no_interaction():
    f = lambda Z: np.sin(Z[:, 0]) + Z[:, 1] ** 2 - 0.5 * Z[:, 2]
    X = np.random.default_rng(2).normal(size=(30, 3))
    interp = SpectralInterpreter(Model(front(d=3), f=f))
    _, _, raw = interp.interaction_effect(0, 1, X, n_grid=5, center=False)
    np.testing.assert_allclose(raw, np.full_like(raw, raw[0, 0]), atol=1e-12)
    _, _, centred = interp.interaction_effect(0, 1, X, n_grid=5)
    np.testing.assert_allclose(centred, 0.0, atol=1e-12)


def test_classifier_effects_are_probabilities():
    f = lambda Z: 3 * Z[:, 0]
    X = np.random.default_rng(4).normal(size=(25, 2))
    _, raw = stub(f=f, is_clf=True).main_effect(0, X, n_grid=6, center=False)
    assert ((raw > 0) & (raw < 1)).all() and np.all(np.diff(raw) > 0)


def test_one_value_grid_and_constant_feature():
    X = np.column_stack([np.random.default_rng(5).normal(size=20), np.full(20, 3.0)])
    interp = stub(f=lambda Z: Z[:, 0] * Z[:, 1] + Z[:, 0] ** 2)
    grid, effect = interp.main_effect(0, X, grid=[0.5])
    assert grid.tolist() == [0.5] and effect.tolist() == [0.0]
    grid, effect = interp.main_effect(1, X, n_grid=5)
    assert np.array_equal(grid, np.full(5, 3.0)) and np.allclose(effect, 0.0, atol=1e-12)
    gj, gk, surface = interp.interaction_effect(0, 1, X, n_grid=4)
    assert np.isfinite(surface).all() and np.allclose(surface, 0.0, atol=1e-10)


def test_effect_argument_errors_come_before_the_model():
    interp = stub()
    with pytest.raises(ValueError, match="too many values to unpack"):
        interp.interaction_effect(0, 1, np.ones((4, 2)), grids=([1, 2], [1, 2], [3]))
    with pytest.raises(IndexError, match="index 5 is out of bounds for axis 1 with size 2"):
        interp.main_effect(5, np.ones((4, 2)))
    assert interp.model.calls == []


@pytest.mark.parametrize(
    "px, py, expected",
    [
        ([0.0, 1.0, 3.0], [10.0, 20.0, 20.0], [0.0, 11.0, 13.0]),   # the nodes
        ([-5.0, 9.0], [0.0, 99.0], [0.0, 13.0]),                    # outside: the edge values
        ([0.5, 2.0], [15.0, 15.0], [4.25, 7.0]),                     # cell centres: mean of the corners
    ],
)
def test_bilinear(px, py, expected):
    gx, gy = np.array([0.0, 1.0, 3.0]), np.array([10.0, 20.0])
    Z = np.array([[0.0, 5.0], [1.0, 11.0], [3.0, 13.0]])
    np.testing.assert_allclose(SpectralInterpreter._bilinear(gx, gy, Z, np.array(px), np.array(py)), expected)


def test_bilinear_repeated_and_single_values():
    Z = np.array([[1.0, 2.0], [3.0, 4.0]])
    out = SpectralInterpreter._bilinear(np.array([2.0, 2.0]), np.array([0.0, 1.0]), Z, np.array([2.0, 1.0, 5.0]),
                                        np.array([0.5, 0.5, 0.5]))
    np.testing.assert_allclose(out, [1.5, 1.5, 3.5])
    one = SpectralInterpreter._bilinear(np.array([4.0]), np.array([0.0, 1.0]), Z[:1], 7.0, 0.25)
    assert one.shape == () and float(one) == 1.25


# ---------------------------------------------------------------- per-bank split


@pytest.mark.parametrize("H, kernel", [(2, "laplace"), (1, "laplace"), (2, "gauss")])
def test_bank_components_add_up_to_predict(reg_data, H, kernel):
    X, y = reg_data
    m = MSSKM(solver="lanczos", cg_rank=300, H=H, kernel=kernel, **SMALL).fit(X, y)
    comps, intercept = SpectralInterpreter(m).bank_decomposition(X[:30])
    assert comps.shape == (H, 30) and intercept == m.y_mean_ and type(intercept) is float
    np.testing.assert_allclose(comps.sum(0) + intercept, m.predict(X[:30]), rtol=1e-8, atol=1e-8)
    assert np.isfinite(comps).all() and (H == 1 or np.abs(comps).min(axis=1).max() > 0)


def test_bank_split_of_a_classifier(reg_data):
    X, _ = reg_data
    labels = (X[:, 0] > 0).astype(int)
    m = MSSKM(task="classification", solver="lanczos", cg_rank=300, H=2, **SMALL).fit(X, labels)
    comps, none = SpectralInterpreter(m).bank_decomposition(X[:25])
    assert none is None and comps.shape == (2, 25, 2)
    assert np.array_equal(m.classes_[comps.sum(0).argmax(1)], m.predict(X[:25]))


def test_bank_split_needs_dense_coefficients(reg_data):
    X, y = reg_data
    message = ("bank_decomposition needs the KRR decode of MSSKM; VariationalMSSKM uses inducing points, "
               "not stored coefficients.")
    nystrom = MSSKM(solver="nystrom", **SMALL).fit(X, y)
    variational = VariationalMSSKM(H=1, K=4, d_phi=8, n_inducing=16, epochs=2, patience=1, batch=64,
                                   verbose=False).fit(X, y)
    for model in (nystrom, variational):
        with pytest.raises(TypeError, match=re.escape(message) + "$"):
            SpectralInterpreter(model).bank_decomposition(X[:5])


# ---------------------------------------------------------------- functional ANOVA


def ranked_front(importances):
    """A front end whose raw ARD importances are the given values."""
    d = len(importances)
    return FrontEnd(np.ones(d), np.sqrt(np.reshape(importances, (1, d, 1))), np.ones((1, d, 1)))


def test_fanova_balances_and_finds_the_pair():
    rng = np.random.default_rng(6)
    X = rng.uniform(-1, 1, size=(600, 3))
    f = lambda Z: Z[:, 0] + 2 * Z[:, 1] * Z[:, 2]
    interp = SpectralInterpreter(Model(ranked_front([3.0, 2.0, 1.0]), f=f))
    res = interp.fanova(X, n_bins=6)
    y = f(X)
    assert res.f0 == pytest.approx(y.mean(), abs=1e-3) and res.total_var == pytest.approx(y.var())
    parts = sum(v[2] for v in res.main.values()) + sum(v[3] for v in res.interaction.values())
    assert parts + res.covariance + res.remainder == pytest.approx(res.total_var, rel=1e-12)
    assert list(res.interaction) == [("x0", "x1"), ("x0", "x2"), ("x1", "x2")]
    share = dict(res.importance())
    # variances 1/3 (x0) and 4/9 (the pair) of 7/9
    assert share["x0"] > 0.35 and share["x1 x x2"] > 0.45 and share["x0 x x1"] < 0.01
    centers, values, _ = res.main["x0"]
    assert np.all(np.diff(values) > 0) and np.all(np.diff(centers) > 0)


def test_fanova_constant_feature_and_no_sweeps():
    rng = np.random.default_rng(7)
    X = np.column_stack([rng.normal(size=200), np.full(200, 1.5)])
    f = lambda Z: np.sin(Z[:, 0]) + Z[:, 0] * Z[:, 1]
    interp = stub(f=f)
    res = interp.fanova(X)
    centers, values, var = res.main["x1"]
    assert centers.tolist() == [1.5] and values.tolist() == [0.0] and var == 0.0
    assert res.interaction[("x0", "x1")][3] == pytest.approx(0.0, abs=1e-20)
    idle = interp.fanova(X, backfit_iters=0)
    y = f(X)
    assert idle.f0 == pytest.approx(y.mean()) and idle.explained_var == pytest.approx(0.0, abs=1e-20)
    assert idle.covariance == pytest.approx(0.0, abs=1e-20) and idle.remainder == pytest.approx(y.var())
    assert all(not v[1].any() for v in idle.main.values())


def test_fanova_subsample_and_pairs_from_the_pool(monkeypatch):
    rng = np.random.default_rng(8)
    X = rng.normal(size=(50, 8))
    interp = SpectralInterpreter(Model(ranked_front([1, 8, 2, 7, 3, 6, 4, 5]), f=lambda Z: Z[:, 0] * Z[:, 1]))
    seen = []
    real = interp._response_batched
    interp._response_batched = lambda Z, batch: (seen.append(Z.copy()), real(Z, batch))[1]
    before = np.random.get_state()[1].copy()
    res = interp.fanova(X, ref_size=20, seed=3, n_bins=4)
    rows = np.sort(np.random.RandomState(3).choice(50, 20, replace=False))
    np.testing.assert_array_equal(seen[0], X[rows])
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    pool = ["x1", "x3", "x5", "x7", "x6", "x4"]
    assert list(res.interaction) == [(pool[a], pool[b]) for a in range(6) for b in range(a + 1, 6)]
    few = interp.fanova(X, features=["x2", 0, "x4", 6], n_bins=4, max_interaction_features=None)
    assert list(few.main) == ["x2", "x0", "x4", "x6"]
    assert list(few.interaction) == [("x6", "x4"), ("x6", "x2"), ("x6", "x0"), ("x4", "x2"), ("x4", "x0"),
                                     ("x2", "x0")]


@pytest.mark.parametrize("kwargs", [dict(interactions=False), dict(max_interaction_features=1),
                                    dict(features=[2])])
def test_fanova_without_pairs(kwargs):
    X = np.random.default_rng(9).normal(size=(40, 3))
    interp = SpectralInterpreter(Model(front(d=3), f=lambda Z: Z[:, 0] * Z[:, 1]))
    calls = []
    real = interp.feature_importance
    interp.feature_importance = lambda normalize=True: (calls.append(normalize), real(normalize))[1]
    res = interp.fanova(X, n_bins=4, **kwargs)
    assert res.interaction == {}
    assert calls == ([] if "interactions" in kwargs else [False])


def test_fanova_of_a_classifier_is_on_the_probability_scale():
    X = np.random.default_rng(10).normal(size=(120, 2))
    res = stub(f=lambda Z: 4 * Z[:, 0], is_clf=True).fanova(X, n_bins=5)
    assert 0 < res.f0 < 1 and res.total_var < 0.25


def test_module_fanova_passes_keywords(reg_data):
    X, _ = reg_data
    model = Model(front(d=3), f=lambda Z: Z[:, 0])
    res = interpret_module.fanova(model, X[:30], ["a", "b", "c"], n_bins=3, interactions=False)
    assert list(res.main) == ["a", "b", "c"] and all(len(v[0]) <= 3 for v in res.main.values())
    with pytest.raises(TypeError):
        interpret_module.fanova(model, X[:30], n_bin=3)


# ---------------------------------------------------------------- FanovaResult


INCOME_VALUES = np.array([-0.2, 0.2])


def record(total_var=0.1, **over):
    mains = {1: (np.array([0.0, 1.0]), INCOME_VALUES, 0.06), 0: (np.array([1.0]), np.array([0.0]), 0.03)}
    inters = {(0, 1): (np.array([1.0]), np.array([0.0, 1.0]), np.zeros((1, 2)), 0.004)}
    args = dict(names=["age", "income"], f0=0.25, total_var=total_var, mains=mains, inters=inters,
                covariance=0.002, remainder=0.004)
    args.update(over)
    return FanovaResult(**args)


def test_result_summary_and_repr_examples():
    res = record()
    assert res.summary() == ("   component  var share\n"
                             "------------  ---------\n"
                             "      income     0.6000\n"
                             "         age     0.3000\n"
                             "age x income     0.0400\n"
                             "------------  ---------\n"
                             " correlation     0.0200\n"
                             "   remainder     0.0400\n"
                             "          f0     0.2500   total_var=0.1")
    assert repr(res) == "FanovaResult(f0=0.25, total_var=0.1, explained=96.0%, 2 main, 1 pairwise)"
    assert list(res.main) == ["income", "age"] and list(res.interaction) == [("age", "income")]
    assert res.main["income"][1] is INCOME_VALUES and res.explained_var == pytest.approx(0.096)


def test_result_summary_top_and_widths():
    res = record()
    assert res.summary(top=0).split("\n") == ["  component  var share", "-----------  ---------",
                                              "-----------  ---------", "correlation     0.0200",
                                              "  remainder     0.0400", "         f0     0.2500   total_var=0.1"]
    assert res.summary(top=1).count("\n") == 6 and res.summary(top=99) == res.summary()
    assert res.summary(top=-1).split("\n")[0] == "  component  var share"


def test_result_importance_ties_zero_total_and_duplicates():
    tied = record(mains={0: (np.zeros(1), np.zeros(1), 0.01), 1: (np.zeros(1), np.zeros(1), 0.01)},
                  inters={(0, 1): (np.zeros(1), np.zeros(1), np.zeros((1, 1)), 0.01)})
    assert [label for label, _ in tied.importance()] == ["age", "income", "age x income"]
    raw = record(total_var=0.0).importance()
    assert raw[0] == ("income", 0.06) and all(type(v) is float for _, v in raw)
    assert record().importance(normalize=False) == raw
    assert repr(record(total_var=0.0, remainder=-0.5)) == (
        "FanovaResult(f0=0.25, total_var=0, explained=50.0%, 2 main, 1 pairwise)")
    big = record(f0=123456.0, names=["x", "x"])
    assert repr(big).startswith("FanovaResult(f0=1.235e+05,") and repr(big).endswith(", 1 main, 1 pairwise)")


# ---------------------------------------------------------------- figures


@pytest.fixture
def pyplot():
    plt = pytest.importorskip("matplotlib.pyplot")
    import matplotlib
    matplotlib.use("Agg")
    plt.close("all")
    yield plt
    plt.close("all")


def test_importance_bars(pyplot):
    smix = FrontEnd(np.ones(8), np.sqrt(np.arange(1.0, 9.0)).reshape(1, 8, 1), np.ones((1, 8, 1)))
    interp = SpectralInterpreter(Model(smix))
    ax = interp.plot_importance(top=3)
    assert [t.get_text() for t in ax.get_yticklabels()] == ["x5", "x6", "x7"]
    assert [p.get_width() for p in ax.patches] == pytest.approx(np.array([6, 7, 8]) / 36)
    assert ax.get_xlabel() == "ARD importance (normalized)" and ax.get_title() == "Feature importance"
    assert tuple(ax.figure.get_size_inches()) == (6.0, 2.0)
    assert tuple(interp.plot_importance().figure.get_size_inches()) == pytest.approx((6.0, 2.56))
    empty = interp.plot_importance(top=0)
    assert len(empty.patches) == 0 and tuple(empty.figure.get_size_inches()) == (6.0, 2.0)


def test_interaction_heat_map_into_a_given_axes(pyplot):
    interp = SpectralInterpreter(Model(front(W=np.ones((1, 4)))))
    fig, ax = pyplot.subplots()
    assert interp.plot_interactions(ax=ax) is ax and pyplot.get_fignums() == [fig.number]
    np.testing.assert_allclose(ax.images[0].get_array(), 1 - np.eye(2))
    assert [t.get_text() for t in ax.get_xticklabels()] == ["x0", "x1"]
    assert ax.get_title() == "Metric interaction $\\|M_{jj'}\\|_F$" and len(fig.axes) == 2


@pytest.mark.parametrize("is_clf, label", [(True, "effect on $P(y{=}1)$"), (False, "effect on $\\hat y$"),
                                           (None, "effect on $\\hat y$")])
def test_main_effect_curve(pyplot, is_clf, label):
    interp = SpectralInterpreter(Model(front(), f=lambda Z: Z[:, 0] - Z[:, 1], is_clf=is_clf,
                                       feature_names_in_=["age", "income"]))
    X = np.random.default_rng(0).normal(size=(20, 2))
    ax = interp.plot_main_effect("income", X, n_grid=5, center=False)
    line = ax.lines[0]
    grid, effect = interp.main_effect(1, X, n_grid=5, center=False)
    np.testing.assert_allclose(line.get_xdata(), grid)
    np.testing.assert_allclose(line.get_ydata(), effect)
    assert ax.get_ylabel() == label and ax.get_xlabel() == "income" and ax.get_title() == "Main effect: income"
    assert tuple(ax.figure.get_size_inches()) == pytest.approx((5.2, 3.4))
    with pytest.raises(TypeError):
        interp.plot_main_effect(0, X, n_grid=5, **{"n_grid": 3})


def test_interaction_surface_limits_and_errors(pyplot):
    X = np.random.default_rng(1).normal(size=(20, 2))
    flat = SpectralInterpreter(Model(front(), f=lambda Z: np.zeros(len(Z))))
    ax = flat.plot_interaction(0, 1, X, n_grid=4)
    assert ax.collections[0].get_clim() == (-1.0, 1.0)
    assert ax.get_title() == "Interaction: x0 $\\times$ x1" and ax.get_xlabel() == "x0"
    product = SpectralInterpreter(Model(front(), f=lambda Z: Z[:, 0] * Z[:, 1]))
    _, _, surface = product.interaction_effect(0, 1, X, n_grid=4)
    lim = np.abs(surface).max()
    assert product.plot_interaction(0, 1, X, n_grid=4).collections[0].get_clim() == pytest.approx((-lim, lim))
    count = len(pyplot.get_fignums())
    for bad in [lambda: product.plot_interaction(0, "nope", X), lambda: product.plot_main_effect(0, X[:, :1]),
                lambda: product.plot_interaction(0, 1, X, grids=[[1.0]])]:
        with pytest.raises(ValueError):
            bad()
    assert len(pyplot.get_fignums()) == count


def test_result_figures(pyplot):
    res = record()
    res.interaction[("age", "income")] = (np.array([1.0]), np.array([0.0, 1.0]), np.array([[-0.5, 0.2]]), 0.004)
    ax = res.plot_main("income")
    assert ax.lines[0].get_marker() == "o" and ax.get_ylabel() == "effect" and ax.get_title() == "Main effect: income"
    one = res.plot_interaction("age", "income")
    other = res.plot_interaction("income", "age")
    for a in (one, other):
        assert a.collections[0].get_clim() == (-0.5, 0.5)
        assert (a.get_xlabel(), a.get_ylabel()) == ("age", "income")
        assert a.get_title() == "Interaction: age $\\times$ income"
    np.testing.assert_array_equal(one.collections[0].get_array(), other.collections[0].get_array())
    count = len(pyplot.get_fignums())
    with pytest.raises(KeyError):
        res.plot_main(0)
    with pytest.raises(KeyError):
        res.plot_interaction("age", "tenure")
    assert len(pyplot.get_fignums()) == count


def reference_fanova(X, y, pairs, n_bins, smooth_main=1.0, smooth_pair=4.0, iters=25, purify_iters=40, tol=1e-10):
    """A plain numpy transcription of the backfitting, for the features in column order."""
    N, d = X.shape
    f0, total = y.mean(), y.var()
    eps = 1e-9 * total + 1e-12
    bins, mass, centre, pen = [], [], [], []
    for j in range(d):
        e = np.unique(np.quantile(X[:, j], np.linspace(0, 1, n_bins + 1)))
        if len(e) < 2:
            e = np.array([X[:, j].min(), X[:, j].max() + 1e-9])
        b = np.clip(np.searchsorted(e[1:-1], X[:, j], side="right"), 0, len(e) - 2)
        cnt = np.bincount(b, minlength=len(e) - 1).astype(float)
        bins.append(b)
        mass.append(cnt / N)
        centre.append(np.array([X[b == i, j].mean() if cnt[i] else 0.5 * (e[i] + e[i + 1]) for i in range(len(cnt))]))
        nb = len(cnt)
        D = np.zeros((max(nb - 2, 0), nb))
        for r in range(nb - 2):
            D[r, r:r + 3] = [1.0, -2.0, 1.0]
        pen.append(D.T @ D)
    g = [np.zeros(len(m)) for m in mass]
    gp = {p: np.zeros((len(mass[p[0]]), len(mass[p[1]]))) for p in pairs}
    fm = [np.zeros(N) for _ in range(d)]
    fp = {p: np.zeros(N) for p in pairs}
    recon = np.full(N, f0)
    for _ in range(iters):
        delta = 0.0
        for j in range(d):
            pr = y - recon + fm[j]
            nb = len(mass[j])
            A = np.diag(mass[j] * N) + smooth_main * (N / nb) * pen[j] + eps * np.eye(nb)
            s = np.linalg.solve(A, np.bincount(bins[j], pr, minlength=nb))
            g[j] = s - mass[j] @ s
            new = g[j][bins[j]]
            recon += new - fm[j]
            delta = max(delta, np.abs(new - fm[j]).max())
            fm[j] = new
        for (j, k) in pairs:
            nj, nk = len(mass[j]), len(mass[k])
            flat = bins[j] * nk + bins[k]
            W = np.bincount(flat, minlength=nj * nk).astype(float)
            A2 = np.kron(pen[j], np.eye(nk)) + np.kron(np.eye(nj), pen[k])
            A = np.diag(W) + smooth_pair * (N / (nj * nk)) * A2 + eps * np.eye(nj * nk)
            T = np.linalg.solve(A, np.bincount(flat, y - recon + fp[(j, k)], minlength=nj * nk)).reshape(nj, nk)
            w = W.reshape(nj, nk) / N
            wj, wk = w.sum(1), w.sum(0)
            for _ in range(purify_iters):
                rm = np.where(wj > 0, (w * T).sum(1) / np.maximum(wj, 1e-300), 0.0)
                T -= rm[:, None]
                cm = np.where(wk > 0, (w * T).sum(0) / np.maximum(wk, 1e-300), 0.0)
                T -= cm[None, :]
                if max(np.abs(rm).max(), np.abs(cm).max()) < tol:
                    break
            gp[(j, k)] = T
            new = T[bins[j], bins[k]]
            recon += new - fp[(j, k)]
            delta = max(delta, np.abs(new - fp[(j, k)]).max())
            fp[(j, k)] = new
        if delta < tol:
            break
    for j in range(d):
        mu = mass[j] @ g[j]
        g[j] = g[j] - mu
        f0 += mu
    recon = f0 + sum(g[j][bins[j]] for j in range(d)) + sum(gp[(j, k)][bins[j], bins[k]] for (j, k) in pairs)
    return f0, centre, g, gp, recon.var()


@pytest.mark.parametrize("n_bins, X_kind", [(5, "uniform"), (2, "uniform"), (8, "ties")])
def test_fanova_equals_a_plain_transcription(n_bins, X_kind):
    rng = np.random.default_rng(11)
    X = rng.uniform(-1, 1, size=(90, 3))
    if X_kind == "ties":
        X[:, 1] = np.round(X[:, 1] * 2) / 2
    f = lambda Z: np.sin(2 * Z[:, 0]) + Z[:, 1] * Z[:, 2] + 0.3 * Z[:, 0] * Z[:, 1]
    interp = SpectralInterpreter(Model(ranked_front([3.0, 2.0, 1.0]), f=f))
    res = interp.fanova(X, n_bins=n_bins, max_interaction_features=2)
    f0, centre, g, gp, explained = reference_fanova(X, f(X), [(0, 1)], n_bins)
    assert res.f0 == pytest.approx(f0, rel=1e-9)
    for j in range(3):
        np.testing.assert_allclose(res.main[f"x{j}"][0], centre[j], rtol=1e-12)
        np.testing.assert_allclose(res.main[f"x{j}"][1], g[j], rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(res.interaction[("x0", "x1")][2], gp[(0, 1)], rtol=1e-7, atol=1e-10)
    assert res.explained_var == pytest.approx(explained, rel=1e-8)
