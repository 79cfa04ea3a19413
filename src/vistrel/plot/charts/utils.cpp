// What the chart builders share: conversion of their data arguments to
// arrays (date-time values shown as text), per-point labels and opacities,
// the drawing order of the series, the colours and bar and area styles of
// each series, and the check of every builder's arguments against its table
// of rules (declared in builders.hpp).
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vistrel/plot/charts/builders.hpp"
#include "runtime/imports.hpp"
#include "vistrel/plot/numeric_arrays.hpp"

namespace vistrel::plot::charts::utils {

namespace {

using qv::truthy;

using builders::np;
using qv::pd;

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
    if (py::isinstance(dt, pd().attr("Timestamp")) || py::isinstance(dt, datetime_type)) {
        py::object d = py::reinterpret_borrow<py::object>(dt);
        bool midnight = d.attr("hour").cast<long>() == 0 && d.attr("minute").cast<long>() == 0 &&
                        d.attr("second").cast<long>() == 0;
        return d.attr("strftime")(midnight ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S");
    }
    return py::reinterpret_borrow<py::object>(dt);
}

py::object handle_datetime_array(py::handle arr) {
    py::object original = py::reinterpret_borrow<py::object>(arr);
    if (numeric_arrays::numeric_ndarray(arr)) return original;
    // A flat plain array of texts holds no date-time: each element comes
    // back as its text, so the generic-object copy is the same array
    // without a pass per element. Texts are no numbers, so this comes
    // before pandas' numeric check, which would say no.
    if (numeric_arrays::exact_ndarray(arr) && py::int_(arr.attr("ndim")).cast<long>() == 1 &&
        py::str(arr.attr("dtype").attr("kind")).equal(py::str("U")))
        return arr.attr("astype")(qv::import("builtins").attr("object"));
    if (truthy(pd().attr("api").attr("types").attr("is_numeric_dtype")(arr))) return original;
    try {
        // A one-dimensional series gives each element as the value a user
        // would see (a datetime64 element as a Timestamp); the results go
        // into an array of generic objects as they are, with no inference.
        py::list values = pd().attr("Series")(arr).attr("tolist")();
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(values));
        py::object out = np().attr("empty")(n, "dtype"_a = qv::import("builtins").attr("object"));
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
        else if (py::isinstance(item, series_type))
            v = item.attr("values");
        else
            v = py::reinterpret_borrow<py::object>(item);
        if (py::isinstance(v, ndarray)) v = handle_datetime_array(v);
        out.append(v);
    }
    if (py::len(out) == 1) return out[0];
    return out;
}

// numpy's conversion of any label value to an array of its text type.
py::object text_array(py::handle values) {
    return np().attr("array")(values).attr("astype")(qv::import("builtins").attr("str"));
}

py::object initialize_label(qv::Args& a) {
    py::object x = a["x"], label = a["label"];
    bool without_name = false;
    if (label.is_none()) {
        label = py::str("Serie 0");
        without_name = true;
    }
    if (PyUnicode_Check(label.ptr())) {
        Py_ssize_t n = py::len(x);
        // numpy.full takes the text type of the label itself, as an array
        // of n copies of it would. Zero points still give a text array
        // (of numpy's default text width), not a float one.
        py::object arr = n > 0 ? np().attr("full")(n, label)
                               : np().attr("array")(py::list()).attr("astype")(qv::import("builtins").attr("str"));
        return py::make_tuple(arr, py::bool_(without_name));
    }
    return py::make_tuple(text_array(label), py::bool_(without_name));
}

// The position of the first appearance of each distinct text among
// `texts`, in order; nullopt when a text has no UTF-8 form (a lone
// surrogate), which the general steps then take.
std::optional<std::vector<py::ssize_t>> first_appearances(const std::vector<PyObject*>& texts) {
    std::unordered_set<std::string_view> seen;
    std::vector<py::ssize_t> first;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(texts[i], &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (seen.emplace(utf8, static_cast<std::size_t>(size)).second) first.push_back(static_cast<py::ssize_t>(i));
    }
    return first;
}

py::object get_unique_label(qv::Args& a) {
    py::object numpy = np(), label = a["label"], order = a["label_order"];
    // Labels that are all texts: the distinct ones by their first
    // appearance, found without sorting generic objects (the same labels,
    // taken from the same positions, as numpy's unique and the sort below).
    if (order.is_none())
        if (auto texts = builders::object_texts(label))
            if (auto first = first_appearances(*texts)) {
                py::array_t<py::ssize_t> at(static_cast<py::ssize_t>(first->size()));
                std::copy(first->begin(), first->end(), at.mutable_data());
                return label[at];
            }
    py::tuple found = numpy.attr("unique")(label, "return_index"_a = true);
    py::object first = found[1];
    if (order.is_none()) return label[numpy.attr("sort")(first)];
    py::object wanted = text_array(order);
    py::handle builtins = qv::import("builtins");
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
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("datetime", "datetime");
    m.bind_from("matplotlib", "colors");
    m.bind_from("vistrel.plot.config", "DEFAULT_QUALITATIVE_PALETTE");
    m.bind_from("vistrel.plot.config", "DEFAULT_OPACITY_PALETTE");
    py::object qualitative = m.obj().attr("DEFAULT_QUALITATIVE_PALETTE");
    py::object translucent = m.obj().attr("DEFAULT_OPACITY_PALETTE");

    m.def(
        "check_input", "check_list", [](qv::Args& a) { return check_input(a["check_list"]); },
        "Convert the data arguments of a chart builder: lists become numpy arrays, pandas Series their values, "
        "and date-time values of non-numeric arrays become text. One argument gives its value alone.");
    m.def(
        "handle_datetime_array", "arr", [](qv::Args& a) { return handle_datetime_array(a["arr"]); },
        "Show the date-time values of a non-numeric array as text; numeric arrays come back unchanged.");
    m.def(
        "format_datetime", "dt", [](qv::Args& a) { return format_datetime(a["dt"]); },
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
    colour.method("__init__", "self, color, valid_length, single_color=None, default_palette=?, opacity_palette=?",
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
            return palette[qv::remainder(idx, py::int_(py::len(palette)))];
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
            return py::make_tuple(fill[qv::remainder(idx, py::int_(py::len(fill)))],
                                  line[qv::remainder(idx, py::int_(py::len(line)))]);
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

// ============================================================ argument rules
namespace vistrel::plot::charts::builders {

namespace {

using qv::type_name;

const char* const kContainers = "a list, a 1-D numpy array or a pandas Series";

// The words of bounds, choices and kinds are those of every argument check
// (runtime/arg_words.hpp).
using qv::words::a_type;
using qv::words::number_text;

// The bounds of a Count or Number in words ("from 1 to 100000", "greater than 0"); empty when unbounded.
std::string bounds_text(const Rule& r) { return qv::words::bounds_text(r.low, r.high, r.low_open, r.high_open); }

// "'dodge', 'stack' or 'layer'"
std::string choices_text(const Rule& r) { return qv::words::choices_text(r.choices); }

// What the argument takes, in words.
std::string takes_text(const Rule& r, const std::string& unit) {
    if (r.what) return r.what;
    std::string s;
    switch (r.takes) {
        case Takes::Points:
        case Takes::PerPoint:
            s = std::string(r.numbers ? "one number" : "one value") + " per " + unit + ": " + kContainers;
            if (r.numbers) s += r.finite ? ", of finite numbers (NaN for a missing one)" : " (NaN for a missing one)";
            break;
        case Takes::Labels:
            s = "one text for every " + unit + ", or one label per " + unit + " (" + kContainers + ")";
            break;
        case Takes::Sequence:
            s = r.size > 0 ? "a list of " + std::to_string(r.size) + (r.numbers ? " finite numbers" : " values")
                           : std::string("a flat list or 1-D array");
            break;
        case Takes::Matrix:
            s = "a 2-D numpy array or a list of equal-length rows, of numbers";
            break;
        case Takes::Count:
            s = "a whole number " + bounds_text(r);
            if (r.or_fractions) s += ", or a list of fractions from 0 to 1";
            break;
        case Takes::Number: {
            s = "a finite number";
            const std::string b = bounds_text(r);
            if (!b.empty()) s += " " + b;
            break;
        }
        case Takes::Text:
            s = "a text";
            break;
        case Takes::Choice:
            s = choices_text(r);
            if (r.or_list) s += ", or a list";
            break;
        case Takes::Tool:
            s = std::string(r.flag_ok ? "True, False or " : "") + "an object with a " + r.method + " method";
            break;
        case Takes::Width:
            s = "a width greater than 0: a number of pixels or a percentage text such as '50%'";
            break;
    }
    if (r.or_per_point) s += std::string(", or one per ") + unit + " (a list or 1-D array)";
    if (r.optional) s += ", or None";
    return s;
}

// One rule being checked: raises with the builder, the argument and what it takes.
struct Check {
    const ArgumentRules& table;
    const Rule& rule;

    std::string message(const std::string& problem, const std::string& way_out) const {
        std::string text = std::string(table.builder) + ": " + rule.name + " " + problem + "; " + rule.name +
                           " takes " + takes_text(rule, table.unit);
        if (!way_out.empty()) text += "; " + way_out;
        if (rule.established) text = std::string(rule.established) + " (" + text + ")";
        return text + ".";
    }
    [[noreturn]] void fail(PyObject* type, const std::string& problem, const std::string& way_out = "") const {
        qv::raise(type, message(problem, way_out));
    }
    // The same for a caught error that the refusal stands for: it stays the cause.
    [[noreturn]] void fail_from(py::error_already_set& cause, PyObject* type, const std::string& problem,
                                const std::string& way_out = "") const {
        qv::raise_from(cause, type, message(problem, way_out));
    }
    [[noreturn]] void fail_kind(py::handle v) const {
        std::string way_out;
        if (PyTuple_Check(v.ptr()) || py::isinstance(v, qv::import("builtins").attr("range")))
            way_out = std::string("pass list(") + rule.name + ")";
        fail(PyExc_TypeError, "is " + std::string(v.is_none() ? "None" : a_type(v) + " (" + shown(v) + ")"), way_out);
    }
};

// The number of dimensions of an array-like value (ndarray, Series, Index,
// DataFrame, extension array); -1 for anything without one.
long ndim_of(py::handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return -1;
    if (numeric_arrays::exact_ndarray(v))
        return py::reinterpret_borrow<py::array>(v).ndim();
    if (!py::hasattr(v, "ndim") || !py::hasattr(v, "__len__")) return -1;
    return py::int_(v.attr("ndim")).cast<long>();
}

// Whether one element of a list is itself a run of values.
bool is_nested(py::handle e) {
    PyObject* p = e.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || p == Py_None || PyBool_Check(p))
        return false;
    if (PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p) || PyAnySet_Check(p)) return true;
    return ndim_of(e) >= 1;
}

// A flat list's length; a nested element is refused.
py::ssize_t flat_list_length(const Check& c, py::handle v) {
    const py::ssize_t n = PyList_GET_SIZE(v.ptr());
    for (py::ssize_t i = 0; i < n; ++i) {
        py::handle e = PyList_GET_ITEM(v.ptr(), i);
        if (is_nested(e))
            c.fail(PyExc_ValueError, "holds " + a_type(e) + " at position " + std::to_string(i) + " (" + shown(e) + ")",
                   std::string("pass one value per ") + c.table.unit + ", not nested lists");
    }
    return n;
}

// The number of values of a per-point argument, or a TypeError / ValueError
// when it is not one run of values. With `flattened`, a nested list or an
// array of any shape counts its elements.
py::ssize_t points_of(const Check& c, py::handle v) {
    if (PyList_Check(v.ptr())) {
        if (!c.rule.flattened) return flat_list_length(c, v);
        try {
            return py::int_(np().attr("asarray")(v).attr("size")).cast<py::ssize_t>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            c.fail_from(e, PyExc_ValueError, "is a nested list whose rows differ in length",
                        "pass a flat list, or rows of one length");
        }
    }
    const long ndim = ndim_of(v);
    if (ndim < 0 || ndim == 0) c.fail_kind(v);
    if (c.rule.flattened && py::isinstance(v, np().attr("ndarray")))
        return py::int_(v.attr("size")).cast<py::ssize_t>();
    if (ndim != 1) {
        const bool frame = py::isinstance(v, qv::import_from("pandas", "DataFrame"));
        c.fail(PyExc_ValueError,
               "is a " + std::to_string(ndim) + "-D " + type_name(v) + " of shape " +
                   std::string(py::str(v.attr("shape"))),
               frame ? "pass one column, such as frame['name']" : "pass a 1-D array");
    }
    return length(v);
}

// Flat values of any length: a list, a tuple, a 1-D array or Series.
py::ssize_t sequence_of(const Check& c, py::handle v) {
    if (PyList_Check(v.ptr())) return flat_list_length(c, v);
    if (PyTuple_Check(v.ptr())) return flat_list_length(c, py::list(py::reinterpret_borrow<py::tuple>(v)));
    const long ndim = ndim_of(v);
    if (ndim < 0 || ndim == 0) c.fail_kind(v);
    if (ndim != 1)
        c.fail(PyExc_ValueError, "is a " + std::to_string(ndim) + "-D " + type_name(v) + " of shape " +
                                     std::string(py::str(v.attr("shape"))));
    return length(v);
}

// Whether a Python value (an element of tolist()) is a complex number:
// Python's complex and numpy's complex scalars (complex128 is a complex,
// complex64 is not).
bool is_complex(py::handle e) {
    PyObject* p = e.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p) || PyUnicode_CheckExact(p) || p == Py_None) return false;
    return PyComplex_Check(p) || py::isinstance(e, np().attr("complexfloating"));
}

[[noreturn]] void fail_complex(const Check& c, py::handle e, py::ssize_t i) {
    c.fail(PyExc_ValueError, "holds a complex number (" + shown(e) + " at position " + std::to_string(i) + ")",
           "pass real numbers, such as the real parts (values.real)");
}

// Whether a Python value (an element of tolist()) is a real number or a missing value.
bool number_or_missing(py::handle e, double& d) {
    PyObject* p = e.ptr();
    if (p == Py_None) {
        d = NAN;
        return true;
    }
    if (PyFloat_Check(p) || PyLong_Check(p) || py::isinstance(e, qv::import_from("numbers", "Real"))) {
        d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) {
            // an integer too large for a double is an infinite value here
            PyErr_Clear();
            d = e > py::int_(0) ? kUnbounded : -kUnbounded;
        }
        return true;
    }
    if (PyUnicode_Check(p) || PyBytes_Check(p)) return false;
    py::object missing = qv::import_from("pandas", "isna")(e);
    if (PyBool_Check(missing.ptr()) && qv::truthy(missing)) {
        d = NAN;
        return true;
    }
    return false;
}

// With `numbers`, the values are real numbers (NaN or None for a missing
// one); without it, values that are not numbers (texts, dates) pass and only
// the numbers among them are checked. With `finite`, no number is infinite;
// every number lies within the rule's bounds. `v` is a run of values
// already checked by points_of, sequence_of or matrix_of.
//
// `bounds` gives the flags and bounds (the rule's own unless an alternative
// of the rule has others); NaN is a missing value only where values stand
// for points, so a list of settings (extent, levels) refuses it.
// Whether a one-dimensional float64 or int64 array passes every check of
// numbers_of, read in place (an integer as the float64 it converts to): the
// same verdict as the steps there, which give the message of a failing one.
bool plain_floats_pass(py::handle arr, const Rule& r, bool missing_ok) {
    if (!numeric_arrays::exact_ndarray(arr)) return false;
    py::array values = py::reinterpret_borrow<py::array>(arr);
    if (values.ndim() != 1) return false;
    const bool floats = values.dtype().is(py::dtype::of<double>());
    if (!floats && !values.dtype().is(py::dtype::of<std::int64_t>())) return false;
    const char* base = static_cast<const char*>(values.data());
    const py::ssize_t n = values.shape(0), stride = values.strides(0);
    bool any_inf = false, any_nan = false, any_finite = false, below = false, above = false;
    const bool low = std::isfinite(r.low), high = std::isfinite(r.high);
    for (py::ssize_t i = 0; i < n; ++i) {
        const char* at = base + i * stride;
        const double v = floats ? *reinterpret_cast<const double*>(at)
                                : static_cast<double>(*reinterpret_cast<const std::int64_t*>(at));
        any_inf = any_inf || std::isinf(v);
        any_nan = any_nan || std::isnan(v);
        any_finite = any_finite || std::isfinite(v);
        if (low) below = below || (r.low_open ? v <= r.low : v < r.low);
        if (high) above = above || (r.high_open ? v >= r.high : v > r.high);
    }
    if (r.finite) {
        if (any_inf || (!missing_ok && any_nan)) return false;
    } else if (missing_ok && any_inf && !any_finite) {
        return false;
    }
    return !below && !above;
}

void numbers_of(const Check& c, py::handle v, const Rule& bounds) {
    const bool strict = bounds.numbers;
    const bool missing_ok = bounds.takes != Takes::Sequence && bounds.takes != Takes::Count;
    py::object numpy = np();
    py::object arr = numpy.attr("asarray")(v);
    if (plain_floats_pass(arr, bounds, missing_ok)) return;
    if (py::int_(arr.attr("size")).cast<py::ssize_t>() == 0) return;
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    // A list that is not all numbers is read as generic objects: numpy turns
    // a list mixing numbers and texts into texts, and a message would show
    // a number as the first text.
    if (PyList_Check(v.ptr()) && kind.find_first_of("biuf") == std::string::npos) {
        arr = numpy.attr("asarray")(v, "dtype"_a = qv::import("builtins").attr("object"));
        kind = "O";
    }
    arr = arr.attr("ravel")();
    if (kind == "c") fail_complex(c, arr[py::int_(0)], 0);
    py::object floats;
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        floats = arr.attr("astype")("float64");
    } else if (kind == "O") {
        py::list items = arr.attr("tolist")();
        const py::ssize_t n = static_cast<py::ssize_t>(py::len(items));
        std::vector<double> values(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            double& d = values[static_cast<std::size_t>(i)];
            if (number_or_missing(items[i], d)) continue;
            if (is_complex(items[i])) fail_complex(c, items[i], i);
            if (strict)
                c.fail(PyExc_ValueError, "holds values that are not numbers (" + shown(items[i]) + " at position " +
                                             std::to_string(i) + ")");
            d = NAN;
        }
        floats = numpy.attr("array")(py::cast(values), "dtype"_a = "float64");
    } else if (strict) {
        c.fail(PyExc_ValueError, "holds values that are not numbers (" + shown(arr[py::int_(0)]) + " at position 0)");
    } else {
        return;
    }
    auto first_where = [&](py::object mask) -> py::ssize_t {
        if (!qv::truthy(mask.attr("any")())) return -1;
        return py::int_(numpy.attr("argmax")(mask)).cast<py::ssize_t>();
    };
    auto at = [&](py::ssize_t i) { return shown(floats[py::int_(i)]) + " at position " + std::to_string(i); };
    if (bounds.finite) {
        const py::ssize_t i = first_where(numpy.attr("isinf")(floats));
        if (i >= 0)
            c.fail(PyExc_ValueError, "holds an infinite value (" + at(i) + ")",
                   missing_ok ? "use NaN for a missing value" : "");
        const py::ssize_t j = missing_ok ? -1 : first_where(numpy.attr("isnan")(floats));
        if (j >= 0) c.fail(PyExc_ValueError, "holds " + at(j));
    } else if (missing_ok && truthy(numpy.attr("isinf")(floats).attr("any")()) &&
               !truthy(numpy.attr("isfinite")(floats).attr("any")())) {
        // Infinite values may stand among finite ones; data of no finite
        // value at all has no scale to draw on.
        c.fail(PyExc_ValueError, "holds no finite number (every value is infinite or missing)",
               "pass data with at least one finite value");
    }
    const Rule& r = bounds;
    if (std::isfinite(r.low)) {
        py::object below = qv::rich_compare(floats, py::float_(r.low), r.low_open ? Py_LE : Py_LT);
        const py::ssize_t i = first_where(below);
        if (i >= 0) c.fail(PyExc_ValueError, "holds " + at(i));
    }
    if (std::isfinite(r.high)) {
        py::object above = qv::rich_compare(floats, py::float_(r.high), r.high_open ? Py_GE : Py_GT);
        const py::ssize_t i = first_where(above);
        if (i >= 0) c.fail(PyExc_ValueError, "holds " + at(i));
    }
}

void numbers_of(const Check& c, py::handle v) { numbers_of(c, v, c.rule); }

// The positions or categories of points hold no complex number (a rule
// without `numbers` or `finite`, whose values numbers_of does not read).
void no_complex_of(const Check& c, py::handle v) {
    py::object numpy = np();
    const bool listed = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
    py::object arr = listed ? numpy.attr("asarray")(v, "dtype"_a = qv::import("builtins").attr("object"))
                            : numpy.attr("asarray")(v);
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind == "c" && py::int_(arr.attr("size")).cast<py::ssize_t>() > 0)
        fail_complex(c, arr.attr("ravel")()[py::int_(0)], 0);
    if (kind != "O") return;
    py::list items = arr.attr("ravel")().attr("tolist")();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(items)); ++i)
        if (is_complex(items[i])) fail_complex(c, items[i], i);
}

bool within(const Rule& r, double d) { return qv::words::within(d, r.low, r.high, r.low_open, r.high_open); }

// Whether a value is a run of values rather than one: the per-point and
// list alternatives of a rule.
bool is_run(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || ndim_of(v) >= 1; }

struct Counts {
    py::ssize_t n;      // the number of points (-1: none yet)
    const char* first;  // the Points argument that set it
};

// A per-point argument's length against the number of points.
void match_length(const Check& c, py::ssize_t k, const Counts& counts) {
    if (counts.n < 0) return;
    if (c.rule.longer_ok ? k >= counts.n : k == counts.n) return;
    refuse(PyExc_ValueError, c.table.builder,
           std::string(c.rule.name) + " has " + std::to_string(k) + " values but " + counts.first + " has " +
               std::to_string(counts.n) + "; pass " + (c.rule.longer_ok ? "at least " : "") + "one " + c.rule.name +
               " per " + c.table.unit + ", as many as " + counts.first + " has.");
}

// The per-point alternative of a Count, Number or Text rule.
void per_point_values(const Check& c, py::handle v, const Counts& counts) {
    match_length(c, sequence_of(c, v), counts);
    if (c.rule.takes == Takes::Text) return;
    Rule each = c.rule;  // every entry is one number within the rule's bounds
    each.takes = Takes::PerPoint;
    each.numbers = each.finite = true;
    numbers_of(c, v, each);
}

void count_of(const Check& c, py::handle v, const Counts& counts) {
    const Rule& r = c.rule;
    PyObject* p = v.ptr();
    if (v.is_none()) {
        if (r.optional) return;
        c.fail_kind(v);
    }
    if (PyLong_Check(p) || py::isinstance(v, np().attr("integer"))) {
        double d = 0;
        number_or_missing(py::int_(py::reinterpret_borrow<py::object>(v)), d);
        if (!within(r, d)) c.fail(PyExc_ValueError, "is " + shown(v));
        return;
    }
    if (PyFloat_Check(p) || py::isinstance(v, np().attr("floating"))) {
        const double d = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
        if (!std::isfinite(d)) c.fail(PyExc_ValueError, "is " + shown(v) + ", not a finite whole number");
        c.fail(PyExc_TypeError, "is " + a_type(v) + " (" + shown(v) + ")",
               d == std::floor(d) ? "pass int(" + std::string(r.name) + ")" : "");
    }
    if (r.or_fractions && is_run(v)) {
        if (sequence_of(c, v) == 0) c.fail(PyExc_ValueError, "is an empty list");
        // Fractions outside [0, 1] are refused by the drawing step, in the
        // words its callers match.
        Rule fractions = r;
        fractions.takes = Takes::Sequence;
        fractions.numbers = fractions.finite = true;
        fractions.low = -kUnbounded;
        fractions.high = kUnbounded;
        numbers_of(c, v, fractions);
        return;
    }
    if (r.or_per_point && is_run(v)) return per_point_values(c, v, counts);
    c.fail_kind(v);
}

void number_of(const Check& c, py::handle v, const Counts& counts) {
    const Rule& r = c.rule;
    if (v.is_none()) {
        if (r.optional) return;
        c.fail_kind(v);
    }
    double d = 0;
    if (!PyBool_Check(v.ptr()) && !PyUnicode_Check(v.ptr()) && !is_run(v) && number_or_missing(v, d) && !v.is_none()) {
        if (!std::isfinite(d)) c.fail(PyExc_ValueError, "is " + shown(v) + ", not a finite number");
        if (!within(r, d)) c.fail(PyExc_ValueError, "is " + shown(v));
        return;
    }
    if (r.or_per_point && is_run(v)) return per_point_values(c, v, counts);
    c.fail_kind(v);
}

// A width: a number of pixels greater than 0 (a number, or a text of one),
// or a percentage text greater than 0 such as "50%".
void width_of(const Check& c, py::handle v) {
    if (v.is_none()) {
        if (c.rule.optional) return;
        c.fail_kind(v);
    }
    double d = 0;
    if (PyUnicode_Check(v.ptr())) {
        std::string text = py::str(v);
        std::string number = !text.empty() && text.back() == '%' ? text.substr(0, text.size() - 1) : text;
        try {
            d = py::float_(py::str(number)).cast<double>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            c.fail_from(e, PyExc_ValueError, "is " + shown(v));
        }
    } else if (PyBool_Check(v.ptr()) || is_run(v) || !number_or_missing(v, d)) {
        c.fail_kind(v);
    }
    if (!std::isfinite(d) || !(d > 0)) c.fail(PyExc_ValueError, "is " + shown(v));
}

// A matrix: a 2-D array or a list of equal-length rows, not empty, of numbers.
void matrix_of(const Check& c, py::handle v) {
    py::object numpy = np();
    auto dimensions = [&](long ndim) {
        // The unpacking words are those of the shape step earlier versions failed in.
        const std::string unpack = ndim < 2
                                       ? "not enough values to unpack (expected 2, got " + std::to_string(ndim) + ")"
                                       : std::string("too many values to unpack (expected 2)");
        c.fail(PyExc_ValueError,
               "has " + std::to_string(ndim) + " dimension" + (ndim == 1 ? "" : "s") + ", not 2 (" + unpack + ")",
               ndim < 2 ? "wrap a single row in a list" : "");
    };
    auto empty = [&](const std::string& shape) {
        qv::raise(PyExc_ValueError, std::string(c.table.builder) + " got an empty matrix (shape " + shape +
                                        "); pass a matrix with at least one row and one column.");
    };
    if (PyList_Check(v.ptr())) {
        const py::ssize_t rows = PyList_GET_SIZE(v.ptr());
        if (rows == 0) empty("(0,)");
        py::ssize_t width = -1;
        for (py::ssize_t i = 0; i < rows; ++i) {
            py::handle row = PyList_GET_ITEM(v.ptr(), i);
            if (!is_nested(row) || PyDict_Check(row.ptr()) || PyAnySet_Check(row.ptr())) {
                if (i == 0) dimensions(1);
                c.fail(PyExc_ValueError, "row " + std::to_string(i) + " is " + shown(row) + ", not a row of values");
            }
            const py::ssize_t k = length(row);
            if (width >= 0 && k != width)
                c.fail(PyExc_ValueError,
                       "row " + std::to_string(i) + " has " + std::to_string(k) + " values but row 0 has " +
                           std::to_string(width),
                       "pass rows of one length");
            width = k;
            for (py::handle e : row)
                if (is_nested(e)) dimensions(3);
        }
        if (width == 0) empty("(" + std::to_string(rows) + ", 0)");
    } else if (py::isinstance(v, numpy.attr("ndarray"))) {
        const long ndim = py::int_(v.attr("ndim")).cast<long>();
        if (py::int_(v.attr("size")).cast<py::ssize_t>() == 0 && ndim >= 1) empty(py::str(v.attr("shape")));
        if (ndim != 2) dimensions(ndim);
    } else {
        const bool frame = py::isinstance(v, qv::import_from("pandas", "DataFrame"));
        c.fail(
            PyExc_TypeError, "is " + std::string(v.is_none() ? "None" : a_type(v)),
            frame ? "for a data frame pass its values (frame.values) and its labels as row_names and col_names" : "");
    }
    numbers_of(c, v);
}

}  // namespace

std::string shown(py::handle v) { return qv::words::shown(v); }

void refuse(PyObject* type, const char* builder, const std::string& text) {
    qv::raise(type, std::string(builder) + ": " + text);
}

void require_at_least(const char* builder, const char* name, py::handle values, py::ssize_t need, const std::string& of,
                      const char* unit) {
    if (values.is_none()) return;
    const py::ssize_t k = length(values);
    if (k == 0 || k >= need) return;
    refuse(PyExc_ValueError, builder,
           std::string(name) + " has " + std::to_string(k) + " values but " + of + "; pass one " + name +
               " value per " + unit + ".");
}

py::ssize_t check_arguments(const ArgumentRules& table, const qv::Args& a) {
    Counts counts{-1, nullptr};
    for (const Rule& rule : table.rules) {
        const Check c{table, rule};
        py::object v = a[rule.name];
        switch (rule.takes) {
            case Takes::Points:
            case Takes::PerPoint:
            case Takes::Labels: {
                if (v.is_none() && (rule.optional || rule.takes != Takes::Points)) break;
                if (rule.takes == Takes::Labels && PyUnicode_Check(v.ptr())) break;
                const py::ssize_t k = points_of(c, v);
                if (rule.numbers || rule.finite)
                    numbers_of(c, v);
                else if (rule.takes == Takes::Points)
                    no_complex_of(c, v);
                if (rule.takes == Takes::Points && counts.n < 0) {
                    counts = {k, rule.name};
                    if (k == 0 && !rule.empty_ok)
                        qv::raise(PyExc_ValueError, std::string(table.builder) + " needs at least one " + table.unit +
                                                        ": " + rule.name + " is empty");
                } else {
                    match_length(c, k, counts);
                }
                break;
            }
            case Takes::Sequence: {
                if (v.is_none()) break;
                const py::ssize_t k = sequence_of(c, v);
                if (rule.size > 0 && k != rule.size) c.fail(PyExc_ValueError, "has " + std::to_string(k) + " values");
                if (rule.numbers || rule.finite) numbers_of(c, v);
                break;
            }
            case Takes::Matrix:
                matrix_of(c, v);
                break;
            case Takes::Count:
                count_of(c, v, counts);
                break;
            case Takes::Number:
                number_of(c, v, counts);
                break;
            case Takes::Text:
                if ((v.is_none() && rule.optional) || PyUnicode_Check(v.ptr())) break;
                if (rule.or_per_point && is_run(v)) {
                    per_point_values(c, v, counts);
                    break;
                }
                c.fail_kind(v);
            case Takes::Choice: {
                if (v.is_none() && rule.optional) break;
                if (PyUnicode_Check(v.ptr())) {
                    const std::string text = py::str(v);
                    bool listed = false;
                    for (const char* choice : rule.choices) listed = listed || text == choice;
                    if (listed) break;
                } else if (rule.or_list && is_run(v)) {
                    sequence_of(c, v);
                    break;
                }
                c.fail(PyExc_ValueError, "is " + shown(v));
            }
            case Takes::Tool:
                if (v.is_none() && rule.optional) break;
                if (rule.flag_ok && PyBool_Check(v.ptr())) break;
                if (py::hasattr(v, rule.method) && PyCallable_Check(v.attr(rule.method).ptr())) break;
                c.fail_kind(v);
            case Takes::Width:
                width_of(c, v);
                break;
        }
    }
    return counts.n;
}

}  // namespace vistrel::plot::charts::builders
