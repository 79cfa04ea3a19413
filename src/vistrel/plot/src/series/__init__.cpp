// The series package: the series classes of the chart kinds, re-exported.
#include "prelude.hpp"

#include "vistrel/plot/src/entries.hpp"

namespace vistrel::plot::src::series {

namespace e = vistrel::plot::src::entries;

// The table pairs an exported class name with the dotted path of the module that defines it. The
// path can't be derived from the class name: PictorialBarSeries comes from other_series, while the
// other entries use the class name in lower case.
QV_PACKAGE("vistrel.plot.src.series") {
    // Both halves of a pair are plain strings, so the compiler doesn't notice a renamed class or a
    // moved module; the entry here has to change along with it.
    e::export_classes(m, {
                             {"ScatterSeries", "vistrel.plot.src.series.scatterseries"},
                             {"LineSeries", "vistrel.plot.src.series.lineseries"},
                             {"BarSeries", "vistrel.plot.src.series.barseries"},
                             {"HeatmapSeries", "vistrel.plot.src.series.heatmapseries"},
                             {"BoxSeries", "vistrel.plot.src.series.boxseries"},
                             {"TreeSeries", "vistrel.plot.src.series.treeseries"},
                             {"GraphSeries", "vistrel.plot.src.series.graphseries"},
                             {"Scatter3DSeries", "vistrel.plot.src.series.scatter3dseries"},
                             {"Line3DSeries", "vistrel.plot.src.series.line3dseries"},
                             {"WordcloudSeries", "vistrel.plot.src.series.wordcloudseries"},
                             {"Surface3DSeries", "vistrel.plot.src.series.surface3dseries"},
                             {"PictorialBarSeries", "vistrel.plot.src.series.other_series"},
                             {"ParallelSeries", "vistrel.plot.src.series.parallelseries"},
                         });
}

}  // namespace vistrel::plot::src::series
