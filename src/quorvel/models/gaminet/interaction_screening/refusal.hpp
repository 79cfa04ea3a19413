// The logged refusal of the interaction-screening modules: the message goes
// to the module's logger at error level, then is raised with the same text.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::models::gaminet::interaction_screening {

// Writes `message` to the logger `_log` of the module `owner` (read at the
// call), then raises `type` (ValueError unless given) with the same text.
[[noreturn]] inline void refuse_logged(const qv::ThisModule& owner, const std::string& message,
                                       PyObject* type = PyExc_ValueError) {
    qv::module_attr(owner, "_log").attr("error")(message);
    qv::raise(type, message);
}

}  // namespace quorvel::models::gaminet::interaction_screening
