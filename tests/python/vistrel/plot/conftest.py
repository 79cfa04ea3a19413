"""Spies on the setter functions and the axis merge that the figure classes
call: each call is recorded with its settings (the keyword ones, and the
positional ones after the figure under their parameter names) and then runs
the real function, so the figure model is tested against the real setters,
components and layout helpers."""
import inspect
import sys
import types

import pytest


class FakeComponent:
    """A ready-made option component handed to a figure: settings as
    attributes, rendered by get_params."""

    def __init__(self, **settings):
        self.__dict__.update(settings)

    def get_params(self):
        return {k: (v.get_params() if hasattr(v, "get_params") else v) for k, v in vars(self).items() if v is not None}


class Calls(list):
    def of(self, name):
        return [kw for n, kw in self if n == name]


SPIED = {"vistrel.plot.src.func": ("title_", "grid_", "tooltip_", "toolbox_", "visualmap_", "legend_",
                                   "animation_", "datazoom_", "axis_", "brush_", "event_"),
         "vistrel.plot.utils": ("combine_axis",)}


@pytest.fixture
def chart(monkeypatch):
    """Spies on the setter functions and on combine_axis; yields a namespace
    with the figure classes, the recorded calls, an axis maker and a
    plain component class."""
    import vistrel.plot.src.component.axis  # noqa: F401
    import vistrel.plot.src.func  # noqa: F401
    import vistrel.plot.utils  # noqa: F401

    calls = Calls()

    def spy(name, real, skip):
        params = list(inspect.signature(real).parameters)

        def call(*args, **kwargs):
            settings = dict(zip(params[skip:], args[skip:]))
            settings.update((k, v) for k, v in kwargs.items() if k != "ax")
            calls.append((name, settings))
            return real(*args, **kwargs)

        call.__name__ = name
        return call

    for module, names in SPIED.items():
        mod = sys.modules[module]
        for name in names:
            monkeypatch.setattr(mod, name, spy(name, getattr(mod, name), 1 if name.endswith("_") else 0))

    from vistrel.plot.container import Figure, Figure3D, SubPlots, grid_template
    from vistrel.plot.src.component.axis import Axis

    def axis(**settings):
        """An axis component with a label part, as the axis setter leaves it."""
        settings.setdefault("axisLabel", {})
        return Axis(**settings)

    return types.SimpleNamespace(Figure=Figure, Figure3D=Figure3D, SubPlots=SubPlots, grid_template=grid_template,
                                 calls=calls, Component=FakeComponent, Axis=axis)


class FakeSeries:
    """A series object: its option dict, axis request and property request."""

    def __init__(self, name="s", axis=None, prop=None, **options):
        self.name = name
        self.markLine = None
        self.animation = None
        self._axis = axis or {"x": {"axis_type": "value", "lim": (0, 1)}, "y": {"axis_type": "value", "lim": (0, 1)}}
        self._prop = prop or {}
        self.options = options

    def get_params(self):
        out = {"name": self.name, **self.options}
        if self.markLine is not None:
            out["markLine"] = self.markLine
        return out

    def get_axis(self):
        return {k: dict(v) for k, v in self._axis.items()}

    def get_property(self):
        fields = ("grid", "tooltip", "visualmap")
        return types.SimpleNamespace(**{f: self._prop.get(f) for f in fields})


@pytest.fixture
def series_factory():
    return FakeSeries


class PlacedSeries:
    """A series object with the attributes the layout and merging code read
    and write: type, name, axis indices and tooltip, plus its axis request
    for each of the three dimensions and an empty property request."""

    def __init__(self, name="s", type="line", xAxisIndex=None, yAxisIndex=None, axis=None):
        self.type = type
        self.name = name
        self.xAxisIndex = xAxisIndex
        self.yAxisIndex = yAxisIndex
        self.tooltip = None
        self._axis = axis or {d: {"axis_type": "value", "lim": (0, 1)} for d in "xyz"}

    def get_params(self):
        return {k: v for k, v in vars(self).items() if not k.startswith("_") and v is not None}

    def get_axis(self):
        return {k: dict(v) for k, v in self._axis.items()}

    def get_property(self):
        return types.SimpleNamespace(grid=None, tooltip=None, visualmap=None)


@pytest.fixture
def placed_series():
    return PlacedSeries
