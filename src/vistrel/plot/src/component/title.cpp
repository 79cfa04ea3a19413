// The title block.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::title {

namespace e = vistrel::plot::src::entries;

// Registers the Title options as one table, covering two texts with their links and styles and the
// box around them.
QV_MODULE("vistrel.plot.src.component.title") {
    // Main text and sub text have parallel sets of options, as in link and sublink or target and
    // subtarget. Both stored_as and rename map id_ to id, so the two entries must agree.
    e::define(m, {.name = "Title",
                  .doc = "The title of a chart: main text, sub text, their links, position and box.",
                  .params = "id_=None, show=True, text='', link='', target='blank', textStyle=None, subtext='', "
                            "sublink='', subtarget='blank', subtextStyle=None, textAlign='auto', "
                            "textVerticalAlign='auto', triggerEvent=None, padding=0, itemGap=10, zlevel=None, z=2, "
                            "left='auto', top='auto', right='auto', bottom='auto', backgroundColor='transparent', "
                            "borderColor='#ccc', borderWidth=None, borderRadius=None, shadowBlur=None, "
                            "shadowColor=None, shadowOffsetX=None, shadowOffsetY=None",
                  .stored_as = {{"id_", "id"}},
                  .rename = std::vector<std::pair<std::string, std::string>>{{"id_", "id"}}});
}

}  // namespace vistrel::plot::src::component::title
