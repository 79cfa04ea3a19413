"""LeafKernelCore's read-only analyses: kernel importance and the neighbour record, head errors with the
nomination and the leaf-geometry statistics, and the cluster weakness profile, each against a numpy
transcription on a small core."""
import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from scipy.special import expit

from quorvel.models.kernel_xgb import core as core_module
from quorvel.models.kernel_xgb.core import LeafKernelCore

SMALL = dict(n_estimators=8, max_depth=3, n_jobs=1, random_state=0)


def data(n=160, seed=0, classify=False):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 4))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.3 * rng.normal(size=n)
    return X, ((y > 0).astype(float) if classify else y)


def fitted(classify=False, validation=True, **params):
    X, y = data(classify=classify)
    Xv, yv = data(80, seed=1, classify=classify)
    model = (xgb.XGBClassifier if classify else xgb.XGBRegressor)(**SMALL).fit(X, y)
    params = dict(dict(n_clusters=3, nystrom_landmarks=40), **params)
    core = LeafKernelCore(model, classification=classify, **params)
    if validation:
        return core.fit(X, y, X_val=Xv, y_val=yv) or core, X, y, Xv, yv
    return core.fit(X, y) or core, X, y, Xv, yv


@pytest.fixture(scope="module")
def regression():
    return fitted()


@pytest.fixture(scope="module")
def classification():
    return fitted(classify=True)


def dense_weights(core, X):
    """Neighbour weights from the whole kernel matrix (ties to the lower training row)."""
    q = np.asarray(core._xgb.apply(X), dtype=np.int64).reshape(len(X), -1)
    K = (q[:, None, :] == core._leaf_idx_train[None, :, :]).mean(axis=2)
    idx = np.argsort(-K, axis=1, kind="stable")[:, :min(core.kernel_topk, K.shape[1])]
    kv = np.take_along_axis(K, idx, axis=1) ** core.kernel_rho
    return idx, kv / (kv.sum(axis=1, keepdims=True) + 1e-12)


# ---- importance and the neighbour record ----

@pytest.mark.parametrize("block_bytes", [256 * 1024 * 1024, 1])
def test_importance_matches_the_dense_transcription(monkeypatch, regression, block_bytes):
    core, X, _, Xv, _ = regression
    assert core.kernel_topk >= len(X)
    monkeypatch.setattr(core_module, "_GATHER_BLOCK_BYTES", block_bytes)  # 1 byte: one query row per block
    idx, w = dense_weights(core, Xv)
    disp = (w[:, :, None] * (X[idx] - Xv[:, None, :]) ** 2).sum(axis=1)
    imp = 1 - np.clip(disp.mean(axis=0) / (X.var(axis=0) + 1e-12), 0, 1)
    out = core.importance_global(Xv)
    assert list(out) == ["feature_names", "importance"] and out["feature_names"] == ["x0", "x1", "x2", "x3"]
    np.testing.assert_allclose(out["importance"], imp / (imp.sum() + 1e-12), rtol=1e-10)
    assert core.importance_global(Xv, feature_names=("a", "b"))["feature_names"] == ["a", "b"]


def test_importance_of_a_constant_column_and_of_free_features():
    X = np.column_stack([np.linspace(-1, 1, 60), np.zeros(60)])
    y = X[:, 0] ** 2
    model = xgb.XGBRegressor(**SMALL).fit(X, y)
    core = LeafKernelCore(model, kernel_topk=60)
    core.fit(X, y)
    # the constant column agrees within every neighbourhood: it takes the largest share
    imp = core.importance_global(X)["importance"]
    assert imp[1] == imp.max() and imp[1] > 0.5
    # queries far from all training rows on both columns disperse beyond the variance: all zero
    far = np.full((5, 2), 50.0)
    assert core.importance_global(far)["importance"].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("sample_index, row", [(0, 0), (3.7, 3), (-1, 79)])
def test_neighbour_record(classification, sample_index, row):
    core, X, y, Xv, _ = classification
    idx, w = dense_weights(core, Xv)
    out = core.get_neighbor_analysis(Xv, sample_index=sample_index)
    assert list(out) == ["sample_index", "neighbor_idx", "neighbor_weights", "neighbor_y", "neighbor_fhat",
                         "neighbor_K", "prediction", "neff"]
    assert out["sample_index"] == int(sample_index) and len(out["neighbor_idx"]) == len(X)
    np.testing.assert_array_equal(out["neighbor_idx"], idx[row])
    np.testing.assert_allclose(out["neighbor_weights"], w[row], rtol=1e-12)
    np.testing.assert_array_equal(out["neighbor_y"], y[idx[row]])
    np.testing.assert_array_equal(out["neighbor_fhat"], core._fhat_train[idx[row]])
    assert np.all(np.diff(out["neighbor_K"]) <= 0) and out["neff"] == pytest.approx(1 / (w[row] ** 2).sum())
    # the margin of that row computed alone, not a probability
    margin = core._xgb.predict(Xv[[row]], output_margin=True)[0]
    assert out["prediction"] == pytest.approx(margin, abs=1e-5)
    with pytest.raises(IndexError):
        core.get_neighbor_analysis(Xv, sample_index=len(Xv))


# ---- head errors and nomination ----

def test_head_errors_against_the_heads(regression, classification):
    for core, *_, Xv, yv in (regression, classification):
        out = core.nominate_head(Xv, yv)
        assert list(out) == ["head_errors", "recommended_head", "B_R", "V_R", "df_lambda", "C_m"]
        assert list(out["head_errors"]) == ["exact_gbdt", "gnw_label", "gnw_leaf", "krr", "residual_gnw"]
        for head, error in out["head_errors"].items():
            pred = core.predict(Xv, head=head)
            if not core.classification:
                expected = np.mean((yv - pred) ** 2)
            else:
                p = np.clip(pred, 0, 1) if head == "gnw_label" else expit(pred)
                expected = -np.mean(yv * np.log(np.clip(p, 1e-6, 1 - 1e-6))
                                    + (1 - yv) * np.log(np.clip(1 - p, 1e-6, 1 - 1e-6)))
            assert error == pytest.approx(expected, rel=1e-10)
        errs = out["head_errors"]
        assert out["recommended_head"] == min(errs, key=lambda h: (errs[h], list(errs).index(h)))
    without = fitted(validation=False)
    assert list(without[0].nominate_head(without[3], without[4])["head_errors"]) == ["exact_gbdt", "gnw_label",
                                                                                     "gnw_leaf", "krr"]


NAN = float("nan")


@pytest.mark.parametrize("errors, chosen", [
    ({"exact_gbdt": 1.0, "gnw_label": 1.0, "gnw_leaf": 1.0, "krr": 1.0}, "exact_gbdt"),
    ({"exact_gbdt": 1.0, "gnw_label": 2.0, "gnw_leaf": 0.5, "krr": 0.5}, "gnw_leaf"),
    ({"exact_gbdt": 1.0, "gnw_label": NAN, "gnw_leaf": 3.0, "krr": "fail"}, "exact_gbdt"),
])
def test_nomination_takes_the_first_strictly_smallest(regression, errors, chosen):
    core, *_, Xv, yv = regression
    core = LeafKernelCore.__new__(LeafKernelCore)
    vars(core).update(vars(regression[0]), _global_gamma=None)

    def predict(X, head="exact_gbdt"):
        if errors[head] == "fail":
            raise np.linalg.LinAlgError("singular")
        return yv + np.sqrt(errors[head])  # mean squared error = errors[head]
    core._predict_exact_gbdt = lambda X: predict(X)
    core.predict = predict
    out = core.nominate_head(Xv, yv)
    assert out["recommended_head"] == chosen
    got = out["head_errors"]
    assert [np.isnan(got[h]) for h in got] == [errors[h] in ("fail", NAN) or errors[h] != errors[h] for h in got]


def dense_spectrum(core):
    Z = core._Z_train.astype(np.float64)
    lam = np.maximum(np.linalg.eigvalsh((Z.T @ Z).toarray())[::-1], 0.0)
    return (lam[lam > 0] / (lam[lam > 0] + core.ridge_lambda)).sum(), lam[:10].sum() / lam.sum()


def region_statistics(core):
    first = core._leaf_idx_train[:, 0]
    fhat = core._fhat_train
    r = core._y_train - (expit(fhat) if core.classification else fhat)
    leaves = [first == leaf for leaf in np.unique(first) if (first == leaf).sum() >= 2]
    return np.mean([fhat[m].var() for m in leaves]), np.mean([r[m].var() for m in leaves])


@pytest.mark.parametrize("n_rows, ridge", [(160, 1.0), (20, 1.0), (160, 25.0)])
def test_leaf_geometry_statistics(n_rows, ridge):
    core, *_ = fitted(validation=False, ridge_lambda=ridge)
    X, y = data(n_rows)
    core.fit(X, y)  # 20 rows: fewer rows than leaf columns, the row side is decomposed
    out = core.nominate_head(*data(30, seed=3))
    df, cm = dense_spectrum(core)
    assert out["df_lambda"] == pytest.approx(df, rel=1e-9) and out["C_m"] == pytest.approx(cm, rel=1e-9)
    assert (out["B_R"], out["V_R"]) == pytest.approx(region_statistics(core), rel=1e-9)
    assert out["df_lambda"] < np.linalg.matrix_rank(core._Z_train.toarray())


def test_large_gram_is_estimated_by_lanczos_and_a_stochastic_trace(monkeypatch):
    core, *_, Xv, yv = fitted(validation=False)
    df, cm = dense_spectrum(core)
    monkeypatch.setattr(core_module, "_DENSE_RIDGE_LIMIT", 20)
    state = np.random.get_state()[1].copy()
    first = core.nominate_head(Xv, yv)
    assert first["C_m"] == pytest.approx(cm, rel=1e-8) and first["df_lambda"] == pytest.approx(df, rel=0.05)
    assert core.nominate_head(Xv, yv)["df_lambda"] == first["df_lambda"]  # a private, seeded generator
    assert (np.random.get_state()[1] == state).all()


def test_single_row_leaves_and_few_columns():
    X = np.arange(4.0).reshape(-1, 1)
    y = np.array([0.0, 10.0, 20.0, 30.0])
    model = xgb.XGBRegressor(n_estimators=1, max_depth=2, min_child_weight=0, reg_lambda=0, tree_method="exact",
                             n_jobs=1).fit(X, y)
    core = LeafKernelCore(model, kernel_topk=4)
    core.fit(X, y)
    assert core._total_cols == 4 and len(np.unique(core._leaf_idx_train[:, 0])) == 4
    out = core.nominate_head(X, y)
    assert (out["B_R"], out["V_R"], out["C_m"]) == (0.0, 0.0, 1.0)


def test_unfitted_core_is_refused():
    with pytest.raises(RuntimeError, match=r"LeafKernelCore.fit\(\) must be called first"):
        LeafKernelCore("model").nominate_head(np.zeros((2, 4)), np.zeros(2))


# ---- cluster weakness ----

def weakness_transcription(core, n_bins=10):
    X, y, labels = core._X_val, core._y_val_cache, core._cluster_labels
    f = core._predict_exact_gbdt(X)
    if core.classification:
        p = expit(f)
        err = np.where(y > 0.5, -np.log(np.clip(p, 1e-6, 1 - 1e-6)), -np.log(np.clip(1 - p, 1e-6, 1 - 1e-6)))
        res = y - p
    else:
        err, res = np.abs(y - f), y - f
    rows = [(g, (labels == g).sum(), err[labels == g].mean(), res[labels == g].mean(),
             err[labels == g].mean() / max(err.mean(), 1e-12) * np.sqrt((labels == g).mean()))
            for g in range(core.n_clusters) if (labels == g).any()]
    weak = max(rows, key=lambda r: (r[4], -r[0]))[0]
    profile = []
    for j in range(X.shape[1]):
        inside, outside = X[labels == weak, j], X[labels != weak, j]
        edges = np.quantile(outside, np.linspace(0, 1, n_bins + 1))
        edges[0], edges[-1] = -np.inf, np.inf
        ps = [(c + 1e-12) / (c.sum() + 1e-12 * n_bins) for c in
              (np.histogram(v, bins=edges)[0].astype(float) for v in (inside, outside))]
        m = (ps[0] + ps[1]) / 2
        js = 0.5 * ((ps[0] * np.log(ps[0] / m)).sum() + (ps[1] * np.log(ps[1] / m)).sum())
        d = (inside.mean() - outside.mean()) / (np.sqrt((inside.var() + outside.var()) / 2) + 1e-12)
        profile.append((j, js, inside.mean(), outside.mean(), d))
    return rows, weak, profile


@pytest.mark.parametrize("problem", ["regression", "classification"])
def test_weakness_matches_the_transcription(request, problem):
    core = request.getfixturevalue(problem)[0]
    rows, weak, profile = weakness_transcription(core, n_bins=6)
    out = core.diagnose_weakness(top_features=3, n_bins=6)
    assert list(out) == ["cluster_table", "weak_cluster", "js_table", "cluster_labels", "X_val", "n_total"]
    table = out["cluster_table"]
    assert list(table.columns) == ["cluster", "n_g", "L_g", "bias_g", "W_g"] and list(table.index) == [0, 1, 2]
    expected = sorted(rows, key=lambda r: -r[4])
    np.testing.assert_allclose(table.to_numpy(float), np.array(expected, float), rtol=1e-10)
    assert out["weak_cluster"] == weak == table["cluster"][0]
    js = out["js_table"]
    assert list(js.columns) == ["feature_index", "js", "mean_in", "mean_out", "cohen_d"] and len(js) == 3
    np.testing.assert_allclose(js.to_numpy(float), np.array(sorted(profile, key=lambda r: -r[1])[:3]), rtol=1e-9)
    assert out["cluster_labels"] is core._cluster_labels and out["X_val"] is core._X_val and out["n_total"] == 80
    assert len(core.diagnose_weakness(top_features=50)["js_table"]) == 4


def copy_of(core, **fields):
    other = LeafKernelCore.__new__(LeafKernelCore)
    vars(other).update(vars(core), **fields)
    return other


def test_weakness_edge_cases(regression):
    core, *_ = regression
    n = len(core._X_val)
    # cluster 1 empty: no row for it; ties in W_g keep the lower cluster first
    labels = np.where(np.arange(n) % 2 == 0, 0, 2)
    perfect = copy_of(core, _cluster_labels=labels, _y_val_cache=core._predict_exact_gbdt(core._X_val))
    table = perfect.diagnose_weakness()["cluster_table"]
    assert table["cluster"].tolist() == [0, 2] and table["W_g"].tolist() == [0.0, 0.0]  # overall loss 0
    # a constant feature: js about 0 and cohen_d 0; ties in js keep the lower feature first
    X = core._X_val.copy()
    X[:, 1] = X[:, 3] = 7.0
    js = copy_of(core, _X_val=X).diagnose_weakness()["js_table"]
    const = js[js["feature_index"].isin([1, 3])]
    assert const["feature_index"].tolist() == [1, 3] and (const["cohen_d"] == 0).all() and (const["js"] < 1e-9).all()
    # every validation row in one cluster: no outside sample, NaN statistics, features in their order
    one = copy_of(core, _cluster_labels=np.zeros(n, dtype=np.int64)).diagnose_weakness()
    assert one["weak_cluster"] == 0 and one["cluster_table"]["W_g"].tolist() == [1.0]
    assert one["js_table"]["feature_index"].tolist() == [0, 1, 2, 3]
    assert one["js_table"][["js", "mean_out", "cohen_d"]].isna().all().all()
    assert one["js_table"]["mean_in"].tolist() == pytest.approx(core._X_val.mean(axis=0).tolist())


def test_weakness_refusals(regression):
    core, *_ = fitted(validation=False)
    with pytest.raises(RuntimeError) as caught:
        core.diagnose_weakness()
    assert str(caught.value) == "diagnose_weakness requires a validation fit (pass X_val, y_val to fit)."
    fit = regression[0]
    with pytest.raises(ValueError, match="n_bins is 0"):
        fit.diagnose_weakness(n_bins=0)
    with pytest.raises(ValueError, match="top_features is -1"):
        fit.diagnose_weakness(top_features=-1)
