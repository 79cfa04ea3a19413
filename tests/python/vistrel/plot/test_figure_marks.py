"""Reference lines and annotations."""
import pytest


@pytest.fixture
def fig(chart, series_factory):
    f = chart.Figure(series=[series_factory("a"), series_factory("b")], xAxis=[chart.Axis(min_=0, max_=1)],
                     yAxis=[chart.Axis(min_=0, max_=1)])
    return f


def test_first_line_creates_the_record(fig):
    fig.add_hline(0.5)
    assert fig.series[0].markLine == {"symbolSize": 0, "silent": True, "label": {"show": False},
                                      "data": [{"yAxis": 0.5, "lineStyle": {"type": "solid", "color": None}}]}
    assert list(fig.series[0].markLine) == ["symbolSize", "silent", "label", "data"]
    assert (fig.yAxis[0].min_, fig.yAxis[0].max_) == (0, 1)
    assert fig.series[1].markLine is None
    assert fig.render()["series"][0]["markLine"] is fig.series[0].markLine


def test_later_lines_are_appended_with_their_own_silent_flag(fig):
    fig.add_hline(0.5)
    fig.add_vline(0.2, color="#f00", line_type="dashed", show_label=True, silent=False)
    record = fig.series[0].markLine
    assert record["label"] == {"show": False} and record["silent"] is True
    second = record["data"][1]
    assert list(second) == ["silent", "xAxis", "lineStyle"]
    assert second == {"silent": False, "xAxis": 0.2, "lineStyle": {"type": "dashed", "color": "#f00"}}


@pytest.mark.parametrize("value,limits,expected", [
    (2, (0, 1), (0, 2.02)),
    (-10, (-5, 5), (-10.1, 5)),  # the widened range holds a negative line too
    (-0.5, (0, 1), (-0.505, 1)),
    (0, (1, 2), (0, 2)),
    (0.5, (0, 1), (0, 1)),
])
def test_axis_is_widened_around_the_line(chart, series_factory, value, limits, expected):
    fig = chart.Figure(series=[series_factory()], xAxis=[chart.Axis(min_=limits[0], max_=limits[1])],
                       yAxis=[chart.Axis(min_=limits[0], max_=limits[1])])
    fig.add_hline(value)
    fig.add_vline(value)
    for axis in (fig.yAxis[0], fig.xAxis[0]):
        assert axis.min_ == pytest.approx(expected[0]) and axis.max_ == pytest.approx(expected[1])
        assert axis.min_ <= value <= axis.max_


def test_line_on_a_series_without_an_axis_at_its_position(fig):
    with pytest.raises(IndexError):
        fig.add_vline(3, series_ind=1)
    assert fig.series[1].markLine["data"] == [{"xAxis": 3, "lineStyle": {"type": "solid", "color": None}}]


def test_line_on_a_missing_series_changes_nothing(fig):
    with pytest.raises(IndexError):
        fig.add_hline(1, series_ind=5)
    assert all(s.markLine is None for s in fig.series)


def test_line_on_a_value_axis_without_bounds_sets_them(chart, series_factory):
    # a series of missing values only leaves its value axis without bounds
    fig = chart.Figure(series=[series_factory()], xAxis=[chart.Axis()], yAxis=[chart.Axis(type_="value")])
    fig.add_hline(2.0)
    assert (fig.yAxis[0].min_, fig.yAxis[0].max_) == (pytest.approx(1.98), pytest.approx(2.02))


def test_line_on_a_category_axis_fails_after_placing_the_line(chart, series_factory):
    fig = chart.Figure(series=[series_factory()], xAxis=[chart.Axis()], yAxis=[chart.Axis()])
    with pytest.raises(TypeError):
        fig.add_hline(1)
    assert fig.series[0].markLine is not None


def group(text, left="auto", top="auto", right="auto", bottom="auto", silent=True, font="12px Microsoft YaHei"):
    return {"type": "group", "left": left, "top": top, "right": right, "bottom": bottom, "silent": silent,
            "children": [{"type": "text", "z": 100,
                          "style": {"fill": "#333", "width": 220, "overflow": "break", "text": text, "font": font}}]}


@pytest.mark.parametrize("kwargs,expected", [
    ({}, []),
    ({"text_list": ["a"], "top_list": ["5%"]}, [group("a", top="5%")]),
    ({"text_list": ["a", "b", "c"], "left_list": ["1%", "2%"], "top_list": ["1", "2", "3"]},
     [group("a", top="1"), group("b", top="2"), group("c", top="3")]),
    ({"text_list": ["a"], "fontsize": 14, "silent": False}, [group("a", silent=False, font="14px Microsoft YaHei")]),
])
def test_add_annotation(chart, kwargs, expected):
    fig = chart.Figure()
    fig.add_annotation(**kwargs)
    assert fig.graphic == expected
    assert fig.render()["graphic"] == expected


def test_annotations_replace_earlier_ones(chart):
    fig = chart.Figure()
    fig.add_annotation(["first"])
    fig.add_annotation(["second"])
    assert [g["children"][0]["style"]["text"] for g in fig.graphic] == ["second"]


def test_bad_annotation_keeps_the_graphic(chart):
    fig = chart.Figure()
    fig.add_annotation(["kept"])
    with pytest.raises(TypeError):
        fig.add_annotation(5)
    assert len(fig.graphic) == 1


def test_default_lists_are_never_modified(chart):
    import inspect

    fig = chart.Figure()
    fig.add_annotation(["x"])
    defaults = [p.default for p in inspect.signature(chart.Figure.add_annotation).parameters.values()][1:6]
    assert defaults == [[], [], [], [], []] and len({id(d) for d in defaults}) == 5
