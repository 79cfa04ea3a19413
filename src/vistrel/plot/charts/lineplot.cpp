// Line chart: one line per label from paired x and y values.
#include "prelude.hpp"

#include <limits>

#include "vistrel/plot/charts/builders.hpp"
#include "vistrel/plot/numeric_arrays.hpp"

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

using vistrel::plot::numeric_arrays::numeric_ndarray;

// pandas.to_numeric(values) in "raise" mode; nullopt when it fails with an
// ordinary error. A plain numeric array is its own numbers.
std::optional<py::object> as_numbers(py::handle values) {
    if (numeric_ndarray(values)) return py::reinterpret_borrow<py::object>(values);
    try {
        return qv::import_from("pandas", "to_numeric")(values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// Whether `v` is a value that refers to no other object (a number, a text,
// True, False or None), so a container of such values alone is in no
// reference cycle.
bool atomic(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v);
}

// The rows [x, y] of a line series, one per point, from equally long lists.
// A row of two atomic values is left out of the cyclic garbage collector's
// lists, as the interpreter leaves out tuples and dicts of atomic values: a
// chart that is kept (a test's result keeps one per feature) otherwise adds
// every one of its rows to the work of each later full collection, which
// cost more than drawing the line. The collector only finds cycles; a row is
// freed by its reference count as before. (A row later given a container
// that refers back to it would form a cycle the collector does not see.)
// The list of rows, and the lists of values it is filled from, stay out of
// the collector's lists while it is filled: the young collections that the
// new rows set off would otherwise walk every value of those lists, once
// per collection. Each is tracked again once the rows are made.
struct Untracked {
    PyObject* list;
    bool was;
    explicit Untracked(PyObject* l) : list(l), was(PyObject_GC_IsTracked(l) == 1) {
        if (was) PyObject_GC_UnTrack(list);
    }
    ~Untracked() {
        if (was) PyObject_GC_Track(list);
    }
    Untracked(const Untracked&) = delete;
    Untracked& operator=(const Untracked&) = delete;
};

py::list point_rows(const py::list& xs, const py::list& ys) {
    const Py_ssize_t n = PyList_GET_SIZE(xs.ptr());
    py::list rows(n);
    Untracked quiet_rows(rows.ptr()), quiet_xs(xs.ptr()), quiet_ys(ys.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* row = PyList_New(2);
        if (row == nullptr) throw py::error_already_set();
        PyObject* x = PyList_GET_ITEM(xs.ptr(), k);
        PyObject* y = PyList_GET_ITEM(ys.ptr(), k);
        Py_INCREF(x);
        Py_INCREF(y);
        PyList_SET_ITEM(row, 0, x);
        PyList_SET_ITEM(row, 1, y);
        if (atomic(x) && atomic(y)) PyObject_GC_UnTrack(row);
        PyList_SET_ITEM(rows.ptr(), k, row);
    }
    return rows;
}

// x, y and the label of every point as the builders' shared steps make
// them; `single` when every point carries the one default label (no label
// and no label order given, at least one point, plain arrays), whose line
// is then drawn from x and y as they are. A single line's labels are its
// first point's alone (all its points carry that label), unless same_x
// reads the labels of every point.
struct Lines {
    builders::LabelledInputs in;
    bool single;
};

Lines lines_of(qv::Args& a) {
    if (a.is_none("label") && a.is_none("label_order")) {
        // The default labels are never compared with anything but each
        // other, so they stay the text array they were made as: turning
        // them into generic objects (check_input) would cost a text object
        // per point.
        py::list inputs;
        inputs.append(a["x"]);
        inputs.append(a["y"]);
        py::list checked = b::chart_utils("check_input")(inputs);
        py::object x = checked[0], y = checked[1];
        namespace arrays = vistrel::plot::numeric_arrays;
        const bool plain = arrays::exact_ndarray(x) && arrays::exact_ndarray(y);
        if (plain && b::length(x) > 0) {
            py::object labelled = truthy(a["same_x"]) ? a["x"] : py::object(x[py::slice(0, 1, 1)]);
            py::tuple named = b::chart_utils("initialize_label")(labelled, py::none());
            return {{x, y, named[0], true}, true};
        }
    }
    return {builders::labelled_inputs(a["x"], a["y"], a["label"]), false};
}

// The values of an array as a list of plain Python values, in the order
// `order` (or as they stand): numeric arrays give the same values through
// tolist as through a copy of generic objects, without that copy.
py::list plain_values(py::handle values, py::handle order, py::handle object_type) {
    py::object v = py::reinterpret_borrow<py::object>(values);
    if (!numeric_ndarray(v)) v = v.attr("astype")(object_type);
    if (!order.is_none()) v = v[order];
    return v.attr("tolist")();
}

// Whether `values` is a one-dimensional float64 array already in ascending
// order without NaN, whose stable argsort is every position in turn.
bool ascending_floats(py::handle values) {
    if (!vistrel::plot::numeric_arrays::exact_ndarray(values)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || !arr.dtype().is(py::dtype::of<double>())) return false;
    const char* base = static_cast<const char*>(arr.data());
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    double previous = -std::numeric_limits<double>::infinity();
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = *reinterpret_cast<const double*>(base + i * stride);
        if (!(previous <= v)) return false;  // descending, or NaN
        previous = v;
    }
    return true;
}

py::object lineplot(qv::Args& a) {
    b::check_arguments(kArguments, a);
    py::object numpy = np();
    py::object object_type = qv::import("builtins").attr("object");

    Lines lines = lines_of(a);
    py::object x = lines.in.x, y = lines.in.y, label = lines.in.labels;
    const bool without_name = lines.in.without_name;

    const bool value_axis = as_numbers(x).has_value();

    // Without a label every point carries the one default label, so its
    // first entry is the only line; sorting the copies to find that out
    // costs a pass over every point.
    py::object unique_label =
        lines.single ? py::object(py::make_tuple(py::str(label[py::int_(0)])))
        : without_name && a.is_none("label_order") && b::length(label) > 0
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
        // A single line holds every point: its mask would select them all.
        py::object tmp_x = x, tmp_y = y;
        if (!lines.single) {
            py::object mask = b::label_mask(label, current);
            tmp_x = x[mask];
            tmp_y = y[mask];
        }
        py::list px, py_;
        if (value_axis) {
            // Ascending x, each y with its own x; NaN x last. Numeric text
            // is ordered by its numbers.
            py::object numbers = *as_numbers(tmp_x);
            py::object order = py::none();
            if (!ascending_floats(numbers)) order = numpy.attr("argsort")(numbers, "kind"_a = "stable");
            px = plain_values(tmp_x, order, object_type);
            py_ = plain_values(tmp_y, order, object_type);
        } else {
            py::list lx = plain_values(tmp_x, py::none(), object_type);
            py::list ly = plain_values(tmp_y, py::none(), object_type);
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
    return b::figure_class()("series"_a = series);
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
