// Parallel-coordinates series: one polyline per item across the figure's
// parallel axes.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::parallelseries {

namespace s = vistrel::plot::src::series;

// Describes the parallel-coordinates kind to define_kind: a parameter text holding the defaults,
// an order text naming fields of its own, and a get_axis hook. The hook reads neither its
// arguments nor the data, so the values of the items have no influence on the x and y records it
// hands back.
QV_MODULE("vistrel.plot.src.series.parallelseries") {
    s::define_kind(
        m, {.name = "ParallelSeries",
            .doc = "Parallel coordinates: items {'value': one value per parallel axis}; the series adds nothing "
                   "to the x and y axes.",
            .params = "type_='parallel', id_=None, name_=None, colorBy='series', coordinateSystem='parallel', "
                      "parallelIndex=None, lineStyle=None, emphasis=None, inactiveOpacity=0.05, activeOpacity=1, "
                      "realtime=True, smooth=None, progressive=500, progressiveThreshold=3000, "
                      "progressiveChunkMode='sequential', data=None, zlevel=None, z=2, silent=None, "
                      "animation=True, animationThreshold=2000, animationDuration=1000, animationEasing='linear', "
                      "animationDelay=None, animationDurationUpdate=300, animationEasingUpdate='cubicOut', "
                      "animationDelayUpdate=None",
            .order = "parallelIndex, smooth, coordinateSystem, inactiveOpacity, activeOpacity, realtime, "
                     "progressive, progressiveThreshold, progressiveChunkMode",
            .get_axis = [](qv::Args&) -> py::object {
                // Both keys are present but hold empty records. Such a record has no lim,
                // axis_type or data, so combine_axis in utils.cpp would draw neither a limit nor a
                // category from it.
                py::dict info;
                info["x"] = py::dict();
                info["y"] = py::dict();
                return info;
            }});
}

}  // namespace vistrel::plot::src::series::parallelseries
