"""The calibrated Gaussian-mixture gate of the spectral mixture of experts:
when it calibrates, out-of-fold labels in the full mixture's numbering, the
diagonal fallback, the temperature grid, and the softmax and calibration
error it reports."""
import numpy as np
import pytest
from sklearn.mixture import GaussianMixture

from quorvel.models.fusekernel._impl.moe import EPS, CalibratedGMMGate, _multiclass_ece, _softmax

CENTRES = np.array([[0.0, 0.0], [6.0, 0.0], [0.0, 6.0]])


def blobs(n_per, seed=0, spread=0.6):
    rng = np.random.default_rng(seed)
    return np.vstack([c + spread * rng.standard_normal((n_per, 2)) for c in CENTRES])


@pytest.fixture(scope="module")
def emb():
    return blobs(20)


def floored_responsibilities(gmm, X):
    r = np.maximum(gmm.predict_proba(X), EPS)
    return r / (r.sum(axis=1, keepdims=True) + EPS)


# ---------------------------------------------------------------- fitting and calibration

def test_calibrated_fit_on_separated_blobs(emb):
    gate = CalibratedGMMGate(3, seed=1)
    assert gate.fit(emb, means_init=CENTRES) is gate
    assert np.allclose(gate.gmm_.means_, CENTRES, atol=0.5)   # component g starts at centre g
    grid = np.append(np.geomspace(0.2, 40.0, 80), 1.0)
    assert type(gate.T_) is float and np.isclose(grid, gate.T_).any()
    # 1.0 is a candidate, so the calibrated loss is never above the raw one
    assert gate.nll_cal_ <= gate.nll_raw_ + 1e-12
    assert all(type(getattr(gate, k)) is float for k in ("nll_raw_", "nll_cal_", "ece_raw_", "ece_cal_"))
    P = gate.predict_proba(emb)
    assert P.shape == (60, 3)
    tempered = np.maximum(gate.gmm_.predict_proba(emb), EPS) ** (1 / gate.T_)
    assert np.allclose(P, tempered / tempered.sum(axis=1, keepdims=True), atol=1e-8)
    assert np.array_equal(P.argmax(axis=1), np.repeat([0, 1, 2], 20))


def test_same_seed_same_gate(emb):
    a = CalibratedGMMGate(3, seed=4).fit(emb)
    b = CalibratedGMMGate(3, seed=4).fit(emb)
    assert a.T_ == b.T_ and a.ece_raw_ == b.ece_raw_
    assert np.array_equal(a.predict_proba(emb), b.predict_proba(emb))


@pytest.mark.parametrize("rows, calibrate, calibrated", [
    (9, True, False),      # fewer than 2 * 5 rows
    (10, True, True),
    (60, False, False),
])
def test_when_the_gate_calibrates(emb, rows, calibrate, calibrated):
    X = emb if rows == len(emb) else emb[::6][:rows]
    gate = CalibratedGMMGate(2, calibrate=calibrate).fit(X)
    figures = [gate.nll_raw_, gate.nll_cal_, gate.ece_raw_, gate.ece_cal_]
    if calibrated:
        assert all(isinstance(f, float) for f in figures)
    else:
        assert figures == [None] * 4 and gate.T_ == 1.0
        assert np.allclose(gate.predict_proba(X), floored_responsibilities(gate.gmm_, X), rtol=0, atol=1e-15)


def test_one_expert_takes_the_first_temperature(emb):
    gate = CalibratedGMMGate(1).fit(emb)
    assert gate.T_ == 0.2
    assert np.allclose(gate.predict_proba(emb), 1 / (1 + 1e-10), rtol=0, atol=1e-15)


def test_refit_replaces_the_earlier_fit(emb):
    gate = CalibratedGMMGate(3).fit(emb)
    gate.calibrate = False
    gate.fit(emb[:30])
    assert gate.T_ == 1.0 and gate.nll_raw_ is None
    with pytest.raises(ValueError):
        gate.fit(emb[:2])               # fewer rows than components, after the diagonal retry
    assert not hasattr(gate, "gmm_") and not hasattr(gate, "T_")


def test_unfitted_gate_says_to_fit_first(emb):
    with pytest.raises(AttributeError, match=r"call fit\(emb\) before predict_proba"):
        CalibratedGMMGate(3).predict_proba(emb)


# ---------------------------------------------------------------- out-of-fold labels

class ReversedFolds(CalibratedGMMGate):
    """Fold mixtures start with their components in reverse order."""

    def _make_gmm(self, means_init=None, weights_init=None, max_iter=300):
        if max_iter == 100:
            means_init, weights_init = means_init[::-1], weights_init[::-1]
        return super()._make_gmm(means_init=means_init, weights_init=weights_init, max_iter=max_iter)


class FailingFolds(CalibratedGMMGate):
    """Every fold mixture fails to fit."""

    def _make_gmm(self, means_init=None, weights_init=None, max_iter=300):
        gmm = super()._make_gmm(means_init=means_init, weights_init=weights_init, max_iter=max_iter)
        if max_iter == 100:
            gmm.fit = lambda X: (_ for _ in ()).throw(np.linalg.LinAlgError("singular fold"))
        return gmm


@pytest.mark.parametrize("gate_class", [ReversedFolds, FailingFolds])
def test_out_of_fold_labels_use_the_full_numbering(emb, gate_class):
    gate = gate_class(3, seed=2).fit(emb, means_init=CENTRES)
    y_oof = gate._cross_fit_labels(emb)
    assert y_oof.dtype == np.int64
    assert np.array_equal(y_oof, gate.gmm_.predict(emb))


def test_folds_below_two_fail_after_the_mixture_is_set(emb):
    gate = CalibratedGMMGate(3, n_calib_folds=1)
    with pytest.raises(ValueError):
        gate.fit(emb)
    assert hasattr(gate, "gmm_") and gate.T_ == 1.0 and gate.nll_raw_ is None


# ---------------------------------------------------------------- diagonal fallback

class FullFails(CalibratedGMMGate):
    def _make_gmm(self, means_init=None, weights_init=None, max_iter=300):
        gmm = super()._make_gmm(means_init=means_init, weights_init=weights_init, max_iter=max_iter)
        if self.covariance_type == "full":
            gmm.fit = lambda X: (_ for _ in ()).throw(ValueError("ill-defined empirical covariance"))
        return gmm


@pytest.mark.parametrize("reg_covar, expected", [(1e-4, 1e-3), (0.01, 0.01)])
def test_failing_full_fit_falls_back_to_diagonal(emb, reg_covar, expected):
    gate = FullFails(3, reg_covar=reg_covar).fit(emb)
    assert gate.covariance_type == "diag" and gate.reg_covar == expected
    assert gate.gmm_.covariance_type == "diag" and gate.gmm_.reg_covar == expected
    assert isinstance(gate.ece_cal_, float)     # the fold mixtures ran in the diagonal form too


# ---------------------------------------------------------------- temperature

def test_temperature_grid_ends():
    gate = CalibratedGMMGate(2)
    confident = np.log(np.array([[1 - 1e-9, 1e-9], [1e-9, 1 - 1e-9]]))
    assert gate._fit_temperature(confident, [0, 1]) == 0.2      # always right: sharpest wins
    assert gate._fit_temperature(confident, [1, 0]) == 40.0     # always wrong: flattest wins


def test_temperature_matches_a_direct_scan():
    rng = np.random.default_rng(3)
    logits = np.log(rng.dirichlet([0.7, 0.7, 0.7], size=200))
    y = np.where(rng.random(200) < 0.6, logits.argmax(axis=1), rng.integers(0, 3, 200))
    grid = np.append(np.geomspace(0.2, 40.0, 80), 1.0)
    losses = [-np.mean(np.log(np.maximum(_softmax(logits / T)[np.arange(200), y], EPS))) for T in grid]
    assert CalibratedGMMGate(3)._fit_temperature(logits, y) == pytest.approx(grid[int(np.argmin(losses))], rel=1e-12)


def test_temperature_refuses_labels_that_are_not_components():
    with pytest.raises(ValueError, match="is not a component"):
        CalibratedGMMGate(2)._fit_temperature(np.zeros((2, 2)), [0, 2])


# ---------------------------------------------------------------- softmax and calibration error

def test_softmax_rows():
    P = _softmax(np.array([[3.0, 3.0, 3.0, 3.0], [1000.0, 0.0, -1000.0, 1000.0]]))
    assert np.allclose(P[0], 1 / (4 + 1e-10), rtol=0, atol=1e-16)
    assert np.allclose(P[1], [0.5, 0, 0, 0.5]) and np.isfinite(P).all()


@pytest.mark.parametrize("proba, y, n_bins, expected", [
    (np.eye(3), [0, 1, 2], 15, 0.0),                          # one-hot, all right
    (np.eye(3), [1, 2, 0], 15, 1.0),                          # one-hot, all wrong
    ([[0.5, 0.5], [0.0, 1.0]], [0, 0], 2, 0.75),              # 0.5 on an inner edge: lower bin
    ([[0.0, 0.0], [0.0, 1.0]], [1, 0], 2, 0.5),               # confidence 0 is in no bin, still a row
    ([[0.9, 0.1], [0.8, 0.2], [0.3, 0.7]], [0, 1, 1], 10, (0.1 + 0.8 + 0.3) / 3),   # empty bins skipped
])
def test_multiclass_ece(proba, y, n_bins, expected):
    got = _multiclass_ece(np.asarray(proba, dtype=float), np.asarray(y), n_bins=n_bins)
    assert type(got) is float and got == pytest.approx(expected)


def test_the_package_exports_the_gate():
    import quorvel.models.fusekernel._impl as package

    assert package.CalibratedGMMGate is CalibratedGMMGate and "CalibratedGMMGate" in package.__all__
