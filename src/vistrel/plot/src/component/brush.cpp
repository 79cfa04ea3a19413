// The brush (area selection) block.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::brush {

namespace e = vistrel::plot::src::entries;

// Registers the Brush options as one table of parameters and defaults, with no hooks or nested
// styles.
QV_MODULE("vistrel.plot.src.component.brush") {
    // Only id_ differs from its chart key. Both stored_as and rename carry the pair, so a change
    // to one must be made in the other; the trailing underscore avoids hiding Python's built-in
    // id.
    e::define(m, {.name = "Brush",
                  .doc = "The area-selection tool of a chart.",
                  .params = "id_=None, toolbox=['rect', 'polygon', 'keep', 'clear'], brushLink=None, "
                            "seriesIndex='all', geoIndex=None, xAxisIndex=None, yAxisIndex=None, brushType='rect', "
                            "brushMode='single', transformable=True, brushStyle=None, throttleType='fixRate', "
                            "throttleDelay=0, removeOnClick=True, inBrush=None, outOfBrush=None, z=10000",
                  .stored_as = {{"id_", "id"}},
                  .rename = std::vector<std::pair<std::string, std::string>>{{"id_", "id"}}});
}

}  // namespace vistrel::plot::src::component::brush
