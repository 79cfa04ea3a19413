"""What a three-dimensional figure derives from its series."""
import pytest

VIEW = {"alpha": 45, "beta": 45, "maxAlpha": 360, "distance": 250}


def axes3d(x=(0, 1), y=(2, 3), z=(4, 5)):
    return {"x": {"axis_type": "value", "lim": x}, "y": {"axis_type": "value", "lim": y},
            "z": {"axis_type": "value", "lim": z}}


def test_one_series_gives_three_axes_a_toolbox_and_a_grid(chart, series_factory):
    fig = chart.Figure3D(series=[series_factory("p", axis=axes3d())])
    assert [n for n, _ in chart.calls] == ["combine_axis", "axis_", "combine_axis", "axis_", "combine_axis", "axis_",
                                           "toolbox_", "grid_"]
    axis_calls = chart.calls.of("axis_")
    assert [(kw["axis_dim"], kw["lim"], kw["dimension"], kw["fontsize"], kw["splitNumber"]) for kw in axis_calls] == [
        ("x", (0, 1), "3d", 12, 3), ("y", (2, 3), "3d", 12, 3), ("z", (4, 5), "3d", 12, 3)]
    assert chart.calls.of("toolbox_")[0]["tool_list"] == ["dataView", "saveAsImage"]
    grid = chart.calls.of("grid_")[0]
    assert (grid["left"], grid["top"], grid["right"], grid["bottom"], grid["viewControl"]) == (
        "5%", "10%", "5%", "5%", VIEW)
    assert (fig.xAxis[0].min_, fig.zAxis[0].max_) == (0, 5)


def test_axes_of_all_series_are_merged(chart, series_factory):
    chart.Figure3D(series=[series_factory("a", axis=axes3d(z=(0, 1))), series_factory("b", axis=axes3d(z=(-4, 9)))])
    assert chart.calls.of("axis_")[2]["lim"] == (-4, 9)


@pytest.mark.parametrize("given,derived", [("zAxis", ["x", "y"]), ("xAxis", ["y", "z"]), ("yAxis", ["x", "z"])])
def test_given_axes_stay(chart, series_factory, given, derived):
    axes = [chart.Axis(name_="given")]
    fig = chart.Figure3D(series=[series_factory(axis=axes3d())], **{given: axes})
    assert getattr(fig, given) is axes
    assert [kw["axis_dim"] for kw in chart.calls.of("axis_")] == derived


def test_plain_dict_series_contribute_no_axes(chart, series_factory):
    fig = chart.Figure3D(series=[{"type": "scatter3D"}, series_factory(axis=axes3d(x=(7, 8)))])
    assert chart.calls.of("combine_axis")[0]["axis_dict_list"] == [{"axis_type": "value", "lim": (7, 8)}]
    only_dicts = chart.Figure3D(series=[{"type": "scatter3D"}])
    assert only_dicts.xAxis is only_dicts.zAxis is None
    assert fig.grid is not None and only_dicts.toolbox is not None


def test_series_without_a_z_entry_fails_on_the_z_axis(chart, series_factory):
    series = series_factory(axis={"x": {"axis_type": "value"}, "y": {"axis_type": "value"}})
    with pytest.raises(KeyError, match="z"):
        chart.Figure3D(series=[series])
    assert chart.Figure3D(series=[series], zAxis=[chart.Axis()]).zAxis is not None


def test_the_first_series_grid_request_goes_to_the_3d_grid(chart, series_factory):
    first = series_factory("a", axis=axes3d(), prop={"grid": {"alpha": 10}, "tooltip": {"trigger": "item"}})
    second = series_factory("b", axis=axes3d(), prop={"visualmap": {"type": "continuous"}})
    fig = chart.Figure3D(series=[first, second])
    grids = chart.calls.of("grid_")
    assert len(grids) == 1 and grids[0]["viewControl"] == {**VIEW, "alpha": 10}
    assert chart.calls.of("tooltip_")[0]["trigger"] == "item" and chart.calls.of("visualmap_") == []
    assert fig.grid.viewControl["alpha"] == 10


def test_a_second_run_fills_only_what_is_unset(chart, series_factory):
    fig = chart.Figure3D(series=[series_factory(axis=axes3d(), prop={"tooltip": {"trigger": "axis"}})])
    chart.calls.clear()
    fig.zAxis = None
    fig.figsize = None
    fig._initialization()
    assert [n for n, _ in chart.calls] == ["combine_axis", "axis_", "tooltip_"]
    assert fig.figsize.get_params() == {"height": 600, "width": 800}
