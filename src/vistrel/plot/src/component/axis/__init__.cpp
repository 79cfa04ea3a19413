// The axis package: the axis, its parts and their styles.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::axis {

namespace e = vistrel::plot::src::entries;

// Builds the axis package as a table of names: a pair gives a class and the module that defines
// it, and the classes themselves live in the base, component and style modules. The same module
// object is then given a function that reports the exported names.
QV_PACKAGE("vistrel.plot.src.component.axis") {
    // Both halves of a pair are plain text: the class name must match the .name passed to define,
    // and the path must match the QV_MODULE string of the defining module.
    e::export_classes(m, {
                             {"Axis", "vistrel.plot.src.component.axis.base"},
                             {"AxisTick", "vistrel.plot.src.component.axis.component"},
                             {"AxisLabel", "vistrel.plot.src.component.axis.component"},
                             {"AxisLine", "vistrel.plot.src.component.axis.component"},
                             {"AxisPointer", "vistrel.plot.src.component.axis.component"},
                             {"AxisPointerLabel", "vistrel.plot.src.component.axis.component"},
                             {"SplitArea", "vistrel.plot.src.component.axis.component"},
                             {"AreaStyle", "vistrel.plot.src.component.axis.style"},
                             {"NameTextStyle", "vistrel.plot.src.component.axis.style"},
                             {"ShadowStyle", "vistrel.plot.src.component.axis.style"},
                             {"LineStyle", "vistrel.plot.src.component.axis.style"},
                             {"SplitLine", "vistrel.plot.src.component.axis.component"},
                         });
    // No list is passed here, only m, so this call follows export_classes.
    e::define_sorted_exports(m, "get_all_supported_axis_components",
                             "Return the names of the axis component classes, sorted.");
}

}  // namespace vistrel::plot::src::component::axis
