// Genuine Python classes with native method bodies.
#include "runtime/runtime.hpp"

namespace qv {

ClassBuilder::ClassBuilder(std::string module, std::string name, py::tuple bases, const char* doc)
    : module_(std::move(module)), name_(std::move(name)), qualname_(name_), bases_(std::move(bases)), doc_(doc) {}

py::object ClassBuilder::function(const char* name, const char* params, Body body, const char* doc,
                                  std::vector<py::object> supplied) {
    py::object f =
        make_function({name, qualname_ + "." + name, module_, params, doc, std::move(supplied)}, std::move(body));
    functions_.push_back(f);
    return f;
}

py::object ClassBuilder::wrap(const char* builtin, py::object f) {
    return py::reinterpret_borrow<py::object>(import("builtins")).attr(builtin)(f);
}

ClassBuilder& ClassBuilder::add(const char* name, py::object value) {
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = std::move(value);  // a redefinition keeps the first position, as in a class body
            return *this;
        }
    }
    entries_.emplace_back(name, std::move(value));
    return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, py::object getter, py::object setter, const char* doc) {
    py::object builtins = py::reinterpret_borrow<py::object>(import("builtins"));
    py::object d = doc ? py::object(py::str(doc)) : py::object(py::none());
    return add(name, builtins.attr("property")(getter, setter, py::none(), d));
}

ClassBuilder& ClassBuilder::keyword(const char* key, py::object value) {
    keywords_[key] = std::move(value);
    return *this;
}

py::object ClassBuilder::build() {
    py::dict first;
    first["__module__"] = py::str(module_);
    first["__qualname__"] = py::str(qualname_);
    if (doc_) first["__doc__"] = py::str(doc_);
    auto entries = std::move(entries_);
    py::cpp_function exec_body([first, entries](py::object ns) {
        for (auto item : first) ns[item.first] = item.second;
        for (const auto& [k, v] : entries) ns[py::str(k)] = v;
    });
    py::object types = py::reinterpret_borrow<py::object>(import("types"));
    py::object cls = types.attr("new_class")(py::str(name_), bases_, keywords_, exec_body);
    for (auto& f : functions_) set_function_owner(f, cls);
    functions_.clear();
    return cls;
}

py::object ClassBuilder::build(Module& m) {
    py::object cls = build();
    m.set(name_.c_str(), cls);
    return cls;
}

}  // namespace qv
