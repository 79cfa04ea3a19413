"""FuseExplainer and FuseExplanation: the snapshot a construction takes, the
kernel evidence and label influence against the model's own prediction, the
tree-path usage against each back end's native routing, SHAP under a seeded
and restored global generator, the rank agreement and its reading, the
per-query record and its text form."""
import dataclasses
import math
import sys

import dill
import numpy as np
import pandas as pd
import pytest
import torch

from quorvel.models.fusekernel._impl import explain as explain_module
from quorvel.models.fusekernel._impl.backends import ParsedForest
from quorvel.models.fusekernel._impl.explain import EPS, FuseExplainer, FuseExplanation, _interpret, _rank_compare
from quorvel.models.fusekernel._impl.model import FuseKernelModel

NEIGHBOUR_COLUMNS = ["support_i", "y_i", "w_i", "infl_s_i", "tree_sim", "rbf_sim", "d2_rbf"]
FEATURE_COLUMNS = ["feature", "R_j", "A_j_std", "B_j", "tree_use_T_j"]
WEAK = "SHAP weakly aligned with local mechanisms -> likely background/nonlocal effect"


SMALL = {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


def fit(X, y, **settings):
    settings.setdefault("gbdt_params", SMALL)
    return FuseKernelModel(**settings).fit(X, y)


def data(n=100, p=3, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, p))
    return X, np.sin(X[:, 0]) + X[:, -1] * X[:, 0] + 0.1 * rng.normal(size=n) + 5.0


@pytest.fixture(scope="module")
def fitted():
    X, y = data()
    return fit(X, y), X


@pytest.fixture(scope="module")
def queries():
    return np.random.RandomState(11).normal(size=(5, 3))


def no_shap(monkeypatch, values=None, base=None):
    """Replaces the explainer's SHAP step by fixed answers (None: no SHAP)."""
    monkeypatch.setattr(FuseExplainer, "_shap", lambda self, Xq, n: (values, base))


# ------------------------------------------------------------------ construction and state


def test_construction_snapshots_the_support(fitted):
    model, _ = fitted
    ex = FuseExplainer(model)
    m = len(model.si)
    assert (ex.m, ex.p) == (m, 3) and ex.feature_names == ["x0", "x1", "x2"]
    assert ex.model is model and ex.dev == model.device and ex.cfg is model.cfg and ex.seed == 0
    assert ex.Xs_std.dtype == np.float64 and np.array_equal(ex.Xs_std, model.Xs_std.numpy().astype(np.float64))
    assert ex.y_s_std.shape == (m,) and np.array_equal(ex.y_s_std, model.y_s.numpy().ravel())
    np.testing.assert_allclose(ex.y_s_orig, model.ys.inverse_transform(model.y_s.numpy()).ravel())
    assert ex.task == "regression" and ex.classes is None
    assert ex.forest == model.backend.parse_forest()
    assert np.array_equal(ex.X_background, model.Xs_raw)  # m = 80 rows: not cut
    copy = dill.loads(dill.dumps(model))
    snapshot = FuseExplainer(copy)
    with torch.no_grad():
        copy.y_s += 1.0
        copy.Xs_std += 1.0
    assert np.array_equal(snapshot.y_s_std, ex.y_s_std) and np.array_equal(snapshot.Xs_std, ex.Xs_std)


@pytest.mark.parametrize("rows, size, drawn", [(40, 40, False), (41, 40, True), (250, 300, False)])
def test_background_is_cut_by_a_seeded_draw(fitted, rows, size, drawn):
    model, _ = fitted
    given = np.random.RandomState(3).normal(size=(rows, 3))
    ex = FuseExplainer(model, given, background_size=size, seed=5)
    expected = given[np.random.default_rng(5).choice(rows, size=size, replace=False)] if drawn else given
    assert np.array_equal(ex.X_background, expected)
    again = FuseExplainer(model, given, background_size=size, seed=5)
    assert np.array_equal(again.X_background, ex.X_background)
    given[:] = 0.0
    assert not np.array_equal(ex.X_background, given)  # the background is the explainer's own copy
    if drawn:
        other = FuseExplainer(model, np.random.RandomState(3).normal(size=(rows, 3)), background_size=size, seed=6)
        assert not np.array_equal(other.X_background, ex.X_background)


def test_background_of_the_support_rows_is_drawn_too(fitted):
    model, _ = fitted
    ex = FuseExplainer(model, background_size=10, seed=2)
    chosen = np.random.default_rng(2).choice(len(model.Xs_raw), size=10, replace=False)
    assert np.array_equal(ex.X_background, model.Xs_raw[chosen])


def general_model():
    model = FuseKernelModel()
    model._fitted = model._general = True
    return model


@pytest.mark.parametrize("make, kwargs, error, message", [
    (lambda m: FuseKernelModel(), {}, AssertionError, r"^fit the model first$"),
    (lambda m: general_model(), {}, NotImplementedError,
     r"^explain\(\) currently supports the classic two-channel path .* local explanations over its fused kernel "
     r"are not wired in yet\.$"),
    (lambda m: m, {"background_size": 0}, ValueError, r"background_size must be at least 1 .*got 0"),
    (lambda m: m, {"background_size": 2.5}, TypeError, r"background_size must be a whole number .*got 2\.5"),
    (lambda m: m, {"X_background": np.zeros(3)}, ValueError, r"X_background must be a matrix .*got shape \(3,\)"),
    (lambda m: m, {"X_background": np.zeros((4, 2))}, ValueError,
     r"X_background has 2 columns but the model has 3 features"),
])
def test_construction_refusals(fitted, make, kwargs, error, message):
    with pytest.raises(error, match=message):
        FuseExplainer(make(fitted[0]), **kwargs)


def test_a_general_fit_is_refused_before_its_classic_fields_are_read():
    X, y = data(60, seed=2)
    model = fit(X, y)
    assert hasattr(model, "rho_")
    model.fit(X, (X[:, 0] > 0).astype(int))  # a classifier: the general road
    assert model._general and model.is_clf_
    model.rho_ = model.log_beta_ = model._Zs_final = "left over from an earlier classic fit"
    with pytest.raises(NotImplementedError, match=r"^explain\(\) currently supports the classic"):
        FuseExplainer(model)
    with pytest.raises(NotImplementedError, match=r"^explain\(\) currently supports the classic"):
        model.explain(X[0])


def test_task_and_classes_of_integral_labels():
    X, _ = data(80, seed=1)
    model = fit(X, (X[:, 0] > 0).astype(float), use_xgb=False, task="regression")
    ex = FuseExplainer(model)
    assert ex.task == "binary" and ex.classes.tolist() == [0.0, 1.0] and ex.forest is None


# ------------------------------------------------------------------ evidence parts and influence


@pytest.mark.parametrize("use_xgb, use_rbf, tree", [(True, False, "hard"), (False, True, "hard"),
                                                   (True, True, "hard"), (True, True, "soft")])
def test_parts_rebuild_the_models_own_kernel(queries, use_xgb, use_rbf, tree):
    X, y = data(90, seed=use_xgb * 2 + use_rbf)
    # one channel weight to choose from, so that both channels weigh in
    model = fit(X, y, use_xgb=use_xgb, use_rbf=use_rbf, tree=tree, alpha_grid=(0.3,))
    ex = FuseExplainer(model)
    C, R, a = ex._parts(queries)
    assert (C is None) == (not use_xgb) and (R is None) == (not use_rbf)
    assert type(a) is float and a == pytest.approx(0.3 if use_xgb and use_rbf else float(use_xgb), rel=1e-6)
    K = sum(part for part in (a * C if use_xgb else None, (1 - a) * R if use_rbf else None) if part is not None)
    assert K.shape == (5, ex.m)
    np.testing.assert_allclose(K, model._block_to(queries).numpy(), atol=1e-6)
    for block in (C, R):
        if block is not None:
            assert block.dtype == np.float32 and (block >= 0).all() and (block <= 1 + 1e-6).all()
    S = ex._influence(K)
    assert S.shape == (ex.m, 5) and S.dtype == np.float32
    base = model.ys.inverse_transform((S.T @ ex.y_s_std).reshape(-1, 1)).ravel()
    np.testing.assert_allclose(base, model.predict(queries), rtol=1e-4, atol=1e-4)


def test_a_query_on_a_support_row_shares_all_its_leaves(fitted):
    model, _ = fitted
    ex = FuseExplainer(model)
    C, R, _ = ex._parts(model.Xs_raw[[7]])
    assert C.shape == R.shape == (1, ex.m)
    assert C[0, 7] == 1.0 and R[0, 7] == pytest.approx(1.0, abs=1e-6)


def test_influence_solves_at_zero_ridge(fitted, queries):
    model, _ = fitted
    ex = FuseExplainer(model)
    lam = model.lam_
    model.lam_ = 0.0
    try:
        C, R, a = ex._parts(queries[:1])
        S = ex._influence(a * C + (1 - a) * R)
    finally:
        model.lam_ = lam
    assert S.shape == (ex.m, 1) and np.isfinite(S).all()


# ------------------------------------------------------------------ tree-path usage


def bare_explainer(forest, backend="xgboost", p=2):
    """An explainer holding only what the path walk reads."""
    ex = FuseExplainer.__new__(FuseExplainer)
    ex.forest, ex.p = forest, p
    ex.model = type("Model", (), {"backend": type("Backend", (), {"name": backend})()})()
    return ex


# One tree: split 0 tests feature 0, its left child (split 1) tests feature 1;
# leaves: 0 (left, left), 1 (left, right), 2 (right).
THREE_LEAVES = ParsedForest(split_feat=[0, 1], split_thr=[0.5, 1.0], L_rows=[0, 1, 0], L_cols=[0, 0, 1],
                            R_rows=[2, 1], R_cols=[0, 1], T=1, Ltot=3)
# The same tree cut at float32(0.1) = 0.10000000149...: the double 0.1 lies below
# it, and so does the double just above it once rounded to float32.
F32_TENTH = float(np.float32(0.1))
CUT = dataclasses.replace(THREE_LEAVES, split_thr=[F32_TENTH, 1.0])
ABOVE = float(np.nextafter(F32_TENTH, 1.0))


@pytest.mark.parametrize("forest, x, rules", [
    (THREE_LEAVES, [0.0, 0.0], {"xgboost": [0.5, 0.5], "lightgbm": [0.5, 0.5], "catboost": [0.5, 0.5]}),
    (THREE_LEAVES, [0.0, 2.0], {"xgboost": [0.5, 0.5], "lightgbm": [0.5, 0.5], "catboost": [0.5, 0.5]}),
    (THREE_LEAVES, [1.0, 0.0], {"xgboost": [1.0, 0.0], "lightgbm": [1.0, 0.0], "catboost": [1.0, 0.0]}),
    # a value on the threshold: right under x < thr, left under x <= thr
    (THREE_LEAVES, [0.5, 0.0], {"xgboost": [1.0, 0.0], "lightgbm": [0.5, 0.5], "catboost": [0.5, 0.5]}),
    # a missing value goes right everywhere
    (THREE_LEAVES, [np.nan, 0.0], {"xgboost": [1.0, 0.0], "lightgbm": [1.0, 0.0], "catboost": [1.0, 0.0]}),
    (THREE_LEAVES, [[0.0, 0.0]], {"xgboost": [0.5, 0.5]}),  # a 1 x p row reads as the flat row
    (CUT, [0.1, 0.0], {"xgboost": [1.0, 0.0], "lightgbm": [0.5, 0.5], "catboost": [0.5, 0.5], "other": [0.5, 0.5]}),
    (CUT, [ABOVE, 0.0], {"xgboost": [1.0, 0.0], "lightgbm": [1.0, 0.0], "catboost": [0.5, 0.5],
                         "other": [1.0, 0.0]}),
])
def test_paths_follow_each_back_ends_split_rule(forest, x, rules):
    for backend, shares in rules.items():
        np.testing.assert_array_equal(bare_explainer(forest, backend)._tree_feature_usage(np.array(x)), shares)


@pytest.mark.parametrize("forest", [None, ParsedForest([], [], [], [], [], [], 0, 0),
                                    ParsedForest([], [], [], [], [], [], 3, 3)])
def test_no_tree_or_no_split_gives_zeros(forest):
    usage = bare_explainer(forest, p=3)._tree_feature_usage(np.zeros(3))
    assert usage.dtype == np.float64 and usage.tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("change, x", [
    ({"split_feat": [0, 5]}, [0.0, 0.0]),
    # a leaf past Ltot on a pair whose decision the query takes (left, then right at split 1)
    ({"L_rows": [0, 1, 9]}, [0.0, 0.0]),
    ({"R_rows": [2, 9]}, [0.0, 2.0]),
    ({"L_cols": [0, 0]}, [0.0, 0.0]),  # pair lists of unequal length
])
def test_a_forest_pointing_outside_its_ranges_is_an_index_error(change, x):
    with pytest.raises(IndexError):
        bare_explainer(dataclasses.replace(THREE_LEAVES, **change))._tree_feature_usage(np.array(x))


# The three back ends, small: eight trees of depth 3 on one thread.
BACKENDS = {
    "xgboost": {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1},
    "lightgbm": {"n_estimators": 8, "num_leaves": 8, "max_depth": 3, "learning_rate": 0.3, "min_child_samples": 5,
                 "random_state": 0, "n_jobs": 1, "verbosity": -1},
    "catboost": {"iterations": 8, "depth": 3, "learning_rate": 0.3, "random_seed": 0, "thread_count": 1,
                 "verbose": 0},
}


def reached_leaves(forest, X, backend):
    """Per row, the parsed leaves every decision of whose path the row takes,
    under the back end's own rule (checked against its native leaves below)."""
    feat, thr = np.array(forest.split_feat), np.array(forest.split_thr)
    v = X[:, feat]
    if backend == "lightgbm":
        left = v <= thr
    elif backend == "xgboost":
        left = v.astype(np.float32) < thr.astype(np.float32)
    else:
        left = v.astype(np.float32) <= thr.astype(np.float32)
    left &= ~np.isnan(v)
    violated = np.zeros((len(X), forest.Ltot), dtype=bool)
    for rows, cols, side in ((forest.L_rows, forest.L_cols, True), (forest.R_rows, forest.R_cols, False)):
        for leaf, split in zip(rows, cols):
            violated[:, leaf] |= left[:, split] != side
    return [np.flatnonzero(~r) for r in violated]


def native_to_parsed(model, forest, backend):
    """(tree, native leaf id) -> parsed leaf, read off the support rows; CatBoost
    numbers a symmetric tree's leaves itself, so its map is direct (empty leaves too)."""
    native = model.backend.apply(model.Xs_raw)
    mapping = {}
    for row, leaves in zip(native, reached_leaves(forest, model.Xs_raw, backend)):
        assert len(leaves) == forest.T
        for t, (native_id, parsed) in enumerate(zip(row, leaves)):
            assert mapping.setdefault((t, native_id), parsed) == parsed  # one parsed leaf per native leaf
    if backend == "catboost":
        offsets = np.concatenate([[0], np.cumsum(model.backend.model.get_tree_leaf_counts())]).astype(int)
        assert all(parsed == offsets[t] + native_id for (t, native_id), parsed in mapping.items())
        return lambda t, native_id: offsets[t] + native_id
    return lambda t, native_id: mapping[(t, native_id)]


def usage_oracle(model, forest, backend, X):
    """Split-feature shares on the paths of the leaves the back end's own apply gives."""
    to_parsed = native_to_parsed(model, forest, backend)
    path_features = [[] for _ in range(forest.Ltot)]
    for rows, cols in ((forest.L_rows, forest.L_cols), (forest.R_rows, forest.R_cols)):
        for leaf, split in zip(rows, cols):
            path_features[leaf].append(forest.split_feat[split])
    out = []
    for row in model.backend.apply(X):
        counts = np.zeros(X.shape[1])
        for t, native_id in enumerate(row):
            np.add.at(counts, path_features[to_parsed(t, native_id)], 1.0)
        out.append(counts / counts.sum())
    return np.array(out)


def threshold_rows(model, forest):
    """Support rows moved onto a split's threshold and onto its two neighbouring doubles."""
    rows = []
    for s, (j, thr) in enumerate(zip(forest.split_feat, forest.split_thr)):
        for value in (thr, np.nextafter(thr, -np.inf), np.nextafter(thr, np.inf)):
            row = model.Xs_raw[s % len(model.Xs_raw)].copy()
            row[j] = value
            rows.append(row)
    return np.array(rows)


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_tree_usage_matches_the_back_ends_own_routing(backend):
    X, y = data(150, seed=4)
    model = fit(X, y, backend=backend, gbdt_params=BACKENDS[backend], use_rbf=False)
    ex = FuseExplainer(model)
    queries = np.vstack([model.Xs_raw[:20], threshold_rows(model, ex.forest)])
    expected = usage_oracle(model, ex.forest, backend, queries)
    got = np.array([ex._tree_feature_usage(q) for q in queries])
    np.testing.assert_allclose(got, expected, atol=1e-12)
    np.testing.assert_allclose(got.sum(axis=1), 1.0)
    if backend == "catboost":
        return  # every leaf of a symmetric tree has the same splits: its shares cannot show a misrouting
    # one float64 x < thr for every back end goes wrong on these rows
    naive = bare_explainer(ex.forest, "other", p=3)
    assert any(not np.allclose(naive._tree_feature_usage(q), e) for q, e in zip(queries, expected))


# ------------------------------------------------------------------ SHAP


def states_equal(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2:] == b[2:]


def test_shap_repeats_sums_to_the_prediction_and_leaves_the_callers_stream(fitted, queries, monkeypatch):
    import shap

    model, X = fitted
    ex = FuseExplainer(model, X[:20], seed=4)
    sampled, real = [], shap.sample
    monkeypatch.setattr(shap, "sample", lambda rows, n, random_state: sampled.append(
        (len(rows), n, random_state)) or real(rows, n, random_state=random_state))
    np.random.seed(123)
    before = np.random.get_state()
    values, base = ex._shap(queries[:2], 40)
    assert states_equal(np.random.get_state(), before)
    again, _ = ex._shap(queries[:2], 40)
    assert values.shape == (2, 3) and type(base) is float and np.array_equal(values, again)
    np.testing.assert_allclose(values.sum(axis=1) + base, model.predict(queries[:2]), rtol=1e-5)
    assert sampled == [(20, 20, 4), (20, 20, 4)] and not hasattr(ex, "_shap_error")
    one, _ = ex._shap(queries[:1], 40)
    assert one.shape == (1, 3)


class Stop(Exception):
    pass


def hide_shap(monkeypatch, ex):
    monkeypatch.setitem(sys.modules, "shap", None)


def failing_predict(monkeypatch, ex):
    def predict(X):
        raise Stop("predict failed")

    monkeypatch.setattr(ex.model, "predict", predict, raising=False)


@pytest.mark.parametrize("break_it, error", [(hide_shap, "ModuleNotFoundError("),
                                             (failing_predict, "Stop('predict failed')")])
def test_a_failing_shap_degrades_to_no_shap(fitted, queries, monkeypatch, break_it, error):
    model, X = fitted
    ex = FuseExplainer(model, X[:20])
    np.random.seed(7)
    before = np.random.get_state()
    with monkeypatch.context() as patch:
        break_it(patch, ex)
        assert ex._shap(queries[:2], 40) == (None, None)
        assert states_equal(np.random.get_state(), before)
        assert ex._shap_error.startswith(error)
    failed = FuseExplainer(model, X[:20])
    with monkeypatch.context() as patch:
        break_it(patch, failed)
        record = failed.explain(queries[0], shap_nsamples=40)
    assert list(record.feature_table.columns) == FEATURE_COLUMNS and record.shap_base is None
    assert record.comparison == {"m": 3, "rho_geom": None, "rho_contrast": None, "rho_hetero": None,
                                 "overlap_geom": None}
    note = failed._shap_error
    failed._shap(queries[:1], 40)  # a later success leaves the note as it was
    assert failed._shap_error == note


def test_an_interrupt_inside_shap_propagates_after_the_restore(fitted, queries, monkeypatch):
    model, X = fitted
    ex = FuseExplainer(model, X[:20])

    def predict(X):
        raise KeyboardInterrupt

    monkeypatch.setattr(ex.model, "predict", predict, raising=False)
    np.random.seed(8)
    before = np.random.get_state()
    with pytest.raises(KeyboardInterrupt):
        ex._shap(queries[:1], 20)
    assert states_equal(np.random.get_state(), before) and not hasattr(ex, "_shap_error")


@pytest.mark.parametrize("rows, size, drawn", [(250, 300, 100), (40, 100, 40)])
def test_shap_background_is_capped_at_a_hundred_rows(fitted, monkeypatch, rows, size, drawn):
    import shap

    model, _ = fitted
    calls = []

    def stop(X, n, random_state):
        calls.append((len(X), n, random_state))
        raise Stop("enough")

    monkeypatch.setattr(shap, "sample", stop)
    ex = FuseExplainer(model, np.zeros((rows, 3)), background_size=size, seed=9)
    assert ex._shap(np.zeros((1, 3)), 10) == (None, None) and ex._shap_error == "Stop('enough')"
    assert calls == [(rows, drawn, 9)]


# ------------------------------------------------------------------ rank agreement and its reading


@pytest.mark.parametrize("phi, R, A, B, expected", [
    ([2.0, 1.0], [0.7, 0.3], [0.1, 0.2], [0.2, 0.1],
     {"m": 2, "rho_geom": 1.0, "rho_contrast": -1.0, "rho_hetero": 1.0, "overlap_geom": 1.0}),
    ([0.0, 0.0, 0.0], [0.5, 0.3, 0.2], [0.1, 0.2, 0.3], [0.3, 0.2, 0.1],
     {"m": 3, "rho_geom": 0.0, "rho_contrast": 0.0, "rho_hetero": 0.0, "overlap_geom": 1.0}),
    ([4.0, 3.0, 2.0, 1.0], [0.1, 0.2, 0.3, 0.4], [1.0, 1.0, 2.0, 3.0], [4.0, 3.0, 2.0, 1.0],
     {"m": 3, "rho_geom": -1.0, "rho_contrast": -0.9486833, "rho_hetero": 1.0, "overlap_geom": 2 / 3}),
])
def test_rank_compare(phi, R, A, B, expected):
    out = _rank_compare(np.array(phi), np.array(R), np.array(A), np.array(B), len(phi))
    assert list(out) == ["m", "rho_geom", "rho_contrast", "rho_hetero", "overlap_geom"]
    assert out == pytest.approx(expected) and type(out["m"]) is int
    assert all(type(v) is float for k, v in out.items() if k != "m")


@pytest.mark.parametrize("c, text", [
    ({"rho_geom": 0.2, "rho_contrast": 0.5, "rho_hetero": None},
     "SHAP mainly tracks signed outcome contrast (rho=+0.50)"),
    ({"rho_geom": 0.3, "rho_contrast": 0.3, "rho_hetero": 0.1},
     "SHAP mainly tracks neighbourhood formation (rho=+0.30)"),
    ({"rho_geom": 0.1, "rho_contrast": 0.2, "rho_hetero": 0.95},
     "SHAP mainly tracks local label heterogeneity (rho=+0.95)"),
    ({"rho_geom": -0.9, "rho_contrast": -0.9, "rho_hetero": -0.9}, WEAK),
    ({"rho_geom": 0.29}, WEAK),
    ({}, WEAK),
    ({"rho_geom": None, "rho_contrast": None, "rho_hetero": None}, WEAK),
])
def test_interpret(c, text):
    assert _interpret(c) == text


# ------------------------------------------------------------------ one-query explanation


def test_explain_returns_one_record_per_query_row(fitted, queries, monkeypatch):
    model, _ = fitted
    no_shap(monkeypatch)
    ex = FuseExplainer(model)
    single = ex.explain(queries[0])
    assert isinstance(single, FuseExplanation) and np.array_equal(single.x0, queries[0])
    listed = ex.explain(queries[:1])
    assert isinstance(listed, list) and len(listed) == 1 and listed[0].pred == single.pred
    many = ex.explain(queries)
    assert [r.x0.tolist() for r in many] == queries.tolist()
    np.testing.assert_allclose([r.pred for r in many], model.predict(queries), rtol=1e-5)


def test_records_own_their_query_rows(fitted, queries, monkeypatch):
    no_shap(monkeypatch)
    ex = FuseExplainer(fitted[0])
    X0 = queries.copy()
    single, many = ex.explain(X0[0]), ex.explain(X0)
    X0[:] = 0.0
    assert single.x0.tolist() == queries[0].tolist() and [r.x0.tolist() for r in many] == queries.tolist()


def test_shap_off_is_never_run(fitted, queries, monkeypatch):
    monkeypatch.setattr(FuseExplainer, "_shap", lambda *a: pytest.fail("SHAP ran"))
    rec = FuseExplainer(fitted[0]).explain(queries[0], with_shap=False)
    assert list(rec.feature_table.columns) == FEATURE_COLUMNS and rec.shap_base is None
    assert rec.comparison == {"m": 3, "rho_geom": None, "rho_contrast": None, "rho_hetero": None,
                              "overlap_geom": None}
    assert str(rec).split("\n")[-1].split()[0] in {"x0", "x1", "x2"}  # the text ends with the feature table


@pytest.mark.parametrize("X0, kwargs, error, message", [
    (np.zeros((1, 1, 3)), {}, ValueError, r"X0 must be one query row .*got shape \(1, 1, 3\)"),
    (np.float64(1.0), {}, ValueError, r"X0 must be one query row .*got shape \(\)"),
    (np.zeros(3), {"top_k": -1}, ValueError, r"top_k must be at least 0 neighbours, got -1"),
    (np.zeros(3), {"top_k": 1.5}, TypeError, r"top_k must be None or a whole number of neighbours, got 1\.5"),
    (np.zeros(3), {"shap_samples": 5}, TypeError, r"shap_samples"),
])
def test_explain_refusals(fitted, X0, kwargs, error, message):
    with pytest.raises(error, match=message):
        FuseExplainer(fitted[0]).explain(X0, with_shap=False, **kwargs)


@pytest.mark.parametrize("residual", [False, True])
def test_prediction_splits_into_base_and_correction(queries, monkeypatch, residual):
    X, y = data(90, seed=6)
    model = fit(X, y, residual_nw=residual, nw_topk=10)
    if residual:
        model.gamma_ = 0.5  # the toy's fitted strength may be 0.0
    no_shap(monkeypatch)
    for rec in FuseExplainer(model).explain(queries):
        assert rec.pred == pytest.approx(rec.pred_base + rec.pred_corr)
        assert (rec.pred_corr != 0.0) == residual
    np.testing.assert_allclose([r.pred for r in FuseExplainer(model).explain(queries)], model.predict(queries),
                               rtol=1e-5, atol=1e-5)


@pytest.fixture(scope="module")
def mixed():
    """A model whose search may only weigh both channels equally, so both parts of a neighbour show."""
    return fit(*data(), alpha_grid=(0.5,))


def test_record_against_its_definitions(mixed, queries, monkeypatch):
    model = mixed
    no_shap(monkeypatch)
    ex = FuseExplainer(model)
    x = queries[2]
    rec = ex.explain(x, top_k=None)
    C, R, a = ex._parts(x[None])
    assert a == pytest.approx(0.5)
    k = (a * C + (1 - a) * R)[0].astype(np.float64)
    w = k / (k.sum() + EPS)
    y_std = ex.y_s_std.astype(np.float64)
    y_nw = w @ y_std
    e = y_std - y_nw
    sc, mu = model.ys.scale_[0], model.ys.mean_[0]
    beta = math.exp(float(model.log_beta_))
    d = (model.xs.transform(x[None])[0] - ex.Xs_std) ** 2
    c = beta * d
    r = c / (c.sum(axis=1, keepdims=True) + 1e-9)
    expected = {"n_eff": 1 / (w @ w + EPS), "entropy": -(w * np.log(w + EPS)).sum(), "w_max": w.max(),
                "delta_y": (w * e * e).sum() * sc ** 2, "delta_x": w @ c.sum(axis=1),
                "tree_mass": a * C[0].sum() / (k.sum() + EPS), "rbf_mass": (1 - a) * R[0].sum() / (k.sum() + EPS)}
    assert list(rec.diagnostics) == list(expected)
    assert rec.diagnostics == pytest.approx(expected, rel=1e-6)
    assert rec.diagnostics["tree_mass"] + rec.diagnostics["rbf_mass"] < 1 + 1e-6  # 1 - EPS / sum(k), in float32 rows
    assert rec.pred_nw == pytest.approx(y_nw * sc + mu)

    nb = rec.neighbors
    assert list(nb.columns) == NEIGHBOUR_COLUMNS and len(nb) == ex.m
    assert (np.diff(np.abs(nb.w_i.to_numpy())) <= 0).all()
    order = nb.support_i.to_numpy()
    np.testing.assert_allclose(nb.w_i, np.round(w[order], 4))
    np.testing.assert_allclose(nb.tree_sim + nb.rbf_sim, k[order], atol=1.5e-4)  # each part rounded to 4 places
    np.testing.assert_allclose(nb.d2_rbf, np.round(c.sum(axis=1)[order], 4))
    np.testing.assert_allclose(nb.y_i, np.round(ex.y_s_orig[order], 4))
    S = ex._influence(k[None])
    np.testing.assert_allclose(nb.infl_s_i, np.round(S[order, 0], 4), atol=1e-4)

    ft = rec.feature_table
    assert list(ft.columns) == FEATURE_COLUMNS and ft.feature.tolist() == ex.feature_names
    A = (w[:, None] * e[:, None] * r).sum(axis=0)
    np.testing.assert_allclose(ft.R_j, np.round(w @ r, 4), atol=1e-4)
    np.testing.assert_allclose(ft.A_j_std, np.round(A / (math.sqrt((w * e * e).sum()) + 1e-9), 4), atol=1e-4)
    np.testing.assert_allclose(ft.B_j, np.round((w[:, None] * np.abs(e)[:, None] * r).sum(axis=0), 4), atol=1e-4)
    np.testing.assert_allclose(ft.tree_use_T_j, np.round(ex._tree_feature_usage(x), 4))
    assert rec.task == "regression" and rec.local_class_proba is None and rec.shap_base is None
    assert rec.comparison == {"m": 3, "rho_geom": None, "rho_contrast": None, "rho_hetero": None,
                              "overlap_geom": None}


@pytest.mark.parametrize("top_k, rows", [(None, 80), (85, 80), (3, 3), (0, 0)])
def test_top_k_neighbours(fitted, queries, monkeypatch, top_k, rows):
    no_shap(monkeypatch)
    nb = FuseExplainer(fitted[0]).explain(queries[0], top_k=top_k).neighbors
    assert list(nb.columns) == NEIGHBOUR_COLUMNS and len(nb) == rows


def test_shap_values_join_the_table_and_the_comparison(mixed, queries, monkeypatch):
    phi = np.array([[0.5, -0.25, 0.125]])
    no_shap(monkeypatch, phi, 4.5)
    seen = []
    real = explain_module._rank_compare
    monkeypatch.setattr(explain_module, "_rank_compare", lambda *args: seen.append(args) or real(*args))
    rec = FuseExplainer(mixed).explain(queries[:1])[0]
    ft = rec.feature_table
    assert list(ft.columns) == FEATURE_COLUMNS + ["shap", "abs_shap"]
    assert ft.shap.tolist() == [0.5, -0.25, 0.125] and ft.abs_shap.tolist() == [0.5, 0.25, 0.125]
    assert rec.shap_base == 4.5
    (abs_phi, R_j, abs_A, B_j, p), = seen
    assert abs_phi.tolist() == [0.5, 0.25, 0.125] and p == 3
    np.testing.assert_allclose(R_j, ft.R_j, atol=5e-5)  # the unrounded scores
    np.testing.assert_allclose(abs_A, np.abs(ft.A_j_std), atol=5e-5)
    np.testing.assert_allclose(B_j, ft.B_j, atol=5e-5)
    assert rec.comparison == real(abs_phi, R_j, abs_A, B_j, 3)


@pytest.mark.parametrize("use_xgb, use_rbf", [(True, False), (False, True)])
def test_a_channel_that_is_off_scores_zero(queries, monkeypatch, use_xgb, use_rbf):
    X, y = data(80, seed=8)
    model = fit(X, y, use_xgb=use_xgb, use_rbf=use_rbf)
    no_shap(monkeypatch, np.ones((1, 3)), 0.0)
    ex = FuseExplainer(model)
    rec = ex.explain(queries[:1])[0]
    nb, ft, diag = rec.neighbors, rec.feature_table, rec.diagnostics
    if not use_rbf:
        assert (ft[["R_j", "A_j_std", "B_j"]].to_numpy() == 0).all()
        assert (nb.d2_rbf == 0.0).all() and (nb.rbf_sim == 0).all() and diag["rbf_mass"] == 0.0
        C, _, _ = ex._parts(queries[:1])
        w = C[0] / (C[0].sum() + EPS)
        assert diag["delta_x"] == pytest.approx(w @ (1.0 - C[0]), rel=1e-6)
        assert rec.comparison["rho_geom"] is None  # even with SHAP values
    if not use_xgb:
        assert ex.forest is None and (ft.tree_use_T_j == 0).all()
        assert (nb.tree_sim == 0).all() and diag["tree_mass"] == 0.0
        assert rec.comparison["rho_geom"] is not None


def test_local_class_probabilities_of_two_classes(queries, monkeypatch):
    X, _ = data(80, seed=1)
    model = fit(X, (X[:, 0] > 0).astype(float), use_xgb=False, task="regression")
    no_shap(monkeypatch)
    rec = FuseExplainer(model).explain(queries[0], top_k=None)
    assert rec.task == "binary" and list(rec.local_class_proba) == [0, 1]
    w = rec.neighbors.set_index("support_i").w_i
    labels = rec.neighbors.set_index("support_i").y_i
    assert rec.local_class_proba[1] == pytest.approx(w[labels == 1].sum(), abs=1e-3)
    assert sum(rec.local_class_proba.values()) == pytest.approx(1.0, abs=1e-6)


def test_a_query_without_kernel_mass(monkeypatch):
    X, y = data(60, seed=7)
    model = fit(X, y, use_xgb=False)
    no_shap(monkeypatch, np.ones((1, 3)), 0.0)
    rec = FuseExplainer(model).explain(np.full(3, 1e3))
    assert rec.pred_nw == pytest.approx(model.ys.mean_[0])
    assert rec.diagnostics["n_eff"] == 1 / EPS
    assert all(rec.diagnostics[k] == 0.0 for k in ("entropy", "w_max", "delta_y", "delta_x", "tree_mass", "rbf_mass"))
    assert (rec.feature_table[["R_j", "A_j_std", "B_j"]].to_numpy() == 0).all()
    assert rec.comparison["rho_geom"] is None


def test_one_feature_makes_no_comparison(monkeypatch):
    X, y = data(60, p=1, seed=3)
    no_shap(monkeypatch, np.ones((1, 1)), 0.0)
    rec = FuseExplainer(fit(X, y)).explain(X[0])
    assert rec.comparison == {"m": 1, "rho_geom": None, "rho_contrast": None, "rho_hetero": None,
                              "overlap_geom": None}


def test_the_estimators_explain_goes_through(fitted, queries):
    model, X = fitted
    rec = model.explain(queries[0], X_background=X[:10], top_k=2, shap_nsamples=30)
    assert isinstance(rec, FuseExplanation) and len(rec.neighbors) == 2
    assert rec.pred == pytest.approx(float(model.predict(queries[:1])[0]), rel=1e-5)
    assert "shap" in rec.feature_table and rec.shap_base is not None


# ------------------------------------------------------------------ explanation summary


def built_record(**changes):
    fields = dict(
        x0=np.zeros(3), pred=6.12345, pred_base=6.0, pred_corr=0.12345, pred_nw=5.5, task="regression",
        diagnostics={"n_eff": 12.34, "entropy": 2.5, "w_max": 0.125, "delta_y": 0.25, "delta_x": 1.5,
                     "tree_mass": 0.4, "rbf_mass": 0.6},
        neighbors=pd.DataFrame({"support_i": [3, 1, 2], "y_i": [1.5, 2.0, 2.5], "w_i": [0.5, 0.3, 0.2],
                                "infl_s_i": [0.4, 0.3, -0.1], "tree_sim": [0.2, 0.1, 0.1],
                                "rbf_sim": [0.3, 0.2, 0.1], "d2_rbf": [0.1, 0.2, 0.3]}),
        feature_table=pd.DataFrame({"feature": ["x0", "x1", "x2"], "R_j": [0.2, np.nan, -0.5],
                                    "A_j_std": [0.1, 0.0, -0.2], "B_j": [0.3, 0.2, 0.1],
                                    "tree_use_T_j": [0.5, 0.5, 0.0]}),
        comparison={"m": 3, "rho_geom": None, "rho_contrast": None, "rho_hetero": None, "overlap_geom": None})
    fields.update(changes)
    return FuseExplanation(**fields)


HEAD = """\
[fuseKernel explanation]  task={task}
  prediction        = 6.1235   (base 6.0000 + correction 0.1235);  local-measure y_nw = 5.5000
  neighbourhood     n_eff=12.3  w_max=0.125  entropy=2.500
  evidence quality  Delta_y(label spread)=0.2500  Delta_x(radius)=1.5000
  channel mass      tree=0.40  rbf=0.60
"""
NEIGHBOURS = """\
  top neighbours (local empirical measure):
     support_i  y_i  w_i  infl_s_i  tree_sim  rbf_sim  d2_rbf
             3  1.5  0.5       0.4       0.2      0.3     0.1
             1  2.0  0.3       0.3       0.1      0.2     0.2
"""
FEATURES = """\
  feature scores (neighbourhood formation R_j, contrast A_j, SHAP):
    feature  R_j  A_j_std  B_j  tree_use_T_j
         x2 -0.5     -0.2  0.1           0.0
         x0  0.2      0.1  0.3           0.5"""


def test_summary_of_a_regression_record():
    assert built_record().summary(2) == HEAD.format(task="regression") + NEIGHBOURS + FEATURES


def test_summary_with_class_probabilities_and_a_comparison():
    rec = built_record(task="binary", local_class_proba={0: 0.25, 1: 0.745},
                       comparison={"m": 2, "rho_geom": -0.5, "rho_contrast": 0.0, "rho_hetero": 0.8,
                                   "overlap_geom": 0.5})
    lines = rec.summary(2).split("\n")
    assert lines[5] == "  local class prob  P(0)=0.25  P(1)=0.74"
    assert lines[6] == "  top neighbours (local empirical measure):"
    assert lines[-2:] == [
        "  SHAP vs mechanism rho_geom=-0.50  rho_contrast=+0.00  rho_hetero=+0.80  top2_overlap(geom)=0.50",
        "    -> SHAP mainly tracks local label heterogeneity (rho=+0.80)"]


def test_summary_shows_every_row_when_k_is_large_and_orders_features_by_formation():
    rec = built_record()
    text = rec.summary(50)
    assert "             2  2.5  0.2      -0.1       0.1      0.1     0.3" in text
    assert [line.split()[0] for line in text.split("\n")[-3:]] == ["x2", "x0", "x1"]  # missing R_j last
    assert repr(rec) == rec.summary() == rec.summary(6) == text
    assert rec.neighbors["support_i"].tolist() == [3, 1, 2]  # reading never reorders the record
    with pytest.raises(ValueError, match=r"k must be at least 0 rows to show, got -1"):
        rec.summary(-1)


def test_summary_of_a_real_explanation(mixed, queries, monkeypatch):
    no_shap(monkeypatch, np.array([[0.5, -0.25, 0.125]]), 4.5)
    rec = FuseExplainer(mixed).explain(queries[0])
    lines = str(rec).split("\n")
    assert lines[0] == "[fuseKernel explanation]  task=regression" and len(rec.neighbors) == 10
    assert lines[6].split() == NEIGHBOUR_COLUMNS  # a header and six rows follow
    assert lines[13] == "  feature scores (neighbourhood formation R_j, contrast A_j, SHAP):"
    assert lines[-1].startswith("    -> SHAP ") and lines[-2].startswith("  SHAP vs mechanism rho_geom=")
