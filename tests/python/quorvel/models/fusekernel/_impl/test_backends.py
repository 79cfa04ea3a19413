import numpy as np
import pandas as pd
import pytest
import xgboost

from quorvel.models.fusekernel._impl import backends
from quorvel.models.fusekernel._impl.backends import GBDTBackend, ParsedForest, XGBBackend, make_backend

SMALL = {"n_estimators": 6, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


def frame(kind, n=120, d=4, seed=0):
    rng = np.random.RandomState(seed)
    if kind == "int":
        X = rng.randint(0, 5, size=(n, d)).astype(float)
    else:
        X = rng.normal(size=(n, d))
    y = X[:, 0] - 2 * X[:, 1] + 0.3 * rng.normal(size=n)
    return X, y


# ---------------------------------------------------------------- registry and factory

def test_registry_and_factory():
    assert list(backends._REGISTRY)[0] == "xgboost" and backends._REGISTRY["xgboost"] is XGBBackend
    be = make_backend("xgboost")
    params = be.model.get_params()
    assert {k: params[k] for k in XGBBackend.DEFAULT} == XGBBackend.DEFAULT
    assert make_backend("xgboost", {}).model.get_params()["n_estimators"] is None
    assert type(make_backend("xgboost", SMALL).model) is xgboost.XGBRegressor
    assert type(make_backend("xgboost", SMALL, classification=True).model) is xgboost.XGBClassifier
    assert make_backend("xgboost", {"max_depth": 2}, True).model.get_params()["max_depth"] == 2


def test_unknown_names():
    with pytest.raises(ValueError) as err:
        make_backend("XGBoost")
    assert str(err.value) == f"backend must be one of {sorted(backends._REGISTRY)}, got 'XGBoost'"
    with pytest.raises(KeyError, match="nope"):
        backends.default_params("nope")


def test_default_params_are_fresh_copies():
    a, b = backends.default_params("xgboost"), backends.default_params("xgboost")
    assert a == b == XGBBackend.DEFAULT and a is not b
    a["max_depth"] = 1
    assert XGBBackend.DEFAULT["max_depth"] == 6 and b["max_depth"] == 6


def test_base_contract():
    base = GBDTBackend()
    assert GBDTBackend.name == "base" and XGBBackend.name == "xgboost"
    for call in (lambda: base.fit(None, None), lambda: base.apply(None), base.parse_forest):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert str(err.value) == ""
    with pytest.raises(AttributeError):
        make_backend("xgboost", SMALL).n_trees


# ---------------------------------------------------------------- parse_forest on a stand-in table

class TableBooster:
    def __init__(self, rows, feature_names=None):
        self.rows, self.feature_names = rows, feature_names

    def trees_to_dataframe(self):
        return pd.DataFrame(self.rows, columns=["Tree", "Node", "ID", "Feature", "Split", "Yes", "No"])


class TableModel:
    def __init__(self, booster):
        self.booster = booster

    def get_booster(self):
        return self.booster


def leaf(tree, node):
    return (tree, node, f"{tree}-{node}", "Leaf", np.nan, np.nan, np.nan)


def split(tree, node, feature, thr, yes, no):
    return (tree, node, f"{tree}-{node}", feature, thr, f"{tree}-{yes}", f"{tree}-{no}")


def parsed_from(rows, feature_names=None):
    be = make_backend("xgboost", SMALL)
    be.model = TableModel(TableBooster(rows, feature_names))
    return be.parse_forest()


def test_worked_tables():
    worked = [split(0, 0, "f2", 0.5, 1, 2), leaf(0, 1), split(0, 2, "f0", 1.5, 3, 4), leaf(0, 3), leaf(0, 4)]
    assert parsed_from(worked) == ParsedForest([2, 0], [0.5, 1.5], [0, 1], [0, 1], [1, 2, 2], [0, 0, 1], 1, 3)
    # tree 12 listed first and a single-leaf tree: trees go by number, 12's root is 12-0
    rows = [leaf(12, 0)] + worked + [split(1, 0, "f7", np.float32(0.1), 2, 1), leaf(1, 1), leaf(1, 2)]
    got = parsed_from(rows)
    assert got == ParsedForest([2, 0, 7], [0.5, 1.5, float(np.float32(0.1))], [0, 1, 3], [0, 1, 2],
                               [1, 2, 2, 4], [0, 0, 1, 2], 3, 6)
    assert all(type(t) is float for t in got.split_thr)


def test_named_features_map_through_the_booster():
    rows = [split(0, 0, "b", 2.0, 1, 2), leaf(0, 1), leaf(0, 2)]
    assert parsed_from(rows, ["a", "b"]).split_feat == [1]


def test_table_faults():
    with pytest.raises(KeyError, match="0-9"):
        parsed_from([split(0, 0, "f1", 1.0, 1, 9), leaf(0, 1)])
    with pytest.raises(ValueError):
        parsed_from([split(0, 0, "age", 1.0, 1, 2), leaf(0, 1), leaf(0, 2)])


# ---------------------------------------------------------------- real forests

def route(forest, X):
    """Parsed leaf index per (row, tree) under XGBoost's rule x < thr in float32."""
    X32 = np.asarray(X, dtype=np.float32)
    thr = np.asarray(forest.split_thr, dtype=np.float32)
    feat = np.asarray(forest.split_feat, dtype=int)
    below = X32[:, feat] < thr  # (n, S)
    ok = np.ones((len(X), forest.Ltot), dtype=bool)
    for leaf_, s in zip(forest.L_rows, forest.L_cols):
        ok[:, leaf_] &= below[:, s]
    for leaf_, s in zip(forest.R_rows, forest.R_cols):
        ok[:, leaf_] &= ~below[:, s]
    return ok


def check_invariants(forest):
    S = len(forest.split_feat)
    assert len(forest.split_thr) == S and forest.Ltot == S + forest.T
    assert len(forest.L_rows) == len(forest.L_cols) and len(forest.R_rows) == len(forest.R_cols)
    assert forest.L_rows == sorted(forest.L_rows) and forest.R_rows == sorted(forest.R_rows)
    pairs = list(zip(forest.L_rows, forest.L_cols)) + list(zip(forest.R_rows, forest.R_cols))
    assert len(pairs) == len(set(pairs))
    left = {s for _, s in zip(forest.L_rows, forest.L_cols)}
    right = {s for _, s in zip(forest.R_rows, forest.R_cols)}
    assert left == right == set(range(S))


@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("classification", [False, True])
def test_parsed_forest_routes_rows_as_apply(kind, classification):
    X, y = frame(kind)
    if classification:
        y = (y > np.median(y)).astype(int)
    be = make_backend("xgboost", SMALL, classification=classification)
    assert be.fit(X, y) is be
    forest = be.parse_forest()
    assert forest == be.parse_forest() and forest is not be.parse_forest()
    check_invariants(forest)
    assert forest.T == be.n_trees == SMALL["n_estimators"]

    # rows sitting exactly on every threshold, in every column it is used
    at_thr = np.repeat(X[:1], len(forest.split_feat), axis=0)
    at_thr[np.arange(len(forest.split_feat)), forest.split_feat] = forest.split_thr
    rows = np.vstack([X, at_thr])
    ids = be.apply(rows)
    assert ids.dtype == np.int64 and ids.shape == (len(rows), be.n_trees)

    reached = route(forest, rows)
    assert (reached.sum(axis=1) == forest.T).all()  # one leaf per tree
    leaf_of = [np.flatnonzero(r) for r in reached]
    for t in range(forest.T):
        parsed_leaf = np.array([leaves[t] for leaves in leaf_of])
        native = ids[:, t]
        # the same partition of rows: a one-to-one map between the two labelings
        pairs = set(zip(parsed_leaf.tolist(), native.tolist()))
        assert len(pairs) == len(set(parsed_leaf.tolist())) == len(set(native.tolist()))


def test_single_leaf_forest():
    X, _ = frame("float", n=40)
    be = make_backend("xgboost", SMALL).fit(X, np.full(len(X), 3.0))
    forest = be.parse_forest()
    assert forest == ParsedForest([], [], [], [], [], [], be.n_trees, be.n_trees)


def test_apply_checks_the_column_count():
    X, y = frame("float")
    be = make_backend("xgboost", SMALL).fit(X, y)
    with pytest.raises(ValueError, match="X has 3 columns but the back end was fitted on 4"):
        be.apply(X[:, :3])
    assert np.array_equal(be.predict(X), be.model.predict(X))
