"""First the default weakness region (geometry "arf") on the built-in
TaiwanCredit table (30,000 x 23: the main split, as the run fits its
geometry on every row of it), a new user's steps, beside arfpy's own arf
on the same frame with the options the run hands it; the run's geometry
scores are checked equal to those of arfpy's forest. Nearly all of the run
is that arf call: its adversarial rounds draw every synthetic row leaf by
leaf (a pandas group, then a sample per column, for every drawn leaf of
every tree), so its time grows with the rows and with the rounds that a
table's dependent columns make it run; on a table of independent columns
the first forest already fails to tell the rows apart and no round runs.
The two take about a quarter of an hour each on two cores (four rounds);
--skip-taiwan leaves them out.

Then the weakness region of a linear model on 20 features at 10^4 and 10^5 rows
(10^6 with --big: the rest of the run alone), its two scorers timed apart,
since between them they are nearly all of a run:

- geometry ("arf", the default): ARFScorer fit and score on every core,
  against the same on one core (joblib's n_jobs=1 makes it take the path it
  took before its forests used every core: arfpy's own call at the
  library's n_jobs), with the scores checked equal;
- mutual information: RFMIRegressor.fit_scores (native path sums) against
  the plain steps (scikit-learn forests per fold, decision_path times the
  node gains per tree), checked equal. Above 10^4 rows it runs 10 trees per
  fold instead of the default 200, and the 200-tree figure is extrapolated
  (the cost is linear in the trees), so that the whole run ends within ten
  minutes on two cores;
- the rest of the run (grid, weak cells, ranking, charts) with both scorers
  replaced by stand-ins that hand back random scores at once: what the run
  itself adds to its scorers, at every size;
- the run end to end with its defaults at 10^4 rows, every core against one.

Each figure is one run, on a machine shared with other work."""
import argparse
import time
import types
import warnings

import joblib
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import KFold

from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.testsuite.diagnose.weakness_region import WeaknessRegion
from quorvel.testsuite.utils.amif import rf_mi
from quorvel.testsuite.utils.amif.arf_scorer import ARFScorer
from quorvel.testsuite.utils.amif.rf_mi import RFMIRegressor

from _data import data_set, linear_sine_regression
from _size import size, smallest

warnings.filterwarnings("ignore")


def setup(n, p=20, seed=0):
    X, y = linear_sine_regression(n, p, seed)
    ds = data_set(X, y, prefix="x")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds, QvSKLearnRegressor(LinearRegression()).fit(X, y), X, y


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def geometry(frame):
    return ARFScorer(num_trees=30, max_iters=10, random_state=0).fit(frame).score_dataframe(frame)


def plain_mi(X, y, n_estimators):
    """The mutual-information scores by the library's own steps."""
    points, features = np.zeros(len(X)), np.zeros(X.shape[1])
    for train, hold in KFold(5, shuffle=True, random_state=0).split(X):
        forest = RandomForestRegressor(n_estimators=n_estimators, min_samples_leaf=10, criterion="squared_error",
                                       random_state=0, n_jobs=-1).fit(X[train], y[train])
        for est in forest.estimators_:
            gain, feat = rf_mi._node_gains(est)
            points[hold] += est.decision_path(X[hold]) @ gain
            features += rf_mi._accumulate_feature_gains(gain, feat, X.shape[1])
    return points / 5, features / 5


class InstantGeometry:
    def __init__(self, **kwargs):
        pass

    def fit(self, frame):
        return self

    def score_dataframe(self, frame):
        return np.random.default_rng(1).gamma(2.0, size=len(frame))


class InstantMI:
    def __init__(self, **kwargs):
        pass

    def fit_scores(self, X, y):
        X = np.asarray(X)
        return np.random.default_rng(2).normal(size=len(X)), np.arange(1.0, X.shape[1] + 1)


def rest_of_run(ds, model):
    """The run with both scorers answering at once (the run looks them up
    in their modules when it builds them)."""
    import quorvel.testsuite.utils.amif.arf_scorer as geometry_module
    saved = geometry_module.ARFScorer, rf_mi.RFMIRegressor
    geometry_module.ARFScorer, rf_mi.RFMIRegressor = InstantGeometry, InstantMI
    try:
        return timed(lambda: WeaknessRegion(ds, model).run())[0]
    finally:
        geometry_module.ARFScorer, rf_mi.RFMIRegressor = saved


def arfpy_alone(frame):
    """arfpy's own arf on the frame with the options the run hands it (the
    scorer's defaults, random_state 0), numpy's global generator seeded with
    0 as the scorer seeds it; numpy 2.4 lacks the `in1d` that arfpy prunes
    with, so arfpy's module gets numpy 2.3's (isin of the flattened values)
    for the call, as the scorer gives it."""
    import arfpy.arf

    own = arfpy.arf.np
    if not hasattr(np, "in1d"):
        view = types.ModuleType("numpy")
        view.__getattr__ = lambda name: getattr(np, name)
        view.in1d = lambda a, b, assume_unique=False, invert=False, *, kind=None: np.isin(
            np.ravel(a), b, assume_unique=assume_unique, invert=invert, kind=kind).ravel()
        arfpy.arf.np = view
    state = np.random.get_state()
    np.random.seed(0)
    try:
        return arfpy.arf.arf(x=frame, num_trees=30, max_iters=10, delta=0, min_node_size=5, early_stop=True,
                             verbose=False, random_state=0)
    finally:
        np.random.set_state(state)
        arfpy.arf.np = own


def geometry_of(fitted):
    """The geometry scores of the training rows from a fitted arf: the mean
    over its trees of -ln(share of the training rows in the row's leaf)."""
    X = fitted.x_real.values
    scores = np.zeros(len(X))
    for tree in fitted.clf.estimators_:
        _, inverse, counts = np.unique(tree.apply(X), return_inverse=True, return_counts=True)
        scores -= np.log(counts / len(X))[inverse]
    return scores / len(fitted.clf.estimators_)


def taiwan_credit(rows):
    """The default weakness region on the built-in TaiwanCredit table (the
    whole table, or its first `rows` rows), a new user's steps, beside
    arfpy's own arf on the same frame with the same options; the run's
    geometry scores are checked equal to those of arfpy's forest."""
    import quorvel
    from quorvel.data.utils.loading import load_builtin_data
    from quorvel.models.wrappers.builtin.xgboost import QvXGBClassifier

    ds = quorvel.DataSet("TaiwanCredit")
    if rows is None:
        ds.load("TaiwanCredit")
    else:
        ds.load_dataframe(load_builtin_data("TaiwanCredit").head(rows))
    ds.set_target("default payment next month")
    ds.preprocess()
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = QvXGBClassifier(n_estimators=100, max_depth=2, random_state=0).fit(X, y.ravel())
    ours, result = timed(lambda: quorvel.TestSuite(ds, model, name="weak").diagnose_weakness_region())
    # the frame the run fits its geometry on: the main split named by its features
    frame = pd.DataFrame(ds.get_X_y_data(dataset="main")[0], columns=ds.feature_names)
    alone, fitted = timed(lambda: arfpy_alone(frame))
    np.testing.assert_allclose(result.value["geometry_scores"], geometry_of(fitted), rtol=1e-12)
    label = f"{len(frame)} x {frame.shape[1]}"
    print(f"TaiwanCredit {label}: weakness region, defaults {ours:.1f} s; arfpy's arf alone {alone:.1f} s "
          f"({len(fitted.acc) - 1} adversarial rounds, accuracies {', '.join(f'{a:.3f}' for a in fitted.acc)}); "
          f"run / arfpy {ours / alone:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", action="store_true", help="also 10^6 rows, the rest of the run alone")
    parser.add_argument("--skip-taiwan", action="store_true", help="leave out the TaiwanCredit run")
    args = parser.parse_args()
    if not args.skip_taiwan:
        taiwan_credit(size(None, 200))
    sizes = size([10_000, 100_000] + ([1_000_000] if args.big else []), [300])
    print(f"{'rows':>9} {'stage':>22} {'ours s':>8} {'reference s':>11} {'ref/ours':>8}")
    for n in sizes:
        ds, model, X, y = setup(n)
        print(f"{n:>9} {'rest of the run':>22} {rest_of_run(ds, model):8.2f} {'-':>11} {'-':>8}")
        if n > 100_000:
            continue  # the scorers' forests would take hours here
        frame = pd.DataFrame(X, columns=ds.feature_names)
        ours, scores = timed(lambda: geometry(frame))
        with joblib.parallel_config(n_jobs=1):
            one, one_scores = timed(lambda: geometry(frame))
        assert np.array_equal(scores, one_scores)
        print(f"{n:>9} {'geometry (arf)':>22} {ours:8.2f} {one:11.2f} {one / ours:8.2f}")

        trees = 200 if n <= 10_000 and not smallest() else 10
        scorer = RFMIRegressor(n_estimators=trees, max_depth=None, min_samples_leaf=10, n_splits=5, random_state=0)
        ours, (points, features) = timed(lambda: scorer.fit_scores(X, y))
        plain, (ref_points, ref_features) = timed(lambda: plain_mi(X, y, trees))
        np.testing.assert_allclose(points, ref_points, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(features, ref_features, rtol=1e-9)
        scale = 200 / trees
        label = "mutual information" + ("" if scale == 1 else " *")
        print(f"{n:>9} {label:>22} {ours * scale:8.2f} {plain * scale:11.2f} {plain / ours:8.2f}")

        if n <= 10_000:
            ours, _ = timed(lambda: WeaknessRegion(ds, model).run())
            with joblib.parallel_config(n_jobs=1):
                one, _ = timed(lambda: WeaknessRegion(ds, model).run())
            print(f"{n:>9} {'run, defaults':>22} {ours:8.2f} {one:11.2f} {one / ours:8.2f}")
    print("reference: the one-core run (as before) for the geometry and the whole run, the plain library steps "
          "for the mutual information; * 10 trees per fold, times scaled to the default 200")


if __name__ == "__main__":
    main()
