// The rule for names that become part of a file path (data set names,
// registered names, extra-split names): not empty, no path separator, no
// "..". The data set core applies the same rule with the same message to
// the names it writes files under.
#pragma once

#include "prelude.hpp"

namespace quorvel::data::names {

// Raises a TypeError when `name` is not a text, a ValueError when it could
// leave its folder; `what` names the argument in the message.
inline void check_file_name(py::handle name, const char* what) {
    if (!py::isinstance<py::str>(name))
        qv::raise(PyExc_TypeError, std::string("The ") + what + " must be a text (str); got " + qv::type_name(name) + ".");
    std::string s = name.cast<std::string>();
    if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find("..") != std::string::npos || s.find('\0') != std::string::npos)
        qv::raise(PyExc_ValueError, std::string("The ") + what + " " + py::repr(name).cast<std::string>() +
                                        " cannot be used: it must not be empty and must not contain a path "
                                        "separator ('/' or '\\') or '..'. Choose a plain name such as 'my_data'.");
}

}  // namespace quorvel::data::names
