// Small CPython steps module files share: truth, comparison and membership
// tests, item access, the number steps py::object lacks, dict copies,
// keyword calls, file access through the interpreter's open, raising a
// prepared exception and chaining a new one to its cause. Each raises the pending Python error
// (py::error_already_set) where the C API reports one, so a failing
// __bool__, __eq__ or __contains__ propagates as it would in Python.
//
// Module files bring the names they use into their own namespace with
// `using qv::truthy;` and the like (unity builds compile several files
// together, so do not write local copies under these names).
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <string>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace qv {

namespace py = pybind11;

// The object for a new reference the C API returned; raises if it is NULL.
inline py::object steal_checked(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// `text` as an interned string, made once by a caller that keeps it (a
// closure of a native function, a field of its state): the same key object
// at every read, which the type's attribute cache and keyword matching by
// identity serve without a text made, hashed or compared afresh.
inline py::str interned(const char* text) {
    return py::reinterpret_steal<py::str>(steal_checked(PyUnicode_InternFromString(text)).release());
}
inline py::str interned(const std::string& text) { return interned(text.c_str()); }

// obj.name() for an interned `name`: looked up on obj at the call, as the
// expression is (a method patched on the class or the instance, or a
// subclass's own, is the one called), without a bound method made for it.
inline py::object call_method(py::handle obj, const py::str& name) {
    return steal_checked(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

// bool(o)
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// a == b (Python equality, identity first as `in` does).
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// a == "text"
inline bool equals(py::handle a, const char* text) { return equals(a, py::str(text)); }
// a < b
inline bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
// a > b
inline bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

// a == b, a < b, ... (op: Py_EQ, Py_LT, ...) as Python evaluates it, giving
// the result object itself. py::object's `equal` and `<` reduce it to one
// bool; numpy arrays and pandas objects answer with an array of flags.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal_checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// item in container (the `in` operator: __contains__, else iteration).
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// "key" in container
inline bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }

// container[key], raising what Python's subscription raises.
inline py::object item(py::handle container, py::handle key) {
    return steal_checked(PyObject_GetItem(container.ptr(), key.ptr()));
}
// container["key"]
inline py::object item(py::handle container, const char* key) { return item(container, py::str(key)); }
// container[i]: an integer index, a literal 0 included, which would otherwise
// convert to a null text key.
template <std::integral I>
py::object item(py::handle container, I index) {
    return item(container, py::int_(index));
}

// a // b, a % b and abs(v): the number steps py::object has no operator for.
inline py::object floor_divide(py::handle a, py::handle b) {
    return steal_checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object remainder(py::handle a, py::handle b) { return steal_checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object absolute(py::handle v) { return steal_checked(PyNumber_Absolute(v.ptr())); }

// float(v), always of the exact type float: py::float_(v) keeps an instance
// of a float subclass (numpy.float64) as it is, whose repr differs.
inline py::object as_float(py::handle v) { return steal_checked(PyNumber_Float(v.ptr())); }

// dict(mapping): a new dict with the mapping's items. py::dict(obj) would
// share an existing dict rather than copy it.
inline py::dict dict_copy(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return steal_checked(PyDict_Copy(mapping.ptr()));
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

// The instance dict of `obj` (vars(obj)): the dict itself, not a copy.
inline py::dict instance_dict(py::handle obj) { return steal_checked(PyObject_GenericGetDict(obj.ptr(), nullptr)); }

// The name of the object's type ("int", "DataFrame").
inline std::string type_name(py::handle v) { return py::str(py::type::handle_of(v).attr("__name__")); }

// callable(**kw): the dict itself is handed over as the keywords.
inline py::object call_kw(py::handle callable, const py::dict& kw) {
    return steal_checked(PyObject_Call(callable.ptr(), py::tuple().ptr(), kw.ptr()));
}

// callable(**mapping) for any mapping: its items are copied into a fresh
// dict first, so the callee never holds the caller's dict.
inline py::object call_kw_copy(py::handle callable, py::handle mapping) {
    py::dict kw;
    if (PyDict_Update(kw.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
    return call_kw(callable, kw);
}

// `with open(path, mode, **open_kw) as f: return use(f)`, through the
// interpreter's open: the file is closed whether or not `use` raises.
// `use` takes the file object and returns a Python object.
template <class Use>
py::object with_open(py::handle path, const char* mode, const py::dict& open_kw, Use&& use) {
    py::object file = import("builtins").attr("open")(path, mode, **open_kw);
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// `raise error`: the exception instance `error`, made with the arguments its
// class takes (OSError(errno, text, path), an HTTP exception with its status),
// becomes the pending Python error and is thrown as py::error_already_set.
// Inside a Python `except` block the handled exception becomes its
// __context__, as for a raise statement.
[[noreturn]] inline void raise_exception(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// `raise error from cause`: as above, with the caught `cause` as the new
// exception's __cause__ and __context__.
[[noreturn]] inline void raise_exception(py::handle error, const py::error_already_set& cause) {
    if (cause.trace()) PyException_SetTraceback(cause.value().ptr(), cause.trace().ptr());
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());    // steals
    PyException_SetContext(error.ptr(), cause.value().inc_ref().ptr());  // steals
    PyErr_Restore(py::type::handle_of(error).inc_ref().ptr(), py::reinterpret_borrow<py::object>(error).release().ptr(),
                  nullptr);
    throw py::error_already_set();
}

// `raise type(message) from cause`, for a caught error that becomes another:
// the new exception keeps the caught one as its __cause__.
[[noreturn]] inline void raise_from(py::error_already_set& cause, py::handle type, const std::string& message) {
    py::raise_from(cause, type.ptr(), message.c_str());
    throw py::error_already_set();
}

// `with context: return use()` (or, where `use` takes an argument,
// `with context as entered: return use(entered)`): __enter__ first;
// __exit__ gets the Python error's type, value and traceback when `use`
// raises one (the error then propagates whatever __exit__ answers), None
// three times otherwise. `use` returns a Python object.
template <class Use>
py::object with_context(py::handle context, Use&& use) {
    py::object manager = py::reinterpret_borrow<py::object>(context);
    py::object exit = manager.attr("__exit__");
    py::object entered = manager.attr("__enter__")();
    py::object result;
    try {
        if constexpr (std::is_invocable_v<Use&, py::object>)
            result = use(entered);
        else
            result = use();
    } catch (py::error_already_set& e) {
        // An error raised from C++ has no traceback yet: None stands for it.
        auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
        exit(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        throw;
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

}  // namespace qv
