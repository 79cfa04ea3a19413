// Drawing a chart into an ipywidgets Output area, the previous chart kept
// in view until the new output arrives (clear_output(wait=True)).
//
// No step relies on Output.__exit__, which swallows an error only under
// IPython: a drawing step catches its own error, shows the error's text in
// its area and reports no document (None), so its panel keeps the latest
// result it had, in a kernel and under pytest alike. GIL held.
#pragma once

#include "prelude.hpp"

#include <string>

namespace quorvel::dashboard::panels::output_area {

inline py::object ipython_display(const char* name) { return qv::import_from("IPython.display", name); }

// work() with `out` entered as the current output; exits with no error, so
// an error of work() reaches the caller whatever the shell.
template <class Work>
py::object inside(py::handle out, Work&& work) {
    py::object area = py::reinterpret_borrow<py::object>(out);
    area.attr("__enter__")();
    py::object result;
    try {
        result = work();
    } catch (...) {
        area.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    area.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// Empties `out` at once.
inline void clear(py::handle out) {
    inside(out, [] { return ipython_display("clear_output")(); });
}

inline py::object error_alert(const std::string& message) {
    py::list children;
    children.append(py::str(message));
    return qv::import("ipyvuetify").attr("Alert")("children"_a = children, "type"_a = "error", "dense"_a = true);
}

// The chart that draw() returns (its option document), drawn inside `out`
// after clear_output(wait=True); when draw() raises, the area shows the
// error's text instead and the result is None.
template <class Draw>
py::object chart(py::handle out, Draw&& draw) {
    return inside(out, [&]() -> py::object {
        ipython_display("clear_output")("wait"_a = true);
        try {
            return draw();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            ipython_display("clear_output")();
            std::string message = std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value()));
            ipython_display("display")(error_alert(message));
            return py::none();
        }
    });
}

}  // namespace quorvel::dashboard::panels::output_area
