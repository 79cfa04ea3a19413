import matplotlib
import numpy as np
import pandas as pd
import pytest
from cycler import cycler
from matplotlib.figure import Figure

from vistrel.calculation import sns_utils as su

COLORBLIND = su.SEABORN_PALETTES["colorblind"]


@pytest.fixture
def ax():
    return Figure().add_subplot()


def plotter(**variables):
    return su.VectorPlotter(variables=variables)


# ---------------------------------------------------------------- plot data

def test_plot_data_names_and_ids():
    s = pd.Series([1.0, 2.0], name="a")
    arr = np.array([3.0, 4.0])
    pdata = su.PlotData(pd.DataFrame({"q": [1]}), {"x": s, "y": arr, "hue": None, "weights": []})
    assert list(pdata.frame.columns) == ["x", "y"]
    assert pdata.names == {"x": "a", "y": None}
    assert pdata.ids == {"x": "a", "y": id(arr)}
    assert pdata.frames == {} and pdata.source_data is None and "weights" in pdata.source_vars
    assert "x" in pdata and "hue" not in pdata


def test_plot_data_plain_vectors_of_different_length_fail():
    with pytest.raises(ValueError):
        su.PlotData(None, {"x": [1, 2], "y": [1, 2, 3]})


def test_hue_none_key_still_maps_and_yields_all_rows():
    p = plotter(x=np.array([1.0, np.nan, 3.0]), y=np.array([1.0, 2.0, 3.0]), hue=None)
    assert isinstance(p._hue_map, su.HueMapping) and "hue" not in p.variables
    assert "hue" not in p.var_levels
    pairs = list(p.iter_data("hue"))
    assert len(pairs) == 1 and pairs[0][0] == {} and len(pairs[0][1]) == 2
    assert p.var_types == {"x": "numeric", "y": "numeric"}


def test_empty_vectors_leave_no_xy():
    p = plotter(x=[], y=np.array([]))
    assert not p.has_xy_data and "x" not in p.comp_data


def test_size_variable_is_unknown():
    with pytest.raises(AttributeError):
        plotter(x=[1.0], size=[1.0])


def test_comp_data_before_and_after_attach(ax):
    p = plotter(x=np.array([1.0, np.inf, -np.inf, 100.0]), y=np.array([1.0, 2.0, 3.0, 4.0]),
                hue=np.array(["a", "a", "b", "b"]))
    assert p.comp_data is p.plot_data
    p._attach(ax, log_scale=(True, False))
    comp = p.comp_data
    assert comp is p.comp_data and list(comp.columns) == ["x", "y", "hue"]
    assert comp["x"].iloc[0] == 0.0 and comp["x"].iloc[3] == 2.0 and comp["x"].iloc[1:3].isna().all()
    groups = {sv["hue"]: len(d) for sv, d in p.iter_data("hue", from_comp_data=True)}
    assert groups == {"a": 1, "b": 1}


@pytest.mark.parametrize("log_scale, scales", [
    (True, ("log", "log")), ((False, 2), ("linear", "log")), (False, ("linear", "linear")),
    (0, ("linear", "linear")), (None, ("linear", "linear")),
])
def test_attach_log_scale(ax, log_scale, scales):
    p = plotter(x=np.array([1.0, 2.0]), y=np.array([1.0, 3.0]))
    p._attach(ax, log_scale=log_scale)
    assert (ax.get_xscale(), ax.get_yscale()) == scales
    if log_scale == (False, 2):
        assert ax.yaxis.get_transform().base == 2


def test_attach_errors(ax):
    p = plotter(x=np.array([1.0]), y=np.array([1.0]))
    with pytest.raises(ValueError):
        p._attach(ax, log_scale=(True, True, True))
    with pytest.raises(TypeError, match=r"The [xy] variable is numeric, but one of \['datetime'\] is required"):
        p._attach(ax, allowed_types="datetime")


def test_iter_data_levels_order_reverse_and_empty(ax):
    hue = np.array(["b", "a", "b", "c"])
    p = plotter(x=np.array([1.0, 2.0, 3.0, np.nan]), y=np.arange(4.0), hue=hue)
    p._attach(ax)
    assert [sv["hue"] for sv, _ in p.iter_data("hue")] == ["b", "a"]
    assert [sv["hue"] for sv, _ in p.iter_data("hue", reverse=True)] == ["a", "b"]
    empty = [(sv, d) for sv, d in p.iter_data("hue", allow_empty=True)]
    assert [sv["hue"] for sv, _ in empty] == ["b", "a", "c"] and empty[2][1].empty
    assert list(empty[2][1].columns) == ["x", "y", "hue"]
    p.map_hue(order=[])
    assert list(p.iter_data("hue")) == []


def test_iter_data_is_lazy():
    p = plotter(x=np.array([1.0]), y=np.array([1.0]), hue=np.array(["a"]))
    gen = p.iter_data("hue")
    p.plot_data = None  # the work starts only at the first pair
    with pytest.raises(AttributeError):
        next(gen)


def test_version_predates_and_transforms(ax):
    assert su._version_predates(pd, "999.0") and not su._version_predates(pd, "0.1")
    ax.set_xscale("log")
    fwd, inv = su._get_transform_functions(ax, "x")
    assert fwd(np.array([100.0]))[0] == pytest.approx(2.0) and inv(np.array([2.0]))[0] == pytest.approx(100.0)


# -------------------------------------------------------------- hue mapping

@pytest.mark.parametrize("hue, order, levels", [
    ([3, 1, 3, 2, None], None, [3, 1, 2]),
    (pd.Series(pd.Categorical(["a", "b"], categories=["b", "a", "c"])), None, ["b", "a", "c"]),
    (["a", "a"], ["z", "a"], ["z", "a"]),
])
def test_hue_levels(hue, order, levels):
    m = su.HueMapping(plotter(hue=hue), order=order)
    assert m.levels == levels and m.map_type == "categorical" and m.norm is None and m.cmap is None


def test_hue_without_column_is_empty():
    m = su.HueMapping(plotter(x=[1.0]))
    assert m.levels == [] and m.lookup_table == {}


def test_hue_colours_follow_cycle_then_colorblind():
    with matplotlib.rc_context({"axes.prop_cycle": cycler(color=[f"#00000{i}" for i in range(10)])}):
        ten = su.HueMapping(plotter(hue=list(range(10))), palette="deep")
        eleven = su.HueMapping(plotter(hue=list(range(11))))
    assert [ten(k) for k in range(10)] == [f"#00000{i}" for i in range(10)] and ten.palette == "deep"
    assert eleven(10) == "#0173B2" == eleven(0)


def test_hue_duplicate_order_and_lookups():
    m = su.HueMapping(plotter(hue=["a", "b"]), order=["a", "b", "a"])
    assert m.levels == ["a", "b", "a"] and m("a") == m.lookup_table["a"] == su.color_palette(None, 3)[2]
    assert m(["b", "zz"]) == [m("b"), (0, 0, 0, 0)]
    assert m(np.array(["b"])) == [m("b")] and m(pd.Series(["a"])) == [m("a")]
    assert m(("a", "b")) == (0, 0, 0, 0)


@pytest.mark.parametrize("args, expected", [
    (("deep",), COLORBLIND), (("no such name",), COLORBLIND), (("deep", 3), COLORBLIND[:3]),
    ((["#123456"], 3), ["#123456"] * 3), ((["r", "g"], 0), []),
])
def test_color_palette(args, expected):
    assert su.color_palette(*args) == expected


def test_color_palette_as_cmap_returns_whole_list():
    assert su.color_palette("husl", 4, as_cmap=True) == COLORBLIND


def test_color_cycle_without_colors():
    with matplotlib.rc_context({"axes.prop_cycle": cycler(linewidth=[1, 2])}):
        assert su.get_color_cycle() == [".15"]
    assert su.get_color_cycle() == matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]


def test_tables():
    assert len(su.QUAL_PALETTE_SIZES) == 24 and su.QUAL_PALETTES[:2] == ["tab10", "tab20"]
    assert su.QUAL_PALETTES[-1] == "colorblind6" and su.QUAL_PALETTE_SIZES["deep6"] == 6


def test_default_color(ax):
    kws = {"label": "keep", "c": "red"}
    assert su._default_color(ax.plot, "h", "blue", kws) is None
    assert su._default_color(ax.plot, None, "blue", kws) == "blue" and kws == {"label": "keep", "c": "red"}
    assert su._default_color(ax.plot, None, None, kws) == "red"
    assert su._default_color(ax.plot, None, None, {}) == matplotlib.rcParams["axes.prop_cycle"].by_key()["color"][0]
    assert ax.lines == [] or len(ax.lines) == 0
    assert su._default_color(ax.scatter, None, None, {}) is None
