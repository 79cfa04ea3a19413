"""Hard leaf co-membership of a 400-tree XGBoost forest of depth 6: the
native counting kernel behind _HardTree.comemb against scipy's sparse
product Za @ Zb.T, toarray and a float32 copy on the same membership
matrices, at 6000 x 6000 and 20,000 x 6000 rows. Prints the time and the
peak traced memory of each, and their ratios."""
import time
import tracemalloc

import numpy as np
import torch

from quorvel.models.fusekernel._impl.backends import make_backend
from quorvel.models.fusekernel._impl.trees import _HardTree

from _size import size


def measured(fn, repeat):
    best, peak, out = float("inf"), 0, None
    for _ in range(repeat):
        out = None
        tracemalloc.start()
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        peak = max(peak, tracemalloc.get_traced_memory()[1])
        tracemalloc.stop()
    return best, peak, out


def main():
    rng = np.random.default_rng(0)
    n_support, n_rows = size(6000, 300), size(20_000, 600)
    X = rng.normal(size=(n_support + n_rows, 8))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + 0.1 * rng.normal(size=len(X))
    params = {"n_estimators": size(400, 40), "max_depth": 6, "learning_rate": 0.05, "random_state": 0, "n_jobs": 2}
    backend = make_backend("xgboost", params).fit(X[:n_support], y[:n_support])
    hard = _HardTree(backend, X[:n_support])
    Zs = hard.transform(X[:n_support])
    Zq = hard.transform(X[n_support:])
    T = hard.T

    print(f"{'case':>14} {'native s':>9} {'scipy s':>8} {'time x':>7} {'native MB':>10} {'scipy MB':>9} {'memory x':>9}")
    for label, Za in ((f"{n_support} x {n_support}", Zs), (f"{n_rows} x {n_support}", Zq)):
        native_s, native_mem, native = measured(lambda: hard.comemb(Za, Zs, "cpu"), 3)
        ref_s, ref_mem, ref = measured(
            lambda: torch.tensor((Za @ Zs.T).toarray() / T, dtype=torch.float32), 1)
        assert torch.equal(native, ref)
        print(f"{label:>14} {native_s:9.3f} {ref_s:8.3f} {ref_s / native_s:7.1f} {native_mem / 2**20:10.0f} "
              f"{ref_mem / 2**20:9.0f} {ref_mem / native_mem:9.1f}")


if __name__ == "__main__":
    main()
