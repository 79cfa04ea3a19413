// The name tables of the fused-kernel packages: each row binds names from
// one module once the module it waits for is compiled into this library
// (the rule for tables of modules built later, docs/data.md), so later work only adds
// modules and the package bodies never import what is not there.
#pragma once

#include "prelude.hpp"

#include "runtime/module_table.hpp"
#include "runtime/imports.hpp"

#include <vector>

namespace quorvel::models::fusekernel {

struct LiveRow {
    const char* gate;                // relative module whose presence makes the row live
    const char* source;              // relative module the names are imported from
    std::vector<const char*> names;  // bound on the package, in this order
};

// Defines the package's `_module_in_build(name)` hook and binds every live
// row's names, in row order. A hook already in the module is kept, so a test
// that replaces it and reloads the package sees its rows go live.
inline void bind_live_rows(qv::Module& m, const std::vector<LiveRow>& rows) {
    if (!py::hasattr(m.obj(), "_module_in_build"))
        m.def(
            "_module_in_build", "name",
            [package = m.name()](qv::Args& a) { return qv::in_build(qv::import_current(package.c_str()), a["name"]); },
            "Whether the module `name` (dotted) is compiled into this library.");
    const std::string prefix = m.name() + ".";
    for (const LiveRow& row : rows) {
        if (!qv::truthy(m.obj().attr("_module_in_build")(py::str(prefix + row.gate)))) continue;
        const std::string source = prefix + row.source;
        for (const char* name : row.names) m.bind_from(source.c_str(), name);
    }
}

}  // namespace quorvel::models::fusekernel
