"""The randomised independence tests rit and rcit, against a plain numpy
transcription of their definition drawing the same default_rng values."""
import numpy as np
import pytest
from momentchi2 import hbe, lpb4
from scipy.spatial import distance_matrix

import quorvel.data.feature_selection.rcit as rcit_module
from quorvel.data.feature_selection.rcit import FeatureSelectRCIT as R


# ---- the reference -------------------------------------------------------

def ref_normalize(x):
    std_ = np.std(x, axis=0)
    std_[std_ == 0] = 1
    return (x - np.mean(x, axis=0)) / std_


def ref_features(x, n_fourier, sigma, random_state):
    if sigma == 0:
        sigma = 1
    n, d = x.shape
    rng = np.random.default_rng(random_state)
    w = (1 / sigma) * rng.standard_normal((n_fourier, d))
    b = 2 * np.pi * rng.uniform(size=n_fourier)
    return np.sqrt(2) * np.cos(x @ w.T + b)


def ref_width(v, r1):
    d = distance_matrix(v[:r1], v[:r1])
    return float(np.median(d[np.tril_indices(r1, -1)]))


def ref_products(res_x, res_y):
    qx, qy = res_x.shape[1], res_y.shape[1]
    return np.hstack([res_x[:, [j]] * res_y[:, [i]] for i in range(qy) for j in range(qx)])


def ref_pvalue(cov, stat, cdf=lpb4, fallback=hbe):
    eig = np.sort(np.linalg.eigh(cov)[0])[::-1]
    eig = eig[eig > 0]
    try:
        p = 1 - cdf(eig, stat)
    except Exception:
        p = 1 - fallback(eig, stat)
    return 0 if p < 0 else p


def ref_rit(x, y, n_fourier2=5, random_state=0, **pv):
    r = x.shape[0]
    r1 = min(500, r)
    x, y = x.reshape(-1, 1), y.reshape(-1, 1)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1, 0
    x, y = ref_normalize(x), ref_normalize(y)
    f_x = ref_normalize(ref_features(x, n_fourier2, ref_width(x, r1), random_state))
    f_y = ref_normalize(ref_features(y, n_fourier2, ref_width(y, r1), random_state))
    cxy = np.cov(np.hstack([f_x, f_y]), rowvar=False)[:n_fourier2, n_fourier2:]
    stat = r * np.sum(cxy ** 2)
    res = ref_products(f_x - f_x.mean(0), f_y - f_y.mean(0))
    return ref_pvalue((1 / r) * res.T @ res, stat, **pv), stat


def ref_rcit(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0, **pv):
    r = x.shape[0]
    r1 = min(500, r)
    x, y = x.reshape(-1, 1), y.reshape(-1, 1)
    if z is None:
        return ref_rit(x, y, n_fourier2, random_state, **pv)
    z = np.asarray(z, dtype=float)
    z = z[:, np.std(z, axis=0) > 0]
    if z.shape[1] == 0:
        return ref_rit(x, y, n_fourier2, random_state, **pv)
    if not (np.var(x) > 0 and np.var(y) > 0):
        return 1, 0
    x, y, z = ref_normalize(x), ref_normalize(y), ref_normalize(z)
    y = np.hstack([y, z])
    f_z = ref_normalize(ref_features(z, n_fourier, ref_width(z, r1), random_state))
    f_x = ref_normalize(ref_features(x, n_fourier2, ref_width(x, r1), random_state))
    f_y = ref_normalize(ref_features(y, n_fourier2, ref_width(y, r1), random_state))
    q, m = n_fourier2, n_fourier
    cxy = np.cov(np.hstack([f_x, f_y]), rowvar=False)[:q, q:]
    czz = np.cov(f_z, rowvar=False)
    i_czz = np.linalg.pinv(czz + 1e-10 * np.eye(m))
    cxz = np.cov(np.hstack([f_x, f_z]), rowvar=False)[:q, q:]
    czy = np.cov(np.hstack([f_z, f_y]), rowvar=False)[:m, m:]
    z_i_czz = f_z @ i_czz
    res_x = f_x - z_i_czz @ cxz.T
    res_y = f_y - z_i_czz @ czy
    cxy_z = cxy - cxz @ (i_czz @ czy)
    stat = r * np.sum(cxy_z ** 2)
    res = ref_products(res_x, res_y)
    return ref_pvalue((1 / r) * res.T @ res, stat, **pv), stat


def close(got, want):
    assert got[0] == pytest.approx(want[0], abs=1e-9) and got[1] == pytest.approx(want[1], rel=1e-9, abs=1e-9)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 300
    z = rng.normal(size=(n, 3))
    x = z[:, 0] + 0.3 * rng.normal(size=n)
    y = np.sin(z[:, 0]) + z[:, 1] ** 2 + 0.3 * rng.normal(size=n)
    return x.reshape(-1, 1), y.reshape(-1, 1), z


# ---- the tests against the reference --------------------------------------

@pytest.mark.parametrize("seed", [0, 3])
def test_rit_matches_the_reference(data, seed):
    x, y, _ = data
    close(R.rit(x, y, random_state=seed), ref_rit(x, y, random_state=seed))
    close(R.rit(x, y, n_fourier2=3), ref_rit(x, y, n_fourier2=3))


OTHER = {"n_fourier": 7, "n_fourier2": 3, "random_state": 11}
CASES = {
    "three columns": (lambda z: z, {}),
    "a constant column beside others": (lambda z: np.column_stack([z[:, 0], np.full(len(z), 2.5), z[:, 1:]]), {}),
    "two columns, other settings": (lambda z: z[:, :2], OTHER),
    "three columns, other settings": (lambda z: z, OTHER),
}


@pytest.mark.parametrize("make_z, settings", CASES.values(), ids=CASES.keys())
def test_rcit_matches_the_reference(data, make_z, settings):
    x, y, z = data
    got = R.rcit(x, y, make_z(z), **settings)
    close(got, ref_rcit(x, y, make_z(z), **settings))
    # the cached conditioning side serves a second x exactly as a fresh one would
    x2 = x ** 3
    close(R.rcit(x2, y, make_z(z), **settings), ref_rcit(x2, y, make_z(z), **settings))


def test_a_nearly_singular_conditioning_covariance_agrees_to_its_conditioning(data):
    # 25 features of one column span far fewer directions than 25: the
    # covariance of z's features has a condition number near 1e17, and the
    # pseudo-inverse of it plus 1e-10 I amplifies rounding differences
    # (summation order) by that much, in any two implementations alike.
    x, y, z = data
    got, want = R.rcit(x, y, z[:, :1]), ref_rcit(x, y, z[:, :1])
    assert got[0] == pytest.approx(want[0], abs=1e-3) and got[1] == pytest.approx(want[1], rel=1e-2)


def test_a_constant_column_counts_as_absent(data):
    x, y, z = data
    with_constant = np.column_stack([z[:, 0], np.zeros(len(z)), z[:, 1]])
    assert R.rcit(x, y, with_constant) == R.rcit(x, y, z[:, :2])


def test_more_than_500_rows_take_the_widths_from_the_first_500():
    rng = np.random.default_rng(1)
    x, z = rng.normal(size=(700, 1)), rng.normal(size=(700, 3))
    y = x[:, 0] * z[:, 1] + rng.normal(size=700)
    close(R.rcit(x, y, z), ref_rcit(x, y, z))


def test_the_marginal_branches_keep_the_callers_feature_count(data):
    x, y, z = data
    want = ref_rit(x, y, n_fourier2=3)
    for no_condition in (None, np.empty((len(x), 0)), np.ones((len(x), 2))):
        close(R.rcit(x, y, no_condition, n_fourier2=3), want)
    assert want != ref_rit(x, y)   # the count matters


@pytest.mark.parametrize("call", [
    lambda x, y, z: R.rit(np.full_like(x, 4.0), y),
    lambda x, y, z: R.rcit(np.full_like(x, 4.0), y, z),
    lambda x, y, z: R.rcit(x, np.full_like(y, -1.0), z),
    lambda x, y, z: R.rcit(np.where(np.arange(len(x))[:, None] == 3, np.nan, x), y, z),
    lambda x, y, z: R.rit(x[:1], y[:1]),
])
def test_without_variance_the_test_does_not_run(data, call):
    assert call(*data) == (1, 0)


def test_hbe_stands_in_when_lpb4_raises(data, monkeypatch):
    x, y, z = data

    def refuses(weights, stat):
        raise RuntimeError("no moments")

    monkeypatch.setattr(rcit_module, "lpb4", refuses)
    close(R.rcit(x, y, z), ref_rcit(x, y, z, cdf=refuses))
    close(R.rit(x, y), ref_rit(x, y, cdf=refuses))
    assert R.rcit(x, y, z) != ref_rcit(x, y, z)


def test_a_negative_p_value_is_clipped_and_nan_passes(data, monkeypatch):
    x, y, z = data
    monkeypatch.setattr(rcit_module, "lpb4", lambda w, s: 1.25)
    assert R.rcit(x, y, z)[0] == 0
    monkeypatch.setattr(rcit_module, "lpb4", lambda w, s: float("nan"))
    assert np.isnan(R.rit(x, y)[0])


def test_repeated_calls_are_identical_and_differ_by_seed(data):
    x, y, z = data
    assert R.rcit(x, y, z) == R.rcit(x, y, z)
    assert R.rcit(x, y, z, random_state=1) != R.rcit(x, y, z)


def test_the_feature_map_and_normalize():
    x = np.random.default_rng(2).normal(size=(40, 3))
    assert np.array_equal(R.random_fourier_features(x, n_fourier=6, sigma=0, random_state=4),
                          R.random_fourier_features(x, n_fourier=6, sigma=1, random_state=4))
    np.testing.assert_allclose(R.random_fourier_features(x, n_fourier=6, sigma=2.0, random_state=4),
                               ref_features(x, 6, 2.0, 4), rtol=0, atol=1e-12)
    assert np.abs(R.random_fourier_features(x, 9, 0.5, 1)).max() <= np.sqrt(2)
    x[:, 1] = 3.0
    np.testing.assert_allclose(R.normalize(x), ref_normalize(x.copy()))
    assert not R.normalize(x)[:, 1].any()


@pytest.mark.parametrize("kwargs, error, fragment", [
    ({"z": np.zeros((5, 1))}, ValueError, "z has 5 rows and x has 300"),
    ({"n_fourier2": 0}, ValueError, "n_fourier2 must be at least 1"),
    ({"n_fourier": 2.5}, TypeError, "n_fourier must be a whole number"),
])
def test_bad_arguments_are_named(data, kwargs, error, fragment):
    x, y, z = data
    with pytest.raises(error, match=fragment):
        R.rcit(x, y, **{"z": z, **kwargs})
