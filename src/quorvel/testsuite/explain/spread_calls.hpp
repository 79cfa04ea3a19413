// Independent calls of an explanation spread over threads: map_calls, the
// depth of spread calls the calling thread runs in, and the calls at a time
// an explainer grants the library steps it calls (the ALE engine). Included
// by explain_steps.hpp and the ALE engine's steps.
#pragma once

#include "prelude.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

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
// `workers` threads: the caller's own and those of a concurrent.futures
// thread pool made for the run (joblib's threading backend polls its
// results every 10 ms, a fixed cost the size of a small model's call). Each
// thread takes the next call not yet taken until none is left, holding the
// GIL but where the model's prediction lets it go, and counted in
// spread_depth while it runs calls. The caller waits for every call; once a
// call has failed no other starts, and the exception of the first failing
// call in order reaches the caller as raised, except that an interruption
// (KeyboardInterrupt, SystemExit: no Exception) raised in any call comes
// first, as it would on the caller's thread alone. Each call must give the same
// result whichever thread runs it and whatever runs beside it: no shared
// state but read-only inputs.
inline py::list map_calls(long workers, std::size_t count, const std::function<py::object(std::size_t)>& call) {
    py::list out;
    if (workers <= 1 || count <= 1) {
        for (std::size_t k = 0; k < count; ++k) out.append(call(k));
        return out;
    }
    // handed out and written with the GIL held
    std::vector<py::object> results(count);
    std::vector<std::exception_ptr> errors(count);
    std::exception_ptr interruption;  // the first one, whichever call raised it
    std::size_t next = 0;
    bool failed = false;
    auto take = [&]() {
        struct Within {
            Within() { ++spread_depth(); }
            ~Within() { --spread_depth(); }
        } within;
        while (!failed && next < count) {
            const std::size_t k = next++;
            try {
                results[k] = call(k);
            } catch (py::error_already_set& e) {
                if (!interruption && !e.matches(PyExc_Exception)) interruption = std::current_exception();
                errors[k] = std::current_exception();
                failed = true;
            } catch (...) {
                errors[k] = std::current_exception();
                failed = true;
            }
        }
    };
    py::cpp_function loop([&take]() { take(); });
    const long threads = std::min<long>(workers, static_cast<long>(count));
    py::object pool = qv::import_from("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = threads - 1);
    py::list futures;
    try {
        for (long t = 1; t < threads; ++t) futures.append(pool.attr("submit")(loop));
        take();
        pool.attr("shutdown")("wait"_a = true);
    } catch (...) {  // the started loops hold `take`: stop them after their call, wait for them
        failed = true;
        pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        throw;
    }
    for (py::handle future : futures) future.attr("result")();
    if (interruption) std::rethrow_exception(interruption);
    for (std::size_t k = 0; k < count; ++k)
        if (errors[k]) std::rethrow_exception(errors[k]);
    for (py::object& result : results) out.append(result);
    return out;
}

}  // namespace quorvel::testsuite::explain::spread_calls
