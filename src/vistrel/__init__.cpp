// The vistrel package: the public names of the charting library (builders,
// figure classes, display and export) and render_init.
#include "prelude.hpp"

namespace vistrel {

namespace {

struct PublicName {
    const char* name;
    const char* module;
};

// The public names, imported in this order: the chart builders, the figure
// classes, then the server and delivery functions. The builders of the
// special charts (radar, graph, tree, parallel, 3-D, word cloud, coloured
// text) add their lines at their places when they land.
const std::vector<PublicName> kPublic = {
    {"scatterplot", "vistrel.plot.charts.scatterplot"},
    {"lineplot", "vistrel.plot.charts.lineplot"},
    {"barplot", "vistrel.plot.charts.barplot"},
    {"boxplot", "vistrel.plot.charts.boxplot"},
    {"heatmap", "vistrel.plot.charts.heatmapplot"},
    {"histplot", "vistrel.plot.charts.histogramplot"},
    {"kdeplot", "vistrel.plot.charts.kdeplot"},
    {"kde2Dplot", "vistrel.plot.charts.kde2Dplot"},
    {"barstemplot", "vistrel.plot.charts.barstemplot"},
    {"text", "vistrel.plot.charts.text"},
    {"ridgeplot", "vistrel.plot.charts.combination_charts.ridgeplot"},
    {"Figure", "vistrel.plot.container"},
    {"SubPlots", "vistrel.plot.container"},
    {"add_share_data", "vistrel.render.local_server.utils"},
    {"connect_server", "vistrel.render.renderer"},
    {"vistrel_plot", "vistrel.render.utils"},
    {"vistrel_save", "vistrel.render.utils"},
};

}  // namespace

QV_PACKAGE("vistrel") {
    for (const auto& p : kPublic) m.bind_from(p.module, p.name);

    m.def(
        "render_init", "",
        [](qv::Args&) {
            // An empty chart, shown so that the notebook page loads the chart
            // page scripts; the first display also starts the chart server.
            py::tuple size = py::make_tuple(0, 0);
            qv::import_from("vistrel.plot.container", "Figure")(py::arg("figsize") = size).attr("show")();
        },
        "Init empty vistrel figure");

    m.set_all({"SubPlots", "scatterplot", "lineplot", "barplot", "boxplot", "Figure", "heatmap", "histplot",
               "kdeplot", "graphplot", "treeplot", "barstemplot", "parallel", "scatter3Dplot", "radarplot",
               "add_share_data", "wordcloud", "text", "connect_server", "colored_text", "vistrel_plot",
               "surface3Dplot", "render_init", "ridgeplot", "kde2Dplot", "vistrel_save"});
    m.set("__version__", py::str("0.1.1"));
}

}  // namespace vistrel
