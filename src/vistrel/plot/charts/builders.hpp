// Small steps the chart builder modules share: the modules they call into
// (looked up at call time, never at import), truth and text tests, keyword
// calls, and the argument rules every builder checks before it draws.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/arg_words.hpp"
#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"
#include "runtime/imports.hpp"
#include "vistrel/plot/numeric_arrays.hpp"

namespace vistrel::plot::charts::builders {

namespace py = pybind11;
using namespace pybind11::literals;

using qv::call_kw;
using qv::contains;
using qv::equals;
using qv::steal_checked;
using qv::truthy;

using qv::np;

// A name of the builders' shared module vistrel.plot.charts.utils.
inline py::object chart_utils(const char* name) {
    return qv::import_from("vistrel.plot.charts.utils", name);
}
inline py::object series_class(const char* name) {
    return qv::import_from("vistrel.plot.src.series", name);
}
inline py::object figure_class(const char* name = "Figure") {
    return qv::import_from("vistrel.plot.container", name);
}
// A name of vistrel.plot.utils (limits and rounding for axes).
inline py::object plot_utils(const char* name) {
    return qv::import_from("vistrel.plot.utils", name);
}

// Whether `o` is a text equal to `text`.
inline bool is_text(py::handle o, const char* text) { return PyUnicode_Check(o.ptr()) && equals(o, py::str(text)); }

// x, y and one label per point, as check_input converts them, and whether
// the caller gave no label (initialize_label's two results).
struct LabelledInputs {
    py::object x, y, labels;
    bool without_name;
};

inline LabelledInputs labelled_inputs(py::handle x, py::handle y, py::handle label) {
    py::tuple named = chart_utils("initialize_label")(x, label);
    const bool without_name = truthy(named[1]);
    py::list inputs;
    inputs.append(x);
    inputs.append(y);
    inputs.append(named[0]);
    py::list checked = chart_utils("check_input")(inputs);
    return {checked[0], checked[1], checked[2], without_name};
}

// The name of a label's series: None when the caller gave no label (one
// unnamed series), else the label as text.
inline py::object series_name(bool without_name, py::handle label) {
    return without_name ? py::object(py::none()) : py::object(py::str(label));
}

inline py::ssize_t length(py::handle o) {
    py::ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// ------------------------------------------------------------ argument rules
// A builder describes its arguments in a table of rules and hands it to
// check_arguments before any other step, so that a mistake is reported by
// the builder's argument name with what that argument takes, not by the
// numeric library deep inside a step. The definitions are in
// vistrel/plot/charts/utils.cpp.

// What one argument takes.
enum class Takes {
    Points,    // one value per point: a list, a 1-D numpy array, a pandas Series or Index. The first
               // Points rule of a table sets the number of points n; later ones must match it.
    PerPoint,  // one value per point, like Points
    Labels,    // one text for every point, or one label per point
    Sequence,  // a flat list, tuple, 1-D array or Series of any length
    Matrix,    // a 2-D numpy array or a list of equal-length rows, of numbers
    Count,     // a whole number from low to high (a bool counts as 0 or 1)
    Number,    // a finite real number between low and high
    Text,      // any text
    Choice,    // one of the texts in `choices`
    Tool,      // an object with the method `method`
    Width,     // a width greater than 0: a finite number of pixels, or a text of one, or a percentage such as "50%"
};

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// One argument's rule. Fields after `takes` are flags and bounds that apply
// to some kinds only; designated initialisers name the ones a rule sets.
struct Rule {
    const char* name;
    Takes takes;
    bool optional = false;      // None is accepted (Labels, PerPoint, Sequence: always)
    bool numbers = false;       // the values are real numbers; NaN or None marks a missing one
    bool finite = false;        // no infinite value (without numbers: among the values that are numbers)
    bool or_per_point = false;  // Count, Number, Text: or one value per point (same bounds)
    bool longer_ok = false;     // per point: more values than points are accepted (the rest unused)
    bool or_list = false;       // Choice: or a flat list of any values
    bool or_fractions = false;  // Count: or a non-empty flat list of finite numbers (fractions; the
                                // drawing step refuses those outside [0, 1] in its own words)
    bool flattened = false;     // Points: any shape; the points are its elements in order
    bool empty_ok = false;      // Points: zero points are accepted
    bool flag_ok = false;       // Tool: True and False are accepted too
    py::ssize_t size = 0;       // Sequence: exactly this many values (0: any)
    double low = -kUnbounded;   // Count, Number: bounds
    double high = kUnbounded;
    bool low_open = false;  // the bound itself is excluded
    bool high_open = false;
    std::vector<const char*> choices = {};
    const char* method = nullptr;       // Tool: the method the object must have
    const char* what = nullptr;         // what the argument takes, when the rule's own words do not say it
    const char* established = nullptr;  // a message callers already match: kept as the head of the new one
};

// A builder's table: its name, the word for one of its points in messages
// ("bar", "point", "position") and the rules of its arguments.
struct ArgumentRules {
    const char* builder;
    const char* unit;
    std::vector<Rule> rules;
};

// Checks every argument that has a rule, in table order, and raises a
// TypeError (None where a value is needed, a value of the wrong kind) or a
// ValueError (a wrong shape, length, number or text; any value outside a
// Choice) whose message starts with the builder's name (or the established
// message), names the argument and says what it takes. Wherever values
// are numbers or the positions of points, a complex number is refused;
// numeric data that may hold infinite values must still hold a finite one.
// Returns the number of points (-1 when the table has no Points rule).
py::ssize_t check_arguments(const ArgumentRules& table, const qv::Args& a);

// Raises `type` with "<builder>: <text>".
[[noreturn]] void refuse(PyObject* type, const char* builder, const std::string& text);

// A ValueError unless the per-element list `values` (None or empty: not
// given) holds at least `need` entries; `of` says what needs them, as in
// "bar_color has 1 values but label 'P' has 3 bars; pass one bar_color value per bar".
void require_at_least(const char* builder, const char* name, py::handle values, py::ssize_t need, const std::string& of,
                      const char* unit);

// The short repr of a value for messages (long ones are cut).
std::string shown(py::handle v);

// The plain Python value of a numpy scalar (or the object itself).
inline py::object plain(py::handle v) {
    if (py::hasattr(v, "item") && py::isinstance(v, np().attr("generic"))) return v.attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

// The elements of a one-dimensional array of generic objects that are all
// exact texts, in order; nullopt for any other value (other arrays, or an
// element of another kind).
inline std::optional<std::vector<PyObject*>> object_texts(py::handle values) {
    if (!vistrel::plot::numeric_arrays::exact_ndarray(values)) return std::nullopt;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return std::nullopt;
    const char* base = static_cast<const char*>(arr.data());
    const py::ssize_t n = arr.shape(0), stride = arr.strides(0);
    std::vector<PyObject*> out(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(base + i * stride);
        if (v == nullptr || !PyUnicode_CheckExact(v)) return std::nullopt;
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

// The points whose label is `label` (labels == label), as a boolean mask.
// Texts among texts are compared here, as their == compares them.
inline py::object label_mask(py::handle labels, py::handle label) {
    if (PyUnicode_CheckExact(label.ptr())) {
        if (auto texts = object_texts(labels)) {
            py::array_t<bool> mask(static_cast<py::ssize_t>(texts->size()));
            bool* m = mask.mutable_data();
            for (std::size_t i = 0; i < texts->size(); ++i)
                m[i] = (*texts)[i] == label.ptr() || PyUnicode_Compare((*texts)[i], label.ptr()) == 0;
            return mask;
        }
    }
    return np().attr("asarray")(qv::rich_compare(labels, label, Py_EQ), "dtype"_a = "bool");
}

// Double quotes and backticks of text entries become single quotes, so the
// texts can stand inside the page's script literals.
inline py::object clean_texts(py::handle values) {
    py::list items = np().attr("asarray")(values, "dtype"_a = "object").attr("tolist")();
    py::list out;
    for (py::handle v : items) {
        if (PyUnicode_Check(v.ptr())) {
            std::string s = py::str(v);
            for (char& c : s)
                if (c == '"' || c == '`') c = '\'';
            out.append(py::str(s));
        } else {
            out.append(v);
        }
    }
    py::object arr = np().attr("empty")(py::len(out), "dtype"_a = "object");
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(out)); ++i) arr[py::int_(i)] = out[i];
    return arr;
}

// The data items of one group: each row of the value columns with its
// point's opacity, {"value": [...], "itemStyle": {"opacity": o}}.
inline py::list data_items(const std::vector<py::list>& columns, py::handle opacities) {
    py::list op = py::reinterpret_borrow<py::list>(opacities);
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(op));
    const py::ssize_t k = static_cast<py::ssize_t>(columns.size());
    py::object out = steal_checked(PyList_New(n));
    py::str value_key("value"), style_key("itemStyle"), opacity_key("opacity");
    for (py::ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_New(k);
        if (!row) throw py::error_already_set();
        for (py::ssize_t c = 0; c < k; ++c) {
            PyObject* v = PyList_GET_ITEM(columns[std::size_t(c)].ptr(), r);
            Py_INCREF(v);
            PyList_SET_ITEM(row, c, v);
        }
        py::object row_obj = py::reinterpret_steal<py::object>(row);
        py::dict style;
        style[opacity_key] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(op.ptr(), r));
        py::dict item;
        item[value_key] = row_obj;
        item[style_key] = style;
        PyList_SET_ITEM(out.ptr(), r, item.release().ptr());
    }
    return py::reinterpret_steal<py::list>(out.release());
}

// numpy's isnan negated, as a boolean mask.
inline py::object not_nan(py::handle values) { return np().attr("logical_not")(np().attr("isnan")(values)); }

// The (smallest, largest) colour value of a continuous colour scale. The
// scale spans the values that are present: a missing one (NaN) leaves its
// point uncoloured instead of the scale undefined; a ValueError when no
// value is a number.
inline py::tuple colour_range(const char* builder, py::handle samples_color) {
    py::object values = np().attr("asarray")(samples_color);
    // generic objects (a missing value among numbers) are read as floats
    if (std::string(py::str(values.attr("dtype").attr("kind"))) == "O") values = values.attr("astype")("float64");
    if (!truthy(not_nan(values).attr("any")()))
        qv::raise(PyExc_ValueError, std::string(builder) + ": samples_color holds no number to colour by (" +
                                        std::string(length(values) == 0 ? "no value" : "every value is NaN") +
                                        "); pass one colour value per point.");
    return py::make_tuple(plain(np().attr("nanmin")(values)), plain(np().attr("nanmax")(values)));
}

}  // namespace vistrel::plot::charts::builders
