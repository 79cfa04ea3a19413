"""What each series kind tells its figure: the axes it needs (get_axis) and
the figure settings it asks for (get_property)."""
import numpy as np
import pytest

from vistrel.plot.src.series import (
    BarSeries, BoxSeries, GraphSeries, HeatmapSeries, Line3DSeries, LineSeries, ParallelSeries, PictorialBarSeries,
    Scatter3DSeries, ScatterSeries, Surface3DSeries, TreeSeries, WordcloudSeries,
)
from vistrel.plot.src.series.radarseries import RadarSeries


def ordered(record):
    """The record with the key order of every level, for exact comparison."""
    return [(k, list(v.items()) if isinstance(v, dict) else v) for k, v in record.items()]


def points(*values, **item):
    return [{"value": list(v), **item} for v in values]


# ---------------------------------------------------------------- line series

@pytest.mark.parametrize(
    "kwargs, x, y",
    [
        pytest.param({"data": [["b", 1], ["a", 2], ["b", 3]]},
                     {"axis_type": "category", "data": ["b", "a"]},
                     {"axis_type": "value", "data": [1, 2, 3], "lim": "auto"}, id="first-appearance"),
        pytest.param({"data": [["b", 1], ["a", 2], ["b", 3]], "sorted_axis": True},
                     {"axis_type": "category", "data": ["a", "b"]},
                     {"axis_type": "value", "data": [1, 2, 3], "lim": "auto"}, id="sorted"),
        pytest.param({"data": [["b", "q"], ["a", "p"]], "sorted_axis": 1},
                     {"axis_type": "category", "data": ["a", "b"]},
                     {"axis_type": "category", "data": ["p", "q"]}, id="sorted-both"),
        pytest.param({"data": [[3, 1], [1, 2]], "xlim": (0, 10)},
                     {"axis_type": "value", "data": [3, 1], "lim": (0, 10)},
                     {"axis_type": "value", "data": [1, 2], "lim": "auto"}, id="xlim"),
        pytest.param({"data": [[3, 1], [1, 2]], "xlim": (10, 0), "ylim": [0, 5]},
                     {"axis_type": "value", "data": [3, 1], "lim": (10, 0)},
                     {"axis_type": "value", "data": [1, 2], "lim": (0, 5)}, id="limits-as-given"),
        pytest.param({"data": [[1, 5], ["a", 6]]},
                     {"axis_type": "category", "data": ["1", "a"]},
                     {"axis_type": "value", "data": [5, 6], "lim": "auto"}, id="number-and-text"),
        pytest.param({"data": [["1", 5], ["2", 6]]},
                     {"axis_type": "value", "data": ["1", "2"], "lim": "auto"},
                     {"axis_type": "value", "data": [5, 6], "lim": "auto"}, id="numeric-text"),
        pytest.param({"data": [[1, 5, 9], [2.5, 6, 9]]},
                     {"axis_type": "value", "data": [1.0, 2.5], "lim": "auto"},
                     {"axis_type": "value", "data": [5, 6], "lim": "auto"}, id="floats-three-items"),
        pytest.param({"data": [["a", 1]], "xlim": "not a pair"},
                     {"axis_type": "category", "data": ["a"]},
                     {"axis_type": "value", "data": [1], "lim": "auto"}, id="xlim-unread-on-category"),
    ],
)
def test_line_axes(utils, kwargs, x, y):
    s = LineSeries(**kwargs)
    info = s.get_axis()
    for want, col in ((x, 0), (y, 1)):
        if want.get("lim") == "auto":
            want["lim"] = utils.auto_lim(np.array([row[col] for row in kwargs["data"]]))
    assert ordered(info) == ordered({"x": x, "y": y})
    assert isinstance(info["x"].get("lim", ()), tuple)


@pytest.mark.parametrize("data", [
    [[0.5, 1], [0.25, 2.0], [1, float("nan")]],
    [["b", 1], ["a", None], ["b", 3]],
    [[True, 1], [False, 2]],
    [[1, "2"], [3, "4.5"]],
    [[2, 5, "extra"], [1, 6, None]],
    [["a", 1], [None, 2]],
    [[1, 2], [3]],
    [[1], [2]],
], ids=["numbers-and-nan", "texts-and-none", "flags", "numeric-text", "three-items", "unorderable", "ragged",
        "single-items"])
def test_line_axes_of_list_rows_match_the_object_table(data):
    # Rows given as lists of plain values are read without the object table;
    # the same rows as tuples go through it. Both give the same entries, or
    # the same error. Compared as text: NaN equals no NaN.
    def axes(rows):
        try:
            return repr(ordered(LineSeries(data=rows).get_axis()))
        except Exception as e:  # the error itself is compared
            return type(e)

    assert axes(data) == axes([tuple(row) for row in data])


def test_line_value_limits_use_data_dependent_rounding(utils):
    # auto_lim alone gives (0.8, 3.6) for [1, 2, 3.33] where four places would give (0.767, 3.563).
    assert LineSeries(data=[[0, 1], [1, 2], [2, 3.33]]).get_axis()["y"]["lim"] == (0.8, 3.6)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"data": None}, IndexError),
        ({"data": []}, IndexError),
        ({"data": [[1, 2], [3]]}, IndexError),
        ({"data": [[1], [2]]}, IndexError),
        ({"data": [[1, 2]], "xlim": (0, 1, 2)}, ValueError),
        ({"data": [["a", 1], [None, 2]]}, TypeError),
    ],
    ids=["none", "empty", "ragged", "single-items", "three-limits", "unorderable"],
)
def test_line_axis_failures(utils, kwargs, error):
    with pytest.raises(error):
        LineSeries(**kwargs).get_axis()


@pytest.mark.parametrize("trigger", ["axis", "item", None])
def test_line_tooltip_request_follows_trigger(trigger):
    p = LineSeries(tooltip_trigger=trigger).get_property()
    assert list(p.tooltip.items()) == [("trigger", trigger), ("type", "line")]
    assert all(v is None for k, v in vars(p).items() if k != "tooltip")


# ----------------------------------------------------------------- bar series

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        pytest.param({"data": [[0.5, 3], [1.5, 5], [2.5, 2]]},
                     {"y": {"axis_type": "value", "lim": ("zero", [3, 5, 2])},
                      "x": {"axis_type": "value", "lim": (-0.3, 3.3)}}, id="float-positions"),
        pytest.param({"data": [[1.0, 2], [1.0, 3], [3.0, 1]]},
                     {"y": {"axis_type": "value", "lim": ("zero", [2, 3, 1])},
                      "x": {"axis_type": "value", "lim": (-0.4, 4.4)}}, id="equal-positions-skipped"),
        pytest.param({"data": [[0.5, 3], [1.5, 5]], "hist": True},
                     {"y": {"axis_type": "value", "lim": ("zero", [3, 5])},
                      "x": {"axis_type": "value", "lim": (-0.2, 2.2)}}, id="float-positions-hist"),
        pytest.param({"data": [[2.0, 5]]},
                     {"y": {"axis_type": "value", "lim": ("zero", [5])},
                      "x": {"axis_type": "value", "lim": (1.99, 2.01)}}, id="single-bar"),
        pytest.param({"data": [[2.0, 5], [2.0, 6]]},
                     {"y": {"axis_type": "value", "lim": ("zero", [5, 6])},
                      "x": {"axis_type": "value", "lim": (1.99, 2.01)}}, id="one-position"),
        pytest.param({"data": [[1, 10], [2, 20]]},
                     {"y": {"axis_type": "value", "lim": ("zero", [10, 20])},
                      "x": {"axis_type": "category", "data": None}}, id="integer-positions"),
        pytest.param({"data": [["a", 1], ["b", 2]], "x_value": ["a", "b"], "hist": True},
                     {"y": {"axis_type": "value", "lim": ("zero", [1, 2])},
                      "x": {"axis_type": "category", "data": ["a", "b"], "axis_tick_align": True}},
                     id="categories-hist"),
        pytest.param({"data": [["a", 1], ["b", 2]], "stack": "total"},
                     {"y": {"axis_type": "value"}, "x": {"axis_type": "category", "data": None}},
                     id="stacked-total"),
        pytest.param({"data": [["a", 1], ["b", 2]], "stack": "group"},
                     {"y": {"axis_type": "value", "lim": ("zero", [1, 2])},
                      "x": {"axis_type": "category", "data": None}}, id="other-stack"),
        pytest.param({"data": [["a", 4], ["b", 6]], "x_value": ["a", "b"], "orient": "horizontal", "hist": True},
                     {"x": {"axis_type": "value", "lim": ("plain", [4, 6])},
                      "y": {"axis_type": "category", "data": ["a", "b"]}}, id="horizontal"),
        pytest.param({"data": [["a", 4], ["b", 6]], "orient": "horizontal", "stack": "total"},
                     {"x": {"axis_type": "value"}, "y": {"axis_type": "category", "data": None}},
                     id="horizontal-stacked"),
        pytest.param({"data": [{"value": [0, 1]}], "data_value": [["a", 1], ["b", -2]], "x_value": ["a", "b"]},
                     {"y": {"axis_type": "value", "lim": ("zero", [1, -2])},
                      "x": {"axis_type": "category", "data": ["a", "b"]}}, id="plain-rows-beside-items"),
    ],
)
def test_bar_axes(utils, kwargs, expected):
    for entry in expected.values():
        if isinstance(entry.get("lim", (None,))[0], str):
            how, values = entry["lim"]
            entry["lim"] = utils.auto_lim(np.array(values), from_zero=how == "zero")
    info = BarSeries(**kwargs).get_axis()
    assert list(info) == list(expected)
    for letter, want in expected.items():
        got = info[letter]
        assert list(got) == list(want)
        if "lim" in want:
            assert got["lim"] == pytest.approx(want["lim"])
        assert {k: v for k, v in got.items() if k != "lim"} == {k: v for k, v in want.items() if k != "lim"}


@pytest.mark.parametrize("orient, stack", [(None, None), ("horizontal", None), (None, "total")])
@pytest.mark.parametrize(
    "numbers",
    [
        [2552, 1911, 50], [0.1, -0.0, 1e22, 5e-324], [float("nan"), 3.5, float("inf")], [2**53, -(2**53), 7],
        [2**53 + 1, 1], [2**70, 3], [True, 2], [np.int64(4), 5], [1.5, 2, -3],
    ],
    ids=["ints", "floats", "nan-inf", "exact-ints", "past-2**53", "big-int", "bool", "numpy-scalar", "mixed"],
)
def test_bar_axes_of_text_number_rows_read_in_place_match_numpys_table(orient, stack, numbers):
    # Rows of lists [text, number] are read in place; the same rows as
    # tuples take numpy's text table.
    texts = [f"[{i}, {i + 1})" for i in range(len(numbers))]
    kwargs = {"orient": orient, "stack": stack, "x_value": texts}
    fast = BarSeries(data=[[t, v] for t, v in zip(texts, numbers)], **kwargs).get_axis()
    general = BarSeries(data=[(t, v) for t, v in zip(texts, numbers)], **kwargs).get_axis()
    assert repr(fast) == repr(general)


def test_bar_vertical_value_axis_includes_zero(utils):
    assert BarSeries(data=[["a", 5], ["b", 7]]).get_axis()["y"]["lim"][0] <= 0
    assert BarSeries(data=[["a", 5], ["b", 7]], orient="horizontal").get_axis()["x"]["lim"][0] > 0


@pytest.mark.parametrize(
    "kwargs", [{"data": None}, {"data": []}, {"data": [{"value": [0, 1]}]}], ids=["none", "empty", "items-only"]
)
def test_bar_axis_needs_plain_rows(utils, kwargs):
    with pytest.raises(IndexError):
        BarSeries(**kwargs).get_axis()


def test_bar_tooltip_request_is_fixed_and_fresh():
    s = BarSeries(tooltip_type="none")
    first = s.get_property()
    assert list(first.tooltip.items()) == [("trigger", "item"), ("type", "cross")]
    assert all(v is None for k, v in vars(first).items() if k != "tooltip")
    first.tooltip["type"] = "line"
    assert s.get_property().tooltip["type"] == "cross"


# ------------------------------------------------------- box and pictorial bar

VALUE = {"axis_type": "value", "split_area_show": True, "lim": (0, 10)}
CATEGORY = {"axis_type": "category", "data": ["a", "b"], "split_area_show": False, "split_line_show": False,
            "boundary_gap": True}


@pytest.mark.parametrize(
    "orient, expected",
    [
        (None, {"y": VALUE, "x": CATEGORY}),
        ("vertical", {"y": VALUE, "x": CATEGORY}),
        ("horizontal", {"x": VALUE, "y": CATEGORY}),
    ],
)
def test_box_axes_from_its_labels_and_limits(orient, expected):
    lim, labels = (0, 10), ["a", "b"]
    s = BoxSeries(orient=orient, x_value=labels, y_lim=lim, data=None)
    info = s.get_axis()
    assert ordered(info) == ordered(expected)
    value = info["x" if orient == "horizontal" else "y"]
    assert value["lim"] is lim
    assert info["y" if orient == "horizontal" else "x"]["data"] is labels
    assert ordered(BoxSeries(orient=orient, x_value=labels, y_lim=lim, data=[[1, 2, 3, 4, 5]]).get_axis()) == \
        ordered(expected)


def test_box_without_labels_or_limits_gives_none_entries():
    info = BoxSeries().get_axis()
    assert info["y"]["lim"] is None and info["x"]["data"] is None


@pytest.mark.parametrize("cls", [BoxSeries, PictorialBarSeries, ParallelSeries, RadarSeries, Line3DSeries,
                                 Scatter3DSeries, Surface3DSeries, WordcloudSeries])
def test_kinds_that_ask_for_nothing(cls):
    assert all(v is None for v in vars(cls().get_property()).values())


# ------------------------------------------------------------- fixed records

HIDDEN = {"split_line_show": False, "show": False}


@pytest.mark.parametrize(
    "cls, expected",
    [
        (PictorialBarSeries, {"y": {}, "x": {}}),
        (ParallelSeries, {"x": {}, "y": {}}),
        (GraphSeries, {"x": HIDDEN, "y": HIDDEN}),
        (RadarSeries, {"x": HIDDEN, "y": HIDDEN}),
        (TreeSeries, {"x": HIDDEN, "y": HIDDEN}),
        (WordcloudSeries, {"x": HIDDEN, "y": HIDDEN}),
    ],
)
@pytest.mark.parametrize("data", [None, [[1, 2]], [{"value": ["a"]}]], ids=["none", "rows", "items"])
def test_fixed_axis_records_are_fresh(cls, expected, data):
    s = cls(data=data)
    first = s.get_axis()
    assert ordered(first) == ordered(expected)
    first["x"]["axis_type"] = "category"
    first["y"].clear()
    assert ordered(s.get_axis()) == ordered(expected)


@pytest.mark.parametrize(
    "cls, expected",
    [
        (GraphSeries, {"grid": {"show": False}}),
        (TreeSeries, {"grid": {"show": False}, "tooltip": {"trigger_on": "mousemove"}}),
        (ScatterSeries, {"tooltip": {"trigger": "item", "type": "line"}}),
    ],
)
def test_fixed_requests_are_fresh(cls, expected):
    s = cls()
    first = s.get_property()
    assert {k: v for k, v in vars(first).items() if v is not None} == expected
    for field in expected:
        getattr(first, field)["changed"] = True
    assert {k: v for k, v in vars(s.get_property()).items() if v is not None} == expected


def test_graph_records_pass_through_untouched():
    nodes = [{"id": "1", "name": "a", "x": 0, "y": 1, "extra": [1]}]
    links = [{"source": "1", "target": "1", "lineStyle": {"width": 2}}]
    out = GraphSeries(data=nodes, links=links).get_params()
    assert out["data"] is nodes and out["links"] is links


# ------------------------------------------------------------------- heatmap

def test_heatmap_labelled_axes():
    assert ordered(HeatmapSeries().get_axis()) == ordered({
        "x": {"axis_type": "category", "split_area_show": False},
        "y": {"axis_type": "category", "split_area_show": False, "inverse": True},
    })
    rows, cols = ["a", "b", "c"], ["p", "q", "r"]
    plain = HeatmapSeries(row_names=rows, col_names=cols).get_axis()
    assert plain["x"]["data"] is rows and plain["y"]["data"] is cols
    assert list(plain["y"]) == ["axis_type", "split_area_show", "inverse", "data"]
    clustered = HeatmapSeries(row_names=rows, col_names=cols, hierarchical_sorted_idx=[2, 0, 1]).get_axis()
    assert clustered["x"]["data"] == ["c", "a", "b"] and clustered["y"]["data"] == ["r", "p", "q"]
    assert type(clustered["x"]["data"]) is list


def grid_cells(xs, ys):
    return [[x, y, 0.5] for x in xs for y in ys]


@pytest.mark.parametrize(
    "xs, ys, extent, x, y",
    [
        pytest.param(range(11), range(5), [0, 1, 10, 20],
                     {"axis_type": "category", "split_area_show": False, "axis_label_interval": 2,
                      "data": [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]},
                     {"axis_type": "category", "split_area_show": False, "inverse": True,
                      "data": [10.0, 12.5, 15.0, 17.5, 20.0]}, id="eleven-by-five"),
        pytest.param(range(6), range(6), [0, 5, 0, 5],
                     {"axis_type": "category", "split_area_show": False, "axis_label_interval": 1,
                      "data": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]},
                     {"axis_type": "category", "split_area_show": False, "axis_label_interval": 1,
                      "inverse": True, "data": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]}, id="six-positions"),
        pytest.param([0, 1, 9], [0], [0, 9, 0, 1],
                     {"axis_type": "category", "split_area_show": False,
                      "data": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]},
                     {"axis_type": "category", "split_area_show": False, "inverse": True, "data": [0.0]},
                     id="unused-positions-get-labels"),
    ],
)
def test_heatmap_numeric_grid_axes(utils, xs, ys, extent, x, y):
    s = HeatmapSeries(data=grid_cells(xs, ys), extent=extent, row_names=["ignored"])
    assert ordered(s.get_axis()) == ordered({"x": x, "y": y})


@pytest.mark.parametrize(
    "kwargs, error",
    [({"extent": [0, 1, 2]}, IndexError), ({"extent": [0, 1, 2, 3], "data": None}, IndexError)],
    ids=["short-extent", "no-data"],
)
def test_heatmap_grid_axis_failures(utils, kwargs, error):
    kwargs.setdefault("data", [[0, 0, 1]])
    with pytest.raises(error):
        HeatmapSeries(**kwargs).get_axis()


@pytest.mark.parametrize(
    "data, map_range, low, high",
    [
        pytest.param([[0, 0, 0.5], [0, 1, 1.25]], (0, 2), 0, 2, id="tuple"),
        pytest.param([[0, 0, 0.5], [0, 1, 1.25]], [0, 2, 99], 0, 2, id="list-first-two"),
        pytest.param([[0, 0, 0.5], [0, 1, 1.25]], None, 0.5, 1.25, id="no-range-spans-values"),
        pytest.param([[0, 0, 3], [0, 1, float("nan")], [1, 0, -1]], None, -1.0, 3.0, id="no-range-nan-ignored"),
    ],
)
def test_heatmap_visual_map_request(utils, data, map_range, low, high):
    p = HeatmapSeries(data=data, map_range=map_range).get_property()
    assert all(v is None for k, v in vars(p).items() if k != "visualmap")
    req = p.visualmap
    assert list(req) == ["type", "map_min", "map_max", "calculable", "orient", "top", "left", "precision",
                         "color"]
    assert (req["map_min"], req["map_max"]) == (low, high)
    assert {k: req[k] for k in ("type", "calculable", "orient", "top", "left", "precision")} == {
        "type": "continuous", "calculable": True, "orient": "vertical", "top": "10%", "left": "auto",
        "precision": utils.auto_round_num(np.array(data)[:, -1], keep_original=True)}
    assert req["color"] is utils.config.DEFAULT_SQUENCIAL_PALETTE
    recorded, keep_original = utils.round_num_calls[-1]
    assert keep_original is True
    assert recorded == pytest.approx(np.array(data)[:, -1].tolist(), nan_ok=True)


def test_heatmap_request_carries_visualmap_type(utils):
    assert HeatmapSeries(data=[[0, 0, 1]], map_range=(0, 1), visualmap_type="piecewise").get_property() \
        .visualmap["type"] == "piecewise"


@pytest.mark.parametrize(
    "data, cause", [([[0, 0, "a"], [0, 1, "b"]], ValueError), ([[0, 0, float("nan")]], type(None))],
    ids=["text-values", "only-nan"]
)
def test_heatmap_without_range_or_numbers_says_what_to_pass(utils, data, cause):
    with pytest.raises(ValueError, match=r"map_range=\(lower, upper\)") as info:
        HeatmapSeries(data=data).get_property()
    # text values fail numpy's conversion, whose error is kept as the cause
    assert isinstance(info.value.__cause__, cause)


@pytest.mark.parametrize("data", [None, []], ids=["none", "empty"])
def test_heatmap_request_needs_cells(utils, data):
    with pytest.raises(IndexError):
        HeatmapSeries(data=data, map_range=(0, 1)).get_property()


# ------------------------------------------------------------ scatter series

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        pytest.param({"data": points((1, "b"), (2, "a"), (3, "b"))},
                     {"x": {"axis_type": "value", "lim": (0.8, 3.2), "ignored": False},
                      "y": {"axis_type": "category", "data": ["a", "b"], "ignored": False}}, id="value-and-category"),
        pytest.param({"data": points((5, 5))},
                     {"x": {"axis_type": "value", "lim": (4.0, 6.0), "ignored": False},
                      "y": {"axis_type": "value", "lim": (4.0, 6.0), "ignored": False}}, id="single-point"),
        pytest.param({"data": points(("1", "1"), ("2.5", "2.5"))},
                     {"x": {"axis_type": "value", "lim": (0.85, 2.65), "ignored": False},
                      "y": {"axis_type": "value", "lim": (0.85, 2.65), "ignored": False}}, id="numeric-text"),
        pytest.param({"data": points((1, 1), ("a", 2))},
                     {"x": {"axis_type": "category", "data": ["1", "a"], "ignored": False},
                      "y": {"axis_type": "value", "lim": (0.9, 2.1), "ignored": False}}, id="number-and-text"),
        pytest.param({"data": points((1, "b", 30), (2, "a", 40), (3, "b", 50))},
                     {"x": {"axis_type": "value", "lim": (0.8, 3.2), "ignored": False},
                      "y": {"axis_type": "category", "data": ["a", "b"], "ignored": False}}, id="size-column"),
        pytest.param({"data": points((1, "b"), (2, "a"), (3, "b")), "ignore_axis": True},
                     {"x": {"axis_type": "value", "lim": (0.8, 3.2), "ignored": True},
                      "y": {"axis_type": "category", "data": ["a", "b"], "ignored": True}}, id="ignored"),
    ],
)
def test_scatter_axes(utils, kwargs, expected):
    assert ordered(ScatterSeries(**kwargs).get_axis()) == ordered(expected)


def test_text_series_axes_hold_every_label(utils):
    labels = points((1, 10), (5, 30), (9, 20), label={"show": True, "formatter": "t"})
    text = ScatterSeries(data=labels, is_text=True, symbolSize=0, silent=True).get_axis()
    assert text == ScatterSeries(data=labels).get_axis()
    assert text["x"]["lim"] == (0.2, 9.8) and text["y"]["lim"] == (8.0, 32.0)
    # A caption series of one label still spans that label.
    one = ScatterSeries(data=points((3, 4)), is_text=True).get_axis()
    assert one["x"]["lim"] == (2.0, 4.0)


@pytest.mark.parametrize(
    "data, error",
    [(None, TypeError), ([], IndexError), ([{"x": 1}], KeyError), (points((1,), (2,)), IndexError)],
    ids=["none", "empty", "no-value", "one-entry"],
)
def test_scatter_axis_failures(utils, data, error):
    with pytest.raises(error):
        ScatterSeries(data=data).get_axis()


# ------------------------------------------------------------- 3-D series

@pytest.mark.parametrize(
    "values, expected",
    [
        pytest.param([[1, 2, 3], [4, 5, 6]], {"x": "value", "y": "value", "z": "value"}, id="numbers"),
        pytest.param([["a", 2, 3], ["b", 5, 6]], {"x": "category", "y": "value", "z": "value"}, id="text-x"),
        pytest.param([[1, 2, "3"], [4, 5, "4"]], {"x": "value", "y": "value", "z": "category"}, id="numeric-text-z"),
        pytest.param([["3", 2, 1], ["4", 5, 1]], {"x": "value", "y": "value", "z": "value"}, id="numeric-text-x"),
        pytest.param([[1, 2], [4, 5]], {"x": "value", "y": "value"}, id="two-values"),
        pytest.param([[1, 2, 3, 4], [4, 5, 6, 7]], {"x": "value", "y": "value"}, id="four-values"),
    ],
)
def test_line3d_reports_axis_types_only(values, expected):
    info = Line3DSeries(data=points(*values)).get_axis()
    assert ordered(info) == ordered({k: {"axis_type": t, "data": None} for k, t in expected.items()})


@pytest.mark.parametrize(
    "data, error", [(None, TypeError), ([[1, 2, 3]], TypeError), ([{"v": 1}], KeyError), ([], IndexError)],
    ids=["none", "not-mappings", "no-value", "empty"],
)
def test_line3d_axis_failures(data, error):
    with pytest.raises(error):
        Line3DSeries(data=data).get_axis()


@pytest.mark.parametrize(
    "values, expected",
    [
        pytest.param([[1, "a", 5], [2, "b", 7]],
                     {"x": {"axis_type": "value", "lim": ("lim4", [1, 2])},
                      "y": {"axis_type": "category", "data": ["a", "b"]},
                      "z": {"axis_type": "value", "lim": ("lim4", [5, 7])}}, id="mixed"),
        pytest.param([[1, 2], [3, 4]],
                     {"x": {"axis_type": "value", "lim": ("lim4", [1, 3])},
                      "y": {"axis_type": "value", "lim": ("lim4", [2, 4])}}, id="two-coordinates"),
        pytest.param([[1, 2, 3, 9], [3, 4, 5, 9]],
                     {"x": {"axis_type": "value", "lim": ("lim4", [1, 3])},
                      "y": {"axis_type": "value", "lim": ("lim4", [2, 4])},
                      "z": {"axis_type": "value", "lim": ("lim4", [3, 5])}}, id="four-coordinates"),
        pytest.param([["b", 1, 1], ["a", 2, 2], ["b", 3, "3"]],
                     {"x": {"axis_type": "category", "data": ["a", "b"]},
                      "y": {"axis_type": "value", "lim": ("lim4", [1, 2, 3])},
                      "z": {"axis_type": "value", "lim": ("lim4", [1, 2, 3])}}, id="category-sorted"),
        pytest.param([[1, 1, 1], ["a", 2, 2]],
                     {"x": {"axis_type": "category", "data": ["1", "a"]},
                      "y": {"axis_type": "value", "lim": ("lim4", [1, 2])},
                      "z": {"axis_type": "value", "lim": ("lim4", [1, 2])}}, id="number-and-text"),
    ],
)
def test_scatter3d_axes(utils, values, expected):
    for entry in expected.values():
        if "lim" in entry:
            entry["lim"] = utils.auto_lim(np.array(entry["lim"][1]), round_num=4)
    assert ordered(Scatter3DSeries(data=points(*values)).get_axis()) == ordered(expected)


@pytest.mark.parametrize(
    "rows, expected",
    [
        pytest.param([[0, 0, 1], [0, 1, 2], [1, 0, 3], [1, 1, 4]],
                     {"x": ("value", [0, 0, 1, 1]), "y": ("value", [0, 1, 0, 1]), "z": ("value", [1, 2, 3, 4])},
                     id="grid"),
        pytest.param([[0, 1], [1, 2]], {"x": ("value", [0, 1]), "y": ("value", [1, 2])}, id="two-entries"),
        pytest.param([[0, 1, 2, 7], [1, 2, 3, 7]],
                     {"x": ("value", [0, 1]), "y": ("value", [1, 2]), "z": ("value", [2, 3])}, id="four-entries"),
        pytest.param([["b", 1, 2], ["a", 2, 3]],
                     {"x": ("category", ["a", "b"]), "y": ("value", [1, 2]), "z": ("value", [2, 3])},
                     id="text-x"),
        pytest.param([[0, 1, "2"], [1, 2, "3"]],
                     {"x": ("value", [0, 1]), "y": ("value", [1, 2]), "z": ("category", ["2", "3"])},
                     id="numeric-text-z"),
    ],
)
def test_surface_axes(utils, rows, expected):
    want = {}
    for letter, (kind, values) in expected.items():
        want[letter] = ({"axis_type": "value", "lim": utils.auto_lim(np.array(values))} if kind == "value"
                        else {"axis_type": "category", "data": values})
    assert ordered(Surface3DSeries(data=rows).get_axis()) == ordered(want)


@pytest.mark.parametrize("data", [None, [], [[1, 2, 3], [1, 2]]], ids=["equation-only", "empty", "ragged"])
def test_surface_axis_needs_rows(utils, data):
    with pytest.raises(IndexError):
        Surface3DSeries(data=data, equation={"x": {}}).get_axis()
