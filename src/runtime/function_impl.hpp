// Internal state of a native function; only the runtime includes this.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/param_list.hpp"

namespace qv {

struct FunctionImpl {
    struct Param {
        py::object name;  // interned str
        std::string text;  // the name's text, for lookups by name from C++ (Args::operator[])
        sig::ParamKind kind;
        py::object default_value;  // null: no default
        py::object annotation;     // null: none
    };

    py::object name, qualname, module, doc;
    std::string qualname_text;
    std::vector<Param> params;
    std::size_t n_positional = 0;  // positional parameters come first
    int varargs_index = -1;
    int varkw_index = -1;
    py::object return_annotation;
    py::object owner;       // defining class, when a method
    py::object signature;   // built on first request
    py::object doc_source;  // called with the function on the first read of __doc__, then dropped
    Body body;

    py::object get_signature();
    py::object get_annotations();
};

}  // namespace qv
