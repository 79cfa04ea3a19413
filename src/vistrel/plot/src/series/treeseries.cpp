// Tree-diagram series: a nested node dictionary; axes and grid hidden.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::treeseries {

namespace s = vistrel::plot::src::series;

// Describes the tree kind to define_kind. Its parameter text joins shared slices with the
// placement, layout and symbol settings of a tree, its axis hook is the shared hidden_axes, and
// its get_property hook asks the figure to switch the grid off and to adjust the tooltip. Neither
// the hook's arguments nor the node data affect that request.
QV_MODULE("vistrel.plot.src.series.treeseries") {
    // The two slices override the shared defaults for type_ and animationEasing; other defaults
    // within them follow base_params, so a change there reaches this kind too.
    static const std::string params =
        s::base_params("type_", "colorBy", {{"type_", "'tree'"}}) + ", coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "tooltip", {{"animationEasing", "'cubicOut'"}}) +
        ", left='12%', top='12%', right='12%', bottom='12%', width=None, height=None, center=None, zoom=1, "
        "layout='orthogonal', orient='LR', symbol='emptyCircle', symbolSize=7, symbolRotate=None, "
        "symbolKeepAspect=None, symbolOffset=[0, 0], edgeShape='curve', edgeForkPosition='50%', roam=None, "
        "expandAndCollapse=True, initialTreeDepth=2, leaves=None";
    s::define_kind(m,
                   {.name = "TreeSeries",
                    .doc = "A tree diagram drawn from a nested node dictionary, placed by left, top, right and bottom.",
                    .params = params,
                    .order = "coordinateSystem, left, top, right, bottom, width, height, center, zoom, layout, orient, "
                             "symbol, symbolSize, symbolRotate, symbolKeepAspect, symbolOffset, edgeShape, "
                             "edgeForkPosition, roam, expandAndCollapse, initialTreeDepth, leaves",
                    .get_axis = s::hidden_axes,
                    .get_property = [](qv::Args&) -> py::object {
                        // Two separate blocks go into one request, each under the name of the
                        // figure setting it is meant for. The tooltip block carries only
                        // trigger_on, so it states no wish about the other tooltip settings.
                        py::dict grid, tooltip, req;
                        grid["show"] = false;
                        tooltip["trigger_on"] = "mousemove";
                        req["grid"] = grid;
                        req["tooltip"] = tooltip;
                        return s::make_property(req);
                    }});
}

}  // namespace vistrel::plot::src::series::treeseries
