// The work lock of the process: one re-entrant lock (LocalServer.work_lock)
// that the work a chart page's call back starts holds while it runs, and
// that kernel-side handlers take when they touch the same data sets, models
// and test suites, so the two never interleave. Waiting for it lets other
// threads run (the GIL is released while it waits); it is never held while
// waiting on the chart server. The record store keeps its own lock
// (store_lock.hpp): a holder of the work lock may take the store lock, never
// the other way round.
#pragma once

#include "prelude.hpp"

namespace vistrel::render::local_server::work_lock {

// LocalServer.work_lock
inline py::object work_lock() {
    return qv::import_from("vistrel.render.local_server.base", "LocalServer").attr("work_lock");
}

}  // namespace vistrel::render::local_server::work_lock
