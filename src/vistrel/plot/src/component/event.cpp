// The chart event that the page hands back to the host.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::event {

namespace e = vistrel::plot::src::entries;

QV_MODULE("vistrel.plot.src.component.event") {
    e::define(m, {.name = "Event",
                  .doc = "The chart event that the page hands back to the host, keyed by its parameter names.",
                  .params = "type_=None, task=None, plot_type=None, event_id=None, link_id=None"});
}

}  // namespace vistrel::plot::src::component::event
