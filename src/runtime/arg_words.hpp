// The words argument checks use in their messages, shared by the chart
// builders' rules (vistrel/plot/charts/builders.hpp) and the argument table
// of the data set and the test suite (quorvel/utils/arg_check.hpp): a
// value's short repr and kind, a bound or a list of choices in words, and
// the reading of one value as a real number.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

namespace qv::words {

namespace py = pybind11;

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The short repr of a value for messages (long ones are cut); a numpy
// scalar reads as the plain number it holds ("inf", not "np.float64(inf)").
inline std::string shown(py::handle v) {
    py::object plain = py::reinterpret_borrow<py::object>(v);
    if (py::object numpy = py::module_::import("sys").attr("modules").attr("get")("numpy"); !numpy.is_none())
        if (py::isinstance(v, numpy.attr("number")) || py::isinstance(v, numpy.attr("bool_")))
            plain = v.attr("item")();
    std::string s = py::repr(plain).cast<std::string>();
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return s;
}

// "a str", "an int"
inline std::string a_type(py::handle v) {
    const std::string name = qv::type_name(v);
    const bool vowel = !name.empty() && std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

// "None", or the kind and the repr: "a str ('x')".
inline std::string kind_and_value(py::handle v) { return v.is_none() ? "None" : a_type(v) + " (" + shown(v) + ")"; }

// A bound as it reads in a message: "1", "0.5", "100000".
inline std::string number_text(double v) {
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return py::repr(py::float_(v)).cast<std::string>();
}

// Bounds in words ("from 1 to 100000", "greater than 0"); empty when unbounded.
inline std::string bounds_text(double low, double high, bool low_open, bool high_open) {
    const bool has_low = std::isfinite(low), has_high = std::isfinite(high);
    const std::string lo = number_text(low), hi = number_text(high);
    if (has_low && has_high) {
        if (low_open) return "greater than " + lo + (high_open ? " and less than " : " and at most ") + hi;
        return "from " + lo + (high_open ? " up to, not including, " : " to ") + hi;
    }
    if (has_low) return (low_open ? "greater than " : "of at least ") + lo;
    if (has_high) return (high_open ? "less than " : "of at most ") + hi;
    return "";
}

// Whether `d` lies within the bounds.
inline bool within(double d, double low, double high, bool low_open, bool high_open) {
    if (low_open ? !(d > low) : !(d >= low)) return false;
    if (high_open ? !(d < high) : !(d <= high)) return false;
    return true;
}

// "'dodge', 'stack' or 'layer'"
inline std::string choices_text(const std::vector<const char*>& choices) {
    std::string s;
    const std::size_t n = choices.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += (i + 1 == n) ? " or " : ", ";
        s += "'" + std::string(choices[i]) + "'";
    }
    return s;
}

// Whether `v` is one real number (an int, a float or a numbers.Real such as
// a numpy scalar; not a bool, a text or a complex number), and its value in
// `d`. An integer too large for a double reads as an infinite value.
inline bool real_number(py::handle v, double& d) {
    PyObject* p = v.ptr();
    if (PyBool_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p)) return false;
    if (!(PyFloat_Check(p) || PyLong_Check(p) || py::isinstance(v, qv::import_from("numbers", "Real")))) return false;
    if (py::isinstance(v, qv::import_from("numpy", "bool_"))) return false;
    d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        d = qv::greater(v, py::int_(0)) ? kUnbounded : -kUnbounded;
    }
    return true;
}

// Whether `v` is a whole number: an int or a numpy integer, not a bool.
inline bool whole_number(py::handle v) {
    PyObject* p = v.ptr();
    if (PyBool_Check(p)) return false;
    return PyLong_Check(p) || py::isinstance(v, qv::import_from("numpy", "integer"));
}

}  // namespace qv::words
