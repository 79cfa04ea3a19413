"""The geometric transformers' native kernels against the plain numpy forms
they replace, as ratios (numpy time / native time) in one run:

- SpectralProximityTransformer fit and transform on 5,000 x 10 rows with
  100 trees: Lanczos on the sparse leaf incidence and the leaf-wise
  extension, against the broadcast leaf comparison (200-row blocks), the
  dense normalised Laplacian and numpy.linalg.eigh;
- QuadrupletShape "variance" fit at d = 30, n = 20,000 (27,405 quadruples):
  the native product variances against one numpy product and var per
  candidate;
- BladeSpectrum.transform on 20,000 x 10 rows: the native per-row Gram
  kernel against the vectorised numpy pairs, einsum Gram matrices and
  numpy.linalg.det (both sides whiten and query the same neighbour index).
The forest itself (growing and apply) is shared by both sides and left out
of the spectral times: the forest's own fit and apply are timed inside the
same fit and transform calls (wrapped at the class that the fit builds its
forest from) and taken off them, so each native figure is the spectral step
alone."""
import contextlib
import time
from functools import reduce
from itertools import combinations

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.neighbors import NearestNeighbors

from quorvel.data.feature_engineering import orvik

from _size import size


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


@contextlib.contextmanager
def seconds_in(owner, *names):
    """Within the block, the methods `names` of the class `owner` add their
    seconds to the yielded one-item list."""
    spent = [0.0]
    saved = {name: getattr(owner, name) for name in names}

    def wrap(inner):
        def timed_call(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return inner(*args, **kwargs)
            finally:
                spent[0] += time.perf_counter() - t0
        return timed_call

    for name, inner in saved.items():
        setattr(owner, name, wrap(inner))
    try:
        yield spent
    finally:
        for name, inner in saved.items():
            setattr(owner, name, inner)


def timed_less(call, owner, *names):
    """(seconds of call() less those spent in the methods `names` of
    `owner` within it, those seconds, call's result)."""
    with seconds_in(owner, *names) as inside:
        seconds, out = timed(call)
    return seconds - inside[0], inside[0], out


def spectral_step(call):
    """Seconds of call() less the forest's own fit and apply within it, and its result."""
    seconds, _, out = timed_less(call, RandomForestRegressor, "fit", "apply")
    return seconds, out


def proximity(a, b, chunk=200):
    K = np.zeros((len(a), len(b)), dtype=np.float32)
    for s in range(0, len(a), chunk):
        e = min(s + chunk, len(a))
        K[s:e] = (a[s:e, None, :] == b[None, :, :]).mean(axis=2, dtype=np.float64).astype(np.float32)
    return K


def spectral():
    rng = np.random.default_rng(0)
    n = size(5_000, 600)
    X = rng.normal(size=(n, 10)).astype(np.float32)
    y = X[:, 0] + np.sin(X[:, 1]) + 0.1 * rng.normal(size=n)
    spe = orvik.SpectralProximityTransformer()
    t_fit, _ = spectral_step(lambda: spe.fit(X, y))
    leaves = spe.train_leaves_

    def numpy_fit():
        K = proximity(leaves, leaves)
        d = K.sum(axis=1) + np.float32(1e-10)
        dinv = (1 / np.sqrt(d)).astype(np.float32)
        L = np.eye(len(K), dtype=np.float32) - dinv[:, None] * K * dinv[None, :]
        w, V = np.linalg.eigh(L.astype(np.float64))
        return w[1:11], V[:, 1:11].astype(np.float32), dinv

    t_np_fit, (w, V, dinv) = timed(numpy_fit)
    X_new = rng.normal(size=(n, 10)).astype(np.float32)
    t_tr, emb = spectral_step(lambda: spe.transform(X_new))
    new_leaves = spe.rf_.apply(X_new)

    def numpy_transform():
        K = proximity(new_leaves, leaves)
        return (K / (K.sum(axis=1, keepdims=True) + 1e-10) * spe.D_inv_sqrt_train_) @ spe.eigvecs_ / spe.eigvals_

    t_np_tr, ref = timed(numpy_transform)
    print(f"spectral fit        native {t_fit:8.3f} s  numpy {t_np_fit:8.3f} s  ratio {t_np_fit / t_fit:7.1f}"
          f"  max |eigenvalue diff| {np.max(np.abs(spe.eigvals_ - np.maximum(w, 1e-10))):.1e}")
    print(f"spectral transform  native {t_tr:8.3f} s  numpy {t_np_tr:8.3f} s  ratio {t_np_tr / t_tr:7.1f}"
          f"  max |diff| {np.max(np.abs(emb - ref)):.1e}")


def quadruplets():
    X = np.random.default_rng(1).normal(size=(size(20_000, 2_000), 30)).astype(np.float32)
    t_native, est = timed(lambda: orvik.QuadrupletShape(max_quadruplets=30).fit(X))

    def numpy_fit():
        cands = list(combinations(range(30), 4))
        var = [reduce(np.multiply, [X[:, i] for i in c]).var() for c in cands]
        return [cands[i] for i in np.argsort(var)[-30:]]

    t_numpy, ref = timed(numpy_fit)
    print(f"quadruplet fit      native {t_native:8.3f} s  numpy {t_numpy:8.3f} s  ratio {t_numpy / t_native:7.1f}"
          f"  same selection {sorted(est.quad_indices_) == sorted(ref)}")


def blade():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(size(20_000, 2_000), 10)).astype(np.float32)
    est = orvik.BladeSpectrum().fit(X)
    # each side's own neighbour query (the same call on both) timed within it
    native_alone, native_query, out = timed_less(lambda: est.transform(X), NearestNeighbors, "kneighbors")

    def numpy_form():
        rs = np.random.RandomState(est.random_state)
        idx = est.nn_.kneighbors(est.whitener_.transform(X), n_neighbors=11, return_distance=False)
        V = est.X_train_w_[idx]
        E1 = np.linalg.norm(V, axis=2).sum(axis=1)
        iu = np.triu_indices(11, 1)
        a, b = V[:, iu[0]], V[:, iu[1]]
        E2 = np.sqrt(np.maximum((a * a).sum(2) * (b * b).sum(2) - (a * b).sum(2) ** 2, 0)).sum(axis=1)
        trip = np.array(list(combinations(range(11), 3)))[rs.choice(165, 50, replace=False)]
        T = V[:, trip]
        G = np.einsum("ntad,ntbd->ntab", T, T)
        E3 = 3.3 * np.sqrt(np.maximum(np.linalg.det(G), 0)).sum(axis=1)
        return np.stack([E1, E2, E3], axis=1)

    numpy_alone, numpy_query, ref = timed_less(numpy_form, NearestNeighbors, "kneighbors")
    t_native, t_numpy = native_alone + native_query, numpy_alone + numpy_query
    diff = np.max(np.abs(out[:, :3] - ref) / (np.abs(ref) + 1e-6))
    print(f"blade transform     native {t_native:8.3f} s  numpy {t_numpy:8.3f} s  ratio {t_numpy / t_native:7.1f}"
          f"  max rel diff {diff:.1e}")
    print(f"  of which the neighbour query: native {native_query:.3f} s, numpy {numpy_query:.3f} s; the spectrum"
          f" alone: native {native_alone:.3f} s, numpy {numpy_alone:.3f} s, ratio {numpy_alone / native_alone:.1f}")


if __name__ == "__main__":
    quadruplets()
    blade()
    spectral()
