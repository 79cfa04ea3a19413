// Word-cloud series: words laid out inside a shape, sized by weight.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::wordcloudseries {

namespace s = vistrel::plot::src::series;

// Describes the word-cloud kind to define_kind, with shared parameters first and the settings of
// the word layout after them. The axis hook is the shared hidden_axes, and no get_property hook is
// given, so this kind states no figure settings of its own here.
QV_MODULE("vistrel.plot.src.series.wordcloudseries") {
    // The text opens with colorBy, and type_, id_ and name_ follow the shared slice, whereas the
    // tree and scatter kinds begin with type_. The names emphasis and data are handed to
    // base_params separately and written by hand near the end; a parameter name must not occur
    // twice in the finished text.
    static const std::string params =
        "colorBy='series', coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "universalTransition", {{"animationEasing", "'cubicOut'"}}, {"emphasis", "data"}) +
        ", type_='wordCloud', id_=None, name_=None, shape='circle', keepAspect=False, left='12%', top='12%', "
        "right='12%', bottom='12%', width=None, height=None, sizeRange=[12, 60], rotationRange=[-90, 90], "
        "rotationStep=45, gridSize=8, drawOutOfBound=False, shrinkToFit=False, layoutAnimation=True, "
        "textStyle=None, emphasis=None, data=None, tooltip=None";
    s::define_kind(m, {.name = "WordcloudSeries",
                       .doc = "A word cloud: word items {'name', 'value', ...} laid out inside a shape; the axes are "
                              "hidden.",
                       .params = params,
                       .order = "shape, left, top, right, bottom, width, height, keepAspect, sizeRange, rotationRange, "
                                "rotationStep, gridSize, drawOutOfBound, shrinkToFit, layoutAnimation, textStyle",
                       // Accepted for symmetry with the other Cartesian series; a word
                       // cloud has no coordinate system.
                       .unstored = "coordinateSystem",
                       .get_axis = s::hidden_axes});
}

}  // namespace vistrel::plot::src::series::wordcloudseries
