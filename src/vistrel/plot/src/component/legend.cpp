// The legend block.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::legend {

namespace e = vistrel::plot::src::entries;

// Registers the Legend options as one table, with a separate list for the order in which they are
// stored. The class has no hooks and nests no style classes: itemStyle, lineStyle, textStyle and
// the like are ordinary options that default to None. The single special name is type_, which is
// stored as type.
QV_MODULE("vistrel.plot.src.component.legend") {
    // The signature and the order list hold the same 51 names, so a parameter that is added,
    // dropped or respelled must be changed in both. The sequences differ: data is stored before
    // type_, and the size and item options come before padding and position. The braces in
    // pageFormatter are placeholders for the page to fill in, and they pass through this code as
    // plain text.
    e::define(m, {.name = "Legend",
                  .doc = "The legend of a chart.",
                  .params = "show=True, type_='plain', data=None, zlevel=None, z=4, left='auto', top='auto', "
                            "right='auto', bottom='auto', width='auto', height='auto', orient='horizontal', "
                            "align='auto', padding=5, itemGap=10, itemWidth=25, itemHeight=14, itemStyle=None, "
                            "lineStyle=None, symbolRotate='inherit', formatter=None, selectedMode=True, "
                            "inactiveColor='#ccc', inactiveBorderColor='#ccc', inactiveBorderWidth='auto', "
                            "selected=None, textStyle=None, tooltip=None, icon=None, borderColor='#ccc', "
                            "borderWidth=1, borderRadius=None, shadowBlur=None, shadowColor=None, "
                            "shadowOffsetX=None, shadowOffsetY=None, scrollDataIndex=None, pageButtonItemGap=5, "
                            "pageButtonGap=None, pageButtonPosition='end', pageFormatter='{current}/{total}', "
                            "pageIcons=None, pageIconColor='#2f4554', pageIconInactiveColor='#aaa', "
                            "pageIconSize=15, pageTextStyle=None, animationDurationUpdate=800, emphasis=None, "
                            "selectorLabel=None, selectorItemGap=7, selectorButtonGap=10",
                  .order = "show, data, type_, width, height, orient, align, itemWidth, itemHeight, itemStyle, "
                           "lineStyle, symbolRotate, formatter, selectedMode, padding, itemGap, zlevel, z, left, "
                           "top, right, bottom, borderColor, borderWidth, borderRadius, shadowBlur, shadowColor, "
                           "shadowOffsetX, shadowOffsetY, inactiveColor, inactiveBorderColor, inactiveBorderWidth, "
                           "selected, textStyle, tooltip, icon, scrollDataIndex, pageButtonItemGap, pageButtonGap, "
                           "pageButtonPosition, pageFormatter, pageIcons, pageIconColor, pageIconInactiveColor, "
                           "pageIconSize, pageTextStyle, animationDurationUpdate, emphasis, selectorLabel, "
                           "selectorItemGap, selectorButtonGap",
                  .stored_as = {{"type_", "type"}}});
}

}  // namespace vistrel::plot::src::component::legend
