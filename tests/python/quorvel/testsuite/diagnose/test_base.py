"""The Diagnoser: every operation builds its test by name and runs it with
every argument by name, results memoised per object and argument set."""
import inspect
import re
import sys

import pytest

from quorvel.testsuite.diagnose.base import Diagnoser
from quorvel.testsuite.local_testsuite import LocalTestSuite

# operation, the module (under quorvel.testsuite.diagnose) and class of its test
OPERATIONS = [
    ("diagnose_accuracy_table", "accuracy", "AccuracyTable"),
    ("diagnose_residual_analysis", "residual", "ResidualAnalysis"),
    ("diagnose_residual_interpret", "residual_interpret", "ResidualInterpret"),
    ("diagnose_slicing_accuracy", "slicing_accuracy", "SlicingAccuracy"),
    ("diagnose_slicing_overfit", "slicing_overfit", "SlicingOverfit"),
    ("diagnose_slicing_reliability", "slicing_reliability", "SlicingReliability"),
    ("diagnose_slicing_robustness", "slicing_robustness", "SlicingRobustness"),
    ("diagnose_slicing_fairness", "slicing_fairness", "SlicingFairness"),
    ("diagnose_robustness", "robustness", "RobustnessTest"),
    ("diagnose_reliability", "reliability", "ReliabilityTest"),
    ("diagnose_resilience", "resilience", "ResilienceTest"),
    ("diagnose_residual_cluster", "residual_cluster", "ResidualClusterTest"),
    ("diagnose_fairness", "fairness", "FairnessTest"),
    ("diagnose_mitigate_unfair_thresholding", "mitigate_unfair_thresholding", "MitigateUnFairThresholding"),
    ("diagnose_mitigate_unfair_binning", "mitigate_unfair_binning", "MitigateUnFairBinning"),
    ("diagnose_weakness_region", "weakness_region", "WeaknessRegion"),
]
IDS = [name for name, _, _ in OPERATIONS]
REQUIRED = inspect.Parameter.empty


@pytest.fixture
def recorded(recording_tests):
    """Recording tests under every test module's name (see recording_tests)."""
    return recording_tests("quorvel.testsuite.diagnose", OPERATIONS)


def required_arguments(name):
    return {p.name: f"<{p.name}>" for p in inspect.signature(getattr(Diagnoser, name)).parameters.values()
            if p.default is REQUIRED and p.kind is p.POSITIONAL_OR_KEYWORD and p.name != "self"}


def test_the_class_layout():
    members = [n for n in Diagnoser.__dict__ if not n.startswith("__")]
    assert members == IDS
    assert list(inspect.signature(Diagnoser).parameters) == ["dataset", "model"]


@pytest.mark.parametrize("name, module, cls_name", OPERATIONS, ids=IDS)
def test_an_operation_has_the_test_suite_parameters_and_passes_each_by_name(recorded, name, module, cls_name):
    """The suite hands every parameter on by name, so the Diagnoser must
    declare the same names and defaults (its order may differ)."""
    ours = inspect.signature(getattr(Diagnoser, name)).parameters
    suites = inspect.signature(getattr(LocalTestSuite, name)).parameters
    def named(parameters):
        return {n: p.default for n, p in parameters.items() if n != "self" and p.kind is p.POSITIONAL_OR_KEYWORD}

    assert named(ours) == named(suites)
    assert all(type(d) is type(suites[n].default) for n, d in named(ours).items())  # 0.1 stays a float
    extra = [p.kind for p in ours.values() if p.kind is not p.POSITIONAL_OR_KEYWORD]
    assert extra == [p.kind for p in suites.values() if p.kind is not p.POSITIONAL_OR_KEYWORD]
    diagnoser = Diagnoser("data", "model")
    result = getattr(diagnoser, name)(**required_arguments(name))
    built, run = recorded.log
    assert built == ("built", cls_name, "data", "model")
    expected = {n: (f"<{n}>" if p.default is REQUIRED else p.default) for n, p in ours.items()
                if n != "self" and p.kind is p.POSITIONAL_OR_KEYWORD}
    assert run == ("run", cls_name, expected) and list(run[2]) == [n for n in ours if n in expected]
    assert result.key == cls_name


def test_equal_calls_return_the_stored_result(recorded):
    diagnoser = Diagnoser("data", "model")
    first = diagnoser.diagnose_robustness()
    assert diagnoser.diagnose_robustness() is first
    # by position, by name or with the default written out: one argument set
    assert diagnoser.diagnose_robustness("test", noise_levels=0.1) is first
    other = diagnoser.diagnose_robustness(noise_levels=0.2)
    assert other is not first and diagnoser.diagnose_robustness() is first
    assert len(recorded.runs()) == 2
    assert Diagnoser("data", "model").diagnose_robustness() is not first  # one memo per object
    assert len(recorded.runs()) == 3


def test_numbers_of_equal_value_share_an_entry(recorded):
    diagnoser = Diagnoser("data", "model")
    first = diagnoser.diagnose_robustness(noise_levels=1.0)
    assert diagnoser.diagnose_robustness(noise_levels=1) is first and first.inputs["noise_levels"] == 1.0
    assert type(first.inputs["noise_levels"]) is float
    assert diagnoser.diagnose_fairness("g", favorable_label=True) is diagnoser.diagnose_fairness("g")
    assert len(recorded.runs()) == 2


def test_operations_keep_separate_memos(recorded):
    diagnoser = Diagnoser("data", "model")
    assert diagnoser.diagnose_reliability().key == "ReliabilityTest"
    assert diagnoser.diagnose_resilience().key == "ResilienceTest"
    assert diagnoser.diagnose_reliability().key == "ReliabilityTest" and len(recorded.runs()) == 2


@pytest.mark.parametrize("call, argument", [
    (lambda d: d.diagnose_slicing_accuracy(features=["a", "b"]), "features=['a', 'b'] (a list)"),
    (lambda d: d.diagnose_fairness({"g": 1}), "group_config={'g': 1} (a dict)"),
    (lambda d: d.diagnose_residual_interpret(reg_alpha=[0.1]), "reg_alpha=[0.1] (a list)"),
    (lambda d: d.diagnose_robustness(noise_levels=(0.1, [0.2])), "noise_levels=(0.1, [0.2]) (a tuple)"),
])
def test_unhashable_arguments_are_refused_before_the_test_is_built(recorded, call, argument):
    diagnoser = Diagnoser("data", "model")
    with pytest.raises(TypeError, match="^Diagnoser.diagnose_[a-z_]+: " + re.escape(argument) + " cannot key") as raised:
        call(diagnoser)
    assert isinstance(raised.value.__cause__, TypeError) and recorded.log == []
    diagnoser.diagnose_slicing_accuracy(features=("a", "b"))
    assert recorded.runs()[0][2]["features"] == ("a", "b")


def test_the_suites_hashable_forms_key_by_content(recorded):
    from quorvel.utils.helper import hash_list_dict

    diagnoser = Diagnoser("data", "model")
    first = diagnoser.diagnose_fairness(hash_list_dict({"g": [1, 2]}))
    assert diagnoser.diagnose_fairness(hash_list_dict({"g": [1, 2]})) is first
    assert diagnoser.diagnose_fairness(hash_list_dict({"g": [1, 3]})) is not first


def test_a_failure_stores_nothing(recorded):
    diagnoser = Diagnoser("data", "model")
    recorded.fail.append(ValueError("holdout not found."))
    with pytest.raises(ValueError, match="^holdout not found."):
        diagnoser.diagnose_accuracy_table(test_dataset="holdout")
    result = diagnoser.diagnose_accuracy_table(test_dataset="holdout")
    assert len(recorded.runs()) == 2 and diagnoser.diagnose_accuracy_table(test_dataset="holdout") is result


def test_extra_keywords_reach_run_on_their_own_and_key_the_memo(recorded):
    diagnoser = Diagnoser("data", "model")
    first = diagnoser.diagnose_residual_interpret(learning_rate=0.05)
    assert recorded.runs()[0][2] == {"dataset": "test", "n_estimators": 100, "max_depth": 2, "learning_rate": 0.05}
    assert diagnoser.diagnose_residual_interpret(learning_rate=0.05) is first
    assert diagnoser.diagnose_residual_interpret(learning_rate=0.1) is not first
    assert diagnoser.diagnose_residual_interpret() is not first and len(recorded.runs()) == 3


def test_proba_cutoff_none_reaches_the_thresholding_test(recorded):
    Diagnoser("data", "model").diagnose_mitigate_unfair_thresholding("config")
    assert recorded.runs()[0][2]["proba_cutoff"] is None


def test_argument_errors_run_nothing(recorded):
    diagnoser = Diagnoser("data", "model")
    for call in [lambda: diagnoser.diagnose_fairness(), lambda: diagnoser.diagnose_reliability(alpha2=0.1),
                 lambda: diagnoser.diagnose_accuracy_table("a", "b", "c", "d")]:
        with pytest.raises(TypeError):
            call()
    assert recorded.log == []


def test_a_test_not_in_the_build_fails_with_its_modules_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "quorvel.testsuite.diagnose.weakness_region", None)
    with pytest.raises(ModuleNotFoundError, match="quorvel.testsuite.diagnose.weakness_region"):
        Diagnoser("data", "model").diagnose_weakness_region()


# ---- through the test suite, on the real tests ----

def test_the_test_suite_runs_the_accuracy_table_and_the_residual_analysis(store, fit):
    import numpy as np
    import pandas as pd

    import quorvel

    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80)})
    frame["y"] = (frame.a + rng.normal(size=80) > 0).astype(int)
    ds = quorvel.DataSet("road")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    model = fit(ds, name="logit")
    suite = quorvel.TestSuite(ds, model)
    result = suite.diagnose_accuracy_table()
    assert (result.key, result.data, result.model) == ("diagnose_accuracy_table", "road", "logit")
    assert list(result.value) == ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert len(result.get_figure_names()) == 6 and result.table.shape == (3, 7)
    assert suite.diagnose_accuracy_table() is result
    assert list(suite.diagnose_accuracy_table(metric=("AUC",)).value) == ["AUC"]
    with pytest.raises(TypeError, match=re.escape("metric=['AUC'] (a list) cannot key the memo")):
        suite.diagnose_accuracy_table(metric=["AUC"])  # the suite converts no argument of this operation
    residual = suite.diagnose_residual_analysis(use_prediction=True)
    assert residual.key == "diagnose_residual" and len(residual.table) == 20
    suite.set_model(model)  # a new Diagnoser, with empty memos
    assert suite.diagnose_accuracy_table() is not result


def test_a_favourable_label_the_target_does_not_hold_is_refused(store, fit):
    import numpy as np
    import pandas as pd

    import quorvel

    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    frame["y"] = (frame.a > 0).astype(int)
    ds = quorvel.DataSet("labels")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_protected_data(pd.DataFrame({"g": rng.integers(0, 2, size=60)}))
    ds.set_random_split(test_ratio=0.25, random_state=0)
    suite = quorvel.TestSuite(ds, fit(ds, name="logit"))
    groups = {"g": {"feature": "g", "protected": 1, "reference": 0}}
    for label, shown in ((2, "2"), ("yes", "'yes'")):
        with pytest.raises(ValueError, match=rf"favorable_label is {shown}; .*the labels of the target are 1, 0\."):
            suite.diagnose_fairness(group_config=groups, favorable_label=label)
    assert suite.diagnose_fairness(group_config=groups, favorable_label=0).key == "diagnose_fairness"
