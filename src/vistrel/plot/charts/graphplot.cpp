// The network chart: the nodes and edges of a networkx graph as one graph
// series, nodes at fixed positions, sizes following a "weight" attribute.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::graphplot {

namespace {

namespace b = vistrel::plot::charts::builders;

constexpr const char* kDoc = R"(Network graph of a networkx graph.

Parameters
----------
G : networkx graph
    The network. A "weight" attribute of a node or an edge scales its size.
layout : dict, default None
    Node -> (x, y) positions; None places the nodes evenly on a circle of
    radius 1 (networkx's circular_layout).
edge_size : int, default 8
    Width of an unweighted edge, and the factor applied to an edge's weight.
node_size : int, default 50
    Symbol size of an unweighted node, and the factor applied to a node's weight.

Returns
-------
Figure
)";

// One link record: source and target as the graph holds them, the weight
// (when present) as "value" and the drawn width.
py::dict link_record(py::handle edge, py::handle attributes, py::handle edge_size) {
    py::dict link;
    link["source"] = edge[py::int_(0)];
    link["target"] = edge[py::int_(1)];
    py::dict style;
    if (b::contains(attributes.attr("keys")(), "weight")) {
        py::object weight = attributes[py::str("weight")];
        link["value"] = weight;
        style["width"] = weight * edge_size;
    } else {
        style["width"] = edge_size;
    }
    link["lineStyle"] = style;
    return link;
}

// One node record: the node as text for id and name, its position, and its
// weight (when present) as "value" and the scaled symbol size.
py::dict node_record(py::handle node, py::handle attributes, py::handle pos, py::handle node_size) {
    py::dict record;
    record["id"] = py::str(node);
    record["name"] = py::str(node);
    record["label"] = py::dict("show"_a = "true");  // the chart library reads the text "true"
    py::object position = pos[node];
    record["x"] = position[py::int_(0)];
    record["y"] = position[py::int_(1)];
    if (b::contains(attributes.attr("keys")(), "weight")) {
        py::object weight = attributes[py::str("weight")];
        record["value"] = weight;
        record["symbolSize"] = weight * node_size;
    } else {
        record["symbolSize"] = node_size;
    }
    return record;
}

py::object graphplot(qv::Args& a) {
    py::object graph = a["G"], edge_size = a["edge_size"], node_size = a["node_size"];
    py::object pos = a["layout"];
    if (pos.is_none()) pos = qv::import_from("networkx", "circular_layout")(graph, "scale"_a = 1);

    // edges before nodes, so an edge's error surfaces first
    py::list links, nodes;
    py::object edges = graph.attr("edges");
    for (py::handle edge : edges) links.append(link_record(edge, edges[edge], edge_size));
    py::object node_view = graph.attr("nodes");
    for (py::handle node : node_view) nodes.append(node_record(node, node_view[node], pos, node_size));

    py::dict kw;
    kw["name_"] = "graph";
    kw["layout"] = "none";
    kw["data"] = nodes;
    kw["links"] = links;
    kw["label"] = py::dict("position"_a = "right", "formatter"_a = "{b}");
    kw["roam"] = true;
    kw["lineStyle"] = py::dict("color"_a = "source", "curveness"_a = 0.001);
    kw["emphasis"] = py::dict("focus"_a = "adjacency", "lineStyle"_a = py::dict("width"_a = 10));
    py::list series;
    series.append(b::call_kw(b::series_class("GraphSeries"), kw));
    return b::figure_class()("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.graphplot") {
    m.def("graphplot", "G, layout: dict = None, edge_size: int = 8, node_size: int = 50 -> Figure", graphplot, kDoc);
}

}  // namespace vistrel::plot::charts::graphplot
