"""Leaf-kernel neighbour weights of LeafKernelCore (_normalized_weights, the
step behind the neighbour heads, the residual head and the evidence ledger)
for 5,000 queries against 20,000 training rows of a 300-tree XGBoost
ensemble of depth 5, top 200 neighbours: the native inverted-index kernel
against the dense numpy steps (a full query x training count matrix built
by one broadcast comparison per tree, argpartition, argsort) and against
scipy's sparse product of the one-hot leaf rows (then the same top-k).
Prints the time and the peak traced memory of each (the native kernel's own
buffers, one count per training row and thread plus the leaf index, are
outside the traced figure) and the ratios. One run each."""
import time
import tracemalloc

import numpy as np
import xgboost as xgb

from quorvel.models.kernel_xgb.core import LeafKernelCore, _build_sparse_leaf_indicator

from _size import size


def measured(fn):
    tracemalloc.start()
    t0 = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return seconds, peak, out


def weights_from_counts(counts, T, k, rho):
    K = counts / float(T)
    part = np.argpartition(-K, k - 1, axis=1)[:, :k]
    vals = np.take_along_axis(K, part, axis=1)
    order = np.argsort(-vals, axis=1)
    idx = np.take_along_axis(part, order, axis=1)
    kv = np.take_along_axis(vals, order, axis=1)
    sharp = np.maximum(kv, 0.0) ** rho
    return idx, sharp / (sharp.sum(axis=1, keepdims=True) + 1e-12), kv


def dense_numpy(core, X):
    leaf = np.asarray(core._xgb.apply(X), dtype=np.int64)
    counts = np.zeros((leaf.shape[0], core._leaf_idx_train.shape[0]))
    for t in range(leaf.shape[1]):
        counts += (leaf[:, t][:, None] == core._leaf_idx_train[:, t][None, :])
    return weights_from_counts(counts, core._n_trees, min(core.kernel_topk, counts.shape[1]), core.kernel_rho)


def sparse_product(core, X):
    leaf = np.asarray(core._xgb.apply(X), dtype=np.int64)
    Zq = _build_sparse_leaf_indicator(leaf, core._leaf_to_col, core._total_cols)
    counts = (Zq @ core._Z_train.T).toarray().astype(np.float64)
    return weights_from_counts(counts, core._n_trees, min(core.kernel_topk, counts.shape[1]), core.kernel_rho)


def main():
    rng = np.random.default_rng(0)
    n_train, n_query, d = size(20_000, 1_000), size(5_000, 200), 10
    X = rng.normal(size=(n_train + n_query, d))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=len(X))
    model = xgb.XGBRegressor(n_estimators=size(300, 30), max_depth=5, learning_rate=0.05, random_state=0, n_jobs=2)
    model.fit(X[:n_train], y[:n_train])
    core = LeafKernelCore(model, kernel_topk=200, ridge_lambda=1.0)
    t0 = time.perf_counter()
    core.fit(X[:n_train], y[:n_train])
    print(f"core fit (leaf basis, ridge over {core._total_cols} leaves): {time.perf_counter() - t0:.1f} s")
    Xq = X[n_train:]

    native_s, native_mem, (idx, w) = measured(lambda: core._normalized_weights(Xq))
    dense_s, dense_mem, (d_idx, d_w, d_kv) = measured(lambda: dense_numpy(core, Xq))
    sparse_s, sparse_mem, (s_idx, s_w, _) = measured(lambda: sparse_product(core, Xq))
    # Rows tied at the k-th value may differ between selections; the kept kernel values may not.
    _, _, kv = core._normalized_weights(Xq[:500], return_aux=True)
    assert np.array_equal(kv, d_kv[:500])
    assert np.allclose(np.sort(w, axis=1), np.sort(d_w, axis=1), rtol=1e-12, atol=0)
    assert np.allclose(np.sort(w, axis=1), np.sort(s_w, axis=1), rtol=1e-12, atol=0)

    print(f"{'method':>16} {'seconds':>8} {'peak MB':>8} {'time x':>7} {'memory x':>9}")
    print(f"{'native':>16} {native_s:8.2f} {native_mem / 2**20:8.0f} {1:7.1f} {1:9.1f}")
    for label, seconds, peak in (("dense numpy", dense_s, dense_mem), ("scipy sparse", sparse_s, sparse_mem)):
        print(f"{label:>16} {seconds:8.2f} {peak / 2**20:8.0f} {seconds / native_s:7.1f} {peak / native_mem:9.1f}")


if __name__ == "__main__":
    main()
