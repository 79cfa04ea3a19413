// Reading a name of another module at the call, as `from dotted import
// name` evaluated there would, without the import statement's own cost
// when the module is already loaded. The chart steps read their builders,
// series classes, components and helpers this way many times per chart;
// an import statement per read (the import machinery's fromlist handling
// for a package) cost more than some of the steps themselves. Also the
// names those steps store and pass attributes and keywords by, interned.
#pragma once

#include "runtime/imports.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace vistrel::plot::module_reads {

namespace py = pybind11;

// `from dotted import name` at the call: the attribute of the module
// sys.modules holds (a module not loaded yet, or set to None there, is
// imported, or fails, as the import would); a module without the attribute
// (a submodule not imported yet) goes through the import itself, with its
// errors.
inline py::object current_attr(const char* dotted, const char* name) {
    py::object module = qv::ThisModule{dotted}();
    PyObject* value = PyObject_GetAttr(module.ptr(), py::str(name).ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return qv::import_from(dotted, name);
}

// `text` as an interned string, made once by a caller that keeps it: the
// same key object every record stores and every call passes, which the
// type's attribute cache and keyword matching by identity serve without a
// text made, hashed or compared afresh.
inline py::str interned(const char* text) {
    return py::reinterpret_steal<py::str>(qv::steal_checked(PyUnicode_InternFromString(text)).release());
}
inline py::str interned(const std::string& text) { return interned(text.c_str()); }

}  // namespace vistrel::plot::module_reads
