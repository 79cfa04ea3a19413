// Tables of modules built later: whether a row's module is compiled into
// this library, and the object a live row built on an instance.
//
// A module whose table names classes that later parts of the package bring
// asks `in_build` through a module function of its own,
// `_module_in_build(name)`, which tests replace to let recording doubles go
// live. Nothing catches an ImportError to decide.
#pragma once

#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace qv {

// Whether the module `dotted` is compiled into this library, asked of the
// runtime's module table through the finder that loaded `embedded` (any
// embedded module; its __spec__.loader is the finder). GIL held.
inline bool in_build(py::handle embedded, py::handle dotted) {
    py::object finder = embedded.attr("__spec__").attr("loader");
    return contains(finder.attr("module_names")(), dotted);
}

// The object a live row built into `owner` under the attribute `attr`.
// When it is absent because its module is not in the build, the import of
// `module` raises that module's ModuleNotFoundError; when the module is
// there now (the owner was made before it landed), a RuntimeError says so:
// "<what> was created before <module> was available, so it has no <cls>;
// <remedy>." GIL held.
inline py::object built_row(py::handle owner, const std::string& attr, const char* module, const char* cls,
                            const char* what, const char* remedy) {
    if (py::hasattr(owner, attr.c_str())) return owner.attr(attr.c_str());
    py::module_::import(module);
    raise(PyExc_RuntimeError, std::string(what) + " was created before " + module + " was available, so it has no " +
                                  cls + "; " + remedy + ".");
}

}  // namespace qv
