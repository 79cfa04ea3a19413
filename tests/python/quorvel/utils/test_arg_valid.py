"""validate_features: accepted forms and the exact rejection messages."""
import inspect

import pytest

from quorvel.exceptions import InvalidArgument
from quorvel.utils.arg_valid import validate_features

NAMES = ["a", "b", "c"]


@pytest.mark.parametrize(
    "features, names",
    [
        (None, []),
        ("a", ["a", "b"]),
        (("a",), NAMES),
        (("a", "b"), NAMES),
        ((), NAMES),
        ((("a",), ("b",), ("c",)), NAMES),
        (("a", ("b",), ("c",)), NAMES),
        (("a", ("b",)), ("a", "b")),  # any container with a membership test
    ],
)
def test_accepted(features, names):
    assert validate_features(features, names) is None


@pytest.mark.parametrize(
    "features, message",
    [
        ("z", "Feature 'z' is not in the provided feature_names list."),
        (("a", "b", "c"), "features tuple must contain 1 or 2 elements."),
        # the first problem met wins: the missing name, not the count
        (("a", "b", "z"), "Feature 'z' is not in the provided feature_names list."),
        ((("z",),), "Feature 'z' is not in the provided feature_names list."),
        ((("a", "b"),), "Invalid element ('a', 'b') in features tuple. "
                        "Elements must be strings or single-element string tuples."),
        (((1,),), "Invalid element (1,) in features tuple. Elements must be strings or single-element string tuples."),
        (((),), "Invalid element () in features tuple. Elements must be strings or single-element string tuples."),
        ((1,), "Invalid type int in features tuple."),
        (("a", 2.5), "Invalid type float in features tuple."),
        (("z", 2.5), "Feature 'z' is not in the provided feature_names list."),
        ((["a"],), "Invalid type list in features tuple."),
        (["a"], "features must be a string, tuple, or None."),
        (3, "features must be a string, tuple, or None."),
        ({"a": 1}, "features must be a string, tuple, or None."),
    ],
)
def test_rejected_with_exact_message(features, message):
    with pytest.raises(InvalidArgument) as info:
        validate_features(features, NAMES)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_names_are_checked_by_membership_of_the_container():
    class OnlyA:
        def __contains__(self, item):
            return item == "a"

    validate_features(("a", ("a",)), OnlyA())
    with pytest.raises(InvalidArgument, match="Feature 'b'"):
        validate_features("b", OnlyA())


def test_signature_and_docstring():
    sig = inspect.signature(validate_features)
    assert list(sig.parameters) == ["features", "feature_names"]
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    assert validate_features.__doc__.startswith(
        "Validates the 'features' argument to ensure all specified features are present in 'feature_names'.")
    for form in ["None", "'feature1'", "('feature1',)", "(('feature1',),)", "('feature1', 'feature2')",
                 "(('feature1',), ('feature2',))"]:
        assert form in validate_features.__doc__
