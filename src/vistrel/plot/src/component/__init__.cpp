// The component package: every option component class, re-exported.
#include "prelude.hpp"

namespace vistrel::plot::src::component {

QV_PACKAGE("vistrel.plot.src.component") {
    struct Export {
        const char* name;
        const char* module;
    };
    static const Export kExports[] = {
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
    };
    py::list all;
    for (const auto& x : kExports) {
        m.bind_from(x.module, x.name);
        all.append(py::str(x.name));
    }
    m.set("__all__", all);
    m.def("get_all_supported_components", "",
          [](qv::Args&) {
              py::object all = qv::ThisModule{"vistrel.plot.src.component"}().attr("__all__");
              // A copy: sorting must leave the export list in its own order.
              auto names = py::reinterpret_steal<py::list>(PySequence_List(all.ptr()));
              if (!names) throw py::error_already_set();
              names.attr("sort")();
              return names;
          },
          "Return the names of the option component classes, sorted.");
}

}  // namespace vistrel::plot::src::component
