// The rule for names that become part of a file path (data set names,
// registered names, extra-split names): not empty, no path separator, no
// "..": one check for the data set core, the facade and the model zoo.
#pragma once

#include "prelude.hpp"

namespace quorvel::data::names {

// Raises `non_text` (a TypeError, or a ValueError where a value of the wrong
// kind is the caller's mistake of content, as for split names) when `name` is
// not a text, and a ValueError when it could leave its folder; `what` names
// the argument in the message.
inline void check_file_name(py::handle name, const char* what, PyObject* non_text = PyExc_TypeError) {
    const std::string shown = py::repr(name).cast<std::string>();
    if (!py::isinstance<py::str>(name))
        qv::raise(non_text, std::string("The ") + what + " " + shown + " (" + qv::type_name(name) +
                                ") cannot be used: it must be a text (str). Pass a text such as 'my_data'" +
                                (py::isinstance<py::bytes>(name) ? " (bytes: name.decode())" : "") + ".");
    std::string s = name.cast<std::string>();
    if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find("..") != std::string::npos || s.find('\0') != std::string::npos)
        qv::raise(PyExc_ValueError, std::string("The ") + what + " " + shown +
                                        " cannot be used: it must not be empty and must not contain a path "
                                        "separator ('/' or '\\') or '..'. Choose a plain name such as 'my_data'.");
}

}  // namespace quorvel::data::names
