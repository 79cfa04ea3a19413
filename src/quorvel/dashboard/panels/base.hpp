// What the panels share of quorvel.dashboard.panels.base from C++.
//
// A runner returns its stored object on a memo hit, so a panel that changes
// a result it got from a runner (a title, a chart option, a table cell)
// works on its own deep copy, made here, and never on the cached object.
// Only an edit that is repeatable by design changes a cached result in
// place. GIL held.
#pragma once

#include "prelude.hpp"

namespace quorvel::dashboard::panels::base {

// A deep copy of `result` (copy.deepcopy), the one way panels copy results.
inline py::object copy_result(py::handle result) { return qv::import("copy").attr("deepcopy")(result); }

}  // namespace quorvel::dashboard::panels::base
