"""ICLMoECore on small fitted DirectRS cores: every expert against the
algorithm written out in numpy and scipy (one Cholesky or least-squares
solve per row), the fit's refusals and state, the verbose lines, the local
explanations' identities, the importance and the one-row analyses."""

import re

import numpy as np
import pytest
import scipy.linalg
from sklearn.neighbors import KDTree

from quorvel.models.directrs.core import DirectRSCore
from quorvel.models.directrs.icl_moe import _VARIANTS, ICLMoECore

VARIANTS = ("point_expert", "local_linear", "leaf_expert", "hierarchical")
TASKS = ("regression", "classification")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(90, 3))
    y = X[:, 0] + 0.6 * X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=90)
    return X, y, (y > 0.2).astype(float), rng.normal(size=(12, 3))


@pytest.fixture(scope="module")
def cores(data):
    import xgboost

    X, y, labels, _ = data
    params = dict(n_estimators=5, max_depth=3, n_jobs=1, random_state=0)
    regressor = xgboost.XGBRegressor(**params).fit(X, y)
    classifier = xgboost.XGBClassifier(**params).fit(X, labels)
    return {
        "regression": DirectRSCore(regressor).fit(X, y),
        "classification": DirectRSCore(classifier).fit(X, labels, classification=True),
    }


def fitted(cores, data, task, variant, **params):
    X, y, labels, _ = data
    target = y if task == "regression" else labels
    return ICLMoECore(cores[task], variant=variant, **params).fit(X, target, classification=task == "classification")


# ---- the algorithms written out --------------------------------------------


def gating(icl, X):
    Z = X @ icl.S_prime.T
    dists, idx = KDTree(icl._Z_train).query(Z, k=icl.k)
    logits = -(dists ** 2) / icl.tau
    logits -= logits.max(axis=1, keepdims=True)
    w = np.exp(logits)
    return Z, idx, w / w.sum(axis=1, keepdims=True)


def ridge_loop(icl, X, targets):
    """Per row the dense-W normal equations, cho_factor / cho_solve, lstsq
    where the factorisation fails; returns theta and the fallback rows."""
    Z, idx, w = gating(icl, X)
    p = Z.shape[1] + 1
    thetas, fallback = np.empty((len(Z), p)), []
    for i in range(len(Z)):
        Z_aug = np.hstack([np.ones((icl.k, 1)), icl._Z_train[idx[i]]])
        A = (Z_aug.T @ np.diag(w[i])) @ Z_aug + icl.ridge_lambda * np.eye(p)
        b = Z_aug.T @ (w[i] * targets[idx[i]])
        try:
            thetas[i] = scipy.linalg.cho_solve(scipy.linalg.cho_factor(A), b)
        except np.linalg.LinAlgError:
            thetas[i] = np.linalg.lstsq(A, b, rcond=None)[0]
            fallback.append(i)
    return Z, thetas, fallback


def leaf_reference(icl, X):
    Z = X @ icl.S_prime.T
    regions = icl._core._extract_regions(X)
    pred = np.full(len(X), icl._core.bias)
    for t in range(icl._core.n_trees):
        records = icl._leaf_coeffs.get(t, [])
        if not records:
            continue
        alphas = np.array([r["alpha"] for r in records])
        gammas = np.array([r["gamma"] for r in records])
        leaf = regions[:, t]
        pred += alphas[leaf] + np.einsum("nd,nd->n", gammas[leaf], Z)
    return pred


def reference_predict(icl, X):
    if icl.variant == "point_expert":
        _, idx, w = gating(icl, X)
        return np.sum(w * icl._y_train[idx], axis=1)
    if icl.variant == "local_linear":
        Z, thetas, _ = ridge_loop(icl, X, icl._y_train)
        return thetas[:, 0] + np.sum(thetas[:, 1:] * Z, axis=1)
    leaf = leaf_reference(icl, X)
    if icl.variant == "leaf_expert":
        return leaf
    Z, thetas, _ = ridge_loop(icl, X, icl._residuals_train)
    return leaf + thetas[:, 0] + np.sum(thetas[:, 1:] * Z, axis=1)


# ---- construction and fit ---------------------------------------------------


@pytest.mark.parametrize("variant, shown", [("Hierarchical", "'Hierarchical'"), (None, "None"), ("foo", "'foo'")])
def test_unknown_variant_is_refused_with_the_choices(cores, variant, shown):
    message = f"Unknown variant {shown}. Choose from ('point_expert', 'local_linear', 'leaf_expert', 'hierarchical')."
    with pytest.raises(ValueError, match=re.escape(message)):
        ICLMoECore(cores["regression"], variant=variant)
    assert _VARIANTS == VARIANTS


def test_construction_stores_parameters_unchanged(cores):
    icl = ICLMoECore(cores["regression"], "local_linear", k=7, tau=0.5, ridge_lambda=-1, top_m="x")
    assert icl._core is cores["regression"]
    assert (icl.variant, icl.k, icl.tau, icl.ridge_lambda, icl.top_m) == ("local_linear", 7, 0.5, -1, "x")
    assert all(getattr(icl, a) is None for a in
               ("S_prime", "_Z_train", "_y_train", "_kd_tree", "_leaf_coeffs", "_residuals_train"))


@pytest.mark.parametrize("variant", VARIANTS)
def test_fit_state(cores, data, variant):
    X, y, labels, _ = data
    core = cores["regression"]
    icl = ICLMoECore(core, variant=variant)
    assert icl.fit(X, y.reshape(-1, 1)) is icl
    assert icl.S_prime is not core.S_prime and np.array_equal(icl.S_prime, core.S_prime)
    np.testing.assert_allclose(icl._Z_train, X @ core.S_prime.T, rtol=1e-13, atol=1e-13)
    assert icl._y_train.shape == (90,) and np.array_equal(icl._y_train, y)
    assert np.array_equal(np.asarray(icl._kd_tree.data), icl._Z_train)
    assert (icl._leaf_coeffs is None) == (variant in ("point_expert", "local_linear"))
    assert (icl._residuals_train is None) == (variant != "hierarchical")
    if variant == "hierarchical":
        np.testing.assert_allclose(icl._residuals_train + icl._predict_leaf_expert(X), icl._y_train, atol=1e-12)


def test_classification_stores_the_core_logits(cores, data):
    X, _, labels, _ = data
    core = cores["classification"]
    icl = ICLMoECore(core, "point_expert").fit(X, labels * 5 - 3, classification=True)
    assert np.array_equal(icl._y_train, core.predict(X))
    with pytest.raises((ValueError, TypeError)):
        ICLMoECore(core, "point_expert").fit(X, ["a"] * len(X), classification=True)


@pytest.mark.parametrize("setting, value, fragment", [
    ("k", 0, "k=0 is outside 1..60"),
    ("k", 61, "k=61 is outside 1..60"),
    ("k", 2.5, "k must be a whole number of neighbours, got 2.5"),
    ("tau", 0.0, "tau must be a positive finite number, got 0.0"),
    ("tau", -1.0, "tau must be a positive finite number, got -1.0"),
    ("tau", float("inf"), "tau must be a positive finite number, got inf"),
    ("tau", float("nan"), "tau must be a positive finite number, got nan"),
    ("tau", "warm", "tau must be a positive finite number, got 'warm'"),
])
def test_settings_are_refused_before_anything_is_replaced(cores, data, setting, value, fragment):
    X, y, _, _ = data
    icl = ICLMoECore(cores["regression"], "hierarchical").fit(X, y)
    before = {a: getattr(icl, a) for a in ("S_prime", "_Z_train", "_y_train", "_kd_tree", "_leaf_coeffs",
                                              "_residuals_train")}
    setattr(icl, setting, value)
    with pytest.raises(ValueError, match=re.escape(fragment)):
        icl.fit(X[:60], y[:60] + 1)
    assert all(getattr(icl, a) is v for a, v in before.items())


@pytest.mark.parametrize("call, error, fragment", [
    (lambda icl, X, y: icl.fit(X[:, :2], y), ValueError, "X_train has 2 columns but the stretch matrix is 3 x 3"),
    (lambda icl, X, y: icl.fit(X[0], y), ValueError, "X_train must be two-dimensional"),
    (lambda icl, X, y: icl.fit(X, y[:-1]), ValueError, "y_train has 89 values for 90 rows of X_train"),
    (lambda icl, X, y: icl.predict(X), RuntimeError, "ICLMoECore.fit() must be called first."),
])
def test_bad_fit_inputs_and_calls_before_fit(cores, data, call, error, fragment):
    X, y, _, _ = data
    with pytest.raises(error, match=re.escape(fragment)):
        call(ICLMoECore(cores["regression"]), X, y)


def test_an_unfitted_directrs_core_is_named(data):
    import xgboost

    X, y, _, _ = data
    core = DirectRSCore(xgboost.XGBRegressor(n_estimators=2, max_depth=2, n_jobs=1).fit(X, y))
    with pytest.raises(RuntimeError, match=re.escape("DirectRSCore this ICLMoECore builds on is not fitted")):
        ICLMoECore(core).fit(X, y)
    core._compute_operators_and_stretch()
    with pytest.raises(RuntimeError, match=re.escape("DirectRSCore this ICLMoECore builds on is not fitted")):
        ICLMoECore(core, "leaf_expert").fit(X, y)


def test_a_refit_with_another_variant_drops_the_leaf_state(cores, data):
    X, y, _, _ = data
    icl = ICLMoECore(cores["regression"], "hierarchical").fit(X, y)
    icl.variant = "point_expert"
    icl.fit(X, y)
    assert icl._leaf_coeffs is None and icl._residuals_train is None


@pytest.mark.parametrize("variant, lines", [
    ("point_expert", ["  [ICL-MoE] KDTree built: N=90, d=3, k=50",
                      "  [ICL-MoE] variant=point_expert, tau=1.0, lambda=1.0, top_m=5"]),
    ("local_linear", ["  [ICL-MoE] KDTree built: N=90, d=3, k=50",
                      "  [ICL-MoE] variant=local_linear, tau=1.0, lambda=1.0, top_m=5"]),
    ("leaf_expert", ["  [ICL-MoE] KDTree built: N=90, d=3, k=50",
                     "  [ICL-MoE] Leaf experts: {leaves} across 5 trees",
                     "  [ICL-MoE] variant=leaf_expert, tau=1.0, lambda=1.0, top_m=5"]),
    ("hierarchical", ["  [ICL-MoE] KDTree built: N=90, d=3, k=50",
                      "  [ICL-MoE] Leaf experts: {leaves} across 5 trees",
                      "  [ICL-MoE] Residual RMSE after leaf experts: {rmse}",
                      "  [ICL-MoE] variant=hierarchical, tau=1.0, lambda=1.0, top_m=5"]),
])
def test_verbose_lines(cores, data, capsys, variant, lines):
    X, y, _, _ = data
    icl = ICLMoECore(cores["regression"], variant).fit(X, y, verbose=True)
    out = capsys.readouterr().out.splitlines()
    leaves = sum(len(tree["leaves"]) for tree in cores["regression"]._trees)
    rmse = "" if icl._residuals_train is None else f"{np.sqrt(np.mean(icl._residuals_train ** 2)):.6f}"
    assert out == [line.format(leaves=leaves, rmse=rmse) for line in lines]
    ICLMoECore(cores["regression"], variant, k=3, tau=2, ridge_lambda=0.5, top_m=9).fit(X, y, verbose=True)
    last = capsys.readouterr().out.splitlines()[-1]
    assert last == f"  [ICL-MoE] variant={variant}, tau=2, lambda=0.5, top_m=9"


# ---- the leaf coefficient table ---------------------------------------------


def test_leaf_table_reads_the_heads_block_by_block(data):
    import xgboost

    X, y, _, _ = data
    core = DirectRSCore(xgboost.XGBRegressor(n_estimators=4, max_depth=2, n_jobs=1, random_state=1).fit(X, y))
    core.fit(X, y)
    core.tree_ridges[2] = None
    icl = ICLMoECore(core, "leaf_expert").fit(X, y)
    assert list(icl._leaf_coeffs) == [0, 1, 3]
    d, blk = 3, 4
    for t, records in icl._leaf_coeffs.items():
        ridge, leaves = core.tree_ridges[t], core._trees[t]["leaves"]
        assert len(records) == len(leaves)
        by_seq = {leaf["seq_idx"]: leaf for leaf in leaves.values()}
        for s, record in enumerate(records):
            assert list(record) == ["alpha", "gamma", "cover"]
            assert record["alpha"] == float(ridge.intercept_) + float(ridge.coef_[s * blk])
            assert np.array_equal(record["gamma"], ridge.coef_[s * blk + 1:s * blk + 1 + d])
            assert record["cover"] == float(by_seq[s]["cover"])
    gamma = icl._leaf_coeffs[0][0]["gamma"].copy()
    core.tree_ridges[0].coef_[1:4] += 1.0
    assert np.array_equal(icl._leaf_coeffs[0][0]["gamma"], gamma)
    # The missing tree adds nothing: the leaf expert is the core's score
    # less that tree's own leaf values.
    core.tree_ridges[0].coef_[1:4] -= 1.0
    missing = core._leaf_values[2][core._extract_regions(X)[:, 2]]
    np.testing.assert_allclose(icl.predict(X), leaf_reference(icl, X), rtol=1e-12, atol=1e-12)
    core.tree_ridges[2] = None
    full = ICLMoECore(core, "leaf_expert").fit(X, y)
    assert np.allclose(full.predict(X) + missing, core.predict(X))


# ---- gating and the point expert ---------------------------------------------


def test_softmax_weights():
    icl = ICLMoECore(None, tau=0.01)
    sq = np.array([[0.0, 1.0, 4.0], [2.0, 2.0, 2.0], [1e5, 1e5 + 0.5, 3e5]])
    w = icl._softmax_weights(sq)
    logits = -sq / 0.01
    expected = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(w, expected / expected.sum(axis=1, keepdims=True), rtol=1e-14)
    np.testing.assert_allclose(w[1], [1 / 3] * 3, rtol=1e-15)
    assert np.isfinite(w).all() and w[2, 0] == 1.0
    assert np.array_equal(icl._softmax_weights(np.array([[3.0], [7.0]])), [[1.0], [1.0]])
    assert sq[0, 1] == 1.0


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("k, tau", [(50, 1.0), (1, 1.0), (5, 1e-6), (8, 1e6)])
def test_point_expert_is_the_gated_mean(cores, data, task, k, tau):
    X, _, _, X_query = data
    icl = fitted(cores, data, task, "point_expert", k=k, tau=tau)
    pred = icl.predict(X_query)
    assert pred.dtype == np.float64 and pred.shape == (12,)
    np.testing.assert_allclose(pred, reference_predict(icl, X_query), rtol=1e-12, atol=1e-12)
    dists, idx = KDTree(icl._Z_train).query(X_query @ icl.S_prime.T, k=k)
    if k == 1:
        assert np.array_equal(pred, icl._y_train[idx[:, 0]])
    if tau == 1e-6:
        # The nearest row takes all the weight unless the runner-up is as near.
        clear = (dists[:, 1] ** 2 - dists[:, 0] ** 2) / tau > 50
        assert clear.sum() >= 6
        np.testing.assert_allclose(pred[clear], icl._y_train[idx[clear, 0]], rtol=1e-12)
    if tau == 1e6:
        np.testing.assert_allclose(pred, icl._y_train[idx].mean(axis=1), rtol=1e-5, atol=1e-6)
    own = icl.predict(X[:4])
    np.testing.assert_allclose(icl.predict(X[:4]), own)
    one = ICLMoECore(cores[task], "point_expert", k=1).fit(X, icl._y_train)
    assert np.array_equal(one.predict(X[:4]), icl._y_train[:4])


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_variant_reassigned_after_construction_is_refused(cores, data, variant):
    X, _, _, X_query = data
    icl = fitted(cores, data, "regression", variant)
    icl.variant = "Point_expert"
    with pytest.raises(ValueError, match=re.escape("Unknown variant 'Point_expert'. Choose from ")):
        icl.predict(X_query)
    with pytest.raises(ValueError, match=re.escape("Unknown variant 'Point_expert'. Choose from ")):
        icl.explain_local(X_query)


def test_queries_of_another_width_are_refused(cores, data):
    X, _, _, X_query = data
    icl = fitted(cores, data, "regression", "point_expert")
    with pytest.raises(ValueError, match=re.escape("X has 2 columns but the stretch matrix is 3 x 3")):
        icl.predict(X_query[:, :2])
    icl.k = 91
    with pytest.raises(ValueError):
        icl.predict(X_query)


# ---- the local ridge, leaf and hierarchical experts ---------------------------


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("k", [1, 9])
def test_every_expert_matches_its_algorithm(cores, data, task, variant, k):
    _, _, _, X_query = data
    icl = fitted(cores, data, task, variant, k=k, ridge_lambda=0.7)
    pred = icl.predict(X_query)
    assert pred.dtype == np.float64 and pred.shape == (12,)
    np.testing.assert_allclose(pred, reference_predict(icl, X_query), rtol=1e-9, atol=1e-10)
    assert np.array_equal(icl.predict(X_query[4:6]), pred[4:6])


def crafted(icl, Z_train, targets, k):
    """The neighbour state of a fitted core replaced by hand-made rows
    (S' the identity, so a query row is its own embedding)."""
    icl.S_prime = np.eye(Z_train.shape[1])
    icl._Z_train, icl._y_train, icl._kd_tree, icl.k = Z_train, targets, KDTree(Z_train), k
    return icl


def test_local_ridge_worked_case():
    import xgboost

    X = np.linspace(-1, 1, 20).reshape(-1, 1)
    core = DirectRSCore(xgboost.XGBRegressor(n_estimators=2, max_depth=1, n_jobs=1).fit(X, X[:, 0])).fit(X, X[:, 0])
    icl = crafted(ICLMoECore(core, "local_linear", k=1).fit(X, X[:, 0]), np.zeros((1, 1)), np.array([2.0]), 1)
    np.testing.assert_allclose(icl.predict(np.zeros((1, 1))), [1.0], rtol=1e-15)
    icl.ridge_lambda = 0.0
    np.testing.assert_allclose(icl.predict(np.array([[0.0], [3.0]])), [2.0, 2.0], rtol=1e-14)


def test_singular_systems_take_the_minimum_norm_solution(cores, data):
    X, y, _, _ = data
    # Four copies of one point (a rank-one system at lambda 0, weights 1/4
    # exactly) and four points in general position.
    Z = np.array([[1.0, 1, 1]] * 4 + [[10, 10, 10], [11, 10, 10], [10, 11, 10], [10, 10, 11]])
    targets = np.array([1.0, 2, 3, 4, 5, 6, 7, 9])
    icl = crafted(ICLMoECore(cores["regression"], "local_linear", ridge_lambda=0.0).fit(X, y), Z, targets, 4)
    queries = np.array([[1.0, 1, 1], [10.2, 10.1, 10.3]])
    Zq, thetas, fallback = ridge_loop(icl, queries, targets)
    assert fallback == [0]
    pred = icl.predict(queries)
    np.testing.assert_allclose(pred, thetas[:, 0] + np.sum(thetas[:, 1:] * Zq, axis=1), rtol=1e-10)
    assert pred[0] == pytest.approx(2.5, rel=1e-12)
    targets[5] = np.nan
    with pytest.raises(ValueError, match=re.escape("the local ridge of query row 1 holds an infinity or NaN")):
        icl.predict(queries)


def test_systems_singular_to_working_precision_take_the_minimum_norm_solution(cores, data):
    # Two neighbours cannot determine four coefficients: at ridge strength 0
    # every system is singular, and the pivots its factorisation leaves at
    # rounding level carry no information to solve with.
    queries = np.random.default_rng(2).normal(size=(60, 3))
    icl = fitted(cores, data, "regression", "local_linear", k=2, tau=0.3, ridge_lambda=0.0)
    Z, idx, w = gating(icl, queries)
    expected = []
    for i in range(len(Z)):
        Z_aug = np.hstack([np.ones((2, 1)), icl._Z_train[idx[i]]])
        A = Z_aug.T @ (w[i][:, None] * Z_aug)
        theta = np.linalg.lstsq(A, Z_aug.T @ (w[i] * icl._y_train[idx[i]]), rcond=None)[0]
        expected.append(theta[0] + theta[1:] @ Z[i])
    np.testing.assert_allclose(icl.predict(queries), expected, rtol=1e-6, atol=1e-9)


def test_ridge_strength_limits(cores, data):
    X, y, _, X_query = data
    icl = fitted(cores, data, "regression", "local_linear", k=30, tau=1e3, ridge_lambda=0.0)
    g = np.array([0.3, -1.2, 2.0])
    icl._y_train = 0.5 + icl._Z_train @ g
    np.testing.assert_allclose(icl.predict(X_query), 0.5 + (X_query @ icl.S_prime.T) @ g, rtol=1e-8, atol=1e-8)
    icl._y_train = np.full(len(X), 4.25)
    np.testing.assert_allclose(icl.predict(X_query), 4.25, rtol=1e-9)
    icl.ridge_lambda = 1e12
    assert np.abs(icl.predict(X_query)).max() < 1e-9
    hier = fitted(cores, data, "regression", "hierarchical", ridge_lambda=1e12)
    np.testing.assert_allclose(hier.predict(X_query), hier._predict_leaf_expert(X_query), atol=1e-9)
    hier._residuals_train = np.zeros(len(X))
    assert np.array_equal(hier.predict(X_query), hier._predict_leaf_expert(X_query))


@pytest.mark.parametrize("task", TASKS)
def test_leaf_expert_with_every_head_is_the_core_score(cores, data, task):
    X, _, _, X_query = data
    icl = fitted(cores, data, task, "leaf_expert")
    for rows in (X, X_query):
        np.testing.assert_allclose(icl.predict(rows), cores[task].predict(rows), rtol=1e-10, atol=1e-10)
    icl._leaf_coeffs = {}
    assert np.array_equal(icl.predict(X_query), np.full(12, cores[task].bias))


def test_leaf_expert_refuses_a_leaf_outside_its_tree(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "leaf_expert")
    icl._leaf_coeffs = {t: records[:1] for t, records in icl._leaf_coeffs.items()}
    with pytest.raises(IndexError, match="leaf experts"):
        icl.predict(X_query)


def test_experts_need_the_state_of_their_variant(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "point_expert")
    with pytest.raises(RuntimeError, match="no leaf coefficient table"):
        icl._predict_leaf_expert(X_query)
    icl = fitted(cores, data, "regression", "leaf_expert")
    with pytest.raises(RuntimeError, match="no training residuals"):
        icl._predict_hierarchical(X_query)


# ---- local explanations ------------------------------------------------------


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("variant", VARIANTS)
def test_explanations_add_up_to_the_prediction(cores, data, task, variant):
    _, _, _, X_query = data
    icl = fitted(cores, data, task, variant, k=7)
    record = icl.explain_local(X_query)
    assert list(record) == ["intercept", "contributions", "feature_names", "prediction"]
    assert record["contributions"].shape == (12, 3) and record["feature_names"] == ["f0", "f1", "f2"]
    pred = icl.predict(X_query)
    if variant == "point_expert":
        assert np.array_equal(record["prediction"], pred)
        assert np.array_equal(record["intercept"], np.full(12, icl._y_train.mean()))
        excess = pred - icl._y_train.mean()
        np.testing.assert_allclose(record["contributions"].sum(axis=1), excess, rtol=1e-12, atol=1e-12)
        signs = np.sign(record["contributions"])
        assert np.all((signs == 0) | (signs == np.sign(excess)[:, None]))
    else:
        np.testing.assert_allclose(record["intercept"] + record["contributions"].sum(axis=1),
                                   record["prediction"], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(record["prediction"], pred, rtol=1e-10, atol=1e-10)
    assert np.array_equal(icl.explain_local(X_query)["contributions"], record["contributions"])


def test_local_linear_and_hierarchical_terms_are_the_ridge_coefficients(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "local_linear", k=9)
    _, thetas, _ = ridge_loop(icl, X_query, icl._y_train)
    record = icl.explain_local(X_query)
    np.testing.assert_allclose(record["intercept"], thetas[:, 0], rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(record["contributions"], (thetas[:, 1:] @ icl.S_prime) * X_query, rtol=1e-9,
                               atol=1e-10)
    hier = fitted(cores, data, "regression", "hierarchical", k=9)
    leaf = hier._explain_local_leaf_expert(X_query, ["a"])
    kept = {key: np.copy(v) for key, v in leaf.items() if key != "feature_names"}
    record = hier.explain_local(X_query)
    _, thetas, _ = ridge_loop(hier, X_query, hier._residuals_train)
    np.testing.assert_allclose(record["intercept"] - leaf["intercept"], thetas[:, 0], rtol=1e-9, atol=1e-10)
    assert all(np.array_equal(leaf[key], v) for key, v in kept.items()) and leaf["feature_names"] == ["a"]


def test_point_expert_shares(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "point_expert", k=5)
    rows = np.vstack([np.zeros(3), X_query[:3]])
    record = icl.explain_local(rows)
    assert np.array_equal(record["contributions"][0], np.zeros(3))
    assert record["intercept"][0] == icl._y_train.mean() and record["prediction"][0] == icl.predict(rows[:1])[0]
    icl.S_prime = np.diag([1.0, 0.0, -2.0])
    record = icl.explain_local(rows)
    assert np.all(record["contributions"][:, 1] == 0)
    activity = np.abs(np.array([1.0, 0.0, -2.0]) * rows)
    shares = activity / np.maximum(activity.sum(axis=1, keepdims=True), 1e-12)
    np.testing.assert_allclose(record["contributions"], shares * (record["prediction"] - icl._y_train.mean())[:, None],
                               rtol=1e-13, atol=1e-15)


def test_leaf_explanation_without_trees_is_the_bias(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "leaf_expert")
    icl._leaf_coeffs = {0: [], 3: []}
    record = icl.explain_local(X_query)
    bias = cores["regression"].bias
    assert np.array_equal(record["intercept"], np.full(12, bias)) and not record["contributions"].any()
    assert np.array_equal(record["prediction"], np.full(12, bias))


@pytest.mark.parametrize("names, expected", [
    (None, ["f0", "f1", "f2"]),
    (("a", "b", "c", "d", "e"), ["a", "b", "c"]),
    (["a", "b"], ["a", "b"]),
])
def test_feature_names_of_every_analysis(cores, data, names, expected):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "hierarchical", k=5)
    assert icl.explain_local(X_query, names)["feature_names"] == expected
    assert icl.explain_local(X_query, names)["contributions"].shape == (12, 3)
    assert icl.importance_global(X_query, names)["feature_names"] == expected
    assert icl.get_neighbor_analysis(X_query, 0, names)["feature_names"] == expected
    assert icl.get_leaf_gating_analysis(X_query, 0, 0, names)["feature_names"] == expected


def test_explanations_refuse_bad_rows(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "local_linear", k=5)
    with pytest.raises(ValueError, match="X must be two-dimensional"):
        icl.explain_local(X_query[0])
    with pytest.raises(ValueError, match=re.escape("X has 4 columns but the stretch matrix is 3 x 3")):
        icl.explain_local(np.hstack([X_query, X_query[:, :1]]))
    with pytest.raises(RuntimeError, match=re.escape("ICLMoECore.fit() must be called first.")):
        ICLMoECore(cores["regression"]).explain_local(X_query)


# ---- global importance -------------------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_importance_aggregates_the_contributions(cores, data, variant):
    _, _, _, X_query = data
    icl = fitted(cores, data, "classification", variant, k=7)
    contributions = icl.explain_local(X_query)["contributions"]
    records = {mode: icl.importance_global(X_query, mode=mode) for mode in ("contrib_abs", "contrib_rms")}
    raw_abs, raw_rms = np.abs(contributions).mean(axis=0), np.sqrt((contributions ** 2).mean(axis=0))
    for mode, raw in (("contrib_abs", raw_abs), ("contrib_rms", raw_rms)):
        record = records[mode]
        assert list(record) == ["importance", "importance_raw", "feature_names", "mode"] and record["mode"] == mode
        np.testing.assert_allclose(record["importance_raw"], raw, rtol=1e-12)
        np.testing.assert_allclose(record["importance"], raw / raw.sum(), rtol=1e-12)
    assert np.all(raw_rms >= raw_abs - 1e-15)
    assert icl.importance_global(X_query)["mode"] == "contrib_abs"


def test_importance_refusals_and_zero_contributions(cores, data):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "point_expert", k=5)
    for mode in ("slope", "Contrib_abs"):
        with pytest.raises(ValueError, match=re.escape(f"Unknown mode: '{mode}'. Use 'contrib_abs' or 'contrib_rms'.")):
            icl.importance_global(X_query, mode=mode)
    with pytest.raises(ValueError, match="X has 2 columns"):
        icl.importance_global(X_query[:, :2], mode="slope")
    record = icl.importance_global(np.zeros((4, 3)))
    assert not record["importance"].any() and np.array_equal(record["importance"], record["importance_raw"])
    assert record["importance"] is not record["importance_raw"]


# ---- one-row analyses --------------------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_neighbour_analysis(cores, data, variant):
    _, _, _, X_query = data
    icl = fitted(cores, data, "classification", variant, k=6)
    record = icl.get_neighbor_analysis(X_query, sample_index=-2)
    assert list(record) == ["query_z", "neighbor_z", "neighbor_y", "neighbor_weights", "neighbor_indices",
                            "prediction", "feature_names"]
    z = X_query[10] @ icl.S_prime.T
    np.testing.assert_allclose(record["query_z"], z, rtol=1e-13)
    idx = record["neighbor_indices"]
    dists = np.linalg.norm(icl._Z_train[idx] - z, axis=1)
    assert len(idx) == 6 and np.all(np.diff(dists) >= 0)
    assert np.array_equal(record["neighbor_z"], icl._Z_train[idx])
    assert np.array_equal(record["neighbor_y"], icl._y_train[idx])
    assert record["neighbor_weights"].sum() == pytest.approx(1.0, rel=1e-14)
    assert np.all(np.diff(record["neighbor_weights"]) <= 0)
    assert isinstance(record["prediction"], float) and record["prediction"] == icl.predict(X_query[10:11])[0]
    if variant == "point_expert":
        assert record["prediction"] == pytest.approx(np.dot(record["neighbor_weights"], record["neighbor_y"]),
                                                     rel=1e-13)
    icl.k = 1
    assert np.array_equal(icl.get_neighbor_analysis(X_query, 3)["neighbor_weights"], [1.0])


class UnusedIndex:
    def query(self, *args, **kwargs):
        raise AssertionError("the neighbour index was queried")


@pytest.mark.parametrize("analysis", ["get_neighbor_analysis", "get_leaf_gating_analysis"])
@pytest.mark.parametrize("index", [12, -13])
def test_sample_index_outside_the_rows_is_refused_before_any_query(cores, data, analysis, index):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "hierarchical", k=5)
    icl._kd_tree = UnusedIndex()
    with pytest.raises(IndexError, match=re.escape(f"sample_index={index} is outside the 12 rows of X")):
        getattr(icl, analysis)(X_query, index)


@pytest.mark.parametrize("tree", [0, 3, np.int64(4)])
def test_leaf_gating_analysis(cores, data, tree):
    _, _, _, X_query = data
    icl = fitted(cores, data, "regression", "hierarchical", k=5)
    record = icl.get_leaf_gating_analysis(X_query, sample_index=2, tree_index=tree)
    assert list(record) == ["leaf_weights", "leaf_predictions", "leaf_covers", "active_leaf", "tree_index",
                            "prediction", "feature_names"]
    assert record["tree_index"] is tree
    records = icl._leaf_coeffs[int(tree)]
    active = icl._core._extract_regions(X_query[2:3])[0, int(tree)]
    assert record["active_leaf"] == active and isinstance(record["active_leaf"], int)
    assert np.array_equal(record["leaf_weights"], np.eye(len(records))[active])
    z = X_query[2] @ icl.S_prime.T
    expected = np.array([r["alpha"] + r["gamma"] @ z for r in records])
    np.testing.assert_allclose(record["leaf_predictions"], expected, rtol=1e-12, atol=1e-13)
    assert record["prediction"] == record["leaf_predictions"][active]
    assert np.array_equal(record["leaf_covers"], [r["cover"] for r in records])


def test_leaf_gating_refusals(cores, data):
    _, _, _, X_query = data
    for variant in ("point_expert", "local_linear"):
        icl = fitted(cores, data, "regression", variant, k=5)
        with pytest.raises(ValueError, match=re.escape(
                "Leaf gating analysis requires variant 'leaf_expert' or 'hierarchical'.")):
            icl.get_leaf_gating_analysis("not rows")
    icl = fitted(cores, data, "regression", "leaf_expert", k=5)
    del icl._leaf_coeffs[1]
    for tree in (1, 7):
        with pytest.raises(ValueError, match=re.escape(f"Tree {tree} has no leaf coefficients.")):
            icl.get_leaf_gating_analysis(X_query, tree_index=tree)


def test_a_fitted_core_round_trips_through_dill(cores, data):
    import dill

    _, _, _, X_query = data
    icl = fitted(cores, data, "classification", "hierarchical", k=5)
    copy = dill.loads(dill.dumps(icl))
    assert np.array_equal(copy.predict(X_query), icl.predict(X_query))
    assert np.array_equal(copy.explain_local(X_query)["contributions"], icl.explain_local(X_query)["contributions"])


@pytest.mark.parametrize("library", ["lightgbm", "catboost"])
def test_cores_of_other_libraries(data, library):
    X, y, _, X_query = data
    if library == "lightgbm":
        import lightgbm

        model = lightgbm.LGBMRegressor(n_estimators=4, num_leaves=6, min_child_samples=5, n_jobs=1, verbose=-1)
    else:
        import catboost

        model = catboost.CatBoostRegressor(iterations=4, depth=3, thread_count=1, verbose=0, allow_writing_files=False,
                                           random_seed=0)
    core = DirectRSCore(model.fit(X, y)).fit(X, y)
    leaf = ICLMoECore(core, "leaf_expert").fit(X, y)
    np.testing.assert_allclose(leaf.predict(X_query), core.predict(X_query), rtol=1e-10, atol=1e-10)
    icl = ICLMoECore(core, "hierarchical", k=6).fit(X, y)
    record = icl.explain_local(X_query)
    np.testing.assert_allclose(record["prediction"], reference_predict(icl, X_query), rtol=1e-9, atol=1e-10)
    gating = icl.get_leaf_gating_analysis(X_query, 1, tree_index=2)
    assert gating["active_leaf"] == core._extract_regions(X_query[1:2])[0, 2]


def test_many_rows_split_over_threads_give_the_same_answers(cores, data):
    rng = np.random.default_rng(5)
    many = rng.normal(size=(300, 3))
    icl = fitted(cores, data, "regression", "hierarchical", k=5)
    np.testing.assert_allclose(icl.predict(many), reference_predict(icl, many), rtol=1e-9, atol=1e-10)
    record = icl.explain_local(many)
    np.testing.assert_allclose(record["prediction"], icl.predict(many), rtol=1e-10, atol=1e-10)
    rows = rng.normal(size=(6000, 3))
    leaf = fitted(cores, data, "regression", "leaf_expert")
    np.testing.assert_allclose(leaf.predict(rows), cores["regression"].predict(rows), rtol=1e-10, atol=1e-10)
    record = leaf.explain_local(rows)
    np.testing.assert_allclose(record["intercept"] + record["contributions"].sum(axis=1), leaf.predict(rows),
                               rtol=1e-10, atol=1e-10)
