// Data zoom: inside the plot and as a slider.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::datazoom {

namespace e = vistrel::plot::src::entries;

// Registers two independent classes for the two ways of zooming, told apart in the output by the
// default of type_. They share 19 options, from type_ to rangeMode, but neither derives from the
// other, so a change to a shared option or default has to be made twice. The inside form adds
// mouse switches, and the slider adds an id, its looks and its position.
QV_MODULE("vistrel.plot.src.component.datazoom") {
    // No order list is given, unlike the slider. The value of type_ is held under type, and rename
    // repeats that pair.
    e::define(m, {.name = "DatazoomInside",
                  .doc = "Zooming and panning inside the plotting area.",
                  .params = "type_='inside', disabled=None, xAxisIndex=None, yAxisIndex=None, "
                            "radiusAxisIndex=None, angleAxisIndex=None, filterMode='filter', start=None, end=100, "
                            "startValue=None, endValue=None, minSpan=None, minValueSpan=None, maxSpan=None, "
                            "maxValueSpan=None, orient=None, zoomLock=None, throttle=100, rangeMode=None, "
                            "zoomOnMouseWheel=True, moveOnMouseMove=True, moveOnMouseWheel=None, "
                            "preventDefaultMouseMove=True",
                  .stored_as = {{"type_", "type"}},
                  .rename = std::vector<std::pair<std::string, std::string>>{{"type_", "type"}}});
    // The signature and the stored order differ on purpose of use: callers see id_ and show first,
    // while the order list begins with the 19 options shared with DatazoomInside and puts id_ and
    // show after them. A new parameter therefore needs a place in both texts. Here stored_as alone
    // handles the names, for id_ as well as type_.
    e::define(m, {.name = "DatazoomSlider",
                  .doc = "A slider bar with handles that zooms the data.",
                  .params = "id_=None, show=True, type_='slider', disabled=None, xAxisIndex=None, "
                            "yAxisIndex=None, radiusAxisIndex=None, angleAxisIndex=None, filterMode='filter', "
                            "start=None, end=100, startValue=None, endValue=None, minSpan=None, "
                            "minValueSpan=None, maxSpan=None, maxValueSpan=None, orient=None, zoomLock=None, "
                            "throttle=100, rangeMode=None, backgroundColor=None, dataBackground=None, "
                            "fillerColor=None, borderColor='#ddd', handleIcon=None, handleSize='100%', "
                            "handleStyle=None, moveHandleIcon=None, moveHandleSize=7, moveHandleStyle=None, "
                            "labelPrecision='auto', labelFormatter=None, showDetail=True, showDataShadow='auto', "
                            "realtime=True, textStyle=None, zlevel=None, z=2, left=None, top=None, right=None, "
                            "bottom=None, width=None, height=None, brushSelect=True, brushStyle=None",
                  .order = "type_, disabled, xAxisIndex, yAxisIndex, radiusAxisIndex, angleAxisIndex, filterMode, "
                           "start, end, startValue, endValue, minSpan, minValueSpan, maxSpan, maxValueSpan, orient, "
                           "zoomLock, throttle, rangeMode, id_, show, backgroundColor, dataBackground, fillerColor, "
                           "borderColor, handleIcon, handleSize, handleStyle, moveHandleIcon, moveHandleSize, "
                           "moveHandleStyle, labelPrecision, labelFormatter, showDetail, showDataShadow, realtime, "
                           "textStyle, zlevel, z, left, top, right, bottom, width, height, brushSelect, brushStyle",
                  .stored_as = {{"id_", "id"}, {"type_", "type"}}});
}

}  // namespace vistrel::plot::src::component::datazoom
