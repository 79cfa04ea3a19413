"""The transformers that read one CatBoost oblivious tree: the classifier
and regressor choice, the temporary dump, and the rotor's device."""
import glob
import os
import tempfile

import numpy as np
import pytest

from quorvel.data.feature_engineering import orvik
from quorvel.data.feature_engineering.orvik import rotation


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(60, 3)).astype(np.float32)
    return X, X[:, 0] * 2 + X[:, 1]


def json_dumps():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "*.json")))


@pytest.mark.parametrize("distinct, model", [(20, "CatBoostClassifier"), (21, "CatBoostRegressor")])
@pytest.mark.parametrize("cls", [orvik.TreeShear, orvik.TreeRotor])
def test_class_choice_by_distinct_targets(cls, distinct, model, data, monkeypatch):
    import catboost
    used = []
    real = getattr(catboost, model)
    monkeypatch.setattr(catboost, model, lambda **kw: used.append(model) or real(**kw))
    X, _ = data
    y = np.arange(60) % distinct
    cls(depth=2).fit(X, y)
    assert used == [model]


def test_tree_shear_and_rotor_fits(data):
    X, y = data
    before = json_dumps()
    shear = orvik.TreeShear(depth=2).fit(X, y)
    params = shear.get_shear_params()
    assert [p["level"] for p in params] == [0, 1] and all(p["shears"] == {} for p in params)
    np.testing.assert_array_equal(shear.transform(X), X)
    rotor = orvik.TreeRotor(depth=2).fit(X, y)
    assert rotor.model_ is None and rotor.n_features_ == 3
    out = rotor.transform(X)
    assert out.dtype == np.float64
    R = rotor.get_rotation_matrix()
    np.testing.assert_allclose(R @ R.T, np.eye(3), atol=1e-10)
    np.testing.assert_allclose(out, X.astype(np.float64) @ R)
    assert isinstance(rotor.get_rotation_angle(), float) and rotor.get_rotation_angle() >= 0
    assert json_dumps() == before


def test_rotation_from_a_permutation():
    rotor = orvik.TreeRotor()
    rotor.n_features_ = 3
    rotor._extract_rotation_from_weights(np.array([[0, 1.0, 0], [0, 0, 1.0]]))
    np.testing.assert_allclose(rotor.rotation_matrix_, np.eye(3), atol=1e-12)
    assert rotor.rotation_angle_ == pytest.approx(0, abs=1e-9)
    rotor._extract_rotation_from_weights(np.array([[0.6, -0.8, 0]]))
    R = rotor.rotation_matrix_
    np.testing.assert_allclose(R @ R.T, np.eye(3), atol=1e-12)
    assert rotor.rotation_angle_ > 0


@pytest.mark.parametrize("cls", [orvik.TreeShear, orvik.TreeRotor])
def test_dump_is_removed_when_saving_fails(cls, data, monkeypatch):
    import catboost
    def broken(self, path, format=None, **kw):
        with open(path, "w") as f:
            f.write("{")
        raise OSError("disk full")
    monkeypatch.setattr(catboost.CatBoostRegressor, "save_model", broken)
    before = json_dumps()
    with pytest.raises(OSError, match="disk full"):
        cls(depth=2).fit(*data)
    assert json_dumps() == before


@pytest.mark.parametrize("has_torch, cuda, expected", [(True, True, "cuda"), (True, False, "cpu"), (False, True, "cpu")])
def test_rotor_device(has_torch, cuda, expected, monkeypatch):
    monkeypatch.setattr(rotation, "_HAS_TORCH", has_torch)
    monkeypatch.setattr(rotation.torch.cuda, "is_available", lambda: cuda)
    assert orvik.TreeRotor().device == expected
    assert orvik.TreeRotor(device="cuda").get_params()["device"] == "cuda"
