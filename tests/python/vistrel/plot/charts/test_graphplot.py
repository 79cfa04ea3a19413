"""The network chart: nodes and links of a networkx graph."""
import math

import networkx as nx
import pytest

from vistrel.plot.charts.graphplot import graphplot


def series_of(fig):
    (series,) = fig.render()["series"]
    return series


def test_unweighted_graph_on_the_circle():
    g = nx.Graph()
    g.add_edges_from([("a", "b"), ("b", "c")])
    s = series_of(graphplot(g))
    assert s["type"] == "graph" and s["name"] == "graph" and s["layout"] == "none" and s["roam"] is True
    assert s["links"] == [{"source": "a", "target": "b", "lineStyle": {"width": 8}},
                          {"source": "b", "target": "c", "lineStyle": {"width": 8}}]
    assert [list(n) for n in s["data"]] == [["id", "name", "label", "x", "y", "symbolSize"]] * 3
    for node in s["data"]:
        assert node["label"] == {"show": "true"} and node["symbolSize"] == 50
        assert math.isclose(math.hypot(node["x"], node["y"]), 1.0, rel_tol=1e-6)  # float32 positions
    assert s["label"] == {"position": "right", "formatter": "{b}"}
    assert s["lineStyle"] == {"color": "source", "curveness": 0.001}
    assert s["emphasis"] == {"focus": "adjacency", "lineStyle": {"width": 10}}


@pytest.mark.parametrize("edge_weights, node_weights, widths, sizes", [
    ({(1, 2): 2}, {1: 0.5}, [16, 8], [25, 50, 50]),
    ({(1, 2): 0, (2, 3): 1.5}, {3: 0}, [0, 12], [50, 50, 0]),
])
def test_weights_scale_each_edge_and_node_by_itself(edge_weights, node_weights, widths, sizes):
    g = nx.Graph()
    g.add_nodes_from([1, 2, 3], colour="ignored")
    g.add_edges_from([(1, 2), (2, 3)], kind="ignored")
    for edge, w in edge_weights.items():
        g.edges[edge]["weight"] = w
    for node, w in node_weights.items():
        g.nodes[node]["weight"] = w
    s = series_of(graphplot(g, layout={1: (0, 0), 2: (1, 2), 3: (3, 4)}))
    assert [link["lineStyle"]["width"] for link in s["links"]] == widths
    assert [link.get("value") for link in s["links"]] == [edge_weights.get(e) for e in [(1, 2), (2, 3)]]
    assert [node["symbolSize"] for node in s["data"]] == sizes
    assert [node.get("value") for node in s["data"]] == [node_weights.get(n) for n in [1, 2, 3]]
    # integer ids: text in the node records, the numbers themselves in the links
    assert [(n["id"], n["name"]) for n in s["data"]] == [("1", "1"), ("2", "2"), ("3", "3")]
    assert [(link["source"], link["target"]) for link in s["links"]] == [(1, 2), (2, 3)]
    assert [(n["x"], n["y"]) for n in s["data"]] == [(0, 0), (1, 2), (3, 4)]


def test_empty_graphs_and_separate_settings():
    nodes_only = nx.Graph()
    nodes_only.add_nodes_from("ab")
    assert series_of(graphplot(nodes_only))["links"] == []
    assert series_of(graphplot(nx.Graph()))["data"] == []
    f1, f2 = graphplot(nodes_only), graphplot(nodes_only)
    f1.series[0].emphasis["lineStyle"]["width"] = 1
    assert f2.series[0].emphasis["lineStyle"]["width"] == 10


def test_a_node_missing_from_the_layout_fails_with_its_lookup():
    g = nx.Graph([("a", "b")])
    with pytest.raises(KeyError):
        graphplot(g, layout={"a": (0, 0)})
