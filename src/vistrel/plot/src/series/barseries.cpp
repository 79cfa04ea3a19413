// Bar series on a Cartesian grid, vertical or horizontal.
#include "prelude.hpp"

#include <optional>

#include "vistrel/plot/src/series/kinds.hpp"

namespace vistrel::plot::src::series::barseries {

namespace s = vistrel::plot::src::series;
using namespace pybind11::literals;

namespace {

py::dict value_axis(py::handle stack, const py::tuple& lim) {
    py::dict out;
    out["axis_type"] = "value";
    if (!s::equals(stack, "total")) out["lim"] = lim;
    return out;
}

py::dict category_axis(py::handle labels) {
    py::dict out;
    out["axis_type"] = "category";
    out["data"] = labels;
    return out;
}

// Numeric positions: a value axis padded by half the narrowest spacing on
// each side, plus a tenth of that span. Without two distinct positions
// there is no spacing: the bars then span nothing and the zero span is
// taken as 0.1.
py::dict position_axis(py::handle positions) {
    py::handle np = qv::import("numpy");
    py::object steps = np.attr("diff")(np.attr("sort")(positions));
    py::object nonzero = steps[steps.attr("__ne__")(0)];
    double width = py::len(nonzero) > 0 ? nonzero.attr("min")().cast<double>() : 0.0;
    double hi = positions.attr("max")().cast<double>() + width / 2;
    double lo = positions.attr("min")().cast<double>() - width / 2;
    double distance = hi - lo;
    if (distance == 0) distance = 0.1;
    double bound = 0.1 * distance;
    py::dict out;
    out["axis_type"] = "value";
    out["lim"] = py::make_tuple(lo - bound, hi + bound);
    return out;
}

// The values of rows [text, number] as float64, read from the rows: numpy
// makes a text table of such rows (every number written as its text), whose
// last column read as floats gives each number's float exactly (integers
// held to 2**53, floats written as their shortest round-trip text), and whose
// first column, being text, is never float. nullopt for any other rows (a
// tuple, a bool, a numpy scalar, another width), which go through numpy.
std::optional<py::array_t<double>> text_number_values(py::handle rows) {
    PyObject* p = rows.ptr();
    if (!PyList_CheckExact(p) || PyList_GET_SIZE(p) == 0) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(p);
    constexpr long long kExact = 1LL << 53;
    py::array_t<double> out(n);
    double* d = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(p, i);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != 2 || !PyUnicode_CheckExact(PyList_GET_ITEM(row, 0)))
            return std::nullopt;
        PyObject* v = PyList_GET_ITEM(row, 1);
        if (PyFloat_CheckExact(v)) {
            d[i] = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long k = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0 || k > kExact || k < -kExact) return std::nullopt;
            d[i] = static_cast<double>(k);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

QV_MODULE("vistrel.plot.src.series.barseries") {
    static const std::string params =
        s::base_params("type_", "name_", {{"type_", "'bar'"}}) + ", color=None, colorBy='series', " +
        "coordinateSystem='cartesian2d', " +
        s::base_params("xAxisIndex", "tooltip", {{"animationEasing", "'cubicOut'"}}) +
        ", roundCap=None, realtimeSort=None, showBackground=None, backgroundStyle=None, barWidth=None, "
        "barMaxWidth=None, barMinWidth=None, barMinHeight=None, barMinAngle=None, barGap='30%', "
        "barCategoryGap='20%', large=None, largeThreshold=400, progressive=5000, progressiveThreshold=3000, "
        "progressiveChunkMode='mod', orient=None, x_value=None, tooltip_type='axis', hist=False, "
        "data_value=None";
    s::define_kind(
        m, {.name = "BarSeries",
            .doc = "Bars on a Cartesian grid: rows with the position (or category) first and the value last, "
                   "or item dictionaries in data with the same bars as plain rows in data_value.",
            .params = params,
            .order = "roundCap, coordinateSystem, realtimeSort, showBackground, backgroundStyle, barWidth, "
                     "barMaxWidth, barMinWidth, barMinHeight, barMinAngle, barGap, barCategoryGap, large, "
                     "largeThreshold, progressive, progressiveThreshold, progressiveChunkMode, orient, x_value, "
                     "tooltip_type, hist, data_value",
            .get_axis = [](qv::Args& a) -> py::object {
                py::object self = a.self();
                py::object rows = self.attr("data_value");
                if (rows.is_none()) rows = self.attr("data");
                std::optional<py::array_t<double>> read = text_number_values(rows);
                py::object table = read ? py::object() : s::inferred_table(rows);
                py::object values = read ? py::object(*read) : s::slice(table, -1);
                py::object stack = self.attr("stack");
                py::dict info;
                if (s::equals(self.attr("orient"), "horizontal")) {
                    info["x"] = value_axis(stack, s::auto_lim(values, py::none()));
                    info["y"] = category_axis(self.attr("x_value"));
                    return info;
                }
                info["y"] = value_axis(stack, s::auto_lim(values, py::none(), true));
                py::object positions = read ? py::object() : s::slice(table, 0);
                if (!read && py::object(positions.attr("dtype")).equal(qv::import("builtins").attr("float"))) {
                    info["x"] = position_axis(positions);
                } else {
                    py::dict x = category_axis(self.attr("x_value"));
                    if (py::bool_(self.attr("hist"))) x["axis_tick_align"] = true;
                    info["x"] = x;
                }
                return info;
            },
            .get_property = [](qv::Args&) -> py::object {
                py::dict tooltip;
                tooltip["trigger"] = "item";
                tooltip["type"] = "cross";
                py::dict req;
                req["tooltip"] = tooltip;
                return s::make_property(req);
            }});
}

}  // namespace vistrel::plot::src::series::barseries
