"""The error classes of quorvel.exceptions."""
import pytest

import quorvel.exceptions as E

SUBCLASSES = [
    "InvalidArgument", "FunctionNotSupported", "EmptyRunIDError", "FeatureNotFoundError", "EffectNotFoundError",
    "ModelNotFoundError", "ModelNotSupported", "EmptyResource", "ComparisonNotEnable", "DatasetNotSplitted",
    "DatasetNotExist", "EmptyDataset", "EmptyModel", "EmptyModels", "ResilienceNotInit",
]


def test_classes_in_definition_order():
    classes = [k for k, v in vars(E).items() if isinstance(v, type)]
    assert classes == ["QuorvelError"] + SUBCLASSES


@pytest.mark.parametrize("name", ["QuorvelError"] + SUBCLASSES)
def test_class_shape(name):
    cls = getattr(E, name)
    assert cls.__module__ == "quorvel.exceptions"
    assert cls.__qualname__ == cls.__name__ == name
    assert cls.__doc__ is None
    assert cls.__bases__ == ((Exception,) if name == "QuorvelError" else (E.QuorvelError,))
    # an empty body: nothing beyond what every class statement puts there
    assert set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__firstlineno__",
                              "__static_attributes__"}


@pytest.mark.parametrize("name", SUBCLASSES)
def test_root_handler_catches_every_subclass(name):
    with pytest.raises(E.QuorvelError) as info:
        raise getattr(E, name)("why")
    assert str(info.value) == "why"


def test_messages_and_args_are_those_of_exception():
    err = E.EmptyModel("x")
    assert str(err) == "x" and err.args == ("x",)
    assert str(E.EmptyModel()) == "" and E.EmptyModel().args == ()
    try:
        raise E.QuorvelError("root")
    except Exception as caught:
        assert caught.args == ("root",)
