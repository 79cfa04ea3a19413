// The check of names users give that become part of a file path (registered
// names, data set names): not empty, no path separator, no "..".
#pragma once

#include "prelude.hpp"

namespace quorvel::utils::path_names {

// Raises TypeError for a name that is not a text and ValueError for one that
// could leave its folder; `what` names the argument in the message.
inline void check_path_name(py::handle name, const char* what) {
    if (!py::isinstance<py::str>(name))
        qv::raise(PyExc_TypeError, std::string("The ") + what + " must be a text (str); got " + qv::type_name(name) +
                                       ".");
    std::string s = name.cast<std::string>();
    if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find("..") != std::string::npos || s.find('\0') != std::string::npos)
        qv::raise(PyExc_ValueError, std::string("The ") + what + " " + py::repr(name).cast<std::string>() +
                                        " cannot be used: it must not be empty and must not contain a path "
                                        "separator ('/' or '\\') or '..'. Choose a plain name such as 'my_model'.");
}

}  // namespace quorvel::utils::path_names
