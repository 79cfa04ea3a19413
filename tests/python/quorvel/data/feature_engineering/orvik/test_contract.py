"""Every orvik transformer as a scikit-learn estimator: bases, constructor
signature, clone, set_params, a dill round trip of a fitted object, and the
package entry that binds all 21 classes."""
import importlib
import inspect

import dill
import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone

PKG = "quorvel.data.feature_engineering.orvik"

# class, submodule, constructor parameters with defaults, needs y, fit params
CLASSES = [
    ("BivectorFeatures", "bivector", {"max_features": None, "selection": "all"}, False, {}),
    ("SymmetricBivector", "bivector", {"include_squares": True, "include_linear": False}, False, {}),
    ("SelectiveBivector", "bivector", {"pairs": None}, False, {}),
    ("WedgeBivector", "bivector", {"max_features": None, "selection": "variance", "random_state": 42}, False, {}),
    ("RotorWhitening", "rotation", {"regularization": 1e-08}, False, {}),
    ("PairwiseShear", "shear", {"threshold": 0.0}, False, {}),
    ("MultiGradeShape", "shape", {"grades": [2], "n_bins": 5, "regularization": 1e-08}, True, {}),
    ("ContextShape", "shape", {"grades": [2], "n_bins": 5, "temperature": 1.0}, True, {}),
    ("TripletShape", "shape", {"max_triplets": 50, "selection": "variance"}, False, {}),
    ("QuadrupletShape", "shape", {"max_quadruplets": 30, "selection": "variance"}, False, {}),
    ("GradeRatioShape", "shape", {"max_triplets": 50, "regularization": 1e-08, "random_state": 42}, False, {}),
    ("PhaseEncoder", "phase", {"n_thresholds": 5, "include_original": False}, False, {}),
    ("KinematicsTransformer", "kinematics",
     {"n_timesteps": None, "n_features_per_step": None, "include_velocity": True, "include_acceleration": True,
      "include_speed": True, "include_energy": True, "include_persistence": True}, False, {}),
    ("CoordinationDensity", "row_geometry",
     {"bandwidth": "median", "n_reference": 500, "log_density": True, "random_state": 42}, False, {}),
    ("BladeSpectrum", "row_geometry",
     {"n_neighbors": 10, "max_triplets": 50, "regularization": 1e-08, "random_state": 42}, False, {}),
    ("DirectRSTransformer", "tree_ops",
     {"n_estimators": 50, "max_depth": 4, "regularization": 1e-08, "random_state": 42}, True, {"n_estimators": 5}),
    ("RFProximityTransformer", "tree_ops",
     {"n_estimators": 100, "max_depth": 6, "n_landmarks": 50, "random_state": 42}, True, {"n_estimators": 5}),
    ("SpectralProximityTransformer", "tree_ops",
     {"n_estimators": 100, "max_depth": 6, "n_components": 10, "random_state": 42}, True, {"n_estimators": 5}),
    ("TreeRotor", "rotation", {"depth": 4, "n_trees": 1, "epochs": 200, "lr": 0.01, "device": None}, True, {}),
    ("ContextualShear", "shear", {"n_contexts": None, "min_samples": 10}, True, {}),
    ("TreeShear", "shear", {"depth": 4, "threshold": 0.05}, True, {}),
]
IDS = [c[0] for c in CLASSES]


def cls_of(name, module):
    return getattr(importlib.import_module(f"{PKG}.{module}"), name)


@pytest.mark.parametrize("name, module, params, needs_y, fit_params", CLASSES, ids=IDS)
def test_estimator_contract(name, module, params, needs_y, fit_params, X, y_class):
    cls = cls_of(name, module)
    assert cls.__bases__ == (BaseEstimator, TransformerMixin)
    assert cls.__module__ == f"{PKG}.{module}" and cls.__qualname__ == name
    sig = inspect.signature(cls.__init__)
    assert list(sig.parameters)[1:] == list(params)
    assert {k: sig.parameters[k].default for k in params} == params

    est = cls()
    got = est.get_params()
    expected = dict(params, device="cpu") if name == "TreeRotor" else params
    assert got == expected
    est.set_params(**fit_params)
    twin = clone(est)
    assert type(twin) is cls and twin.get_params() == est.get_params() and twin is not est

    est.fit(X, y_class) if needs_y else est.fit(X)
    out = est.transform(X)
    back = dill.loads(dill.dumps(est))
    assert type(back) is cls
    np.testing.assert_array_equal(back.transform(X), out)
    assert out.shape[0] == X.shape[0]


def test_shared_default_grades():
    shape = importlib.import_module(f"{PKG}.shape")
    a, b = shape.MultiGradeShape(), shape.MultiGradeShape()
    assert a.grades == [2] and a.grades is b.grades


def test_entry_binds_every_class_from_its_submodule():
    pkg = importlib.import_module(PKG)
    assert pkg.__version__ == "0.2.0"
    for name, module, *_ in CLASSES:
        assert getattr(pkg, name) is cls_of(name, module)


def test_one_submodule_loads_all_eight(fresh_python):
    out = fresh_python(f"""
        import sys
        import {PKG}.row_geometry
        pkg = sys.modules["{PKG}"]
        subs = sorted(m.rsplit(".", 1)[1] for m in sys.modules if m.startswith("{PKG}."))
        print(subs)
        print(sum(hasattr(pkg, n) for n in {IDS!r}))
    """)
    subs, count = out.split("\n")[:2]
    assert subs == str(sorted(["bivector", "rotation", "shear", "shape", "phase", "kinematics", "row_geometry",
                               "tree_ops"]))
    assert count == "21"


@pytest.mark.parametrize("removed, absent", [
    ("shear.TreeShear", ["TreeShear"]),
    ("rotation.TreeRotor", ["TreeRotor", "ContextualShear", "TreeShear"]),
], ids=["tree-shear", "tree-rotor"])
def test_guarded_names_stop_at_an_import_error(removed, absent, fresh_python):
    module, name = removed.split(".")
    out = fresh_python(f"""
        import sys, importlib
        import {PKG}.{module} as sub
        delattr(sub, "{name}")
        del sys.modules["{PKG}"]
        pkg = importlib.import_module("{PKG}")
        print([n for n in ("TreeRotor", "ContextualShear", "TreeShear") if not hasattr(pkg, n)])
        print(hasattr(pkg, "SpectralProximityTransformer"))
    """)
    assert out.split("\n")[:2] == [str(absent), "True"]
