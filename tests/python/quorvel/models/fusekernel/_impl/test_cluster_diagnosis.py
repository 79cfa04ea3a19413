"""The spectral embedding of a fitted fused-kernel model and the per-cluster
diagnosis built on it: landmarks, the Nystrom extension, batching, degenerate
rows, the diagnosis table per task, its rankings and its text."""
import importlib
import math

import numpy as np
import pandas as pd
import pytest

from quorvel.models.fusekernel._impl import diagnostics
from quorvel.models.fusekernel._impl.diagnostics import (DiagnosticsResult, SpectralEmbedder, _cross_to_landmarks,
                                                         _row_normalise, spectral_diagnose)
from quorvel.models.fusekernel._impl.model import FuseKernelModel

IMPL = "quorvel.models.fusekernel._impl"
SMALL = {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


def data(n, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)


def fit(X, y, **settings):
    return FuseKernelModel(gbdt_params=SMALL, **settings).fit(X, y)


@pytest.fixture(scope="module")
def fitted():
    X, y = data(160)
    return fit(X[:120], y[:120]), X, y


# ------------------------------------------------------------------ embedding


def test_fit_equals_transform_and_rows_have_unit_length(fitted):
    model, X, _ = fitted
    embedder = SpectralEmbedder(model, 6)
    emb = embedder.fit(X)
    assert emb.shape == (len(X), 5) and emb.dtype == np.float32
    np.testing.assert_array_equal(embedder.transform(X), emb)
    np.testing.assert_allclose(np.linalg.norm(emb, axis=1), 1.0, atol=1e-5)
    assert embedder.n_components_ == 6 and embedder.U_.shape == (len(embedder.lidx_), 6)
    assert np.all(np.diff(embedder.sig_) <= 0) and np.all(embedder.sig_ >= 1e-10)
    assert embedder.transform(np.zeros((0, 3))).shape == (0, 5)


def test_support_rows_embed_as_the_landmark_eigenvectors(fitted):
    """With every support row a landmark, a landmark's Nystrom extension is its
    own row of the normalised eigenvectors."""
    model, X, _ = fitted
    embedder = SpectralEmbedder(model, 4, n_landmarks=None)
    embedder.fit(X)
    expected = _row_normalise(embedder.U_[:, 1:])
    np.testing.assert_allclose(embedder.transform(model.Xs_raw), expected, atol=2e-3)


def test_landmarks_follow_the_seed_and_the_support_size(fitted):
    model, X, _ = fitted
    m = model.K_ss_.shape[0]
    for wanted in (None, m, m + 50):
        for seed in (0, 1):
            lidx = SpectralEmbedder(model, 3, n_landmarks=wanted, seed=seed)
            lidx.fit(X[:20])
            assert lidx.lidx_.dtype == np.int64 and lidx.lidx_.tolist() == list(range(m))
    drawn = {}
    for seed in (0, 0, 5):
        embedder = SpectralEmbedder(model, 3, 40, True, seed)
        embedder.fit(X[:20])
        expected = np.sort(np.random.default_rng(seed).choice(m, size=40, replace=False))
        assert embedder.lidx_.tolist() == expected.tolist()
        drawn.setdefault(seed, embedder.lidx_.tolist())
        assert embedder.lidx_.tolist() == drawn[seed]
    assert drawn[0] != drawn[5]


@pytest.mark.parametrize("n_components, n_landmarks, drop_first, kept, width", [
    (10, 4, True, 4, 3),     # more components than landmarks
    (1, 20, True, 1, 1),     # one component: nothing is dropped
    (3, 20, False, 3, 3),
])
def test_component_counts(fitted, n_components, n_landmarks, drop_first, kept, width):
    model, X, _ = fitted
    embedder = SpectralEmbedder(model, n_components, n_landmarks, drop_first)
    emb = embedder.fit(X)
    assert embedder.n_components_ == kept and emb.shape == (len(X), width)
    if width == 1:
        assert set(np.abs(emb[:, 0]).round(5)) == {1.0}


def test_cross_blocks_are_batch_free(fitted, monkeypatch):
    model, _, _ = fitted
    rows = np.random.RandomState(3).normal(size=(10_000, 3))
    lidx = np.arange(0, model.K_ss_.shape[0], 3)
    seen = []
    real = type(model)._block_to
    monkeypatch.setattr(model, "_block_to", lambda X: seen.append(len(X)) or real(model, X), raising=False)
    whole = _cross_to_landmarks(model, rows, lidx)
    assert seen == [4096, 4096, 1808] and whole.shape == (10_000, len(lidx))
    for batch in (1, 777):
        np.testing.assert_allclose(_cross_to_landmarks(model, rows[:900], lidx, batch=batch), whole[:900], atol=1e-6)
    empty = _cross_to_landmarks(model, np.zeros((0, 3)), lidx)
    assert empty.shape == (0, len(lidx)) and empty.dtype == np.float64
    with pytest.raises(ValueError, match="batch must be a positive number of rows, got 0"):
        _cross_to_landmarks(model, rows[:3], lidx, batch=0)


def test_a_row_without_kernel_mass_stays_zero():
    X, y = data(80, seed=2)
    model = fit(X, y, use_xgb=False)  # the RBF channel vanishes far away
    embedder = SpectralEmbedder(model, 4)
    embedder.fit(X)
    far = embedder.transform(np.vstack([X[:2], np.full((1, 3), 1e3)]))
    assert far[2].tolist() == [0.0, 0.0, 0.0]
    np.testing.assert_allclose(np.linalg.norm(far[:2], axis=1), 1.0, atol=1e-5)
    assert _row_normalise(np.array([[3.0, 4.0], [1e-11, 0.0]])).tolist() == [[0.6, 0.8], [1e-11, 0.0]]


# ------------------------------------------------------------------ diagnosis


def labels(y, task):
    if task == "binary":
        return (y > np.median(y)).astype(int)
    if task == "multiclass":
        return np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    return y


COLUMNS = {
    "regression": ["n", "r2", "rmse", "mae"],
    "binary": ["n", "accuracy", "f1", "auc", "brier", "logloss"],
    "multiclass": ["n", "accuracy", "macro_f1", "logloss"],
}


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_table_per_task_with_test_data(fitted, task):
    model, X, y = fitted
    yl = labels(y, task)
    result = model.diagnose(X[:120], yl[:120], X[120:], yl[120:], n_clusters=3)
    keys = COLUMNS[task]
    table = result.table
    assert result.task == task and result.n_clusters == 3
    assert list(table.columns) == ["cluster"] + [f"train_{k}" for k in keys] + [f"test_{k}" for k in keys]
    assert table["cluster"].tolist() == [0, 1, 2, "ALL"]
    assert table["train_n"].dtype == np.int64 and table["test_n"].dtype == np.int64
    assert table["train_n"].tolist()[-1] == 120 and sum(table["train_n"][:3]) == 120
    assert table["test_n"].tolist()[-1] == 40
    assert all(table[f"train_{k}"].dtype == np.float64 for k in keys[1:])
    assert len(result.labels_train) == 120 and len(result.labels_test) == 40
    assert result.embedding_train.shape == (120, 3) and result.embedding_test.shape == (40, 3)
    assert result.eigen_gap is None
    np.testing.assert_array_equal(np.bincount(result.labels_test, minlength=3), table["test_n"][:3])


def test_forced_tasks_are_used_unchanged(fitted):
    model, X, y = fitted
    yl = labels(y, "multiclass")
    assert model.diagnose(X[:120], yl[:120], n_clusters=2, task="regression").table.columns[2] == "train_r2"
    forced = model.diagnose(X[:120], labels(y, "binary")[:120], n_clusters=2, task="multiclass")
    assert forced.task == "multiclass" and "train_macro_f1" in forced.table.columns
    binary = model.diagnose(X[:120], yl[:120], n_clusters=2, task="binary")  # three label values
    overall = binary.table.iloc[-1]
    truth, hit = yl[:120] == 2, model.predict(X[:120]) >= 1.0
    tp = np.sum(truth & hit)
    assert binary.task == "binary" and math.isinf(overall["train_auc"])
    assert overall["train_f1"] == pytest.approx(2 * tp / (2 * tp + np.sum(~truth & hit) + np.sum(truth & ~hit)))


@pytest.mark.parametrize("X_test, y_test", [(None, None), ("X", None), (None, "y")])
def test_without_test_data(fitted, X_test, y_test):
    model, X, y = fitted
    result = spectral_diagnose(model, X[:120], y[:120], X[120:] if X_test else None, y[120:] if y_test else None,
                               n_clusters=3)
    assert list(result.table.columns) == ["cluster", "train_n", "train_r2", "train_rmse", "train_mae"]
    assert result.labels_test is None and result.embedding_test is None
    ranked = result.worst_clusters()
    assert ranked["train_r2"].tolist() == sorted(result.table["train_r2"][:3])
    assert result.summary().splitlines() == [
        "[spectral diagnostics]  task=regression  clusters=3",
        f"  overall: train r2={result.table['train_r2'].iloc[-1]:.4f}"]


def test_a_test_cluster_without_rows_scores_inf(fitted):
    model, X, y = fitted
    result = model.diagnose(X[:120], y[:120], X[120:121], y[120:121], n_clusters=3)
    table = result.table.iloc[:3]
    empty = table[table["test_n"] == 0]
    assert len(empty) == 2 and np.isinf(empty[["test_r2", "test_rmse", "test_mae"]].to_numpy()).all()
    assert table["test_n"].sum() == 1 and math.isinf(result.table["test_r2"].iloc[-1])


@pytest.mark.parametrize("drop_first, n_components, asked", [(True, None, 6), (False, None, 5), (True, 4, 4)])
def test_embedding_size_asked_for(fitted, monkeypatch, drop_first, n_components, asked):
    model, X, y = fitted
    calls = []

    class Recording(SpectralEmbedder):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    monkeypatch.setattr(diagnostics, "SpectralEmbedder", Recording)
    model.diagnose(X[:120], y[:120], drop_first=drop_first, n_components=n_components, n_landmarks=50, seed=2)
    assert calls == [(model, asked, 50, drop_first, 2)]


def test_unfitted_model_is_refused_before_anything_is_read(fitted):
    model, _, _ = fitted
    blank = type(model)()
    with pytest.raises(AssertionError, match="^fit the model before diagnosing$"):
        spectral_diagnose(blank, None, None)
    blank._fitted = False
    with pytest.raises(AssertionError, match="^fit the model before diagnosing$"):
        blank.diagnose(None, None)


def test_a_classifier_on_the_general_road_is_diagnosed_on_its_labels():
    X, y = data(150, seed=4)
    classes = np.where(y > np.median(y), 1, 0)
    model = fit(X[:110], classes[:110])
    assert model._general
    result = model.diagnose(X[:110], classes[:110], X[110:], classes[110:], n_clusters=3)
    assert result.task == "binary" and result.table["test_n"].iloc[-1] == 40
    predicted = model.predict(X[110:])
    assert result.table["test_accuracy"].iloc[-1] == pytest.approx(np.mean(predicted == classes[110:]))


def test_one_integral_label_value_is_scored_not_refused(fitted):
    model, X, _ = fitted
    result = model.diagnose(X[:120], np.ones(120, dtype=int), n_clusters=2)
    assert result.task == "multiclass" and np.isinf(result.table["train_logloss"]).all()


def test_package_binds_the_diagnosis_and_the_mixture():
    pkg = importlib.import_module(IMPL)
    moe = importlib.import_module(f"{IMPL}.moe")
    assert pkg.spectral_diagnose is spectral_diagnose and pkg.DiagnosticsResult is DiagnosticsResult
    assert pkg.SpectralEmbedder is SpectralEmbedder and pkg.SpectralMoE is moe.SpectralMoE
    assert pkg.CalibratedGMMGate is moe.CalibratedGMMGate and moe.SpectralEmbedder is SpectralEmbedder
    names = ["spectral_diagnose", "DiagnosticsResult", "SpectralEmbedder", "SpectralMoE", "CalibratedGMMGate"]
    assert [n for n in pkg.__all__ if n in names] == names


# ------------------------------------------------------------------ the result record


def record(task, rows, with_test=True, n_clusters=None):
    key = "r2" if task == "regression" else "logloss"
    records = []
    for cluster, n_tr, n_te, train, test in rows:
        r = {"cluster": cluster, "train_n": n_tr, f"train_{key}": train}
        if with_test:
            r.update({"test_n": n_te, f"test_{key}": test})
        records.append(r)
    table = pd.DataFrame(records)
    return DiagnosticsResult(task, n_clusters or len(rows) - 1, table, np.zeros(3, dtype=int))


REGRESSION_ROWS = [(0, 100, 20, 0.95, 0.93), (1, 80, 0, 0.90, math.inf), (2, 50, 10, 0.85, 0.80),
                   (3, 412, 97, 0.9012, 0.6123), (4, 60, 12, 0.99, float("nan")), (5, 30, 8, 0.5, 0.80),
                   ("ALL", 732, 147, 0.91, 0.70)]


def test_worst_clusters_order():
    result = record("regression", REGRESSION_ROWS)
    assert result.worst_clusters(k=10)["cluster"].tolist() == [4, 3, 2, 5, 0, 1]  # NaN, ascending, +inf last
    assert result.worst_clusters(k=2, split="train")["cluster"].tolist() == [5, 2]
    assert result.worst_clusters(split="nowhere")["cluster"].tolist() == [5, 2, 1]
    assert list(result.worst_clusters(k=1).columns) == list(result.table.columns)
    clf = record("binary", [(0, 5, 5, 0.2, 0.4), (1, 5, 0, 0.2, math.inf), (2, 5, 5, 0.2, 0.4),
                            (3, 5, 5, 0.2, float("nan")), ("ALL", 20, 15, 0.2, 0.5)])
    assert clf.worst_clusters(k=4)["cluster"].tolist() == [3, 1, 0, 2]  # equal values keep table order


def test_summary_lines_and_repr():
    result = record("regression", REGRESSION_ROWS[3:4] + REGRESSION_ROWS[1:2] + REGRESSION_ROWS[-1:], n_clusters=2)
    lines = result.summary().split("\n")
    assert lines == [
        "[spectral diagnostics]  task=regression  clusters=2",
        "  overall: train r2=0.9100, test r2=0.7000",
        "  weakest test clusters (by r2):",
        "    cluster  3  n_tr=  412 n_te=   97  train r2=0.9012  test r2=0.6123  (gap +0.2889)",
        "    cluster  1  n_tr=   80 n_te=    0  train r2=0.9000  test r2=inf  (gap -inf)",
    ]
    assert not result.summary().endswith("\n")
    assert repr(result) == result.summary() + "\n\n" + result.table.to_string(index=False)
    clf = record("multiclass", [(12, 123456, 0, 0.3, math.inf), (1, 5, 5, float("nan"), 0.2), ("ALL", 9, 5, 0.3, 0.2)])
    assert clf.summary().split("\n")[3:] == [
        "    cluster 12  n_tr=123456 n_te=    0  train logloss=0.3000  test logloss=inf  (gap +inf)",
        "    cluster  1  n_tr=    5 n_te=    5  train logloss=nan  test logloss=0.2000  (gap +nan)",
    ]


def test_summary_with_three_clusters_lists_three():
    result = record("regression", REGRESSION_ROWS, n_clusters=6)
    assert len(result.summary().split("\n")) == 3 + 3
