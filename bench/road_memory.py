"""Peak memory of the main road: a table of N rows x 20 float features and
a target, loaded into a data set, split 80/20 at random, an XGBoost
regressor (200 trees of depth 6) fitted on the train split, and
diagnose_accuracy_table of the test suite; against the same steps in
pandas, numpy and XGBoost alone (the frame, the split's rows taken, the fit,
the predictions of both splits and their scores). Each side runs in a fresh
process and reports its peak resident memory (ru_maxrss) and its resident
memory after each step. The first step loads each side's libraries (ours:
the package and the tracking store a data set opens, MLflow with its
server and Spark modules; the reference: pandas, scikit-learn's metrics and
XGBoost), a fixed cost whatever the rows; the ratios are ours / the
reference, of the peaks and of the peaks above that first step (the target
is at most 1.2).

A data set connects to its tracking store when it is made, so ours always
carries MLflow and its SQL store. A second reference ("reference+store")
does the same steps after opening such a store through MLflow alone (the
tracking URI of a fresh SQLite file, a client, an experiment), the part of
our fixed cost that any user of that store pays; ours is also given as a
ratio of it.

    python bench/road_memory.py [--rows N] [--trees T] [--trace]

--trace prints, in our process, tracemalloc's traced memory and peak at
each step after the libraries (numpy's arrays are traced) and the ten
largest holders at the end by the line that allocated them."""
import argparse
import multiprocessing as mp
import os
import queue as queue_module
import resource
import tempfile

import numpy as np
import pandas as pd

from _size import size

FEATURES = 20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def table(rows):
    """The frame both sides start from; the generator's arrays are freed."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, FEATURES))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(FEATURES)])
    frame["y"] = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.5 * rng.normal(size=rows)
    del X
    return frame


def tree_settings(trees):
    return {"n_estimators": trees, "max_depth": 6, "n_jobs": 2, "random_state": 0}


def ours(rows, trees, trace, queue):
    os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorvel-bench-store-"))
    from quorvel.data.local_dataset import LocalDataSet
    from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor
    from quorvel.testsuite.local_testsuite import LocalTestSuite

    import tracemalloc

    steps, traced = [], []

    def step(name):
        steps.append((name, resident_mb()))
        if trace:
            now, peak = tracemalloc.get_traced_memory()
            traced.append(f"{name}: traced {now / 2**20:.0f} MB, peak of the step {peak / 2**20:.0f} MB")
            tracemalloc.reset_peak()

    ds = LocalDataSet(name="bench")  # opens the tracking store: its libraries are imported
    steps.append(("libraries", resident_mb()))
    frame = table(rows)
    if trace:
        tracemalloc.start()
    step("frame")
    ds.load_dataframe(frame)
    del frame
    ds.set_target("y")
    step("loaded")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    step("split")
    model = QvXGBRegressor(**tree_settings(trees), name="XGB")
    X, y = ds.get_X_y_data(dataset="train")[:2]
    model.fit(X, np.ravel(y))
    del X, y
    step("fitted")
    suite = LocalTestSuite(ds, model)
    result = suite.diagnose_accuracy_table()
    step("accuracy table")
    if trace:
        traced.append("held at the end, by the line that allocated it:")
        traced += [f"{s.size / 2**20:8.1f} MB  {s.traceback}"
                   for s in tracemalloc.take_snapshot().statistics("lineno")[:10]]
    queue.put((peak_mb(), steps, result.table.to_string(), traced))


def open_store():
    """What a data set's constructor asks of MLflow, through MLflow alone:
    the process's tracking URI set to a fresh SQLite store, a client, and
    the data sets' experiment made with its one tag (a text, as the store
    takes tag values)."""
    import mlflow

    home = tempfile.mkdtemp(prefix="quorvel-bench-reference-store-")
    mlflow.set_tracking_uri(f"sqlite:///{home}/store.db")
    client = mlflow.MlflowClient()
    mlflow.create_experiment("default", tags={"register_purpose": "True"})
    return client


def reference(rows, trees, trace, queue, store=False):
    from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score
    from xgboost import XGBRegressor

    client = open_store() if store else None  # noqa: F841  (held open, as a data set holds its client)
    steps = [("libraries", resident_mb())]
    frame = table(rows)
    steps.append(("frame", resident_mb()))
    order = np.random.default_rng(0).permutation(rows)
    cut = int(rows * 0.8)
    train_at, test_at = np.sort(order[:cut]), np.sort(order[cut:])
    features = [f"x{i}" for i in range(FEATURES)]
    steps.append(("split", resident_mb()))
    model = XGBRegressor(**tree_settings(trees))
    model.fit(frame[features].to_numpy()[train_at], frame["y"].to_numpy()[train_at])
    steps.append(("fitted", resident_mb()))
    scores = {}
    for name, at in (("train", train_at), ("test", test_at)):
        X, y = frame[features].to_numpy()[at], frame["y"].to_numpy()[at]
        p = model.predict(X)
        scores[name] = (mean_squared_error(y, p), mean_absolute_error(y, p), r2_score(y, p))
        del X, y, p
    steps.append(("scores", resident_mb()))
    queue.put((peak_mb(), steps, str(scores), []))


def reference_with_store(rows, trees, trace, queue):
    reference(rows, trees, trace, queue, store=True)


def run(target, *args):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    process = ctx.Process(target=target, args=(*args, queue))
    process.start()
    while True:  # a side that fails ends its process without an answer
        try:
            out = queue.get(timeout=5)
            break
        except queue_module.Empty:
            if not process.is_alive():
                raise SystemExit(f"{target.__name__} ended with exit code {process.exitcode} and no figures")
    process.join()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=size(1_000_000, 2_000))
    parser.add_argument("--trees", type=int, default=size(200, 10))
    parser.add_argument("--trace", action="store_true")
    args = parser.parse_args()
    print(f"{args.rows} rows x {FEATURES} features, XGBoost {args.trees} trees of depth 6, 80/20 split")
    peaks, above = {}, {}
    for name, target in (("ours", ours), ("reference", reference), ("reference+store", reference_with_store)):
        peak, steps, shown, top = run(target, args.rows, args.trees, args.trace)
        peaks[name], above[name] = peak, peak - steps[0][1]
        print(f"{name:>15}: peak {peak:.0f} MB, {above[name]:.0f} MB above its libraries; resident after "
              + ", ".join(f"{s} {mb:.0f}" for s, mb in steps))
        if top:
            print("\n".join(top))
    for name in ("reference", "reference+store"):
        print(f"ours / {name}: peak {peaks['ours'] / peaks[name]:.2f}, "
              f"above the libraries {above['ours'] / above[name]:.2f}")


if __name__ == "__main__":
    main()
