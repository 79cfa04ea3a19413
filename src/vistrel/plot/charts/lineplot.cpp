// Line chart: one line per label from paired x and y values.
#include "prelude.hpp"

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::lineplot {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;
using b::Takes;
using qv::truthy;

// Coordinates may be texts or numbers; only NaN marks a missing number.
const b::ArgumentRules kArguments{
    "lineplot",
    "point",
    {
        {.name = "x", .takes = Takes::Points, .finite = true},
        {.name = "y", .takes = Takes::Points, .finite = true},
        {.name = "label", .takes = Takes::Labels},
        {.name = "label_order", .takes = Takes::Sequence},
        {.name = "symbol",
         .takes = Takes::Choice,
         .choices = {"emptyCircle", "circle", "rect", "roundRect", "triangle", "diamond", "pin", "arrow", "none"}},
        {.name = "symbol_size", .takes = Takes::Number, .low = 0},
        {.name = "line_type", .takes = Takes::Choice, .choices = {"solid", "dashed", "dotted"}},
        {.name = "step", .takes = Takes::Choice, .optional = true, .choices = {"start", "middle", "end"}},
    }};

constexpr const char* kDoc =
    "Draw a line chart: one line per label.\n\n"
    "Parameters\n----------\n"
    "x : array or list\n    The x of each point.\n"
    "y : array or list\n    The y of each point.\n"
    "label : array, list or str, default None\n    The line of each point; one text names a single line.\n"
    "label_order : array or list, default None\n    The order of the lines; must hold exactly the distinct labels.\n"
    "color : str or list, default None\n    One colour for every line, or one per line.\n"
    "fill_area : bool, default False\n    Fill the area under each line.\n"
    "symbol : str, default 'none'\n    The point marker ('none': no markers).\n"
    "symbol_size : int, default 4\n    The marker size in pixels.\n"
    "line_type : str, default 'solid'\n    'solid', 'dashed' or 'dotted'.\n"
    "same_x : bool, default False\n    On a category x axis, draw every line's points in the order of the first "
    "line's x values.\n"
    "sorted_axis : bool, default False\n    List the categories of a category x axis sorted.\n"
    "step : str, default None\n    'start', 'middle' or 'end' draws a step line.\n\n"
    "Returns\n-------\nFigure\n";

// pandas.to_numeric(values) in "raise" mode; nullopt when it fails with an
// ordinary error.
std::optional<py::object> as_numbers(py::handle values) {
    try {
        return qv::import_from("pandas", "to_numeric")(values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The rows [x, y] of a line series, one per point, from equally long lists.
py::list point_rows(const py::list& xs, const py::list& ys) {
    const Py_ssize_t n = PyList_GET_SIZE(xs.ptr());
    py::list rows(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* row = PyList_New(2);
        if (row == nullptr) throw py::error_already_set();
        PyObject* x = PyList_GET_ITEM(xs.ptr(), k);
        PyObject* y = PyList_GET_ITEM(ys.ptr(), k);
        Py_INCREF(x);
        Py_INCREF(y);
        PyList_SET_ITEM(row, 0, x);
        PyList_SET_ITEM(row, 1, y);
        PyList_SET_ITEM(rows.ptr(), k, row);
    }
    return rows;
}

py::object lineplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::object object_type = qv::import("builtins").attr("object");

    builders::LabelledInputs in = builders::labelled_inputs(a["x"], a["y"], a["label"]);
    py::object x = in.x, y = in.y, label = in.labels;
    const bool without_name = in.without_name;

    const bool value_axis = as_numbers(x).has_value();

    // Without a label every point carries the one default label, so its
    // first entry is the only line; sorting the copies to find that out
    // costs a pass over every point.
    py::object unique_label = without_name && a.is_none("label_order") && b::length(label) > 0
                                  ? py::object(label[py::slice(0, 1, 1)])
                                  : py::object(b::chart_utils("get_unique_label")(label, a["label_order"]));
    const Py_ssize_t n_lines = py::len(unique_label);
    py::object colours = b::chart_utils("ColorSetter")("color"_a = a["color"], "valid_length"_a = n_lines);

    const bool same_x = truthy(a["same_x"]);
    // The first line's x values, which only same_x reads (no line at all
    // fails here, as it always has).
    py::list stand_x = same_x || n_lines == 0
                           ? py::list(x[b::label_mask(label, unique_label[py::int_(0)])].attr("tolist")())
                           : py::list();
    const bool fill = truthy(a["fill_area"]);
    py::object line_series = qv::import_from("vistrel.plot.src.series.lineseries", "LineSeries");

    py::list series;
    for (Py_ssize_t i = 0; i < n_lines; ++i) {
        py::object current = unique_label[py::int_(i)];
        py::object mask = b::label_mask(label, current);
        py::object tmp_x = x[mask], tmp_y = y[mask];
        py::list px, py_;
        if (value_axis) {
            // Ascending x, each y with its own x; NaN x last. Numeric text
            // is ordered by its numbers.
            py::object order = numpy.attr("argsort")(*as_numbers(tmp_x), "kind"_a = "stable");
            px = tmp_x.attr("astype")(object_type)[order].attr("tolist")();
            py_ = tmp_y.attr("astype")(object_type)[order].attr("tolist")();
        } else {
            py::list lx = tmp_x.attr("astype")(object_type).attr("tolist")();
            py::list ly = tmp_y.attr("astype")(object_type).attr("tolist")();
            if (same_x) {
                // The first line's x order; a reference value this line
                // lacks is left out of it.
                for (auto r : stand_x) {
                    for (Py_ssize_t k = 0, n_lx = static_cast<Py_ssize_t>(py::len(lx)); k < n_lx; ++k) {
                        if (truthy(qv::rich_compare(lx[k], r, Py_EQ))) {
                            px.append(lx[k]);
                            py_.append(ly[k]);
                            break;
                        }
                    }
                }
                if (py::len(px) == 0)
                    b::refuse(PyExc_ValueError, "lineplot",
                              "with same_x, every line is drawn at the x values of the first line (" +
                                  b::shown(py::str(unique_label[py::int_(0)])) + "), and line " +
                                  b::shown(py::str(current)) + " has a point at none of them (" + b::shown(stand_x) +
                                  "); give it points at those x values, or pass same_x=False.");
            } else {
                px = lx;
                py_ = ly;
            }
        }
        py::list data = point_rows(px, py_);
        py::object colour = colours.attr("get_color")(i);
        py::object name = b::series_name(without_name, current);
        series.append(line_series("data"_a = data, "name_"_a = name, "type_"_a = "line",
                                  "areaStyle"_a = fill ? py::object(py::dict()) : py::object(py::none()),
                                  "symbol"_a = a["symbol"], "lineStyle"_a = py::dict("type"_a = a["line_type"]),
                                  "color"_a = colour, "sorted_axis"_a = a["sorted_axis"],
                                  "symbolSize"_a = a["symbol_size"], "step"_a = a["step"]));
    }
    return qv::import_from("vistrel.plot.container", "Figure")("series"_a = series);
}

}  // namespace

QV_MODULE("vistrel.plot.charts.lineplot") {
    m.def("lineplot",
          "x: Union[np.ndarray, list], y: Union[np.ndarray, list], label: Union[np.ndarray, list, str] = None, "
          "label_order: Union[np.ndarray, list] = None, color: Union[str, list] = None, fill_area: bool = False, "
          "symbol: str = 'none', symbol_size: int = 4, line_type: str = 'solid', same_x: bool = False, "
          "sorted_axis: bool = False, step: str = None -> Figure",
          lineplot, kDoc);
}

}  // namespace vistrel::plot::charts::lineplot
