// The names the chart steps store and pass attributes and keywords by,
// interned once. (Other modules' names are read at the call with
// qv::import_from, which takes a loaded module from sys.modules.)
#pragma once

#include "runtime/imports.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace vistrel::plot::module_reads {

namespace py = pybind11;

// `text` as an interned string, made once by a caller that keeps it: the
// same key object every record stores and every call passes, which the
// type's attribute cache and keyword matching by identity serve without a
// text made, hashed or compared afresh.
inline py::str interned(const char* text) {
    return py::reinterpret_steal<py::str>(qv::steal_checked(PyUnicode_InternFromString(text)).release());
}
inline py::str interned(const std::string& text) { return interned(text.c_str()); }

}  // namespace vistrel::plot::module_reads
