import dill
import pytest

from quorvel.models.fusekernel._impl import backends, config
from quorvel.models.fusekernel._impl.config import FuseConfig

XGB_DEFAULTS = {
    "n_estimators": 400,
    "max_depth": 6,
    "learning_rate": 0.05,
    "subsample": 0.8,
    "colsample_bytree": 0.8,
    "random_state": 42,
}


def test_default_record_is_valid_and_classic():
    cfg = FuseConfig()
    assert (cfg.task, cfg.backend, cfg.tree, cfg.use_xgb, cfg.use_rbf, cfg.fit_method) == (
        "auto", "xgboost", "hard", True, True, "grid")
    assert cfg.lam_grid == (0.003, 0.01, 0.03, 0.1, 0.3, 1.0)
    assert (cfg.nw_topk, cfg.support_cap, cfg.seed, cfg.fusion_cap) == (200, 6000, 0, 60)
    assert cfg.uses_general_path() is False
    resolved = cfg.resolved_gbdt_params()
    assert resolved == XGB_DEFAULTS and list(resolved) == list(XGB_DEFAULTS)


def test_record_form_equality_and_round_trip():
    cfg = FuseConfig(task="regression", tau=50.0)
    assert repr(cfg).startswith("FuseConfig(task='regression', backend='xgboost', gbdt_params=None, tree='hard',")
    assert repr(cfg).endswith("xgb_params=" + repr(XGB_DEFAULTS) + ")")
    assert cfg == FuseConfig(task="regression", tau=50.0)
    assert cfg != FuseConfig(task="regression")
    back = dill.loads(dill.dumps(cfg))
    assert type(back) is FuseConfig and back == cfg
    positional = FuseConfig("classification", "lightgbm")
    assert (positional.task, positional.backend) == ("classification", "lightgbm")


def test_maps_are_never_shared():
    a, b = FuseConfig(), FuseConfig()
    assert a.xgb_params is not b.xgb_params
    a.xgb_params["max_depth"] = 2
    a.resolved_gbdt_params()["n_estimators"] = 1
    assert b.xgb_params == XGB_DEFAULTS and a.resolved_gbdt_params()["n_estimators"] == 400
    assert config._default_xgb_params() is not config._default_xgb_params()
    given = {"max_depth": 3}
    cfg = FuseConfig(gbdt_params=given)
    out = cfg.resolved_gbdt_params()
    assert out == given and out is not given


SOFT_FLAGS = "soft-tree training flags require tree='soft' and fit_method='adam'"
GENERAL_SOFT = ("the general path (spectral / multi-depth / gcv / sure) uses hard co-membership; set tree='hard', "
                "or drop those options to use the classic two-channel path with soft trees")


@pytest.mark.parametrize("kwargs, message", [
    ({"task": "Regression"}, "task must be auto|regression|classification, got 'Regression'"),
    ({"task": "x", "backend": "y"}, "task must be auto|regression|classification, got 'x'"),
    ({"task": 3}, "task must be auto|regression|classification, got 3"),
    ({"backend": "XGBoost"}, "backend must be xgboost|lightgbm|catboost, got 'XGBoost'"),
    ({"tree": "Hard"}, "tree must be 'hard' or 'soft', got 'Hard'"),
    ({"gate": "relu"}, "gate must be 'sigmoid' or 'sparsemax', got 'relu'"),
    ({"fit_method": "GRID"}, "fit_method must be oof|nlml|grid|adam|gcv|sure, got 'GRID'"),
    ({"use_xgb": False, "use_rbf": False}, "at least one of use_xgb / use_rbf / use_spectral must be True"),
    ({"train_tau": True}, SOFT_FLAGS),
    ({"train_directions": True, "tree": "soft"}, SOFT_FLAGS),
    ({"train_thresholds": True, "fit_method": "adam"}, SOFT_FLAGS),
    ({"tree_depths": (), "tree": "soft"}, "tree_depths fuses hard co-membership kernels; set tree='hard'"),
    ({"tree": "soft", "use_spectral": True}, GENERAL_SOFT),
    ({"tree": "soft", "fit_method": "sure"}, GENERAL_SOFT),
])
def test_validation_first_failure_wins(kwargs, message):
    with pytest.raises(ValueError) as err:
        FuseConfig(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, general", [
    ({}, False),
    ({"use_spectral": True}, True),
    ({"use_xgb": False, "use_rbf": False, "use_spectral": True}, True),
    ({"tree_depths": ()}, False),
    ({"tree_depths": (3,)}, True),
    ({"fit_method": "oof"}, True),
    ({"fit_method": "nlml"}, True),
    ({"fit_method": "gcv"}, True),
    ({"fit_method": "sure"}, True),
    ({"fit_method": "adam", "tree": "soft"}, False),
    ({"fit_method": "adam", "tree": "soft", "train_tau": True, "train_thresholds": True}, False),
    ({"tree": "soft", "use_spectral": True, "use_xgb": False}, True),
])
def test_valid_records_and_their_path(kwargs, general):
    assert FuseConfig(**kwargs).uses_general_path() is general


def test_other_back_ends_take_their_own_defaults(monkeypatch):
    asked = []
    monkeypatch.setattr(backends, "default_params", lambda name: asked.append(name) or {"from": name})
    cfg = FuseConfig(backend="lightgbm")
    cfg.xgb_params["max_depth"] = 1
    assert cfg.resolved_gbdt_params() == {"from": "lightgbm"} and asked == ["lightgbm"]
    assert FuseConfig(backend="catboost", gbdt_params={}).resolved_gbdt_params() == {}
    assert asked == ["lightgbm"]


def test_reassignment_is_not_validated():
    cfg = FuseConfig()
    cfg.tree = "nonsense"
    assert cfg.tree == "nonsense"


def test_package_binds_the_record():
    from quorvel.models.fusekernel import _impl

    assert _impl.FuseConfig is FuseConfig and "FuseConfig" in _impl.__all__
