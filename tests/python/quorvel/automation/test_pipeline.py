"""The step pipeline: records, links, the graph check, the run order,
argument passing and the registration of what steps return."""
import dataclasses
import pickle

import numpy as np
import pandas as pd
import pytest

from quorvel.automation.pipeline import Node, Parameter, Pipeline


def recorder(log, name, result=None):
    def step(*args, **kwargs):
        log.append((name, args, kwargs))
        return result
    return step


def build(steps):
    """A pipeline from (name, parent) pairs whose steps log their names."""
    log, p = [], Pipeline()
    for name, parent in steps:
        p.add_step(name, recorder(log, name), parent=parent)
    return p, log


# ---- records and construction ----

def test_records_are_dataclasses_with_their_fields_and_defaults():
    assert [f.name for f in dataclasses.fields(Node)] == [
        "name", "func", "parent", "func_inputs", "func_outputs", "status", "save_data", "save_model",
        "save_testsuite", "title"]
    node = Node("a", print)
    assert (node.parent, node.func_inputs, node.func_outputs, node.status, node.save_data, node.title) == (
        None, None, None, "pending", False, None)
    assert node == Node("a", print) and node != Node("a", print, parent="b")
    assert Parameter("p", "d", [1]) == Parameter("p", "d", [1])
    with pytest.raises(TypeError):
        Parameter("p", "d")
    assert pickle.loads(pickle.dumps(node)) == node
    assert (Node.__module__, Node.__qualname__) == ("quorvel.automation.pipeline", "Node")


def test_a_new_pipeline_is_empty():
    p = Pipeline()
    assert (p.name, p.save, p._params, p._nodes, p._adj, p._stack) == ("quorvel-pipeline", False, {}, {}, {}, [])
    assert Pipeline("mine", True).name == "mine"


def test_add_step_links_each_record_under_its_parents():
    p = Pipeline()
    p.add_step("a", print)
    p.add_step("b", print, parent="a", title="B")
    p.add_step("c", print, parent=["a"])
    p.add_step("d", print, parent=["a", "a"])
    p.add_step("e", print, parent="")
    p.add_step("f", print, parent=[])
    p.add_step("s", print, parent="s")
    assert [n.name for n in p._adj["a"]] == ["b", "c", "d", "d"]
    assert p._adj["a"][0] is p._nodes["b"] and p._nodes["b"].title == "B"
    assert p._adj["e"] == p._adj["f"] == [] and p._adj["s"] == [p._nodes["s"]]
    assert list(p._nodes) == list(p._adj) == ["a", "b", "c", "d", "e", "f", "s"]


@pytest.mark.parametrize("parent, shown", [("x", "x"), (["a", "x", "c"], "x"), ([3], "3")])
def test_a_missing_parent_is_named_and_links_made_before_it_stay(parent, shown):
    p = Pipeline()
    p.add_step("a", print)
    p.add_step("c", print)
    with pytest.raises(RuntimeError) as e:
        p.add_step("z", print, parent=parent)
    assert str(e.value) == f"Could not find parent step '{shown}'. Please add parent step first."
    assert "z" in p._nodes and p._adj["z"] == []
    assert [n.name for n in p._adj["a"]] == (["z"] if isinstance(parent, list) and "a" in parent else [])
    assert p._adj["c"] == []


def test_a_parent_of_another_kind_is_refused_before_anything_is_stored():
    p = Pipeline()
    with pytest.raises(TypeError, match="parent must be None.*got int 5"):
        p.add_step("a", print, parent=5)
    assert p._nodes == {}


def test_adding_a_step_again_replaces_its_record_and_keeps_its_children():
    p, log = build([("a", None), ("b", "a")])
    old = p._nodes["a"]
    p.add_step("a", recorder(log, "a2"))
    assert p._nodes["a"] is not old and list(p._nodes) == ["a", "b"]
    assert [n.name for n in p._adj["a"]] == ["b"]
    p.run()  # "b" still runs after the re-added "a" and receives its outputs
    assert [entry[0] for entry in log] == ["a2", "b"] and log[1][1] == (None,)


# ---- graph check and order ----

@pytest.mark.parametrize("steps, order", [
    ([], []),
    ([("a", None)], ["a"]),
    ([("a", None), ("b", "a"), ("c", "a")], ["a", "b", "c"]),
    ([("a", None), ("b", None)], ["b", "a"]),
    ([("a", None), ("b", "a"), ("c", "a"), ("d", "b")], ["a", "b", "d", "c"]),
    ([("A", None), ("B", None), ("C", "A"), ("D", ["A", "B"])], ["B", "A", "C", "D"]),
    ([("load", None), ("l", None), ("x", "load")], ["l", "load", "x"]),
    ([("a", None), ("b", ["a", "a"])], ["a", "b"]),
])
def test_steps_run_parents_first_in_the_walk_order(steps, order, capsys):
    p, log = build(steps)
    assert p._verify_dag()
    p.run()
    assert [entry[0] for entry in log] == order
    assert capsys.readouterr().out == "".join(f"Executing step: {n}\n" for n in order)
    assert p._stack == []


def test_the_sort_stacks_names_below_their_parents():
    p, _ = build([("A", None), ("B", None), ("C", "A"), ("D", ["A", "B"])])
    p._topologicalSort()
    assert p._stack == ["D", "C", "A", "B"]


def test_a_long_chain_is_ordered_without_exhausting_the_stack():
    p = Pipeline()
    p.add_step("s0", lambda: 0)
    for i in range(1, 20000):
        p.add_step(f"s{i}", print, parent=f"s{i - 1}")
    p._topologicalSort()
    assert p._stack == [f"s{i}" for i in reversed(range(20000))]


def cycle_of_two():
    p = Pipeline()
    p.add_step("a", print)
    p.add_step("b", print, parent="a")
    p.add_step("a", print, parent="b")
    return p


def self_parent():
    p = Pipeline()
    p.add_step("a", print, parent="a")
    return p


def parent_outside():
    p = Pipeline()
    p._nodes["a"] = Node("a", print, parent="ghost")
    p._adj["a"] = []
    return p


@pytest.mark.parametrize("make", [cycle_of_two, self_parent, parent_outside])
def test_a_bad_graph_fails_the_check_and_the_run_executes_nothing(make, capsys):
    p = make()
    assert p._verify_dag() is False
    p.ds = "left"
    with pytest.raises(RuntimeError) as e:
        p.run()
    assert str(e.value) == "Found cycle in the piepline. Please make sure your pipeline does not contain cycle."
    assert capsys.readouterr().out == "" and p.ds is None and p._stack == []


# ---- arguments and outputs ----

@pytest.mark.parametrize("returned, outputs, received", [
    ((1, 2), [1, 2], (1, 2)),
    ([1, 2], [[1, 2]], ([1, 2],)),
    (None, [None], (None,)),
    ({"k": 1}, [{"k": 1}], ({"k": 1},)),
])
def test_a_parents_return_value_becomes_its_outputs_and_the_childs_arguments(returned, outputs, received):
    log, p = [], Pipeline()
    p.add_step("a", recorder(log, "a", returned))
    p.add_step("b", recorder(log, "b"), parent="a")
    p.run()
    assert p._nodes["a"].func_outputs == outputs and log[1][1] == received


def test_a_list_of_parents_concatenates_their_outputs_and_inputs_become_keywords():
    log, p = [], Pipeline()
    p.add_step("a", recorder(log, "a", (1, 2)))
    p.add_step("b", recorder(log, "b", 3))
    p.add_step("c", recorder(log, "c"), parent=["a", "b"], func_inputs={"k": 4})
    p.add_step("d", recorder(log, "d"), parent=("a", "b"))
    p.run()
    calls = {name: (args, kwargs) for name, args, kwargs in log}
    assert calls["c"] == ((1, 2, 3), {"k": 4}) and calls["d"] == ((1, 2, 3), {})
    assert calls["a"] == ((), {})


def test_inputs_that_are_no_mapping_fail_with_a_type_error():
    p = Pipeline()
    p.add_step("a", print, func_inputs=[1])
    with pytest.raises(TypeError, match="must be a mapping, not list"):
        p.run()


def test_a_failed_run_leaves_nothing_for_the_next_run_to_repeat():
    log, fail = [], [True]

    def b():
        log.append("b")
        if fail[0]:
            raise ValueError("boom")

    p = Pipeline()
    p.add_step("a", lambda: log.append("a"))
    p.add_step("b", b, parent=None)
    p.add_step("c", lambda *x: log.append("c"), parent="a")
    with pytest.raises(ValueError, match="boom"):
        p.run()
    assert log == ["b"]
    fail[0] = False
    log.clear()
    p.run()
    assert log == ["b", "a", "c"] and p._stack == []


# ---- registration ----

@pytest.fixture
def frame():
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30)})
    data["y"] = 2 * data.a + 0.1 * rng.normal(size=30)
    return data


def make_dataset(frame):
    from quorvel.data.local_dataset import LocalDataSet

    ds = LocalDataSet("pipe-data")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3)
    return ds


def make_model(frame, name="ridge"):
    from sklearn.linear_model import Ridge

    from quorvel.models.wrappers.sklearn import QvSKLearnRegressor

    return QvSKLearnRegressor(Ridge(), name=name).fit(frame[["a", "b"]].values, frame.y.values)


def test_a_data_set_and_a_model_returned_together_are_both_registered(store, frame):
    from quorvel.models.local_model_zoo import LocalModelZoo

    p = Pipeline("flow")
    p.add_step("prep", lambda: (make_dataset(frame), make_model(frame)), save_data=True, save_model=True)
    p.run()
    assert p.ds.name == "pipe-data" and p.model_zoo.list_model_names() == ["ridge"]
    assert p.model_zoo.dataset is p.ds and p.model_zoo.experiment_name == "flow-Models"
    zoo = LocalModelZoo(None, experiment_name="probe")
    assert zoo.list_registered_models().Name.tolist() == ["ridge"]
    client = zoo.mlflow_client
    assert [m.name for m in client.search_registered_models()] == ["flow", "ridge"]
    p.run()  # registering the data set again under the same name is allowed
    assert len(client.search_model_versions("name='flow'")) == 2


def test_two_models_make_two_zoos_and_a_model_without_data_set_cannot_register(store, frame):
    p = Pipeline("flow")
    p.add_step("m", lambda: (make_model(frame, "m1"), make_model(frame, "m2")))
    p.run()
    assert p.model_zoo.list_model_names() == ["m2"] and p.model_zoo.dataset is None and p.ds is None
    p.add_step("m", lambda: make_model(frame), save_model=True)
    with pytest.raises(AttributeError):
        p.run()


def test_results_are_registered_under_free_names(store):
    from quorvel.testsuite.local_testsuite import LocalTestSuite
    from quorvel.utils.results import ValidationResult

    def names():
        return sorted(LocalTestSuite(name="flow-TestSuite").list_registered_tests()["Name"])

    p = Pipeline("flow")
    p.add_step("t", lambda: ValidationResult(key="acc", table=pd.DataFrame({"x": [1]})), save_testsuite=True)
    for _ in range(3):
        p.run()
    assert names() == ["acc", "acc_v2", "acc_v3"]  # the key alone is version 1
    suite = LocalTestSuite(name="flow-TestSuite")
    suite.register("accuracy", ValidationResult(key="accuracy"))  # shares the prefix, takes no number
    suite.register("acc_v5", ValidationResult(key="acc"))
    p.run()
    assert names() == ["acc", "acc_v2", "acc_v3", "acc_v4", "acc_v5", "accuracy"]
    p.run()  # a taken number is stepped over
    assert names() == ["acc", "acc_v2", "acc_v3", "acc_v4", "acc_v5", "acc_v6", "accuracy"]
    run_id = suite.list_registered_tests(name="acc_v2")["Id"].iloc[0]
    suite.mlflow_client.delete_run(run_id)  # a name freed by a deletion is the first free one again
    p.run()
    assert names() == ["acc", "acc_v2", "acc_v3", "acc_v4", "acc_v5", "acc_v6", "accuracy"]


def test_outputs_inside_containers_and_unsaved_results_register_nothing(store, frame):
    from quorvel.testsuite.local_testsuite import LocalTestSuite
    from quorvel.utils.results import ValidationResult

    p = Pipeline("flow")
    p.add_step("t", lambda: ([make_dataset(frame)], {"r": ValidationResult(key="acc")}, ValidationResult(key="acc")))
    p.run()
    assert p.ds is None and p.model_zoo is None
    assert LocalTestSuite(name="flow-TestSuite").list_registered_tests().empty
