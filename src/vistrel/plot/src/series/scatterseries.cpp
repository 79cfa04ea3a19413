// Scatter series on a Cartesian grid; also text labels pinned at data
// coordinates (a text series).
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::scatterseries {

namespace s = vistrel::plot::src::series;

// Describes the Cartesian scatter kind, which also serves text labels, to define_kind with two
// hooks. The get_axis hook turns the points into a table and reports one record for x and one for
// y, each with either limits or categories. The get_property hook asks the figure for tooltip
// settings and depends on neither the data nor the arguments.
QV_MODULE("vistrel.plot.src.series.scatterseries") {
    static const std::string params = s::base_params("type_", "colorBy", {{"type_", "'scatter'"}}) +
                                      ", coordinateSystem='cartesian2d', " +
                                      s::base_params("xAxisIndex", "tooltip", {{"animationEasing", "'cubicOut'"}}) +
                                      ", geoIndex=None, calendarIndex=None, " + s::kSymbolParams +
                                      ", color=None, data_dict=None, is_text=False, ignore_axis=False";
    // The string is static because define_kind receives a bare pointer into it through c_str().
    static const std::string order = std::string("geoIndex, calendarIndex, coordinateSystem, ") + s::kSymbolOrder +
                                     ", data_dict, is_text, ignore_axis";
    s::define_kind(
        m, {.name = "ScatterSeries",
            .doc = "Points on a Cartesian grid, items {'value': [x, y, ...]}; with is_text, text labels placed at "
                   "their points. ignore_axis keeps the series out of the figure's axis merge.",
            .params = params,
            .order = order.c_str(),
            // Every point counts, labels of a text series included: the
            // axes must hold each place where something is drawn.
            .get_axis = [](qv::Args& a) -> py::object {
                py::object self = a.self();
                py::list points;
                for (auto item : self.attr("data")) points.append(item[py::str("value")]);
                py::object table = s::object_table(points);
                // The column lookups below need rows and columns. A one-dimensional table is taken
                // as a single point, so shape (2,) becomes (1, 2) and column 1 is its y
                // coordinate.
                if (s::ndim(table) == 1) table = table.attr("reshape")(1, -1);
                py::object ignored = self.attr("ignore_axis");
                py::dict info;
                const char* letters[] = {"x", "y"};
                // Only the first two columns describe axes; further numbers in an item's value are
                // not looked at here.
                for (long k = 0; k < 2; ++k) {
                    py::object col = s::column(table, k);
                    py::dict entry;
                    if (s::numeric(col)) {
                        entry["axis_type"] = "value";
                        entry["lim"] = s::auto_lim(col, py::int_(4));
                    } else {
                        entry["axis_type"] = "category";
                        entry["data"] = s::distinct(col);
                    }
                    // The flag travels inside both records instead of suppressing them.
                    // combine_axis skips a record whose "ignored" is truthy, so limits and
                    // categories are still computed for an ignored series but do not enter the
                    // merge.
                    entry["ignored"] = ignored;
                    info[letters[k]] = entry;
                }
                return info;
            },
            .get_property = [](qv::Args&) -> py::object {
                py::dict tooltip;
                tooltip["trigger"] = "item";
                tooltip["type"] = "line";
                // The outer dictionary is keyed by the setting block, the inner one by the keyword
                // arguments for that block.
                py::dict req;
                req["tooltip"] = tooltip;
                return s::make_property(req);
            }});
}

}  // namespace vistrel::plot::src::series::scatterseries
