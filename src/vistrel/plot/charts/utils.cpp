// What the chart builders share: conversion of their data arguments to
// arrays (date-time values shown as text), per-point labels and opacities,
// the drawing order of the series, and the colours and bar and area styles
// of each series.
#include "prelude.hpp"

#include <cmath>

namespace vistrel::plot::charts::utils {

namespace {

using qv::truthy;

py::object np() { return py::reinterpret_borrow<py::object>(qv::import("numpy")); }
py::object pd() { return py::reinterpret_borrow<py::object>(qv::import("pandas")); }

bool is_instance(py::handle v, py::handle type) {
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether a colour argument is set: not None and not an empty text.
bool colour_given(py::handle c) {
    if (c.is_none()) return false;
    if (PyUnicode_Check(c.ptr())) return PyUnicode_GetLength(c.ptr()) > 0;
    return true;
}

// Whether a sequence argument is set: not None and not empty.
bool sequence_given(py::handle s) {
    if (s.is_none()) return false;
    Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0) {
        PyErr_Clear();
        return truthy(s);
    }
    return n > 0;
}

py::object format_datetime(py::handle dt) {
    // Text, integers and finite floats are neither missing nor date-times:
    // they come back as they are without a call into pandas, which keeps
    // large label arrays fast.
    PyObject* p = dt.ptr();
    if (PyUnicode_CheckExact(p) || PyLong_CheckExact(p) ||
        (PyFloat_CheckExact(p) && std::isfinite(PyFloat_AS_DOUBLE(p))))
        return py::reinterpret_borrow<py::object>(dt);
    if (truthy(pd().attr("isna")(dt))) return np().attr("nan");
    py::object datetime_type = qv::import_from("datetime", "datetime");
    if (is_instance(dt, pd().attr("Timestamp")) || is_instance(dt, datetime_type)) {
        py::object d = py::reinterpret_borrow<py::object>(dt);
        bool midnight = d.attr("hour").cast<long>() == 0 && d.attr("minute").cast<long>() == 0 &&
                        d.attr("second").cast<long>() == 0;
        return d.attr("strftime")(midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S");
    }
    return py::reinterpret_borrow<py::object>(dt);
}

py::object handle_datetime_array(py::handle arr) {
    py::object original = py::reinterpret_borrow<py::object>(arr);
    if (truthy(pd().attr("api").attr("types").attr("is_numeric_dtype")(arr))) return original;
    try {
        // A one-dimensional series gives each element as the value a user
        // would see (a datetime64 element as a Timestamp); the results go
        // into an array of generic objects as they are, with no inference.
        py::list values = pd().attr("Series")(arr).attr("tolist")();
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(values));
        py::object out = np().attr("empty")(n, "dtype"_a = py::module_::import("builtins").attr("object"));
        for (Py_ssize_t i = 0; i < n; ++i) out[py::int_(i)] = format_datetime(values[i]);
        return out;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return original;
    }
}

py::object check_input(py::handle check_list) {
    py::object numpy = np();
    py::object series_type = pd().attr("Series");
    py::object ndarray = numpy.attr("ndarray");
    py::list out;
    for (py::handle item : check_list) {
        py::object v;
        if (PyList_Check(item.ptr()))
            v = numpy.attr("array")(item);
        else if (is_instance(item, series_type))
            v = item.attr("values");
        else
            v = py::reinterpret_borrow<py::object>(item);
        if (is_instance(v, ndarray)) v = handle_datetime_array(v);
        out.append(v);
    }
    if (py::len(out) == 1) return out[0];
    return out;
}

// numpy's conversion of any label value to an array of its text type.
py::object text_array(py::handle values) {
    return np().attr("array")(values).attr("astype")(py::module_::import("builtins").attr("str"));
}

py::object initialize_label(qv::Args& a) {
    py::object x = a["x"], label = a["label"];
    bool without_name = false;
    if (label.is_none()) {
        label = py::str("Serie 0");
        without_name = true;
    }
    if (PyUnicode_Check(label.ptr())) {
        py::list copies;
        Py_ssize_t n = py::len(x);
        for (Py_ssize_t i = 0; i < n; ++i) copies.append(label);
        py::object arr = np().attr("array")(copies);
        // Zero points still give a text array, not a float one.
        if (n == 0) arr = arr.attr("astype")(py::module_::import("builtins").attr("str"));
        return py::make_tuple(arr, py::bool_(without_name));
    }
    return py::make_tuple(text_array(label), py::bool_(without_name));
}

py::object get_unique_label(qv::Args& a) {
    py::object numpy = np(), label = a["label"], order = a["label_order"];
    py::tuple found = numpy.attr("unique")(label, "return_index"_a = true);
    py::object first = found[1];
    if (order.is_none()) return label[numpy.attr("sort")(first)];
    py::object wanted = text_array(order);
    py::object builtins = py::module_::import("builtins");
    py::object given = builtins.attr("set")(wanted.attr("tolist")());
    py::object distinct = builtins.attr("set")(label[first].attr("tolist")());
    if (!given.equal(distinct)) throw py::value_error("value of label_order should be match to label value");
    return wanted;
}

py::object initialize_opacity(qv::Args& a) {
    py::object x = a["x"], opacity = a["opacity"];
    if (opacity.is_none()) opacity = a["opacity_default"];
    if (PyFloat_Check(opacity.ptr()) || PyLong_Check(opacity.ptr())) {
        double value = PyFloat_AsDouble(opacity.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return np().attr("full")(py::len(x), value, "dtype"_a = "float64");
    }
    return opacity;
}

constexpr const char* kColorSetterDoc = "Centralized color management for plots.";

}  // namespace

QV_MODULE("vistrel.plot.charts.utils") {
    m.set("np", py::reinterpret_borrow<py::object>(qv::import("numpy")));
    m.set("pd", py::reinterpret_borrow<py::object>(qv::import("pandas")));
    m.bind_from("datetime", "datetime");
    m.bind_from("matplotlib", "colors");
    m.bind_from("vistrel.plot.config", "DEFAULT_QUALITATIVE_PALETTE");
    m.bind_from("vistrel.plot.config", "DEFAULT_OPACITY_PALETTE");
    py::object qualitative = m.obj().attr("DEFAULT_QUALITATIVE_PALETTE");
    py::object translucent = m.obj().attr("DEFAULT_OPACITY_PALETTE");

    m.def("check_input", "check_list", [](qv::Args& a) { return check_input(a["check_list"]); },
          "Convert the data arguments of a chart builder: lists become numpy arrays, pandas Series their values, "
          "and date-time values of non-numeric arrays become text. One argument gives its value alone.");
    m.def("handle_datetime_array", "arr", [](qv::Args& a) { return handle_datetime_array(a["arr"]); },
          "Show the date-time values of a non-numeric array as text; numeric arrays come back unchanged.");
    m.def("format_datetime", "dt", [](qv::Args& a) { return format_datetime(a["dt"]); },
          "A date-time as '%Y-%m-%d' text at midnight and '%Y-%m-%d %H:%M:%S' otherwise; a missing value as "
          "NaN; anything else unchanged.");
    m.def("initialize_opacity", "x, opacity, opacity_default", initialize_opacity,
          "One opacity per point: a number repeated len(x) times as floats, or the caller's sequence unchanged.");
    m.def("initialize_label", "x, label", initialize_label,
          "One text label per point, and whether the caller gave no label (then every point is 'Serie 0').");
    m.def("get_unique_label", "label, label_order=None", get_unique_label,
          "The distinct labels in the order the series are drawn: first appearance, or label_order, which must "
          "hold exactly the distinct labels.");

    // ============================================================ ColorSetter
    auto colour = m.cls("ColorSetter", py::tuple(), kColorSetterDoc);
    colour.method(
        "__init__", "self, color, valid_length, single_color=None, default_palette=?, opacity_palette=?",
        [](qv::Args& a) {
            py::object self = a.self();
            self.attr("color") = a["color"];
            self.attr("single_color") = a["single_color"];
            self.attr("valid_length") = a["valid_length"];
            self.attr("default_palette") = a["default_palette"];
            self.attr("opacity_palette") = a["opacity_palette"];
        },
        nullptr, {qualitative, translucent});
    colour.method(
        "get_color", "self, label_idx, single_idx=None",
        [](qv::Args& a) -> py::object {
            py::object self = a.self(), idx = a["label_idx"];
            py::object single = self.attr("single_color");
            if (sequence_given(single)) return single[a["single_idx"]];
            py::object color = self.attr("color");
            if (PyList_Check(color.ptr())) {
                if (!py::int_(py::len(color)).equal(self.attr("valid_length")))
                    throw py::value_error("Color list length must match unique labels");
                return color[idx];
            }
            if (colour_given(color)) return color;
            py::object palette = self.attr("default_palette");
            return palette[idx.attr("__mod__")(py::len(palette))];
        },
        "The colour of series label_idx (of element single_idx when a per-element list is set).");
    colour.method(
        "get_box_colors", "self, label_idx",
        [](qv::Args& a) -> py::object {
            py::object self = a.self(), idx = a["label_idx"];
            py::object color = self.attr("color");
            if (colour_given(color) && !(PyList_Check(color.ptr()) && py::len(color) == 0)) {
                py::object chosen = PyList_Check(color.ptr()) ? py::object(color[idx]) : color;
                py::object hex = qv::import_from("matplotlib.colors", "to_hex")(chosen);
                return py::make_tuple(hex + py::str("b3"), hex);
            }
            py::object fill = self.attr("opacity_palette"), line = self.attr("default_palette");
            return py::make_tuple(fill[idx.attr("__mod__")(py::len(fill))], line[idx.attr("__mod__")(py::len(line))]);
        },
        "The fill colour (translucent) and line colour of box label_idx.");
    colour.build(m);

    // ============================================================ StyleSetter
    auto style = m.cls("StyleSetter");
    style.method("__init__", "self", [](qv::Args&) {});
    style.staticmethod(
        "set_bar_style", "x, unique_label, bar_width, multiple",
        [](qv::Args& a) -> py::object {
            py::object multiple = a["multiple"], width = a["bar_width"];
            const bool stack = multiple.equal(py::str("stack"));
            const bool layer = multiple.equal(py::str("layer"));
            const bool dodge = multiple.equal(py::str("dodge"));
            const bool show_background = !a["x"].attr("dtype").equal(np().attr("float64"));
            const Py_ssize_t n = py::len(a["unique_label"]);
            if (dodge) {
                if (n == 0) throw py::value_error("dodged bars need at least one label");
                width = py::str(std::to_string(static_cast<long>(90.0 / static_cast<double>(n))) + "%");
            } else if (width.is_none()) {
                width = py::str(show_background ? "80%" : "100%");
            }
            py::dict item;
            if (layer && n > 1) item["opacity"] = 0.8;
            return py::make_tuple(py::str(stack ? "total" : ""), py::str(layer ? "-100%" : "0"), width,
                                  py::bool_(show_background), item);
        },
        "Stack group, bar gap, bar width, background flag and item style of the bars, in this order.");
    style.staticmethod(
        "get_kde_style", "fill_area, unique_label",
        [](qv::Args& a) -> py::object {
            if (!truthy(a["fill_area"])) return py::none();
            const Py_ssize_t n = py::len(a["unique_label"]);
            if (n > 1) return py::dict("opacity"_a = 0.8);
            if (n == 1) return py::dict();
            return py::none();
        },
        "The area style of density curves: None when not filled.");
    style.build(m);
}

}  // namespace vistrel::plot::charts::utils
