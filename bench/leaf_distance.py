"""Leaf-index Hamming distances of a 100-tree forest of depth 5: the native
kernel behind ResidualClusterTest.get_pairwise_distances against
scikit-learn's pairwise_distances(metric="hamming") on the same leaf matrix,
20,000 rows by 2,000 references; then the "rf" residual clustering end to
end at 20,000 rows."""
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.metrics import pairwise_distances

from quorvel.testsuite.diagnose.residual_cluster import ResidualClusterTest
from _timing import best_of
from _size import size


def main():
    rng = np.random.default_rng(0)
    n, m = size(20_000, 1_000), size(2_000, 200)
    X = rng.normal(size=(n, 6))
    y = X[:, 0] * 2 + np.abs(X[:, 1]) + 0.1 * rng.normal(size=n)
    forest = RandomForestRegressor(n_estimators=100, max_depth=5, random_state=0, n_jobs=1).fit(X, y)
    subidx = rng.choice(n, m, replace=False)
    leaves = forest.apply(X)

    native_s, native = best_of(lambda: ResidualClusterTest.get_pairwise_distances(forest, X, subidx), 3)
    library_s, library = best_of(lambda: pairwise_distances(leaves, leaves[subidx], metric="hamming"), 1)
    assert np.array_equal(native, library)
    print(f"{'case':>22} {'native s':>9} {'sklearn s':>10} {'sklearn/native':>15}")
    print(f"{f'{n} x {m}, 100 trees':>22} {native_s:9.3f} {library_s:10.3f} {library_s / native_s:15.1f}")

    from quorvel.data.base import DataSetBase
    from quorvel.models.wrappers.sklearn import QvSKLearnRegressor

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(6)])
    frame["y"] = y
    ds = Data(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    model = QvSKLearnRegressor(LinearRegression()).fit(X, y)
    t0 = time.perf_counter()
    ResidualClusterTest(ds, model).run(dataset="main", cluster_method="rf", n_clusters=10, sample_size=m)
    print(f"\"rf\" residual clustering end to end, {n} rows: {time.perf_counter() - t0:.2f} s")


if __name__ == "__main__":
    main()
