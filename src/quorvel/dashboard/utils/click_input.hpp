// The click that a chart page posts to a click call-back: a mapping with one
// field, "selected", the name of the clicked bar. The chart's own entries
// (its suite, runner, documents, size, link id ...) are stored by the
// kernel when the chart is drawn; a click never sets them. The call-backs
// take the clicked name through these checks, which refuse every other
// field and every name that is no bar of the chart with a one-line
// ValueError naming the field; the chart server answers it with 400 and
// leaves the stored record as it was.
#pragma once

#include "prelude.hpp"

#include <string>

namespace quorvel::dashboard::utils::click_input {

// `text` (a str), cut to its first `limit` characters, as UTF-8 (a
// character that does not encode is written as its escape). Cut in Python,
// so no character is split.
inline std::string cut(py::handle text, py::ssize_t limit) {
    py::str whole = py::reinterpret_borrow<py::str>(text);
    bool longer = py::len(whole) > static_cast<std::size_t>(limit);
    py::object kept = longer ? py::object(whole[py::slice(0, limit, 1)]) : py::object(whole);
    std::string out = py::bytes(kept.attr("encode")("utf-8", "backslashreplace"));
    return longer ? out + "..." : out;
}

// repr(value), cut to its first `limit` characters (a posted name may be
// any length).
inline std::string shown(py::handle value, py::ssize_t limit = 60) { return cut(py::repr(value), limit); }

[[noreturn]] inline void refuse(const char* op, const std::string& reason) {
    qv::raise(PyExc_ValueError, std::string(op) + ": " + reason);
}

// The posted "selected", a text that encodes as UTF-8, after checking that
// the click holds that field and no other. Raises ValueError naming the
// field otherwise.
inline py::object selected_text(py::handle js_input, const char* op) {
    if (!py::isinstance<py::dict>(js_input))
        refuse(op, "a click is a mapping {\"selected\": <name of the clicked bar>}, not " + shown(js_input));
    for (auto entry : py::reinterpret_borrow<py::dict>(js_input))
        if (!qv::equals(entry.first, "selected"))
            refuse(op, "the click holds the field " + shown(entry.first) +
                           ", but a click carries only \"selected\", the name of the clicked bar; the chart's own "
                           "entries are set when it is drawn");
    if (!qv::contains(js_input, "selected"))
        refuse(op, "the click has no field \"selected\"; post {\"selected\": <name of the clicked bar>}");
    py::object value = qv::item(js_input, "selected");
    if (!py::isinstance<py::str>(value))
        refuse(op, "the click's \"selected\" is " + shown(value) + ", not the name of a bar (a text)");
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) == nullptr) {
        PyErr_Clear();  // a lone surrogate: no bar's name
        refuse(op, "the click's \"selected\" " + shown(value) +
                       " is no text that encodes as UTF-8, so it names no bar of this chart");
    }
    return value;
}

// Refuses a clicked name (the text selected_text gave) that is not one of
// `names`, the bars of the chart, with a ValueError that lists them. Check
// the click's fields first, with selected_text: the bars are read from the
// stored record, which holds the click's entries while the call-back runs.
inline void require_bar(py::handle name, py::handle names, const char* op) {
    if (!qv::contains(names, name))
        refuse(op, "the click's \"selected\" " + shown(name) + " names no bar of this chart; the bars are " +
                       shown(names, 400));
}

}  // namespace quorvel::dashboard::utils::click_input
