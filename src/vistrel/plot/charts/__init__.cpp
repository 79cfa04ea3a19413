// The chart builder namespace: every builder function, each bound from the
// module of its own, in this order.
#include "prelude.hpp"

namespace vistrel::plot::charts {

namespace {

struct Binding {
    const char* name;
    const char* module;
};

// A builder adds its row here, at its place in the order, when it lands.
const Binding kBuilders[] = {
    {"barplot", "vistrel.plot.charts.barplot"},
    {"scatterplot", "vistrel.plot.charts.scatterplot"},
    {"lineplot", "vistrel.plot.charts.lineplot"},
    {"boxplot", "vistrel.plot.charts.boxplot"},
    {"heatmap", "vistrel.plot.charts.heatmapplot"},
    {"histplot", "vistrel.plot.charts.histogramplot"},
    {"kdeplot", "vistrel.plot.charts.kdeplot"},
    {"graphplot", "vistrel.plot.charts.graphplot"},
    {"treeplot", "vistrel.plot.charts.treeplot"},
    {"kde2Dplot", "vistrel.plot.charts.kde2Dplot"},
    {"barstemplot", "vistrel.plot.charts.barstemplot"},
    {"parallel", "vistrel.plot.charts.parallelplot"},
    {"scatter3Dplot", "vistrel.plot.charts.scatter3Dplot"},
    {"radarplot", "vistrel.plot.charts.radarplot"},
    {"wordcloud", "vistrel.plot.charts.wordcloud"},
    {"text", "vistrel.plot.charts.text"},
    {"colored_text", "vistrel.plot.charts.other_widget"},
    {"surface3Dplot", "vistrel.plot.charts.surface3Dplot"},
    {"ridgeplot", "vistrel.plot.charts.combination_charts.ridgeplot"},
};

}  // namespace

// Importing a builder module also makes it an attribute of this package;
// binding the function afterwards replaces that attribute where the two
// names agree, so the package attribute is the function and the module
// stays reachable through sys.modules.
QV_PACKAGE("vistrel.plot.charts") {
    for (const auto& row : kBuilders) m.bind_from(row.module, row.name);
}

}  // namespace vistrel::plot::charts
