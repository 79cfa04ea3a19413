// Objects written to and read from a file with dill: the file is opened
// through the interpreter's open and closed whether or not dill raises.
// dill is the global of the calling module `owner`, read at the call (so a
// test may monkeypatch it there). Reading runs what the file holds: callers
// document that only trusted files may be loaded.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::utils::dill_files {

// dill.dump(obj, open(path, "wb")); raises what open or dill raises.
inline void dump(const qv::ThisModule& owner, py::handle obj, py::handle path) {
    qv::with_open(path, "wb", py::dict(),
                  [&](py::handle fh) { return qv::module_attr(owner, "dill").attr("dump")(obj, fh); });
}

// dill.load(open(path, "rb")); raises what open or dill raises.
inline py::object load(const qv::ThisModule& owner, py::handle path) {
    return qv::with_open(path, "rb", py::dict(),
                         [&](py::handle fh) { return qv::module_attr(owner, "dill").attr("load")(fh); });
}

}  // namespace quorvel::utils::dill_files
