// The one way kernels run work on several threads: a range split into
// blocks, a bounded number of threads, worker exceptions carried back to
// the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace qv::native {

// The processors this process may run on: its affinity mask where the system
// has one (a process pinned with taskset or os.sched_setaffinity gets the
// pinned count, not the machine's), else every hardware thread; at least 1.
inline unsigned available_processors() {
#if defined(__linux__)
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// The number of threads a kernel runs on when its caller asks for
// `requested` (0: one per processor the process may run on).
inline unsigned thread_count(unsigned requested) {
    if (requested) return requested;
    return available_processors();
}

// Calls body(begin, end) for consecutive blocks that together cover
// [0, count) exactly once, on up to `threads` threads (0: one per hardware
// thread), the calling thread among them. Returns when every block is done.
//
// Blocks hold max(min_block, ceil(count / threads)) items (the last one
// fewer), so a block is never smaller than `min_block` unless it is the
// whole range's tail, and no more threads run than there are blocks: pick
// `min_block` so that one block outweighs the cost of a thread. count == 0
// calls nothing; one thread, or a single block, runs on the caller's thread
// without starting any other. Blocks run in no fixed order and concurrently:
// body must only write what its own [begin, end) owns.
//
// Exceptions: the first exception a block throws is rethrown in the caller
// after every thread has been joined; blocks not yet started are then
// skipped, and later exceptions are dropped. A thread that cannot be started
// (std::system_error) is not an error: its blocks run on the threads that
// did start. Never calls std::terminate on a worker's behalf, so a kernel
// may throw (std::bad_alloc, std::invalid_argument) from any block.
//
// Needs no Python: kernels call it with the GIL released, and body must not
// touch Python objects.
namespace detail {

// Runs `blocks` blocks, claimed one at a time from a shared counter, on up
// to `workers` threads, the caller among them; block(b) runs block b. The
// exception and thread rules are parallel_for's.
template <class Block>
void run_blocks(std::size_t blocks, std::size_t workers, Block&& block) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_lock;
    auto run = [&]() noexcept {
        try {
            for (std::size_t b = next++; b < blocks && !failed.load(std::memory_order_relaxed); b = next++) block(b);
        } catch (...) {
            std::lock_guard<std::mutex> hold(first_lock);
            if (!first) first = std::current_exception();
            failed = true;
        }
    };

    std::vector<std::thread> pool;
    try {
        pool.reserve(workers - 1);
        for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(run);
    } catch (const std::system_error&) {
        // Out of threads: the ones started (and the caller) take every block.
    } catch (const std::bad_alloc&) {
        // No room for the thread list: likewise.
    }
    run();
    for (auto& th : pool) th.join();
    if (first) std::rethrow_exception(first);
}

}  // namespace detail

template <class Body>
void parallel_for(std::size_t count, unsigned threads, std::size_t min_block, Body&& body) {
    if (count == 0) return;
    const std::size_t wanted = thread_count(threads);
    const std::size_t block = std::max({min_block, std::size_t{1}, (count + wanted - 1) / wanted});
    const std::size_t blocks = (count + block - 1) / block;
    const std::size_t workers = std::min(wanted, blocks);
    if (workers <= 1) {
        body(std::size_t{0}, count);
        return;
    }
    detail::run_blocks(blocks, workers, [&](std::size_t b) {
        const std::size_t begin = b * block;
        body(begin, std::min(count, begin + block));
    });
}

// Calls item(i) once for each i in [0, count), on up to `threads` threads
// (0: one per processor), the calling thread among them; each thread takes
// the next item as it finishes one, so a thread slowed by others on its
// processor takes fewer. For a few costly items of like size, where
// parallel_for's equal blocks would leave the fastest thread waiting.
// Items run in no fixed order and concurrently, and `item` must only write
// what item i owns; exceptions and threads are as in parallel_for. One
// thread, or one item, runs on the caller's thread.
template <class Item>
void parallel_items(std::size_t count, unsigned threads, Item&& item) {
    if (count == 0) return;
    const std::size_t workers = std::min<std::size_t>(thread_count(threads), count);
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) item(i);
        return;
    }
    detail::run_blocks(count, workers, item);
}

}  // namespace qv::native
