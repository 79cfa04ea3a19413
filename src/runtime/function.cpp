// Native function objects: the descriptor behind every function and method
// that module files define.
#include "runtime/function_impl.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cxxabi.h>

#include <stdexcept>

namespace qv {

namespace {

struct NativeFunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FunctionImpl* impl;
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject* function_type();

FunctionImpl& impl_of(PyObject* self) { return *reinterpret_cast<NativeFunctionObject*>(self)->impl; }

// Literal defaults become Python objects once, when the function is made.
py::object to_python(const sig::Literal& lit, const std::vector<py::object>& supplied) {
    using K = sig::Literal::Kind;
    switch (lit.kind) {
        case K::None:
            return py::none();
        case K::Bool:
            return py::bool_(lit.b);
        case K::Int:
            if (lit.big_int) return py::reinterpret_steal<py::object>(PyLong_FromString(lit.s.c_str(), nullptr, 10));
            return py::int_(lit.i);
        case K::Float:
            return py::float_(lit.f);
        case K::Str:
            return py::str(lit.s);
        case K::Tuple: {
            py::tuple t(lit.items.size());
            for (std::size_t i = 0; i < lit.items.size(); ++i) t[i] = to_python(lit.items[i], supplied);
            return t;
        }
        case K::List: {
            py::list l;
            for (auto& item : lit.items) l.append(to_python(item, supplied));
            return l;
        }
        case K::Dict: {
            py::dict d;
            for (std::size_t i = 0; i + 1 < lit.items.size(); i += 2)
                d[to_python(lit.items[i], supplied)] = to_python(lit.items[i + 1], supplied);
            return d;
        }
        case K::Placeholder:
            if (lit.placeholder < 0 || static_cast<std::size_t>(lit.placeholder) >= supplied.size())
                throw std::invalid_argument("a '?' default has no supplied object");
            return supplied[static_cast<std::size_t>(lit.placeholder)];
    }
    return py::none();
}

[[noreturn]] void type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

int find_keyword(const FunctionImpl& fn, PyObject* key) {
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        const auto& p = fn.params[i];
        if (p.kind != sig::ParamKind::PositionalOrKeyword && p.kind != sig::ParamKind::KeywordOnly) continue;
        if (p.name.ptr() == key) return static_cast<int>(i);
    }
    // A keyword made afresh (as C++ callers pass theirs) is not the
    // interned name itself: names whose hash differs cannot be equal, so
    // only an equal hash is compared in full. The hashes of the names are
    // kept by the strings; the key's is computed once here.
    const Py_hash_t hash = PyUnicode_CheckExact(key) ? PyObject_Hash(key) : -1;
    if (hash == -1) PyErr_Clear();
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        const auto& p = fn.params[i];
        if (p.kind != sig::ParamKind::PositionalOrKeyword && p.kind != sig::ParamKind::KeywordOnly) continue;
        if (hash != -1 && PyUnicode_CheckExact(p.name.ptr()) && PyObject_Hash(p.name.ptr()) != hash) continue;
        int eq = PyUnicode_Compare(p.name.ptr(), key);
        if (eq == 0) return static_cast<int>(i);
    }
    return -1;
}

// Binds a vectorcall's arguments to the parameter list, as a Python function would.
void bind_arguments(const FunctionImpl& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots, py::object& varargs, py::object& varkw) {
    const std::size_t npos = fn.n_positional;
    const std::size_t given = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < std::min(npos, given); ++i) slots[i] = args[i];
    if (given > npos) {
        if (fn.varargs_index < 0) {
            type_error(fn.qualname_text + "() takes " + std::to_string(npos) + " positional argument" +
                       (npos == 1 ? "" : "s") + " but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                       " given");
        }
        varargs = py::reinterpret_steal<py::object>(PyTuple_New(nargs - static_cast<Py_ssize_t>(npos)));
        for (std::size_t i = npos; i < given; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(varargs.ptr(), static_cast<Py_ssize_t>(i - npos), args[i]);
        }
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            int idx = find_keyword(fn, key);
            if (idx >= 0) {
                if (slots[idx]) {
                    type_error(fn.qualname_text + "() got multiple values for argument '" +
                               py::str(key).cast<std::string>() + "'");
                }
                slots[idx] = value;
            } else if (fn.varkw_index >= 0) {
                if (!varkw) varkw = py::dict();
                if (PyDict_SetItem(varkw.ptr(), key, value) < 0) throw py::error_already_set();
            } else {
                type_error(fn.qualname_text + "() got an unexpected keyword argument '" +
                           py::str(key).cast<std::string>() + "'");
            }
        }
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        const auto& p = fn.params[i];
        if (p.kind == sig::ParamKind::VarPositional || p.kind == sig::ParamKind::VarKeyword) continue;
        if (slots[i]) continue;
        if (p.default_value) {
            slots[i] = p.default_value.ptr();
        } else if (p.kind == sig::ParamKind::KeywordOnly) {
            missing_kw.push_back(py::str(p.name).cast<std::string>());
        } else {
            missing_pos.push_back(py::str(p.name).cast<std::string>());
        }
    }
    if (!missing_pos.empty()) {
        type_error(fn.qualname_text + "() missing " + std::to_string(missing_pos.size()) + " required positional " +
                   (missing_pos.size() == 1 ? "argument: " : "arguments: ") + quoted_list(missing_pos));
    }
    if (!missing_kw.empty()) {
        type_error(fn.qualname_text + "() missing " + std::to_string(missing_kw.size()) + " required keyword-only " +
                   (missing_kw.size() == 1 ? "argument: " : "arguments: ") + quoted_list(missing_kw));
    }
    if (fn.varargs_index >= 0) {
        if (!varargs) varargs = py::reinterpret_steal<py::object>(PyTuple_New(0));
        slots[fn.varargs_index] = varargs.ptr();
    }
    if (fn.varkw_index >= 0) {
        if (!varkw) varkw = py::dict();
        slots[fn.varkw_index] = varkw.ptr();
    }
}

// Whether `text` is a str that does not encode as UTF-8 (it holds a lone
// surrogate). Called with no Python error set; leaves none set.
bool lone_surrogate(PyObject* text) {
    if (!PyUnicode_Check(text)) return false;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text, &size)) return false;
    PyErr_Clear();
    return true;
}

// The first text in `value` (the value itself, or an item of its lists,
// tuples and mappings, three levels deep) that holds a lone surrogate;
// null when there is none.
PyObject* surrogate_text(PyObject* value, int depth = 0) {
    if (lone_surrogate(value)) return value;
    if (depth == 3) return nullptr;
    if (PyList_Check(value) || PyTuple_Check(value)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyObject* found = surrogate_text(PySequence_Fast_GET_ITEM(value, i), depth + 1)) return found;
    } else if (PyDict_Check(value)) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(value, &pos, &key, &item)) {
            if (PyObject* found = surrogate_text(key, depth + 1)) return found;
            if (PyObject* found = surrogate_text(item, depth + 1)) return found;
        }
    }
    return nullptr;
}

// A text argument that reaches C++ (a std::string) or a file name must
// encode as UTF-8. When a body fails on that (pybind11's cast of a str, or
// a UnicodeEncodeError of a Python step) and an argument holds a lone
// surrogate, the failure becomes one ValueError for every function, naming
// the argument: "<function>: <argument> holds a lone surrogate (...)",
// raised with the error now set (the failure) as its cause. The arguments
// are looked at only after such a failure, so a body that takes such text
// (a file name of undecodable bytes, decoded with os.fsdecode) keeps
// taking it, and a failure with no such argument stands as it is.
[[noreturn]] void refuse_surrogate(const FunctionImpl& fn, std::size_t param, PyObject* text) {
    const std::string name = fn.params[param].text;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);  // repr runs with no error set
    // cut by characters, not bytes: a cut inside a character's UTF-8 bytes
    // would make the message itself undecodable (the repr escapes the surrogate)
    py::str full = py::repr(py::handle(text));
    std::string shown = py::len(full) > 60 ? py::str(full[py::slice(0, 57, 1)]).cast<std::string>() + "..."
                                           : full.cast<std::string>();
    PyErr_Restore(type, value, trace);
    const std::string message = fn.qualname_text + ": " + name + " holds a lone surrogate (" + shown +
                                "), text that does not encode as UTF-8; pass text that encodes as UTF-8 (for " +
                                "example " + name + ".encode('utf-8', 'replace').decode('utf-8')).";
    py::raise_from(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// The parameter whose argument holds a lone surrogate, and the text; -1 when none does.
int surrogate_argument(const FunctionImpl& fn, PyObject* const* slots, std::size_t n, PyObject*& text) {
    for (std::size_t i = 0; i < n && i < fn.params.size(); ++i) {
        if (!slots[i]) continue;
        if ((text = surrogate_text(slots[i]))) return static_cast<int>(i);
    }
    return -1;
}

PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionImpl& fn = impl_of(callable);
    const std::size_t n = fn.params.size();
    PyObject* small[12] = {};
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (n > 12) {
        large.assign(n, nullptr);
        slots = large.data();
    }
    try {
        py::object varargs, varkw;
        bind_arguments(fn, args, PyVectorcall_NARGS(nargsf), kwnames, slots, varargs, varkw);
        Args a(slots, n, &fn);
        try {
            py::object result = fn.body(a);
            return result.release().ptr();
        } catch (py::error_already_set& e) {
            PyObject* text = nullptr;
            const int at = e.matches(PyExc_UnicodeEncodeError) ? surrogate_argument(fn, slots, n, text) : -1;
            if (at < 0) throw;
            e.restore();
            refuse_surrogate(fn, static_cast<std::size_t>(at), text);
        } catch (py::cast_error& e) {
            PyObject* text = nullptr;
            const int at = surrogate_argument(fn, slots, n, text);
            if (at < 0) throw;
            PyErr_SetString(PyExc_RuntimeError, e.what());
            refuse_surrogate(fn, static_cast<std::size_t>(at), text);
        }
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (abi::__forced_unwind&) {
        // A thread ended by the interpreter at exit unwinds through here.
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

void dealloc(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->impl;
    f->impl = nullptr;
    Py_TYPE(self)->tp_free(self);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    Py_VISIT(f->dict);
    if (f->impl) {
        Py_VISIT(f->impl->owner.ptr());
        Py_VISIT(f->impl->signature.ptr());
        Py_VISIT(f->impl->doc_source.ptr());
        for (auto& p : f->impl->params) Py_VISIT(p.default_value.ptr());
    }
    return 0;
}

int clear(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunctionObject*>(self);
    Py_CLEAR(f->dict);
    if (f->impl) {
        f->impl->owner = py::object();
        f->impl->signature = py::object();
        f->impl->doc_source = py::object();
    }
    return 0;
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", impl_of(self).qualname.ptr(), self);
}

template <py::object FunctionImpl::*member>
PyObject* get_member(PyObject* self, void*) {
    PyObject* v = (impl_of(self).*member).ptr();
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

template <py::object FunctionImpl::*member>
int set_member(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "this attribute cannot be deleted");
        return -1;
    }
    impl_of(self).*member = py::reinterpret_borrow<py::object>(value);
    return 0;
}

// A documentation source is asked once, on the first read of __doc__, so
// documentation borrowed from a module imports that module only when read.
// Its error propagates from that read; setting __doc__ drops the source.
PyObject* get_doc(PyObject* self, void*) {
    FunctionImpl& impl = impl_of(self);
    if (impl.doc_source) {
        py::object source = std::move(impl.doc_source);
        impl.doc_source = py::object();
        try {
            impl.doc = source(py::handle(self));
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    return get_member<&FunctionImpl::doc>(self, nullptr);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    impl_of(self).doc_source = py::object();
    return set_member<&FunctionImpl::doc>(self, value, nullptr);
}

PyObject* get_signature(PyObject* self, void*) {
    try {
        return impl_of(self).get_signature().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* get_annotations(PyObject* self, void*) {
    try {
        return impl_of(self).get_annotations().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// Pickled by reference, like a built-in function: module and qualified name.
PyObject* reduce(PyObject* self, PyObject*) {
    Py_INCREF(impl_of(self).qualname.ptr());
    return impl_of(self).qualname.ptr();
}

PyGetSetDef getset[] = {
    {"__name__", get_member<&FunctionImpl::name>, set_member<&FunctionImpl::name>, nullptr, nullptr},
    {"__qualname__", get_member<&FunctionImpl::qualname>, set_member<&FunctionImpl::qualname>, nullptr, nullptr},
    {"__module__", get_member<&FunctionImpl::module>, set_member<&FunctionImpl::module>, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "native_function",
        .tp_basicsize = sizeof(NativeFunctionObject),
        .tp_dealloc = dealloc,
        .tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall),
        .tp_repr = repr,
        .tp_call = PyVectorcall_Call,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        .tp_doc = "A function of this toolkit whose body is native code.",
        .tp_traverse = traverse,
        .tp_clear = clear,
        .tp_weaklistoffset = offsetof(NativeFunctionObject, weakrefs),
        .tp_methods = methods,
        .tp_getset = getset,
        .tp_descr_get = descr_get,
        .tp_dictoffset = offsetof(NativeFunctionObject, dict),
    };
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
        ready = true;
    }
    return &type;
}

}  // namespace

py::object FunctionImpl::get_signature() {
    if (signature) return signature;
    py::module_ inspect = py::reinterpret_borrow<py::module_>(import("inspect"));
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    static const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                       "VAR_KEYWORD"};
    py::list parameters;
    for (const auto& p : params) {
        py::dict kw;
        kw["default"] = p.default_value ? p.default_value : empty;
        kw["annotation"] = p.annotation ? py::object(p.annotation) : empty;
        parameters.append(Parameter(p.name, Parameter.attr(kind_names[static_cast<int>(p.kind)]), **kw));
    }
    py::object ret = return_annotation ? py::object(return_annotation) : empty;
    signature = inspect.attr("Signature")(parameters, py::arg("return_annotation") = ret);
    return signature;
}

py::object FunctionImpl::get_annotations() {
    py::dict out;
    for (const auto& p : params)
        if (p.annotation) out[p.name] = p.annotation;
    if (return_annotation) out["return"] = return_annotation;
    return out;
}

py::object make_function(FunctionSpec spec, Body body) {
    auto impl = std::make_unique<FunctionImpl>();
    sig::Spec parsed;
    try {
        parsed = sig::parse(spec.params);
    } catch (const sig::ParseError& e) {
        throw std::invalid_argument(spec.module + "." + spec.qualname + ": " + e.what());
    }
    if (static_cast<std::size_t>(parsed.placeholders) != spec.supplied.size()) {
        throw std::invalid_argument(spec.module + "." + spec.qualname + ": the parameter list has " +
                                    std::to_string(parsed.placeholders) + " '?' defaults but " +
                                    std::to_string(spec.supplied.size()) + " objects were supplied");
    }
    impl->name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(spec.name.c_str()));
    impl->qualname = py::str(spec.qualname);
    impl->qualname_text = spec.qualname;
    impl->module = py::str(spec.module);
    impl->doc = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    for (std::size_t i = 0; i < parsed.params.size(); ++i) {
        const auto& p = parsed.params[i];
        FunctionImpl::Param out;
        out.name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str()));
        out.text = p.name;
        out.kind = p.kind;
        if (p.default_value) out.default_value = to_python(*p.default_value, spec.supplied);
        if (p.annotation) out.annotation = py::str(*p.annotation);
        if (p.kind == sig::ParamKind::PositionalOnly || p.kind == sig::ParamKind::PositionalOrKeyword)
            impl->n_positional = i + 1;
        if (p.kind == sig::ParamKind::VarPositional) impl->varargs_index = static_cast<int>(i);
        if (p.kind == sig::ParamKind::VarKeyword) impl->varkw_index = static_cast<int>(i);
        impl->params.push_back(std::move(out));
    }
    if (parsed.return_annotation) impl->return_annotation = py::str(*parsed.return_annotation);
    impl->body = std::move(body);

    PyTypeObject* type = function_type();
    auto* self = PyObject_GC_New(NativeFunctionObject, type);
    if (!self) throw py::error_already_set();
    self->vectorcall = call;
    self->impl = impl.release();
    self->dict = nullptr;
    self->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

bool is_native_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

void set_function_owner(py::handle function, py::handle owner) {
    if (!is_native_function(function)) throw std::invalid_argument("not a native function");
    impl_of(function.ptr()).owner = py::reinterpret_borrow<py::object>(owner);
}

void set_doc_source(py::handle function, py::object source) {
    if (!is_native_function(function)) throw std::invalid_argument("not a native function");
    impl_of(function.ptr()).doc_source = std::move(source);
}

py::object Args::operator[](std::size_t i) const {
    if (i >= n_) throw std::out_of_range(fn_->qualname_text + ": no parameter at position " + std::to_string(i));
    return py::reinterpret_borrow<py::object>(slots_[i]);
}

py::object Args::operator[](std::string_view name) const {
    // Module bodies read most parameters by name, several dozen per call in
    // the chart setters: the names' texts are kept in C++ so that a lookup
    // compares lengths and bytes only.
    for (std::size_t i = 0; i < fn_->params.size(); ++i)
        if (fn_->params[i].text == name) return py::reinterpret_borrow<py::object>(slots_[i]);
    throw std::out_of_range(fn_->qualname_text + " has no parameter '" + std::string(name) + "'");
}

py::handle Args::owner() const {
    if (!fn_->owner) throw std::logic_error(fn_->qualname_text + " is not a method of a built class");
    return fn_->owner;
}

py::object Args::super() const {
    PyObject* s =
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), owner().ptr(), self().ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

std::string Args::qualname() const { return fn_->qualname_text; }

std::string mangle(std::string_view class_name, std::string_view attr) {
    if (attr.size() < 3 || attr.substr(0, 2) != "__") return std::string(attr);
    if (attr.size() >= 4 && attr.substr(attr.size() - 2) == "__") return std::string(attr);
    std::size_t k = class_name.find_first_not_of('_');
    if (k == std::string_view::npos) return std::string(attr);
    return "_" + std::string(class_name.substr(k)) + std::string(attr);
}

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

}  // namespace qv
