// The component package: every option component class, re-exported.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component {

namespace e = vistrel::plot::src::entries;

// Fills the package namespace from a table of class names and their defining modules.
// export_classes binds each class here and records its name in __all__, in table order; the
// function added after it reads that list when called, not when it is defined.
QV_PACKAGE("vistrel.plot.src.component") {
    // Each pair gives the class name, then the module it is taken from. The same name is used for
    // the lookup and for __all__, so a class left out here is also absent from
    // get_all_supported_components.
    e::export_classes(m, {
                             {"Title", "vistrel.plot.src.component.title"},
                             {"TextStyle", "vistrel.plot.src.component.style"},
                             {"SubTextStyle", "vistrel.plot.src.component.style"},
                             {"Legend", "vistrel.plot.src.component.legend"},
                             {"Grid", "vistrel.plot.src.component.grid"},
                             {"Grid3D", "vistrel.plot.src.component.grid"},
                             {"Figsize", "vistrel.plot.src.component.figsize"},
                             {"Brush", "vistrel.plot.src.component.brush"},
                             {"Tooltip", "vistrel.plot.src.component.tooltip"},
                             {"Toolbox", "vistrel.plot.src.component.toolbox"},
                             {"DatazoomInside", "vistrel.plot.src.component.datazoom"},
                             {"DatazoomSlider", "vistrel.plot.src.component.datazoom"},
                             {"Animation", "vistrel.plot.src.component.animation"},
                             {"Event", "vistrel.plot.src.component.event"},
                             {"Axis", "vistrel.plot.src.component.axis"},
                             {"ContinuousVisualMap", "vistrel.plot.src.component.visualmap"},
                             {"PiecewiseVisualMap", "vistrel.plot.src.component.visualmap"},
                         });
    // Each call sorts a copy, so __all__ keeps the table's order: Title stays first there, while
    // the returned list starts with Animation.
    e::define_sorted_exports(m, "get_all_supported_components",
                             "Return the names of the option component classes, sorted.");
}

}  // namespace vistrel::plot::src::component
