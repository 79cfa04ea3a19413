// The request through which a series asks its figure for figure settings.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::series::property {

namespace e = vistrel::plot::src::entries;

// Defines a plain record of optional setting blocks, each defaulting to None, so a caller fills in
// just the blocks it cares about. The get_property hooks of the scatter and tree series build
// their dictionaries under two of these names, tooltip and grid, so renaming a field here affects
// them.
QV_MODULE("vistrel.plot.src.series.property") {
    e::define(m, {.name = "Property",
                  .doc = "The figure settings a series asks for. Each field is None (no request) or a "
                         "dictionary of keyword arguments for the figure's setter of that block; the figure "
                         "applies grid, tooltip and visualmap.",
                  .params = "title=None, grid=None, legend=None, yAxis=None, xAxis=None, visualmap=None, "
                            "toolbox=None, tooltip=None, brush=None, dataZoom=None, event=None, graphic=None, "
                            "radar=None, animation=None, figsize=None",
                  .emits = false});
}

}  // namespace vistrel::plot::src::series::property
