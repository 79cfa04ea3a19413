"""The slicing charts, one render per kind: what each puts in its option
document (series, threshold line, axes, layout, title, colour scale) and
the staircase of the numerical score lines."""
import itertools
import math

import numpy as np
import pytest

NAN = np.nan


def runs(values):
    """(value, length) of the runs of equal values; NaN runs as "nan"."""
    keyed = ["nan" if isinstance(v, float) and math.isnan(v) else v for v in values]
    return [(value, len(list(group))) for value, group in itertools.groupby(keyed)]


def threshold_lines(series):
    return [entry for s in series if s.get("markLine") for entry in s["markLine"]["data"]]


def by_grid(doc, axes, grid):
    return [a for a in doc[axes] if a["gridIndex"] == grid]


def check_one_feature_layout(doc, metric, feature, split_counts):
    """The score figure above the size figure, both over the full width."""
    top, bottom = doc["grid"]
    assert (top["left"], top["right"]) == (bottom["left"], bottom["right"])
    assert float(top["bottom"].rstrip("%")) > float(bottom["bottom"].rstrip("%"))
    (score_x,), (score_y,) = by_grid(doc, "xAxis", 0), by_grid(doc, "yAxis", 0)
    assert score_x["show"] is False
    assert score_y["name"] == metric and score_y["axisLine"] == {"show": False}
    (size_x,), (size_y,) = by_grid(doc, "xAxis", 1), by_grid(doc, "yAxis", 1)
    assert size_x["name"] == feature and size_x["axisLabel"]["rotate"] == 20
    assert size_y["name"] == "Counts" and (size_y["splitNumber"] == 2) == split_counts
    # scores show four decimals, sizes none
    assert [s["tooltip"]["precision"] for s in doc["series"]] == [4] * (len(doc["series"]) - 1) + [0]


def test_categorical_bars_with_a_threshold_line(SlicingTestBase):
    doc = SlicingTestBase._visualize_1D_categorical(scores=[0.5, NAN, 0.8], ticks=["a", "b", "c"], counts=[3, 0, 2],
                                                    feature_name="colour", name="Slicing Test", threshold=0,
                                                    metric="AUC")
    assert doc["title"]["text"] == "Slicing Test"
    score, size = doc["series"]
    assert (score["type"], size["type"]) == ("bar", "bar")
    assert [d["value"][1] for d in score["data"]][::2] == [0.5, 0.8] and math.isnan(score["data"][1]["value"][1])
    assert [d["value"] for d in size["data"]] == [["a", 3], ["b", 0], ["c", 2]]
    # a threshold of zero is a threshold
    assert threshold_lines(doc["series"]) == [{"yAxis": 0, "lineStyle": {"type": "dashed", "color": "red"}}]
    check_one_feature_layout(doc, "AUC", "colour", split_counts=True)


@pytest.mark.parametrize(
    "scores, grid_size, steps",
    [
        ([1.0, 2.0, 3.0, 4.0], 1000, [(1.0, 250), (2.0, 250), (3.0, 250), (4.0, 250)]),
        ([1.0, 2.0, 3.0], 1000, [(1.0, 333), (2.0, 333), (3.0, 334)]),
        ([7.0], 1000, [(7.0, 1000)]),
        ([1.0, 2.0], 1, [(1.0, 1)]),  # one point, at 0
        ([1.0, NAN, 3.0, NAN], 8, [(1.0, 2), ("nan", 2), (3.0, 2), ("nan", 2)]),
    ],
)
def test_numerical_staircase(SlicingTestBase, scores, grid_size, steps):
    doc = SlicingTestBase._visualize_1D_numerical(scores=scores, ticks=[str(s) for s in scores],
                                                  counts=[1] * len(scores), feature_name="x", name="N",
                                                  grid_size=grid_size, metric="MSE")
    line, size = doc["series"]
    assert (line["type"], size["type"]) == ("line", "bar")
    xs, ys = zip(*line["data"])
    np.testing.assert_allclose(xs, np.linspace(0, 1, grid_size))
    assert runs(ys) == steps
    assert threshold_lines(doc["series"]) == []
    (score_x,) = by_grid(doc, "xAxis", 0)
    assert (score_x["min"], score_x["max"]) == (0, 1)
    check_one_feature_layout(doc, "MSE", "x", split_counts=True)


@pytest.mark.parametrize(
    "scores, grid_size",
    [
        # float64 scores: sampled in place
        (np.random.default_rng(3).random(10), 1000),
        (np.random.default_rng(4).random(7)[::2], 1001),
        ([0.25, NAN, 0.75], 2),
        ([0.5], 1),
        # other scores or grid sizes: numpy's own steps
        ([1, 2, 3], 10),
        (np.array([0.5, 1.5], dtype=np.float32), 5),
        (np.array([0.5, 1.0, 1.5], dtype=object), 9),
        (np.random.default_rng(5).random(10), np.int64(50)),
    ],
)
def test_staircase_points_are_numpys_steps(SlicingTestBase, scores, grid_size):
    doc = SlicingTestBase._visualize_1D_numerical(scores=scores, ticks=[str(i) for i in range(len(scores))],
                                                  counts=[1] * len(scores), feature_name="x", name="N",
                                                  grid_size=grid_size)
    x = np.linspace(0, 1, grid_size)
    y = np.asarray(scores)[np.digitize(x, np.linspace(0, 1, len(scores) + 1)[1:-1])]
    line = doc["series"][0]["data"]
    assert [p[0] for p in line] == x.tolist()
    assert runs([p[1] for p in line]) == runs(y.tolist())
    assert [type(p[1]) for p in line] == [type(v) for v in y.tolist()]


def test_an_empty_score_sequence_has_no_staircase(SlicingTestBase):
    with pytest.raises(IndexError, match="score sequence is empty"):
        SlicingTestBase._visualize_1D_numerical(scores=[], ticks=[], counts=[], feature_name="x", name="N")


@pytest.mark.parametrize("map_range", [None, [0.2, 0.5]])
def test_two_feature_heat_map(SlicingTestBase, map_range):
    scores = np.array([[1.0, 2.0, NAN], [4.0, 5.0, 6.0]])
    doc = SlicingTestBase._visualize_2D(scores=scores, ticks=[["a", "b"], ["p", "q", "r"]],
                                        counts=[np.array([3.0, 4.0]), np.array([1.0, 2.0, 4.0])],
                                        feature_names=["f1", "f2"], name="Slicing Overfit Test", map_range=map_range,
                                        metric="MSE")
    assert doc["title"]["text"] == "Slicing Overfit Test with Metric MSE"
    heat, left, bottom = doc["series"]
    assert [s["type"] for s in doc["series"]] == ["heatmap", "bar", "bar"]
    # cell (i, j): segment i of the first feature across, segment j of the second up
    cells = {(i, j): v for i, j, v in heat["data"]}
    assert cells[(1, 2)] == 6.0 and math.isnan(cells[(0, 2)]) and len(cells) == 6
    assert [d["value"] for d in left["data"]] == [[1.0, "p"], [2.0, "q"], [4.0, "r"]]  # horizontal bars
    assert [d["value"] for d in bottom["data"]] == [["a", 3.0], ["b", 4.0]]
    assert all(a["show"] is False for a in by_grid(doc, "xAxis", 0) + by_grid(doc, "yAxis", 0))
    (left_y,), (left_x,) = by_grid(doc, "yAxis", 1), by_grid(doc, "xAxis", 1)
    assert (left_y["name"], left_y["nameLocation"], left_y["nameGap"], left_x["show"]) == ("f2", "start", 5, False)
    (bottom_x,), (bottom_y,) = by_grid(doc, "xAxis", 2), by_grid(doc, "yAxis", 2)
    assert (bottom_x["name"], bottom_x["axisLabel"]["rotate"], bottom_y["show"]) == ("f1", 20, False)
    assert len(doc["grid"]) == 3
    assert [s["tooltip"]["precision"] for s in doc["series"]] == [4, 0, 0]
    visual = doc["visualMap"]
    assert visual["calculable"] is True and visual["type"] == "continuous"
    assert visual.get("range") == map_range


def test_grouped_bars_of_several_models(SlicingTestBase):
    doc = SlicingTestBase._visualize_1D_categorical_multi(
        scores={"second": [3.0, 4.0], "first": [1.0, NAN]}, ticks=["a", "b"], counts=[5, 6],
        labels={"first": ["first", "first"], "second": ["second", "second"]}, feature_name="c", name="Compare",
        threshold=1.5, metric="AUC")
    second, first, size = doc["series"]
    assert (second["name"], first["name"], size["type"]) == ("second", "first", "bar")
    assert [d["value"] for d in second["data"]] == [["a", 3.0], ["b", 4.0]]
    # the threshold line belongs to the first model's series
    assert second.get("markLine") and not first.get("markLine")
    assert doc["legend"]["show"] is True
    assert all(g["right"] == "20%" and g["containLabel"] is False for g in doc["grid"])
    check_one_feature_layout(doc, "AUC", "c", split_counts=False)


def test_step_lines_of_several_models(SlicingTestBase):
    doc = SlicingTestBase._visualize_1D_numerical_multi(
        scores={"m1": [1.0, 2.0], "m2": [3.0, 4.0, 5.0]}, ticks=["s0", "s1"], counts=[5, 6],
        labels={"m1": ["m1", "m1"], "m2": ["m2", "m2", "m2"]}, feature_name="x", name="Compare", grid_size=10,
        metric="MSE")
    m1, m2, size = doc["series"]
    assert (m1["name"], m2["name"], size["type"]) == ("m1", "m2", "bar")
    assert runs([y for _, y in m1["data"]]) == [(1.0, 5), (2.0, 5)]
    assert runs([y for _, y in m2["data"]]) == [(3.0, 3), (4.0, 3), (5.0, 4)]
    assert threshold_lines(doc["series"]) == []
    check_one_feature_layout(doc, "MSE", "x", split_counts=False)
    with pytest.raises(KeyError, match="m2"):
        SlicingTestBase._visualize_1D_numerical_multi(scores={"m2": [1.0]}, ticks=["s"], counts=[1],
                                                      labels={"m1": ["m1"]}, feature_name="x", name="N")
