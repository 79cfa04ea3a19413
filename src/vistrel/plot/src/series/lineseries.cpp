// Line series on a Cartesian grid.
#include "prelude.hpp"

#include <optional>
#include <utility>

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::lineseries {

namespace s = vistrel::plot::src::series;

namespace {

// Whether a row value is one numpy reads as a scalar of its own, never as a
// nested sequence.
bool plain_scalar(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// One column read from the rows: its values as numpy reads them
// (numpy.array of the values), and the values themselves when every one is
// a float, whose list equals the array's tolist.
struct Column {
    py::object array;
    std::optional<py::list> floats;
};

// numpy.array(values): a list of floats only is filled into a float64 array
// in one pass, with no type discovery; any other list goes through numpy.
Column column_of(py::list values, py::handle numpy) {
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    bool floats = true;
    for (Py_ssize_t i = 0; floats && i < n; ++i) floats = PyFloat_CheckExact(PyList_GET_ITEM(values.ptr(), i));
    if (!floats) return {numpy.attr("array")(values), std::nullopt};
    py::array_t<double> out(n);
    double* data = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(values.ptr(), i));
    return {std::move(out), std::move(values)};
}

// Columns 0 and 1 of the rows, each as numpy reads it (numpy.array of the
// column's values). Rows that are all lists of one length of at least two,
// holding plain scalars, make an object table whose columns are those very
// values, so they are read straight from the rows: numpy's discovery of a
// nested shape costs more than the rest of the axis entry. nullopt for any
// other rows, which go through the object table.
std::optional<std::pair<Column, Column>> first_columns(py::handle rows) {
    PyObject* p = rows.ptr();
    bool plain = PyList_CheckExact(p) && PyList_GET_SIZE(p) > 0;
    const Py_ssize_t n = plain ? PyList_GET_SIZE(p) : 0;
    Py_ssize_t width = -1;
    for (Py_ssize_t i = 0; plain && i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(p, i);
        if (!PyList_CheckExact(row)) {
            plain = false;
            break;
        }
        const Py_ssize_t m = PyList_GET_SIZE(row);
        if (width < 0) width = m;
        plain = m == width && m >= 2;
        for (Py_ssize_t j = 0; plain && j < m; ++j) plain = plain_scalar(PyList_GET_ITEM(row, j));
    }
    if (!plain) return std::nullopt;
    py::handle numpy = qv::import("numpy");
    py::list xs(n), ys(n);  // filled in place: each slot of a new list is empty
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(p, i);
        PyObject* x = PyList_GET_ITEM(row, 0);
        PyObject* y = PyList_GET_ITEM(row, 1);
        Py_INCREF(x);
        Py_INCREF(y);
        PyList_SET_ITEM(xs.ptr(), i, x);
        PyList_SET_ITEM(ys.ptr(), i, y);
    }
    return std::make_pair(column_of(std::move(xs), numpy), column_of(std::move(ys), numpy));
}

// The entry of one axis from its column; `limit` replaces the computed
// limits of a value axis. `floats`, when given, are the column's values in
// a list of their own, which becomes its data list without a pass through
// the array.
py::dict entry(py::object col, py::handle limit, py::handle sorted, const char* limit_name,
               const std::optional<py::list>& floats = std::nullopt) {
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
    // The column's own list of values was made for this entry alone.
    out["data"] = floats ? py::object(*floats) : py::object(s::to_list(col));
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
                           py::object data = self.attr("data");
                           py::object sorted = self.attr("sorted_axis");
                           py::dict info;
                           if (auto plain = first_columns(data)) {
                               info["x"] = entry(plain->first.array, self.attr("xlim"), sorted, "xlim",
                                                 plain->first.floats);
                               info["y"] = entry(plain->second.array, self.attr("ylim"), sorted, "ylim",
                                                 plain->second.floats);
                               return info;
                           }
                           py::object table = s::object_table(data);
                           info["x"] = entry(s::column(table, 0), self.attr("xlim"), sorted, "xlim");
                           info["y"] = entry(s::column(table, 1), self.attr("ylim"), sorted, "ylim");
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
