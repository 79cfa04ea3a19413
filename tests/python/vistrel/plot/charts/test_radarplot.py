"""The radar chart: one polygon per label over the first label's indicators."""
import pytest

from vistrel.plot.charts.radarplot import radarplot


@pytest.mark.parametrize("x, y, label, color, names, indicators, values", [
    # labels b, a: first appearance, not sorted; a's values rearranged into b's order
    (["p", "q", "q", "p"], [1, 2, 3, 4], ["b", "b", "a", "a"], ["red", "blue"], ["b", "a"], ["p", "q"],
     [[1, 2], [4, 3]]),
    # an indicator the first label lacks is ignored; a repeated one takes its first value
    (["p", "p", "q", "q", "p", "r"], [1, 9, 2, 5, 6, 7], ["b", "b", "b", "a", "a", "a"], None, ["b", "a"],
     ["p", "p", "q"], [[1, 1, 2], [6, 6, 5]]),
    ([1, 2, 1, 2], [0.5, 1.5, 2.5, 3.5], [7, 7, 3, 3], ["c0", "c1", "surplus"], [7, 3], [1, 2],
     [[0.5, 1.5], [2.5, 3.5]]),
])
def test_polygons_and_indicators(x, y, label, color, names, indicators, values):
    doc = radarplot(x, y, label, color=color).render()
    (series,) = doc["series"]
    assert series["type"] == "radar"
    assert [item["name"] for item in series["data"]] == names
    assert [item["value"] for item in series["data"]] == values
    styles = [item["lineStyle"] for item in series["data"]]
    assert styles == ([{}] * len(names) if color is None else [{"color": c} for c in color[:len(names)]])
    assert doc["radar"] == {"indicator": [{"name": n} for n in indicators]}


def test_a_label_without_an_indicator_of_the_first_names_both():
    with pytest.raises(IndexError, match=r"label 'a' has no observation of indicator 'q'"):
        radarplot(["p", "q", "p"], [1, 2, 3], ["b", "b", "a"])
