// Ordered attributes: the one mechanism behind every chart option component
// and every chart series.
//
// An option record keeps its options as ordinary instance attributes. The
// instance `__dict__` is insertion-ordered, so the order in which the
// attributes were first set is the key order of the emitted dictionary: a
// value written again keeps its place, a new attribute is appended. Callers
// read and write the options as attributes (`axis.min_`, `title.left`), the
// setters write them by key (`write`), and `emit` walks them.
//
// A component class is a table (`ClassTable`): its parameter list, the
// order in which the constructor stores its entries (and under which keys),
// its emission form, its rename map and, where a class needs one, a hook for
// the entries that no single parameter fills. `define` turns the table into
// a Python class with an `__init__` that has the table's signature and a
// `get_params` that emits in the table's form.
//
// A series class is a table too: the series base's table stores its entries
// and emits them (`emit(self, Form::Expanding)`); a series kind's table
// hands its base parameters to the base's constructor first (`forward`) and
// then stores its own, so the kind's come after the base's and a value set
// again keeps its first place; it inherits the base's `get_params`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace vistrel::plot::src::entries {

namespace py = pybind11;

enum class Form {
    // Unset values skipped; a value that offers get_params replaced by the
    // dictionary it returns; anything else emitted as the same object.
    Expanding,
    // As Expanding, but a key found in the record's own "changed_name_key"
    // map is emitted under the mapped name, at the entry's place.
    Renaming,
    // Unset values skipped; nothing expanded, nothing renamed.
    Flat,
    // As Flat, except the named entries, which hold a style component (or a
    // plain dictionary, emitted as it is).
    NestedStyle,
};

// A named entry of the nested-style form and the class its value should be.
struct Named {
    std::string key;
    std::string expected;
};

// The emitted dictionary of `obj`: its attributes in first-set order, by
// `form`. A new dictionary on every call; `obj` is left unchanged. Errors of
// a nested record's get_params reach the caller unchanged.
py::dict emit(py::handle obj, Form form, const std::vector<Named>& named = {});

// Writes `value` under `key`: an existing entry keeps its place, a new one is
// appended after all others.
void write(py::handle obj, std::string_view key, py::handle value);

struct ClassTable {
    const char* name;
    const char* doc;
    // The constructor's parameter list, without self, in a `def`'s syntax.
    const char* params;
    // The parameters in the order in which the constructor stores them,
    // comma-separated. Empty: parameter order.
    const char* order = "";
    // Parameters stored under another key (`id_` under "id"); every other
    // parameter is stored under its own name.
    std::vector<std::pair<std::string, std::string>> stored_as = {};
    Form form = Form::Expanding;
    std::vector<Named> named = {};
    // The rename map stored last, as a fresh dictionary per record, under
    // "changed_name_key". nullopt: the class keeps no map.
    std::optional<std::vector<std::pair<std::string, std::string>>> rename = std::nullopt;
    // Stores the entries that the table does not (derived ones, a base
    // constructor's), after the table's and before the rename map.
    std::function<void(qv::Args&)> after = nullptr;
    // Converts a parameter's value before it is stored.
    std::function<py::object(const std::string& param, py::object value)> convert = nullptr;
    py::tuple bases = py::tuple();
    // Adds the class's own further methods.
    std::function<void(qv::ClassBuilder&)> extend = nullptr;
    // Parameters handed by keyword, under their own names, to the first
    // base's __init__, which runs before this class stores anything. "*":
    // every parameter that `order` does not store and `unstored` does not
    // name. Empty: no base constructor is called.
    const char* forward = "";
    // Parameters the constructor accepts and never stores.
    const char* unstored = "";
    // Whether the class defines its own get_params; false leaves it to the
    // base (or, without one, gives the class none).
    bool emits = true;
};

// Builds the class of `table`, binds it in `m` and returns it. Checks the
// table at import: `order`, `stored_as`, `forward` and `unstored` name
// parameters, each parameter is used once, forwarded ones are parameters of
// the base's constructor, and every parameter is stored, forwarded or
// declared unstored unless an `after` hook takes care of it.
py::object define(qv::Module& m, const ClassTable& table);

// One class a package re-exports, and the module that defines it.
struct Export {
    const char* name;
    const char* module;
};

// Binds each class of `exports` in the package `m` from its module, in
// order, and sets the package's __all__ to their names in that order.
void export_classes(qv::Module& m, std::initializer_list<Export> exports);

// Adds `function_name` to the package `m`: a function returning the names of
// the package's __all__ (as the package holds it when called), sorted, in a
// new list.
void define_sorted_exports(qv::Module& m, const char* function_name, const char* doc);

}  // namespace vistrel::plot::src::entries
