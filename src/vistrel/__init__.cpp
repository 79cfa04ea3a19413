// The vistrel package: the public names of the charting library (builders,
// figure classes, display and export) and render_init.
#include "prelude.hpp"

namespace vistrel {

namespace {

struct PublicName {
    const char* name;
    const char* module;
};

// The public names are imported in this order: the chart builders (bound
// from the builder package, which knows the module of each), the figure
// classes, then the server and delivery functions.
const char* const kBuilders[] = {"scatterplot", "lineplot",     "barplot",       "boxplot",   "heatmap",
                                 "histplot",    "kdeplot",      "graphplot",     "treeplot",  "kde2Dplot",
                                 "barstemplot", "parallel",     "scatter3Dplot", "radarplot", "wordcloud",
                                 "text",        "colored_text", "surface3Dplot", "ridgeplot"};

const std::vector<PublicName> kPublic = {
    {"Figure", "vistrel.plot.container"},
    {"SubPlots", "vistrel.plot.container"},
    {"add_share_data", "vistrel.render.local_server.utils"},
    {"connect_server", "vistrel.render.renderer"},
    {"vistrel_plot", "vistrel.render.utils"},
    {"vistrel_save", "vistrel.render.utils"},
};

}  // namespace

QV_PACKAGE("vistrel") {
    for (const char* builder : kBuilders) m.bind_from("vistrel.plot.charts", builder);
    for (const auto& p : kPublic) m.bind_from(p.module, p.name);

    m.def(
        "render_init", "",
        [](qv::Args&) {
            // An empty chart of no size, shown so that the chart server starts;
            // a box of no size carries no chart library, so the first chart
            // shown after it carries them into the notebook page.
            py::tuple size = py::make_tuple(0, 0);
            qv::import_from("vistrel.plot.container", "Figure")(py::arg("figsize") = size).attr("show")();
        },
        "Init empty vistrel figure");

    m.set_all({"SubPlots",       "scatterplot",   "lineplot",     "barplot",        "boxplot",     "Figure",
               "heatmap",        "histplot",      "kdeplot",      "graphplot",      "treeplot",    "barstemplot",
               "parallel",       "scatter3Dplot", "radarplot",    "add_share_data", "wordcloud",   "text",
               "connect_server", "colored_text",  "vistrel_plot", "surface3Dplot",  "render_init", "ridgeplot",
               "kde2Dplot",      "vistrel_save"});
    m.set("__version__", py::str("0.1.1"));
}

}  // namespace vistrel
