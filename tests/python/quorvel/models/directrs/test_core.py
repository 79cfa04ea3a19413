"""DirectRSCore on small fitted ensembles: the heads against scikit-learn's
Ridge fitted on the materialised embedding (the backfitting written out in
numpy), the stretch matrix against the leaf operators summed in numpy, the
exact local decomposition, the importances and the analyses of S' and G."""

import re
import warnings

import numpy as np
import pytest
import scipy.linalg
from sklearn.linear_model import Ridge

from quorvel.models.directrs.core import DirectRSCore

NOT_FITTED = re.escape("DirectRSCore.fit() must be called first.")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(160, 4))
    y = X[:, 0] + 0.7 * X[:, 1] * X[:, 2] + 0.2 * rng.normal(size=160)
    return X, y, (y > 0.3).astype(float)


def xgb_model(X, target, classifier=False, **kw):
    import xgboost

    cls = xgboost.XGBClassifier if classifier else xgboost.XGBRegressor
    params = dict(n_estimators=6, max_depth=3, n_jobs=1, random_state=0)
    params.update(kw)
    return cls(**params).fit(X, target)


@pytest.fixture(scope="module")
def regressor(data):
    X, y, _ = data
    return xgb_model(X, y)


@pytest.fixture(scope="module")
def classifier(data):
    X, _, labels = data
    return xgb_model(X, labels, classifier=True)


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def reference_backfit(core, X, y, classification=False, legacy=False):
    """The backfitting sweep with scikit-learn Ridge on the dense embedding."""
    regions = core._extract_regions(X)
    T = core.n_trees
    if legacy and not classification:
        bias = float(np.mean(y))
        preds = [np.zeros(len(y)) for _ in range(T)]
    else:
        bias = core._parsed["bias"]
        preds = [core._leaf_values[t][regions[:, t]] for t in range(T)]
    total = bias + np.sum(preds, axis=0)
    ridges = [None] * T
    for _ in range(core.n_passes):
        for t in range(T):
            phi = core._build_tree_embedding(X, t, regions[:, t])
            if classification:
                p = np.clip(sigmoid(total), 1e-07, 1 - 1e-07)
                target = preds[t] + (y - p)
            else:
                target = y - (total - preds[t])
            ridges[t] = Ridge(alpha=core.ridge_alpha, fit_intercept=True).fit(phi, target)
            new = ridges[t].predict(phi)
            total += new - preds[t]
            preds[t] = new
    return bias, ridges


def reference_predict(core, bias, ridges, X):
    regions = core._extract_regions(X)
    out = np.full(len(X), bias)
    for t, ridge in enumerate(ridges):
        out += ridge.predict(core._build_tree_embedding(X, t, regions[:, t]))
    return out


HEAD_CASES = {
    "regression": dict(kind="reg"),
    "regression-two-passes": dict(kind="reg", n_passes=2),
    "regression-small-alpha-first-trees": dict(kind="reg", ridge_alpha=0.5, n_trees_used=3),
    "regression-legacy-start": dict(kind="reg", legacy=True),
    "logit": dict(kind="cls"),
    "logit-two-passes-gain-operators": dict(kind="cls", n_passes=2, construction="A"),
}


@pytest.mark.parametrize("case", HEAD_CASES.values(), ids=HEAD_CASES.keys())
def test_heads_equal_ridge_on_the_materialised_embedding(data, regressor, classifier, case):
    X, y, labels = data
    case = dict(case)
    kind, legacy = case.pop("kind"), case.pop("legacy", False)
    classification = kind == "cls"
    model, target = (classifier, labels) if classification else (regressor, y)
    core = DirectRSCore(model, **case)
    core.fit(X[:120], target[:120], skip_leaf_init=legacy, classification=classification)
    bias, ridges = reference_backfit(core, X[:120], target[:120], classification, legacy)

    assert core.bias == pytest.approx(bias, abs=1e-12)
    assert len(core.tree_ridges) == core.n_trees == len(ridges)
    for mine, ref in zip(core.tree_ridges, ridges):
        assert isinstance(mine, Ridge) and mine.alpha == core.ridge_alpha and mine.fit_intercept
        assert mine.n_features_in_ == ref.n_features_in_ == mine.coef_.shape[0]
        np.testing.assert_allclose(mine.coef_, ref.coef_, rtol=0, atol=1e-9)
        assert abs(mine.intercept_ - ref.intercept_) < 1e-9
    np.testing.assert_allclose(core.predict(X[120:]), reference_predict(core, bias, ridges, X[120:]), rtol=0,
                               atol=1e-9)


def test_the_legacy_start_does_not_leak_into_a_later_default_fit(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor).fit(X, y, skip_leaf_init=True)
    assert core.bias == pytest.approx(float(np.mean(y)))
    core.fit(X, y)
    assert core.bias == core._parsed["bias"]


def test_no_pass_keeps_the_ensemble_score(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor, n_passes=0).fit(X, y)
    assert core.tree_ridges == [None] * core.n_trees
    np.testing.assert_allclose(core.predict(X), regressor.predict(X, output_margin=True), rtol=0, atol=1e-5)
    local = core.explain_local(X)
    assert not local["contributions"].any()
    np.testing.assert_array_equal(local["intercept"], local["prediction"])
    imp = core.importance_global()
    assert not imp["importance"].any() and not imp["importance_raw"].any()


@pytest.mark.parametrize("requested, used", [(None, 6), (0, 6), (3, 3), (1000, 6)])
def test_leading_trees(data, regressor, requested, used):
    X, y, _ = data
    core = DirectRSCore(regressor, n_trees_used=requested, n_passes=0).fit(X, y)
    assert (core.n_trees, core.n_trees_total) == (used, 6)
    assert core._extract_regions(X).shape == (len(X), used)
    leaf_sum = sum(core._leaf_values[t][core._extract_regions(X)[:, t]] for t in range(used))
    np.testing.assert_allclose(core.predict(X), core.bias + leaf_sum, rtol=0, atol=1e-12)


def test_bad_arguments_are_refused_with_the_way_out(data, regressor):
    X, y, _ = data
    with pytest.raises(ValueError, match="n_trees_used must be None or a positive"):
        DirectRSCore(regressor, n_trees_used=-2)
    with pytest.raises(ValueError, match="ridge_alpha must be a positive"):
        DirectRSCore(regressor, ridge_alpha=0.0).fit(X, y)
    core = DirectRSCore(regressor).fit(X, y)
    with pytest.raises(ValueError, match="X has 5 columns but the ensemble was fitted on 4"):
        core.predict(np.zeros((3, 5)))
    with pytest.raises(ValueError, match="one target per row"):
        DirectRSCore(regressor).fit(X, y[:-1])


@pytest.mark.parametrize(
    "call",
    [lambda c, X: c.predict(X), lambda c, X: c.explain_local(X), lambda c, X: c._compute_leaf_slopes_original_space(),
     lambda c, X: c.importance_global(mode="slope")],
    ids=["predict", "explain_local", "slopes", "importance"],
)
def test_calls_before_fit(data, regressor, call):
    core = DirectRSCore(regressor)
    core.get_global_stretch_analysis()  # sets S' lazily, still no heads
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        call(core, data[0])


def test_a_leaf_no_training_row_reaches_gets_zero_coefficients(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor)
    regions = core._extract_regions(X)
    counts = [np.bincount(regions[:, t], minlength=core._tree_n_leaves[t]) for t in range(core.n_trees)]
    t = int(np.argmax([(c > 0).sum() for c in counts]))
    leaf = int(np.argmax(counts[t]))
    keep = regions[:, t] != leaf  # the fullest leaf of a tree loses its rows
    core.fit(X[keep], y[keep])
    blk = core.n_features + 1
    ridge = core.tree_ridges[t]
    assert not ridge.coef_[leaf * blk:(leaf + 1) * blk].any()
    lands = X[~keep][:3]
    phi = core._build_tree_embedding(lands, t, np.full(len(lands), leaf))
    np.testing.assert_allclose(ridge.predict(phi), ridge.intercept_)


# ---- the stretch matrix -------------------------------------------------------


def reference_G(core):
    d = core.n_features
    G, total = np.zeros((d, d)), 0.0
    for tree in core._trees[:core.n_trees]:
        leaves = list(tree["leaves"].values())
        covers = np.array([lf["cover"] for lf in leaves])
        v_bar = covers @ [lf["value"] for lf in leaves] / covers.sum()
        for leaf in leaves:
            feats = np.asarray([s["feature"] for s in leaf["path"]], dtype=int)
            p = np.zeros(d)
            p[feats] = 1.0
            A = {
                "A": np.diag(np.bincount(feats, [s["gain"] for s in leaf["path"]], minlength=d)),
                "B": np.outer(p, p),
                "C": (leaf["value"] - v_bar) ** 2 * np.outer(p, p),
                "M": np.diag(np.bincount(feats, minlength=d).astype(float)),
            }[core.construction]
            G += leaf["cover"] * A
            total += leaf["cover"]
    return G / total


@pytest.mark.parametrize("construction", ["A", "B", "C", "M"])
def test_stretch_matrix_is_the_root_of_the_cover_weighted_operators(regressor, construction, capsys):
    core = DirectRSCore(regressor, construction=construction)
    core._compute_operators_and_stretch(verbose=True)
    np.testing.assert_allclose(core.G, reference_G(core), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(core.S_prime @ core.S_prime, core.G, atol=1e-10)
    np.testing.assert_allclose(core.S_prime, core.S_prime.T, atol=1e-12)
    assert (core.G_eigvals >= 0).all() and np.all(np.diff(core.G_eigvals) >= 0)
    if construction in "AM":
        assert not (core.G - np.diag(np.diag(core.G))).any()
        np.testing.assert_allclose(core.S_prime, np.diag(np.sqrt(np.diag(core.G))), atol=1e-12)
    roots = np.sqrt(core.G_eigvals)[::-1]
    expected = ", ".join(f"{v:.4f}" for v in roots[:5])
    assert capsys.readouterr().out == f"  S' eigenvalues ({construction}): [{expected}]\n"


def test_unknown_construction_changes_nothing(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor).fit(X, y)
    before = (core.G, core.S_prime, core.G_eigvals, list(core.tree_ridges))
    core.construction = "Z"
    with pytest.raises(ValueError, match="^Unknown construction: Z$"):
        core.fit(X, y)
    assert core.G is before[0] and core.S_prime is before[1] and core.G_eigvals is before[2]
    assert core.tree_ridges == before[3]


def test_verbose_fit_lines(data, regressor, classifier, capsys):
    X, y, labels = data
    DirectRSCore(regressor, n_passes=2).fit(X[:100], y[:100], X_val=X[100:], y_val=y[100:], verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "  [DirectRS] construction=C, trees=6, alpha=100.0"
    assert lines[1].startswith("  S' eigenvalues (C): [")
    assert lines[2].startswith("  [DirectRS] Initial train R²: ")
    assert [line.split(":")[0] for line in lines[3:]] == ["    Pass 1/2", "    Pass 2/2"]
    assert ", val R² = " in lines[4]
    core = DirectRSCore(classifier, n_passes=0)
    core.fit(X, labels, verbose=True, classification=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].endswith(", logistic=True") and len(lines) == 3
    p = np.clip(sigmoid(core.predict(X)), 1e-07, 1 - 1e-07)
    from sklearn.metrics import log_loss, roc_auc_score

    assert lines[2] == (f"  [DirectRS] Initial train LogLoss={log_loss(labels, p):.4f}, "
                        f"AUC={roc_auc_score(labels, sigmoid(core.predict(X))):.4f}")


# ---- decomposition and importances --------------------------------------------


def test_local_decomposition_is_exact(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor, n_passes=2).fit(X, y)
    slopes = core._compute_leaf_slopes_original_space()
    assert slopes is core._compute_leaf_slopes_original_space()
    blk = core.n_features + 1
    for t, records in enumerate(slopes):
        ridge = core.tree_ridges[t]
        assert len(records) == core._tree_n_leaves[t]
        for s, record in enumerate(records):
            assert list(record) == ["w", "intercept", "cover"]
            np.testing.assert_allclose(record["w"], core.S_prime @ ridge.coef_[s * blk + 1:(s + 1) * blk])
            assert record["intercept"] == pytest.approx(ridge.intercept_ + ridge.coef_[s * blk])
    local = core.explain_local(X[:1], feature_names=["a", "b", "c", "d", "e"])
    assert local["feature_names"] == ["a", "b", "c", "d"]
    assert local["intercept"].shape == (1,) and local["contributions"].shape == (1, 4)
    local = core.explain_local(X)
    assert list(local) == ["intercept", "contributions", "feature_names", "prediction"]
    assert local["feature_names"] == ["f0", "f1", "f2", "f3"]
    np.testing.assert_allclose(local["prediction"], core.predict(X), rtol=0, atol=1e-10)
    np.testing.assert_allclose(local["prediction"], local["intercept"] + local["contributions"].sum(axis=1))
    core.fit(X, y)
    assert core._compute_leaf_slopes_original_space() is not slopes


def test_importance_modes(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor).fit(X, y)
    records = [r for tree in core._compute_leaf_slopes_original_space() for r in tree]
    contributions = core.explain_local(X)["contributions"]
    expected = {
        "slope": sum(r["cover"] * np.abs(r["w"]) for r in records),
        "slope2": sum(r["cover"] * r["w"] ** 2 for r in records),
        "contrib_abs": np.abs(contributions).mean(axis=0),
        "contrib_rms": np.sqrt((contributions ** 2).mean(axis=0)),
    }
    for mode, raw in expected.items():
        out = core.importance_global(X=X, mode=mode)
        assert list(out) == ["importance", "importance_raw", "feature_names", "mode"] and out["mode"] == mode
        np.testing.assert_allclose(out["importance_raw"], raw, rtol=1e-10)
        np.testing.assert_allclose(out["importance"], raw / raw.sum(), rtol=1e-10)
    with pytest.raises(ValueError, match=r"^X is required for mode='contrib_abs'$"):
        core.importance_global(mode="contrib_abs")
    message = "Unknown mode: 'abc'. Use 'slope', 'slope2', 'contrib_abs', or 'contrib_rms'."
    with pytest.raises(ValueError) as info:
        core.importance_global(mode="abc")
    assert str(info.value) == message


def test_main_effect_and_interaction_split(data):
    X, y, _ = data
    Xc = X.copy()
    Xc[:, 3] = 1.5  # a constant feature: one distinct edge, skipped
    core = DirectRSCore(xgb_model(Xc, y)).fit(Xc, y)
    out = core.importance_main_interaction(Xc, n_bins=8)
    assert len(out) == 14 and list(out)[-1] == "feature_names"
    assert not out["main_effects"][:, 3].any()
    assert out["var_f"] == pytest.approx(out["E_g2"] + out["interaction"] + 2 * out["E_gr"], rel=1e-10)
    assert out["eta2_main"] + out["eta2_int"] == pytest.approx(1.0)
    f = core.predict(Xc)
    np.testing.assert_allclose(out["interaction_residual"], f - f.mean() - out["main_effects"].sum(axis=1), atol=1e-10)
    # the main effect of feature 0 is the mean prediction per quantile bin, centred
    edges = np.unique(np.quantile(Xc[:, 0], np.linspace(0, 1, 9)))
    bins = np.digitize(Xc[:, 0], edges[1:-1])
    means = np.array([f[bins == b].mean() for b in range(len(edges) - 1)])
    np.testing.assert_allclose(out["main_effects"][:, 0], means[bins] - f.mean(), atol=1e-10)
    np.testing.assert_allclose(out["excess"], (core.explain_local(Xc)["contributions"] ** 2).mean(axis=0)
                               - (out["main_effects"] ** 2).mean(axis=0), atol=1e-10)
    none = core.importance_main_interaction(Xc, n_bins=0)
    assert not none["main_effects"].any()
    assert (none["E_g2"], none["alpha"], none["rho"], none["eta2_main"], none["eta2_int"]) == (0, 0, 0, 0, 1)


# ---- analyses of S' and G ----------------------------------------------------


def test_traces_equal_the_principal_logarithm_when_S_is_definite(regressor):
    core = DirectRSCore(regressor, construction="B")
    out = core.geometric_interaction_traces(K=3, gamma=0.5)
    assert np.linalg.eigvalsh(core.S_prime).min() > 1e-8
    np.testing.assert_allclose(out["G_log"], np.real(scipy.linalg.logm(core.S_prime)), atol=1e-9)
    A = np.abs(out["G_log"])
    np.fill_diagonal(A, 0)
    np.testing.assert_allclose(out["A"], A)
    powers = [A, A @ A, A @ A @ A]
    for mine, ref in zip(out["W"], powers):
        np.testing.assert_allclose(mine, ref, atol=1e-12)
    assert out["T"][0] == 0.0 and out["T"][1] == pytest.approx(out["E"][0])
    np.testing.assert_allclose(out["W_cumulative"], powers[0] + 0.5 * powers[1] + 0.25 * powers[2], atol=1e-12)
    empty = core.geometric_interaction_traces(K=0)
    assert empty["W"] == empty["T"] == empty["E"] == [] and not empty["W_cumulative"].any()


def test_traces_of_a_singular_stretch_stay_finite(data):
    """A feature on no split path leaves S' singular: its logarithm is 0 on
    the null space rather than the log of a rounding error."""
    X, y, _ = data
    Xc = X.copy()
    Xc[:, 2] = 0.0
    core = DirectRSCore(xgb_model(Xc, y), construction="C")
    out = core.geometric_interaction_traces()
    assert np.isfinite(out["G_log"]).all()
    assert not out["G_log"][2].any() and not out["G_log"][:, 2].any() and not out["A"][2].any()
    kept = [0, 1, 3]
    sub = core.S_prime[np.ix_(kept, kept)]
    np.testing.assert_allclose(out["G_log"][np.ix_(kept, kept)], np.real(scipy.linalg.logm(sub)), atol=1e-8)


def test_stretch_analysis_and_couplings(regressor):
    core = DirectRSCore(regressor, construction="B")
    out = core.get_global_stretch_analysis(feature_names=["a", "b", "c", "d", "e"])
    assert list(out) == ["eigvals", "eigvecs", "loadings", "diag", "E", "feature_names", "G"]
    assert out["G"] is core.G and out["feature_names"] == ["a", "b", "c", "d"]
    np.testing.assert_allclose(out["eigvals"], np.sqrt(core.G_eigvals)[::-1], atol=1e-12)
    np.testing.assert_allclose(out["eigvecs"] * out["eigvals"] @ out["eigvecs"].T, core.S_prime, atol=1e-12)
    np.testing.assert_allclose(out["E"].T @ out["E"], core.S_prime, atol=1e-12)
    np.testing.assert_array_equal(out["diag"], np.diag(core.S_prime))

    pairs = core.get_off_diagonal_analysis(top_k=None)
    assert len(pairs) == 6
    assert [abs(c) for _, _, c in pairs] == sorted((abs(c) for _, _, c in pairs), reverse=True)
    assert {(i, j): c for i, j, c in pairs} == {
        (f"f{i}", f"f{j}"): core.G[i, j] for i in range(4) for j in range(i + 1, 4)}
    assert core.get_off_diagonal_analysis(top_k=2) == pairs[:2]
    assert core.get_off_diagonal_analysis(top_k=-1) == pairs[:-1]
    with pytest.raises(IndexError):
        core.get_off_diagonal_analysis(feature_names=["a", "b"])


def test_diagonal_operators_rank_pairs_in_row_major_order(regressor):
    core = DirectRSCore(regressor, construction="M")
    assert core.get_off_diagonal_analysis(top_k=3) == [("f0", "f1", 0.0), ("f0", "f2", 0.0), ("f0", "f3", 0.0)]


def test_deprecated_importance_in_stretched_space(data, regressor):
    X, y, _ = data
    core = DirectRSCore(regressor).fit(X, y)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = core.get_feature_importance()
    assert [str(w.message) for w in caught] == [
        "get_feature_importance() operates in S'x space and is deprecated. Use importance_global(mode='slope') "
        "for importance in original x space."]
    assert caught[0].category is DeprecationWarning and caught[0].filename == __file__
    blk = 5
    expected = np.zeros(4)
    for t, ridge in enumerate(core.tree_ridges):
        for leaf in core._trees[t]["leaves"].values():
            s = leaf["seq_idx"]
            expected += np.abs(ridge.coef_[s * blk + 1:(s + 1) * blk]) * leaf["cover"]
    assert list(out) == ["f0", "f1", "f2", "f3"]
    np.testing.assert_allclose(list(out.values()), expected / expected.sum())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert list(core.get_feature_importance(["a", "b"])) == ["a", "b"]
        assert list(core.get_feature_importance(["a", "a", "b", "c", "z"])) == ["a", "b", "c"]


LIBRARIES = ["lightgbm", "catboost"]


def library_model(name, X, y):
    if name == "lightgbm":
        import lightgbm

        return lightgbm.LGBMRegressor(n_estimators=5, num_leaves=6, min_child_samples=5, n_jobs=1, verbose=-1).fit(X, y)
    import catboost

    return catboost.CatBoostRegressor(iterations=5, depth=3, thread_count=1, verbose=0, allow_writing_files=False,
                                      random_seed=0).fit(X, y)


@pytest.mark.parametrize("library", LIBRARIES)
def test_other_libraries(data, library):
    X, y, _ = data
    model = library_model(library, X[:120], y[:120])
    core = DirectRSCore(model).fit(X[:120], y[:120])
    bias, ridges = reference_backfit(core, X[:120], y[:120])
    np.testing.assert_allclose(core.predict(X[120:]), reference_predict(core, bias, ridges, X[120:]), atol=1e-9)
    np.testing.assert_allclose(core.explain_local(X[120:])["prediction"], core.predict(X[120:]), atol=1e-10)
