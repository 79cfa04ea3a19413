"""The model-agnostic explanations against their bound, the model's own
prediction calls each one needs, and scikit-learn where it has the same
analysis, on the same cores in one run.

The bound of an analysis is the time of exactly its prediction calls (the
same rows, the same batch sizes) with nothing else, run one after another
for a model that predicts on every core by itself and on a pool of one
thread per core for a one-thread model; the figure is bound / ours (1.0:
ours costs only its prediction calls). The calls per analysis, for n rows,
p features, k features of the H statistic and grid g:

- PFI, n_repeats r: 1 + p * r scores of n rows (the score is the
  prediction plus the metric; the bound counts the prediction only).
  scikit-learn's permutation_importance as a caller gets it (one job).
- PDP of one feature: g calls of n rows; a batch of every feature: p * g.
- ALE of one continuous feature: 2 calls of n rows (each row at the lower
  and at the upper edge of its interval); a batch: 2 p.
- H statistic: one call of n rows (the mean), k * g of n rows (the
  one-feature dependences) and, per pair, g^2 n stacked rows in calls of
  at most 64 MiB / (8 bytes * p * workers) rows.
- LIME of one row: one call of lime's 5000 perturbed rows (here 5000 rows
  of the split stand for them); the rest is lime's own sampling, distances
  and ridge fit on one thread.
- Kernel SHAP of one row (the model behind a function wrapper, so that it
  is not read as trees): one call of (2 p + 2048) x 500 rows, every
  coalition sample over the background (here the background tiled); the
  rest is shap's own sampling and weighted regression.

Two models on 2 x 10^4 rows x 20 features (16,000 train / 4,000 test),
the H statistic on its first 5 features (10 pairs; its g^2 n rows a pair
make it the costliest analysis by far, and every pair costs alike), so
that the whole run ends within ten minutes on two cores: QvXGBRegressor
with 200 trees of depth 6 (the booster's threads, every core), and
scikit-learn's RandomForestRegressor (one thread per prediction; 50 trees
of depth 8) in its package wrapper. Pass --quick for 5,000 rows,
--rows N for another row count, --only TEXT for the analyses whose name holds
TEXT or one of its |-separated parts (e.g. --only "one feature|LIME"). Best of two interleaved runs each; "1 job" is
ours with joblib's parallel_config(n_jobs=1), one call at a time (the
explanations before they used the cores; the same as ours for the
booster). "in predict" is the share of one more run of ours spent in the
model's predict calls (over the calls at a time): the figure measured
within one run, steady where the load changes between runs. The process runs on the cores of its affinity
mask (pin it with taskset to compare like with like); say the machine's
load beside the figures."""
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
from joblib import parallel_config
from sklearn.inspection import partial_dependence, permutation_importance

from quorvel.data.base import DataSetBase
from quorvel.models.wrappers.arbitrary import QvRegressor
from quorvel.models.wrappers.builtin.randomforest import QvRandomForestRegressor
from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor
from quorvel.testsuite.explain.ale import ALEExplainer
from quorvel.testsuite.explain.hstatistic import HStatistics
from quorvel.testsuite.explain.lime import LIMEExplainer
from quorvel.testsuite.explain.pdp import PDPExplainer
from quorvel.testsuite.explain.pfi import PFIExplainer
from quorvel.testsuite.explain.shap import SHAPExplainer

from _size import size

QUICK = "--quick" in sys.argv
ONLY = (sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else "").split("|")
ROWS = int(sys.argv[sys.argv.index("--rows") + 1]) if "--rows" in sys.argv else size(5_000 if QUICK else 20_000, 200)
FEATURES = 20
CORES = len(os.sched_getaffinity(0))
GRID_PDP, GRID_H, H_FEATURES, REPEATS = size(20, 4), size(10, 3), size(5, 3), size(10, 2)
H_ROWS = size(5000, 100)  # the H statistic's default sample
BEST_OF = size(2, 1)
LIME_SAMPLES = size(5000, 300)  # lime's perturbed rows, predicted in one call
KERNEL_BACKGROUND = size(500, 30)  # the background rows of Kernel SHAP


class Data(DataSetBase):
    def _preprocess_data(self):
        pass


def data_set():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    y = 2 * X[:, 0] + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=ROWS)
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(FEATURES)])
    frame["y"] = y
    ds = Data(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.2)
    return ds


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def bound(model, groups, workers):
    """The prediction calls alone. Each group gives its batches: one call at
    a time, each call is timed by itself (a group may hand out one buffer
    changed in place between calls, as the analysis does); on `workers`
    threads, the group's batches are made untimed and predicted on the pool."""
    total = 0.0
    with ThreadPoolExecutor(max(1, workers)) as pool:
        for make in groups:
            if workers <= 1:
                for b in make():
                    total += timed(lambda: model.predict(b))[0]
            else:
                batches = list(make())
                total += timed(lambda: list(pool.map(model.predict, batches)))[0]
    return total


def predict_share(model, run, workers):
    """The share of one run of `run` spent inside the model's predict calls
    (summed over the threads, over `workers` times the run's time): the
    bound's figure measured within the run itself, which a change of the
    machine's load between two runs does not tilt."""
    original, spent, lock = model.predict, [0.0], threading.Lock()

    def spy(X):
        t0 = time.perf_counter()
        try:
            return original(X)
        finally:
            with lock:
                spent[0] += time.perf_counter() - t0

    model.predict = spy
    try:
        total = timed(run)[0]
    finally:
        del model.predict
    return spent[0] / (total * workers)


def set_column(X, column, value):
    out = X.copy()
    out[:, column] = value
    return out


def grid_of(X, column, size):
    return np.linspace(X[:, column].min(), X[:, column].max(), size)


def cases(ds, model, workers):
    """(analysis, ours, the bound's batches, the peer or None)."""
    X, y, _ = ds.get_X_y_data("test")
    y = np.ravel(y)
    # the bound's batches in groups made when timed (memory): the same rows
    # as the analysis predicts, the H statistic's tiles one of each size
    def shuffles(c):
        """One copy per feature, its column shuffled in place per repeat (as
        permutation_importance does); a copy per repeat for a pool."""
        def make():
            rng, buffer = np.random.RandomState(c), X.copy()
            for _ in range(REPEATS):
                rng.shuffle(buffer[:, c])
                yield buffer if workers <= 1 else buffer.copy()
        return make

    def grid(c):
        return lambda: [set_column(X, c, v) for v in grid_of(X, c, GRID_PDP)]

    shuffled = [lambda: [X]] + [shuffles(c) for c in range(FEATURES)]
    pdp_one, pdp_all = [grid(0)], [grid(c) for c in range(FEATURES)]
    def moved(c):
        """Each row's value at the lower and the upper edge of its interval."""
        def make():
            x = X[:, c]
            edges = np.unique(np.quantile(x, np.linspace(0, 1, GRID_PDP + 1)))
            k = np.clip(np.searchsorted(edges, x, side="left"), 1, len(edges) - 1)
            return [set_column(X, c, edges[k - 1]), set_column(X, c, edges[k])]
        return make

    ale_one, ale_all = [moved(0)], [moved(c) for c in range(FEATURES)]
    sample = min(H_ROWS, len(X))
    rows = X[np.random.RandomState(0).choice(len(X), sample, replace=False)] if sample < len(X) else X
    per_call = max(1, (64 << 20) // (8 * FEATURES * sample * workers))
    cells = GRID_H * GRID_H

    def h_singles(c):
        return lambda: [set_column(rows, c, v) for v in grid_of(rows, c, GRID_H)]

    def h_pair(i, j):
        def make():
            gi, gj = grid_of(rows, i, GRID_H), grid_of(rows, j, GRID_H)
            out = []
            for b in range(0, cells, per_call):
                block = np.tile(rows, (min(per_call, cells - b), 1))
                at = np.arange(b, min(cells, b + per_call))
                block[:, i] = np.repeat(gi[at // GRID_H], sample)
                block[:, j] = np.repeat(gj[at % GRID_H], sample)
                out.append(block)
            return out
        return make

    h_batches = [lambda: [rows]] + [h_singles(c) for c in range(H_FEATURES)] + [
        h_pair(i, j) for i in range(H_FEATURES) for j in range(i + 1, H_FEATURES)]
    names = [f"x{i}" for i in range(H_FEATURES)]
    n = len(X)
    # Kernel SHAP explains a model it cannot read as trees: the model behind
    # a function wrapper, called once on every coalition sample over the
    # background (shap's default 2 p + 2048 samples of its 500 rows)
    wrapped = QvRegressor(lambda rows: model.predict(rows), name="wrapped")
    background, _, _ = ds.get_X_y_data("train")

    def kernel_rows():
        return np.tile(background[:KERNEL_BACKGROUND], (2 * FEATURES + 2048, 1))

    return [
        ("PFI, %d rows, %d repeats" % (n, REPEATS),
         lambda: PFIExplainer(ds, model).run(sample_size=None, n_repeats=REPEATS), shuffled,
         lambda: permutation_importance(model, X, y, n_repeats=REPEATS, random_state=0)),
        ("PDP one feature, %d rows" % n,
         lambda: PDPExplainer(ds, model).run(features="x0", sample_size=None, response_method="auto"), pdp_one,
         lambda: partial_dependence(model, X, [0], grid_resolution=GRID_PDP, percentiles=(0, 1), method="brute")),
        ("PDP every feature, %d rows" % n,
         lambda: PDPExplainer(ds, model).run(features=None, sample_size=None, response_method="auto"), pdp_all,
         lambda: [partial_dependence(model, X, [c], grid_resolution=GRID_PDP, percentiles=(0, 1), method="brute")
                  for c in range(FEATURES)]),
        ("ALE one feature, %d rows" % n, lambda: ALEExplainer(ds, model).run(features="x0", sample_size=None),
         ale_one, None),
        ("ALE every feature, %d rows" % n, lambda: ALEExplainer(ds, model).run(features=None, sample_size=None),
         ale_all, None),
        ("H statistic, %d pairs, %d rows" % (H_FEATURES * (H_FEATURES - 1) // 2, sample),
         lambda: HStatistics(ds, model).run(features=names), h_batches, None),
        ("LIME, one row", lambda: LIMEExplainer(ds, model).run(), [lambda: [X[:LIME_SAMPLES]]], None),
        ("Kernel SHAP, one row", lambda: SHAPExplainer(ds, wrapped).run(), [lambda: [kernel_rows()]], None),
    ]


def workers_of(model):
    """What the explanations choose: one call at a time for the booster (it
    predicts on every core), one per core for the forest."""
    return 1 if isinstance(model, QvXGBRegressor) else CORES


def main():
    ds = data_set()
    Xtr, ytr, _ = ds.get_X_y_data("train")
    models = [("XGBoost 200 x depth 6, booster threads", QvXGBRegressor(n_estimators=200, max_depth=6)),
              ("random forest 50 x depth 8, one thread", QvRandomForestRegressor(n_estimators=50, max_depth=8, n_jobs=None))]
    print(f"{ROWS} rows x {FEATURES} features, {CORES} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'analysis':<34} {'1 job s':>8} {'ours s':>8} {'bound s':>8} {'bound/ours':>10} {'peer s':>8} "
          f"{'peer/ours':>9} {'in predict':>10}")
    for title, model in models:
        model.fit(Xtr, np.ravel(ytr))
        workers = workers_of(model)
        print(f"-- {title} ({workers} calls at a time)")
        for name, ours, batches, peer in cases(ds, model, workers):
            if not any(part in name for part in ONLY):
                continue
            # interleaved, so that a change of the machine's load meets all
            t_ours = t_bound = t_peer = t_one = float("inf")
            for _ in range(BEST_OF):
                t_ours = min(t_ours, timed(ours)[0])
                t_bound = min(t_bound, bound(model, batches, workers))
                t_peer = min(t_peer, timed(peer)[0]) if peer else float("nan")
                if workers > 1:
                    with parallel_config(n_jobs=1):
                        t_one = min(t_one, timed(ours)[0])
                else:
                    t_one = t_ours
            # an analysis without a peer library shows "-" in the peer columns
            peer_s, peer_ratio = (f"{t_peer:.2f}", f"{t_peer / t_ours:.2f}") if peer else ("-", "-")
            share = predict_share(model, ours, workers)
            print(f"{name:<34} {t_one:>8.2f} {t_ours:>8.2f} {t_bound:>8.2f} {t_bound / t_ours:>10.2f} "
                  f"{peer_s:>8} {peer_ratio:>9} {share:>10.2f}")


if __name__ == "__main__":
    main()
