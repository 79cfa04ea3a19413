"""The leaf Gram spectrum behind LeafKernelCore.nominate_head (df_lambda and
C_m) for 3,000 training rows of a 150-tree XGBoost ensemble of depth 6 (about
9,600 leaf columns): the core's float64 decomposition of the smaller of
Z^T Z and Z Z^T (here the 3,000 x 3,000 row side) against the dense float32
eigvalsh of the whole L x L leaf Gram. Prints each one's time, the ratio, the
two statistics of both and their largest difference, and the time of the
whole nomination. One run each."""
import time

import numpy as np
import xgboost as xgb

from quorvel.models.kernel_xgb.core import LeafKernelCore

from _size import size


def dense_float32(core):
    ZTZ = (core._Z_train.T @ core._Z_train).toarray()  # float32, as the basis
    lam = np.maximum(np.linalg.eigvalsh(ZTZ)[::-1], 0.0)
    df = float(np.sum(lam / (lam + core.ridge_lambda)))
    return df, float(lam[:10].sum() / lam.sum())


def smaller_side(core):
    Z = core._Z_train.astype(np.float64)
    gram = Z @ Z.T if Z.shape[0] < Z.shape[1] else Z.T @ Z
    lam = np.maximum(np.linalg.eigvalsh(gram.toarray())[::-1], 0.0)
    positive = lam[lam > 0]
    return float(np.sum(positive / (positive + core.ridge_lambda))), float(lam[:10].sum() / Z.sum())


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    rng = np.random.default_rng(0)
    n, d = size(3_000, 400), 10
    X = rng.normal(size=(n + 500, d))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=len(X))
    model = xgb.XGBRegressor(n_estimators=size(150, 20), max_depth=6, n_jobs=1, random_state=0).fit(X[:n], y[:n])
    core = LeafKernelCore(model, kernel_topk=200)
    core.fit(X[:n], y[:n])
    print(f"rows {n}, trees {core._n_trees}, leaf columns {core._total_cols}")
    t_nominate, out = timed(lambda: core.nominate_head(X[n:], y[n:]))
    t_small, (df_s, cm_s) = timed(lambda: smaller_side(core))
    t_dense, (df_d, cm_d) = timed(lambda: dense_float32(core))
    print(f"nominate_head total        {t_nominate:8.2f} s  df_lambda {out['df_lambda']:.6f}  C_m {out['C_m']:.8f}")
    print(f"smaller side, float64      {t_small:8.2f} s  df_lambda {df_s:.6f}  C_m {cm_s:.8f}")
    print(f"dense L x L, float32       {t_dense:8.2f} s  df_lambda {df_d:.6f}  C_m {cm_d:.8f}")
    print(f"ratio dense / smaller side {t_dense / t_small:8.2f}")
    print(f"largest difference         df_lambda {abs(df_s - df_d):.3e}  C_m {abs(cm_s - cm_d):.3e}")


if __name__ == "__main__":
    main()
