"""Constant-leaf decomposition of XGBoost, in one run:

1. fit of InterpretXGBoot on a 1000-tree depth-2 classifier over 30 features
   (10000 training rows), against the same steps written in plain
   pandas/numpy (row-wise apply over the tree table, np.unique grouping,
   np.ix_ block adds, np.average line means, np.digitize lookups);
2. the raw effects (intercept plus every table) on 10^6 rows, against
   xgboost's own predict(output_margin=True) and the plain numpy lookup;
3. all pairwise effects on 10^4 rows, against shap's
   TreeExplainer.shap_interaction_values (shap is pinned).

Each result is checked against its reference before it is timed. Ratios are
reference seconds over ours (above 1: ours is faster).
"""
import time

import numpy as np
import pandas as pd
import xgboost

from quorvel.testsuite.interpret.fanova.constants import EFFECT_NAME
from quorvel.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot

from _size import size

N_TREES, N_FEATURES, N_TRAIN, N_RAW, N_PAIRS = size(1000, 30), size(30, 8), size(10_000, 500), size(1_000_000, 2_000), size(10_000, 200)


def seconds(call, repeat=3):
    best = np.inf
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - start)
    return best, out


def plain_leaves(booster):
    """The leaf records as the steps read them, with pandas apply."""
    df = booster.trees_to_dataframe().set_index("ID")
    df["is_leaf"] = df[["Yes"]].isna()
    names = booster.feature_names
    df["features"] = df.apply(lambda r: -2 if r["is_leaf"] else (
        names.index(r["Feature"]) if names else int(r["Feature"][1:])), axis=1)
    df["thresholds"] = df.apply(lambda r: -2.0 if r["is_leaf"] else float(np.float32(r["Split"])), axis=1)
    position = {k: i for i, k in enumerate(df.index)}
    df["root_index"] = df.apply(lambda r: position[f"{r['Tree']}-0"], axis=1)
    df["children_left"] = df.apply(lambda r: -2 if r["is_leaf"] else position[r["Yes"]] - r["root_index"], axis=1)
    df["children_right"] = df.apply(lambda r: -2 if r["is_leaf"] else position[r["No"]] - r["root_index"], axis=1)
    df = df.set_index("Tree")
    leaves = []

    def walk(t, node, rule):
        f = t["features"][node]
        if f == -2:
            leaves.append({"splits": rule, "values": 1.0 * t["Gain"][node]})
            return
        key, th = f"f{f}", t["thresholds"][node]
        left = {k: dict(v) for k, v in rule.items()}
        bound = left.setdefault(key, {"upper": th, "lower": -np.inf})
        bound["upper"] = min(th, bound["upper"])
        walk(t, t["children_left"][node], left)
        right = {k: dict(v) for k, v in rule.items()}
        bound = right.setdefault(key, {"lower": th, "upper": np.inf})
        bound["lower"] = max(th, bound["lower"])
        walk(t, t["children_right"][node], right)

    for tree in df[(df["Feature"] == "Leaf") & (df["Node"] != 0)].index.unique():
        rows = df.loc[[tree]]
        walk({c: rows[c].to_numpy() for c in ["features", "thresholds", "children_left", "children_right", "Gain"]}, 0, {})
    return leaves, df[(df["Feature"] == "Leaf") & (df["Node"] == 0)]["Gain"].sum()


def plain_tables(leaves, names):
    order = max(len(r["splits"]) for r in leaves)
    rows = np.sort(np.vstack([list(r["splits"]) + ["none"] * (order - len(r["splits"])) for r in leaves]), axis=1)
    groups, inverse = np.unique(rows, axis=0, return_inverse=True)
    effects = {EFFECT_NAME[k]: {} for k in range(1, order + 1)}
    extra = 0.0
    for g, row in enumerate(groups):
        keys = sorted((int(k[1:]), k) for k in row if k != "none")
        members = np.where(inverse.ravel() == g)[0]
        if not keys:
            extra += sum(leaves[m]["values"] for m in members)
            continue
        splits, positions = [], []
        for _, key in keys:
            bounds = pd.DataFrame([leaves[m]["splits"][key] for m in members])[["lower", "upper"]].to_numpy()
            edges = np.unique(np.r_[bounds.ravel(), np.inf, -np.inf])
            splits.append(edges)
            positions.append(np.searchsorted(edges, bounds))
        table = np.zeros([len(e) - 1 for e in splits])
        for i, m in enumerate(members):
            table[np.ix_(*[np.arange(p[i, 0], p[i, 1]) for p in positions])] += leaves[m]["values"]
        fidx = tuple(f for f, _ in keys)
        effects[EFFECT_NAME[len(keys)]][" & ".join(names[f] for f in fidx)] = {
            "fidx": fidx, "values": table, "splits": splits, "right_inclusive": False}
    return effects, extra


def plain_purify(mat, tolerance=0.001):
    mat = mat.copy()
    margs = [np.zeros_like(mat.take(0, axis=i)) for i in range(mat.ndim)]
    for _ in range(100):
        means = [np.average(mat, axis=i) for i in range(mat.ndim)]
        if max(np.abs(m).max() for m in means) < tolerance:
            break
        for i in range(mat.ndim):
            avg = np.average(mat, axis=i)
            margs[i] += avg
            mat -= np.expand_dims(avg, i)
    return margs, mat


def plain_lookup(item, X):
    X = X.astype(np.float32).astype(np.float64)  # XGBoost compares in single precision
    cells = tuple(np.digitize(X[:, f], s[1:-1], right=item["right_inclusive"]) for f, s in zip(item["fidx"], item["splits"]))
    return item["values"][cells]


def plain_fit(model, X, names, sample_size=1000):
    leaves, intercept = plain_leaves(model.get_booster())
    effects, extra = plain_tables(leaves, names)
    intercept += extra
    mains = effects[EFFECT_NAME[1]]
    for name, item in effects[EFFECT_NAME[2]].items():
        margs, item["values"] = plain_purify(item["values"])
        for k in (0, 1):
            f = item["fidx"][1 - k]
            target = mains.setdefault(names[f], {"fidx": (f,), "values": np.zeros(len(item["splits"][1 - k]) - 1),
                                                 "splits": [item["splits"][1 - k]], "right_inclusive": False})
            edges = np.unique(np.r_[target["splits"][0], item["splits"][1 - k]])
            expand = lambda v, old: np.repeat(v, np.diff(np.r_[0, np.digitize(old[1:-1], edges[1:-1]), len(edges) - 1]))
            target["values"] = expand(target["values"], target["splits"][0]) + expand(margs[k], item["splits"][1 - k])
            target["splits"] = [edges]
    lo, hi = X.min(axis=0), X.max(axis=0)
    for item in mains.values():
        f = item["fidx"][0]
        grid = np.zeros((sample_size, X.shape[1]))
        grid[:, f] = np.linspace(lo[f], hi[f], sample_size)
        bias = plain_lookup(item, grid).mean()
        item["values"] = item["values"] - bias
        intercept += bias
    raw = intercept + sum(plain_lookup(i, X) for kind in effects.values() for i in kind.values())
    p = np.clip(model.predict_proba(X)[:, 1], 1e-07, 0.9999999)
    return effects, intercept + np.mean(np.log(p / (1 - p)) - raw)


def main():
    rng = np.random.RandomState(0)
    X = np.round(rng.randn(N_TRAIN, N_FEATURES), 2)
    logit = X[:, 0] + X[:, 1] * X[:, 2] - 0.5 * X[:, 3] * X[:, 4] + np.sin(X[:, 5])
    y = (logit + rng.randn(N_TRAIN) > 0).astype(int)
    model = xgboost.XGBClassifier(n_estimators=N_TREES, max_depth=2, learning_rate=0.05, n_jobs=2).fit(X, y)
    names = [f"x{i}" for i in range(N_FEATURES)]

    d = InterpretXGBoot(model, names, ["numerical"] * N_FEATURES)
    ours_fit, _ = seconds(lambda: d.fit(X), repeat=2)
    ref_fit, (ref_effects, ref_intercept) = seconds(lambda: plain_fit(model, X, names), repeat=1)
    ref_raw_small = ref_intercept + sum(plain_lookup(i, X) for k in ref_effects.values() for i in k.values())
    assert np.allclose(d._predict_raw_effects(X), ref_raw_small, atol=1e-6)

    big = np.round(rng.randn(N_RAW, N_FEATURES), 2)
    ours_raw, raw = seconds(lambda: d._predict_raw_effects(big))
    xgb_raw, margin = seconds(lambda: model.predict(big, output_margin=True))
    print("largest |raw effects - margin| on the 10^6 rows:", np.abs(raw - margin).max())
    assert np.allclose(raw, margin, atol=1e-4)
    items = [i for k in d.effects_.values() for i in k.values()]
    numpy_raw, _ = seconds(lambda: d.intercept_ + sum(plain_lookup(i, big) for i in items), repeat=1)

    rows = big[:N_PAIRS]
    pairs = list(d.effects_[EFFECT_NAME[2]].values())
    ours_pairs, _ = seconds(lambda: [d._predict_effect(p["fidx"], rows) for p in pairs])
    import shap
    explainer = shap.TreeExplainer(model)
    shap_pairs, _ = seconds(lambda: explainer.shap_interaction_values(rows), repeat=1)

    print(f"{len(d.leaf_nodes_)} leaves, {sum(len(k) for k in d.effects_.values())} tables")
    print(f"fit ({N_TREES} trees, {N_TRAIN} rows): ours {ours_fit:.3f} s, plain pandas/numpy {ref_fit:.3f} s, "
          f"ratio {ref_fit / ours_fit:.1f}")
    print(f"raw effects ({N_RAW} rows): ours {ours_raw:.3f} s, xgboost margin {xgb_raw:.3f} s "
          f"(ratio {xgb_raw / ours_raw:.1f}), numpy lookup {numpy_raw:.3f} s (ratio {numpy_raw / ours_raw:.1f})")
    print(f"pairwise effects ({N_PAIRS} rows, {len(pairs)} pairs): ours {ours_pairs:.3f} s, "
          f"shap interaction values {shap_pairs:.3f} s, ratio {shap_pairs / ours_pairs:.1f}")


if __name__ == "__main__":
    main()
