// Line series on a Cartesian grid.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::lineseries {

namespace s = vistrel::plot::src::series;

namespace {

// The entry of one axis from column k; `limit` replaces the computed
// limits of a value axis.
py::dict entry(py::handle table, long k, py::handle limit, py::handle sorted, const char* limit_name) {
    py::object col = s::column(table, k);
    py::dict out;
    if (!s::numeric(col)) {
        out["axis_type"] = "category";
        if (py::bool_(py::reinterpret_borrow<py::object>(sorted))) {
            out["data"] = s::distinct(col);
        } else {
            // Distinct values in the order of their first appearance.
            py::handle np = qv::import("numpy");
            py::tuple found = np.attr("unique")(col, pybind11::arg("return_index") = true);
            py::object first = np.attr("sort")(found[1]);
            out["data"] = s::to_list(col[first]);
        }
        return out;
    }
    out["axis_type"] = "value";
    out["data"] = s::to_list(col);
    out["lim"] =
        limit.is_none() ? s::auto_lim(col, py::none()) : s::pair(limit, std::string("LineSeries.") + limit_name);
    return out;
}

}  // namespace

QV_MODULE("vistrel.plot.src.series.lineseries") {
    static const std::string params =
        s::base_params("type_", "colorBy") + ", coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "tooltip") +
        ", symbol='emptyCircle', symbolSize=4, symbolRotate=None, symbolKeepAspect=None, symbolOffset=[0, 0], "
        "showSymbol=True, showAllSymbol='auto', connectNulls=None, triggerLineEvent=None, step=None, "
        "endlabel=None, smooth=None, smoothMonotone=None, color=None, xlim=None, ylim=None, sorted_axis=None, "
        "tooltip_trigger='axis'";
    s::define_kind(m, {.name = "LineSeries",
                       .doc = "A line on a Cartesian grid: rows [x, y, ...] with the line-series options.",
                       .params = params,
                       .order = "symbol, coordinateSystem, symbolSize, symbolRotate, symbolKeepAspect, symbolOffset, "
                                "showSymbol, showAllSymbol, connectNulls, triggerLineEvent, step, endlabel, smooth, "
                                "smoothMonotone, xlim, ylim, sorted_axis, tooltip_trigger",
                       .get_axis = [](qv::Args& a) -> py::object {
                           py::object self = a.self();
                           py::object table = s::object_table(self.attr("data"));
                           py::object sorted = self.attr("sorted_axis");
                           py::dict info;
                           info["x"] = entry(table, 0, self.attr("xlim"), sorted, "xlim");
                           info["y"] = entry(table, 1, self.attr("ylim"), sorted, "ylim");
                           return info;
                       },
                       .get_property = [](qv::Args& a) -> py::object {
                           py::dict tooltip;
                           tooltip["trigger"] = a.self().attr("tooltip_trigger");
                           tooltip["type"] = "line";
                           py::dict req;
                           req["tooltip"] = tooltip;
                           return s::make_property(req);
                       }});
}

}  // namespace vistrel::plot::src::series::lineseries
