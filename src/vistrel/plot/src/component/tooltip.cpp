// The tooltip block.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::tooltip {

namespace e = vistrel::plot::src::entries;

// Registers one chart option class at import; `tooltip_` in func.cpp later builds it or writes
// settings into the stored one.
QV_MODULE("vistrel.plot.src.component.tooltip") {
    // With no `order`, entries are stored and emitted in parameter order, and None ones are
    // skipped: `hideDelay` goes out as 100, `showDelay` not until set.
    e::define(m, {.name = "Tooltip",
                  .doc = "The tooltip of a chart; custom_tooltip and precision are read by the page scripts.",
                  .params = "show=True, custom_tooltip=False, trigger='item', axisPointer=None, showContent=True, "
                            "alwaysShowContent=None, triggerOn='mousemove|click', showDelay=None, hideDelay=100, "
                            "enterable=True, renderMode='html', confine=True, appendToBody=None, className=None, "
                            "transitionDuration=0.4, position=None, formatter=None, valueFormatter=None, "
                            "precision=None, borderColor='#333', borderWidth=None, padding=5, textStyle=None, "
                            "extraCssText=None, order='seriesAsc'"});
}

}  // namespace vistrel::plot::src::component::tooltip
