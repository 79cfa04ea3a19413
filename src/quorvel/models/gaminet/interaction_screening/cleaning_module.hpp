// What the two input-cleaning modules of the interaction screening share:
// their module values (logger, optional-library flags, the None array), read
// at call time so tests can switch pandas or scipy off, the logged refusal,
// and the numpy type tests the cleaning steps are written in.
#pragma once

#include "prelude.hpp"
#include "quorvel/models/gaminet/interaction_screening/refusal.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace quorvel::models::gaminet::interaction_screening {

// One cleaning module as its functions see it: every value is read from the
// module's namespace when used, as Python code reads its globals.
struct CleaningModule {
    qv::ThisModule self;

    py::object global(const char* n) const { return self().attr(n); }
    bool pandas_installed() const { return qv::truthy(global("_pandas_installed")); }
    bool scipy_installed() const { return qv::truthy(global("_scipy_installed")); }
    py::object pd() const { return global("pd"); }
    py::object sp() const { return global("sp"); }

    // Writes `message` to the module logger at error level, then raises
    // `type` (ValueError, TypeError) with the same text.
    [[noreturn]] void refuse(PyObject* type, const std::string& message) const { refuse_logged(self, message, type); }

    bool is_dataframe(py::handle v) const { return pandas_installed() && py::isinstance(v, pd().attr("DataFrame")); }
    bool is_series(py::handle v) const { return pandas_installed() && py::isinstance(v, pd().attr("Series")); }
    bool is_sparse(py::handle v) const {
        return scipy_installed() && py::isinstance(v, sp().attr("sparse").attr("spmatrix"));
    }
};

using qv::np;
inline py::object np_type(const char* name) { return np().attr(name); }

// issubclass(cls, base)
inline bool derives_from(py::handle cls, py::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// issubclass(cls, numpy.<name>): numpy's abstract scalar types (floating,
// integer, generic, ...) are tested by subclass.
inline bool derives_from_np(py::handle cls, const char* name) { return derives_from(cls, np_type(name)); }
// The scalar type of an array's dtype (arr.dtype.type).
inline py::object scalar_type(py::handle arr) { return arr.attr("dtype").attr("type"); }

inline bool is_ndarray(py::handle v) { return py::isinstance(v, np_type("ndarray")); }
// numpy.ma.nomask, the mask of an array with nothing masked.
inline py::object no_mask() { return qv::import("numpy.ma").attr("nomask"); }
inline bool is_masked_array(py::handle v) { return py::isinstance(v, qv::import("numpy.ma").attr("masked_array")); }
inline bool is_list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
// getattr(v, "__array__", None) is callable.
inline bool has_array_method(py::handle v) {
    py::object f = py::getattr(v, "__array__", py::none());
    return PyCallable_Check(f.ptr()) != 0;
}

// list(v): always a new list (py::list(v) would share a list v), raising
// list()'s TypeError for a value that cannot be iterated.
inline py::list new_list(py::handle v) { return qv::steal_checked(PySequence_List(v.ptr())); }

// str(v) as C++ text, for messages joined from values.
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// arr.astype(dtype, copy=False) for a numpy array; a pandas object (whose
// copy keyword pandas 3 deprecates: its copies are lazy) takes astype(dtype).
inline py::object astype(py::handle arr, py::handle dtype) {
    if (py::isinstance(arr, np().attr("ndarray"))) return arr.attr("astype")(dtype, "copy"_a = false);
    return arr.attr("astype")(dtype);
}
// numpy.empty(0, dtype)
inline py::object empty_1d(py::handle dtype) { return np().attr("empty")(0, dtype); }
// A one-element object array holding `v` (numpy.empty(1, object_), item 0 set).
inline py::object one_object(py::handle v) {
    py::object arr = np().attr("empty")(1, np_type("object_"));
    arr[py::int_(0)] = v;
    return arr;
}

// Sets the values both modules hold: the logger under the module's name,
// numpy (np, ma), pandas and scipy when importable (pd, sp; an ImportError
// only clears the flag, any other failure fails the import) and the
// zero-dimensional object array holding None.
inline void set_cleaning_values(qv::Module& m) {
    m.set("np", py::reinterpret_borrow<py::object>(np()));
    m.set("ma", qv::import_owned("numpy.ma"));
    m.set("_log", qv::import("logging").attr("getLogger")(m.name()));
    auto optional = [&m](const char* module, const char* alias, const char* flag, const char* also) {
        try {
            py::object lib = qv::import_current(module);
            if (also) qv::import_current(also);
            m.set(alias, lib);
            m.set(flag, py::bool_(true));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            m.set(flag, py::bool_(false));
        }
    };
    optional("pandas", "pd", "_pandas_installed", nullptr);
    optional("scipy", "sp", "_scipy_installed", "scipy.sparse");
    m.set("_none_ndarray", np().attr("array")(py::none(), np_type("object_")));
}

}  // namespace quorvel::models::gaminet::interaction_screening
