// Box-plot series on a Cartesian grid, vertical or horizontal.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::boxseries {

namespace s = vistrel::plot::src::series;

// Registers the box-plot kind with its constructor parameters, the order in which its own
// attributes are stored, and the rule that describes its two axes. Any parameter listed in params
// but left out of order is handed to the base constructor by keyword, so a new option has to
// appear in both strings to be stored here. No get_property is given, so the base's stays in
// force.
QV_MODULE("vistrel.plot.src.series.boxseries") {
    static const std::string params =
        s::base_params("type_", "colorBy", {{"type_", "'boxplot'"}}) + ", coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "tooltip", {{"animationEasing", "'cubicOut'"}}) +
        ", hoverAnimation=True, layout=None, boxWidth=None, x_value=None, orient=None, y_lim=None";
    s::define_kind(
        m, {.name = "BoxSeries",
            .doc = "Box plots on a Cartesian grid: the value axis takes the limits y_lim, the category axis the "
                   "labels x_value.",
            .params = params,
            .order = "hoverAnimation, coordinateSystem, layout, boxWidth, x_value, orient, y_lim",
            .get_axis = [](qv::Args& a) -> py::object {
                py::object self = a.self();
                py::dict value;
                value["axis_type"] = "value";
                value["split_area_show"] = true;
                // The limits follow the value axis, not the letter y: in a horizontal plot y_lim
                // bounds the x axis.
                value["lim"] = self.attr("y_lim");
                py::dict category;
                category["axis_type"] = "category";
                category["data"] = self.attr("x_value");
                category["split_area_show"] = false;
                category["split_line_show"] = false;
                category["boundary_gap"] = true;
                // Only the text "horizontal" swaps the axes. The default orient=None compares
                // unequal, so the values go to y and the categories to x.
                bool horizontal = s::equals(self.attr("orient"), "horizontal");
                py::dict info;
                info[horizontal ? "x" : "y"] = value;
                info[horizontal ? "y" : "x"] = category;
                return info;
            }});
}

}  // namespace vistrel::plot::src::series::boxseries
