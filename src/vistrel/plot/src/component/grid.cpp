// The plotting area of 2-D and 3-D charts.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::grid {

namespace e = vistrel::plot::src::entries;

// Registers the two kinds of plotting area, one class for flat charts and one for 3-D charts. They
// are separate tables with their own margins and layers, and an Axis refers to them by index
// through gridIndex or grid3DIndex.
QV_MODULE("vistrel.plot.src.component.grid") {
    // All 19 parameters appear once in the order list, but in another sequence: width and height
    // move ahead of zlevel, and containLabel and backgroundColor go behind the shadow options.
    e::define(m, {.name = "Grid",
                  .doc = "The rectangular plotting area of a 2-D chart.",
                  .params = "id_=None, show=True, zlevel=None, z=2, left='5%', top='10%', right='5%', "
                            "bottom='5%', width='auto', height='auto', containLabel=True, "
                            "backgroundColor='transparent', borderColor='#ccc', borderWidth=1, shadowBlur=None, "
                            "shadowColor=None, shadowOffsetX=None, shadowOffsetY=None, tooltip=None",
                  .order = "id_, show, width, height, zlevel, z, left, top, right, bottom, borderColor, "
                           "borderWidth, shadowBlur, shadowColor, shadowOffsetX, shadowOffsetY, containLabel, "
                           "backgroundColor, tooltip",
                  .stored_as = {{"id_", "id"}},
                  .rename = std::vector<std::pair<std::string, std::string>>{{"id_", "id"}}});
    // There is no id_ here and no other name with a trailing underscore, so the rename list is
    // given but empty. Position and size are stored before the box dimensions, and light comes
    // before environment, the reverse of the signature.
    e::define(m, {.name = "Grid3D",
                  .doc = "The plotting box of a 3-D chart.",
                  .params = "show=True, boxWidth=100, boxHeight=100, boxDepth=100, axisLine=None, axisTick=None, "
                            "axisLabel=None, splitLine=None, splitArea=None, axisPointer=None, environment='auto', "
                            "light=None, postEffect=None, temporalSuperSampling=None, viewControl=None, "
                            "zlevel=-10, left='10%', top='10%', right='10%', bottom='auto', width='auto', "
                            "height='auto'",
                  .order = "show, width, height, zlevel, left, top, right, bottom, boxWidth, boxHeight, boxDepth, "
                           "axisLine, axisTick, axisLabel, splitLine, splitArea, axisPointer, light, environment, "
                           "postEffect, temporalSuperSampling, viewControl",
                  .rename = std::vector<std::pair<std::string, std::string>>{}});
}

}  // namespace vistrel::plot::src::component::grid
