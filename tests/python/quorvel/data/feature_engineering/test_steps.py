"""The thirteen feature-engineering steps: one shape over every orvik
transformer, their names, the target they need and the checks they add."""
import importlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

TRAIN = list(range(9))   # the training rows of the data set the fixtures make

PACKAGE = "quorvel.data.feature_engineering"
BS = ["bs_E1", "bs_E2", "bs_E3", "bs_lam1", "bs_lam2", "bs_lam3", "bs_alpha", "bs_kstar"]
FOREST = {"n_estimators": 4, "max_depth": 2}

# module, class, run arguments, key, output names (the fit sees the 9 training rows)
KINDS = [
    ("bivector", "FEBivector", {}, "data_fe_bivector", ["bv_a*b", "bv_a*c", "bv_b*c"]),
    ("bivector", "FEWedgeBivector", {"features": ["a", "b"]}, "data_fe_wedge_bivector", ["wbv_wedge_f0^f1"]),
    ("rotation", "FEWhitening", {"features": ("c", "a")}, "data_fe_whitening", ["wh_c", "wh_a"]),
    ("rotation", "FEShear", {"features": ["b", "a"]}, "data_fe_shear", ["sh_b", "sh_a"]),
    ("rotation", "FEWhitening", {"features": "b"}, "data_fe_whitening", ["wh_b"]),
    ("shape", "FEGradeRatio", {}, "data_fe_grade_ratio", ["grade_ratio"]),
    ("shape", "FEMultiGradeShape", {}, "data_fe_multi_grade_shape", ["mahal_ctx0.0", "mahal_ctx1.0"]),
    ("shape", "FEMultiGradeShape", {"grades": [2, 4]}, "data_fe_multi_grade_shape",
     ["mahal_ctx0.0", "kurt_ctx0.0", "mahal_ctx1.0", "kurt_ctx1.0"]),
    ("row_geometry", "FEDensity", {}, "data_fe_density", ["coord_density"]),
    ("row_geometry", "FEBladeSpectrum", {"n_neighbors": 3}, "data_fe_blade_spectrum", BS),
    ("tree_features", "FERFProximity", FOREST, "data_fe_rf_proximity", [f"rfp_{i}" for i in range(9)]),
    ("tree_features", "FESpectralProximity", FOREST, "data_fe_spectral_proximity", [f"spe_{i}" for i in range(8)]),
    ("tree_features", "FEDirectRS", {**FOREST, "features": ["a", "b"]}, "data_fe_direct_rs", ["drs_0", "drs_1"]),
    ("phase", "FEPhaseEncoder", {"features": "a", "n_thresholds": 2}, "data_fe_phase_encoder",
     ["ph_f0_q0", "ph_f0_q1"]),
    ("phase", "FEPhaseEncoder", {"features": ["b", "a"], "n_thresholds": 1, "include_original": True},
     "data_fe_phase_encoder", ["ph_b", "ph_a", "ph_f0_q0", "ph_f1_q0"]),
    ("kinematics", "FEKinematics", {}, "data_fe_kinematics",
     ["kin_vel_0", "kin_acc_0", "kin_mean_speed", "kin_energy", "kin_persistence"]),
    ("kinematics", "FEKinematics", {"features": ["a", "b", "c", "a"], "n_timesteps": 2}, "data_fe_kinematics",
     ["kin_vel_0", "kin_vel_1", "kin_acc_0", "kin_acc_1", "kin_mean_speed", "kin_energy", "kin_persistence"]),
]


def step_class(module, cls):
    return getattr(importlib.import_module(f"{PACKAGE}.{module}"), cls)


@pytest.mark.parametrize("module, cls, kwargs, key, names", KINDS, ids=[f"{r[1]}-{i}" for i, r in enumerate(KINDS)])
def test_every_kind_fits_names_and_transforms(core, module, cls, kwargs, key, names, frame):
    step = step_class(module, cls)(dataset=core)
    assert (step.dataset, step.key, step.fitted_) == (core, key, False)
    result = step.run(**kwargs)
    assert (result.key, result.data) == (key, "fe") and result.inputs["features"] == kwargs.get("features")
    assert result.value == {"n_features_out": len(names), "feature_names_out": names}
    assert result.value["feature_names_out"] is step.feature_names_out_ and step.fitted_
    assert step.all_feature_names_in_ == list(frame.columns) and step.all_feature_names_in_ is not core.all_feature_names
    rows = frame.iloc[2:9].set_axis(range(40, 47))
    out = step.transform(rows)
    assert list(out.columns) == names and list(out.index) == list(range(7))
    assert np.isfinite(out.to_numpy(np.float64)).all()
    assert out.equals(step.transform(rows.to_numpy()))    # a plain table in all_feature_names_in_ order


def test_run_records_its_inputs_as_passed(core, frame):
    step = step_class("bivector", "FEBivector")(dataset=core)
    assert list(step.run(features="a", selection="all").inputs.items()) == [
        ("features", "a"), ("dataset", "main"), ("max_features", 300), ("selection", "all")]
    assert step.feature_names_in_ == ["a"] and step.feature_names_out_ == []
    assert step.transform(frame).shape == (12, 0)


@pytest.mark.parametrize("module, cls", [("shape", "FEMultiGradeShape"), ("tree_features", "FERFProximity"),
                                         ("tree_features", "FESpectralProximity"), ("tree_features", "FEDirectRS")])
def test_the_supervised_kinds_need_a_target(make_core, module, cls):
    step = step_class(module, cls)(dataset=make_core(target=None))
    with pytest.raises(ValueError, match="Invalid feature name"):
        step.run(features=["a", "b"])
    assert not step.fitted_ and not hasattr(step, "orvik_transformer_")


def test_the_forest_steps_fit_on_the_training_rows_and_target(core):
    step = step_class("tree_features", "FEDirectRS")(dataset=core)
    step.run(features=["a", "b"], **FOREST)
    forest = step.orvik_transformer_.rf_
    assert forest.n_features_in_ == 2 and type(forest).__name__ == "RandomForestClassifier"
    assert sorted(forest.classes_.tolist()) == [0.0, 1.0]
    assert step.orvik_transformer_.n_features_in_ == 2


def test_a_failed_run_keeps_every_fitted_attribute(core):
    step = step_class("rotation", "FEWhitening")(dataset=core)
    step.run(features=["a", "b"])
    before = {k: getattr(step, k) for k in ["all_feature_names_in_", "feature_names_in_", "orvik_transformer_",
                                             "feature_names_out_", "fitted_"]}
    with pytest.raises(ValueError, match=r"features names 'z'.*choose features among them"):
        step.run(features=["a", "z"])
    with pytest.raises(ValueError, match="x not found."):
        step.run(dataset="x")
    assert all(getattr(step, k) is v for k, v in before.items())


@pytest.mark.parametrize("kwargs, message", [
    ({"n_timesteps": 2}, "read the 3 features as 2 steps of 1 values"),
    ({"n_timesteps": 2, "n_features_per_step": 2}, "read the 3 features as 2 steps of 2 values"),
    ({"n_features_per_step": 2}, "read the 3 features as 1 steps of 2 values"),
])
def test_kinematics_refuses_a_layout_that_does_not_cover_the_features(core, kwargs, message):
    step = step_class("kinematics", "FEKinematics")(dataset=core)
    with pytest.raises(ValueError, match=message + ".*whose product is 3"):
        step.run(features=["a", "b", "c"], **kwargs)
    assert not step.fitted_
    with pytest.raises(ZeroDivisionError):
        step.run(features=["a", "b", "c"], n_timesteps=0)


def test_kinematics_reads_the_features_step_major(core, frame):
    step = step_class("kinematics", "FEKinematics")(dataset=core)
    step.run(features=["a", "b", "c", "w"], n_timesteps=2, n_features_per_step=2)
    out = step.transform(frame)
    np.testing.assert_allclose(out["kin_vel_0"], (frame["c"] - frame["a"]).astype(np.float32), rtol=1e-5)
    np.testing.assert_allclose(out["kin_vel_1"], (frame["w"] - frame["b"]).astype(np.float32), rtol=1e-5)


def test_multi_grade_shape_refuses_a_target_without_context(make_core, frame):
    ds = make_core(frame=frame.assign(t=0.5))
    step = step_class("shape", "FEMultiGradeShape")(dataset=ds)
    with pytest.raises(ValueError, match="gives no context"):
        step.run()
    assert not step.fitted_


def test_multi_grade_shape_fills_a_one_row_class(make_core, frame):
    ds = make_core(frame=frame.assign(t=[0.0] * 8 + [1.0] + [0.0] * 3))   # class 1 has one training row
    step = step_class("shape", "FEMultiGradeShape")(dataset=ds)
    step.run(features=["a", "b"])
    assert step.feature_names_out_ == ["mahal_ctx0.0", "mahal_ctx1.0"]
    assert (step.transform(frame)["mahal_ctx1.0"] == 1000000.0).all()


def test_documentation_and_lazy_transformer_imports():
    script = (
        "import sys, quorvel\n"
        f"mods = [__import__('{PACKAGE}.' + m, fromlist=['x']) for m in "
        "['bivector', 'kinematics', 'phase', 'rotation', 'row_geometry', 'shape', 'tree_features']]\n"
        "assert not [m for m in sys.modules if '.orvik' in m], [m for m in sys.modules if '.orvik' in m]\n"
        "assert quorvel.DataSet.fe_density.__doc__ == mods[4].FEDensity.run.__doc__\n"
        "print('ok')\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
    docs = {
        "FEDensity": "Generates RBF kernel density feature per sample.",
        "FEBladeSpectrum": "Generates local blade energy spectrum features from k-NN neighborhood.",
        "FEGradeRatio": "Generates grade-ratio shape feature measuring 3-way vs 2-way interaction complexity.",
        "FEMultiGradeShape": "Generates multi-grade shape features (context distances using grades 2-4).",
        "FERFProximity": "Generates RF leaf co-occurrence proximity features via Nystrom approximation.",
        "FESpectralProximity": "Generates spectral embedding features from RF proximity kernel.",
        "FEDirectRS": "Generates DirectRS stretch features from random forest leaf geometry.",
        "FEWhitening": "Applies rotor whitening (GA Mahalanobis transformation).",
        "FEShear": "Applies pairwise shear (decorrelation via residualization).",
    }
    for module, cls, *_ in KINDS:
        if cls in docs:
            assert step_class(module, cls).run.__doc__.startswith(docs[cls])
