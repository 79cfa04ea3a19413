// Heat-map series: cells on two category axes, coloured through a visual
// map of the figure.
#include "prelude.hpp"

#include "vistrel/plot/src/series/kinds.hpp"
#include "runtime/imports.hpp"

namespace vistrel::plot::src::series::heatmapseries {

namespace s = vistrel::plot::src::series;
using namespace pybind11::literals;

namespace {

using qv::np;

// Starts a category axis entry without labels; the caller adds "data" only when it has names. The
// "inverse" key is left out rather than set to false, so an axis that is not inverted makes no
// request about it.
py::dict category(bool inverse) {
    py::dict out;
    out["axis_type"] = "category";
    out["split_area_show"] = false;
    if (inverse) out["inverse"] = true;
    return out;
}

// The names in the clustered order, or the names themselves.
py::object names_in_order(py::handle names, py::handle order) {
    // Without an order the caller's own object is returned, not a copy. Otherwise numpy picks the
    // names by index: names a, b, c with order 2, 0, 1 become c, a, b. An index beyond the names
    // raises numpy's IndexError.
    if (order.is_none()) return py::reinterpret_borrow<py::object>(names);
    return s::to_list(np().attr("asarray")(names)[np().attr("asarray")(order)]);
}

// The entry of a numeric grid along column k, labelled from `start` to `stop`.
py::dict grid_axis(py::handle cells, long k, py::handle start, py::handle stop, bool inverse) {
    // Cell positions along this axis are taken to be numbers counted from 0, since the label count
    // below is built from the largest one.
    py::object col = s::slice(cells, k);
    long length = static_cast<long>(py::len(np().attr("unique")(col)));
    // The division is truncated, so 10 distinct positions give an interval of 2 and 6 give 1. It
    // is used only above 5 positions; shorter axes send no interval.
    long interval = static_cast<long>(static_cast<double>(length) / 4);
    // The count comes from the largest position, not from the number of distinct ones, so
    // positions without cells still get a label: positions 0, 1 and 3 give 4 labels. The int call
    // matters because numpy may have read the column as floats, while linspace needs a whole
    // number.
    py::object count = py::int_(qv::import("builtins").attr("int")(col.attr("max")() + py::int_(1)));
    // Both ends are included, so the first label stands for start and the last for stop: 4 labels
    // from 0 to 30 are 0, 10, 20 and 30.
    py::object spaced = np().attr("linspace")(start, stop, count);
    py::list labels = s::to_list(np().attr("asarray")(s::utils("auto_round")(spaced, 4)));
    py::dict out;
    out["axis_type"] = "category";
    out["split_area_show"] = false;
    if (length > 5) out["axis_label_interval"] = interval;
    if (inverse) out["inverse"] = true;
    out["data"] = labels;
    return out;
}

}  // namespace

// Registers the heat-map kind, whose two rules both read the cells in data. The axis rule labels
// the positions in the first two columns, from names or from extent, and the property rule turns
// the last column into the bounds and precision of a visual map. Each works from the stored
// attributes when called, so neither depends on the other having run.
QV_MODULE("vistrel.plot.src.series.heatmapseries") {
    static const std::string params =
        s::base_params("type_", "colorBy", {{"type_", "'heatmap'"}}) + ", coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "tooltip", {{"animationEasing", "'cubicOut'"}}) +
        ", geoIndex=None, calendarIndex=None, pointSize=20, blurSize=10, minOpacity=None, maxOpacity=1, "
        "progressive=400, progressiveThreshold=3000, colsize=None, extent=None, map_range=None, "
        "hierarchical_sorted_idx=None, row_names=None, col_names=None, visualmap_type='continuous'";
    s::define_kind(m,
                   {.name = "HeatmapSeries",
                    .doc = "A heat map: cells (x position, y position, value) on two category axes, labelled by "
                           "row_names and col_names or, with extent (x start, x end, y start, y end), by evenly spaced "
                           "numbers; coloured through a visual map over map_range.",
                    .params = params,
                    .order = "geoIndex, coordinateSystem, calendarIndex, pointSize, blurSize, minOpacity, maxOpacity, "
                             "progressive, progressiveThreshold, colsize, extent, visualmap_type, map_range, "
                             "hierarchical_sorted_idx, row_names, col_names",
                    .get_axis = [](qv::Args& a) -> py::object {
                        py::object self = a.self();
                        py::object extent = self.attr("extent");
                        py::dict info;
                        // Without extent the labels come from the names; with it, row_names,
                        // col_names and the clustered order are not consulted. In both cases only
                        // the y axis is inverted.
                        if (extent.is_none()) {
                            py::object order = self.attr("hierarchical_sorted_idx");
                            py::dict x = category(false), y = category(true);
                            py::object rows = self.attr("row_names"), cols = self.attr("col_names");
                            // row_names label x and col_names label y. The same order is applied
                            // to both, so its indices must be valid for each list that is given.
                            if (!rows.is_none()) x["data"] = names_in_order(rows, order);
                            if (!cols.is_none()) y["data"] = names_in_order(cols, order);
                            info["x"] = x;
                            info["y"] = y;
                            return info;
                        }
                        py::object cells = np().attr("asarray")(self.attr("data"));
                        info["x"] = grid_axis(cells, 0, extent[py::int_(0)], extent[py::int_(1)], false);
                        info["y"] = grid_axis(cells, 1, extent[py::int_(2)], extent[py::int_(3)], true);
                        return info;
                    },
                    .get_property = [](qv::Args& a) -> py::object {
                        py::object self = a.self();
                        // Taking the column by -1 keeps the value last however many columns
                        // precede it. Numpy gives the whole table one element type, so text
                        // positions turn the values into text as well.
                        py::object values = s::slice(np().attr("array")(self.attr("data")), -1);
                        // The precision is worked out from the cell values even when map_range
                        // sets the bounds.
                        py::object precision = s::utils("auto_round_num")(values, "keep_original"_a = true);
                        py::object low, high;
                        py::object range = self.attr("map_range");
                        if (!range.is_none()) {
                            low = range[py::int_(0)];
                            high = range[py::int_(1)];
                        } else {
                            // Without a range the map spans the cell values, NaN ignored.
                            const char* no_span =
                                "HeatmapSeries has no map_range and its cell values (the last column of data) hold "
                                "no number to span; pass map_range=(lower, upper).";
                            py::object numbers;
                            try {
                                // Brings values that numpy stored as text or objects back to
                                // numbers, so that isnan, min and max can work on them.
                                numbers = values.attr("astype")(qv::import("builtins").attr("float"));
                            } catch (py::error_already_set& err) {
                                // Errors outside the Exception family, such as KeyboardInterrupt,
                                // pass through unchanged. The others become a ValueError that
                                // keeps the original as its cause.
                                if (!err.matches(PyExc_Exception)) throw;
                                py::raise_from(err, PyExc_ValueError, no_span);
                                throw py::error_already_set();
                            }
                            py::object finite = numbers[np().attr("isnan")(numbers).attr("__invert__")()];
                            // Covers columns that are empty or all NaN, where min would otherwise
                            // fail with numpy's less helpful message. Values NaN, 1 and 4 pass and
                            // give the bounds 1 and 4.
                            if (py::len(finite) == 0) qv::raise(PyExc_ValueError, no_span);
                            low = py::float_(finite.attr("min")());
                            high = py::float_(finite.attr("max")());
                        }
                        py::dict req;
                        req["type"] = self.attr("visualmap_type");
                        req["map_min"] = low;
                        req["map_max"] = high;
                        req["calculable"] = true;
                        req["orient"] = "vertical";
                        req["top"] = "10%";
                        req["left"] = "auto";
                        req["precision"] = precision;
                        req["color"] = qv::import_from("vistrel.plot.config", "DEFAULT_SQUENCIAL_PALETTE");
                        py::dict prop;
                        prop["visualmap"] = req;
                        return s::make_property(prop);
                    }});
}

}  // namespace vistrel::plot::src::series::heatmapseries
