// Visual maps: continuous and piecewise.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::visualmap {

namespace e = vistrel::plot::src::entries;

// Registers two option classes, one for each kind of visual map, from tables that `define` turns
// into Python classes. `visualmap_` in func.cpp picks the class by its `type` argument on the
// first call and fills it by keyword. On later calls `update_visual_map` writes into the stored
// record, finding each field by its own name or through the rename map kept under
// "changed_name_key". The key lists and both name maps of a table therefore have to change
// together.
QV_MODULE("vistrel.plot.src.component.visualmap") {
    // `order`, not `params`, fixes the key order, so `show` comes before `type`. A parameter added
    // to `params` must also be added to `order`, or the check in `define` rejects the table at
    // import. `stored_as` and `rename` carry the same pairs for different moments: `min_=5` is
    // stored as "min" by the constructor, and a later `min_=8` finds no "min_" field, is
    // translated to "min" and replaces the 5 in place. Without its `rename` pair that update would
    // be dropped silently.
    e::define(m,
              {.name = "ContinuousVisualMap",
               .doc = "A continuous mapping of data values to colours, with its control.",
               .params = "type_='continuous', id_=None, show=True, color=['#bf444c', '#d88273', '#f6efa6'], "
                         "left='auto', top='auto', right='auto', bottom='auto', min_=None, max_=None, "
                         "range_=None, calculable=True, realtime=True, inverse=None, precision=None, "
                         "itemWidth=20, itemHeight=140, align='auto', text=None, textGap=10, dimension=None, "
                         "hoverLink=True, inRange=None, outOfRange=None, controller=None, zlevel=None, z=4, "
                         "padding=0, backgroundColor='rgba(0,0,0,0)', borderColor='#ccc', borderWidth=None, "
                         "textStyle=None, handleIcon=None, handleStyle=None, indicatorSize='50%', "
                         "indicatorStyle=None, orient='vertical'",
               .order = "show, type_, id_, color, left, top, right, bottom, min_, max_, range_, calculable, "
                        "realtime, inverse, precision, itemWidth, itemHeight, align, text, textGap, dimension, "
                        "hoverLink, inRange, outOfRange, controller, zlevel, z, padding, backgroundColor, "
                        "borderColor, borderWidth, textStyle, handleIcon, handleStyle, indicatorSize, "
                        "indicatorStyle, orient",
               .stored_as = {{"type_", "type"}, {"id_", "id"}, {"min_", "min"}, {"max_", "max"}, {"range_", "range"}},
               .rename = std::vector<std::pair<std::string, std::string>>{
                   {"id_", "id"}, {"type_", "type"}, {"min_", "min"}, {"max_", "max"}, {"range_", "range"}}});
    // This table has no `range_` or `calculable`, neither as a field nor in `rename`, so an update
    // carrying them for a stored piecewise map leaves them out. `splitNumber` is likewise skipped
    // on a continuous map.
    e::define(m, {.name = "PiecewiseVisualMap",
                  .doc = "A piecewise mapping of data values to colours, with its control.",
                  .params = "type_='piecewise', id_=None, splitNumber=5, pieces=None, categories=None, min_=None, "
                            "max_=None, minOpen=None, maxOpen=None, selectedMode='multiple', inverse=None, "
                            "precision=None, itemWidth=20, itemHeight=14, align='auto', text=None, textGap=10, "
                            "showLabel=None, itemGap=10, itemSymbol='roundRect', show=True, dimension=None, "
                            "seriesIndex=None, hoverLink=True, inRange=None, outOfRange=None, controller=None, "
                            "zlevel=None, z=4, color=['#bf444c', '#d88273', '#f6efa6'], left='auto', top='auto', "
                            "right='auto', bottom='auto', orient='vertical', padding=5, "
                            "backgroundColor='rgba(0,0,0,0)', borderColor='#ccc', borderWidth=None, "
                            "textStyle=None, formatter=None",
                  .order = "show, type_, id_, color, left, top, right, bottom, min_, max_, splitNumber, pieces, "
                           "categories, inverse, precision, itemWidth, itemHeight, align, text, textGap, dimension, "
                           "hoverLink, inRange, outOfRange, controller, zlevel, z, padding, backgroundColor, "
                           "borderColor, borderWidth, textStyle, minOpen, maxOpen, selectedMode, showLabel, orient, "
                           "itemGap, itemSymbol, seriesIndex, formatter",
                  .stored_as = {{"type_", "type"}, {"id_", "id"}, {"min_", "min"}, {"max_", "max"}},
                  .rename = std::vector<std::pair<std::string, std::string>>{
                      {"id_", "id"}, {"type_", "type"}, {"min_", "min"}, {"max_", "max"}}});
}

}  // namespace vistrel::plot::src::component::visualmap
