"""The interpretation front: it obtains the model's interpreter once,
forwards each query with every argument by name, memoises per argument set
and says when the interpreter lacks an operation."""
import inspect

import pytest

from quorvel.exceptions import ModelNotSupported
from quorvel.testsuite.interpret.base import Interpreter

NOT_SUPPORTED = "^Model does not support this function$"

# query, call, interpreter operation, keywords it receives
FORWARDS = [
    ("get_main_effects", lambda i: i.get_main_effects(), "get_main_effects", {}),
    ("get_interactions", lambda i: i.get_interactions(), "get_interactions", {}),
    ("interpret_effects", lambda i: i.interpret_effects(), "run_effects",
     {"features": None, "dataset": "test", "grid_size": 100}),
    ("interpret_effects", lambda i: i.interpret_effects(("a", "b"), "train", 7), "run_effects",
     {"features": ("a", "b"), "dataset": "train", "grid_size": 7}),
    ("interpret_ei", lambda i: i.interpret_ei(), "run_ei", {"dataset": "test"}),
    ("interpret_local_ei", lambda i: i.interpret_local_ei(sample_index=3), "run_local_ei",
     {"dataset": "test", "sample_index": 3}),
    ("interpret_fi", lambda i: i.interpret_fi("main"), "run_fi", {"dataset": "main"}),
    ("interpret_local_fi", lambda i: i.interpret_local_fi(), "run_local_fi",
     {"dataset": "test", "sample_index": 0, "centered": True}),
    ("interpret_local_linear_fi", lambda i: i.interpret_local_linear_fi(centered=False), "run_local_linear_fi",
     {"dataset": "test", "sample_index": 0, "centered": False}),
    ("interpret_coef", lambda i: i.interpret_coef(), "run_coef", {"features": None}),
    ("interpret_global_tree", lambda i: i.interpret_global_tree(), "run_global_tree", {}),
    ("interpret_local_tree", lambda i: i.interpret_local_tree(), "run_local_tree",
     {"dataset": "test", "sample_index": 0}),
    ("interpret_llm_summary", lambda i: i.interpret_llm_summary(), "run_llm_summary", {"dataset": "test"}),
    ("interpret_llm_pc", lambda i: i.interpret_llm_pc(), "run_llm_pc", {"dataset": "test"}),
    ("interpret_llm_profile", lambda i: i.interpret_llm_profile(), "run_llm_profile",
     {"feature": None, "dataset": "test"}),
    ("interpret_llm_violin", lambda i: i.interpret_llm_violin(), "run_llm_violin", {"dataset": "test"}),
    ("interpret_local_moe_weights", lambda i: i.interpret_local_moe_weights(), "run_local_moe_weights",
     {"dataset": "test", "sample_index": 0}),
    ("interpret_effects_moe_average", lambda i: i.interpret_effects_moe_average("a"), "run_effects_moe_average",
     {"features": "a", "dataset": "test", "grid_size": 100, "sample_size": 5000, "random_state": 0}),
    ("interpret_moe_cluster_analysis", lambda i: i.interpret_moe_cluster_analysis(), "run_cluster_analysis",
     {"dataset": "test", "metric": None}),
]


class Recorder:
    """An interpreter offering exactly the named operations; each records its
    keywords and returns a new marker. `failing` operations raise."""

    def __init__(self, offered, failing=()):
        self.offered, self.failing, self.calls = set(offered), set(failing), []

    def __getattr__(self, name):
        if name.startswith("__") or name not in self.offered:
            raise AttributeError(name)

        def operation(*args, **kwargs):
            assert args == ()
            self.calls.append((name, kwargs))
            if name in self.failing:
                raise RuntimeError(f"{name} failed")
            return object()

        return operation


class Model:
    """A model whose interpret returns `interpreter` after `failures` failed
    calls, counting the calls."""

    def __init__(self, interpreter, failures=0):
        self.interpreter, self.failures, self.asked = interpreter, failures, []

    def interpret(self, dataset):
        self.asked.append(dataset)
        if len(self.asked) <= self.failures:
            raise RuntimeError("interpret failed")
        return self.interpreter


def test_the_eighteen_queries_in_order_with_their_parameters():
    names = [n for n in vars(Interpreter) if n.startswith(("get_", "interpret_"))]
    assert names == list(dict.fromkeys(q for q, *_ in FORWARDS))
    assert str(inspect.signature(Interpreter.interpret_effects.__wrapped__)) == \
        "(self, features: 'Union[str, Tuple]' = None, dataset: 'str' = 'test', grid_size: 'int' = 100)"
    assert Interpreter.interpret.__doc__ == "Interpret model manually"


@pytest.mark.parametrize("query, call, target, keywords", FORWARDS, ids=[f"{r[0]}-{k}" for k, r in enumerate(FORWARDS)])
def test_each_query_forwards_every_argument_by_name(query, call, target, keywords):
    interpreter = Recorder({target})
    model = Model(interpreter)
    front = Interpreter("data", model)
    result = call(front)
    assert interpreter.calls == [(target, keywords)] and model.asked == ["data"]
    assert call(front) is result and len(interpreter.calls) == 1  # answered from memory
    with pytest.raises(ModelNotSupported, match=NOT_SUPPORTED):
        call(Interpreter("data", Model(Recorder(set()))))


def test_obtaining_happens_once_and_only_when_asked():
    model = Model(Recorder({"run_ei"}))
    front = Interpreter("data", model)
    assert model.asked == []
    assert front.interpret() is None and model.asked == ["data"]
    front.interpret()
    front.interpret_ei()
    assert model.asked == ["data"]


def test_the_memo_keys_calls_as_passed():
    interpreter = Recorder({"run_ei"})
    front = Interpreter("data", Model(interpreter))
    bare, positional, keyword = front.interpret_ei(), front.interpret_ei("test"), front.interpret_ei(dataset="test")
    assert len({id(bare), id(positional), id(keyword)}) == 3 and len(interpreter.calls) == 3
    assert (front.interpret_ei(), front.interpret_ei("test"), front.interpret_ei(dataset="test")) == \
        (bare, positional, keyword)
    assert len(interpreter.calls) == 3
    other = Interpreter("data", Model(interpreter))  # each front has its own memo
    assert other.interpret_ei() is not bare


@pytest.mark.parametrize("model, call, error, asked, runs", [
    # a list cannot key the memo: refused before the model is asked
    (Model(Recorder({"run_coef"})), lambda f: f.interpret_coef(["a"]), TypeError, 0, 0),
    # call errors of the query itself: nothing asked
    (Model(Recorder({"run_ei"})), lambda f: f.interpret_ei(metric="AUC"), TypeError, 0, 0),
    (Model(Recorder({"run_effects_moe_average"})), lambda f: f.interpret_effects_moe_average(), TypeError, 0, 0),
    (Model(Recorder({"run_ei"})), lambda f: f.interpret_ei("a", "b"), TypeError, 0, 0),
    # the interpreter lacks the operation, or there is none: asked once
    (Model(Recorder({"run_ei"})), lambda f: f.get_main_effects(), ModelNotSupported, 1, 0),
    (Model(None), lambda f: f.interpret_ei(), ModelNotSupported, 1, 0),
    # the operation raises: nothing stored, so each call runs it again
    (Model(Recorder({"run_ei"}, failing={"run_ei"})), lambda f: f.interpret_ei(), RuntimeError, 1, 3),
])
def test_failures_store_nothing(model, call, error, asked, runs):
    front = Interpreter("data", model)
    for _ in range(3):
        with pytest.raises(error):
            call(front)
    assert len(model.asked) == asked
    if model.interpreter is not None:
        assert len(model.interpreter.calls) == runs


def test_a_model_without_interpret_fails_with_the_lookup_every_time():
    front = Interpreter("data", object())
    for _ in range(2):
        with pytest.raises(AttributeError, match=r"the model \(object\) offers no interpret operation") as caught:
            front.interpret_ei()
        assert not isinstance(caught.value, ModelNotSupported)
        assert isinstance(caught.value.__cause__, AttributeError)


def test_a_failed_interpret_is_asked_again_until_it_succeeds():
    model = Model(Recorder({"run_ei"}), failures=1)
    front = Interpreter("data", model)
    with pytest.raises(RuntimeError, match="interpret failed"):
        front.interpret_ei()
    result = front.interpret_ei()
    assert front.interpret_ei() is result and front.interpret_fi.__name__ == "interpret_fi"
    front.interpret()
    assert len(model.asked) == 2


def test_the_test_suite_module_names_the_interpreters_from_their_modules():
    import quorvel.testsuite.local_testsuite as local
    from quorvel.testsuite.interpret.decision_tree import InterpretDecisionTree
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA
    from quorvel.testsuite.interpret.linear_model.base import InterpretLinearModel

    assert (local.Interpreter, local.InterpretDecisionTree, local.InterpretLinearModel, local.InterpretFANOVA) == \
        (Interpreter, InterpretDecisionTree, InterpretLinearModel, InterpretFANOVA)
