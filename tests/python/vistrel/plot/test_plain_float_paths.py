"""The steps that read plain float64 values in place give what their
general steps give for the same values held as generic objects: the limits
of an axis, the checks of a chart's numeric arguments; and the names the
builders and the axis setter read from other modules are read at the call,
as an import would read them."""
import sys

import numpy as np
import pytest

import vistrel.plot.charts.utils as chart_utils
from vistrel.plot.charts import lineplot, scatterplot
from vistrel.plot.utils import auto_lim

NAN, INF = float("nan"), float("inf")

VALUES = [
    [0.0, 0.001, 0.5, 1.0],
    [0.6369616873214543] * 5,
    [-3.25, 7.5, NAN, 2.0],
    [NAN, NAN],
    [],
    [1e-12, 3e-12],
    [-1500.0, 2829.0, 12.0],
    [0.0],
    [5.0, INF, 1.0],
]


def same(a, b):
    return (a is None and b is None) or a == b or (a != a and b != b)


@pytest.mark.parametrize("values", VALUES)
@pytest.mark.parametrize("kwargs", [{}, {"round_num": 4}, {"from_zero": True}])
def test_limits_of_float_values_are_those_of_the_same_objects(values, kwargs):
    general = auto_lim(np.array(values, dtype=object), **kwargs)
    for form in (np.array(values, dtype=np.float64), [float(v) for v in values],
                 [np.float64(v) for v in values], np.array(values)[::-1][::-1]):
        lo, hi = auto_lim(form, **kwargs)
        assert same(lo, general[0]) and same(hi, general[1]), form
        assert type(lo) is type(general[0]) and type(hi) is type(general[1])


def outcome(call):
    try:
        call()
    except (TypeError, ValueError) as e:
        return type(e), str(e)
    return None


@pytest.mark.parametrize(
    "values, passes",
    [([0.0, 0.5, 1.0], True), ([0.0, INF, 1.0], False), ([NAN, 0.2, 0.4], True), ([-INF, 0.0, 1.0], False),
     ([0.3, 0.3, 0.3], True)],
)
def test_checks_of_float_points_match_those_of_the_same_objects(values, passes):
    # lineplot's x takes finite positions (NaN marks a missing one)
    y = np.zeros(len(values))
    fast = outcome(lambda: lineplot(np.array(values), y))
    assert fast == outcome(lambda: lineplot(np.array(values, dtype=object), y))
    assert (fast is None) == passes


@pytest.mark.parametrize(
    "opacity, passes",
    [([0.0, 0.5, 1.0], True), ([0.2, 1.5, 0.1], False), ([-0.1, 0.5, 0.5], False), ([NAN, 0.5, 0.5], True),
     ([0.5, INF, 0.5], False), ([1.0, 1.0, 1.0], True)],
)
def test_bounded_float_values_are_checked_as_the_same_objects(opacity, passes):
    # opacity takes one value in [0, 1] per point
    x, y = np.arange(3.0), np.arange(3.0)
    fast = outcome(lambda: scatterplot(x, y, opacity=np.array(opacity)))
    assert fast == outcome(lambda: scatterplot(x, y, opacity=np.array(opacity, dtype=object)))
    assert (fast is None) == passes


def test_builders_read_their_helpers_at_the_call(monkeypatch):
    x = np.linspace(0, 1, 5)
    seen = []
    check_input = chart_utils.check_input

    def spy(inputs):
        seen.append(len(inputs))
        return check_input(inputs)

    monkeypatch.setattr(chart_utils, "check_input", spy)
    lineplot(x, x)
    assert seen == [2]

    module = sys.modules["vistrel.plot.charts.utils"]
    monkeypatch.setitem(sys.modules, "vistrel.plot.charts.utils", None)
    with pytest.raises(ImportError, match="vistrel.plot.charts.utils"):
        lineplot(x, x)
    sys.modules["vistrel.plot.charts.utils"] = module
    assert len(lineplot(x, x).series[0].data) == 5


def test_the_axis_setter_reads_its_part_classes_at_the_call(monkeypatch):
    import vistrel.plot.src.component.axis as parts

    fig = lineplot(np.linspace(0, 1, 3), np.zeros(3))
    made = []

    class Tick(parts.AxisTick):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(parts, "AxisTick", Tick)
    fig.set_xaxis(lim=[0, 1])
    assert made == [{"alignWithLabel": "none", "show": True}] and type(fig.xAxis[0].axisTick) is Tick
    monkeypatch.setitem(sys.modules, "vistrel.plot.src.component.axis", None)
    with pytest.raises(ImportError, match="vistrel.plot.src.component.axis"):
        fig.set_yaxis(axis_name="y")


LABELS = [
    ["b", "a", "b", "c", "a"],
    ["só", "so", "só", "ß"],
    ["one"],
    ["x"] * 6,
    [],
]


@pytest.mark.parametrize("labels", LABELS)
def test_distinct_text_labels_are_numpys_in_order_of_appearance(labels):
    label = np.array(labels, dtype=object)
    first = np.sort(np.unique(label, return_index=True)[1]) if labels else np.array([], dtype=int)
    got = chart_utils.get_unique_label(label)
    assert got.dtype == object and got.tolist() == label[first].tolist()


@pytest.mark.parametrize("labels", LABELS[:4] + [[1, "a", 1, "a"]])
def test_each_line_holds_the_points_of_its_label(labels):
    n = len(labels)
    x, y = np.arange(n, dtype=float)[::-1].copy(), np.arange(n, dtype=float) * 2
    fig = lineplot(x, y, label=np.array(labels, dtype=object))
    label = np.array(labels, dtype=object)
    names = [str(v) for v in label[np.sort(np.unique(label.astype(str), return_index=True)[1])]]
    assert [s.name for s in fig.series] == names
    for s, name in zip(fig.series, names):
        mask = np.array([str(v) == name for v in labels])
        order = np.argsort(x[mask], kind="stable")
        assert s.data == [[a, b] for a, b in zip(x[mask][order].tolist(), y[mask][order].tolist())]
