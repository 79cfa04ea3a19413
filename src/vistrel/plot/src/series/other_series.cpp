// Pictorial bar series: marks drawn with a symbol, such as the outliers of
// a box plot.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::other_series {

namespace s = vistrel::plot::src::series;

// Registers the pictorial bar kind, which is drawn on a Cartesian grid but leaves the axis types,
// labels and limits to others. Its own symbol and gap parameters sit between two runs of the
// base's, so the positional order of the constructor follows the pieces as they are joined here.
QV_MODULE("vistrel.plot.src.series.other_series") {
    static const std::string params =
        s::base_params("type_", "colorBy", {{"type_", "'pictorialBar'"}}) + ", coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "clip") + ", symbolPosition='end', symbolSize=8, barGap=None, " +
        s::base_params("label", "tooltip", {{"animationEasing", "'cubicOut'"}}) + ", hoverAnimation=True, layout=None";
    s::define_kind(m, {.name = "PictorialBarSeries",
                       .doc = "Symbol marks on a Cartesian grid; they take no part in deciding the axes.",
                       .params = params,
                       .order = "hoverAnimation, coordinateSystem, layout, symbolPosition, symbolSize, barGap",
                       .get_axis = [](qv::Args&) -> py::object {
                           // Both keys are present with empty entries, so a reader of info["x"] or
                           // info["y"] finds a dict that requests nothing.
                           py::dict info;
                           info["y"] = py::dict();
                           info["x"] = py::dict();
                           return info;
                       }});
}

}  // namespace vistrel::plot::src::series::other_series
