// A cloud of points in the 3-D Cartesian box of a 3-D figure.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::scatter3dseries {

namespace s = vistrel::plot::src::series;

// Describes the 3-D scatter kind to define_kind and derives its axis records from the points. The
// get_axis hook gathers the value of every item into one table, then judges each column by itself:
// a numeric column gives limits, another one gives a list of categories. One chart can therefore
// mix value and category axes.
QV_MODULE("vistrel.plot.src.series.scatter3dseries") {
    static const std::string params =
        s::base_params("type_", "colorBy", {{"type_", "'scatter3D'"}}) + ", coordinateSystem=None, " +
        s::base_params("xAxisIndex", "tooltip", {{"animationEasing", "'cubicOut'"}}) +
        ", grid3DIndex=None, geo3DIndex=None, globeIndex=None, blendMode='source-over', " + s::kSymbolParams +
        ", color=None";
    // Static storage keeps the buffer behind order.c_str() alive after this block has run; a local
    // string would leave that pointer dangling.
    static const std::string order =
        std::string("grid3DIndex, geo3DIndex, globeIndex, blendMode, coordinateSystem, ") + s::kSymbolOrder;
    s::define_kind(m, {.name = "Scatter3DSeries",
                       .doc = "Points in 3-D: items {'value': [x, y, z]}.",
                       .params = params,
                       .order = order.c_str(),
                       .get_axis = [](qv::Args& a) -> py::object {
                           py::list points;
                           // Each item must offer a "value" entry; other entries of the item play
                           // no part in the axes.
                           for (auto item : a.self().attr("data")) points.append(item[py::str("value")]);
                           py::object table = s::object_table(points);
                           long columns = s::ncols(table);
                           py::dict info;
                           const char* letters[] = {"x", "y", "z"};
                           // The z record appears only with a third column. Points of two
                           // coordinates give x and y alone, and columns after the third are not
                           // read.
                           for (long k = 0; k < (columns > 2 ? 3 : 2); ++k) {
                               py::object col = s::column(table, k);
                               py::dict entry;
                               if (s::numeric(col)) {
                                   entry["axis_type"] = "value";
                                   entry["lim"] = s::auto_lim(col, py::int_(4));
                               } else {
                                   entry["axis_type"] = "category";
                                   entry["data"] = s::distinct(col);
                               }
                               info[letters[k]] = entry;
                           }
                           return info;
                       }});
}

}  // namespace vistrel::plot::src::series::scatter3dseries
