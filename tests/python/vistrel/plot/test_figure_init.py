"""Figure initialization: what a figure derives from its series."""
import json

import pytest

BAR_TOOLTIP = {"tooltip": {"trigger": "item", "type": "cross"}}


def test_series_objects_give_axes_property_toolbox_and_grid(chart, series_factory):
    bar = series_factory("bar", axis={"x": {"axis_type": "category", "data": ["a", "b"]},
                                      "y": {"axis_type": "value", "lim": (0, 3)}}, prop=BAR_TOOLTIP)
    fig = chart.Figure(series=[bar, series_factory("line", axis={"x": {"axis_type": "category", "data": ["c"]},
                                                                 "y": {"axis_type": "value", "lim": (-1, 2)}})])
    names = [n for n, _ in chart.calls]
    assert names == ["combine_axis", "axis_", "combine_axis", "axis_", "tooltip_", "toolbox_", "grid_"]
    assert chart.calls.of("combine_axis")[0]["axis_dict_list"] == [
        {"axis_type": "category", "data": ["a", "b"]}, {"axis_type": "category", "data": ["c"]}]
    # the y limits (0, 3) and (-1, 2) join to -0.75 .. 2.75, widened once more
    assert chart.calls.of("axis_")[1]["lim"] == (-1.1, 3.1) and chart.calls.of("axis_")[1]["axis_dim"] == "y"
    tooltip = chart.calls.of("tooltip_")[0]
    assert (tooltip["trigger"], tooltip["type"]) == ("item", "cross")
    assert chart.calls.of("toolbox_")[0]["tool_list"] == ["dataZoom", "saveAsImage"]
    assert chart.calls.of("grid_")[0]["left"] == "5%"
    assert fig.xAxis is not None and fig.yAxis is not None


def test_only_the_first_series_is_asked_for_its_property(chart, series_factory):
    heat = series_factory("heat", prop={"visualmap": {"type": "continuous"}})
    chart.Figure(series=[series_factory("line"), heat])
    assert chart.calls.of("visualmap_") == []


def test_given_axes_are_kept(chart, series_factory):
    given = [chart.Axis(type_="category")]
    fig = chart.Figure(series=[series_factory()], xAxis=given)
    assert fig.xAxis is given
    assert [kw["axis_dim"] for kw in chart.calls.of("axis_")] == ["y"]


def test_a_grid_asked_for_by_the_series_is_kept(chart, series_factory):
    graph = series_factory("graph", prop={"grid": {"show": False}})
    fig = chart.Figure(series=[graph])
    assert len(chart.calls.of("grid_")) == 1 and fig.grid.show is False


def test_given_toolbox_and_grid_are_kept(chart, series_factory):
    fig = chart.Figure(series=[series_factory()], toolbox={"show": False}, grid={"left": "1%"})
    assert chart.calls.of("toolbox_") == chart.calls.of("grid_") == []
    assert fig.toolbox == {"show": False}


def test_plain_dict_series_derive_nothing(chart):
    fig = chart.Figure(series=[{"type": "bar", "data": [1]}])
    assert fig.xAxis is None and fig.yAxis is None
    assert [n for n, _ in chart.calls] == ["toolbox_", "grid_"]


def test_reassigned_series_change_nothing_until_initialization_runs_again(chart, series_factory):
    fig = chart.Figure(xAxis=[chart.Axis()])
    fig.series = [series_factory()]
    assert fig.yAxis is None
    fig._initialization()
    assert fig.yAxis is not None and [kw["axis_dim"] for kw in chart.calls.of("axis_")] == ["y"]


def test_series_without_an_axis_entry_is_a_key_error(chart, series_factory):
    with pytest.raises(KeyError):
        chart.Figure(series=[series_factory(axis={"y": {}})])


def test_setters_read_their_module_as_an_import_would(chart, series_factory, monkeypatch):
    # The setters' module is read from sys.modules at each call: None there
    # fails as the import would, and the module put back serves again.
    import sys

    fig = chart.Figure(series=[series_factory(axis={"x": {"axis_type": "value", "lim": (0, 1)},
                                                    "y": {"axis_type": "value", "lim": (0, 1)}})])
    module = sys.modules["vistrel.plot.src.func"]
    monkeypatch.setitem(sys.modules, "vistrel.plot.src.func", None)
    with pytest.raises(ImportError, match="vistrel.plot.src.func"):
        fig.set_xaxis(axis_name="a")
    assert fig.xAxis[0].name_ == ""  # left as the figure derived it
    sys.modules["vistrel.plot.src.func"] = module
    fig.set_xaxis(axis_name="b")
    assert fig.xAxis[0].name_ == "b" and chart.calls.of("axis_")[-1]["axis_name"] == "b"


def routed(cls, name):
    """A subclass of `cls` called `name` whose toolbox and grid setters are
    Python functions handing on to the class's own."""
    def set_toolbox(self, *args, **kwargs):
        return cls.set_toolbox(self, *args, **kwargs)

    def set_grid(self, *args, **kwargs):
        return cls.set_grid(self, *args, **kwargs)

    return type(name, (cls,), {"set_toolbox": set_toolbox, "set_grid": set_grid})


def exact(value):
    """`value` as text in which key order and value types count (15 and
    15.0, True and 1 differ), as they do in the emitted document."""
    return json.dumps(value, default=repr)


def records(fig):
    return exact({slot: (type(getattr(fig, slot)).__name__, vars(getattr(fig, slot))) for slot in ("toolbox", "grid")})


@pytest.mark.parametrize("name", ["Figure", "Chart"])
def test_default_toolbox_and_grid_are_those_the_setters_make(name):
    # Without a toolbox or grid given, a figure gets the records that its
    # set_toolbox() and set_grid() make: a Grid on a Figure, a Grid3D (no
    # label containment) on a class of another name.
    import numpy as np
    from vistrel.plot.charts import lineplot
    from vistrel.plot.container import Figure

    series = lineplot(np.linspace(0, 1, 5), np.arange(5.0)).series
    own = Figure if name == "Figure" else type(name, (Figure,), {})
    made, general = own(series=series, chart_id="c"), routed(Figure, name)(series=series, chart_id="c")
    assert records(made) == records(general)
    assert type(made.grid).__name__ == ("Grid" if name == "Figure" else "Grid3D")
    assert exact(made.render()) == exact(general.render())
    # every figure's records are its own
    other = own(series=series)
    made.toolbox.feature["dataZoom"]["yAxisIndex"] = "none"
    assert other.toolbox.feature == {"dataZoom": {}, "saveAsImage": {}}


def test_a_layout_gets_the_toolbox_its_setter_makes():
    import numpy as np
    from vistrel.plot.charts import barplot
    from vistrel.plot.container import SubPlots

    def plots():
        return [barplot(x=np.array(["a", "b"]), y=np.array([1, 2]))]

    made, general = SubPlots(plots=plots(), chart_id="c"), routed(SubPlots, "SubPlots")(plots=plots(), chart_id="c")
    assert exact(vars(made.toolbox)) == exact(vars(general.toolbox))
    assert exact(made.render()) == exact(general.render())


@pytest.mark.parametrize("where", ["class", "instance", "attribute lookup"])
def test_stand_ins_for_the_setters_are_called(chart, series_factory, monkeypatch, where):
    # A grid setter patched on the class, set on one figure, or handed out by
    # a class's own attribute lookup is called as the figure makes its
    # defaults; the toolbox still comes from its own setter.
    called = []
    stand_in = lambda *args: called.append("grid")  # noqa: E731
    if where == "class":
        monkeypatch.setattr(chart.Figure, "set_grid", stand_in)
        fig = chart.Figure(series=[series_factory()])
    elif where == "instance":
        fig = chart.Figure(series=[series_factory()])
        fig.toolbox, fig.grid, fig.set_grid = None, None, stand_in
        chart.calls.clear()
        fig._initialization()
    else:
        class Looked(chart.Figure):
            def __getattribute__(self, name):
                return stand_in if name == "set_grid" else super().__getattribute__(name)

        fig = Looked(series=[series_factory()])
    assert called == ["grid"] and fig.grid is None
    assert [n for n, _ in chart.calls][-1] == "toolbox_"
