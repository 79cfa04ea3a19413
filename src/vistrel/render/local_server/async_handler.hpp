// Route handlers of the local chart server are native functions that the
// web framework treats as coroutine functions: it calls them on the
// server's event loop and awaits what they return. Most return an already
// finished future, so they run from start to end without giving the loop
// away, as an `async def` that awaits nothing would; work that may wait on
// the file system, or that runs the caller's own code (an event's call
// back), returns the future of a worker thread instead.
#pragma once

#include "prelude.hpp"

namespace vistrel::render::local_server::async_handler {

// Marks the native function `f` as a coroutine function for asyncio and
// inspect; returns `f`. inspect.markcoroutinefunction (Python 3.12 on) is
// the public mark, which asyncio.iscoroutinefunction reads too. Python 3.11
// has no public mark for a function that is not an `async def`: there
// asyncio.iscoroutinefunction (which the web framework asks on 3.11 and
// 3.12) knows a coroutine function by asyncio.coroutines._is_coroutine, read
// here only.
inline py::object mark_async(py::object f) {
    py::handle inspect = qv::import("inspect");
    if (py::hasattr(inspect, "markcoroutinefunction")) {
        inspect.attr("markcoroutinefunction")(f);
        return f;
    }
    py::object marker = py::getattr(qv::import("asyncio.coroutines"), "_is_coroutine", py::none());
    if (marker.is_none())
        qv::raise(PyExc_RuntimeError,
                  "the chart server marks its handlers as coroutine functions with inspect.markcoroutinefunction "
                  "(Python 3.12 and later) or, on Python 3.11, with the _is_coroutine marker of asyncio's coroutines "
                  "module; this Python has neither. Run it on CPython 3.11 or later.");
    f.attr("_is_coroutine") = marker;
    return f;
}

// A future of the running event loop that already holds `value`.
inline py::object done(py::object value) {
    py::object loop = qv::import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    future.attr("set_result")(value);
    return future;
}

// A future of the running event loop that receives `work()`'s result (or
// its exception) from a thread of the loop's default executor: the loop
// keeps serving while `work` runs. Call on the loop.
inline py::object off_loop(py::object work) {
    py::object loop = qv::import("asyncio").attr("get_running_loop")();
    return loop.attr("run_in_executor")(py::none(), work);
}

// The exception that ends a request with `status` and the JSON answer
// {"detail": detail}.
inline py::object http_error(int status, const std::string& detail) {
    return qv::import("fastapi").attr("HTTPException")(py::arg("status_code") = status, py::arg("detail") = detail);
}

// Ends the request with `status` and the JSON answer {"detail": detail}.
[[noreturn]] inline void raise_http(int status, const std::string& detail) {
    qv::raise_exception(http_error(status, detail));
}
// The same, for a caught error that the answer stands for: it stays the cause.
[[noreturn]] inline void raise_http(int status, const std::string& detail, const py::error_already_set& cause) {
    qv::raise_exception(http_error(status, detail), cause);
}

}  // namespace vistrel::render::local_server::async_handler
