"""The ReLU-network interpreter on 100,000 rows of 20 features, hidden layers
(40, 40): fit (patterns, distinct regions, their local linear models) and
the regression summary table, native against a numpy transcription of the
same steps (patterns by matrix products, np.unique over packed rows, one
masked-matrix product chain per region, the blocked rows x regions
prediction matrix). The numpy summary holds rows x regions doubles, which
at this size (close to one region per row) would need tens of GB, so it runs
on the first 500 regions and its time and memory are scaled to all regions.
Prints times, the ratio and the peak memory that tracemalloc sees of each
side (numpy's arrays; the native kernels' own buffers, at most 32 MiB per
thread for the summary, are outside it); one run each."""
import time
import tracemalloc

import numpy as np
from sklearn.metrics import mean_squared_error

from quorvel.testsuite.interpret.tessaly import InterpretReLUDNN

from _size import size


class Net:
    name = "bench"

    def __init__(self, widths, seed=0):
        rng = np.random.default_rng(seed)
        self.w = [(rng.normal(size=(a, b)) / np.sqrt(a)).astype(np.float32) for a, b in zip(widths, widths[1:])]
        self.b = [(0.1 * rng.normal(size=b)).astype(np.float32) for b in widths[1:]]

    def get_weights(self):
        return self.w

    def get_biases(self):
        return self.b


class Data:
    name, task_type = "bench", "Regression"

    def __init__(self, p):
        self.feature_names = [f"x{j}" for j in range(p)]


def numpy_fit(net, X):
    confs, h = [], X
    for w, b in zip(net.w[:-1], net.b[:-1]):
        z = h @ w + b
        confs.append((z >= 0).astype(np.uint8))
        h = np.maximum(z, 0)
    conf = np.hstack(confs)
    packed = np.packbits(conf, axis=1)
    keys, first, inverse, counts = np.unique(packed, axis=0, return_index=True, return_inverse=True,
                                             return_counts=True)
    order = np.lexsort((first, -counts))
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    coefs, intercepts = [], []
    widths = [w.shape[1] for w in net.w[:-1]]
    for g in order:
        pattern = conf[first[g]]
        masked = [w.copy() for w in net.w]
        s = 0
        for i, width in enumerate(widths):
            masked[i + 1][pattern[s:s + width] == 0] = 0
            s += width
        P = masked[-1]
        products = [P]
        for M in masked[-2::-1]:
            P = M @ P
            products.insert(0, P)
        # each product is (width, 1): its bias product is a 1-element array, read by .item()
        intercept = sum((net.b[i] @ products[i + 1]).item() for i in range(len(widths))) + net.b[-1][0].item()
        coefs.append(products[0].ravel())
        intercepts.append(intercept)
    return np.column_stack([intercepts, coefs]), rank[inverse.ravel()]


def numpy_summary(M, index, X, y, regions):
    M = M[:regions]
    pred = np.vstack([X[i:i + 1000] @ M[:, 1:].T + M[:, 0] for i in range(0, len(X), 1000)])
    local, global_ = [], []
    for k in range(len(M)):
        rows = np.flatnonzero(index == k)
        local.append(mean_squared_error(y[rows], pred[rows, k]))
        global_.append(mean_squared_error(y, pred[:, k]))
    return np.array(local), np.array(global_)


def timed(fn):
    tracemalloc.start()
    t0 = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return seconds, peak / 2**20, out


def main():
    rng = np.random.default_rng(1)
    n, p = size(100_000, 2_000), 20
    X = rng.normal(size=(n, p))
    y = X[:, 0] + 0.1 * rng.normal(size=n)
    net = Net([p, 40, 40, 1])

    def native():
        it = InterpretReLUDNN(dataset=Data(p), model=net)
        it.fit(X)
        return it, it.summarize_regressor(X, y, np.ones(n))

    native_s, native_mb, (it, table) = timed(native)
    numpy_s, numpy_mb, (M, index) = timed(lambda: numpy_fit(net, X))
    part = min(size(500, 50), len(M))
    summary_s, summary_mb, (local, global_) = timed(lambda: numpy_summary(M, index, X, y, part))
    assert np.array_equal(index, it.data_conf_idx_)
    np.testing.assert_allclose(M, it.get_all_bias_weight(), rtol=1e-4, atol=1e-4)
    reached = table.index.to_numpy() < part
    np.testing.assert_allclose(table["Global MSE"].to_numpy()[reached], global_[table.index.to_numpy()[reached]],
                               rtol=1e-6)
    summary_mb *= len(M) / part
    numpy_total = numpy_s + summary_s * len(M) / part
    print(f"regions: {len(M)}")
    print(f"{'side':>8} {'seconds':>9} {'peak MiB':>9}")
    print(f"{'native':>8} {native_s:9.2f} {native_mb:9.1f}")
    print(f"{'numpy':>8} {numpy_total:9.2f} {max(numpy_mb, summary_mb):9.1f}  (summary scaled from {part} regions)")
    print(f"numpy / native: {numpy_total / native_s:.1f}")


if __name__ == "__main__":
    main()
