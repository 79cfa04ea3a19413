"""The Comparer: every operation builds its comparison test by name and runs
it with every argument by name; results memoised per object and argument
set, except compare_fairness."""
import inspect

import pytest

from quorvel.testsuite.compare.base import Comparer
from quorvel.testsuite.local_testsuite import LocalTestSuite

# operation, the module (under quorvel.testsuite.compare) and class of its test
OPERATIONS = [
    ("compare_accuracy_table", "accuracy", "CompareAccuracyTable"),
    ("compare_slicing_accuracy", "slicing_accuracy", "CompareSlicingAccuracy"),
    ("compare_slicing_overfit", "slicing_overfit", "CompareSlicingOverfit"),
    ("compare_slicing_reliability", "slicing_reliability", "CompareSlicingReliability"),
    ("compare_slicing_robustness", "slicing_robustness", "CompareSlicingRobustness"),
    ("compare_robustness", "robustness", "CompareRobustness"),
    ("compare_reliability", "reliability", "CompareReliability"),
    ("compare_resilience", "resilience", "CompareResilience"),
    ("compare_residual_cluster", "residual_cluster", "CompareResidualCluster"),
    ("compare_fairness", "fairness", "CompareFairness"),
    ("compare_slicing_fairness", "slicing_fairness", "CompareSlicingFairness"),
]
IDS = [name for name, _, _ in OPERATIONS]
REQUIRED = inspect.Parameter.empty


@pytest.fixture
def recorded(recording_tests):
    """Recording tests under every test module's name (see recording_tests)."""
    return recording_tests("quorvel.testsuite.compare", OPERATIONS)


def required_arguments(name):
    return {p.name: f"<{p.name}>" for p in inspect.signature(getattr(Comparer, name)).parameters.values()
            if p.default is REQUIRED and p.name != "self"}


def test_the_class_layout():
    assert [n for n in Comparer.__dict__ if not n.startswith("__")] == IDS
    assert list(inspect.signature(Comparer).parameters) == ["dataset", "model"]
    Comparer("data", [])  # an empty list meets only the test's run


@pytest.mark.parametrize("name, module, cls_name", OPERATIONS, ids=IDS)
def test_an_operation_has_the_test_suite_parameters_and_passes_each_by_name(recorded, name, module, cls_name):
    ours = inspect.signature(getattr(Comparer, name)).parameters
    suites = inspect.signature(getattr(LocalTestSuite, name)).parameters
    assert list(ours) == list(suites)
    assert all(p.default == suites[n].default and type(p.default) is type(suites[n].default)
               for n, p in ours.items())
    models = ["m1", "m2"]
    result = getattr(Comparer("data", models), name)(**required_arguments(name))
    built, run = recorded.log
    assert built[:3] == ("built", cls_name, "data") and built[3] is models
    expected = {n: (f"<{n}>" if p.default is REQUIRED else p.default) for n, p in ours.items() if n != "self"}
    assert run == ("run", cls_name, expected) and list(run[2]) == list(expected)
    assert result.key == cls_name


def test_a_hit_returns_the_stored_object(recorded):
    comparer = Comparer("data", ["m"])
    first = comparer.compare_accuracy_table()
    first.mark = "changed by the caller"
    assert comparer.compare_accuracy_table() is first and first.mark == "changed by the caller"
    # by position, by name or with the default written out: one argument set
    assert comparer.compare_accuracy_table("train") is first
    assert comparer.compare_accuracy_table(train_dataset="train", metric=None) is first
    other = comparer.compare_accuracy_table(metric="MSE")
    assert other is not first and len(recorded.runs()) == 2
    assert Comparer("data", ["m"]).compare_accuracy_table() is not first  # one memo per object
    assert comparer.compare_reliability().key == "CompareReliability"  # one memo per operation
    assert len(recorded.runs()) == 4


def test_compare_fairness_runs_afresh_and_takes_a_plain_dict(recorded):
    comparer = Comparer("data", ["m"])
    first = comparer.compare_fairness({"g": 1})
    second = comparer.compare_fairness({"g": 1})
    assert first is not second and len(recorded.runs()) == 2
    assert recorded.runs()[0][2] == {"group_config": {"g": 1}, "favorable_label": 1, "dataset": "test",
                                     "metric": None, "threshold": None}


def test_a_failed_run_stores_nothing(recorded):
    comparer = Comparer("data", ["m"])
    recorded.fail.append(RuntimeError("model failed"))
    with pytest.raises(RuntimeError, match="model failed"):
        comparer.compare_reliability()
    result = comparer.compare_reliability()
    assert comparer.compare_reliability() is result and len(recorded.runs()) == 2


def test_hashable_wrappers_share_an_entry_and_plain_mappings_are_refused(recorded):
    from quorvel.utils.helper import hash_list_dict

    comparer = Comparer("data", ["m"])
    first = comparer.compare_slicing_fairness(hash_list_dict({"g": {"a": 1}}), "a")
    assert comparer.compare_slicing_fairness(hash_list_dict({"g": {"a": 1}}), "a") is first
    with pytest.raises(TypeError, match=r"^Comparer.compare_slicing_fairness: group_config=\{'g': 1\} \(a dict\) "
                                        r"cannot key the memo.*hash_list_dict"):
        comparer.compare_slicing_fairness({"g": 1}, "a")
    assert len(recorded.runs()) == 1


@pytest.mark.parametrize("call", [
    lambda c: c.compare_slicing_accuracy(),
    lambda c: c.compare_fairness(),
    lambda c: c.compare_slicing_fairness(features="a"),
    lambda c: c.compare_slicing_fairness({"g": 1}),
    lambda c: c.compare_accuracy_table(bins=3),
], ids=["no features", "no group_config", "slicing no group_config", "slicing no features", "unknown name"])
def test_a_wrong_call_fails_before_any_test_is_built(recorded, call):
    with pytest.raises(TypeError):
        call(Comparer("data", ["m"]))
    assert recorded.log == []
