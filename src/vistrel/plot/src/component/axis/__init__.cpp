// The axis package: the axis, its parts and their styles.
#include "prelude.hpp"

namespace vistrel::plot::src::component::axis {

QV_PACKAGE("vistrel.plot.src.component.axis") {
    struct Export {
        const char* name;
        const char* module;
    };
    static const Export kExports[] = {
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
    };
    py::list all;
    for (const auto& x : kExports) {
        m.bind_from(x.module, x.name);
        all.append(py::str(x.name));
    }
    m.set("__all__", all);
    m.def("get_all_supported_axis_components", "",
          [](qv::Args&) {
              py::object all = qv::ThisModule{"vistrel.plot.src.component.axis"}().attr("__all__");
              // A copy: sorting must leave the export list in its own order.
              auto names = py::reinterpret_steal<py::list>(PySequence_List(all.ptr()));
              if (!names) throw py::error_already_set();
              names.attr("sort")();
              return names;
          },
          "Return the names of the axis component classes, sorted.");
}

}  // namespace vistrel::plot::src::component::axis
