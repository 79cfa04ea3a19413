// Module attributes bound on first read: names of dependencies that are slow
// to import (torch, mlflow), imported when some code first reads the name.
//
// A module records each such name with `bind_lazy`; the module's own
// `__getattr__` (installed once) resolves it as `import dotted` or
// `from dotted import attr`, stores the value in the module namespace, so
// later reads are plain lookups and `setattr` (a test's monkeypatch) works
// as for any bound name, and returns it. The records live in the runtime's
// state, keyed by module name, so the namespace shows only bound values. `__dir__` lists the recorded names
// beside the bound ones. A module with a `__getattr__` of its own asks
// `lazy_attr` first.
#pragma once

#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

#include <string>

namespace qv {

namespace lazy_detail {

// The names recorded for the module called `module_name`, kept in the
// runtime's state (the module namespace holds only the resolved values): a
// dict name -> (dotted, attr or None, optional); null when it has none and
// `make` is false.
inline py::object table_of(const std::string& module_name, bool make = false) {
    py::dict state = runtime_state();
    if (!contains(state, "lazy_names")) {
        if (!make) return py::object();
        state["lazy_names"] = py::dict();
    }
    py::dict tables = state["lazy_names"];
    py::str key(module_name);
    if (!contains(tables, key)) {
        if (!make) return py::object();
        tables[key] = py::dict();
    }
    return tables[key];
}

inline py::module_ module_named(const std::string& name) {
    return py::reinterpret_borrow<py::module_>(py::module_::import("sys").attr("modules")[py::str(name)]);
}

inline std::string name_of(py::handle module) { return py::str(module.attr("__name__")).cast<std::string>(); }

[[noreturn]] inline void no_attribute(py::handle module, py::handle name) {
    raise(PyExc_AttributeError,
          "module '" + name_of(module) + "' has no attribute '" + py::str(name).cast<std::string>() + "'");
}

}  // namespace lazy_detail

// The value of the recorded name `name` of `module`, imported now and stored
// in the module; a null object when `name` is not recorded. An optional
// name whose import raises an ordinary exception is absent: AttributeError,
// caused by the import's error. GIL held.
inline py::object lazy_attr(py::handle module, py::handle name) {
    py::object table = lazy_detail::table_of(lazy_detail::name_of(module));
    if (!table || !contains(table, name)) return py::object();
    py::tuple row = py::reinterpret_borrow<py::tuple>(table[name]);
    std::string dotted = row[0].cast<std::string>();
    py::object value;
    try {
        value = row[1].is_none() ? py::reinterpret_borrow<py::object>(py::module_::import(dotted.c_str()))
                                 : import_from(dotted.c_str(), row[1].cast<std::string>().c_str());
    } catch (py::error_already_set& e) {
        if (!truthy(row[2]) || !e.matches(PyExc_Exception)) throw;
        qv::raise_from(e, PyExc_AttributeError,
                       "module '" + lazy_detail::name_of(module) + "' has no attribute '" +
                           py::str(name).cast<std::string>() + "': " + dotted + " could not be imported");
    }
    module.attr(name) = value;
    return value;
}

// Records `name` on `m` as `import dotted` (attr null) or `from dotted import
// attr`, resolved on first read. `optional`: a failing import (any exception
// of the Exception family) leaves the name unbound instead of raising it.
inline void bind_lazy(Module& m, const char* name, const char* dotted, const char* attr = nullptr,
                      bool optional = false) {
    const std::string module_name = m.name();
    py::object table = lazy_detail::table_of(module_name, /*make=*/true);
    // Once per module object (a body run again after a failed import fills
    // a fresh module).
    if (!contains(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.obj().ptr())), "__dir__")) {
        m.def("__getattr__", "name", [module_name](Args& a) -> py::object {
            py::module_ self = lazy_detail::module_named(module_name);
            py::object value = lazy_attr(self, a["name"]);
            if (!value) lazy_detail::no_attribute(self, a["name"]);
            return value;
        });
        m.def("__dir__", "", [module_name](Args&) -> py::object {
            py::module_ self = lazy_detail::module_named(module_name);
            py::list names = py::list(py::reinterpret_borrow<py::dict>(PyModule_GetDict(self.ptr())));
            for (py::handle key : lazy_detail::table_of(module_name))
                if (!contains(names, key)) names.append(key);
            names.attr("sort")();
            return names;
        });
    }
    table[py::str(name)] =
        py::make_tuple(py::str(dotted), attr ? py::object(py::str(attr)) : py::object(py::none()), py::bool_(optional));
}

}  // namespace qv
