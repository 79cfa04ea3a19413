// The one way module files reach other Python modules: numpy and pandas,
// a module imported once per interpreter as an owned object, a module looked
// up afresh at each call, and a module file's own global read at call time.
// All of them build on import() and ThisModule (runtime.hpp); module files
// write no local copies of these (`np()`, `pd()`, `module_attr`), and call
// no py::module_::import of their own.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/runtime.hpp"

namespace qv {

namespace py = pybind11;

// import(dotted) as an owned object: for a module set as a global of a
// module body, returned, or kept in a local. Cached for the interpreter's
// life, so a later change of sys.modules[dotted] is not seen. GIL held.
inline py::object import_owned(const char* dotted) { return py::reinterpret_borrow<py::object>(import(dotted)); }

// numpy and pandas, through the import cache.
inline py::object np() { return import_owned("numpy"); }
inline py::object pd() { return import_owned("pandas"); }

// The module sys.modules holds for `dotted` now, imported if it is missing,
// as Python's `import dotted` evaluated at the call: for a lookup that must
// see the module replaced in sys.modules (None there makes it raise
// ImportError, as for a package that is not installed), which the cache of
// import() would hide. Raises the import's own error. GIL held.
inline py::module_ import_current(const char* dotted) { return py::module_::import(dotted); }

// The global `name` of the module file `self` names, read at the call, as
// Python code reads its globals, so that a global a caller or test
// monkeypatches is the one used. Raises AttributeError when it is absent.
inline py::object module_attr(const ThisModule& self, const char* name) { return self().attr(name); }

}  // namespace qv
