"""ValidationResult: the stored attributes and the figure-tree traversal."""
import inspect

import pytest

from quorvel.utils.results import ValidationResult

ATTRS = ["key", "data", "model", "inputs", "value", "table", "func", "options"]


def doc(n):
    """An option document with nested content that must not be visited."""
    return {"chart_id": f"c{n}", "series": {"inner": {"chart_id": "not a figure"}}}


D1, D2, D3, D4 = doc(1), doc(2), doc(3), doc(4)
ODD = frozenset({"odd"})


def test_constructor_stores_the_very_objects():
    r = ValidationResult("k")
    assert r.key == "k"
    assert [getattr(r, a) for a in ATTRS[1:]] == [None] * 7
    assert list(vars(r)) == ATTRS

    inputs, options = {"x": 1}, {"a": D1}
    r = ValidationResult("k", "data", ["m1", "m2"], inputs, value=3, table=None, func=len, options=options)
    inputs["y"] = 2
    assert r.inputs is inputs and r.inputs == {"x": 1, "y": 2}
    assert r.options is options and r.func is len and r.model == ["m1", "m2"]
    r.extra = 1  # an ordinary object
    assert r.extra == 1


def test_class_shape():
    assert ValidationResult.__bases__ == (object,)
    assert ValidationResult.__doc__.splitlines()[0] == (
        "A class to handle validation results and plotting functionality.")
    sig = inspect.signature(ValidationResult)
    assert list(sig.parameters) == ATTRS
    assert sig.parameters["key"].default is inspect.Parameter.empty
    assert all(sig.parameters[a].default is None for a in ATTRS[1:])
    assert ValidationResult._flatten_options.__doc__.splitlines()[0] == (
        "Flatten nested options dictionary into a list of (key, options) pairs.")
    assert ValidationResult.get_figure_names.__doc__.splitlines()[0] == "Show the list of figure names."
    # identity semantics of a plain object
    a, b = ValidationResult("k"), ValidationResult("k")
    assert a != b and a == a and hash(a) != hash(b)


@pytest.mark.parametrize(
    "options, names",
    [
        (None, []),
        ({}, []),
        ({"a": None}, []),
        (D1, [None]),
        ({"a": D1, "b": {"c": D2, "d": {"e": D3}}, "f": D4}, ["a", ("b", "c"), ("b", "d", "e"), "f"]),
        ({0: D1, 1.5: {"x": D2}}, [0, (1.5, "x")]),
        ({True: {"x": D1}}, [(True, "x")]),  # a bool counts as an int
        ({("g", "h"): {"x": D1}}, [("g", "h", "x")]),
        ({("g", "h"): D1}, [("g", "h")]),
        ({"a": D1, "n": None, "b": {"c": None, "d": D2}}, ["a", ("b", "d")]),
        # a figure right under a key of another kind is listed; deeper ones are not
        ({ODD: D1}, [ODD]),
        ({ODD: {"x": D1, "y": {"z": D2}}, "after": D3}, ["after"]),
        # a group under the key None: its entries get top-level paths
        ({None: {"x": D1, "y": {"z": D2}}}, ["x", ("y", "z")]),
        # duplicates are kept
        ({"a": D1, None: {"a": D2}}, ["a", "a"]),
    ],
)
def test_figure_names(options, names):
    r = ValidationResult("k", options=options)
    before = repr(options)
    assert r.get_figure_names() == names
    assert repr(options) == before


def test_flatten_yields_the_figures_themselves_lazily():
    r = ValidationResult("k")
    tree = {"a": D1, "b": {"c": D2}, "bad": 5}
    gen = r._flatten_options(tree)
    assert inspect.isgenerator(gen) or hasattr(gen, "__next__")
    first = next(gen)
    assert first[0] == "a" and first[1] is D1
    assert next(gen) == (("b", "c"), D2)
    with pytest.raises(TypeError):  # the bad value is reached only now
        next(gen)
    assert list(r._flatten_options(None)) == [(None, None)]
    assert list(r._flatten_options(D1, parent_key="ignored")) == [(None, D1)]
    assert list(r._flatten_options({"x": D1}, parent_key="p")) == [(("p", "x"), D1)]
    assert list(r._flatten_options({"x": D1}, parent_key=("p", "q"))) == [(("p", "q", "x"), D1)]
    assert list(r._flatten_options({"x": D1}, parent_key=ODD)) == []


@pytest.mark.parametrize("bad", [{"a": [1, 2]}, {"a": "text"}, {"a": 3}, 3])
def test_values_other_than_dicts_fail(bad):
    with pytest.raises((TypeError, AttributeError)):
        ValidationResult("k", options=bad).get_figure_names()
