"""The data set facade: construction, components and the 32 forwarding methods."""
import inspect
import math
import sys
import types

import pytest

import quorvel
import quorvel.data.local_dataset as local
from quorvel.data.base import DataSetBase
from quorvel.data.local_dataset import LocalDataSet

REQUIRED = inspect.Parameter.empty
NAN = float("nan")

# name, component attribute, component method, parameters with defaults, queues a step
FORWARDERS = [
    ("summary", "explorer", "summary", [("dataset", "main")], False),
    ("eda_1d", "explorer", "eda_1d", [("feature", REQUIRED), ("dataset", "main"), ("plot_type", "density"),
                                      ("bins", 10), ("sample_size", None), ("random_state", 0)], False),
    ("eda_2d", "explorer", "eda_2d", [("feature_x", REQUIRED), ("feature_y", REQUIRED), ("feature_color", None),
                                      ("dataset", "main"), ("sample_size", None), ("smoother_order", None),
                                      ("random_state", 0)], False),
    ("eda_3d", "explorer", "eda_3d", [("feature_x", REQUIRED), ("feature_y", REQUIRED), ("feature_z", REQUIRED),
                                      ("feature_color", None), ("dataset", "main"), ("sample_size", 1000),
                                      ("random_state", 0)], False),
    ("eda_correlation", "explorer", "eda_correlation", [("features", None), ("dataset", "main"),
                                                        ("method", "pearson"), ("sample_size", None),
                                                        ("random_state", 0)], False),
    ("eda_pca", "explorer", "eda_pca", [("features", None), ("n_components", None), ("dataset", "main"),
                                        ("sample_size", None), ("categorical_encoding", "ordinal"),
                                        ("random_state", 0)], False),
    ("eda_umap", "explorer", "eda_umap", [("features", None), ("n_neighbors", 15), ("n_components", 2),
                                          ("metric", "euclidean"), ("dataset", "main"), ("sample_size", None),
                                          ("categorical_encoding", "ordinal"), ("random_state", 0)], False),
    ("impute_missing", "preprocessing", "impute_missing", [("features", None), ("dataset", "main"),
                                                           ("method", "mean"), ("fill_value", None),
                                                           ("missing_values", NAN), ("special_values", None),
                                                           ("add_indicators", True)], True),
    ("scale_numerical", "preprocessing", "scale_numerical", [("features", None), ("dataset", "main"),
                                                             ("method", "minmax"), ("minmax_range", (0, 1)),
                                                             ("n_quantiles", 1000)], True),
    ("bin_numerical", "preprocessing", "bin_numerical", [("features", None), ("dataset", "main"),
                                                         ("method", "uniform"), ("bins", 10)], True),
    ("encode_categorical", "preprocessing", "encode_categorical", [("features", None), ("dataset", "main"),
                                                                   ("method", "ordinal"), ("target", None)], True),
] + [
    (name, "feature_engineering", name, [("features", None), ("dataset", "main"), *rest], True)
    for name, rest in [
        ("fe_bivector", [("max_features", 300), ("selection", "variance")]),
        ("fe_wedge_bivector", [("max_features", 300), ("selection", "variance")]),
        ("fe_whitening", [("regularization", 1e-08)]),
        ("fe_shear", [("threshold", 0.0)]),
        ("fe_grade_ratio", [("max_triplets", 50), ("regularization", 1e-08)]),
        ("fe_multi_grade_shape", [("grades", None), ("n_bins", 5), ("regularization", 1e-08)]),
        ("fe_density", [("bandwidth", "median"), ("n_reference", 500), ("log_density", True)]),
        ("fe_blade_spectrum", [("n_neighbors", 10)]),
        ("fe_rf_proximity", [("n_estimators", 100), ("max_depth", 6), ("n_landmarks", 50)]),
        ("fe_spectral_proximity", [("n_estimators", 100), ("max_depth", 6), ("n_components", 10)]),
        ("fe_direct_rs", [("n_estimators", 50), ("max_depth", 4), ("regularization", 1e-08)]),
        ("fe_phase_encoder", [("n_thresholds", 5), ("include_original", False)]),
        ("fe_kinematics", [("n_timesteps", None), ("n_features_per_step", None)]),
    ]
] + [
    ("feature_select_corr", "feature_selection", "feature_select_corr", [("dataset", "train"), ("method", "pearson"),
                                                                         ("threshold", 0.2), ("random_state", 0)],
     False),
    ("feature_select_xgbpfi", "feature_selection", "feature_select_xgbpfi", [("dataset", "train"), ("n_repeats", 10),
                                                                             ("threshold", 0.1), ("random_state", 0)],
     False),
    ("feature_select_rcit", "feature_selection", "feature_select_rcit", [("dataset", "train"), ("threshold", 1e-06),
                                                                         ("n_fourier", 25), ("n_fourier2", 5),
                                                                         ("n_forwards", 2), ("random_state", 0)],
     False),
    ("detect_outlier_pca", "outlier_detection", "detect_outlier_pca", [("dataset", "main"), ("threshold", 0.99),
                                                                       ("cumulative_variance_threshold", 0.9),
                                                                       ("method", "mahalanobis"), ("sparse_pca", False),
                                                                       ("alpha", 1.0), ("random_state", 0)], False),
    ("detect_outlier_isolation_forest", "outlier_detection", "detect_outlier_isolation_forest",
     [("dataset", "main"), ("threshold", 0.99), ("n_estimators", 100)], False),
    ("detect_outlier_cblof", "outlier_detection", "detect_outlier_cblof", [("dataset", "main"), ("threshold", 0.99),
                                                                           ("method", "kmeans"), ("n_clusters", 10),
                                                                           ("cluster_threshold", 0.1),
                                                                           ("use_weights", False), ("random_state", 0)],
     False),
    ("subsample_random", "subsampling", "subsample_random", [("dataset", "main"), ("sample_size", 0.2),
                                                             ("shuffle", True), ("stratify", None),
                                                             ("random_state", 0)], False),
    ("data_drift_test", "data_testing", "run", [("dataset1", "train"), ("dataset2", "test"), ("sample_idx1", None),
                                                ("sample_idx2", None), ("name1", None), ("name2", None),
                                                ("distance_metric", "PSI"), ("psi_method", "uniform"),
                                                ("psi_bins", 10)], False),
]

# every component, by the module that builds it
BUILT = {"explorer": "quorvel.data.exploration.base", "preprocessing": "quorvel.data.preprocessing.base",
         "feature_engineering": "quorvel.data.feature_engineering.base",
         "subsampling": "quorvel.data.subsampling.base", "data_testing": "quorvel.data.data_tests.data_drift",
         "feature_selection": "quorvel.data.feature_selection.base",
         "outlier_detection": "quorvel.data.outlier_detection.base"}


class Spy:
    """Records every method call made on it and returns a marker."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("result of", name)

        return method


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


@pytest.fixture
def bare():
    """A data set object with spies in place of its components; the
    forwarding methods read nothing else."""
    ds = LocalDataSet.__new__(LocalDataSet)
    spies = {}
    for attr in ["explorer", "preprocessing", "feature_engineering", "feature_selection", "outlier_detection",
                 "subsampling", "data_testing"]:
        spies[attr] = Spy()
        setattr(ds, f"_LocalDataSet__{attr}", spies[attr])
    return ds, spies


def test_the_forwarders_are_defined_in_their_order():
    names = [n for n in LocalDataSet.__dict__ if n in {row[0] for row in FORWARDERS}]
    assert names == [row[0] for row in FORWARDERS] and len(names) == 32


# the feature-engineering queue records its arguments itself; the others are checked on spies
SPIED = [row for row in FORWARDERS if row[1] != "feature_engineering"]
QUEUED_FEATURE_STEPS = [row for row in FORWARDERS if row[1] == "feature_engineering"]


@pytest.mark.parametrize("name, attr, method, params, queues", SPIED, ids=[r[0] for r in SPIED])
def test_a_forwarder_passes_every_parameter_by_name(bare, name, attr, method, params, queues):
    ds, spies = bare
    signature = inspect.signature(getattr(LocalDataSet, name))
    got = [(p.name, p.default) for p in signature.parameters.values()][1:]
    assert [n for n, _ in got] == [n for n, _ in params]
    assert all(same(d, expected) for (_, d), (_, expected) in zip(got, params))
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in list(signature.parameters.values())[1:])

    # defaults, with the required parameters given by position
    required = [f"<{n}>" for n, d in params if d is REQUIRED]
    out = getattr(ds, name)(*required)
    ((called, args, kwargs),) = spies[attr].calls
    assert (called, args) == (method, ()) and list(kwargs) == [n for n, _ in params]
    assert all(same(kwargs[n], f"<{n}>" if d is REQUIRED else d) for n, d in params)
    assert out is None if queues else out == ("result of", method)

    # every value, passed by position, arrives under its own name
    spies[attr].calls.clear()
    values = [object() for _ in params]
    getattr(ds, name)(*values)
    assert list(spies[attr].calls[0][2].values()) == values and all(
        spies[attr].calls[0][2][n] is v for (n, _), v in zip(params, values))


def test_the_feature_steps_reach_the_real_queue_by_name(store):
    ds = LocalDataSet()
    pending = ds.get_feature_engineer().get_status()["pending_steps"]
    for name, _, _, params, _ in QUEUED_FEATURE_STEPS:
        signature = inspect.signature(getattr(LocalDataSet, name))
        assert [(p.name, p.default) for p in signature.parameters.values()][1:] == params
        assert getattr(ds, name)() is None
        assert (pending[-1]["name"], list(pending[-1]["kwargs"].items())) == (name, params)
        values = [object() for _ in params]
        getattr(ds, name)(*values)
        assert all(pending[-1]["kwargs"][n] is v for (n, _), v in zip(params, values))
        assert pending[-1]["test_obj"].dataset is ds and not pending[-1]["test_obj"].fitted_
    assert len(pending) == 26


def test_a_keyword_the_method_lacks_is_a_type_error(bare):
    ds, spies = bare
    with pytest.raises(TypeError):
        ds.eda_2d("a", "b", sample_method="random")
    with pytest.raises(TypeError):
        ds.eda_1d()
    assert spies["explorer"].calls == []


def test_documentation_comes_from_the_live_analysis_classes():
    from quorvel.data.data_tests.data_drift import DataDriftTest
    from quorvel.data.exploration.eda1d import EDA1D
    from quorvel.data.exploration.eda2d import EDA2D
    from quorvel.data.exploration.eda3d import EDA3D
    from quorvel.data.exploration.eda_correlation import EDACorrelation
    from quorvel.data.exploration.eda_pca import EDAPCA
    from quorvel.data.exploration.eda_umap import EDAUMAP
    from quorvel.data.exploration.summary import DataSummary
    from quorvel.data.feature_engineering import (bivector, kinematics, phase, rotation, row_geometry, shape,
                                                  tree_features)
    from quorvel.data.feature_selection.correlation import FeatureSelectCORR
    from quorvel.data.feature_selection.rcit import FeatureSelectRCIT
    from quorvel.data.feature_selection.xgbpfi import FeatureSelectXGBPFI
    from quorvel.data.outlier_detection.cblof import ODCBLOF
    from quorvel.data.outlier_detection.isolation_forest import ODIsolationForest
    from quorvel.data.outlier_detection.pca import ODPCA
    from quorvel.data.preprocessing.binning import NumericalBinning
    from quorvel.data.preprocessing.encoding import CategoricalEncoding
    from quorvel.data.preprocessing.imputataion import DataImputation
    from quorvel.data.preprocessing.scaling import NumericalScaling
    from quorvel.data.subsampling.random import SubsampleRandom

    live = {"bin_numerical": NumericalBinning, "encode_categorical": CategoricalEncoding,
            "impute_missing": DataImputation, "scale_numerical": NumericalScaling,
            "subsample_random": SubsampleRandom, "data_drift_test": DataDriftTest, "eda_1d": EDA1D, "eda_2d": EDA2D,
            "eda_3d": EDA3D, "eda_correlation": EDACorrelation, "summary": DataSummary, "eda_pca": EDAPCA,
            "eda_umap": EDAUMAP, "feature_select_corr": FeatureSelectCORR,
            "feature_select_xgbpfi": FeatureSelectXGBPFI, "feature_select_rcit": FeatureSelectRCIT,
            "detect_outlier_pca": ODPCA, "detect_outlier_isolation_forest": ODIsolationForest,
            "detect_outlier_cblof": ODCBLOF,
            "fe_bivector": bivector.FEBivector, "fe_wedge_bivector": bivector.FEWedgeBivector,
            "fe_whitening": rotation.FEWhitening, "fe_shear": rotation.FEShear,
            "fe_grade_ratio": shape.FEGradeRatio, "fe_multi_grade_shape": shape.FEMultiGradeShape,
            "fe_density": row_geometry.FEDensity, "fe_blade_spectrum": row_geometry.FEBladeSpectrum,
            "fe_rf_proximity": tree_features.FERFProximity,
            "fe_spectral_proximity": tree_features.FESpectralProximity,
            "fe_direct_rs": tree_features.FEDirectRS, "fe_phase_encoder": phase.FEPhaseEncoder,
            "fe_kinematics": kinematics.FEKinematics}
    for name, cls in live.items():
        assert getattr(LocalDataSet, name).__doc__ == cls.run.__doc__ and cls.run.__doc__
    assert DataDriftTest.run.__doc__.startswith("Evaluates the distributional differences between two data samples")
    assert SubsampleRandom.run.__doc__.startswith("Subsample data randomly.")
    # every source is in the build now
    assert set(live) == {row[0] for row in FORWARDERS}
    assert LocalDataSet.__doc__ is None and LocalDataSet.__init__.__doc__ is None


def test_the_package_publishes_the_class():
    assert quorvel.DataSet is LocalDataSet and LocalDataSet.__bases__ == (DataSetBase,)
    assert "DataSet" in quorvel.__all__ and not hasattr(quorvel, "LocalDataSet")


def test_construction_builds_the_components_in_the_build(store):
    ds, credit = LocalDataSet(), LocalDataSet("credit")
    assert (ds.name, ds.experiment_name, credit.name, credit.experiment_name) == (
        "dataset", "default", "credit", "default")
    assert ds.experiment_id == credit.experiment_id and ds.mlflow_tag == "quorvel_dataset"
    for attr, module in BUILT.items():
        component = getattr(ds, f"_LocalDataSet__{attr}")
        assert type(component).__module__ == module and component is not getattr(credit, f"_LocalDataSet__{attr}")
    assert ds.get_preprocessor() is ds.get_preprocessor() is ds._LocalDataSet__preprocessing
    assert ds._LocalDataSet__data_testing.dataset is ds and ds.get_preprocessor().get_status()["pending_steps"] == []
    ds.encode_categorical(features="c")
    assert len(ds.get_preprocessor().get_status()["pending_steps"]) == 1
    assert credit.get_preprocessor().get_status()["pending_steps"] == []
    assert ds.plot == ds.eda_1d and ds.plot.__func__ is LocalDataSet.eda_1d
    assert ds.get_feature_engineer() is ds._LocalDataSet__feature_engineering
    ds.fe_shear(threshold=0.5)
    assert [r["name"] for r in ds.get_feature_engineer().get_status()["pending_steps"]] == ["fe_shear"]


@pytest.mark.parametrize("call", [
    lambda ds: ds.fe_shear(),
    lambda ds: ds.engineer_features(),
    lambda ds: ds.get_feature_engineer(),
    lambda ds: ds.reset_feature_engineering(),
])
def test_a_data_set_made_while_a_component_was_absent_says_so(store, monkeypatch, call):
    module = BUILT["feature_engineering"]
    in_build = local._module_in_build
    monkeypatch.setattr(local, "_module_in_build", lambda name: name != module and in_build(name))
    ds = LocalDataSet()
    assert not hasattr(ds, "_LocalDataSet__feature_engineering")
    with pytest.raises(RuntimeError, match=f"created before {module} was available, so it has no "
                                           "FeatureEngineering; create the data set again"):
        call(ds)


def test_a_component_goes_live_when_its_module_is_in_the_build(store, monkeypatch):
    seen = []

    class DataExplorer:
        def __init__(self, dataset):
            seen.append(hasattr(dataset, "mlflow_client"))   # built before the tracking setup
            self.dataset = dataset

        def eda_1d(self, **kwargs):
            return ("eda_1d", kwargs)

    module = types.ModuleType("quorvel.data.exploration.base")
    module.DataExplorer = DataExplorer
    monkeypatch.setitem(sys.modules, module.__name__, module)
    in_build = local._module_in_build
    monkeypatch.setattr(local, "_module_in_build", lambda name: name == module.__name__ or in_build(name))
    ds = LocalDataSet()
    assert seen == [False] and ds._LocalDataSet__explorer.dataset is ds
    assert ds.plot("x", bins=3) == ds.eda_1d("x", bins=3) == (
        "eda_1d", {"feature": "x", "dataset": "main", "plot_type": "density", "bins": 3, "sample_size": None,
                   "random_state": 0})


def test_the_module_table_answers_for_embedded_modules():
    assert local._module_in_build("quorvel.data.local_dataset") and local._module_in_build("quorvel.data.base")
    assert local._module_in_build(BUILT["feature_engineering"])
    assert not local._module_in_build("quorvel.data.feature_engineering.no_such_module")
