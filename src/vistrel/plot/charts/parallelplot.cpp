// The parallel-coordinates chart: one polyline per table row over one
// parallel axis per column; value axes get their limits written in.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::parallelplot {

namespace {

namespace b = vistrel::plot::charts::builders;

// Builds the chart in one pass: parallel() has the table and the names checked together, writes
// limits into the axis dictionaries, turns the rows into line items and hands both to a figure
// with a single series. Rows, names, columns and axes are matched by position alone. The caller's
// axis list is never copied here, so the limits land in the caller's own dictionaries and the
// figure holds that same list.
constexpr const char* kDoc = R"(Parallel coordinates: one line per row, one axis per column.

Parameters
----------
data : list or np.ndarray
    A 2-D numeric table; row i is one line, column j is drawn on axis j.
axis_list : list
    One parallel-axis dictionary per column ("dim", "name", "type",
    "data", ...). Every axis whose "type" is not "category" gets "min" and
    "max" written into it; the list itself becomes the figure's
    parallelAxis, so later changes to either show in the other.
labels : list or np.ndarray, default None
    One name per row.
emphasis : bool, default True
    Whether the line under the mouse pointer turns red.

Returns
-------
Figure
)";

// An axis without a "type" key counts as a value axis and gets limits; testing for the key first
// keeps the lookup off a missing entry.
bool category_axis(py::handle axis) {
    return b::contains(axis, "type") && b::equals(axis[py::str("type")], "category");
}

// Writes the limits of column j into axis j of every value axis; the
// callers (the tuning chart) rely on the caller's dictionaries changing.
void write_limits(py::handle data, py::handle axis_list) {
    py::object auto_lim = b::plot_utils("auto_lim");
    const py::ssize_t columns = py::cast<py::ssize_t>(data.attr("shape")[py::int_(1)]);
    // The table's columns drive the loop, so axis_list needs at least one entry per column;
    // entries beyond the last column are left untouched.
    for (py::ssize_t j = 0; j < columns; ++j) {
        py::object axis = axis_list[py::int_(j)];
        if (category_axis(axis)) continue;
        // The index is data[:, j]: for a 3 x 2 table and j = 1 it takes the second value of each
        // of the three rows.
        py::object limits = auto_lim(data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
        axis[py::str("min")] = limits[py::int_(0)];
        axis[py::str("max")] = limits[py::int_(1)];
    }
}

py::list line_items(py::handle data, py::handle labels) {
    py::list items;
    py::ssize_t idx = 0;
    for (py::handle row : data) {
        py::dict item;
        // Without labels the item has no "name" key at all, rather than a None name.
        if (!labels.is_none()) item["name"] = labels[py::int_(idx)];
        item["value"] = row.attr("tolist")();
        items.append(item);
        ++idx;
    }
    return items;
}

py::object parallel(qv::Args& a) {
    py::list inputs;
    inputs.append(a["data"]);
    inputs.append(a["labels"]);
    py::list checked = b::chart_utils("check_input")(inputs);
    py::object data = checked[0], labels = checked[1];
    py::object axis_list = a["axis_list"];

    write_limits(data, axis_list);
    py::dict kw;
    kw["data"] = line_items(data, labels);
    // The option is a "disabled" switch, hence the negation: emphasis=True gives disabled=False.
    kw["emphasis"] = py::dict("disabled"_a = !b::truthy(a["emphasis"]), "lineStyle"_a = py::dict("color"_a = "red"));
    kw["lineStyle"] = py::dict("width"_a = 2);
    py::list series;
    series.append(b::call_kw(b::series_class("ParallelSeries"), kw));
    py::object fig = b::figure_class()("series"_a = series);
    fig.attr("parallelAxis") = axis_list;
    fig.attr("xAxis") = py::list();
    fig.attr("yAxis") = py::list();
    return fig;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.parallelplot") {
    m.def("parallel",
          "data: Union[list, np.ndarray], axis_list: list, labels: Union[list, np.ndarray] = None, "
          "emphasis: bool = True -> Figure",
          parallel, kDoc);
}

}  // namespace vistrel::plot::charts::parallelplot
