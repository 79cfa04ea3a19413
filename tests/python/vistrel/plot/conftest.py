"""Stand-ins for the option components, their setter functions and the
layout helpers that the figure classes call, so the figure model is tested
on its own: each setter function records its call and keeps the settings
on the figure in a small component; the layout helpers follow the
documented arithmetic."""
import math
import sys
import types

import pytest


class FakeComponent:
    """An option component: settings as attributes, rendered by get_params."""

    def __init__(self, **settings):
        self.__dict__.update(settings)

    def get_params(self):
        return {k: (v.get_params() if hasattr(v, "get_params") else v) for k, v in vars(self).items() if v is not None}


class FakeFigsize:
    def __init__(self, width=8, height=6):
        self.height = height if isinstance(height, str) else height * 100
        self.width = width if isinstance(width, str) else width * 100

    def get_params(self):
        return {"height": self.height, "width": self.width}


class FakeAxis(FakeComponent):
    def __init__(self, **settings):
        settings.setdefault("name_", "")
        settings.setdefault("min_", None)
        settings.setdefault("max_", None)
        super().__init__(**settings)

    def get_params(self):
        out = {}
        for k, v in vars(self).items():
            if v is not None:
                out[{"name_": "name", "min_": "min", "max_": "max"}.get(k, k)] = v
        out.setdefault("axisLabel", {})
        out.setdefault("nameGap", 30)
        return out


class Calls(list):
    def of(self, name):
        return [kw for n, kw in self if n == name]


def _percent_number(text, auto):
    return auto if text == "auto" else int(float(str(text).split("%")[0]))


def get_ax_grid_property(grid, position):
    grids = grid if isinstance(grid, list) else [grid]
    values = []
    for g in grids:
        v = g[position] if isinstance(g, dict) else getattr(g, position)
        values.append(v if v == "auto" else int(float(v.split("%")[0])))
    numeric = [v for v in values if v != "auto"]
    return f"{min(numeric)}%" if numeric else "auto%"


def get_relative_left(left, grid_left, grid_right, containlabel=True):
    L = _percent_number(grid_left, 0) + (5 if containlabel else 0)
    R = _percent_number(grid_right, 0)
    T = _percent_number(left, 50)
    value = float(L) if T == 0 else (100 - L - R) / (100 / T) + L
    return f"{float(value)!r}%"


@pytest.fixture
def chart(monkeypatch):
    """Installs the stand-in modules; yields a namespace with the figure
    classes, the recorded setter calls and the fake component classes."""
    calls = Calls()

    def slot_setter(name, attr, make=FakeComponent):
        def setter(ax=None, **settings):
            calls.append((name, dict(settings)))
            kept = {k: v for k, v in settings.items() if v is not None}
            current = getattr(ax, attr)
            if current is None or current == {}:
                setattr(ax, attr, make(**kept))
            else:
                current.__dict__.update(kept)

        setter.__name__ = name
        return setter

    def legend_(ax, **settings):
        calls.append(("legend_", dict(settings)))
        ax.legend = FakeComponent(**{k: v for k, v in settings.items() if v is not None})

    def animation_(ax, animation=True):
        calls.append(("animation_", {"ax": ax, "animation": animation}))
        for s in ax.series:
            s.animation = animation
        ax.animation = FakeComponent(animation=animation)

    def datazoom_(ax=None, **settings):
        calls.append(("datazoom_", dict(settings)))
        ax.dataZoom = [FakeComponent(**settings)]

    def axis_(ax, axis_dim=None, **settings):
        calls.append(("axis_", dict(settings, axis_dim=axis_dim)))
        attr = axis_dim + "Axis"
        lim = settings.pop("lim", None)
        params = {k: v for k, v in settings.items() if k in ("axis_type", "axis_name", "nameGap")}
        if "axis_name" in params:
            params["name_"] = params.pop("axis_name")
        if lim is not None:
            params["min_"], params["max_"] = lim
        if getattr(ax, attr, None) is None:
            setattr(ax, attr, [FakeAxis(**params)])
        else:
            getattr(ax, attr)[0].__dict__.update(params)

    def combine_axis(axis_dict_list):
        calls.append(("combine_axis", {"axis_dict_list": list(axis_dict_list)}))
        merged = dict(axis_dict_list[0])
        for d in axis_dict_list[1:]:
            if "lim" in d:
                merged["lim"] = (min(merged["lim"][0], d["lim"][0]), max(merged["lim"][1], d["lim"][1]))
        return merged

    func = types.ModuleType("vistrel.plot.src.func")
    for name, attr in [("title_", "title"), ("grid_", "grid"), ("tooltip_", "tooltip"), ("toolbox_", "toolbox"),
                       ("visualmap_", "visualmap"), ("brush_", "brush"), ("event_", "event")]:
        setattr(func, name, slot_setter(name, attr))
    func.legend_, func.animation_, func.datazoom_, func.axis_ = legend_, animation_, datazoom_, axis_

    component = types.ModuleType("vistrel.plot.src.component")
    component.Figsize = FakeFigsize
    utils = types.ModuleType("vistrel.plot.utils")
    utils.get_ax_grid_property = get_ax_grid_property
    utils.get_relative_left = get_relative_left
    utils.combine_axis = combine_axis
    src = types.ModuleType("vistrel.plot.src")
    src.__path__ = []
    for name, mod in [("vistrel.plot.src", src), ("vistrel.plot.src.func", func),
                      ("vistrel.plot.src.component", component), ("vistrel.plot.utils", utils)]:
        monkeypatch.setitem(sys.modules, name, mod)

    from vistrel.plot.container import Figure, Figure3D, SubPlots, grid_template

    return types.SimpleNamespace(Figure=Figure, Figure3D=Figure3D, SubPlots=SubPlots, grid_template=grid_template,
                                 calls=calls, Component=FakeComponent, Axis=FakeAxis, Figsize=FakeFigsize)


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
