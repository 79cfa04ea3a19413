// The key of the running chart server, which pages send with every call
// back as the header X-Vistrel-Key, and the one test of a sent key.
#pragma once

#include "prelude.hpp"

namespace vistrel::render::local_server::server_key {

constexpr const char* kRefusal = "this call needs the key of the running chart server in the header X-Vistrel-Key";

// Compares in time that depends on the length only, not on where the texts differ.
inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// True when `sent` is the key of the running server (`server_class` is
// LocalServer, its `server_key` read now); never true before the server has
// made its key.
inline bool is_server_key(py::handle server_class, std::string_view sent) {
    py::object key = server_class.attr("server_key");
    return py::isinstance<py::str>(key) && same_key(sent, key.cast<std::string>());
}

}  // namespace vistrel::render::local_server::server_key
