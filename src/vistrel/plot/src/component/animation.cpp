// Chart-wide animation settings, merged into the top of the option document.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::animation {

namespace e = vistrel::plot::src::entries;

// Declares one record class through define: the parameters named in order become attributes, then
// the after hook gathers duration and easing into one nested stateAnimation dict.
QV_MODULE("vistrel.plot.src.component.animation") {
    // Having an after hook turns off define's check for unstored parameters, so a new one must be
    // added to order or handled in the hook.
    e::define(m, {.name = "Animation",
                  .doc = "Chart-wide animation settings.",
                  .params = "animation=True, animationThreshold=2000, animationDuration=1000, "
                            "animationEasing='cubicOut', animationDelay=0, animationDurationUpdate=300, "
                            "animationEasingUpdate='cubicOut', animationDelayUpdate=0, duration=300, "
                            "easing='cubicOut'",
                  .order = "animation, animationThreshold, animationDuration, animationEasing, animationDelay, "
                           "animationDurationUpdate, animationEasingUpdate, animationDelayUpdate",
                  // The state transition keeps both of its values, set or not.
                  .after = [](qv::Args& a) {
                      // emit drops None only among the record's own attributes, so duration=None
                      // still yields a stateAnimation of duration None and easing 'cubicOut'.
                      py::dict state;
                      state["duration"] = a["duration"];
                      state["easing"] = a["easing"];
                      e::write(a.self(), "stateAnimation", state);
                  }});
}

}  // namespace vistrel::plot::src::component::animation
