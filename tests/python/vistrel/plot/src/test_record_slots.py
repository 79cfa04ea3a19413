"""How a record stores its options on construction: one attribute set per
option in storing order, list and dict defaults copied for each record, so a
subclass with its own __setattr__ or a data descriptor of an option's name
sees every set."""
import inspect

import pytest

from vistrel.plot.src import component as comp
from vistrel.plot.src.component import axis as axis_pkg
from vistrel.plot.src.component.axis import component as parts
from vistrel.plot.src.series.barseries import BarSeries
from vistrel.plot.src.series.base import SeriesBase
from vistrel.plot.src.series.lineseries import LineSeries

CLASSES = [getattr(comp, n) for n in comp.__all__] + [getattr(axis_pkg, n) for n in axis_pkg.__all__] + [
    parts.MinorTick, parts.MinorSplitLine, SeriesBase, LineSeries, BarSeries,
]


def watched(cls, seen):
    """A subclass that sets every attribute through a __setattr__ of its own, noting each key."""
    def set_and_note(self, k, v):
        seen.append(k)
        object.__setattr__(self, k, v)
    return type("Watched" + cls.__name__, (cls,), {"__setattr__": set_and_note})


def some_arguments(cls):
    """Every other parameter given a text of its own (the rest left to their defaults)."""
    params = [p for p in inspect.signature(cls).parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    return {p.name: f"v_{p.name}" for p in params[::2]}


def emitted(record):
    """The record's option block, or the error emitting it raises (a text where a component goes)."""
    try:
        return record.get_params()
    except TypeError as err:
        return str(err).split(".", 1)[1]  # without the class name that opens it


@pytest.mark.parametrize("given", [False, True], ids=["defaults", "given"])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_records_store_what_attribute_sets_store_in_that_order(cls, given):
    kwargs = some_arguments(cls) if given else {}
    seen = []
    record, noted = cls(**kwargs), watched(cls, seen)(**kwargs)
    assert list(vars(record).items()) == list(vars(noted).items())
    assert list(dict.fromkeys(seen)) == list(vars(noted))  # every option set, in storing order
    # List and dict defaults are the record's own.
    other = cls(**kwargs)
    for key, value in vars(record).items():
        if isinstance(value, (list, dict)):
            assert value is not vars(other)[key], key
    if hasattr(cls, "get_params"):
        assert emitted(record) == emitted(noted)


def test_a_data_descriptor_of_a_subclass_or_a_later_class_change_is_honoured(monkeypatch):
    seen = []
    kept = property(lambda self: "read", lambda self, v: seen.append(v))
    sub = type("TickWithShow", (parts.AxisTick,), {"show": kept})
    record = sub(show="given")
    assert seen == ["given"] and "show" not in vars(record)

    parts.AxisTick(length=7)  # a record of the class itself before the change
    monkeypatch.setattr(parts.AxisTick, "length", kept, raising=False)
    record = parts.AxisTick(length=9)
    assert seen == ["given", 9] and "length" not in vars(record)
    monkeypatch.undo()
    assert vars(parts.AxisTick(length=3))["length"] == 3
