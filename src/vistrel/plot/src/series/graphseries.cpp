// Network-graph series: nodes and links, axes and grid hidden.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::graphseries {

namespace s = vistrel::plot::src::series;

// Registers the network-graph kind, which asks the figure for neither axes nor grid. The axis rule
// is the shared hidden_axes, which marks x and y as not shown, and the property rule switches the
// grid off, so the two together leave only the nodes and links. The constructor text joins two
// runs of base parameters around coordinateSystem and then adds the graph's own options. Those
// options must also be named in order, because a parameter missing there is passed on to the base
// constructor instead.
QV_MODULE("vistrel.plot.src.series.graphseries") {
    static const std::string params =
        s::base_params("type_", "colorBy", {{"type_", "'graph'"}}) + ", coordinateSystem=None, " +
        s::base_params("xAxisIndex", "color", {{"animationEasing", "'cubicOut'"}}) +
        ", geoIndex=None, calendarIndex=None, center=None, zoom=1, layout='none', circular=None, force=None, "
        "roam=None, scaleLimit=None, nodeScaleRatio=0.6, draggable=None, symbol='circle', symbolSize=10, "
        "symbolRotate=None, symbolKeepAspect=None, symbolOffset=[0, 0], edgeLabel=None, categories=None, "
        "autoCurveness=None, nodes=None, links=None, edges=None, left='center', top='middle', right='auto', "
        "bottom='auto', width='auto', height='auto'";
    s::define_kind(
        m, {.name = "GraphSeries",
            .doc = "A network graph: node records in data (or nodes), link records in links (or edges).",
            .params = params,
            .order = "geoIndex, coordinateSystem, calendarIndex, symbol, symbolSize, symbolRotate, "
                     "symbolKeepAspect, symbolOffset, center, zoom, layout, circular, force, roam, scaleLimit, "
                     "nodeScaleRatio, draggable, edgeLabel, categories, autoCurveness, nodes, links, edges, left, "
                     "top, right, bottom, width, height",
            .get_axis = s::hidden_axes,
            .get_property = [](qv::Args&) -> py::object {
                // Hiding the axes does not cover the grid, which is a separate request and travels
                // in the Property rather than in the axis entry.
                py::dict grid;
                grid["show"] = false;
                py::dict req;
                req["grid"] = grid;
                return s::make_property(req);
            }});
}

}  // namespace vistrel::plot::src::series::graphseries
