"""Natively built classes behave like classes written in Python."""
import collections.abc
import inspect
import pickle
import pydoc

import dill
import numpy as np
import pytest

import _qvtest
from _qvtest import Plain, ProbeError


def test_signatures_are_real():
    assert str(inspect.signature(Plain)) == "(a, b=2, *args, c, d=None, **kwargs)"
    assert str(inspect.signature(Plain.__init__)) == "(self, a, b=2, *args, c, d=None, **kwargs)"
    assert str(inspect.signature(Plain(1, c=0).total)) == "(extra: 'int' = 0) -> 'int'"
    assert str(inspect.signature(Plain.make)) == "(a)"
    assert str(inspect.signature(Plain.twice)) == "(x)"
    assert str(inspect.signature(_qvtest.raise_probe)) == "(message)"
    kinds = [p.kind.name for p in inspect.signature(Plain.__init__).parameters.values()]
    assert kinds == ["POSITIONAL_OR_KEYWORD"] * 3 + ["VAR_POSITIONAL", "KEYWORD_ONLY", "KEYWORD_ONLY", "VAR_KEYWORD"]
    assert Plain.total.__annotations__ == {"extra": "int", "return": "int"}


def test_names_docs_and_help():
    assert Plain.__module__ == "_qvtest"
    assert Plain.__qualname__ == "Plain"
    assert Plain.total.__qualname__ == "Plain.total"
    assert Plain.total.__module__ == "_qvtest"
    assert Plain.__doc__.startswith("A plain class built natively.")
    assert Plain.total.__doc__ == "Return a + b + extra."
    text = pydoc.render_doc(Plain, renderer=pydoc.plaintext)
    assert "total(self, extra: 'int' = 0) -> 'int'" in text
    assert "Return a + b + extra." in text
    assert "make(a) from builtins.type" in text or "make(a)" in text
    assert "doubled" in text and "Twice a." in text
    assert inspect.isroutine(Plain.total)


def test_binding_like_python():
    p = Plain(1, 5, 6, 7, c=3, e=9)
    assert (p.a, p.b, p.args, p.c, p.d, p.kwargs) == (1, 5, (6, 7), 3, None, {"e": 9})
    assert p.total() == 6 and p.total(4) == 10 and p.total(extra=4) == 10
    assert Plain.total(p, 1) == 7  # unbound call through the class
    assert p.total.__self__ is p
    items, table, flag = p.defaults()
    assert items == [] and items is p.defaults()[0]  # one default object, as in a def
    assert table == {"k": (1, 2.5)} and flag is False


def test_constructor_keeps_the_objects_passed():
    marker, data = object(), [1, 2]
    p = Plain(data, marker, c=data)
    assert p.a is data and p.b is marker and p.c is data


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: Plain(), "Plain.__init__() missing 1 required positional argument: 'a'"),
        (lambda: Plain(1), "Plain.__init__() missing 1 required keyword-only argument: 'c'"),
        (lambda: Plain(1, c=2, a=3), "Plain.__init__() got multiple values for argument 'a'"),
        (lambda: Plain(1, c=0).total(1, 2), "Plain.total() takes 2 positional arguments but 3 were given"),
        (lambda: Plain(1, c=0).total(bad=1), "Plain.total() got an unexpected keyword argument 'bad'"),
    ],
)
def test_argument_errors_read_like_pythons(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("key", [lambda name: "".join([name[:1], name[1:]]), type("Key", (str,), {})],
                         ids=["text-made-at-run-time", "str-subclass"])
def test_keywords_other_than_the_interned_names_bind_by_name(key):
    # Keywords that are not the parameter names' own objects (as C++ callers
    # pass them) bind by their text.
    p = Plain(1, **{key("c"): 0})
    assert p.c == 0 and p.total(**{key("extra"): 4}) == p.total(extra=4) == p.total() + 4
    with pytest.raises(TypeError) as info:
        p.total(**{key("extrb"): 4})
    assert str(info.value) == "Plain.total() got an unexpected keyword argument 'extrb'"


def test_properties_classmethods_staticmethods_and_order():
    p = Plain(4, c=0)
    assert p.doubled == 8
    with pytest.raises(AttributeError):
        p.doubled = 1
    p.label = "abc"
    assert p.label == "ABC"
    assert isinstance(Plain.__dict__["doubled"], property)
    assert isinstance(Plain.__dict__["make"], classmethod)
    assert isinstance(Plain.__dict__["twice"], staticmethod)
    assert Plain.make(3).a == 3 and Plain.twice(5) == 10
    names = [k for k in Plain.__dict__ if not k.startswith("__") or k == "__init__"]
    assert names == ["FIRST", "__init__", "SECOND", "total", "doubled", "label", "make", "twice", "secret",
                     "defaults", "count_up"]


def test_private_attributes_are_name_mangled():
    p = Plain(1, c=0)
    assert p._Plain__secret == "hidden" and p.secret() == "hidden"
    assert "__secret" not in vars(p)


def test_generator_methods():
    p = Plain(1, c=0)
    assert list(p.count_up(4)) == [0, 1, 2, 3]
    g = p.count_up(10)
    assert isinstance(g, collections.abc.Generator)
    assert next(g) == 0 and g.send(3) == 4 and next(g) == 5
    g.close()
    with pytest.raises(StopIteration):
        next(g)
    g = p.count_up(10)
    with pytest.raises(ValueError, match="stop"):
        g.throw(ValueError("stop"))
    assert list(g) == []


def test_subclassing_from_python():
    class Child(Plain):
        EXTRA = 1

        def total(self, extra=0):
            return super().total(extra) * 10

    c = Child(1, c=0)
    assert c.total(1) == 40 and c.doubled == 2 and isinstance(c, Plain)
    assert Child.make(2).__class__ is Child


def test_exception_subclass():
    err = ProbeError("bad thing", code=4)
    assert isinstance(err, Exception) and err.args == ("bad thing",) and err.code == 4
    with pytest.raises(ProbeError, match="^boom$"):
        _qvtest.raise_probe("boom")
    with pytest.raises(IndexError, match="index 7 is out of range"):
        _qvtest.cpp_throw()


@pytest.mark.parametrize("dumps,loads", [(pickle.dumps, pickle.loads), (dill.dumps, dill.loads)])
def test_pickle_round_trips(dumps, loads):
    p = Plain([1, 2], c={"x": 1}, extra="kw")
    p.label = "z"
    q = loads(dumps(p))
    assert type(q) is Plain and vars(q) == vars(p)
    assert loads(dumps(Plain.total)) is Plain.total
    assert loads(dumps(Plain)) is Plain
    e = loads(dumps(ProbeError("m", 3)))
    assert type(e) is ProbeError and e.args == ("m",)


def test_scikit_learn_estimator():
    from sklearn.base import clone, is_classifier

    from _qvtest.sk import ThresholdClassifier

    weights = [1, 2]
    est = ThresholdClassifier(threshold=0.5, weights=weights)
    assert est.weights is weights
    assert est.get_params() == {"name": "probe", "threshold": 0.5, "weights": [1, 2]}
    assert repr(est) == "ThresholdClassifier(threshold=0.5, weights=[1, 2])"
    est.set_params(threshold=0.1)
    assert est.threshold == 0.1
    twin = clone(est)
    assert twin is not est and twin.get_params() == est.get_params()
    assert is_classifier(est)
    X, y = np.array([[0.0], [0.2], [0.9]]), np.array([0, 1, 1])
    assert est.fit(X, y) is est
    assert est.predict(X).tolist() == [0, 1, 1] and est.score(X, y) == 1.0


def test_torch_module_trains_one_step():
    torch = pytest.importorskip("torch")
    from _qvtest.nn import TinyNet

    torch.manual_seed(0)
    net = TinyNet(3)
    assert isinstance(net, torch.nn.Module)
    assert len(list(net.parameters())) == 2  # the linear layer was registered
    x, y = torch.randn(16, 3), torch.randn(16, 1)
    opt = torch.optim.SGD(net.parameters(), lr=0.1)
    before = torch.nn.functional.mse_loss(net(x), y)
    opt.zero_grad()
    before.backward()
    opt.step()
    after = torch.nn.functional.mse_loss(net(x), y)
    assert after.item() < before.item()


def test_traitlets_class_with_synced_trait():
    from _qvtest.traits import Counter

    c = Counter()
    seen = []
    c.observe(lambda change: seen.append(change["new"]), "value")
    c.bump()
    c.bump(by=3)
    assert c.value == 4 and seen == [1, 4]
    assert list(Counter.class_traits(sync=True)) == ["value"]
