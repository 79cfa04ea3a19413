"""FuseKernelModel.fit: preparation and target encoding, the support/query
split, the tree back end and the road choice, and the classic two-channel
road with its searches, residual stage and fitted state."""
import dataclasses
import importlib
import math

import numpy as np
import pandas as pd
import pytest
import torch

from quorvel.models.fusekernel._impl import model as model_module
from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth
from quorvel.models.fusekernel._impl.kernels import median_log_beta, mix, rbf, sqd
from quorvel.models.fusekernel._impl.model import FuseKernelModel

IMPL = "quorvel.models.fusekernel._impl"
SMALL = {"n_estimators": 8, "max_depth": 3, "learning_rate": 0.3, "random_state": 0, "n_jobs": 1}


def data(n=60, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    return X, np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n) + 5.0


def model_of(**settings):
    settings.setdefault("gbdt_params", SMALL)
    return FuseKernelModel(**settings)


def streams():
    return np.random.get_state()[1].copy(), torch.get_rng_state().clone()


def same_streams(a, b):
    return np.array_equal(a[0], b[0]) and torch.equal(a[1], b[1])


class Halt(Exception):
    """Stops a fit at the tree back end, once preparation and split are done."""


class HaltingBackend:
    def __init__(self, calls, name, params, classification):
        calls.append(self)
        self.name, self.params, self.classification = name, params, classification

    def fit(self, X, y):
        self.X, self.y = X, y
        self.np_draw, self.torch_draw = np.random.rand(), float(torch.rand(1))
        raise Halt


def install_halting_backend(monkeypatch):
    """make_backend of the model module replaced: its back end records what it is
    given (and one draw of each global stream) and stops the fit."""
    calls = []
    monkeypatch.setattr(model_module, "make_backend",
                        lambda name, params=None, classification=False: HaltingBackend(calls, name, params,
                                                                                       classification))
    return calls


@pytest.fixture
def halting_backend(monkeypatch):
    return install_halting_backend(monkeypatch)


def prepared(y, calls, **settings):
    """The model after a fit stopped at its back end, and that back end."""
    y = np.asarray(y)
    model = model_of(**settings)
    with pytest.raises(Halt):
        model.fit(np.random.RandomState(1).normal(size=(len(y), 2)), y)
    return model, calls[-1]


class GeneralRoad:
    """A recording double of the general road's fit_general."""

    def __init__(self):
        self.calls, self.result = [], object()

    def __call__(self, model, X_raw, y_raw):
        self.calls.append({"model": model, "X": X_raw, "y": y_raw, "fields": set(vars(model))})
        return self.result


@pytest.fixture
def general_road(monkeypatch):
    road = GeneralRoad()
    monkeypatch.setattr(importlib.import_module(f"{IMPL}.general"), "fit_general", road)
    return road


# ------------------------------------------------------------------ preparation and target encoding


@pytest.mark.parametrize("y, task, classes", [
    (np.arange(500), "auto", np.arange(500)),
    (np.tile(np.arange(20.0), 2), "auto", np.arange(20.0)),
    (np.tile(np.arange(21.0), 2), "auto", None),
    (np.array([1e6, 1e6 + 0.5] * 5), "auto", np.array([1e6, 1e6 + 0.5])),
    (np.full(10, 2.99), "auto", None),
    (np.array([0.5, 1.5] * 5), "auto", None),
    (np.array([0.0, 1.0, np.nan] * 4), "auto", None),
    (np.array([True, False, False] * 3), "auto", np.array([False, True])),
    (np.array(["b", "a", "b"]), "auto", np.array(["a", "b"])),
    (np.array([0.1, 0.2] * 5), "classification", np.array([0.1, 0.2])),
    (np.arange(10), "regression", None),
    (np.arange(10.0).reshape(-1, 1) + 0.25, "auto", None),
], ids=["500 integers", "20 whole floats", "21 whole floats", "1e6 and 1e6+0.5", "2.99", "halves", "with NaN",
        "booleans", "text", "forced classification", "forced regression", "one column"])
def test_task_detection_and_target_encoding(halting_backend, y, task, classes):
    model, backend = prepared(y, halting_backend, task=task)
    si = model.si.numpy()
    assert model.is_clf_ == (classes is not None) and backend.classification == model.is_clf_
    if classes is None:
        flat = np.asarray(y, dtype=np.float64).reshape(-1)
        assert model.ys.mean_[0] == pytest.approx(np.nanmean(flat))  # the scaler skips NaN
        expected = torch.tensor(model.ys.transform(flat.reshape(-1, 1))[si], dtype=torch.float32)
        assert model.y_s.shape == (len(si), 1)
        torch.testing.assert_close(model.y_s, expected, rtol=0, atol=0, equal_nan=True)
        assert backend.y.dtype == np.float64 and np.array_equal(backend.y, flat[si], equal_nan=True)
        assert not hasattr(model, "classes_") and not hasattr(model, "_yq_idx_")
        return
    np.testing.assert_array_equal(model.classes_, classes)
    assert model.classes_.dtype == np.asarray(y).dtype and model._yidx_.dtype == np.int64
    np.testing.assert_array_equal(model.classes_[model._yidx_], y)
    assert model.ys is None
    assert torch.equal(model.y_s, torch.eye(len(classes))[model._yidx_[si]])
    # the back end learns the support's classes, numbered in label order
    np.testing.assert_array_equal(backend.y, np.unique(model._yidx_[si], return_inverse=True)[1])
    np.testing.assert_array_equal(model._yq_idx_, model._yidx_[model.qi.numpy()])


def test_text_labels_are_coded_in_label_order(halting_backend):
    model, _ = prepared(["b", "a", "b"], halting_backend)
    assert model.classes_.tolist() == ["a", "b"] and model._yidx_.tolist() == [1, 0, 1]
    one_hot = {0: [1.0, 0.0], 1: [0.0, 1.0]}
    assert model.y_s.tolist() == [one_hot[model._yidx_[i]] for i in model.si.tolist()]


def test_constant_target_standardises_to_zero(halting_backend):
    model, _ = prepared(np.full(10, 4.0), halting_backend, task="regression")
    assert model.ys.scale_[0] == 1.0 and not model.y_s.any()


@pytest.fixture(scope="module")
def fitted():
    X, y = data()
    return model_of().fit(X, y), X, y


@pytest.mark.parametrize("rows, y_of, settings, message", [
    (10, lambda n: np.zeros((n, 2)), {}, r"y must hold one target per row, got shape \(10, 2\)"),
    (10, lambda n: np.zeros(n - 1), {}, r"X has 10 rows but y has shape \(9,\); pass one target per row of X"),
    (10, lambda n: np.float64(1.0), {}, r"X has 10 rows but y has shape \(\)"),
    (1, lambda n: np.zeros(n), {}, r"the support would be empty: 1 rows with query_frac=0.2 leave 1 query rows and "
                                   r"0 for the support, support_cap=6000"),
    (10, lambda n: np.zeros(n), {"query_frac": 1.0}, r"leave 10 query rows and 0 for the support"),
    (10, lambda n: np.zeros(n), {"query_frac": 1.5}, r"leave 15 query rows and 0 for the support"),
    (10, lambda n: np.zeros(n), {"support_cap": 0}, r"leave 2 query rows and 8 for the support, support_cap=0"),
])
def test_refusals_leave_model_and_streams_untouched(fitted, rows, y_of, settings, message):
    model, X, _ = fitted
    saved_cfg = model.cfg
    model.cfg = dataclasses.replace(saved_cfg, **settings)
    try:
        fields = dict(vars(model))
        before = streams()
        with pytest.raises(ValueError, match=message):
            model.fit(np.zeros((rows, 3)), y_of(rows))
        assert vars(model).keys() == fields.keys() and all(vars(model)[k] is v for k, v in fields.items())
        assert same_streams(streams(), before)
    finally:
        model.cfg = saved_cfg


def test_a_support_cap_that_is_no_whole_number_is_refused(fitted):
    model, X, y = fitted
    fields, before = dict(vars(model)), streams()
    model.cfg = dataclasses.replace(model.cfg, support_cap=50.0)
    try:
        with pytest.raises(TypeError, match=r"^support_cap must be a whole number of rows, got 50.0; pass an int$"):
            model.fit(X, y)
    finally:
        model.cfg = fields["cfg"]
    assert all(vars(model)[k] is v for k, v in fields.items()) and same_streams(streams(), before)


def test_soft_tree_classifier_is_refused(fitted):
    model = model_of(tree="soft").fit(*fitted[1:])
    before = streams()
    with pytest.raises(ValueError, match=r"^classification uses the general path \(hard co-membership\); "
                                         r"set tree='hard'$"):
        model.fit(fitted[1], np.arange(60) % 2)
    assert model.is_clf_ is True and not hasattr(model, "_fitted") and not hasattr(model, "K_ss_")
    assert same_streams(streams(), before)
    with pytest.raises(AssertionError, match=r"call fit\(\) first"):
        model.predict(fitted[1][:2])


def test_the_fit_seeds_its_own_draws_and_restores_the_callers(halting_backend):
    np.random.seed(0)
    expected_np = np.random.rand()
    torch.manual_seed(0)
    expected_torch = float(torch.rand(1))
    np.random.seed(123)
    torch.manual_seed(321)
    before = streams()
    for _ in range(2):
        prepared(np.arange(12.0) * 0.5, halting_backend)
        assert same_streams(streams(), before)
    first, second = halting_backend
    assert first.np_draw == second.np_draw == expected_np
    assert first.torch_draw == second.torch_draw == expected_torch


# ------------------------------------------------------------------ split and road


def permutation(n, seed=0):
    gen = torch.Generator()
    gen.manual_seed(seed)
    return torch.randperm(n, generator=gen)


@pytest.mark.parametrize("n, settings, n_q, n_s", [
    (100, {}, 20, 80),
    (12, {}, 2, 10),
    (13, {}, 3, 10),
    (5, {"query_frac": 0.5}, 2, 3),
    (7, {"query_frac": 0.5}, 4, 3),
    (2, {}, 1, 1),
    (9, {"query_frac": 0.0}, 1, 8),
    (20, {"support_cap": 16}, 4, 16),
    (10_000, {}, 2000, 6000),
])
def test_split_sizes_and_slices(halting_backend, n, settings, n_q, n_s):
    X = np.random.RandomState(1).normal(size=(n, 2))
    y = X[:, 0] * 3.0
    model = model_of(seed=4, **settings)
    with pytest.raises(Halt):
        model.fit(X, y)
    perm = permutation(n, seed=4)
    assert torch.equal(model.qi, perm[:n_q]) and torch.equal(model.si, perm[n_q:n_q + n_s])
    assert model.qi.dtype == model.si.dtype == torch.int64
    si = model.si.numpy()
    X_std = torch.tensor(model.xs.transform(X), dtype=torch.float32)
    assert model.xs.n_samples_seen_ == n  # all rows, those past the cap included
    assert torch.equal(model.Xs_std, X_std[model.si]) and np.array_equal(model.Xs_raw, X[si])
    assert torch.equal(model.I_ss, torch.eye(n_s)) and model.I_ss.dtype == torch.float32
    np.testing.assert_array_equal(halting_backend[-1].X, X[si])


def test_folds_ignore_the_global_streams(halting_backend):
    X, y = data(30)
    draws = []
    for seed in (1, 2):
        torch.manual_seed(seed)
        np.random.seed(seed)
        model = model_of()
        with pytest.raises(Halt):
            model.fit(X, y)
        draws.append((model.si, model.qi))
    assert torch.equal(draws[0][0], draws[1][0]) and torch.equal(draws[0][1], draws[1][1])


@pytest.mark.parametrize("settings, labels, general", [
    ({}, False, False),
    ({"fit_method": "adam", "adam_steps": 2}, False, False),
    ({"tree_depths": ()}, False, False),
    ({"fit_method": "nlml"}, False, True),
    ({"fit_method": "gcv"}, False, True),
    ({"use_spectral": True}, False, True),
    ({"tree_depths": (2, 3)}, False, True),
    ({}, True, True),
    ({"fit_method": "adam"}, True, True),
])
def test_road_choice(general_road, settings, labels, general):
    X, y = data(40)
    if labels:
        y = np.where(y > 5.0, "high", "low")
    model = model_of(**settings)
    result = model.fit(X, y)
    if not general:
        assert result is model and model._fitted is True and not general_road.calls
        assert "init_" in vars(model) and "_general" not in vars(model)
        return
    assert result is general_road.result and len(general_road.calls) == 1
    call = general_road.calls[0]
    assert call["model"] is model and call["X"].dtype == np.float64 and np.array_equal(call["X"], X)
    np.testing.assert_array_equal(call["y"], y)
    wanted = {"is_clf_", "xs", "ys", "si", "qi", "Xs_std", "Xs_raw", "y_s", "I_ss", "backend", "tree",
              "tree_trainable", "log_beta0"} | ({"classes_", "_yidx_", "_yq_idx_"} if labels else set())
    assert wanted <= call["fields"]
    assert not {"_cached_C", "init_", "base_", "K_ss_", "_fitted"} & call["fields"]
    with torch.no_grad():
        assert model.log_beta0 == median_log_beta(sqd(model.Xs_std, model.Xs_std))


@pytest.mark.parametrize("labels", [["no", "yes"], [1, 2], [-1, 1]], ids=["text", "one-two", "signs"])
def test_classifier_trees_train_on_any_labels(general_road, labels):
    X, y = data(40)
    y = np.where(y > 5.0, labels[1], labels[0])
    model = model_of()
    model.fit(X, y)
    assert model.backend.model.classes_.tolist() == [0, 1] and model.tree.T == 8
    np.testing.assert_array_equal(model.classes_[model._yq_idx_], y[model.qi.numpy()])


@pytest.mark.parametrize("n, query_only", [(40, 2), (2, 1)], ids=["class missing from support", "one support class"])
def test_classifier_whose_support_lacks_a_class(n, query_only):
    """Rows of class "a" only in the query fold: the support's trees still train (XGBoost takes
    no gaps in the class numbers) and the model predicts over all classes."""
    X = np.random.RandomState(3).normal(size=(n, 3))
    y = np.where(X[:, 0] > 0, "c", "b")
    y[permutation(n)[:query_only].numpy()] = "a"
    model = model_of().fit(X, y)
    assert model.classes_.tolist() == sorted(set(y))
    support_classes = np.unique(model._yidx_[model.si.numpy()])
    assert 0 not in support_classes
    assert model.backend.model.classes_.tolist() == list(range(len(support_classes)))
    proba = model.predict_proba(X)
    assert proba.shape == (n, len(model.classes_)) and np.allclose(proba.sum(axis=1), 1.0)
    assert set(model.predict(X)) <= set(model.classes_)


# ------------------------------------------------------------------ classic road


def spy(monkeypatch, name, before=None):
    """Wraps a function of the search module: records each call's arguments and result."""
    fitmod = model_module.fitmod
    real = getattr(fitmod, name)
    calls = []

    def wrapped(*args):
        if before:
            before(*args)
        result = real(*args)
        calls.append((args, result))
        return result

    monkeypatch.setattr(fitmod, name, wrapped)
    return calls


def query_inputs(model, X, y):
    """The query rows' standardised targets and their kernel block at the fitted parameters."""
    qi = model.qi.numpy()
    y_q = torch.tensor(model.ys.transform(y[qi].reshape(-1, 1)), dtype=torch.float32)
    with torch.no_grad():
        return y_q, model._block_to(X[qi])


def test_grid_keeps_the_grid_record(monkeypatch):
    grid = spy(monkeypatch, "grid_fit")
    adam = spy(monkeypatch, "adam_fit")
    X, y = data()
    model = model_of()
    assert model.fit(X, y) is model
    assert len(grid) == 1 and not adam
    args, record = grid[0]
    assert model.base_ is record and list(record) == ["score", "rho", "log_beta", "lam", "alpha"]
    assert model.init_ == {k: record[k] for k in ("rho", "log_beta", "lam", "alpha")}
    assert list(model.init_) == ["rho", "log_beta", "lam", "alpha"]
    assert args[5] == model.log_beta0 and args[1] is model.y_s and args[2] is model.I_ss
    with torch.no_grad():
        assert model.log_beta0 == median_log_beta(sqd(model.Xs_std, model.Xs_std))
    for name in ("rho_", "log_beta_"):
        value = getattr(model, name)
        assert value.dim() == 0 and value.dtype == torch.float32 and value.device == model.device
    assert type(model.lam_) is float and model.lam_ == record["lam"] and type(model.gamma_) is float
    assert model.gamma_ == 0.0 and model.r_oof_ is None
    with torch.no_grad():
        Zs = model._codes(model.Xs_std, model.Xs_raw)
        C_ss = model._comemb(Zs, Zs)
        K_ss = mix(C_ss, rbf(sqd(model.Xs_std, model.Xs_std), model.log_beta_), model.rho_)
    assert torch.equal(model._cached_C[0], C_ss) and (model._Zs_final != Zs).nnz == 0
    assert model.K_ss_.grad_fn is None and not model.K_ss_.requires_grad
    assert torch.allclose(model.K_ss_, K_ss, atol=1e-6)
    y_q, K_qs = query_inputs(model, X, y)
    assert torch.allclose(model._cached_C[1], model._comemb(model._codes(None, X[model.qi.numpy()]), Zs))
    pred = krr_solve(model.K_ss_, K_qs, model.y_s, torch.tensor(model.lam_), model.I_ss)
    r2 = 1 - float(((pred - y_q) ** 2).sum() / ((y_q - y_q.mean()) ** 2).sum())
    assert r2 == pytest.approx(record["score"], abs=1e-4)


def test_adam_starts_from_the_grid_winner(monkeypatch):
    grid = spy(monkeypatch, "grid_fit")
    adam = spy(monkeypatch, "adam_fit")
    model = model_of(fit_method="adam", adam_steps=5)
    model.fit(*data())
    assert len(grid) == 1 and len(adam) == 1
    args, record = adam[0]
    assert args[6] is model.init_ and args[1] is model.tree
    assert model.init_ == {k: grid[0][1][k] for k in ("rho", "log_beta", "lam", "alpha")}
    assert model.base_ is record and "score" not in model.base_
    assert model.lam_ == record["lam"] and float(model.rho_) == pytest.approx(record["rho"])


@pytest.mark.parametrize("use_xgb, use_rbf", [(True, False), (False, True)])
def test_one_channel_off(monkeypatch, use_xgb, use_rbf):
    grid = spy(monkeypatch, "grid_fit")
    model = model_of(use_xgb=use_xgb, use_rbf=use_rbf, beta_mult_grid=(0.5, 2.0))
    model.fit(*data())
    assert model.base_["alpha"] == (1.0 if use_xgb else 0.0)
    if use_xgb:
        assert torch.equal(model.K_ss_, model._cached_C[0])
        assert float(model.log_beta_) == pytest.approx(model.log_beta0, rel=1e-6)  # multiplier 1.0 only
    else:
        assert model._cached_C is None and model._Zs_final is None
        with torch.no_grad():
            expected = rbf(sqd(model.Xs_std, model.Xs_std), model.log_beta_)
        assert torch.equal(model.K_ss_, expected)
        tried = [model.log_beta0 + math.log(m) for m in (0.5, 2.0)]
        assert min(abs(float(model.log_beta_) - t) for t in tried) < 1e-5
    assert len(grid) == 1


@pytest.mark.parametrize("train_tau", [True, False])
def test_soft_tree_blocks(monkeypatch, train_tau):
    start = []
    spy(monkeypatch, "adam_fit", before=lambda *args: start.extend(p.detach().clone()
                                                                      for p in args[1].trainable_params()))
    model = model_of(tree="soft", train_tau=train_tau, fit_method="adam", adam_steps=3)
    model.fit(*data())
    assert model.tree_trainable is train_tau
    assert (model._cached_C is None) is train_tau
    with torch.no_grad():
        code = model.tree.impl.code(model.Xs_std)
    assert torch.equal(model._Zs_final, code) and model._Zs_final.grad_fn is None
    assert model.K_ss_.grad_fn is None
    if train_tau:
        trained = model.tree.trainable_params()
        assert len(start) == len(trained) >= 1
        assert any(not torch.equal(s, t.detach()) for s, t in zip(start, trained))


@pytest.mark.parametrize("correction, gamma_max, expected", [
    ("real", 1e6, "least squares"),
    ("real", 1e-3, 1e-3),
    ("negated", 1e6, 0.0),
    ("zero", 1e6, 0.0),
])
def test_residual_strength(monkeypatch, correction, gamma_max, expected):
    smoothed = []

    def smoother(K_qa, r_a, rho=1.0, topk=None):
        real = nw_smooth(K_qa, r_a, rho=rho, topk=topk)
        smoothed.append(real)
        return {"real": real, "negated": -real, "zero": torch.zeros_like(real)}[correction]

    monkeypatch.setattr(model_module, "nw_smooth", smoother)
    X, y = data(80, seed=4)
    model = model_of(residual_nw=True, nw_topk=20, gamma_max=gamma_max)
    model.fit(X, y)
    assert len(smoothed) == 1 and model.r_oof_.shape == model.y_s.shape
    assert torch.equal(model.r_oof_, model._oof_residuals(model.K_ss_, model.y_s, model.lam_))
    y_q, K_qs = query_inputs(model, X, y)
    assert torch.allclose(smoothed[0], nw_smooth(K_qs, model.r_oof_, rho=1.0, topk=20), atol=1e-6)
    with torch.no_grad():
        resid = (y_q - krr_solve(model.K_ss_, K_qs, model.y_s, torch.tensor(model.lam_), model.I_ss)).flatten()
    c = smoothed[0].flatten()
    least_squares = float((c * resid).sum()) / float((c * c).sum())
    assert least_squares > 1e-3  # the data make the real correction helpful
    if expected == "least squares":
        assert model.gamma_ == pytest.approx(least_squares, rel=1e-4)
    else:
        assert model.gamma_ == expected
    assert type(model.gamma_) is float


@pytest.mark.parametrize("settings, named", [
    ({"lam_grid": ()}, r"lam_grid=\(\), alpha_grid=\(0.0, 0.25, 0.5, 0.75, 0.9, 1.0\), beta_mult_grid="),
    ({"alpha_grid": ()}, r"alpha_grid=\(\)"),
    ({"beta_mult_grid": ()}, r"beta_mult_grid=\(\)"),
    ({"beta_mult_grid": (), "use_xgb": False}, r"\(lam_grid=.*, beta_mult_grid=\(\)\)"),
    ({"lam_grid": (), "use_rbf": False}, r"\(lam_grid=\(\)\):"),
])
def test_a_grid_that_scores_nothing_is_refused(settings, named):
    model = model_of(**settings)
    with pytest.raises(ValueError, match=r"^the grid search scored no candidate .*" + named):
        model.fit(*data(30))
    assert not hasattr(model, "_fitted")


def test_an_unused_empty_grid_is_no_error():
    model = model_of(use_rbf=False, beta_mult_grid=(), alpha_grid=())
    assert model.fit(*data(30))._fitted is True


# ------------------------------------------------------------------ refits and end to end


def test_classic_refit_after_a_general_fit_equals_a_fresh_fit():
    X, y = data()
    model = model_of(fit_method="gcv")
    model.fit(X, y)
    assert model._general is True and model.channels_
    model.cfg = dataclasses.replace(model.cfg, fit_method="grid")
    model.fit(X, y)
    fresh = model_of().fit(X, y)
    assert not {"_general", "channels_", "gen_w_", "weights_", "sigma2_", "T_cal_"} & set(vars(model))
    assert set(vars(model)) == set(vars(fresh))
    np.testing.assert_array_equal(model.predict(X), fresh.predict(X))
    assert model.report() == fresh.report()


@pytest.mark.parametrize("settings", [{}, {"tree_depths": (2, 3), "fit_method": "nlml"}])
def test_text_label_classifier_end_to_end(settings):
    X, y = data(120, seed=1)
    X_new, y_new = data(60, seed=6)
    model = model_of(**settings)
    assert model.fit(X, np.where(y > 5.0, "high", "low")) is model
    assert model._general is True and model.classes_.tolist() == ["high", "low"]
    proba = model.predict_proba(X_new)
    assert proba.shape == (60, 2) and np.allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.predict(X_new), model.classes_[proba.argmax(axis=1)])
    assert model.score(X_new, np.where(y_new > 5.0, "high", "low")) > 0.7


def test_a_failed_refit_leaves_an_unfitted_model(monkeypatch):
    X, y = data()
    model = model_of().fit(X, y)
    model.predict(X[:3])  # fills the support solve's cache
    install_halting_backend(monkeypatch)
    with pytest.raises(Halt):
        model.fit(X[:50], y[:50])
    assert not {"_fitted", "K_ss_", "_coef_cache", "init_", "backend"} & set(vars(model))
    assert len(model.si) == 50 - 10
    with pytest.raises(AssertionError, match=r"^call fit\(\) first$"):
        model.predict(X[:3])


@pytest.mark.parametrize("settings", [
    {"fit_method": "adam", "adam_steps": 5},
    {"fit_method": "adam", "adam_steps": 5, "tree": "soft", "train_tau": True},
    {"fit_method": "adam", "adam_steps": 5, "tree_depths": (2,)},
    {"fit_method": "nlml", "adam_steps": 5},
    {"use_spectral": True, "spectral_params": {"d_phi": 8, "K": 4, "H": 2, "epochs": 2, "patience": 2, "m_nlml": 32}},
], ids=["classic adam", "soft tree", "general adam", "nlml", "spectral channel"])
def test_a_fit_under_no_grad_trains_as_outside(settings):
    """The Adam searches record their own gradients: a caller's no_grad changes nothing."""
    X, y = data()
    free = model_of(**settings).fit(X, y)
    with torch.no_grad():
        quiet = model_of(**settings).fit(X, y)
    assert torch.is_grad_enabled()
    assert quiet.lam_ == free.lam_
    np.testing.assert_array_equal(quiet.predict(X[:5]), free.predict(X[:5]))


@pytest.mark.parametrize("settings", [
    {},
    {"fit_method": "adam", "adam_steps": 10},
    {"residual_nw": True, "nw_topk": 20},
    {"backend": "lightgbm", "gbdt_params": {"n_estimators": 8, "num_leaves": 7, "verbose": -1, "n_jobs": 1}},
], ids=["grid", "adam", "residual", "lightgbm"])
def test_classic_fit_end_to_end(settings):
    X, y = data(150, seed=2)
    X_new, y_new = data(80, seed=5)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = model_of(**settings)
    assert model.fit(frame, y.reshape(-1, 1)) is model
    first = model.predict(X_new)
    assert model.score(X_new, y_new) > 0.5
    again = model_of(**settings).fit(X, y)
    np.testing.assert_array_equal(again.predict(X_new), first)
    assert list(model.report())[:3] == ["backend", "tree", "fit_method"]
