// Small steps the chart builder modules share: the modules they call into
// (looked up at call time, never at import), truth and text tests, keyword
// calls and the length checks of per-point inputs.
#pragma once

#include <string>

#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

namespace vistrel::plot::charts::builders {

namespace py = pybind11;
using namespace pybind11::literals;

using qv::call_kw;
using qv::contains;
using qv::equals;
using qv::steal_checked;
using qv::truthy;

inline py::object np() { return py::reinterpret_borrow<py::object>(qv::import("numpy")); }

// A name of the builders' shared module vistrel.plot.charts.utils.
inline py::object chart_utils(const char* name) { return qv::import_from("vistrel.plot.charts.utils", name); }
inline py::object series_class(const char* name) { return qv::import_from("vistrel.plot.src.series", name); }
inline py::object figure_class(const char* name = "Figure") { return qv::import_from("vistrel.plot.container", name); }

// Whether `o` is a text equal to `text`.
inline bool is_text(py::handle o, const char* text) {
    return PyUnicode_Check(o.ptr()) && equals(o, py::str(text));
}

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

inline py::ssize_t length(py::handle o) {
    py::ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// A ValueError naming the builder and the argument whose length differs
// from the number of points.
inline void require_length(const char* builder, const char* name, py::handle values, py::ssize_t n,
                           const char* of = "x") {
    if (values.is_none()) return;
    py::ssize_t k = length(values);
    if (k == n) return;
    qv::raise(PyExc_ValueError, std::string(builder) + ": " + name + " has " + std::to_string(k) +
                                    " values but " + of + " has " + std::to_string(n) + "; pass one " + name +
                                    " value per value of " + of + ".");
}

// The plain Python value of a numpy scalar (or the object itself).
inline py::object plain(py::handle v) {
    if (py::hasattr(v, "item") && py::isinstance(v, np().attr("generic"))) return v.attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

// numpy's isnan negated, as a boolean mask.
inline py::object not_nan(py::handle values) { return np().attr("logical_not")(np().attr("isnan")(values)); }

}  // namespace vistrel::plot::charts::builders
