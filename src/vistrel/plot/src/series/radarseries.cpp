// Radar series: one closed polygon per item over the figure's indicators.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::radarseries {

namespace s = vistrel::plot::src::series;

// Describes the radar kind to define_kind with its parameter defaults, the order of its own fields
// and a ready-made axis hook. The parameter text is written out in full here instead of being
// joined from base_params slices as in the scatter kinds, so a change to those slices does not
// reach it.
QV_MODULE("vistrel.plot.src.series.radarseries") {
    // The axis hook is hidden_axes, shared with the tree and word-cloud kinds, so a change to it
    // affects all three.
    s::define_kind(
        m, {.name = "RadarSeries",
            .doc = "A radar chart: items {'value': one number per indicator}; the Cartesian axes are hidden.",
            .params = "type_='radar', id_=None, name_=None, colorBy='data', Indexnumber=None, symbol='circle', "
                      "symbolSize=4, symbolRotate=None, symbolKeepAspect=None, symbolOffset=[0, 0], label=None, "
                      "dataGroupId=None, data=None, zlevel=None, z=2, silent=None, blur=None, animation=True, "
                      "animationThreshold=2000, animationDuration=1000, animationEasing='cubicOut', "
                      "animationDelay=None, animationDurationUpdate=300, animationEasingUpdate='cubicOut', "
                      "animationDelayUpdate=None, universalTransition=None, tooltip=None",
            .order = "Indexnumber, symbol, symbolSize, symbolRotate, symbolKeepAspect, symbolOffset",
            .get_axis = s::hidden_axes});
}

}  // namespace vistrel::plot::src::series::radarseries
