// The module table, the meta-path finder that serves it, and the execution
// slot of the two entry packages.
#include "runtime/entry.hpp"
#include "runtime/runtime.hpp"

#include <pybind11/detail/exception_translation.h>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace qv {

namespace {

struct Entry {
    bool is_package;
    ModuleBody body;
};

std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
}

// The folder holding this library: the root of the installed data tree,
// where `quorvel/...` and `vistrel/...` lie beside the libraries.
std::string data_root() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&data_root), &info) || !info.dli_fname)
        throw std::runtime_error("cannot locate the loaded library");
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string library_path() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&library_path), &info);
    return info.dli_fname ? info.dli_fname : "";
}

std::string relative_path(const std::string& dotted) {
    std::string out = dotted;
    for (char& c : out)
        if (c == '.') c = '/';
    return out;
}

// __file__ of a module: <root>/pkg/sub/name, or <root>/pkg/sub/__init__ for
// a package, so paths relative to it land in the data tree.
std::string file_of(const std::string& root, const std::string& dotted, bool is_package) {
    return root + "/" + relative_path(dotted) + (is_package ? "/__init__" : "");
}

const Entry& entry_of(const std::string& dotted) {
    auto it = table().find(dotted);
    if (it == table().end()) throw std::logic_error("no embedded module named " + dotted);
    return it->second;
}

void check_table() {
    for (const auto& [name, entry] : table()) {
        auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string parent = name.substr(0, dot);
        auto it = table().find(parent);
        if (it == table().end() || !it->second.is_package)
            throw std::logic_error("embedded module " + name + " has no embedded package " + parent);
    }
}

void run_body(const std::string& dotted, py::handle module) {
    Module m(py::reinterpret_borrow<py::module_>(module));
    entry_of(dotted).body(m);
}

py::object build_finder(const std::string& root) {
    py::tuple top_levels;
    {
        py::list tops;
        for (const auto& [name, entry] : table())
            if (name.find('.') == std::string::npos) tops.append(py::str(name));
        top_levels = py::tuple(tops);
    }
    ClassBuilder cls("qv_runtime", "EmbeddedModuleFinder", py::tuple(),
                     "Finds and loads the modules compiled into this library, by full name.");
    cls.attr("library", py::str(library_path()));
    cls.attr("root", py::str(root));
    cls.attr("top_levels", top_levels);
    cls.method(
        "find_spec", "self, fullname, path=None, target=None",
        [root](Args& a) -> py::object {
            std::string name = a["fullname"].cast<std::string>();
            auto it = table().find(name);
            if (it == table().end()) return py::none();
            py::object machinery = py::reinterpret_borrow<py::object>(import("importlib.machinery"));
            std::string file = file_of(root, name, it->second.is_package);
            py::object spec = machinery.attr("ModuleSpec")(name, a.self(), py::arg("origin") = file,
                                                           py::arg("is_package") = it->second.is_package);
            spec.attr("has_location") = true;
            if (it->second.is_package) {
                py::list locations;
                locations.append(py::str(root + "/" + relative_path(name)));
                spec.attr("submodule_search_locations") = locations;
            }
            return spec;
        },
        "Return a module spec for an embedded module, or None.");
    cls.method(
        "create_module", "self, spec", [](Args&) { return py::none(); }, "Use the default module creation.");
    cls.method(
        "exec_module", "self, module",
        [](Args& a) { run_body(a["module"].attr("__spec__").attr("name").cast<std::string>(), a["module"]); },
        "Run the embedded module's body in the module's namespace.");
    cls.method(
        "module_names", "self",
        [](Args&) {
            py::list names;
            for (const auto& [name, entry] : table()) names.append(py::str(name));
            return names;
        },
        "The full names of all embedded modules, sorted.");
    return cls.build()();
}

// Installs this library's finder at the front of sys.meta_path, once per
// interpreter.
void install(const std::string& root) {
    py::dict state = runtime_state();
    if (state.contains("finder")) return;
    check_table();
    py::list meta_path = py::reinterpret_borrow<py::list>(py::module_::import("sys").attr("meta_path"));
    py::object ours = build_finder(root);
    py::tuple tops = ours.attr("top_levels");
    for (auto existing : meta_path) {
        if (!py::hasattr(existing, "top_levels") || !py::hasattr(existing, "library")) continue;
        for (auto top : tops) {
            if (existing.attr("top_levels").contains(top)) {
                PyErr_Format(PyExc_ImportError,
                             "%S is already served by %S in this process; a second copy cannot be loaded", top.ptr(),
                             existing.attr("library").ptr());
                throw py::error_already_set();
            }
        }
    }
    meta_path.insert(0, ours);
    state["finder"] = ours;
}

}  // namespace

ModuleRegistration::ModuleRegistration(const char* dotted, bool is_package, ModuleBody body) {
    table()[dotted] = Entry{is_package, body};
}

Module::Module(py::module_ m) : m_(std::move(m)) { name_ = m_.attr("__name__").cast<std::string>(); }

py::object Module::bind_from(const char* dotted, const char* name, const char* alias) {
    py::object value = import_from(dotted, name);
    m_.attr(alias ? alias : name) = value;
    return value;
}

void Module::set_all(std::initializer_list<const char*> order) {
    py::list names;
    for (const char* name : order)
        if (py::hasattr(m_, name)) names.append(py::str(name));
    m_.attr("__all__") = names;
}

namespace {

// dict[key], set to a new empty dict first when absent.
py::dict dict_entry(PyObject* dict, const char* key) {
    py::str name(key);
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
    if (found) return py::reinterpret_borrow<py::dict>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict fresh;
    if (PyDict_SetItem(dict, name.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

}  // namespace

py::dict runtime_state() {
    // One dict per library: the test library carries a runtime of its own.
    static const std::string key = "qv_runtime " + library_path();
    PyObject* interpreter = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interpreter) throw std::runtime_error("the interpreter offers no state dict for the runtime");
    return dict_entry(interpreter, key.c_str());
}

py::handle import(const char* dotted) {
    py::dict cache = dict_entry(runtime_state().ptr(), "imports");
    py::str name(dotted);
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), name.ptr());  // borrowed, kept by the cache
    if (hit) return hit;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object m = py::module_::import(dotted);  // may release the GIL: another thread may have cached it since
    PyObject* kept = PyDict_SetDefault(cache.ptr(), name.ptr(), m.ptr());
    if (!kept) throw py::error_already_set();
    return kept;
}

py::module_ ThisModule::operator()() const {
    PyObject* found = PyImport_GetModule(py::str(name).ptr());
    if (found && found != Py_None) return py::reinterpret_steal<py::module_>(found);
    Py_XDECREF(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Not imported (or set to None): importing runs its body, or raises the
    // ImportError Python would.
    return py::module_::import(name);
}

namespace {

// Python's ImportError of `from dotted import name` when the module has no
// such name and no such submodule: "cannot import name 'name' from 'dotted'
// (<its file>)", with the module's name and file as the error's `name` and
// `path`, and the submodule's ModuleNotFoundError as its cause.
[[noreturn]] void no_name(py::handle module, const char* dotted, const char* name, py::error_already_set& cause) {
    py::object file = py::getattr(module, "__file__", py::none());
    const std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
    const std::string message = "cannot import name " + py::repr(py::str(name)).cast<std::string>() + " from " +
                                py::repr(py::str(dotted)).cast<std::string>() + " (" + where + ")";
    py::object error = py::handle(PyExc_ImportError)(message, py::arg("name") = dotted, py::arg("path") = file);
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());  // steals the reference
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

// The module `dotted` as `import dotted` gives it (the top-level package
// imported first), read from sys.modules without the import machinery's
// call when the module and its top-level package are both there; a package
// set to None there (one that is not installed) fails as the import does.
py::object loaded_module(const char* dotted) {
    if (const char* dot = std::strchr(dotted, '.')) {
        PyObject* top = PyImport_GetModule(py::str(dotted, static_cast<std::size_t>(dot - dotted)).ptr());
        const bool present = top && top != Py_None;
        Py_XDECREF(top);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!present) return py::module_::import(dotted);
    }
    return ThisModule{dotted}();
}

}  // namespace

py::object import_from(const char* dotted, const char* name) {
    py::object m = loaded_module(dotted);
    PyObject* value = PyObject_GetAttrString(m.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    const std::string submodule = std::string(dotted) + "." + name;
    try {
        return py::module_::import(submodule.c_str());
    } catch (py::error_already_set& e) {
        // only the submodule's own absence is the missing name; an error
        // raised while a submodule that exists loads is its own
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (missing.is_none() || missing.cast<std::string>() != submodule) throw;
        no_name(m, dotted, name, e);
    }
}

int exec_entry(PyObject* module, const char* name) {
    try {
        std::string root = data_root();
        install(root);
        const Entry& entry = entry_of(name);
        py::handle m(module);
        py::list path;
        path.append(py::str(root + "/" + name));
        m.attr("__path__") = path;
        m.attr("__file__") = py::str(file_of(root, name, entry.is_package));
        run_body(name, m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

}  // namespace qv
