// The toolbox block.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::component::toolbox {

namespace e = vistrel::plot::src::entries;

// Registers the Toolbox options as one table with no hooks; the tools themselves are passed in
// through feature.
QV_MODULE("vistrel.plot.src.component.toolbox") {
    // With feature left at None the caller has named no tools, although show and popup are True.
    // Only id_ changes its name, to id, in both stored_as and rename.
    e::define(m, {.name = "Toolbox",
                  .doc = "The row of tool icons of a chart; popup asks the page for its pop-up button.",
                  .params = "id_=None, show=True, orient='horizontal', itemSize=15, itemGap=8, showTitle=True, "
                            "feature=None, iconStyle=None, emphasis=None, zlevel=None, z=2, left='auto', "
                            "top='auto', right='auto', bottom='auto', width='auto', height='auto', tooltip=None, "
                            "popup=True",
                  .stored_as = {{"id_", "id"}},
                  .rename = std::vector<std::pair<std::string, std::string>>{{"id_", "id"}}});
}

}  // namespace vistrel::plot::src::component::toolbox
