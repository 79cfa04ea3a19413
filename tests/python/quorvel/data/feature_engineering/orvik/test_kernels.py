"""The native kernels against plain numpy transcriptions of the same steps."""
from functools import reduce
from itertools import combinations

import numpy as np
import pytest
from scipy.stats import rankdata

from quorvel.data.feature_engineering import orvik
from quorvel.data.feature_engineering.orvik import tree_ops


def product_variances(X, order):
    """The variance of each combination's float32 product column, in double."""
    return np.array([reduce(np.multiply, [X[:, i] for i in c]).astype(np.float64).var()
                     for c in combinations(range(X.shape[1]), order)])


@pytest.mark.parametrize("cls, size_name, order, attr", [
    (orvik.BivectorFeatures, "max_features", 2, "pair_indices_"),
    (orvik.WedgeBivector, "max_features", 2, "pair_indices_"),
    (orvik.TripletShape, "max_triplets", 3, "triplet_indices_"),
    (orvik.QuadrupletShape, "max_quadruplets", 4, "quad_indices_"),
], ids=["pairs", "wedge", "triples", "quadruples"])
def test_variance_selection_matches_numpy(cls, size_name, order, attr):
    X = np.random.RandomState(3).normal(size=(60, 7)).astype(np.float32) * np.arange(1, 8, dtype=np.float32)
    est = cls(**{size_name: 6, "selection": "variance"}).fit(X)
    variances = product_variances(X, order)
    expected = [tuple(c) for c in np.array(list(combinations(range(7), order)))[np.argsort(variances)[-6:]]]
    assert getattr(est, attr) == expected
    products = np.stack([reduce(np.multiply, [X[:, i] for i in c]) for c in expected], axis=1)
    if cls is orvik.WedgeBivector:
        products = products * est.sin_weights_
    np.testing.assert_array_equal(est.transform(X), products)
    if cls is orvik.BivectorFeatures:
        np.testing.assert_allclose(est.pair_variances_, variances, rtol=1e-5)
        assert all(isinstance(v, np.float32) for v in est.pair_variances_)


def test_products_are_float32_left_to_right():
    X = np.random.RandomState(4).normal(size=(50, 6)).astype(np.float32)
    out = orvik.QuadrupletShape(max_quadruplets=None).fit(X).transform(X)
    ref = np.stack([((X[:, i] * X[:, j]) * X[:, k]) * X[:, l] for i, j, k, l in combinations(range(6), 4)], axis=1)
    np.testing.assert_array_equal(out, ref)
    assert out.dtype == np.float32


def test_nan_products_rank_lowest():
    X = np.random.RandomState(5).normal(size=(30, 4)).astype(np.float32)
    X[0, 3] = np.nan
    pairs = orvik.BivectorFeatures(max_features=3, selection="variance").fit(X).pair_indices_
    assert all(3 not in p for p in pairs)
    two = orvik.TripletShape(max_triplets=2).fit(X).triplet_indices_
    assert two[-1] == (0, 1, 2) and 3 in two[0]  # the one finite variance ranks above every NaN


def proximity_reference(a, b, chunk=200):
    K = np.zeros((len(a), len(b)), dtype=np.float32)
    for s in range(0, len(a), chunk):
        e = min(s + chunk, len(a))
        K[s:e] = (a[s:e, None, :] == b[None, :, :]).mean(axis=2, dtype=np.float64).astype(np.float32)
    return K


def test_build_proximity_over_450_rows():
    rng = np.random.RandomState(6)
    a = rng.randint(0, 5, size=(450, 7))
    b = rng.randint(0, 5, size=(30, 7))
    np.testing.assert_array_equal(tree_ops._build_proximity(a, b), proximity_reference(a, b))
    K = tree_ops._build_proximity(a, a)
    assert K.dtype == np.float32 and (np.diag(K) == 1).all() and (K == K.T).all()
    assert tree_ops._build_proximity(a[:0], b).shape == (0, 30)
    with pytest.raises(ValueError, match="chunk"):
        tree_ops._build_proximity(a, b, chunk=0)


@pytest.mark.parametrize("y, expected", [
    (np.arange(20), True), (np.arange(21), False), (np.array([0.0, 1.0]), True),
    (np.array([0.0, 0.5]), False), (np.array([True, False]), True), (np.array([0.0, np.nan]), False),
])
def test_is_classification(y, expected):
    assert tree_ops._is_classification(y) is expected


def spectral_reference(leaves, n_components):
    K = proximity_reference(leaves, leaves)
    d = K.sum(axis=1) + np.float32(1e-10)
    dinv = (1 / np.sqrt(d)).astype(np.float32)
    L = np.eye(len(K), dtype=np.float32) - dinv[:, None] * K * dinv[None, :]
    w, V = np.linalg.eigh(L.astype(np.float64))
    return w[1:n_components + 1], V[:, 1:n_components + 1], dinv


def test_spectral_embedding_at_400_rows_matches_dense_eigh():
    rng = np.random.RandomState(7)
    X = rng.normal(size=(400, 5)).astype(np.float32)
    y = X[:, 0] + 0.5 * X[:, 1] + 0.1 * rng.normal(size=400)
    spe = orvik.SpectralProximityTransformer(n_estimators=30, max_depth=4).fit(X, y)
    w, V, dinv = spectral_reference(spe.train_leaves_, 10)
    np.testing.assert_allclose(spe.eigvals_, np.maximum(w, 1e-10), atol=1e-4)
    np.testing.assert_allclose(spe.D_inv_sqrt_train_, dinv, rtol=1e-6)
    gaps = np.diff(np.concatenate([w, [np.inf]]))
    for c in range(10):
        if min(gaps[c], gaps[c - 1] if c else np.inf) < 1e-4:
            continue  # a (nearly) repeated eigenvalue has no unique vector
        v, ref = spe.eigvecs_[:, c], V[:, c]
        np.testing.assert_allclose(v * np.sign(v @ ref), ref, atol=1e-3)
    X_new = rng.normal(size=(25, 5)).astype(np.float32)
    K = proximity_reference(spe.rf_.apply(X_new), spe.train_leaves_)
    ref_emb = (K / (K.sum(axis=1, keepdims=True) + 1e-10) * spe.D_inv_sqrt_train_) @ spe.eigvecs_ / spe.eigvals_
    np.testing.assert_allclose(spe.transform(X_new), ref_emb, rtol=1e-4, atol=1e-5)


def blade_reference(est, X):
    rng = np.random.RandomState(est.random_state)
    Xw = est.whitener_.transform(np.asarray(X, dtype=np.float32))
    k = min(est.n_neighbors + 1, est.X_train_w_.shape[0])
    idx = est.nn_.kneighbors(Xw, n_neighbors=k, return_distance=False)
    V = est.X_train_w_[idx]
    eps = 1e-10
    E1 = np.linalg.norm(V, axis=2).sum(axis=1)
    iu = np.triu_indices(k, 1)
    a, b = V[:, iu[0]], V[:, iu[1]]
    area2 = (a * a).sum(2) * (b * b).sum(2) - (a * b).sum(2) ** 2
    E2 = np.sqrt(np.maximum(area2, 0)).sum(axis=1)
    trip = list(combinations(range(k), 3))
    E3 = np.zeros(len(X))
    if trip:
        n_sample = min(est.max_triplets, len(trip))
        chosen = np.array(trip)[rng.choice(len(trip), n_sample, replace=False)]
        T = V[:, chosen]
        G = np.einsum("ntad,ntbd->ntab", T, T)
        E3 = len(trip) / n_sample * np.sqrt(np.maximum(np.linalg.det(G), 0)).sum(axis=1)
    total = E1 + E2 + E3 + eps
    lam = np.stack([E1, E2, E3], axis=1) / total[:, None]
    logs = np.log(np.maximum(lam, eps))
    alpha = ((logs - logs.mean(1, keepdims=True)) * np.array([-1.0, 0, 1])).sum(1) / 2
    kstar = np.argmax(lam, axis=1) + 1.0
    return np.column_stack([E1, E2, E3, lam, alpha, kstar]).astype(np.float32)


@pytest.mark.parametrize("params", [{}, {"n_neighbors": 4}, {"n_neighbors": 1}, {"n_neighbors": 0}],
                         ids=["defaults", "k5", "k2", "k1"])
def test_blade_spectrum_matches_numpy(params, X):
    est = orvik.BladeSpectrum(**params).fit(X)
    X_new = np.random.RandomState(8).normal(size=(15, 4)).astype(np.float32)
    for rows in (X, X_new):
        np.testing.assert_allclose(est.transform(rows), blade_reference(est, rows), rtol=2e-4, atol=1e-5)
    np.testing.assert_array_equal(est.transform(X_new), est.transform(X_new))


def test_coordination_density_matches_numpy(X):
    est = orvik.CoordinationDensity(n_reference=25).fit(X)
    ref = est.X_ref_
    diff = ref[:, None, :] - ref[None, :, :]
    dist = np.sqrt((diff ** 2).sum(-1))[np.triu_indices(len(ref), 1)]
    assert est.sigma_ == pytest.approx(max(np.median(dist) / np.sqrt(2 * np.log(2)), 1e-8), rel=1e-6)
    rows = np.random.RandomState(9).normal(size=(12, 4)).astype(np.float32)
    d2 = np.maximum((rows ** 2).sum(1)[:, None] + (ref ** 2).sum(1)[None, :] - 2 * rows @ ref.T, 0)
    rho = np.exp(-d2 / (2 * est.sigma_ ** 2)).mean(axis=1)
    np.testing.assert_allclose(est.transform(rows)[:, 0], np.log(rho + 1e-10), rtol=1e-4)
    draw = np.random.RandomState(42).choice(40, 25, replace=False)
    np.testing.assert_array_equal(est.X_ref_, X[draw])
