"""FuseExplainer and FuseExplanation: the snapshot a construction takes, the
kernel evidence and label influence against the model's own prediction, the
tree-path usage against each back end's native routing, SHAP under a seeded
and restored global generator, the rank agreement and its reading, the
per-query record and its text form."""
import dataclasses
import math
import sys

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


def data(n=100, p=3, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, p))
    return X, np.sin(X[:, 0]) + X[:, -1] * X[:, 0] + 0.1 * rng.normal(size=n) + 5.0


@pytest.fixture(scope="module")
def fitted(classic_fit):
    X, y = data()
    return classic_fit(X, y), X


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
    before = ex.y_s_std.copy()
    with torch.no_grad():
        model.y_s += 1.0
    try:
        assert np.array_equal(ex.y_s_std, before)  # a snapshot, not a view of the model's tensor
    finally:
        with torch.no_grad():
            model.y_s -= 1.0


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


def test_general_model_is_refused_before_its_classic_fields_are_read():
    model = general_model()
    model.rho_ = model.log_beta_ = model._Zs_final = "left over from an earlier classic fit"
    with pytest.raises(NotImplementedError):
        FuseExplainer(model)


def test_task_and_classes_of_integral_labels(classic_fit):
    X, _ = data(80, seed=1)
    model = classic_fit(X, (X[:, 0] > 0).astype(float), use_xgb=False)
    ex = FuseExplainer(model)
    assert ex.task == "binary" and ex.classes.tolist() == [0.0, 1.0] and ex.forest is None


# ------------------------------------------------------------------ evidence parts and influence


@pytest.mark.parametrize("use_xgb, use_rbf", [(True, False), (False, True), (True, True)])
def test_parts_rebuild_the_models_own_kernel(classic_fit, queries, use_xgb, use_rbf):
    X, y = data(90, seed=use_xgb * 2 + use_rbf)
    model = classic_fit(X, y, use_xgb=use_xgb, use_rbf=use_rbf)
    ex = FuseExplainer(model)
    C, R, a = ex._parts(queries)
    assert (C is None) == (not use_xgb) and (R is None) == (not use_rbf)
    expected_a = float(torch.sigmoid(model.rho_)) if use_xgb and use_rbf else float(use_xgb)
    assert type(a) is float and a == pytest.approx(expected_a)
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


def test_a_split_feature_outside_the_row_is_an_index_error():
    forest = dataclasses.replace(THREE_LEAVES, split_feat=[0, 5])
    with pytest.raises(IndexError):
        bare_explainer(forest)._tree_feature_usage(np.zeros(2))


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
def test_tree_usage_matches_the_back_ends_own_routing(classic_fit, backend):
    X, y = data(150, seed=4)
    model = classic_fit(X, y, backend=backend, gbdt_params=BACKENDS[backend], use_rbf=False)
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
        assert np.random.get_state()[1].tolist() == before[1].tolist()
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
    assert out == pytest.approx(expected) and type(out["m"]) is int and all(type(v) is float for k, v in out.items() if k != "m")


@pytest.mark.parametrize("c, text", [
    ({"rho_geom": 0.2, "rho_contrast": 0.5, "rho_hetero": None}, "SHAP mainly tracks signed outcome contrast (rho=+0.50)"),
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
