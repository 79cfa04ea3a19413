import json
import os
import stat
import tempfile

import catboost
import lightgbm
import numpy as np
import pandas as pd
import pytest
import xgboost

from quorvel.models.fusekernel._impl import backends
from quorvel.models.fusekernel._impl.backends import (CatBoostBackend, GBDTBackend, LGBMBackend, ParsedForest,
                                                      XGBBackend, make_backend)

SMALL = {"n_estimators": 6, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}
SMALL_BY_LIBRARY = {
    "xgboost": SMALL,
    "lightgbm": {"n_estimators": 6, "num_leaves": 6, "learning_rate": 0.3, "min_child_samples": 5,
                 "random_state": 0, "n_jobs": 1, "verbosity": -1},
    "catboost": {"iterations": 6, "depth": 3, "learning_rate": 0.3, "random_seed": 0, "verbose": 0,
                 "thread_count": 1},
}
LIBRARY_CLASSES = {  # (back end, regressor, classifier)
    "xgboost": (XGBBackend, xgboost.XGBRegressor, xgboost.XGBClassifier),
    "lightgbm": (LGBMBackend, lightgbm.LGBMRegressor, lightgbm.LGBMClassifier),
    "catboost": (CatBoostBackend, catboost.CatBoostRegressor, catboost.CatBoostClassifier),
}


def frame(kind, n=120, d=4, seed=0):
    rng = np.random.RandomState(seed)
    if kind == "int":
        X = rng.randint(0, 5, size=(n, d)).astype(float)
    else:
        X = rng.normal(size=(n, d))
    y = X[:, 0] - 2 * X[:, 1] + 0.3 * rng.normal(size=n)
    return X, y


# ---------------------------------------------------------------- registry and factory

def test_registry_order():
    assert list(backends._REGISTRY) == ["xgboost", "lightgbm", "catboost"]
    assert [cls.name for cls in backends._REGISTRY.values()] == list(backends._REGISTRY)


@pytest.mark.parametrize("name", list(LIBRARY_CLASSES))
def test_factory(name):
    backend_cls, regressor, classifier = LIBRARY_CLASSES[name]
    assert backends._REGISTRY[name] is backend_cls
    be = make_backend(name)
    assert type(be) is backend_cls and type(be.model) is regressor
    params = be.model.get_params()
    assert {k: params[k] for k in backend_cls.DEFAULT} == backend_cls.DEFAULT
    # an empty mapping leaves every parameter at the library's own default
    bare = make_backend(name, {}).model.get_params()
    if name == "catboost":  # the back end's one entry of its own
        assert bare == regressor(allow_writing_files=False).get_params()
    else:
        assert bare == regressor().get_params()
    extra = {"learning_rate": 0.2, "max_bin": 31} if name != "xgboost" else {"max_depth": 2, "max_bin": 31}
    clf = make_backend(name, extra, True).model
    assert type(clf) is classifier
    assert {k: clf.get_params()[k] for k in extra} == extra


@pytest.mark.parametrize(
    "params, kept",
    [({}, False), ({"allow_writing_files": True}, True), ({"allow_writing_files": False, "depth": 2}, False)],
)
def test_catboost_writing_files_flag(params, kept):
    given = dict(params)
    be = CatBoostBackend(given)
    assert be.model.get_params()["allow_writing_files"] is kept
    assert given == params


def test_unknown_names():
    with pytest.raises(ValueError) as err:
        make_backend("XGBoost")
    assert str(err.value) == "backend must be one of ['catboost', 'lightgbm', 'xgboost'], got 'XGBoost'"
    with pytest.raises(KeyError, match="nope"):
        backends.default_params("nope")


@pytest.mark.parametrize("name", list(LIBRARY_CLASSES))
def test_default_params_are_fresh_copies(name):
    cls = LIBRARY_CLASSES[name][0]
    a, b = backends.default_params(name), backends.default_params(name)
    assert a == b == cls.DEFAULT and a is not b
    a["learning_rate"] = 1.0
    assert cls.DEFAULT["learning_rate"] == 0.05 and b["learning_rate"] == 0.05


def test_base_contract():
    base = GBDTBackend()
    assert GBDTBackend.name == "base"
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


# ---------------------------------------------------------------- LightGBM dump on a stand-in

class DumpModel:
    """A fitted LGBM estimator reduced to its booster's model dump."""

    def __init__(self, trees):
        self.booster_ = self
        self.trees = trees

    def dump_model(self):
        return {"tree_info": [{"tree_index": t, "tree_structure": tree} for t, tree in enumerate(self.trees)]}


def lgbm_split(feature, thr, left, right):
    return {"split_feature": feature, "threshold": thr, "decision_type": "<=", "left_child": left,
            "right_child": right}


def lgbm_leaf(value=0.0):
    return {"leaf_index": 0, "leaf_value": value}


def lgbm_parsed(trees):
    be = make_backend("lightgbm", SMALL_BY_LIBRARY["lightgbm"])
    be.model = DumpModel(trees)
    return be.parse_forest()


def test_lightgbm_worked_dump():
    deep = lgbm_split(2, 0.5, lgbm_split(0, -1.0, lgbm_leaf(), lgbm_leaf()), lgbm_leaf())
    got = lgbm_parsed([lgbm_leaf(), deep, lgbm_split(1, np.float64(3.25), lgbm_leaf(), lgbm_leaf())])
    # leaf 0: the single-leaf tree; tree 1: leaves 1, 2 under both splits, 3 right of the root
    assert got == ParsedForest([2, 0, 1], [0.5, -1.0, 3.25], [1, 1, 2, 4], [0, 1, 0, 2], [2, 3, 5], [1, 0, 2], 3, 6)
    assert all(type(t) is float for t in got.split_thr)


def test_lightgbm_categorical_threshold_is_refused():
    with pytest.raises(ValueError):
        lgbm_parsed([lgbm_split(0, "1||2", lgbm_leaf(), lgbm_leaf())])


# ---------------------------------------------------------------- CatBoost export on a stand-in

class ExportModel:
    """A fitted CatBoost estimator reduced to its JSON export; `fault` makes saving or the file go wrong."""

    def __init__(self, document, fault=None):
        self.document, self.fault, self.seen = document, fault, []

    def save_model(self, path, format):
        self.seen.append((path, format, stat.S_IMODE(os.stat(path).st_mode)))
        if self.fault == "raise":
            raise RuntimeError("disk full")
        with open(path, "w") as f:
            f.write("{not json" if self.fault == "garbage" else json.dumps(self.document))
        if self.fault == "vanish":
            os.remove(path)


def cat_document(trees, flat=None):
    flat = flat or {0: 0, 1: 1, 2: 2}
    return {
        "features_info": {"float_features": [{"feature_index": k, "flat_feature_index": v} for k, v in flat.items()]},
        "oblivious_trees": [{"splits": [{"float_feature_index": f, "border": b} for f, b in tree],
                             "leaf_values": []} for tree in trees],
    }


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


def cat_parsed(document, fault=None):
    be = make_backend("catboost", SMALL_BY_LIBRARY["catboost"])
    be.model = ExportModel(document, fault)
    return be, be.parse_forest()


def test_catboost_worked_exports(private_tmp):
    # depth 0, depth 1 on split a = 0, depth 2 on a = 1 (bit 0) and b = 2 (bit 1); feature 1 sits in column 4
    doc = cat_document([[], [(0, 0.5)], [(1, -1.0), (2, 2.0)]], flat={0: 0, 1: 4, 2: 2})
    be, got = cat_parsed(doc)
    assert got == ParsedForest([0, 4, 2], [0.5, -1.0, 2.0],
                               [1, 3, 3, 4, 5], [0, 1, 2, 2, 1], [2, 4, 5, 6, 6], [0, 1, 2, 1, 2], 3, 7)
    (path, fmt, mode), = be.model.seen
    assert fmt == "json" and path.endswith(".json") and os.path.dirname(path) == str(private_tmp)
    assert mode == 0o600
    assert list(private_tmp.iterdir()) == []


def test_catboost_full_size_counts(private_tmp):
    rng = np.random.RandomState(0)
    trees = [[(int(f), float(b)) for f, b in zip(rng.randint(0, 3, 6), rng.normal(size=6))] for _ in range(400)]
    _, got = cat_parsed(cat_document(trees))
    assert (len(got.split_feat), got.T, got.Ltot) == (2400, 400, 25600)
    assert len(got.L_rows) == len(got.R_rows) == 76800
    assert np.bincount(got.L_rows + got.R_rows).tolist() == [6] * 25600


@pytest.mark.parametrize(
    "fault, error",
    [("raise", RuntimeError), ("garbage", json.JSONDecodeError), ("vanish", FileNotFoundError)],
)
def test_catboost_export_leaves_no_file(private_tmp, fault, error):
    with pytest.raises(error):
        cat_parsed(cat_document([[(0, 0.5)]]), fault)
    assert list(private_tmp.iterdir()) == []


def test_catboost_split_faults():
    with pytest.raises(KeyError):  # a column the feature map lacks
        cat_parsed(cat_document([[(7, 0.5)]]))
    with pytest.raises(KeyError):  # trees that are not symmetric
        be = make_backend("catboost", SMALL_BY_LIBRARY["catboost"])
        be.model = ExportModel({"features_info": {"float_features": []}, "trees": []})
        be.parse_forest()


# ---------------------------------------------------------------- real forests

# Each library's side rule for a value at a split: XGBoost x < thr in float32,
# LightGBM x <= thr in double, CatBoost x <= border in float32.
LEFT_RULES = {
    "xgboost": lambda x, thr: x.astype(np.float32) < thr.astype(np.float32),
    "lightgbm": lambda x, thr: x <= thr,
    "catboost": lambda x, thr: x.astype(np.float32) <= thr.astype(np.float32),
}


def route(forest, X, library):
    """Which parsed leaves each row reaches under the library's rule: (n, Ltot) flags."""
    feat = np.asarray(forest.split_feat, dtype=int)
    left = LEFT_RULES[library](np.asarray(X, dtype=np.float64)[:, feat], np.asarray(forest.split_thr))  # (n, S)
    ok = np.ones((len(X), forest.Ltot), dtype=bool)
    for leaf_, s in zip(forest.L_rows, forest.L_cols):
        ok[:, leaf_] &= left[:, s]
    for leaf_, s in zip(forest.R_rows, forest.R_cols):
        ok[:, leaf_] &= ~left[:, s]
    return ok


def check_invariants(forest, library):
    S = len(forest.split_feat)
    assert len(forest.split_thr) == S
    assert len(forest.L_rows) == len(forest.L_cols) and len(forest.R_rows) == len(forest.R_cols)
    assert forest.L_rows == sorted(forest.L_rows) and forest.R_rows == sorted(forest.R_rows)
    pairs = list(zip(forest.L_rows, forest.L_cols)) + list(zip(forest.R_rows, forest.R_cols))
    assert len(pairs) == len(set(pairs))
    left = {s for _, s in zip(forest.L_rows, forest.L_cols)}
    right = {s for _, s in zip(forest.R_rows, forest.R_cols)}
    assert left == right == set(range(S))
    if library == "catboost":  # full symmetric trees: every leaf decides on each split of its tree
        depth = SMALL_BY_LIBRARY["catboost"]["depth"]
        assert forest.Ltot == forest.T * 2 ** depth and S == forest.T * depth
        assert np.bincount(forest.L_rows + forest.R_rows).tolist() == [depth] * forest.Ltot
        assert np.bincount(forest.L_cols).tolist() == np.bincount(forest.R_cols).tolist() == [2 ** (depth - 1)] * S
    else:  # binary trees: one more leaf than splits per tree
        assert forest.Ltot == S + forest.T


def targets(task, X, y):
    if task == "binary":
        return (y > np.median(y)).astype(int)
    if task == "multi":
        return np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    return y


TREES_PER_ROUND = {("xgboost", "multi"): 3, ("lightgbm", "multi"): 3}


@pytest.mark.parametrize("library", list(LIBRARY_CLASSES))
@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("task", ["regression", "binary", "multi"])
def test_parsed_forest_routes_rows_as_apply(library, kind, task):
    X, y = frame(kind)
    params = SMALL_BY_LIBRARY[library]
    be = make_backend(library, params, classification=task != "regression")
    assert be.fit(X, targets(task, X, y)) is be
    forest = be.parse_forest()
    assert forest == be.parse_forest() and forest is not be.parse_forest()
    check_invariants(forest, library)
    rounds = params.get("n_estimators", params.get("iterations"))
    assert forest.T == be.n_trees == rounds * TREES_PER_ROUND.get((library, task), 1)

    # rows sitting exactly on every threshold, in every column it is used
    at_thr = np.repeat(X[:1], len(forest.split_feat), axis=0)
    at_thr[np.arange(len(forest.split_feat)), forest.split_feat] = forest.split_thr
    rows = np.vstack([X, at_thr])
    ids = be.apply(rows)
    assert ids.dtype == np.int64 and ids.shape == (len(rows), be.n_trees)

    reached = route(forest, rows, library)
    assert (reached.sum(axis=1) == forest.T).all()  # one leaf per tree
    leaf_of = [np.flatnonzero(r) for r in reached]
    for t in range(forest.T):
        parsed_leaf = np.array([leaves[t] for leaves in leaf_of])
        native = ids[:, t]
        # the same partition of rows: a one-to-one map between the two labelings
        pairs = set(zip(parsed_leaf.tolist(), native.tolist()))
        assert len(pairs) == len(set(parsed_leaf.tolist())) == len(set(native.tolist()))
        if library == "catboost":  # native ids are the local leaf numbers of the parsed layout
            assert (parsed_leaf - native == t * 2 ** SMALL_BY_LIBRARY["catboost"]["depth"]).all()


@pytest.mark.parametrize("library", ["xgboost", "lightgbm"])
def test_single_leaf_forest(library):
    X, _ = frame("float", n=40)
    be = make_backend(library, SMALL_BY_LIBRARY[library]).fit(X, np.full(len(X), 3.0))
    forest = be.parse_forest()
    assert forest == ParsedForest([], [], [], [], [], [], be.n_trees, be.n_trees)


@pytest.mark.parametrize("library", list(LIBRARY_CLASSES))
@pytest.mark.parametrize("rounds", [1, 3])
def test_leaf_matrix_is_two_dimensional(library, rounds):
    """One-tree forests and zero rows still give (rows, n_trees): two libraries hand back flat arrays."""
    X, y = frame("float")
    params = dict(SMALL_BY_LIBRARY[library])
    params["iterations" if library == "catboost" else "n_estimators"] = rounds
    be = make_backend(library, params).fit(X, y)
    assert be.n_trees == rounds
    assert be.apply(X[:5]).shape == (5, rounds) and be.apply(X[:0]).shape == (0, rounds)


@pytest.mark.parametrize("library", list(LIBRARY_CLASSES))
@pytest.mark.parametrize("width", [3, 5])
def test_apply_checks_the_column_count(library, width):
    X, y = frame("float")
    be = make_backend(library, SMALL_BY_LIBRARY[library]).fit(X, y)
    wrong = np.hstack([X, X])[:, :width]
    with pytest.raises(ValueError, match=f"X has {width} columns but the back end was fitted on 4"):
        be.apply(wrong)
    assert np.array_equal(be.predict(X), be.model.predict(X))
