"""Energy distance of two samples of 10^4 rows x 10 features, in one run:
quorvel's native kernel (streamed pairwise means, threaded, no distance
matrix) against the plain formula on full matrices, scipy's pdist expanded
by squareform for the within-sample distances and scikit-learn's
pairwise_distances for the cross distances.

Prints each time, the ratio, the two values and their relative difference,
and the peak memory each needed beyond the inputs (tracemalloc: numpy's
buffers are traced; the kernel's few chunk sums are not numpy buffers and
show as about 0)."""
import time
import tracemalloc

import numpy as np
from scipy.spatial.distance import pdist, squareform
from sklearn.metrics import pairwise_distances

from quorvel.testsuite.utils.distance_utils import energy_dist

from _size import size

ROWS, FEATURES = size(10_000, 500), 10


def matrices(X, Y):
    return 2 * pairwise_distances(X, Y).mean() - squareform(pdist(X)).mean() - squareform(pdist(Y)).mean()


def measured(fn, *args):
    tracemalloc.start()
    t = time.perf_counter()
    value = fn(*args)
    seconds = time.perf_counter() - t
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return value, seconds, peak


def main():
    rng = np.random.default_rng(0)
    X, Y = rng.normal(size=(ROWS, FEATURES)), rng.normal(0.2, 1.0, size=(ROWS, FEATURES))
    native, t_native, m_native = measured(energy_dist, X, Y)
    reference, t_ref, m_ref = measured(matrices, X, Y)
    print(f"rows per sample {ROWS}, features {FEATURES}")
    print(f"native   {t_native:8.3f} s  peak {m_native / 2**20:9.1f} MiB  value {native:.15g}")
    print(f"matrices {t_ref:8.3f} s  peak {m_ref / 2**20:9.1f} MiB  value {reference:.15g}")
    print(f"time ratio (matrices / native) {t_ref / t_native:.2f}; relative difference "
          f"{abs(native - reference) / abs(reference):.2e}")


if __name__ == "__main__":
    main()
