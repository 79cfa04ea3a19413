"""The setter functions behind the figure setters, on real figures and components."""
import inspect

import numpy as np
import pytest

import vistrel.plot.src.component as component
from vistrel.plot.config import DEFAULT_SQUENCIAL_PALETTE, DEFAULT_TITLE_SIZE
from vistrel.plot.container import Figure, Figure3D
from vistrel.plot.src.func import (
    _axis_base, _check_axis_param, animation_, axis_, brush_, datazoom_, event_, grid_, legend_, title_, toolbox_,
    tooltip_, visualmap_,
)
from vistrel.plot.utils import auto_lim


@pytest.fixture
def fig():
    return Figure()


class Recorder:
    """Stands for a component class: records the keywords of each build."""

    def __init__(self, cls):
        self.cls, self.calls = cls, []

    def __call__(self, **kwargs):
        self.calls.append(list(kwargs.items()))
        return self.cls(**kwargs)


@pytest.fixture
def record(monkeypatch):
    def install(name):
        rec = Recorder(getattr(component, name))
        monkeypatch.setattr(component, name, rec)
        return rec

    return install


def test_signatures():
    names = lambda f: list(inspect.signature(f).parameters)
    assert names(axis_) == ["ax", "axis_dim", "show", "axis_type", "axis_name", "data", "fontsize", "lim",
                            "boundaryGap", "splitNumber", "nameGap", "axisLabel_overflow", "axisLabel_width",
                            "inverse", "axisLabel_interval", "splitArea_show", "nameLocation", "axisLabel_rotate",
                            "splitLine_show", "axisTick_align", "axis_list", "dimension", "ignored"]
    assert len(names(_axis_base)) == 36
    assert names(legend_)[3:8] == ["loc", "top", "bottom", "left", "right"] and len(names(legend_)) == 16
    assert names(visualmap_)[:4] == ["ax", "show", "type", "color"] and len(names(visualmap_)) == 19
    assert inspect.signature(title_).parameters["fontsize"].default == DEFAULT_TITLE_SIZE
    assert inspect.signature(visualmap_).parameters["color"].default is DEFAULT_SQUENCIAL_PALETTE
    assert names(event_) == ["ax", "link_id", "type_", "task", "plot_type", "event_id"]


# ------------------------------------------------------------------------ axes

def test_first_single_axis_call_creates_the_list(fig):
    axis_(fig, "x", axis_type="value", axis_name="age", data=np.array([3, 7, 12]))
    (axis,) = fig.xAxis
    assert (axis.type_, axis.name_, axis.data) == ("value", "age", [3, 7, 12])
    assert (axis.min_, axis.max_) == auto_lim([3, 7, 12], round_num=4) == (2.1, 12.9)
    assert axis.nameGap == 30 and axis.splitNumber == 5  # left None: the axis defaults
    assert (axis.axisLabel.showMinLabel, axis.axisLabel.showMaxLabel) == (False, False)
    assert axis.axisPointer == {"show": False} and axis.axisLine == {}


def test_second_call_updates_the_same_axis_and_rebuilds_its_parts(fig):
    axis_(fig, "x", axis_type="value", axis_name="age", lim=(0, 10))
    axis = fig.xAxis[0]
    parts = [axis.nameTextStyle, axis.axisLabel, axis.splitArea, axis.splitLine, axis.axisTick, axis.axisLine,
             axis.axisPointer]
    axis_(fig, "x", fontsize=20)
    assert fig.xAxis == [axis] and axis.name_ == "age" and axis.type_ == "value"
    assert (axis.min_, axis.max_) == (0, 10)  # a value axis without lim keeps its limits
    new = [axis.nameTextStyle, axis.axisLabel, axis.splitArea, axis.splitLine, axis.axisTick, axis.axisLine,
           axis.axisPointer]
    assert all(a is not b for a, b in zip(parts, new)) and axis.nameTextStyle.fontSize == 20


@pytest.mark.parametrize("dim, dimension, gap", [("y", "2d", "auto"), ("y", "3d", "auto"), ("x", "2d", 30),
                                                 ("z", "3d", 30)])
def test_name_gap_of_y_axes_is_left_to_the_page(dim, dimension, gap):
    f = Figure3D()
    axis_(f, dim, dimension=dimension)
    assert getattr(f, dim + "Axis")[0].nameGap == gap


def test_hidden_axis(fig):
    axis_(fig, "y", show=False, splitLine_show=True, axis_type="value")
    axis = fig.yAxis[0]
    assert axis.show is False and axis.splitLine.show is False
    assert axis.axisLabel.show is False and axis.axisTick.show is False
    assert axis.axisLine == {"lineStyle": {"opacity": 0}} and axis.axisPointer == {"show": False}


def test_category_axis_ignores_and_clears_limits(fig):
    axis_(fig, "x", axis_type="value", lim=(1, 5))
    axis_(fig, "x", axis_type="category", lim=(1, 5), data=["a", "b"])
    axis = fig.xAxis[0]
    assert (axis.min_, axis.max_) == (None, None)
    assert (axis.axisLabel.showMinLabel, axis.axisLabel.showMaxLabel) == (True, None)


def test_type_and_labels_are_taken_from_the_stored_axis(fig):
    axis_(fig, "x", axis_type="value", axisLabel_rotate=45, axisLabel_width=60, axisLabel_interval=2, lim=(0, 1))
    axis_(fig, "x", axis_name="n")
    axis = fig.xAxis[0]
    assert axis.type_ == "value" and (axis.axisLabel.showMinLabel, axis.axisLabel.showMaxLabel) == (False, False)
    assert (axis.axisLabel.rotate, axis.axisLabel.width, axis.axisLabel.interval) == (45, 60, 2)
    assert axis.axisLabel.overflow == "none"  # a given overflow is never inherited
    axis_(fig, "x", axisLabel_overflow=None, axisLabel_rotate=0)
    assert axis.axisLabel.overflow == "none" and axis.axisLabel.rotate == 0


def test_value_axis_without_data_or_limits(fig):
    axis_(fig, "x", axis_type="value")
    assert (fig.xAxis[0].min_, fig.xAxis[0].max_) == (None, None)


def test_axis_list_call(fig):
    entries = [{"axis_type": "value", "splitNumber": 4, "nameLocation": "middle", "axisLabel_interval": 0,
                "data": [1, 2, 3]},
               {"axis_type": "category", "splitNumber": 2, "nameLocation": "end", "axisLabel_interval": 1,
                "data": ["a"], "show": False}]
    axis_(fig, "y", axis_list=entries, axisLabel_rotate=30, ignored=True, inverse=True)
    first, second = fig.yAxis
    assert (first.type_, first.splitNumber, first.nameLocation) == ("value", 4, "middle")
    assert (first.min_, first.max_) == auto_lim([1, 2, 3], round_num=4)
    assert first.nameGap == 30 and first.inverse is None  # neither "auto" nor the call's own options
    assert second.show is False and (second.min_, second.max_) == (None, None)
    assert all(a.ignored is True and a.axisLabel.rotate == 30 for a in (first, second))
    assert second.axisLabel.showMinLabel is True and first.axisLabel.showMinLabel is False
    assert set(entries[0]) >= {"axis_name", "fontsize", "lim", "splitArea_show", "axisTick_align", "dimension"}
    # a later list call updates in place and appends past the end
    axis_(fig, "y", axis_list=[{"axis_type": "value", "splitNumber": 9, "nameLocation": "end",
                                "axisLabel_interval": 0}] * 3)
    assert fig.yAxis[:2] == [first, second] and len(fig.yAxis) == 3
    assert first.splitNumber == 9 and (first.min_, first.max_) == auto_lim([1, 2, 3], round_num=4)


def test_new_axis_past_the_end_takes_limits_from_its_data(fig):
    axis_(fig, "x", axis_type="value", lim=(0, 1))
    _axis_base(fig, "xAxis", ax_idx=5, type_="value", data=[10, 20])
    assert len(fig.xAxis) == 2 and (fig.xAxis[1].min_, fig.xAxis[1].max_) == auto_lim([10, 20], round_num=4)


@pytest.mark.parametrize("entry, error, applied", [
    ({"splitNumber": 1, "nameLocation": "end", "axisLabel_interval": 0}, "axis_type", 1),
    ({"axis_type": "value", "nameLocation": "end", "axisLabel_interval": 0}, "splitNumber", 1),
    ({"axis_type": "value", "splitNumber": 1, "nameLocation": "end"}, "axisLabel_interval", 1),
])
def test_axis_list_entry_needs_its_keys(fig, entry, error, applied):
    good = {"axis_type": "value", "splitNumber": 1, "nameLocation": "end", "axisLabel_interval": 0, "lim": (0, 1)}
    with pytest.raises(KeyError, match=error):
        axis_(fig, "x", axis_list=[good, entry])
    assert len(fig.xAxis) == applied  # the entries before stay applied


def test_axis_errors(fig):
    with pytest.raises(AttributeError, match="tolist"):
        axis_(fig, "x", data=(1, 2))
    with pytest.raises(IndexError):
        axis_(fig, "x", axis_type="value", lim=(1,))
    assert fig.xAxis is None
    with pytest.raises(KeyError, match="zAxis"):
        axis_(fig, "z")  # a 2-D figure has no z axes


def test_check_axis_param_fills_in_place():
    entry = {"axis_type": "value", "show": False, "lim": None}
    assert _check_axis_param(entry) is entry
    assert entry == {"axis_type": "value", "show": False, "lim": None, "data": None, "axis_name": None,
                     "boundaryGap": None, "fontsize": None, "nameGap": None, "axisLabel_overflow": "none",
                     "axisLabel_width": None, "splitArea_show": False, "splitLine_show": True,
                     "axisTick_align": "none", "dimension": "2d"}


def test_axes_render_through_the_figure(fig):
    fig.set_xaxis(axis_type="category", data=["a", "b"])
    fig.set_yaxis(axis_type="value", lim=(0, 2))
    doc = fig.render()
    x, y = doc["xAxis"][0], doc["yAxis"][0]
    assert (x["type"], x["data"], x["nameGap"]) == ("category", ["a", "b"], 30)
    assert (y["type"], y["min"], y["max"], y["nameGap"]) == ("value", 0, 2, "auto")
    assert "min" not in x and not any(k.endswith("_") for k in (*x, *y))


# ------------------------------------------------------------------------ grid

def test_grid_of_a_2d_figure(fig, record):
    rec = record("Grid")
    grid_(fig, show=True, left="5%", top="10%", right="10%", bottom="5%", width="auto", height="auto",
          containLabel=True, viewControl={"alpha": 1})
    assert [k for k, _ in rec.calls[0]] == ["show", "left", "top", "right", "bottom", "width", "height",
                                            "containLabel"]
    assert type(fig.grid).__name__ == "Grid" and fig.grid.left == "5%"
    grid = fig.grid
    grid_(fig, left="12%")
    assert fig.grid is grid and (grid.left, grid.top, grid.backgroundColor) == ("12%", "10%", "transparent")


def test_grid_of_a_3d_figure():
    f = Figure3D()
    grid_(f, viewControl={"alpha": 45}, left="5%")
    assert type(f.grid).__name__ == "Grid3D" and f.grid.viewControl == {"alpha": 45}
    assert "containLabel" not in vars(f.grid)
    grid_(f)
    assert f.grid.containLabel is True
    with pytest.raises(TypeError, match="unexpected keyword"):
        grid_(Figure3D(), backgroundColor="#fff")


def test_grid_of_any_other_class_is_3d():
    class Chart(Figure):
        pass

    f = Chart()
    grid_(f, left="5%")
    assert type(f.grid).__name__ == "Grid3D"


def test_nothing_given_leaves_an_empty_mapping(fig):
    grid_(fig, show=None, containLabel=None)
    assert fig.grid == {}
    grid_(fig, left="8%")
    assert type(fig.grid).__name__ == "Grid" and (fig.grid.show, fig.grid.left, fig.grid.containLabel) == (
        True, "8%", True)


def cells():
    margins = [(5, 55, 10, 60), (55, 5, 10, 60), (5, 55, 60, 10), (55, 5, 60, 10)]
    return [{"left": f"{l}%", "right": f"{r}%", "top": f"{t}%", "bottom": f"{b}%"} for l, r, t, b in margins]


@pytest.mark.parametrize("key, value, changed", [
    ("left", "8%", [0, 2]), ("right", "3%", [1, 3]), ("top", "12%", [0, 1]), ("bottom", "9%", [2, 3]),
])
def test_subplot_outer_margins_reach_the_edge_cells(fig, key, value, changed):
    fig.grid = cells()
    before = cells()
    grid_(fig, **{key: value})
    for i, cell in enumerate(fig.grid):
        assert cell[key] == (value if i in changed else before[i][key])
        assert cell["show"] is True and cell["containLabel"] is True


def test_subplot_cells(fig):
    fig.grid = [{"left": "7.5%", "right": "5%", "top": "10%", "bottom": "10%"},
                {"left": "7.5%", "right": "5%", "top": "50%", "bottom": "50%"}]
    grid_(fig, left="1%", right="2%", width="40%")
    assert [c["left"] for c in fig.grid] == ["1%", "1%"] and [c["right"] for c in fig.grid] == ["2%", "2%"]
    assert [c["width"] for c in fig.grid] == ["40%", "40%"]
    fig.grid = []
    grid_(fig, left="1%")
    assert fig.grid == []
    fig.grid = [{"left": "5%", "right": "5%", "top": "auto", "bottom": "5%"}, cells()[0]]
    with pytest.raises(ValueError, match="top") as info:
        grid_(fig, left="1%")
    assert isinstance(info.value.__cause__, ValueError)   # the number parser's own error stays attached
    assert fig.grid[1] == cells()[0]


# ---------------------------------------------------------------------- legend

@pytest.fixture
def gridded(fig):
    grid_(fig, left="5%", top="10%", right="10%", bottom="5%")
    return fig


LOCATIONS = [
    # loc, (top, bottom, left, right) without a title, the same with a title
    ("outer top left", ("10%", "auto", "1%", "auto"), ("11%", "auto", "1%", "auto")),
    ("outer top right", ("10%", "auto", "auto", "1%"), ("11%", "auto", "auto", "1%")),
    ("outer bottom left", ("auto", "5%", "1%", "auto"), ("auto", "6%", "1%", "auto")),
    ("outer bottom right", ("auto", "5%", "auto", "1%"), ("auto", "6%", "auto", "1%")),
    ("outer top center", ("1%", "auto", "center", "auto"), ("4%", "auto", "center", "auto")),
    ("outer bottom center", ("auto", "1%", "center", "auto"), ("auto", "4%", "center", "auto")),
    ("outer center left", ("center", "auto", "1%", "auto"), ("53%", "auto", "1%", "auto")),
    ("outer left", ("center", "auto", "1%", "auto"), ("53%", "auto", "1%", "auto")),
    ("outer center right", ("center", "auto", "auto", "1%"), ("53%", "auto", "auto", "1%")),
    ("outer right", ("center", "auto", "auto", "1%"), ("53%", "auto", "auto", "1%")),
    ("top left", ("10%", "auto", "5%", "auto"), ("11%", "auto", "5%", "auto")),
    ("top right", ("10%", "auto", "auto", "10%"), ("11%", "auto", "auto", "10%")),
    ("bottom left", ("auto", "5%", "5%", "auto"), ("auto", "6%", "5%", "auto")),
    ("bottom right", ("auto", "5%", "auto", "10%"), ("auto", "6%", "auto", "10%")),
    ("top center", ("10%", "auto", "center", "auto"), ("11%", "auto", "center", "auto")),
    ("bottom center", ("auto", "5%", "center", "auto"), ("auto", "6%", "center", "auto")),
    ("center left", ("center", "auto", "5%", "auto"), ("53%", "auto", "5%", "auto")),
    ("left", ("center", "auto", "5%", "auto"), ("53%", "auto", "5%", "auto")),
    ("center right", ("center", "auto", "auto", "10%"), ("53%", "auto", "auto", "10%")),
    ("right", ("center", "auto", "auto", "10%"), ("53%", "auto", "auto", "10%")),
    ("center", ("center", "auto", "center", "auto"), ("53%", "auto", "center", "auto")),
]


def edges(legend):
    return legend.top, legend.bottom, legend.left, legend.right


@pytest.mark.parametrize("loc, plain, titled", LOCATIONS, ids=[row[0] for row in LOCATIONS])
def test_legend_locations(gridded, loc, plain, titled):
    legend_(gridded, loc=loc)
    assert edges(gridded.legend) == plain and gridded.graphic is None
    legend_(gridded, loc=loc, title="Groups")
    assert edges(gridded.legend) == titled
    (note,) = gridded.graphic
    top, bottom, left, right = titled
    shifted = lambda v: "auto" if v == "auto" else f"{max(int(v[:-1]) - 3, 0)}%"
    assert note["children"][0]["style"]["text"] == "Groups"
    assert (note["top"], note["bottom"], note["left"], note["right"]) == (shifted(top), shifted(bottom), left, right)


def test_legend_without_grid_uses_the_default_margin(fig):
    legend_(fig, loc="outer top right")
    assert edges(fig.legend) == ("15%", "auto", "auto", "1%")


def test_legend_title_stays_on_the_chart(gridded):
    # a legend 1% from the top would put its title 2 points above the chart
    legend_(gridded, top="1%", right="1%", title="Groups")
    assert gridded.graphic[0]["top"] == "0%"


def test_given_margins_skip_the_location(gridded):
    legend_(gridded, loc="anywhere", top="10%", right="1%", title="T")
    assert edges(gridded.legend) == ("10%", "auto", "auto", "1%")
    note = gridded.graphic[0]
    assert (note["top"], note["bottom"], note["left"], note["right"]) == ("7%", "auto", "auto", "1%")


def test_unknown_location_changes_nothing(gridded):
    legend_(gridded, loc="center", title="T")
    legend, graphic = gridded.legend, gridded.graphic
    with pytest.raises(ValueError) as err:
        legend_(gridded, loc="middle", title="other")
    lines = str(err.value).split("\n")
    assert lines[0] == "loc should in ['outer top left', 'outer top right', 'outer bottom left',"
    assert lines[2] == " " * 20 + "'outer center left', 'outer left','outer center right', 'outer right',"
    assert len(lines) == 5 and all(line.startswith(" " * 20 + "'") for line in lines[1:])
    assert lines[4].endswith("'right', 'center']")
    assert gridded.legend is legend and gridded.graphic is graphic and legend.top == "53%"


def test_legend_settings(gridded, record):
    rec = record("Legend")
    legend_(gridded, loc="outer top right", unselected=["a", "b", "a"], text_width=80, tooltip_title="Groups")
    assert [k for k, _ in rec.calls[0]] == ["show", "width", "height", "orient", "top", "right", "bottom", "left",
                                            "textStyle", "tooltip", "selected", "type_"]
    legend = gridded.legend
    assert legend.textStyle == {"overflow": "truncate", "width": 80, "fontSize": 12, "color": "#747475"}
    assert legend.tooltip == {"formatter": "Groups: {a}", "show": True}
    assert legend.selected == {"a": False, "b": False} and legend.type == "plain"
    # a later call writes its non-None settings again, the kind included
    legend_(gridded, show=False, legend_type="scroll")
    assert gridded.legend is legend and len(rec.calls) == 1
    assert legend.show is False and legend.selected == {} and legend.type == "scroll"
    assert edges(legend) == ("10%", "auto", "1%", "auto")
    assert legend.textStyle == {"overflow": "truncate", "fontSize": 12, "color": "#747475"}
    assert legend.tooltip == {"formatter": "Groups: {a}", "show": True}  # None keeps it
    out = legend.get_params()
    assert out["type"] == "scroll" and "type_" not in out


def test_legend_failures(gridded):
    with pytest.raises(TypeError, match="tooltip_title"):
        legend_(gridded, tooltip_title=3, title="T")
    assert gridded.legend is None and gridded.graphic is None
    with pytest.raises(ValueError):
        legend_(gridded, top="12.5%", title="T")
    assert gridded.legend is None and gridded.graphic is None


# ----------------------------------------------------------------------- title

def test_title_with_text_only(fig, record):
    rec = record("Title")
    title_(fig, text="Accuracy")
    assert [k for k, _ in rec.calls[0]] == ["show", "text", "left", "top", "textAlign", "right", "bottom",
                                            "textStyle"]
    t = fig.title
    assert (t.show, t.text, t.left, t.top, t.right, t.bottom, t.textAlign) == (
        True, "Accuracy", "50%", "auto", "auto", "auto", "center")
    assert (t.textStyle.fontSize, t.textStyle.color) == (15, None)
    assert fig.render()["title"]["textStyle"]["fontSize"] == 15 and "color" not in fig.render()["title"]["textStyle"]


@pytest.mark.parametrize("left, align, expected_left, expected_align", [
    ("center", "auto", "center", "auto"), ("10%", "left", "10%", "left"), (None, "auto", "auto", "center"),
    (20, "auto", 20, "center"),
])
def test_title_alignment(fig, left, align, expected_left, expected_align):
    title_(fig, text="T", left=left, textAlign=align)
    assert (fig.title.left, fig.title.textAlign) == (expected_left, expected_align)


def test_later_title_call_resets_all_but_what_it_leaves_none(fig):
    title_(fig, text="A", color="red", left="5%")
    t = fig.title
    title_(fig, fontsize=20)
    assert fig.title is t and (t.text, t.left, t.textAlign) == ("A", "50%", "center")
    assert (t.textStyle.fontSize, t.textStyle.color) == (20, None)
    title_(fig, text="B", fontsize=None)
    assert t.text == "B" and t.textStyle.fontSize is None


def test_list_of_titles(fig):
    title_(fig, text="single")
    title_(fig, text=["A", "B"], left=["25%", "75%"], top=["auto", "5%"], right=["auto", "auto"],
           bottom=["auto", "auto"], fontsize=[15, 12], color=[None, "red"], textAlign=["center", "left"])
    a, b = fig.title
    assert (a.text, a.left, a.top, a.textAlign, a.textStyle.fontSize) == ("A", "25%", "auto", "center", 15)
    assert (b.text, b.left, b.top, b.textAlign, b.textStyle.color) == ("B", "75%", "5%", "left", "red")
    assert [t["text"] for t in fig.render()["title"]] == ["A", "B"]
    titles = fig.title
    with pytest.raises(AttributeError, match="list"):
        title_(fig, text="C")
    assert fig.title is titles


def test_list_of_titles_shares_single_settings(fig):
    # one value given beside a list of texts serves every title
    title_(fig, text=["A", "B"], left=["10%", "60%"])
    assert [(t.left, t.top, t.textAlign, t.textStyle.fontSize) for t in fig.title] == [
        ("10%", "auto", "center", 15), ("60%", "auto", "center", 15)]
    title_(fig, text=[])
    assert fig.title == []


def test_short_title_lists_fail_before_anything_changes(fig):
    title_(fig, text="kept")
    kept = fig.title
    with pytest.raises(IndexError):
        title_(fig, text=["A", "B"], left=["10%"])
    assert fig.title is kept


def test_empty_mapping_counts_as_no_title(fig):
    fig.title = {}
    title_(fig, text="T")
    assert type(fig.title).__name__ == "Title"


# --------------------------------------------------------------------- tooltip

def test_tooltip_defaults_and_updates(fig):
    tooltip_(fig)
    tip = fig.tooltip
    assert (tip.show, tip.trigger, tip.triggerOn, tip.axisPointer.type) == (True, "item", "mousemove|click", "shadow")
    tip.trigger = "axis"
    tooltip_(fig, precision=2)
    assert fig.tooltip is tip and (tip.trigger, tip.precision, tip.axisPointer.type) == ("item", 2, "shadow")


def test_tooltip_through_the_figure_accumulates(fig):
    fig.set_tooltip(precision=3)
    tip = fig.tooltip
    assert (tip.precision, tip.trigger, tip.triggerOn) == (3, "item", "mousemove|click")
    assert "type" not in tip.axisPointer.get_params()
    fig.set_tooltip(formatter="{b}", type="cross")
    fig.set_tooltip(show=False)
    assert fig.tooltip is tip and (tip.show, tip.precision, tip.formatter) == (False, 3, "{b}")
    assert "type" not in tip.axisPointer.get_params()  # the pointer is made anew on every call


def test_setter_on_a_plain_mapping_says_what_to_do(fig):
    fig.tooltip = {"show": True}
    with pytest.raises(AttributeError, match="tooltip holds a dict"):
        tooltip_(fig)
    assert fig.tooltip == {"show": True}


# ------------------------------------------------------- toolbox, brush, zoom

def test_toolbox_defaults(fig):
    toolbox_(fig)
    box = fig.toolbox
    assert (box.show, box.orient, box.right, box.left, box.top, box.bottom, box.itemSize, box.itemGap, box.popup) == (
        True, "horizontal", "1%", "auto", "auto", "auto", 15, 8, True)
    assert list(box.feature.items()) == [("dataZoom", {}), ("dataView", {"readOnly": False}), ("saveAsImage", {})]
    assert fig.render()["toolbox"]["feature"]["dataView"]["readOnly"] is False


def test_toolbox_update_replaces_the_tools(fig):
    toolbox_(fig, right="5%")
    box = fig.toolbox
    toolbox_(fig, right=None, top=None, tool_list=["magicType", "restore", "magicType"])
    assert fig.toolbox is box and box.right == "5%"
    assert box.feature == {"magicType": {"type": ["line", "bar", "stack"]}, "restore": {}}
    toolbox_(fig, tool_list=[])
    assert box.feature == {}
    with pytest.raises(TypeError):
        toolbox_(fig, tool_list=None)
    assert box.feature == {}


def test_toolbox_tools_are_never_shared(fig):
    other = Figure()
    toolbox_(fig)
    toolbox_(other)
    assert fig.toolbox.feature["dataView"] is not other.toolbox.feature["dataView"]
    assert inspect.signature(toolbox_).parameters["tool_list"].default == ["dataZoom", "dataView", "saveAsImage"]


def test_brush(fig):
    brush_(fig)
    brush = fig.brush
    assert brush.get_params() == component.Brush().get_params()
    brush_(fig)
    assert fig.brush is brush and brush.get_params() == component.Brush().get_params()
    brush_(fig, brushType="lineX", id_="b1")
    out = brush.get_params()
    assert out["brushType"] == "lineX" and out["id"] == "b1" and "id_" not in out
    assert out["toolbox"] == ["rect", "polygon", "keep", "clear"]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [("DatazoomInside", False, None), ("DatazoomSlider", True, None), ("DatazoomInside", True, "vertical")]),
    ({"horizontal_inside": False, "horizontal_slider": False},
     [("DatazoomInside", True, None), ("DatazoomInside", True, "vertical")]),
    ({"vertical_slider": True, "vertical_inside": 1},
     [("DatazoomInside", False, None), ("DatazoomSlider", True, None), ("DatazoomInside", False, "vertical"),
      ("DatazoomSlider", True, "vertical")]),
    ({"show": False}, [("DatazoomInside", False, None), ("DatazoomSlider", False, None),
                       ("DatazoomInside", True, "vertical")]),
])
def test_datazoom(fig, kwargs, expected):
    fig.dataZoom = ["earlier"]
    datazoom_(fig, **kwargs)
    got = [(type(z).__name__, z.disabled if type(z).__name__ == "DatazoomInside" else z.show, z.orient)
           for z in fig.dataZoom]
    assert got == expected
    if kwargs.get("vertical_slider"):
        assert fig.dataZoom[-1].left == "1%"


def test_datazoom_creates_the_slot():
    class Bare:
        pass

    bare = Bare()
    datazoom_(bare)
    assert len(bare.dataZoom) == 3


# ------------------------------------------------------------------ visual map

def test_visual_map_first_call(gridded):
    visualmap_(gridded)
    vm = gridded.visualmap
    assert type(vm).__name__ == "ContinuousVisualMap"
    assert (vm.show, vm.type, vm.calculable, vm.orient) == (True, "continuous", False, "vertical")
    assert vm.color is DEFAULT_SQUENCIAL_PALETTE
    assert vm.textStyle == {"fontSize": 12, "width": 35, "overflow": "none", "ellipsis": ".."}
    assert (vm.top, vm.left, vm.right, vm.itemHeight) == ("auto", "auto", "auto", 140)


@pytest.mark.parametrize("kwargs, expected", [
    ({"top": "auto"}, {"top": "10%"}),
    ({"top": "auto", "title": "Score"}, {"top": "11%", "text": ["Score"]}),
    ({"left": "auto", "right": "auto"}, {"left": "auto", "right": "1%"}),
    ({"left": "5%", "right": "auto"}, {"left": "5%", "right": "auto"}),
    ({"height": 140, "width": 20, "min_": 0, "max_": 1, "range_": [0, 0.5]},
     {"itemHeight": 140, "itemWidth": 20, "min": 0, "max": 1, "range": [0, 0.5]}),
])
def test_visual_map_settings(gridded, kwargs, expected):
    visualmap_(gridded, **kwargs)
    out = gridded.visualmap.get_params()
    assert {k: out[k] for k in expected} == expected


def test_piecewise_visual_map(gridded):
    visualmap_(gridded, type="piecewise", splitNumber=7, range_=[0, 1], calculable=True)
    vm = gridded.visualmap
    assert type(vm).__name__ == "PiecewiseVisualMap" and vm.splitNumber == 7 and vm.type == "piecewise"
    visualmap_(Figure(), type="steps")
    other = Figure()
    visualmap_(other, type="steps")
    assert type(other.visualmap).__name__ == "PiecewiseVisualMap" and other.visualmap.type == "steps"


def test_visual_map_update_writes_fields_under_their_names(gridded):
    visualmap_(gridded, color=["#000", "#fff"], min_=5)
    vm = gridded.visualmap
    visualmap_(gridded, min_=0, max_=1)
    assert gridded.visualmap is vm and (vm.min, vm.max) == (0, 1)
    assert vm.color is DEFAULT_SQUENCIAL_PALETTE and vm.type == "continuous"  # defaults written again
    assert not any(k.endswith("_") for k in vm.get_params())


def test_visual_map_update_keeps_its_kind_and_drops_the_other_kinds_settings(gridded):
    visualmap_(gridded)
    vm = gridded.visualmap
    visualmap_(gridded, type="piecewise", splitNumber=5)
    assert gridded.visualmap is vm and vm.type == "piecewise" and "splitNumber" not in vars(vm)
    pieces = Figure()
    visualmap_(pieces, type="piecewise")
    visualmap_(pieces, range_=[0, 1], calculable=True)
    out = pieces.visualmap.get_params()
    assert "range_" not in out and "range" not in out and "calculable" not in out
    assert out["type"] == "continuous"


def test_empty_mapping_counts_as_no_visual_map(fig):
    fig.visualmap = {}
    visualmap_(fig)
    assert type(fig.visualmap).__name__ == "ContinuousVisualMap"


# --------------------------------------------------------- animation and event

class Series:
    def __init__(self):
        self.animation = True


def test_animation(fig):
    fig.series = [Series(), Series()]
    animation_(fig, False)
    assert [s.animation for s in fig.series] == [False, False]
    anim = fig.animation
    assert anim.animation is False and anim.animationDuration == 1000
    anim.animationDuration = 50
    animation_(fig, True)
    assert fig.animation is anim and (anim.animation, anim.animationDuration) == (True, 50)
    animation_(fig, None)
    assert [s.animation for s in fig.series] == [None, None] and anim.animation is True
    bare = Figure()
    animation_(bare, None)
    assert bare.animation.animation is True


def test_series_added_later_keep_their_animation(fig):
    animation_(fig, False)
    fig.series = [Series()]
    assert fig.series[0].animation is True


def test_event(fig):
    event_(fig)
    assert vars(fig.event) == {"type_": None, "task": None, "plot_type": None, "event_id": None, "link_id": None}
    assert fig.render()["event"] == {}
    other = Figure()
    event_(other, type_="brushselected", task="singleselect")
    ev = other.event
    event_(other, link_id="out")
    assert other.event is ev and other.render()["event"] == {"type_": "brushselected", "task": "singleselect",
                                                              "link_id": "out"}
    fig.event = {}
    event_(fig, event_id="e1")
    assert fig.event.event_id == "e1"


def test_setters_return_none(fig):
    calls = [lambda: axis_(fig, "x"), lambda: grid_(fig), lambda: legend_(fig), lambda: title_(fig),
             lambda: tooltip_(fig), lambda: toolbox_(fig), lambda: brush_(fig), lambda: datazoom_(fig),
             lambda: visualmap_(fig), lambda: animation_(fig), lambda: event_(fig)]
    assert [c() for c in calls] == [None] * len(calls)


@pytest.mark.parametrize("setter", [grid_, legend_, title_, tooltip_, toolbox_, brush_, datazoom_, visualmap_,
                                    animation_, event_])
def test_a_figure_must_be_given(setter):
    with pytest.raises(AttributeError):
        setter()


def test_figure_of_real_series_renders_a_json_document():
    import json

    from vistrel.plot.src.series.barseries import BarSeries
    from vistrel.plot.src.series.lineseries import LineSeries

    lines = Figure(series=[LineSeries(data=[[1, 2.5], [2, 3.5], [3, 1.0]]), LineSeries(data=[[1, 5.0], [4, 0.5]])])
    lines.set_legend(title="Groups")
    lines.set_title(text="T")
    lines.set_tooltip(precision=2)
    lines.set_datazoom()
    doc = json.loads(json.dumps(lines.render()))
    assert (doc["yAxis"][0]["min"], doc["yAxis"][0]["max"]) == (0.05, 5.4)
    assert doc["legend"]["top"] == "11%" and doc["graphic"][0]["top"] == "8%"
    assert doc["toolbox"]["feature"] == {"dataZoom": {}, "saveAsImage": {}} and len(doc["dataZoom"]) == 3
    bars = Figure(series=[BarSeries(data=[["a", 1], ["b", 2]]), BarSeries(data=[["c", 3], ["a", 1]])])
    doc = json.loads(json.dumps(bars.render()))
    assert doc["xAxis"][0]["type"] == "category" and "min" not in doc["xAxis"][0]
