"""The test suite: bindings, runners, the 51 forwarding methods, and the
registration, listing and display of results."""
import importlib
import inspect
import json
import re
import sys
import types

import pandas as pd
import pytest

import quorvel
import quorvel.testsuite.local_testsuite as local
from quorvel.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from quorvel.testsuite.local_testsuite import LocalTestSuite

REQUIRED = inspect.Parameter.empty
RESIDUAL_CLUSTER = [("dataset", "test"), ("response_type", "abs_residual"), ("metric", None), ("n_clusters", 10),
                    ("cluster_method", "ltc"), ("kmedoids_method", "pam"), ("sample_size", 2000),
                    ("n_estimators", 100), ("max_depth", 5), ("random_state", 0), ("n_repeats", 10),
                    ("perturb_features", None), ("perturb_method", "normal"), ("noise_level", 0.1), ("alpha", 0.1)]

# method, runner, parameters with defaults (in positional order), converted parameters, documentation source
FORWARDERS = [
    ("explain_pfi", "explainer", [("dataset", "test"), ("sample_size", 5000), ("n_repeats", 10),
                                  ("random_state", 0)], set(), ("explain.pfi", "PFIExplainer", "run")),
    ("explain_hstatistic", "explainer", [("features", None), ("dataset", "test"), ("sample_size", 5000),
                                         ("percentiles", (0, 1)), ("grid_resolution", 10),
                                         ("response_method", "auto"), ("random_state", 0)], {"features"},
     ("explain.hstatistic", "HStatistics", "run")),
    ("explain_pdp", "explainer", [("features", None), ("dataset", "test"), ("sample_size", 5000),
                                  ("percentiles", (0, 1)), ("grid_resolution", 20), ("response_method", "auto"),
                                  ("random_state", 0)], set(), ("explain.pdp", "PDPExplainer", "run")),
    ("explain_ale", "explainer", [("features", None), ("dataset", "test"), ("sample_size", 5000),
                                  ("grid_resolution", 20), ("response_method", "auto"), ("random_state", 0)], set(),
     ("explain.ale", "ALEExplainer", "run")),
    ("explain_lime", "explainer", [("dataset", "test"), ("sample_index", 0), ("centered", True),
                                   ("random_state", 0)], set(), ("explain.lime", "LIMEExplainer", "run")),
    ("explain_shap", "explainer", [("dataset", "test"), ("sample_index", 0), ("baseline_dataset", "train"),
                                   ("baseline_sample_index", None), ("baseline_sample_size", 500),
                                   ("random_state", 0)], set(), ("explain.shap", "SHAPExplainer", "run")),
    ("diagnose_accuracy_table", "diagnoser", [("train_dataset", "train"), ("test_dataset", "test"),
                                              ("metric", None)], set(), ("diagnose.accuracy", "AccuracyTable", "run")),
    ("diagnose_residual_analysis", "diagnoser", [("features", None), ("use_prediction", False), ("dataset", "test"),
                                                 ("sample_size", 2000), ("random_state", 0)], set(),
     ("diagnose.residual", "ResidualAnalysis", "run")),
    ("diagnose_residual_interpret", "diagnoser", [("dataset", "test"), ("n_estimators", 100), ("max_depth", 2)],
     set(), ("diagnose.residual_interpret", "ResidualInterpret", "run")),
    ("diagnose_residual_cluster", "diagnoser", RESIDUAL_CLUSTER, {"perturb_features"},
     ("diagnose.residual_cluster", "ResidualClusterTest", "run")),
    ("diagnose_weakness_region", "diagnoser", [
        ("train_dataset", "train"), ("test_dataset", "test"), ("metric", None), ("geometry_method", "arf"),
        ("bins", 10), ("weak_fraction", 0.2), ("top_n_features", 10), ("min_count", 20),
        ("geometry_n_estimators", 120), ("geometry_max_depth", 12), ("geometry_min_samples_leaf", 20),
        ("geometry_num_trees", 30), ("geometry_max_iters", 10), ("mi_n_estimators", 200), ("mi_max_depth", 0),
        ("mi_min_samples_leaf", 10), ("mi_n_splits", 5), ("random_state", 0)], set(),
     ("diagnose.weakness_region", "WeaknessRegion", "run")),
    ("diagnose_slicing_accuracy", "diagnoser", [("features", None), ("dataset", "test"), ("metric", None),
                                                ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                                ("threshold", None)], {"features", "bins"},
     ("diagnose.slicing_accuracy", "SlicingAccuracy", "run")),
    ("diagnose_slicing_overfit", "diagnoser", [("features", None), ("train_dataset", "train"),
                                               ("test_dataset", "test"), ("metric", None), ("method", "uniform"),
                                               ("bins", 10), ("n_estimators", 1000), ("threshold", None)],
     {"features", "bins"}, ("diagnose.slicing_overfit", "SlicingOverfit", "run")),
    ("diagnose_slicing_reliability", "diagnoser", [("features", None), ("train_dataset", "test"),
                                                   ("test_dataset", "test"), ("test_size", 0.5),
                                                   ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                                   ("threshold", None), ("metric", "width"), ("alpha", 0.1),
                                                   ("max_depth", 5), ("random_state", 0)], {"features", "bins"},
     ("diagnose.slicing_reliability", "SlicingReliability", "run")),
    ("diagnose_slicing_robustness", "diagnoser", [("features", None), ("dataset", "test"), ("method", "uniform"),
                                                  ("bins", 10), ("metric", None), ("n_estimators", 1000),
                                                  ("threshold", None), ("n_repeats", 10),
                                                  ("perturb_features", None), ("perturb_method", "normal"),
                                                  ("noise_levels", 0.1), ("random_state", 0)],
     {"features", "bins", "perturb_features", "noise_levels"},
     ("diagnose.slicing_robustness", "SlicingRobustness", "run")),
    ("diagnose_slicing_fairness", "diagnoser", [("group_config", REQUIRED), ("features", None),
                                                ("favorable_label", 1), ("dataset", "test"), ("metric", None),
                                                ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                                ("threshold", None)], {"group_config", "features", "bins"},
     ("diagnose.slicing_fairness", "SlicingFairness", "run")),
    ("diagnose_robustness", "diagnoser", [("dataset", "test"), ("threshold", 0.1), ("metric", None),
                                          ("n_repeats", 10), ("perturb_features", None),
                                          ("perturb_method", "normal"), ("noise_levels", 0.1), ("random_state", 0)],
     {"perturb_features", "noise_levels"}, ("diagnose.robustness", "RobustnessTest", "run")),
    ("diagnose_reliability", "diagnoser", [("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5),
                                           ("alpha", 0.1), ("max_depth", 5), ("width_threshold", 0.1),
                                           ("random_state", 0)], set(),
     ("diagnose.reliability", "ReliabilityTest", "run")),
    ("diagnose_resilience", "diagnoser", [("dataset", "test"), ("method", "worst-sample"), ("metric", None),
                                          ("alphas", None), ("n_clusters", 10), ("random_state", 0)], set(),
     ("diagnose.resilience", "ResilienceTest", "run")),
    ("diagnose_fairness", "diagnoser", [("group_config", REQUIRED), ("favorable_label", 1), ("dataset", "test"),
                                        ("metric", None), ("threshold", None)], {"group_config"},
     ("diagnose.fairness", "FairnessTest", "run")),
    ("diagnose_mitigate_unfair_thresholding", "diagnoser", [("group_config", REQUIRED), ("favorable_label", 1),
                                                            ("dataset", "test"), ("metric", None),
                                                            ("performance_metric", None), ("proba_cutoff", None)],
     {"group_config", "proba_cutoff"}, ("diagnose.mitigate_unfair_thresholding", "MitigateUnFairThresholding", "run")),
    ("diagnose_mitigate_unfair_binning", "diagnoser", [("group_config", REQUIRED), ("favorable_label", 1),
                                                       ("dataset", "test"), ("metric", None),
                                                       ("performance_metric", None), ("binning_features", None),
                                                       ("binning_method", "uniform"), ("bins", 10)],
     {"group_config", "bins"}, ("diagnose.mitigate_unfair_binning", "MitigateUnFairBinning", "run")),
    ("compare_accuracy_table", "comparer", [("train_dataset", "train"), ("test_dataset", "test"), ("metric", None)],
     {"metric"}, ("compare.accuracy", "CompareAccuracyTable", "run")),
    ("compare_slicing_accuracy", "comparer", [("features", REQUIRED), ("dataset", "test"), ("metric", None),
                                              ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                              ("threshold", None)], {"bins"},
     ("compare.slicing_accuracy", "CompareSlicingAccuracy", "run")),
    ("compare_slicing_overfit", "comparer", [("features", REQUIRED), ("train_dataset", "train"),
                                             ("test_dataset", "test"), ("metric", None), ("method", "uniform"),
                                             ("bins", 10), ("n_estimators", 1000), ("threshold", None)], {"bins"},
     ("compare.slicing_overfit", "CompareSlicingOverfit", "run")),
    ("compare_slicing_reliability", "comparer", [("features", REQUIRED), ("train_dataset", "test"),
                                                 ("test_dataset", "test"), ("test_size", 0.5), ("method", "uniform"),
                                                 ("bins", 10), ("n_estimators", 1000), ("threshold", None),
                                                 ("metric", "width"), ("alpha", 0.1), ("max_depth", 5),
                                                 ("random_state", 0)], {"bins"},
     ("compare.slicing_reliability", "CompareSlicingReliability", "run")),
    ("compare_slicing_robustness", "comparer", [("features", REQUIRED), ("dataset", "test"), ("metric", None),
                                                ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                                ("threshold", None), ("n_repeats", 10), ("perturb_features", None),
                                                ("perturb_method", "normal"), ("noise_levels", 0.1),
                                                ("random_state", 0)], {"bins", "perturb_features", "noise_levels"},
     ("compare.slicing_robustness", "CompareSlicingRobustness", "run")),
    ("compare_slicing_fairness", "comparer", [("group_config", REQUIRED), ("features", REQUIRED),
                                              ("favorable_label", 1), ("dataset", "test"), ("metric", None),
                                              ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                              ("threshold", None)], {"group_config", "bins"},
     ("compare.slicing_fairness", "CompareSlicingFairness", "run")),
    ("compare_robustness", "comparer", [("dataset", "test"), ("metric", None), ("n_repeats", 10),
                                        ("perturb_features", None), ("perturb_method", "normal"),
                                        ("noise_levels", 0.1), ("random_state", 0)],
     {"perturb_features", "noise_levels"}, ("compare.robustness", "CompareRobustness", "run")),
    ("compare_reliability", "comparer", [("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5),
                                         ("alpha", 0.1), ("max_depth", 5), ("random_state", 0)], set(),
     ("compare.reliability", "CompareReliability", "run")),
    ("compare_resilience", "comparer", [("dataset", "test"), ("method", "worst-sample"), ("metric", None),
                                        ("alphas", None), ("n_clusters", 10), ("random_state", 0)], set(),
     ("compare.resilience", "CompareResilience", "run")),
    ("compare_residual_cluster", "comparer", RESIDUAL_CLUSTER, {"perturb_features"},
     ("compare.residual_cluster", "CompareResidualCluster", "run")),
    ("compare_fairness", "comparer", [("group_config", REQUIRED), ("favorable_label", 1), ("dataset", "test"),
                                      ("metric", None), ("threshold", None)], {"group_config"},
     ("compare.fairness", "CompareFairness", "run")),
    ("get_main_effects", "interpreter", [], set(), ("interpret.fanova.base", "InterpretFANOVA", "get_main_effects")),
    ("get_interactions", "interpreter", [], set(), ("interpret.fanova.base", "InterpretFANOVA", "get_interactions")),
    ("interpret_effects", "interpreter", [("features", None), ("dataset", "test"), ("grid_size", 200)],
     {"features"}, ("interpret.fanova.base", "InterpretFANOVA", "run_effects")),
    ("interpret_ei", "interpreter", [("dataset", "test")], set(), ("interpret.fanova.base", "InterpretFANOVA",
                                                                   "run_ei")),
    ("interpret_local_ei", "interpreter", [("dataset", "test"), ("sample_index", 0)], set(),
     ("interpret.fanova.base", "InterpretFANOVA", "run_local_ei")),
    ("interpret_coef", "interpreter", [("features", None)], {"features"},
     ("interpret.linear_model.base", "InterpretLinearModel", "run_coef")),
    ("interpret_fi", "interpreter", [("dataset", "test")], set(),
     ("interpret.fanova.global_fi", "GlobalFeatureImportance", "run_fi")),
    ("interpret_local_fi", "interpreter", [("dataset", "test"), ("sample_index", 0), ("centered", True)], set(),
     ("interpret.fanova.local_fi", "LocalFeatureImportance", "run_local_fi")),
    ("interpret_local_linear_fi", "interpreter", [("dataset", "test"), ("sample_index", 0), ("centered", True)],
     set(), ("interpret.fanova.local_linear_fi", "LocalLinearFeatureImportance", "run_local_linear_fi")),
    ("interpret_llm_summary", "interpreter", [("dataset", "test")], set(),
     ("interpret.tessaly.base", "InterpretReLUDNN", "run_llm_summary")),
    ("interpret_llm_pc", "interpreter", [("dataset", "test")], set(),
     ("interpret.tessaly.base", "InterpretReLUDNN", "run_llm_pc")),
    ("interpret_llm_profile", "interpreter", [("feature", None), ("dataset", "test")], set(),
     ("interpret.tessaly.base", "InterpretReLUDNN", "run_llm_profile")),
    ("interpret_llm_violin", "interpreter", [("dataset", "test")], set(),
     ("interpret.tessaly.base", "InterpretReLUDNN", "run_llm_violin")),
    ("interpret_global_tree", "interpreter", [], set(),
     ("interpret.decision_tree", "InterpretDecisionTree", "run_global_tree")),
    ("interpret_local_tree", "interpreter", [("dataset", "test"), ("sample_index", 0)], set(),
     ("interpret.decision_tree", "InterpretDecisionTree", "run_local_tree")),
    ("interpret_local_moe_weights", "interpreter", [("dataset", "test"), ("sample_index", 0)], set(),
     ("interpret.moe", "InterpretMoeFANOVA", "run_local_moe_weights")),
    ("interpret_effects_moe_average", "interpreter", [("features", REQUIRED), ("dataset", "test"),
                                                      ("grid_size", 100), ("sample_size", 5000),
                                                      ("random_state", 0)], set(),
     ("interpret.moe", "InterpretMoeFANOVA", "run_effects_moe_average")),
    ("interpret_moe_cluster_analysis", "interpreter", [("dataset", "test"), ("metric", None)], set(),
     ("interpret.moe", "InterpretMoeFANOVA", "run_cluster_analysis")),
]
IDS = [row[0] for row in FORWARDERS]

# Declared types of the parameters, and the methods that declare another (none: no annotation).
TYPES = {
    "dataset": "str", "train_dataset": "str", "test_dataset": "str", "baseline_dataset": "str",
    "features": "Union[str, Tuple]", "feature": "str", "metric": "str", "method": "str", "response_method": "str",
    "response_type": "str", "cluster_method": "str", "kmedoids_method": "str", "perturb_method": "str",
    "performance_metric": "str", "binning_method": "str", "test_size": "float", "alpha": "float",
    "width_threshold": "float", "threshold": "Union[float, int]", "noise_level": "Union[float, int]",
    "noise_levels": "Union[float, int]", "bins": "Union[int, Dict]", "perturb_features": "Union[str, Tuple]",
    "binning_features": "Union[str, Tuple]", "proba_cutoff": "Union[int, Tuple]", "percentiles": "Tuple",
    "alphas": "Tuple", "centered": "bool", "use_prediction": "bool", "group_config": None,
    **{n: "int" for n in ["sample_size", "n_repeats", "random_state", "grid_resolution", "grid_size", "sample_index",
                          "baseline_sample_index", "baseline_sample_size", "n_estimators", "max_depth",
                          "n_clusters", "favorable_label"]},
}
OTHER_TYPES = {
    ("explain_hstatistic", "features"): "Union[Tuple, List]",
    **{(m, "features"): "Union[str, Tuple[str]]" for m in ["explain_pdp", "explain_ale", "interpret_coef"]},
    **{(m, "features"): "str" for m in ["diagnose_residual_analysis", "compare_slicing_accuracy",
                                        "compare_slicing_overfit", "compare_slicing_reliability",
                                        "compare_slicing_robustness", "compare_slicing_fairness"]},
    ("diagnose_accuracy_table", "metric"): "Union[str, Tuple]", ("compare_accuracy_table", "metric"): "Union[str, Tuple]",
    ("diagnose_robustness", "threshold"): "float",
    ("diagnose_robustness", "noise_levels"): "Union[float, int, Tuple]",
    ("compare_robustness", "noise_levels"): "Union[float, int, Tuple]",
}
UNTYPED = {"diagnose_weakness_region"}

RUNNERS = {"explainer": "quorvel.testsuite.explain.base", "diagnoser": "quorvel.testsuite.diagnose.base",
           "interpreter": "quorvel.testsuite.interpret.base", "comparer": "quorvel.testsuite.compare.base"}
CLASSES = {"explainer": "Explainer", "diagnoser": "Diagnoser", "interpreter": "Interpreter", "comparer": "Comparer"}
EMPTY_DATASET = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
                 "load_dataset.")
EMPTY_MODEL = "Model cannot be empty. Set the model using set_model or load registered model using load_model."
NO_COMPARISON = ("Please enable model comparison by building the test suite with a data set and a list of models: "
                 "TestSuite(dataset, models=[model1, model2]).")


class Runner:
    """A recording runner: each operation records its arguments and returns a
    marker holding them."""

    def __init__(self, dataset=None, model=None):
        self.args, self.calls = (dataset, model), []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("result of", name, self)

        return operation


def is_hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


def bare(dataset="data", model="model", models=("m1", "m2")):
    """A suite with its fields and recording runners set by hand; the
    forwarders read nothing else."""
    suite = LocalTestSuite.__new__(LocalTestSuite)
    suite._LocalTestSuite__dataset = dataset
    suite._LocalTestSuite__model = model
    suite._LocalTestSuite__models = None if models is None else list(models)
    for runner in RUNNERS:
        setattr(suite, f"_LocalTestSuite__{runner}", Runner())
    return suite


def spy(suite, runner):
    return getattr(suite, f"_LocalTestSuite__{runner}")


# ---- the method table ----

def test_the_class_layout():
    names = [n for n in LocalTestSuite.__dict__ if not n.startswith("__")]
    forwarders = [n for n in names if n in set(IDS)]
    assert forwarders == IDS and len(forwarders) == 51
    expected = ["_setup", "_validate", "get_dataset", "set_dataset", "get_model", "set_model", *IDS[:22],
                "_LocalTestSuite__check_compare", *IDS[22:], "_init_mlflow", "list", "_register_test", "register",
                "delete_registed_test", "load_registered_test", "list_registered_tests", "display_test_results",
                "export_report"]
    assert names == expected and len(names) + 1 == 68  # and the constructor
    assert isinstance(LocalTestSuite.__dict__["list"], classmethod)
    assert list(inspect.signature(LocalTestSuite).parameters) == ["dataset", "model", "models", "name"]
    assert inspect.signature(LocalTestSuite).parameters["name"].default == "testsuite"
    assert quorvel.TestSuite is LocalTestSuite and "TestSuite" in quorvel.__all__
    assert not hasattr(quorvel, "LocalTestSuite")


@pytest.mark.parametrize("name, runner, params, converted, source", FORWARDERS, ids=IDS)
def test_forwarder_signatures(name, runner, params, converted, source):
    parameters = list(inspect.signature(getattr(LocalTestSuite, name)).parameters.values())
    assert parameters[0].name == "self"
    named = [p for p in parameters[1:] if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    assert [(p.name, p.default) for p in named] == params
    assert all(type(p.default) is type(d) for p, (_, d) in zip(named, params))  # 0.1 stays a float, 10 an int
    extra = [p for p in parameters[1:] if p.kind is not inspect.Parameter.POSITIONAL_OR_KEYWORD]
    assert [(p.name, p.kind) for p in extra] == ([("kwargs", inspect.Parameter.VAR_KEYWORD)]
                                                  if name == "diagnose_residual_interpret" else [])
    for p in named:
        declared = None if name in UNTYPED else OTHER_TYPES.get((name, p.name), TYPES[p.name])
        assert p.annotation == (REQUIRED if declared is None else declared), p.name


# ---- forwarding ----

@pytest.mark.parametrize("name, runner, params, converted, source", FORWARDERS, ids=IDS)
def test_a_forwarder_passes_every_parameter_by_name(name, runner, params, converted, source):
    suite = bare()
    required = [f"<{n}>" for n, d in params if d is REQUIRED]
    out = getattr(suite, name)(*required)
    ((called, args, kwargs),) = spy(suite, runner).calls
    assert (called, args) == (name, ()) and out == ("result of", name, spy(suite, runner))
    assert list(kwargs) == [n for n, _ in params]
    assert kwargs == {n: f"<{n}>" if d is REQUIRED else d for n, d in params}
    assert all(not spy(suite, other).calls for other in RUNNERS if other != runner)


@pytest.mark.parametrize("name, runner, params, converted, source", FORWARDERS, ids=IDS)
def test_converted_arguments_are_hashable_and_equal_the_others_pass_unchanged(name, runner, params, converted,
                                                                              source):
    suite = bare()
    given = {n: (["x", {"k": [1, 2]}] if i % 2 else {"b": [1.0, 2.0], "a": {"z": 1}}) for i, (n, _) in
             enumerate(params)}
    getattr(suite, name)(**given)
    kwargs = spy(suite, runner).calls[0][2]
    for n, value in given.items():
        if n in converted:
            assert kwargs[n] == value and kwargs[n] is not value and is_hashable(kwargs[n]), n
        else:
            assert kwargs[n] is value, n
    if converted:
        # equal contents give equal keys: a second call with fresh, reordered mappings
        again = {n: (dict(reversed(list(v.items()))) if isinstance(v, dict) else list(v)) for n, v in given.items()}
        getattr(suite, name)(**again)
        second = spy(suite, runner).calls[1][2]
        assert all(hash(second[n]) == hash(kwargs[n]) for n in converted)


def test_residual_interpretation_spreads_its_extra_keywords():
    suite = bare()
    suite.diagnose_residual_interpret("train", learning_rate=0.05, reg_alpha=[0.1, 0.2])
    kwargs = spy(suite, "diagnoser").calls[0][2]
    assert list(kwargs) == ["dataset", "n_estimators", "max_depth", "learning_rate", "reg_alpha"]
    assert kwargs["dataset"] == "train" and kwargs["learning_rate"] == 0.05
    assert kwargs["reg_alpha"] == [0.1, 0.2] and is_hashable(kwargs["reg_alpha"])
    suite.diagnose_residual_interpret()
    assert spy(suite, "diagnoser").calls[1][2] == {"dataset": "test", "n_estimators": 100, "max_depth": 2}


@pytest.mark.parametrize("call, bound", [
    (lambda s: s.diagnose_slicing_robustness("X1", "test", "quantile"), ("diagnoser", "method", "quantile")),
    (lambda s: s.compare_slicing_robustness("X1", "test", "MSE"), ("comparer", "metric", "MSE")),
    (lambda s: s.diagnose_robustness("test", 0.2), ("diagnoser", "threshold", 0.2)),
    (lambda s: s.interpret_ei("train"), ("interpreter", "dataset", "train")),
])
def test_positional_order(call, bound):
    suite = bare()
    call(suite)
    runner, parameter, value = bound
    assert spy(suite, runner).calls[0][2][parameter] == value


def test_argument_errors_come_before_the_guard():
    suite = bare(dataset=None)
    for call in [lambda: suite.diagnose_fairness(), lambda: suite.compare_slicing_accuracy(),
                 lambda: suite.explain_pfi(sample_method="random"), lambda: suite.interpret_ei("test", 0),
                 lambda: suite.interpret_effects_moe_average(), lambda: suite.get_main_effects(1)]:
        with pytest.raises(TypeError):
            call()
    assert not any(spy(suite, r).calls for r in RUNNERS)


def test_equal_arguments_are_answered_from_the_runners_cache():
    from quorvel.utils.helper import qv_lru_cache

    class CachingRunner:
        """Runs each operation once per distinct set of arguments, as the runners do."""

        def __init__(self):
            self.runs = []

        def run(self, name, kwargs):
            self.runs.append((name, kwargs))
            return len(self.runs)

        @qv_lru_cache(maxsize=None)
        def diagnose_slicing_accuracy(self, **kwargs):
            return self.run("diagnose_slicing_accuracy", kwargs)

        @qv_lru_cache(maxsize=None)
        def diagnose_slicing_fairness(self, **kwargs):
            return self.run("diagnose_slicing_fairness", kwargs)

        @qv_lru_cache(maxsize=None)
        def explain_hstatistic(self, **kwargs):
            return self.run("explain_hstatistic", kwargs)

    suite = bare()
    suite._LocalTestSuite__diagnoser = diagnoser = CachingRunner()
    suite._LocalTestSuite__explainer = explainer = CachingRunner()
    calls = [
        lambda: suite.diagnose_slicing_accuracy(["x1"], bins={"x1": [0.0, 1.0, 2.0], "x2": [3.0, 4.0]}),
        lambda: suite.diagnose_slicing_fairness({"g": {"by": "x3", "unprivileged": [1]}}, ["x1"],
                                                bins={"x2": [3.0, 4.0], "x1": [0.0, 1.0, 2.0]}),
        lambda: suite.explain_hstatistic(features=["x1", "x2"]),
    ]
    first = [call() for call in calls]
    again = [call() for call in calls]  # equal lists and mappings in new objects
    assert again == first and len(diagnoser.runs) == 2 and len(explainer.runs) == 1
    assert suite.diagnose_slicing_accuracy(["x1"], bins={"x1": [0.0, 1.0]}) == 3  # other bins run again


def test_forwarders_read_the_runner_when_called():
    suite = bare()
    later = Runner()
    suite._LocalTestSuite__explainer = later
    suite.explain_lime(sample_index=3)
    assert later.calls[0][2]["sample_index"] == 3


# ---- guards across the binding states ----

FAMILIES = {"explain": lambda s: s.explain_pfi(), "diagnose": lambda s: s.diagnose_fairness({"g": 1}),
            "interpret": lambda s: s.interpret_global_tree(), "effects": lambda s: s.get_main_effects(),
            "compare": lambda s: s.compare_fairness({"g": 1})}


@pytest.mark.parametrize("dataset, model, models, single, compare", [
    (None, None, None, EmptyDataset, ComparisonNotEnable),
    (None, "model", None, EmptyDataset, ComparisonNotEnable),
    (None, None, ["m1"], EmptyDataset, None),  # a comparer built earlier keeps working
    ("data", None, None, EmptyModel, ComparisonNotEnable),
    ("data", "model", None, None, ComparisonNotEnable),
    ("data", None, ["m1", "m2"], EmptyModel, None),
    ("data", "model", [], None, None),         # an empty list passes the guard
])
def test_guards(dataset, model, models, single, compare):
    suite = bare(dataset, model, models)
    if compare is ComparisonNotEnable:
        del suite._LocalTestSuite__comparer
    messages = {EmptyDataset: EMPTY_DATASET, EmptyModel: EMPTY_MODEL, ComparisonNotEnable: NO_COMPARISON}
    for family, call in FAMILIES.items():
        error = compare if family == "compare" else single
        if error is None:
            assert call(suite)[0] == "result of"
            continue
        with pytest.raises(error, match=f"^{re.escape(messages[error])}$"):
            call(suite)


def test_a_runner_that_was_not_built_fails_with_its_module_not_found_or_says_why():
    suite = bare()
    for runner in RUNNERS:
        delattr(suite, f"_LocalTestSuite__{runner}")
    for call, runner in [(lambda: suite.explain_pfi(), "explainer"), (lambda: suite.diagnose_reliability(), "diagnoser"),
                         (lambda: suite.get_interactions(), "interpreter"),
                         (lambda: suite.compare_reliability(), "comparer")]:
        module = RUNNERS[runner]
        if local._module_in_build(module):  # the suite was made before its runner landed
            with pytest.raises(RuntimeError, match=f"was created before {module} was available, so it has no "
                                                   f"{CLASSES[runner]}; bind its data set or model again"):
                call()
        else:
            with pytest.raises(ModuleNotFoundError, match=f"No module named '{module.rsplit('.', 1)[0]}"):
                call()
    suite._LocalTestSuite__models = None
    with pytest.raises(ComparisonNotEnable):
        suite.compare_reliability()


# ---- construction, set-up and rebinding (on a real store) ----

@pytest.fixture(scope="module")
def dataset(store):
    from quorvel.data.local_dataset import LocalDataSet

    return LocalDataSet("suite-data")


@pytest.fixture
def runners(monkeypatch):
    """Recording runner classes placed in the build: returns the list of
    runners made, in order."""
    made = []
    for runner, module_name in RUNNERS.items():
        module = types.ModuleType(module_name)

        def init(self, dataset, model, _kind=runner):
            Runner.__init__(self, dataset, model)
            made.append((_kind, self))

        setattr(module, CLASSES[runner], type(CLASSES[runner], (Runner,), {"__init__": init}))
        monkeypatch.setitem(sys.modules, module_name, module)
    in_build = local._module_in_build
    monkeypatch.setattr(local, "_module_in_build", lambda name: name in RUNNERS.values() or in_build(name))
    return made


def test_construction_builds_the_runners_whose_condition_holds(store, dataset, runners):
    models = ["m1", "m2"]
    suite = LocalTestSuite(dataset, "model", models)
    assert [kind for kind, _ in runners] == ["explainer", "diagnoser", "interpreter", "comparer"]
    assert [r.args for _, r in runners] == [(dataset, "model")] * 3 + [(dataset, models)]
    assert runners[3][1].args[1] is models
    assert suite.get_dataset() is dataset and suite.get_model() == "model" and suite.name == "testsuite"
    runners.clear()
    LocalTestSuite(dataset, models=models)
    assert [kind for kind, _ in runners] == ["comparer"]
    runners.clear()
    LocalTestSuite(model="model", models=models)
    assert runners == []


class NamedModel(str):
    """A stand-in model of the recording runners: its name, and a predict as every model has."""

    def predict(self, X):
        return X


def test_rebinding_rebuilds_the_runners(store, dataset, runners):
    suite = LocalTestSuite(dataset, "m1", ["m1", "m2"])
    first = {kind: r for kind, r in runners}
    suite.explain_pfi()
    assert suite.set_model(NamedModel("m2")) is None
    second = {kind: r for kind, r in runners[4:]}
    assert all(second[k] is not first[k] for k in first) and second["comparer"].args[1] is first["comparer"].args[1]
    assert second["explainer"].args == (dataset, "m2") and second["explainer"].calls == []
    suite.set_model(None)  # the single-model runners stay; the comparer is rebuilt, the model list being bound
    assert [kind for kind, _ in runners[8:]] == ["comparer"]
    with pytest.raises(EmptyModel):
        suite.explain_pfi()
    assert suite.compare_robustness()[2] is runners[8][1]
    suite.set_dataset(None)
    assert len(runners) == 9 and suite.compare_robustness()[2] is runners[8][1]
    with pytest.raises(EmptyDataset):
        suite.interpret_ei()
    suite.set_dataset(dataset)
    assert [kind for kind, _ in runners[9:]] == ["comparer"]


def test_a_suite_builds_the_runners_in_the_build_only(store, dataset):
    suite = LocalTestSuite(dataset, "model", ["m1"])
    built = {k.rsplit("__", 1)[1] for k in vars(suite) if k.endswith(tuple(RUNNERS))}
    assert built == {runner for runner, module in RUNNERS.items() if local._module_in_build(module)}
    assert "diagnoser" in built  # the Diagnoser is in the build
    assert type(vars(suite)["_LocalTestSuite__diagnoser"]).__module__ == "quorvel.testsuite.diagnose.base"
    if "comparer" not in built:
        with pytest.raises(ModuleNotFoundError, match="quorvel.testsuite.compare"):
            suite.compare_accuracy_table()


def test_construction_checks_the_data_set_and_binds_the_experiment(store, dataset):
    import mlflow
    import mlflow.tracking.fluent as fluent

    with pytest.raises(TypeError, match="^TestSuite only accepts a DataSet object as dataset. Got a DataFrame"):
        LocalTestSuite(pd.DataFrame({"a": [1]}))
    first, second = LocalTestSuite(), LocalTestSuite(dataset)
    assert first.experiment_name == second.experiment_name == "testsuite"
    assert first.experiment_id == second.experiment_id and first.mlflow_tag == "quorvel_test"
    assert fluent._active_experiment_id == first.experiment_id  # reusing the experiment makes it the active one
    experiment = mlflow.get_experiment(first.experiment_id)
    assert experiment.name == "testsuite" and experiment.tags["type"] == "quorvel_test"
    assert experiment.tags["register_purpose"] == "True"  # stored as text, not as a SQLite 1
    assert first.mlflow_client.tracking_uri == mlflow.get_tracking_uri()
    assert mlflow.get_tracking_uri().endswith("/quorvel.db")
    unnamed, other = LocalTestSuite(name=None), LocalTestSuite(name=None)
    assert unnamed.name is None and re.fullmatch("testsuite-[0-9a-f]{8}", unnamed.experiment_name)
    assert unnamed.experiment_name != other.experiment_name and unnamed.experiment_id != other.experiment_id


# ---- registration, listing, display ----

@pytest.mark.parametrize("tags, stored", [(None, {}), (["a", "b"], {"a": "a", "b": "b"}), ({"k": 1}, {"k": 1}),
                                          ("text", "text")])
def test_register_normalises_the_tags(monkeypatch, tags, stored):
    calls = []
    monkeypatch.setattr(LocalTestSuite, "_register_test", lambda self, **kw: calls.append(kw), raising=False)
    suite = bare()
    suite.experiment_id = "7"
    result = object()
    assert suite.register("acc", result, tags=tags, run_id="r") is None
    assert calls == [{"name": "acc", "test_result": result, "register_name": None, "description": None,
                      "tags": stored, "experiment_id": "7", "run_id": "r"}]
    if isinstance(tags, dict):
        assert calls[0]["tags"] is tags


def test_listing_and_display(store, monkeypatch):
    from quorvel.utils.results import ValidationResult

    suite = LocalTestSuite(name="listing")
    client = suite.mlflow_client
    record = dict(key="k", data="d", model="m", inputs={}, value={}, options=None, table=None)
    for name, tags in [("acc", {"k": "v"}), ("fair", {}), ("acc", {}), ("it's", {})]:
        suite.register(name, ValidationResult(**record), tags=tags)
    # a run of the experiment that is no registered test (a user's own, of a test's name) is not listed
    client.set_terminated(client.create_run(suite.experiment_id, run_name="acc").info.run_id)
    table = suite.list_registered_tests()
    assert list(table.columns) == ["Id", "Name", "Start Time", "Tags"] and len(table) == 4
    assert sorted(table.Name) == ["acc", "acc", "fair", "it's"]
    assert all("mlflow.runName" not in t for t in table.Tags)
    assert len(suite.list_registered_tests("acc")) == 2 and len(suite.list_registered_tests("it's")) == 1
    assert len(LocalTestSuite(name="empty").list_registered_tests()) == 0

    shown = []

    class ReportTemplate:
        def __init__(self, ts, panel_height=800, overflow_y="scroll"):
            self.ts = ts

        def show_panel(self, component_list):
            shown.append((self.ts, component_list))
            return "panel"

    module = types.ModuleType("quorvel.dashboard.report_template")
    module.ReportTemplate = ReportTemplate
    monkeypatch.setitem(sys.modules, module.__name__, module)
    other = LocalTestSuite(name="elsewhere")
    assert other.display_test_results("listing") == "panel"
    ts, entries = shown[0]
    assert type(ts) is LocalTestSuite and ts.experiment_id == suite.experiment_id
    assert entries == list(dict.fromkeys(table.Name))
    other.display_test_results("listing", [{"name": "acc", "display_table": True, "display_plot": False}])
    assert shown[1][1] == [{"name": "acc", "display_table": True, "display_plot": False}]
    import mlflow

    assert mlflow.get_experiment_by_name("never-used") is None
    other.display_test_results("never-used")
    assert mlflow.get_experiment_by_name("never-used") is not None and shown[2][1] == []


def test_display_builds_the_dashboard_report(store):
    panel = LocalTestSuite(name="listing").display_test_results("listing", test_list=[])
    heading = panel.children[0].children[0].children[0].children[0].children[0]
    assert heading.children == ["testsuite-generated Report: listing"]


# ---- documentation ----

def test_documentation_of_the_suite_and_its_accessors():
    assert LocalTestSuite.__doc__.startswith("A test suite over one data set")
    assert LocalTestSuite.get_dataset.__doc__ == "Return the dataset object."
    assert LocalTestSuite.set_dataset.__doc__.startswith("Set dataset for test suite.")
    assert LocalTestSuite.get_model.__doc__ == "Return the model object."
    assert LocalTestSuite.set_model.__doc__.startswith("Set model for test suite.")
    # a forwarder carries its source's documentation once that source is in the build
    for name, _, _, _, (module, cls, op) in FORWARDERS:
        module = "quorvel.testsuite." + module
        doc = getattr(LocalTestSuite, name).__doc__
        if local._module_in_build(module):
            assert doc == getattr(getattr(importlib.import_module(module), cls), op).__doc__, name
        else:
            assert doc is None, name
    assert LocalTestSuite.diagnose_accuracy_table.__doc__.startswith("Scores the model on two splits")


def test_forwarders_take_the_documentation_of_live_sources_when_first_read(fresh_python):
    sources = {name: ("quorvel.testsuite." + module, cls, op) for name, _, _, _, (module, cls, op) in FORWARDERS}
    out = fresh_python(f"""
        import importlib.abc, importlib.util, json, sys
        import vistrel
        finder = next(f for f in sys.meta_path if hasattr(f, "module_names"))
        built = set(finder.module_names())
        # one source in the build plays one that is not: the stand-ins serve
        # it and every source not in the build yet
        hidden = min(s[0] for s in {sources!r}.values())
        built.discard(hidden)
        sources = {{name: s for name, s in {sources!r}.items() if s[0] not in built}}
        leaves = {{module for module, _, _ in sources.values()}}
        parents = {{m.rsplit(".", k)[0] for m in leaves for k in range(1, m.count(".") - 1)}} - {{"quorvel"}} - built
        imported = []

        class Sources(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            # serves the documentation sources and records each import
            def find_spec(self, name, path=None, target=None):
                if name in leaves or name in parents:
                    return importlib.util.spec_from_loader(name, self, is_package=name in parents)

            def create_module(self, spec):
                return None

            def exec_module(self, module):
                imported.append(module.__name__)
                for m, cls, op in sources.values():
                    if m == module.__name__:
                        holder = getattr(module, cls, None) or type(cls, (), {{}})
                        def run(self):
                            pass
                        run.__doc__ = f"{{cls}}.{{op}} text"
                        setattr(holder, op, run)
                        setattr(module, cls, holder)

        sys.meta_path.insert(0, Sources())
        real = type(finder).module_names
        type(finder).module_names = lambda self: sorted(set(real(self)) | leaves | parents)
        import quorvel.testsuite.local_testsuite as local
        at_start = list(imported)
        probe = next(iter(sources), None)  # the first forwarder whose source is not built yet
        first = probe and getattr(local.LocalTestSuite, probe).__doc__
        after_one = [m for m in imported if m in leaves]
        # sources already in the build answer with their own documentation
        embedded = set(real(finder)) - {{hidden}}
        docs = {{name: getattr(local.LocalTestSuite, name).__doc__ for name in sources
                 if sources[name][0] not in embedded}}
        print(json.dumps([probe, at_start, first, after_one, docs]))
    """)
    probe, at_start, first, after_one, docs = json.loads(out.strip().splitlines()[-1])
    module, cls, op = sources[probe]
    assert at_start == [] and first == f"{cls}.{op} text" and after_one == [module]
    assert probe in docs and docs == {name: f"{sources[name][1]}.{sources[name][2]} text" for name in docs}


def test_names_of_later_modules_resolve_when_looked_up(monkeypatch):
    from quorvel.testsuite.diagnose.base import Diagnoser

    assert local.Diagnoser is Diagnoser
    from quorvel.dashboard.report_template import ReportTemplate
    from quorvel.dashboard.utils.report import create_html_reprt

    assert local.ReportTemplate is ReportTemplate

    assert local.create_html_reprt is create_html_reprt
    with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
        local.Nothing
    module = types.ModuleType("quorvel.testsuite.compare.fairness")
    module.CompareFairness = "stand-in"
    monkeypatch.setitem(sys.modules, module.__name__, module)
    assert local.CompareFairness == "stand-in"
    assert "CompareFairness" not in vars(local)  # looked up anew each time

