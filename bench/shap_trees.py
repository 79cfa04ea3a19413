"""explain_shap of one row of a fitted XGBoost model (best of three, the
explainer built in each call as ours builds its table) (10^5 rows x 20
features, 80,000 train / 20,000 test, 200 trees of depth 6; a background
of 500 training rows): the exact tree values against shap's
TreeExplainer (interventional, the same background and row) and against
Kernel SHAP on the model's predict (what the test ran before, one run),
as ratios, with the largest differences of the values.

Each part then explains 50 test rows one after the other, as a user's
loop over rows does, against one TreeExplainer built once: the time a
row (the model's trees are read once per fit, not per row).

Then a binary classifier of 10 features explained in probability: the
exact values against Kernel SHAP, which enumerates every coalition there
(so both are exact), and TreeExplainer's probability output, which
rescales the margin's values and so is not the Shapley value of the
probability; its gap is printed beside it. Each part prints the sums of
the values beside the prediction less the background mean (the two agree
for exact values).

Loop (`--loop`): 1,000 calls of `TestSuite.explain_shap(sample_index=i)` on
one suite, every result kept (the suite's memo keeps them too), as a user's
loop does: the process's resident memory before and after and its growth a
call, and the loop's time against one TreeExplainer call on the same 1,000
rows and background (the ratio is TreeExplainer's time / ours).

Arguments: --rows N (default 100000), --loop, --calls N (default 1000)."""
import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd
import shap

from quorvel.data.base import DataSetBase
from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier, QvXGBRegressor
from quorvel.testsuite.explain.shap import SHAPExplainer

from _size import size

BACKGROUND = size(500, 50)
LOOP = size(50, 3)  # rows explained one after the other, as a user's loop does


class Data(DataSetBase):
    def _preprocess_data(self):
        pass


def data_set(n, p, kind, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.5 * rng.normal(size=n)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(p)])
    frame["y"] = y if kind == "regression" else (y > np.median(y)).astype(int)
    ds = Data(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.2)
    return ds


def timed(fn, repeats=1):
    """The best time of `repeats` runs and the last run's result."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def tree_explainer(model, background, output):
    """shap's TreeExplainer (interventional) on every row of `background`.
    Given the rows themselves it would wrap them in a masker that keeps a
    sample of 100, so the reference would do a fifth of ours' work and its
    values would not sum to the prediction less the background mean."""
    whole = shap.maskers.Independent(background, max_samples=len(background))
    return shap.TreeExplainer(model.estimator, data=whole, feature_perturbation="interventional", model_output=output)


def compare(ds, model, kind, with_kernel=True):
    X, y = ds.get_X_y_data(dataset="train")[:2]
    t_fit, _ = timed(lambda: model.fit(X, np.ravel(y)))
    row = ds.get_X_y_data(dataset="test")[0][0]
    background = shap.maskers.Independent(X, max_samples=BACKGROUND).data
    t_ours, result = timed(lambda: SHAPExplainer(ds, model).run(sample_index=0, baseline_sample_size=BACKGROUND), 3)
    ours = np.asarray(result.value["Effect"])
    output = "raw" if kind == "regression" else "probability"
    t_tree, tree = timed(lambda: np.ravel(tree_explainer(model, background, output).shap_values(row[None])), 3)
    f = model.predict if kind == "regression" else (lambda Z: model.predict_proba(Z)[:, 1])
    gap = f(row[None])[0] - np.mean(f(background))
    print(f"  fit {t_fit:.1f} s; ours {t_ours:.3f} s; TreeExplainer {t_tree:.3f} s; "
          f"ours / TreeExplainer {t_ours / t_tree:.2f}x; largest gap to TreeExplainer {np.max(np.abs(ours - tree)):.2e}")
    print(f"  prediction less the background mean {gap:.6f}; sum of ours {ours.sum():.6f}, "
          f"of TreeExplainer's {tree.sum():.6f}")
    explainer = SHAPExplainer(ds, model)
    rows = ds.get_X_y_data(dataset="test")[0][:LOOP]
    t_loop, _ = timed(lambda: [explainer.run(sample_index=i, baseline_sample_size=BACKGROUND) for i in range(LOOP)])
    built = tree_explainer(model, background, output)
    t_tree_loop, _ = timed(lambda: [built.shap_values(r[None]) for r in rows])
    print(f"  a loop over {LOOP} rows: ours {1000 * t_loop / LOOP:.1f} ms a row, TreeExplainer (built once) "
          f"{1000 * t_tree_loop / LOOP:.1f} ms a row, ratio {t_loop / t_tree_loop:.2f}x")
    if with_kernel:
        np.random.seed(0)
        t_kernel, kernel = timed(lambda: np.ravel(shap.KernelExplainer(f, background).shap_values(row, silent=True)))
        print(f"  Kernel SHAP {t_kernel:.2f} s ({t_kernel / t_ours:.0f}x ours); largest gap {np.max(np.abs(ours - kernel)):.2e}")


def resident_mb():
    """The process's resident memory now, in MB (from /proc/self/statm)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def loop(rows, calls):
    os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorvel-bench-store-"))
    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.testsuite.local_testsuite import LocalTestSuite

    rng = np.random.default_rng(0)
    features = rng.normal(size=(rows, 20))
    frame = pd.DataFrame(features, columns=[f"x{i}" for i in range(20)])
    frame["y"] = 2 * features[:, 0] + np.sin(3 * features[:, 1]) + features[:, 2] * features[:, 3]
    ds = LocalDataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.2)
    model = QvXGBRegressor(n_estimators=200, max_depth=6, n_jobs=2, name="XGB")
    X, y = ds.get_X_y_data(dataset="train")[:2]
    model.fit(X, np.ravel(y))
    suite = LocalTestSuite(ds, model)
    suite.explain_shap(sample_index=0)  # imports and the model's trees read once
    before = resident_mb()
    t0 = time.perf_counter()
    results = [suite.explain_shap(sample_index=i) for i in range(calls)]
    t_ours = time.perf_counter() - t0
    after = resident_mb()
    background = shap.maskers.Independent(X, max_samples=BACKGROUND).data
    explained = ds.get_X_y_data(dataset="test")[0][:calls]
    explainer = tree_explainer(model, background, "raw")
    t_tree, tree = timed(lambda: explainer.shap_values(explained))
    ours = np.array([np.asarray(r.value["Effect"]) for r in results])
    print(f"regression, {rows} rows x 20 features, 200 trees of depth 6, background {BACKGROUND}: "
          f"{calls} calls of explain_shap, every result kept")
    print(f"  resident memory {before:.0f} MB -> {after:.0f} MB: {after - before:+.1f} MB, "
          f"{(after - before) / calls * 1e3:.1f} kB a call")
    print(f"  ours {t_ours:.2f} s ({1e3 * t_ours / calls:.1f} ms a row); TreeExplainer on the {calls} rows in one "
          f"call {t_tree:.2f} s; TreeExplainer / ours {t_tree / t_ours:.2f}x; "
          f"largest gap {np.max(np.abs(ours - tree)):.2e}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=size(100_000, 600))
    parser.add_argument("--loop", action="store_true")
    parser.add_argument("--calls", type=int, default=size(1000, 5))
    args = parser.parse_args()
    if args.loop:
        loop(args.rows, args.calls)
        return
    print(f"regression, {args.rows} rows x 20 features, 200 trees of depth 6, background {BACKGROUND}:")
    compare(data_set(args.rows, 20, "regression"), QvXGBRegressor(n_estimators=200, max_depth=6, n_jobs=2), "regression")
    print(f"classifier in probability, {args.rows} rows x 10 features, 200 trees of depth 6:")
    compare(data_set(args.rows, 10, "classification"), QvXGBClassifier(n_estimators=200, max_depth=6, n_jobs=2), "classification")


if __name__ == "__main__":
    main()
