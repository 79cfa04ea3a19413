// The embedding runtime as module files see it.
//
// A module file registers its dotted name and body with QV_MODULE or
// QV_PACKAGE; the body receives the module object and fills it:
//
//     namespace quorvel::utils::constants {
//     QV_MODULE("quorvel.utils.constants") {
//         m.set("REGRESSION", py::str("Regression"));
//         m.def("task_of", "y, *, strict: bool = False", [](qv::Args& a) { ... });
//     }
//     }
//
// Functions and methods are native descriptors that bind like Python
// functions and carry an `inspect` signature parsed from the parameter list
// (see param_list.hpp). Classes are genuine Python classes made by
// `types.new_class`; see ClassBuilder.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

namespace py = pybind11;

struct FunctionImpl;
class Module;

// The bound arguments of one call, in parameter-list order.
class Args {
public:
    Args(PyObject* const* slots, std::size_t n, const FunctionImpl* fn) : slots_(slots), n_(n), fn_(fn) {}

    std::size_t size() const { return n_; }
    py::object operator[](std::size_t i) const;
    py::object operator[](std::string_view name) const;
    // The first parameter (self, or cls of a classmethod).
    py::object self() const { return (*this)[std::size_t{0}]; }
    // True when the parameter holds None.
    bool is_none(std::string_view name) const { return (*this)[name].is_none(); }
    template <class T>
    T get(std::string_view name) const {
        return (*this)[name].template cast<T>();
    }
    // The class whose body defined this function.
    py::handle owner() const;
    // super(owner, self)
    py::object super() const;
    // The function's qualified name, for messages.
    std::string qualname() const;

private:
    PyObject* const* slots_;
    std::size_t n_;
    const FunctionImpl* fn_;
};

using Body = std::function<py::object(Args&)>;

// Adapts a callable taking Args& and returning void, a py::object or any
// value pybind11 can cast, into a Body.
template <class F>
Body to_body(F&& f) {
    using R = std::invoke_result_t<F&, Args&>;
    if constexpr (std::is_void_v<R>) {
        return [f = std::forward<F>(f)](Args& a) mutable -> py::object {
            f(a);
            return py::none();
        };
    } else if constexpr (std::is_convertible_v<R, py::object>) {
        return [f = std::forward<F>(f)](Args& a) mutable -> py::object { return py::object(f(a)); };
    } else {
        return [f = std::forward<F>(f)](Args& a) mutable -> py::object { return py::cast(f(a)); };
    }
}

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::string params;                // parameter list, see param_list.hpp
    const char* doc = nullptr;         // nullptr: no docstring
    std::vector<py::object> supplied{};  // objects for the `?` defaults, in order
};

// A native function object: callable, a descriptor that binds like a
// Python function, with __signature__, __doc__, __name__, __qualname__,
// __module__ and __annotations__. Throws std::invalid_argument on a bad
// parameter list (a programming error caught at import).
py::object make_function(FunctionSpec spec, Body body);

// The class a native function belongs to, set by the class builder.
void set_function_owner(py::handle function, py::handle owner);
// `source(function)` gives the function's __doc__ when it is first read
// (an error it raises comes out of that read); setting __doc__ first drops it.
void set_doc_source(py::handle function, py::object source);
bool is_native_function(py::handle obj);

// One step of a native generator: returns the next value, or nullopt when
// the generator is exhausted. `sent` is the value passed to send() (None
// for next()).
using GeneratorStep = std::function<std::optional<py::object>(py::handle sent)>;
// A generator object (iter, next, send, throw, close) driven by `step`.
py::object make_generator(std::string qualname, GeneratorStep step);

// Python's private-name mangling: mangle("LocalDataSet", "__data") is
// "_LocalDataSet__data"; names that end in "__" or lack the leading "__"
// are returned unchanged.
std::string mangle(std::string_view class_name, std::string_view attr);

// Raises `type` (a Python exception class) with `message`.
[[noreturn]] void raise(py::handle type, const std::string& message);

// The module of that name, imported once per interpreter. The cache lives
// in the runtime's state (below), so the modules are released with the
// interpreter; the handle is borrowed from it. GIL held.
py::handle import(const char* dotted);
// `from dotted import name` at the call: the module as `import dotted`
// gives it (read from sys.modules when it and its top-level package are
// loaded; one not loaded is imported, and a package that is not installed,
// or set to None there, fails as that import does), then its attribute, or
// else the submodule dotted.name; a name that is neither raises Python's
// own ImportError of the statement ("cannot import name 'name' from
// 'dotted' (<file>)"). Nothing is cached: a module replaced in sys.modules
// is read at the next call.
py::object import_from(const char* dotted, const char* name);

// What the runtime keeps between calls (the import cache, the installed
// finder, the generator type): a dict of this library's in the
// interpreter's own state dict, made on first use and freed when the
// interpreter is finalised. Everything Python that outlives a call is kept
// here or in a module's namespace, never in a C++ static, whose destructor
// would run after the interpreter is gone. GIL held.
py::dict runtime_state();

// "This module's object" for a module file whose functions read the
// module's names at call time, as Python code reads its globals, so that
// callers and tests can monkeypatch them. A file declares it once beside
// its body and calls it where it needs the module:
//
//     constexpr qv::ThisModule self_module{"quorvel._deps"};
//     py::object name(const char* n) { return self_module().attr(n); }
//     QV_MODULE(self_module.name) { ... }
//
// Calling it returns the module from sys.modules (it is there from the
// start of its body on), importing it if it is missing; nothing is held in
// C++, so a ThisModule may be a namespace-scope constant. GIL held.
struct ThisModule {
    const char* name;
    py::module_ operator()() const;
};

// Builds a genuine Python class with `types.new_class`, so bases,
// metaclasses, __prepare__ and __init_subclass__ behave as for a class
// statement. Entries keep their definition order in the class namespace.
class ClassBuilder {
public:
    ClassBuilder(std::string module, std::string name, py::tuple bases, const char* doc = nullptr);

    // Methods take their first parameter (self) explicitly in `params`.
    template <class F>
    ClassBuilder& method(const char* name, const char* params, F&& body, const char* doc = nullptr,
                         std::vector<py::object> supplied = {}) {
        return add(name, function(name, params, to_body(std::forward<F>(body)), doc, std::move(supplied)));
    }
    template <class F>
    ClassBuilder& classmethod(const char* name, const char* params, F&& body, const char* doc = nullptr,
                              std::vector<py::object> supplied = {}) {
        return add(name, wrap("classmethod",
                              function(name, params, to_body(std::forward<F>(body)), doc, std::move(supplied))));
    }
    template <class F>
    ClassBuilder& staticmethod(const char* name, const char* params, F&& body, const char* doc = nullptr,
                               std::vector<py::object> supplied = {}) {
        return add(name, wrap("staticmethod",
                              function(name, params, to_body(std::forward<F>(body)), doc, std::move(supplied))));
    }
    // A generator method: `make` receives the call's arguments and returns
    // the step function of the new generator.
    template <class F>
    ClassBuilder& generator(const char* name, const char* params, F&& make, const char* doc = nullptr,
                            std::vector<py::object> supplied = {}) {
        std::string qual = qualname_ + "." + name;
        Body body = [qual, make = std::forward<F>(make)](Args& a) mutable -> py::object {
            return make_generator(qual, GeneratorStep(make(a)));
        };
        return add(name, function(name, params, std::move(body), doc, std::move(supplied)));
    }
    template <class G>
    ClassBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
        return add_property(name, function(name, "self", to_body(std::forward<G>(getter)), nullptr, {}), py::none(),
                            doc);
    }
    // `setter` receives (self, value) as Args.
    template <class G, class S>
    ClassBuilder& property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
        return add_property(name, function(name, "self", to_body(std::forward<G>(getter)), nullptr, {}),
                            function(name, "self, value", to_body(std::forward<S>(setter)), nullptr, {}), doc);
    }
    // A class attribute, in definition order with the methods.
    ClassBuilder& attr(const char* name, py::object value) { return add(name, std::move(value)); }
    // A class keyword such as metaclass=...
    ClassBuilder& keyword(const char* key, py::object value);

    // The mangled form of a private attribute of this class.
    std::string priv(std::string_view attr) const { return mangle(name_, attr); }
    const std::string& name() const { return name_; }

    // Creates the class. The builder is spent afterwards.
    py::object build();
    // Creates the class and binds it in `m` under its name.
    py::object build(Module& m);

private:
    std::string module_, name_, qualname_;
    py::tuple bases_;
    py::dict keywords_;
    const char* doc_;
    std::vector<std::pair<std::string, py::object>> entries_;
    std::vector<py::object> functions_;

    py::object function(const char* name, const char* params, Body body, const char* doc,
                        std::vector<py::object> supplied);
    static py::object wrap(const char* builtin, py::object f);
    ClassBuilder& add(const char* name, py::object value);
    ClassBuilder& add_property(const char* name, py::object getter, py::object setter, const char* doc);
};

// The module object a body fills.
class Module {
public:
    explicit Module(py::module_ m);

    const std::string& name() const { return name_; }
    py::module_& obj() { return m_; }

    void set(const char* name, py::object value) { m_.attr(name) = std::move(value); }
    void doc(const char* text) { m_.attr("__doc__") = py::str(text); }

    template <class F>
    py::object def(const char* name, const char* params, F&& body, const char* doc = nullptr,
                   std::vector<py::object> supplied = {}) {
        py::object f =
            make_function({name, name, name_, params, doc, std::move(supplied)}, to_body(std::forward<F>(body)));
        m_.attr(name) = f;
        return f;
    }

    ClassBuilder cls(const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr) {
        return ClassBuilder(name_, name, std::move(bases), doc);
    }

    // `from dotted import name [as alias]`, bound in this module.
    py::object bind_from(const char* dotted, const char* name, const char* alias = nullptr);

    // Sets __all__ to the names of `order` that the module binds, in that order.
    void set_all(std::initializer_list<const char*> order);

private:
    py::module_ m_;
    std::string name_;
};

using ModuleBody = void (*)(Module&);

// Registers a module body under its dotted name at static-initialisation time.
struct ModuleRegistration {
    ModuleRegistration(const char* dotted, bool is_package, ModuleBody body);
};

}  // namespace qv

#define QV_CAT_I(a, b) a##b
#define QV_CAT(a, b) QV_CAT_I(a, b)
#define QV_REGISTER_I(dotted, pkg, id)                                                                  \
    static void id(::qv::Module& m);                                                                    \
    [[maybe_unused]] static const ::qv::ModuleRegistration QV_CAT(id, _registration){dotted, pkg, &id}; \
    static void id([[maybe_unused]] ::qv::Module& m)

// The body of a plain module: QV_MODULE("quorvel.utils.constants") { ... }
#define QV_MODULE(dotted) QV_REGISTER_I(dotted, false, QV_CAT(qv_module_body_, __COUNTER__))
// The body of a package (an __init__.cpp): QV_PACKAGE("quorvel.utils") { ... }
#define QV_PACKAGE(dotted) QV_REGISTER_I(dotted, true, QV_CAT(qv_module_body_, __COUNTER__))
