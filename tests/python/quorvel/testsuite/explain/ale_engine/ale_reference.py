"""A plain pandas transcription of the accumulated local effects steps:
the reference the engine is tested and benchmarked against. Rows are
assumed to hold a value of the feature(s)."""
import numpy as np
import pandas as pd
import scipy.stats
from sklearn.neighbors import NearestNeighbors


def quantile_ied(x_vec, q):
    x = np.sort(np.asarray(x_vec, dtype=float))
    n = len(x) - 1
    shifted = np.concatenate([[0.0], x[:-1]])
    values = []
    for p in q:
        t = n * p
        j = int(t)
        gamma = 1.0 if t - j != 0 else 0.0
        values.append((1 - gamma) * shifted[j] + gamma * x[j])
    out = pd.Series(values, index=q)
    if 0 in list(q):
        out[0] = np.nanmin(x)
    if 1 in list(q):
        out[1] = np.nanmax(x)
    return out


def ci_estimate(x_vec, C=0.95):
    x = pd.Series(x_vec, dtype=float)
    return x.std() / np.sqrt(len(x)) * scipy.stats.t.ppf(1 - (1 - C) / 2, len(x) - 1)


def band(res, deltas, key, C):
    half = deltas.groupby(key)["Delta"].apply(lambda v: ci_estimate(v, C))
    suffix = f"{int(C * 100)}%"
    res[f"lowerCI_{suffix}"] = res["eff"] - half
    res[f"upperCI_{suffix}"] = res["eff"] + half
    return res


def continuous(X, predict, feature, grid_size=20, include_CI=True, C=0.95):
    x = X[feature]
    q = [i / grid_size for i in range(grid_size + 1)]
    bins = np.unique([x.min()] + list(quantile_ied(x, q)))
    codes = pd.cut(x, bins, include_lowest=True, labels=False).to_numpy().astype(int)
    X1, X2 = X.copy(), X.copy()
    X1[feature] = bins[codes]
    X2[feature] = bins[codes + 1]
    y1 = np.ravel(predict(X1.values))
    y2 = np.ravel(predict(X2.values))
    deltas = pd.DataFrame({feature: bins[codes + 1], "Delta": y2 - y1})
    res = deltas.groupby(feature)["Delta"].agg(["mean", "size"])
    res.columns = ["eff", "size"]
    res["eff"] = res["eff"].cumsum()
    previous = np.concatenate([[0.0], res["eff"].to_numpy()[:-1]])
    centre = np.sum(res["size"].to_numpy() * (previous + res["eff"].to_numpy()) / 2) / res["size"].sum()
    res.loc[bins[0]] = [0.0, 0]
    res = res.sort_index()
    res["eff"] -= centre
    res["size"] = res["size"].astype("int64")
    if include_CI:
        res = band(res, deltas, feature, C)
    return res


def discrete(X, predict, feature, include_CI=True, C=0.95):
    groups = np.sort(X[feature].unique())
    codes = np.searchsorted(groups, X[feature].to_numpy())
    counts = pd.Series(codes).value_counts().sort_index().to_numpy()
    K = len(groups)
    up, down = codes < K - 1, codes > 0
    X_plus, X_neg = X.copy(), X.copy()
    X_plus.loc[up, feature] = groups[codes[up] + 1]
    X_neg.loc[down, feature] = groups[codes[down] - 1]
    y = np.ravel(predict(X.values))
    y_plus = np.ravel(predict(X_plus[up].values))
    y_neg = np.ravel(predict(X_neg[down].values))
    deltas = pd.concat([pd.DataFrame({feature: groups[codes[up] + 1], "Delta": y_plus - y[up]}),
                        pd.DataFrame({feature: groups[codes[down]], "Delta": y[down] - y_neg})])
    res = deltas.groupby(feature)["Delta"].mean().to_frame("eff").cumsum()
    res.loc[groups[0]] = 0.0
    res = res.sort_index()
    res["eff"] -= np.sum(res["eff"].to_numpy() * counts / counts.sum())
    res["size"] = counts
    if include_CI:
        res = band(res, deltas, feature, C)
    return res


def second_order(X, predict, features, grid_size=40):
    X = X.reset_index(drop=True)
    f0, f1 = features
    q = [i / grid_size for i in range(grid_size + 1)]
    b0 = np.unique([X[f0].min()] + list(quantile_ied(X[f0], q)))
    b1 = np.unique([X[f1].min()] + list(quantile_ied(X[f1], q)))
    c0 = pd.cut(X[f0], b0, include_lowest=True, labels=False).to_numpy().astype(int)
    c1 = pd.cut(X[f1], b1, include_lowest=True, labels=False).to_numpy().astype(int)
    frames = []
    for lo0, lo1 in [(0, 0), (0, 1), (1, 0), (1, 1)]:
        Z = X.copy()
        Z[f0] = b0[c0 + lo0]
        Z[f1] = b1[c1 + lo1]
        frames.append(np.ravel(predict(Z.values)))
    y11, y12, y21, y22 = frames
    d = pd.DataFrame({f0: c0 + 1, f1: c1 + 1, "Delta": (y22 - y21) - (y12 - y11)})
    cells = d.groupby([f0, f1])["Delta"].agg(["size", "mean"])
    K0, K1 = len(b0) - 1, len(b1) - 1
    u0, u1 = np.unique(c0 + 1), np.unique(c1 + 1)
    grid = pd.MultiIndex.from_product([u0, u1], names=[f0, f1])
    sizes = cells["size"].reindex(grid, fill_value=0)
    eff = cells["mean"].reindex(grid)
    if eff.isna().any():
        pts = np.array([[(b0[i - 1] + b0[i]) / (2 * (b0[-1] - b0[0])), (b1[j - 1] + b1[j]) / (2 * (b1[-1] - b1[0]))]
                        for i, j in grid])
        empty = eff.isna().to_numpy()
        nn = NearestNeighbors(n_neighbors=1, algorithm="kd_tree").fit(pts[~empty])
        idx = nn.kneighbors(pts[empty], return_distance=False).ravel()
        values = eff.to_numpy().copy()
        values[empty] = values[~empty][idx]
        eff = pd.Series(values, index=grid)
    E = eff.to_numpy().reshape(len(u0), len(u1)).cumsum(axis=1).cumsum(axis=0)
    S = sizes.to_numpy().reshape(len(u0), len(u1)).astype(float)
    inc0 = E - np.vstack([np.zeros((1, len(u1))), E[:-1]])
    w0 = S * (np.hstack([np.zeros((len(u0), 1)), inc0[:, :-1]]) + inc0) / 2
    inc1 = E - np.hstack([np.zeros((len(u0), 1)), E[:, :-1]])
    w1 = S * (np.vstack([np.zeros((1, len(u1))), inc1[:-1]]) + inc1) / 2
    s0 = np.zeros(K0 + 1); s0[u0] = S.sum(axis=1)
    s1 = np.zeros(K1 + 1); s1[u1] = S.sum(axis=0)
    t0 = np.zeros(K0 + 1); t0[u0] = w0.sum(axis=1)
    t1 = np.zeros(K1 + 1); t1[u1] = w1.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        fJ0 = np.nan_to_num(t0 / s0).cumsum()
        fJ1 = np.nan_to_num(t1 / s1).cumsum()
    G = np.zeros((K0 + 1, K1 + 1))
    G[np.ix_(u0, u1)] = E
    G = G - fJ0[:, None] - fJ1[None, :]
    N0, N1 = len(u0), len(u1)
    corners = (G[:N0, :N1] + G[1:N0 + 1, 1:N1 + 1] + G[:N0, 1:N1 + 1] + G[1:N0 + 1, :N1]) / 4
    G = G - np.sum(corners * S) / S.sum()
    return pd.DataFrame(G, index=pd.Index(b0, name=f0), columns=pd.Index(b1, name=f1))


def categorical_order(X, feature):
    """order_groups written out: summed distances per column, scaled to one
    coordinate with the largest-magnitude entry positive, stable sort."""
    groups = pd.unique(X[feature])
    K = len(groups)
    D = np.zeros((K, K))
    for j in X.columns:
        if j == feature:
            continue
        col = X[j]
        by_levels = col.dtype.name == "category" or (col.nunique(dropna=False) <= 10 and "float" not in col.dtype.name)
        if by_levels:
            props = pd.crosstab(X[feature], col)
            props = props.div(props.sum(axis=1), axis=0).loc[groups]
            P = props.to_numpy()
            D += 0.5 * np.abs(P[:, None, :] - P[None, :, :]).sum(axis=2)
        else:
            points = col.quantile([k * 0.01 for k in range(100)]).to_numpy()
            prof = []
            for g in groups:
                v = col[X[feature] == g].to_numpy(dtype=float)
                prof.append([np.sum(v[~np.isnan(v)] <= p) / len(v) for p in points])
            P = np.array(prof)
            D += np.abs(P[:, None, :] - P[None, :, :]).max(axis=2)
    n = K
    J = np.eye(n) - np.ones((n, n)) / n
    B = -0.5 * J @ (D ** 2) @ J
    vals, vecs = np.linalg.eigh(B)
    top = np.argsort(vals, kind="stable")[::-1][0]
    v = vecs[:, top]
    v = v * (1 if v[np.argmax(np.abs(v))] >= 0 else -1) * np.sqrt(vals[top])
    return list(np.asarray(groups)[np.argsort(v, kind="stable")])
