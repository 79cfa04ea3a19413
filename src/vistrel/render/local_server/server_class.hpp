// The chart server's class, LocalServer, for the call-back router js2py
// below its module. vistrel.render.local_server.base imports the routers to
// mount them, so js2py does not import base back: base hands its class to
// js2py when its body runs (`record`), and js2py reads it at call time
// (`recorded`, `of`) from a global of its own.
#pragma once

#include "prelude.hpp"

#include <optional>

namespace vistrel::render::local_server::server_class {

// The global of js2py that holds the class.
constexpr const char* kGlobal = "_server_class";

// Called by base's body, once LocalServer exists. GIL held.
inline void record(py::handle js2py_module, py::handle server_class) {
    py::setattr(js2py_module, kGlobal, server_class);
}

// The recorded class; nullopt while base has not run (the router mounted
// by an application of its own, no chart server in the process).
inline std::optional<py::object> recorded(py::handle js2py_module) {
    if (!py::hasattr(js2py_module, kGlobal)) return std::nullopt;
    return py::getattr(js2py_module, kGlobal);
}

// The recorded class, for work that only a running chart server starts
// (event callbacks, image writes). Raises RuntimeError without one.
inline py::object of(py::handle js2py_module) {
    std::optional<py::object> found = recorded(js2py_module);
    if (!found)
        qv::raise(PyExc_RuntimeError,
                  "this call back needs the local chart server: import vistrel.render.local_server.base and "
                  "start it with LocalServer().run() before its pages call back");
    return *found;
}

}  // namespace vistrel::render::local_server::server_class
