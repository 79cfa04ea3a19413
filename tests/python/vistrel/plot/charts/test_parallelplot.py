"""The parallel-coordinates chart: limits written into the caller's axes."""
import numpy as np
import pytest

from vistrel.plot.charts.parallelplot import parallel
from vistrel.plot.utils import auto_lim

TABLE = [[1.0, 10, 0], [2.5, 30, 1], [4.0, 20, 2]]


@pytest.mark.parametrize("kind, gets_limits", [
    (None, True), ("value", True), ("Category", True), ("log", True), ("category", False),
])
def test_every_axis_but_a_category_one_gets_limits(kind, gets_limits):
    third = {"dim": 2, "name": "grade", "data": ["A", "B", "C"], "min": -9, "max": 9}
    if kind is not None:
        third["type"] = kind
    axes = [{"dim": 0, "name": "p"}, {"dim": 1, "name": "q", "min": 0, "max": 1}, third]
    fig = parallel(TABLE, axes)
    doc = fig.render()
    assert fig.parallelAxis is axes and doc["parallelAxis"] == axes
    assert (axes[0]["min"], axes[0]["max"]) == tuple(auto_lim(np.array([1.0, 2.5, 4.0])))
    assert (axes[1]["min"], axes[1]["max"]) == tuple(auto_lim(np.array([10, 30, 20])))  # overwritten
    expected = tuple(auto_lim(np.array([0, 1, 2]))) if gets_limits else (-9, 9)
    assert (third["min"], third["max"]) == expected
    assert doc["xAxis"] == [] and doc["yAxis"] == []


def test_lines_labels_and_emphasis():
    axes = [{"dim": 0}, {"dim": 1}, {"dim": 2}, {"dim": 3, "name": "spare"}]
    (series,) = parallel(np.array(TABLE), axes, labels=["r0", "r1", "r2", "unused"]).render()["series"]
    assert series["type"] == "parallel"
    assert series["data"] == [{"name": f"r{i}", "value": row} for i, row in enumerate(TABLE)]
    assert series["emphasis"] == {"disabled": False, "lineStyle": {"color": "red"}}
    assert series["lineStyle"] == {"width": 2}
    assert "min" not in axes[3]  # no column for it: shown unchanged
    (quiet,) = parallel(TABLE, axes[:3], emphasis=False).render()["series"]
    assert [list(item) for item in quiet["data"]] == [["value"]] * 3
    assert quiet["emphasis"] == {"disabled": True, "lineStyle": {"color": "red"}}


def test_a_shared_axis_list_ends_with_the_last_call_and_nan_is_skipped():
    axes = [{"dim": 0}, {"dim": 1}]
    first = parallel([[0, 0], [1, 1]], axes)
    second = parallel([[0, np.nan], [100, 5]], axes)
    assert first.parallelAxis is second.parallelAxis is axes
    assert (axes[0]["min"], axes[0]["max"]) == tuple(auto_lim(np.array([0, 100])))
    assert (axes[1]["min"], axes[1]["max"]) == tuple(auto_lim(np.array([5.0])))
    assert np.isnan(second.render()["series"][0]["data"][0]["value"][1])


def test_a_one_dimensional_table_changes_no_axis():
    axes = [{"dim": 0}]
    with pytest.raises(IndexError):
        parallel([1, 2, 3], axes)
    assert axes == [{"dim": 0}]
