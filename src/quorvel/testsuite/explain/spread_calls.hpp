// Independent calls of an explanation spread over threads: map_calls, the
// depth of spread calls the calling thread runs in, and the calls at a time
// an explainer grants the library steps it calls (the ALE engine). Included
// by explain_steps.hpp and the ALE engine's steps.
#pragma once

#include "prelude.hpp"

#include <algorithm>
#include <functional>

namespace quorvel::testsuite::explain::spread_calls {

// The depth of spread map_calls calls the calling thread is running in: a
// call that shares the cores with its siblings takes one core, so whatever
// it calls runs its own calls in turn (call_workers gives 1). Counted per
// thread; no Python object.
inline int& spread_depth() {
    thread_local int depth = 0;
    return depth;
}

// The calls at a time the steps an explainer calls may run their own
// independent calls with on this thread: what the innermost WorkersGranted
// scope grants, else 1 (called by themselves, they run in turn). Counted
// per thread; no Python object.
inline long& granted_workers() {
    thread_local long workers = 1;
    return workers;
}

// Sets a per-thread count for as long as it lives and puts the previous
// value back at its end, so that scopes nest.
class ScopedCount {
   public:
    ScopedCount(long& slot, long value) : slot(slot), previous(slot) { slot = value; }
    ~ScopedCount() { slot = previous; }
    ScopedCount(const ScopedCount&) = delete;
    ScopedCount& operator=(const ScopedCount&) = delete;

   private:
    long& slot;
    long previous;
};

// Grants `workers` calls at a time to the steps called while it lives, and
// puts the previous grant back at its end.
struct WorkersGranted : ScopedCount {
    explicit WorkersGranted(long workers) : ScopedCount(granted_workers(), workers) {}
};

// call(0), ..., call(count - 1), the results in that order. With one worker
// (or one call) they run in turn on the caller's thread; otherwise on up to
// `workers` threads of a concurrent.futures thread pool made for the run
// (joblib's threading backend polls its results every 10 ms, a fixed cost
// the size of a small model's call), each call holding the GIL but where
// the model's prediction lets it go, and counted in spread_depth while it
// runs. The caller waits for every call; the exception of the first failing
// call in order reaches it as raised. Each call must give the same result
// whichever thread runs it and whatever runs beside it: no shared state but
// read-only inputs.
inline py::list map_calls(long workers, std::size_t count, const std::function<py::object(std::size_t)>& call) {
    py::list out;
    if (workers <= 1 || count <= 1) {
        for (std::size_t k = 0; k < count; ++k) out.append(call(k));
        return out;
    }
    py::cpp_function one([&call](std::size_t k) {
        struct Within {
            Within() { ++spread_depth(); }
            ~Within() { --spread_depth(); }
        } within;
        return call(k);
    });
    const long threads = std::min<long>(workers, static_cast<long>(count));
    py::object pool = qv::import_from("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = threads);
    try {
        py::list futures;
        for (std::size_t k = 0; k < count; ++k) futures.append(pool.attr("submit")(one, k));
        for (py::handle future : futures) out.append(future.attr("result")());
    } catch (...) {  // the running calls hold `call`: wait for them, start no other
        pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        throw;
    }
    pool.attr("shutdown")("wait"_a = true);
    return out;
}

}  // namespace quorvel::testsuite::explain::spread_calls
