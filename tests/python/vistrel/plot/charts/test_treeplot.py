"""The tree diagram chart: trees stacked in bands, a legend only for several."""
import pytest

from vistrel.plot.charts.treeplot import treeplot


def tree(name):
    return {"name": name, "id": "0", "children": [{"name": name + ".l", "id": "1"}, {"name": name + ".r", "id": "2"}]}


def bands(doc):
    return [(s["top"], s["bottom"]) for s in doc["series"]]


@pytest.mark.parametrize("n, depth, tops, bottoms", [
    (1, 2, [15], [10]),
    (2, 2, [15, 62], [48, 1]),
    (3, 1, [15, 45, 75], [60, 30, 0]),
    (4, 1, [15, 36, 57, 78], [67, 46, 25, 4]),
    (5, 0, [15, 32, 49, 66, 83], [70, 53, 36, 19, 2]),
    (12, 0, [15 + 6 * i for i in range(12)], [79 - 6 * i for i in range(12)]),
])
def test_bands_depth_and_legend(n, depth, tops, bottoms):
    trees = [tree(f"t{i}") for i in range(n)]
    doc = treeplot(trees).render()
    assert bands(doc) == [(f"{t}%", f"{b}%") for t, b in zip(tops, bottoms)]
    assert [s["name"] for s in doc["series"]] == [f"tree: {i}" for i in range(n)]
    assert all(s["type"] == "tree" and s["initialTreeDepth"] == depth and s["left"] == s["right"] == "15%"
               and s["data"] == [trees[i]] for i, s in enumerate(doc["series"]))
    legend = doc.get("legend")
    if n == 1:
        assert not legend or legend.get("show") is not True
    else:
        assert legend["orient"] == "horizontal"


def test_one_tree_is_the_same_as_a_list_of_it_and_a_tuple_is_one_tree():
    t = tree("a")
    one, listed = treeplot(t).render(), treeplot([t]).render()
    one.pop("chart_id"), listed.pop("chart_id")
    assert one == listed
    pair = (tree("a"), tree("b"))
    (series,) = treeplot(pair).render()["series"]
    assert series["data"] == [pair]


def test_settings_reach_every_series_and_are_not_shared():
    fig = treeplot([tree("a"), tree("b")], orient="vertical", edge_shape="polyline")
    doc = fig.render()
    first, second = doc["series"]
    assert first["orient"] == second["orient"] == "vertical"
    assert first["edgeShape"] == second["edgeShape"] == "polyline"
    assert first["label"]["fontSize"] == 9 and first["leaves"] == {
        "label": {"position": "right", "verticalAlign": "middle", "align": "left"}}
    assert first["emphasis"] == {"focus": "descendant"} and first["expandAndCollapse"] is True
    a, b = fig.series
    a.label["fontSize"] = 20
    a.leaves["label"]["align"] = "right"
    assert b.label["fontSize"] == 9 and b.leaves["label"]["align"] == "left"
    assert doc["legend"]["orient"] == "horizontal"


def test_an_empty_list_is_refused_by_name():
    with pytest.raises(ValueError, match="tree_diagram is an empty list"):
        treeplot([])
