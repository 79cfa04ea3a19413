"""The heatmap builder: cells, colour range, clustering and axis labels."""
import math
import warnings

import numpy as np
import pytest

from vistrel.plot.charts.heatmapplot import heatmap
from vistrel.plot.config import DEFAULT_SQUENCIAL_PALETTE


def only_series(fig):
    (s,) = fig.series
    return s


def test_integer_matrix_gives_row_major_integer_cells_and_its_range():
    fig = heatmap([[1, 2, 3], [4, 5, 6]])
    s = only_series(fig)
    assert s.data == [[0, 0, 1], [0, 1, 2], [0, 2, 3], [1, 0, 4], [1, 1, 5], [1, 2, 6]]
    assert all(type(v) is int for cell in s.data for v in cell)
    p = s.get_params()
    assert p["name"] == "heatmap" and p["colsize"] == 1 and p["map_range"] == (1, 6)
    assert p["label"] == {"show": False, "fontSize": 12}
    assert s.hierarchical_sorted_idx is None
    doc = fig.render()
    vm = doc["visualMap"]
    assert (vm["type"], vm["min"], vm["max"], vm["calculable"]) == ("continuous", 1, 6, True)
    assert vm["color"] == DEFAULT_SQUENCIAL_PALETTE
    assert doc["xAxis"][0]["type"] == doc["yAxis"][0]["type"] == "category"
    assert doc["yAxis"][0]["inverse"] is True


@pytest.mark.parametrize("kwargs, expected_range", [
    ({}, (1.0, 4.0)),
    ({"map_min": -1}, (-1, 4.0)),
    ({"map_max": 10, "map_min": 0}, (0, 10)),
])
def test_colour_range(kwargs, expected_range):
    s = only_series(heatmap(np.array([[1.0, np.nan], [3.0, 4.0]]), **kwargs))
    assert s.map_range == expected_range
    assert math.isnan(s.data[1][2]) and len(s.data) == 4


@pytest.mark.parametrize("data", [np.full((1, 1), np.nan), [[None, float("nan")], [None, None]]],
                         ids=["nan", "none-and-nan"])
def test_a_matrix_without_a_number_spans_nan_quietly(data):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no All-NaN reduction
        s = only_series(heatmap(data))
        given = only_series(heatmap(data, map_min=0, map_max=1))
    assert all(math.isnan(v) for v in s.map_range)
    assert given.map_range == (0, 1)
    assert all(math.isnan(cell[2]) for cell in s.data)


@pytest.mark.parametrize("kwargs, expected", [
    ({"show_label": True}, {"label": {"show": True, "fontSize": 12}}),
    ({"visualmap_type": "piecewise"}, {"visualmap_type": "piecewise"}),
    ({"row_names": ["r0", "r1"], "col_names": ["c0", "c1"]}, {"row_names": ["r0", "r1"], "col_names": ["c0", "c1"]}),
])
def test_keywords_reach_the_series(kwargs, expected):
    p = only_series(heatmap([[1, 2], [3, 4]], **kwargs)).get_params()
    for key, value in expected.items():
        assert p[key] == value


def test_names_label_the_axes():
    doc = heatmap([[1, 2, 3], [4, 5, 6]], row_names=["a", "b"], col_names=["x", "y", "z"]).render()
    assert doc["xAxis"][0]["data"] == ["a", "b"] and doc["yAxis"][0]["data"] == ["x", "y", "z"]


def test_piecewise_visual_map():
    assert heatmap([[1, 2], [3, 4]], visualmap_type="piecewise").render()["visualMap"]["type"] == "piecewise"


def test_clustering_groups_interleaved_blocks_and_keeps_names_with_rows():
    m = np.array([[1.0, 0.1, 0.9, 0.0],
                  [0.1, 1.0, 0.0, 0.9],
                  [0.9, 0.0, 1.0, 0.1],
                  [0.0, 0.9, 0.1, 1.0]])
    names = ["a", "b", "c", "d"]
    fig = heatmap(m, clustermap=True, row_names=names, col_names=names)
    s = only_series(fig)
    order = s.hierarchical_sorted_idx
    assert sorted(order) == [0, 1, 2, 3] and all(type(i) is int for i in order)
    assert {frozenset(order[:2]), frozenset(order[2:])} == {frozenset({0, 2}), frozenset({1, 3})}
    drawn = np.zeros((4, 4))
    for i, j, v in s.data:
        drawn[i, j] = v
    assert np.array_equal(drawn, m[order][:, order]) and np.array_equal(drawn, drawn.T)
    doc = fig.render()
    assert doc["xAxis"][0]["data"] == [names[i] for i in order] == doc["yAxis"][0]["data"]
    assert s.map_range == (0.0, 1.0)


def test_one_by_one_matrix():
    s = only_series(heatmap([[7]]))
    assert s.data == [[0, 0, 7]] and s.map_range == (7, 7)


def test_extent_labels_axes_with_even_values():
    doc = heatmap(np.arange(15.0).reshape(5, 3), extent=[0, 1, 10, 20]).render()
    x, y = doc["xAxis"][0], doc["yAxis"][0]
    assert x["data"] == [0.0, 0.25, 0.5, 0.75, 1.0] and y["data"] == [10.0, 15.0, 20.0]
    assert "interval" not in x["axisLabel"] and "interval" not in y["axisLabel"]
    doc = heatmap(np.arange(36.0).reshape(12, 3), extent=[0, 1, 10, 20]).render()
    assert doc["xAxis"][0]["axisLabel"]["interval"] == 3


@pytest.mark.parametrize("data, error, message", [
    ([1, 2, 3], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (np.zeros((2, 2, 2)), ValueError, r"too many values to unpack \(expected 2\)"),
    ([], ValueError, "empty matrix"),
    (np.zeros((0, 3)), ValueError, "empty matrix"),
    ((((1, 2), (3, 4))), TypeError, "numpy array or a list of equal-length rows"),
])
def test_bad_matrices(data, error, message):
    with pytest.raises(error, match=message):
        heatmap(data)


def test_caller_matrix_is_not_changed_by_clustering():
    m = np.array([[1.0, 0.0, 0.9], [0.0, 1.0, 0.1], [0.9, 0.1, 1.0]])
    before = m.copy()
    heatmap(m, clustermap=True)
    assert np.array_equal(m, before)
