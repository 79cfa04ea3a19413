"""LeafKernelCore: the leaf reader and basis, the five heads, the neighbour weights against dense numpy
transcriptions, the kernel ridge on either side, the residual correction with its gates and routing,
and the evidence ledger."""
import warnings

import dill
import numpy as np
import pytest
import xgboost as xgb
from scipy.special import expit

from quorvel.models.kernel_xgb import core as core_module
from quorvel.models.kernel_xgb.core import (_VALID_HEADS, LeafKernelCore, _build_sparse_leaf_indicator,
                                            _extract_leaf_scores, _logit, _topk_per_row, _unwrap_xgb)
from quorvel.models.wrappers.builtin.xgboost import QvXGBRegressor

SMALL = dict(n_estimators=8, max_depth=3, n_jobs=1, random_state=0)
FIELDS = ["_xgb", "_X_train", "_y_train", "_fhat_train", "_n_trees", "_leaf_scores", "_leaf_cover", "_leaf_idx_train",
          "_leaf_to_col", "_total_cols", "_Z_train", "_base_score", "_krr_coefs", "_residuals_train", "_global_gamma",
          "_cluster_labels", "_cluster_gamma", "_X_val"]


def data(n=160, seed=0, classify=False):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 4))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.3 * rng.normal(size=n)
    return X, ((y > 0).astype(float) if classify else y)


@pytest.fixture(scope="module")
def regression():
    X, y = data()
    model = xgb.XGBRegressor(**SMALL).fit(X, y)
    return model, X, y


@pytest.fixture(scope="module")
def classification():
    X, y = data(classify=True)
    # a base score far from the class share: the core must read the constant from the margins
    model = xgb.XGBClassifier(base_score=0.2, **SMALL).fit(X, y)
    return model, X, y


def leaf_ids(model, X):
    return np.asarray(model.apply(X), dtype=np.int64).reshape(len(X), -1)


def dense_counts(model, X, X_ref):
    q, r = leaf_ids(model, X), leaf_ids(model, X_ref)
    return (q[:, None, :] == r[None, :, :]).sum(axis=2).astype(float)


def dense_weights(model, X, X_train, topk, rho):
    """The neighbour weights from the whole count matrix; ties to the lower training row."""
    K = dense_counts(model, X, X_train) / leaf_ids(model, X).shape[1]
    k = min(topk, K.shape[1])
    idx = np.argsort(-K, axis=1, kind="stable")[:, :k]
    kv = np.take_along_axis(K, idx, axis=1)
    sharp = np.maximum(kv, 0.0) ** rho
    return idx, sharp / (sharp.sum(axis=1, keepdims=True) + 1e-12), kv


def test_constructor_converts_and_leaves_the_fitted_state_empty():
    core = LeafKernelCore("model", True, 200.9, 2, "3.5", 4.7, 10, 1, "Defensiv", 2, 5, 7.9)
    assert (core.base_model, core.classification, core.gate_mode) == ("model", True, "Defensiv")
    assert (core.kernel_topk, core.n_clusters, core.nystrom_landmarks, core.random_state) == (200, 4, 10, 7)
    got = (core.kernel_rho, core.ridge_lambda, core.residual_gamma_max, core.gate_tmin, core.shrink_tau)
    assert got == (2.0, 3.5, 1.0, 2.0, 5.0) and all(type(v) is float for v in got)
    assert [k for k in vars(core) if k.startswith("_")] == FIELDS
    assert all(getattr(core, k) is None for k in FIELDS) and not hasattr(core, "_y_val_cache")
    with pytest.raises(ValueError):
        LeafKernelCore("model", kernel_topk="many")


def test_unwrap_and_the_leaf_reader(regression):
    model, X, y = regression
    wrapper = QvXGBRegressor(**SMALL).fit(X, y)
    assert _unwrap_xgb(wrapper) is wrapper.estimator and _unwrap_xgb(model) is model

    class Empty:
        estimator = None

    assert _unwrap_xgb(Empty()) is None
    with pytest.raises(AttributeError):
        LeafKernelCore(Empty()).fit(X, y)
    table = model.get_booster().trees_to_dataframe()
    leaves = table[table["Feature"] == "Leaf"]
    scores = _extract_leaf_scores(model)
    assert isinstance(scores, list) and len(scores) == SMALL["n_estimators"]
    for t, tree in enumerate(scores):
        rows = leaves[leaves["Tree"] == t]
        assert sorted(tree) == sorted(rows["Node"].tolist())
        assert all(type(v) is float for v in tree.values())
        assert [tree[n] for n in rows["Node"]] == rows["Gain"].tolist()


def test_leaf_basis_invariants(regression):
    model, X, y = regression
    core = LeafKernelCore(model).fit(X, y)
    T = core._n_trees
    assert core._leaf_idx_train.shape == (len(X), T) and core._leaf_idx_train.dtype == np.int64
    start = 0
    for scores, cols in zip(core._leaf_scores, core._leaf_to_col):
        assert list(cols) == sorted(scores) and list(cols.values()) == list(range(start, start + len(cols)))
        start += len(cols)
    assert core._total_cols == start and core._Z_train.dtype == np.float32
    Z = core._Z_train.toarray()
    assert (Z.sum(axis=1) == T).all()
    for t in range(T):
        for leaf, col in core._leaf_to_col[t].items():
            assert Z[:, col].sum() == (core._leaf_idx_train[:, t] == leaf).sum()
    assert [len(c) for c in core._leaf_cover] == [len(s) for s in core._leaf_scores]
    with pytest.raises(KeyError):
        _build_sparse_leaf_indicator(np.full((2, T), 10_000), core._leaf_to_col, core._total_cols)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_exact_head_is_the_ensemble_margin(task, request):
    model, X, y = request.getfixturevalue(task)
    core = LeafKernelCore(model, classification=task == "classification").fit(X, y)
    X_new = data(40, seed=5)[0]
    np.testing.assert_allclose(core.predict(X_new), model.predict(X_new, output_margin=True), rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(core.predict(X), core._fhat_train)
    assert core.predict(X_new).dtype == np.float64


@pytest.mark.parametrize("topk, rho", [(500, 1.0), (12, 1.0), (12, 2.5), (5, 0.0), (1, 1.0)])
def test_neighbour_weights_match_the_dense_transcription(regression, topk, rho):
    model, X, y = regression
    core = LeafKernelCore(model, kernel_topk=topk, kernel_rho=rho).fit(X, y)
    X_new = data(30, seed=3)[0]
    idx, w, kv = core._normalized_weights(X_new, return_aux=True)
    ref_idx, ref_w, ref_kv = dense_weights(model, X_new, X, topk, rho)
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_array_equal(kv, ref_kv)
    np.testing.assert_allclose(w, ref_w, rtol=1e-13)
    np.testing.assert_allclose(core.predict(X_new, head="gnw_label"), (ref_w * y[ref_idx]).sum(axis=1), rtol=1e-12)
    np.testing.assert_allclose(core.predict(X_new, head="gnw_leaf"),
                               (ref_w * core._fhat_train[ref_idx]).sum(axis=1), rtol=1e-12)
    counts, ids = core._kernel_counts(X_new)
    np.testing.assert_array_equal(counts, dense_counts(model, X_new, X))
    np.testing.assert_array_equal(ids, leaf_ids(model, X_new))


def test_neighbours_follow_a_replaced_memory_and_a_query_sharing_no_leaf(regression):
    model, X, y = regression
    core = LeafKernelCore(model, kernel_topk=10).fit(X, y)
    core._leaf_idx_train = core._leaf_idx_train[:20].copy()
    core._y_train = y[:20]
    idx, w, kv = core._normalized_weights(X[:5], return_aux=True)
    assert idx.max() < 20 and (kv[:, 0] == 1.0).all()
    np.testing.assert_array_equal(idx, dense_weights(model, X[:5], X[:20], 10, 1.0)[0])
    # a memory whose leaves no query reaches: zero weights, zero neighbour outputs
    core._leaf_idx_train = np.full_like(core._leaf_idx_train, -7)
    idx, w = core._normalized_weights(X[:3])
    assert (w == 0).all() and (core.predict(X[:3], head="gnw_label") == 0).all()
    np.testing.assert_array_equal(idx, np.tile(np.arange(10), (3, 1)))


def ridge_reference(core, target, lam):
    Z = core._Z_train.toarray().astype(float)
    return np.linalg.solve(Z.T @ Z + lam * np.eye(Z.shape[1]), Z.T @ target)


@pytest.mark.parametrize("n, trees, lam", [(400, 8, 1.0), (400, 8, 1e-3), (30, 30, 0.5)])
def test_kernel_ridge_on_either_side(n, trees, lam):
    # 400 rows over at most 64 leaves: the leaf side; 30 rows over up to 240 leaves: the row side
    X, y = data(n, seed=1)
    model = xgb.XGBRegressor(n_estimators=trees, max_depth=3, n_jobs=1, random_state=0).fit(X, y)
    core = LeafKernelCore(model, ridge_lambda=lam).fit(X, y)
    assert (n > core._total_cols) == (trees == 8)
    np.testing.assert_allclose(core._krr_coefs, ridge_reference(core, y, lam), rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(core.predict(X[:7], head="krr"), core._Z_train[:7] @ core._krr_coefs, rtol=1e-12)


def test_kernel_ridge_by_conjugate_gradients_matches_the_dense_solve(regression, monkeypatch):
    model, X, y = regression
    dense = LeafKernelCore(model, ridge_lambda=2.0).fit(X, y)._krr_coefs
    monkeypatch.setattr(core_module, "_DENSE_RIDGE_LIMIT", 10)
    iterative = LeafKernelCore(model, ridge_lambda=2.0).fit(X, y)._krr_coefs
    np.testing.assert_allclose(iterative, dense, rtol=1e-7, atol=1e-9)


def test_kernel_ridge_one_tree_shrinks_leaf_means_and_targets_the_margin(classification):
    X, y = data(120, seed=2)
    model = xgb.XGBRegressor(n_estimators=1, max_depth=2, n_jobs=1).fit(X, y)
    core = LeafKernelCore(model, ridge_lambda=3.0).fit(X, y)
    leaf = core._leaf_idx_train[:, 0]
    expected = np.array([y[leaf == l].sum() / ((leaf == l).sum() + 3.0) for l in leaf])
    np.testing.assert_allclose(core.predict(X, head="krr"), expected, rtol=1e-10)
    assert np.abs(LeafKernelCore(model, ridge_lambda=1e12).fit(X, y).predict(X, head="krr")).max() < 1e-9
    model, X, y = classification
    core = LeafKernelCore(model, classification=True).fit(X, y)
    np.testing.assert_array_equal(core._fit_krr_target(y), core._fhat_train)
    np.testing.assert_allclose(core._krr_coefs, ridge_reference(core, core._fhat_train, 1.0), rtol=1e-9, atol=1e-11)


def test_predict_refuses_unknown_heads_unfitted_cores_and_wrong_widths(regression):
    model, X, y = regression
    unfitted = LeafKernelCore(model)
    message = "Unknown head {}; choose from ('exact_gbdt', 'gnw_label', 'gnw_leaf', 'krr', 'residual_gnw')."
    for head, shown in [("EXACT_GBDT", "'EXACT_GBDT'"), (None, "None")]:
        with pytest.raises(ValueError) as caught:
            unfitted.predict(X, head=head)
        assert str(caught.value) == message.format(shown)
    with pytest.raises(RuntimeError, match=r"^LeafKernelCore\.fit\(\) must be called first\.$"):
        unfitted.predict(X, head="krr")
    core = LeafKernelCore(model).fit(X, y)
    for head in _VALID_HEADS[:4]:
        with pytest.raises(ValueError, match="X has 3 columns but the tree ensemble was fitted on 4 features"):
            core.predict(X[:, :3], head=head)
    with pytest.raises(ValueError, match="X has 5 columns"):
        LeafKernelCore(model).fit(np.hstack([X, X[:, :1]]), y)


def test_residual_head_without_validation_warns_at_the_caller(regression):
    model, X, y = regression
    core = LeafKernelCore(model).fit(X, y, X_val=X[:20])  # y_val missing: no correction
    assert core._global_gamma is None and core._X_val is None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = core.predict(X[:9], head="residual_gnw")
    np.testing.assert_array_equal(out, core.predict(X[:9]))
    assert len(caught) == 1 and caught[0].category is UserWarning and caught[0].filename == __file__
    assert "no residual correction" in str(caught[0].message) and "X_val" in str(caught[0].message)


@pytest.mark.parametrize("task, gate_mode", [("regression", "defensive"), ("regression", "adaptive"),
                                             ("classification", "defensive")])
def test_residual_correction_state_and_head(task, gate_mode, request, capsys):
    model, X, y = request.getfixturevalue(task)
    classify = task == "classification"
    X_val, y_val = data(90, seed=11, classify=classify)
    core = LeafKernelCore(model, classification=classify, kernel_topk=30, n_clusters=3, nystrom_landmarks=40,
                          gate_mode=gate_mode).fit(X, y, X_val, y_val[:, None], verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == (f"  [LeafKernel] global gamma* = {core._global_gamma:.3f}, n_clusters = 3, "
                        f"gate_mode = {gate_mode}")
    assert lines[1] == f"  [LeafKernel] n_train=160, n_trees=8, leaf_cols={core._total_cols}, head_default=exact_gbdt"
    np.testing.assert_array_equal(core._y_val_cache, y_val)
    fhat = core._fhat_train
    np.testing.assert_allclose(core._residuals_train, y - (expit(fhat) if classify else fhat))
    assert core._cluster_labels.shape == (90,) and set(core._cluster_labels) <= {0, 1, 2}
    assert core._cluster_gamma.shape == (3,)
    if classify:
        assert core._global_gamma in np.linspace(0, 1.5, 31).tolist()
    else:
        idx, w = dense_weights(model, X_val, X, 30, 1.0)[:2]
        q = (w * core._residuals_train[idx]).sum(axis=1)
        e = y_val - core.predict(X_val)
        assert core._global_gamma == pytest.approx(float(np.clip((e * q).sum() / ((q * q).sum() + 1e-12), 0, 1)),
                                                   rel=1e-9)
    # the head: base + the routed cohort's factor times the smoothed residual
    X_new = data(25, seed=12)[0]
    idx, w = dense_weights(model, X_new, X, 30, 1.0)[:2]
    r_hat = (w * core._residuals_train[idx]).sum(axis=1)
    factor = core._cluster_gamma[core._assign_clusters(X_new)]
    np.testing.assert_allclose(core.predict(X_new, head="residual_gnw"), core.predict(X_new) + factor * r_hat,
                               rtol=1e-10, atol=1e-12)
    again = LeafKernelCore(model, classification=classify, kernel_topk=30, n_clusters=3, nystrom_landmarks=40,
                           gate_mode=gate_mode).fit(X, y, X_val, y_val)
    np.testing.assert_array_equal(again._cluster_labels, core._cluster_labels)
    np.testing.assert_array_equal(again._cluster_gamma, core._cluster_gamma)


def test_cluster_routing_votes_of_the_nearest_validation_rows(regression):
    model, X, y = regression
    core = LeafKernelCore(model, n_clusters=4).fit(X, y)
    with pytest.raises(RuntimeError, match=r"^Cluster routing requires a validation fit\.$"):
        core._assign_clusters(X[:3])
    X_val = data(60, seed=4)[0]
    core._X_val = X_val
    core._cluster_labels = np.arange(60) % 4
    X_new = data(15, seed=8)[0]
    K = dense_counts(model, X_new, X_val) / 8
    idx = np.argsort(-K, axis=1, kind="stable")[:, :25]
    votes = np.zeros((15, 4))
    for i in range(15):
        np.add.at(votes[i], core._cluster_labels[idx[i]], K[i, idx[i]])
    got = core._assign_clusters(X_new)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, votes.argmax(axis=1))
    core._X_val = X_val[:3]  # fewer than 25 rows: every one votes
    core._cluster_labels = np.array([2, 3, 3])
    K = dense_counts(model, X_new, X_val[:3]) / 8
    votes = np.stack([K[:, 0], np.zeros(15), np.zeros(15)], axis=1)
    np.testing.assert_array_equal(core._assign_clusters(X_new),
                                  np.where(K[:, 1] + K[:, 2] > K[:, 0], 3, np.where(K[:, 0] > 0, 2, 0)))
    assert votes.shape == (15, 3)


def gate_core(labels, gamma=0.5, clusters=3, classify=False):
    core = LeafKernelCore(None, classification=classify, n_clusters=clusters)
    core._cluster_labels, core._global_gamma = np.asarray(labels), gamma
    return core


@pytest.mark.parametrize("e, q, expected", [
    # cohort 0: the correction hurts every row (t far below -1.96): off; cohort 1: one row, kept; cohort 2: empty
    ([1.0, 1.1, 0.9, 1.0, 0.0], [-2.0, -2.1, -1.9, -2.2, 1.0], [0.0, 0.5, 0.5]),
    # cohort 0 helped: kept
    ([1.0, 1.1, 0.9, 1.0, 0.0], [2.0, 2.1, 1.9, 2.2, 1.0], [0.5, 0.5, 0.5]),
])
def test_defensive_gate_switches_off_only_significant_harm(e, q, expected):
    core = gate_core([0, 0, 0, 0, 1])
    np.testing.assert_array_equal(core._defensive_gates(np.array(e), np.array(q), None, None), expected)
    assert (gate_core([0, 0, 0, 0, 1], gamma=0.0)._defensive_gates(np.array(e), np.array(q), None, None) == 0).all()


@pytest.mark.parametrize("mean_delta, expected", [(-1.96, 1.0), (-1.9601, 0.0)])
def test_defensive_gate_threshold_is_strict(mean_delta, expected):
    # two rows with deltas mean -/+ 1: t = mean / (sd / sqrt 2) = mean; regression deltas 2e - 1 at q = gamma = 1
    deltas = np.array([mean_delta - 1.0, mean_delta + 1.0])
    core = gate_core([0, 0], gamma=1.0, clusters=1)
    assert core._defensive_gates((deltas + 1) / 2, np.ones(2), None, None)[0] == expected


@pytest.mark.parametrize("n_rows, e_scale, expected", [
    (20, 1.0, 0.5 * 0.8),    # slope 0.8, strongly significant, 20 rows: half of it
    (20, -1.0, 0.0),         # negative slope: off
    (1, 1.0, 0.0),           # one row: off
])
def test_adaptive_gate(n_rows, e_scale, expected):
    rng = np.random.RandomState(0)
    q = rng.normal(size=n_rows)
    e = e_scale * 0.8 * q + (1e-6 * rng.normal(size=n_rows) if n_rows > 1 else 0)
    core = gate_core([0] * n_rows, clusters=2)
    core.shrink_tau = 20.0
    got = core._adaptive_gates(e, q, None, None)
    assert got[1] == 0.0 and got[0] == pytest.approx(expected, rel=1e-4)


def test_grid_gamma_minimises_the_validation_loss_of_the_applied_correction(classification):
    model, X, y = classification
    X_val, y_val = data(60, seed=9, classify=True)
    core = LeafKernelCore(model, classification=True, kernel_topk=30, n_clusters=2, nystrom_landmarks=20)
    core.fit(X, y, X_val, y_val)
    margin = core._predict_exact_gbdt(X_val)
    idx, w = dense_weights(model, X_val, X, 30, 1.0)[:2]
    q = (w * core._residuals_train[idx]).sum(axis=1)
    grid = np.linspace(0, 1.5, 31)

    def head_loss(gamma):  # the log loss of what the residual head outputs on the validation rows
        p = np.clip(expit(margin + gamma * q), 1e-6, 0.999999)
        return -np.mean(y_val * np.log(p) + (1 - y_val) * np.log(1 - p))

    assert core._global_gamma == grid[np.argmin([head_loss(g) for g in grid])]


@pytest.mark.parametrize("q_sign, grid, expected", [(0.0, 31, 0.0), (1.0, 31, 1.5), (-1.0, 31, 0.0),
                                                   (1.0, 1, 0.0), (1.0, 0, 0.0), (1.0, 4, 1.5)])
def test_grid_gamma_cases(q_sign, grid, expected):
    y = np.array([1.0, 0.0, 1.0, 1.0, 0.0])
    core = LeafKernelCore(None, classification=True)
    assert core._grid_gamma_logloss(np.full(5, 0.5), q_sign * (y - 0.5), y, grid=grid) == expected


def test_evidence_ledger(regression):
    model, X, y = regression
    core = LeafKernelCore(model, kernel_topk=15).fit(X, y)
    X_new = data(6, seed=13)[0]
    ledger = core.explain_local(X_new)
    assert list(ledger) == ["predictions", "topk_idx", "topk_weights", "topk_y", "topk_fhat", "topk_K", "neff",
                            "delta_y", "delta_q", "G_q", "delta_K", "C_cal", "feature_names", "X"]
    idx, w, K = dense_weights(model, X_new, X, 15, 1.0)
    yj, fj = y[idx], core._fhat_train[idx]
    ybar, qbar = (w * yj).sum(1), (w * fj).sum(1)
    expected = {"neff": 1 / ((w * w).sum(1) + 1e-12), "delta_y": (w * (yj - ybar[:, None]) ** 2).sum(1),
                "delta_q": (w * (fj - qbar[:, None]) ** 2).sum(1), "G_q": np.abs(core.predict(X_new) - qbar),
                "delta_K": 2 * (1 - (w * K).sum(1)), "C_cal": (w * (yj - fj)).sum(1)}
    for key, value in expected.items():
        np.testing.assert_allclose(ledger[key], value, rtol=1e-12, err_msg=key)
    np.testing.assert_array_equal(ledger["topk_idx"], idx)
    assert ledger["feature_names"] == ["x0", "x1", "x2", "x3"]
    assert core.explain_local(X_new, feature_names=("a", "b"))["feature_names"] == ["a", "b"]
    # a memory no query shares a leaf with: no weight anywhere
    core._leaf_idx_train = np.full_like(core._leaf_idx_train, -1)
    empty = core.explain_local(X_new[:1])
    assert empty["neff"][0] == pytest.approx(1e12) and empty["delta_K"][0] == 2.0
    assert empty["G_q"][0] == pytest.approx(abs(empty["predictions"][0]))


def test_helpers_logit_and_topk():
    got = _logit(np.array([[0.0, 1e-9], [0.5, 1.0], [1 - 1e-9, 2.0]]))
    assert got.shape == (3, 2) and got[1, 0] == 0.0 and got[1, 1] == 13.815509557935018
    assert got[0, 0] == got[0, 1] == pytest.approx(-13.8155, abs=1e-4) and got[2, 0] == got[2, 1] == got[1, 1]
    weights = np.array([[0.2, 0.7, 0.7, 0.1], [0.0, 0.0, 0.3, 0.3]])
    idx, vals = _topk_per_row(weights, 9)
    np.testing.assert_array_equal(idx, [[1, 2, 0, 3], [2, 3, 0, 1]])
    np.testing.assert_array_equal(vals, [[0.7, 0.7, 0.2, 0.1], [0.3, 0.3, 0.0, 0.0]])
    idx, vals = _topk_per_row(weights, 1)
    assert idx.tolist() == [[1], [2]] and vals.tolist() == [[0.7], [0.3]]
    assert _topk_per_row(weights, 0)[0].shape == (2, 0)


def test_a_fitted_core_round_trips_through_dill(regression):
    model, X, y = regression
    core = LeafKernelCore(model, kernel_topk=20).fit(X, y)
    copy = dill.loads(dill.dumps(core))
    np.testing.assert_array_equal(copy.predict(X[:5], head="gnw_leaf"), core.predict(X[:5], head="gnw_leaf"))
