// parallel_for: coverage of the range, block sizes, thread counts, and
// worker exceptions carried back to the caller; parallel_items: each item
// once, taken one at a time.
#include "native/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::native::parallel_for;
using qv::native::parallel_items;

// What one run saw: how often each index was visited, the blocks handed
// out and the threads that ran them.
struct Trace {
    std::vector<int> visits;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    std::set<std::thread::id> threads;
};

Trace trace(std::size_t count, unsigned threads, std::size_t min_block) {
    Trace t;
    t.visits.assign(count, 0);
    std::mutex lock;
    parallel_for(count, threads, min_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++t.visits[i];  // each index belongs to one block
        std::lock_guard<std::mutex> hold(lock);
        t.blocks.emplace_back(begin, end);
        t.threads.insert(std::this_thread::get_id());
    });
    std::sort(t.blocks.begin(), t.blocks.end());
    return t;
}

struct Split {
    std::size_t count;
    unsigned threads;
    std::size_t min_block;
    std::size_t blocks;       // expected number of blocks
    std::size_t max_threads;  // no more threads than this may run
};

std::ostream& operator<<(std::ostream& os, const Split& s) {
    return os << "count " << s.count << ", threads " << s.threads << ", min_block " << s.min_block;
}

class ParallelSplit : public ::testing::TestWithParam<Split> {};

TEST_P(ParallelSplit, CoversTheRangeOnceInBlocksOfTheMinimumSize) {
    const Split s = GetParam();
    Trace t = trace(s.count, s.threads, s.min_block);
    EXPECT_EQ(std::count(t.visits.begin(), t.visits.end(), 1), std::ptrdiff_t(s.count));
    ASSERT_EQ(t.blocks.size(), s.blocks);
    std::size_t at = 0;
    for (std::size_t b = 0; b < t.blocks.size(); ++b) {
        EXPECT_EQ(t.blocks[b].first, at);  // consecutive, no gap, no overlap
        const std::size_t size = t.blocks[b].second - t.blocks[b].first;
        EXPECT_GT(size, 0u);
        if (b + 1 < t.blocks.size()) EXPECT_GE(size, s.min_block);
        at = t.blocks[b].second;
    }
    EXPECT_EQ(at, s.count);
    EXPECT_LE(t.threads.size(), s.max_threads);
    if (s.max_threads == 1 && s.count > 0) EXPECT_EQ(*t.threads.begin(), std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelSplit,
    ::testing::Values(Split{0, 4, 1, 0, 0},      // no work: the body is never called
                      Split{10, 1, 1, 1, 1},     // one thread: one block on the caller
                      Split{10, 4, 100, 1, 1},   // the minimum exceeds the range: one block on the caller
                      Split{10, 4, 0, 4, 4},     // minimum 0 counts as 1; ceil(10 / 4) = 3 per block
                      Split{100, 4, 10, 4, 4},   // blocks of 25
                      Split{100, 16, 30, 4, 4},  // more threads than blocks: 4 blocks of 30, 30, 30, 10
                      Split{7, 64, 1, 7, 7},     // more threads than items
                      Split{1, 8, 1, 1, 1}),     // a single item
    [](const auto& info) {
        const Split& s = info.param;
        return "Count" + std::to_string(s.count) + "Threads" + std::to_string(s.threads) + "MinBlock" +
               std::to_string(s.min_block);
    });

TEST(Parallel, ZeroThreadsMeansTheProcessorsThisProcessMayUse) {
    const std::size_t hw = qv::native::available_processors();
    EXPECT_GE(hw, 1u);
    EXPECT_LE(hw, std::max(1u, std::thread::hardware_concurrency()));
    Trace t = trace(1000, 0, 1);
    EXPECT_EQ(t.blocks.size(), std::min<std::size_t>(hw, 1000));
    EXPECT_EQ(std::count(t.visits.begin(), t.visits.end(), 1), 1000);
    EXPECT_EQ(qv::native::thread_count(0), hw);
    EXPECT_EQ(qv::native::thread_count(3), 3u);
}

#if defined(__linux__)
// A process pinned to one processor runs a kernel's default thread count on
// that one processor, not on one thread per processor of the machine.
TEST(Parallel, ZeroThreadsFollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned pinned = qv::native::thread_count(0);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(pinned, 1u);
}
#endif

// Two blocks that each wait for the other to start: they only both finish
// if they really run at the same time.
TEST(Parallel, BlocksRunConcurrently) {
    std::mutex lock;
    std::condition_variable cv;
    int started = 0;
    bool met = true;
    parallel_for(2, 2, 1, [&](std::size_t, std::size_t) {
        std::unique_lock<std::mutex> hold(lock);
        ++started;
        cv.notify_all();
        if (!cv.wait_for(hold, std::chrono::seconds(10), [&] { return started == 2; })) met = false;
    });
    EXPECT_TRUE(met);
}

enum class Thrower { Caller, Worker };

std::ostream& operator<<(std::ostream& os, Thrower t) { return os << (t == Thrower::Caller ? "caller" : "worker"); }

class ParallelThrow : public ::testing::TestWithParam<Thrower> {};

// An exception reaches the caller whether the caller's thread or a started
// thread threw it, after every thread has stopped (otherwise std::thread's
// destructor would end the process), and it is the thrown exception itself.
TEST_P(ParallelThrow, ReachesTheCaller) {
    const bool on_caller = GetParam() == Thrower::Caller;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> running{0};
    try {
        // 40 blocks of 2 ms each: every thread gets some of them.
        parallel_for(40, 4, 1, [&](std::size_t, std::size_t) {
            ++running;
            if ((std::this_thread::get_id() == caller) == on_caller) {
                --running;
                throw std::runtime_error(on_caller ? "from the caller" : "from a worker");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), on_caller ? "from the caller" : "from a worker");
    }
    EXPECT_EQ(running.load(), 0);  // nothing still runs once the exception is here
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelThrow, ::testing::Values(Thrower::Caller, Thrower::Worker),
                         [](const auto& info) { return info.param == Thrower::Caller ? "Caller" : "Worker"; });

TEST(Parallel, BadAllocInAWorkerReachesTheCaller) {
    EXPECT_THROW(parallel_for(8, 8, 1,
                              [](std::size_t begin, std::size_t) {
                                  if (begin == 5) throw std::bad_alloc();
                              }),
                 std::bad_alloc);
}

TEST(Parallel, OneOfSeveralExceptionsIsRethrownAndTheRestAreDropped) {
    std::atomic<int> calls{0};
    EXPECT_THROW(parallel_for(1000, 4, 1,
                              [&](std::size_t begin, std::size_t) {
                                  ++calls;
                                  throw std::invalid_argument("block " + std::to_string(begin));
                              }),
                 std::invalid_argument);
    // Each thread stops at its first throw: later blocks are skipped.
    EXPECT_LE(calls.load(), 4);
}

TEST(Parallel, OneThreadPassesTheExceptionStraightThrough) {
    EXPECT_THROW(parallel_for(5, 1, 1, [](std::size_t, std::size_t) { throw std::out_of_range("x"); }),
                 std::out_of_range);
}

TEST(ParallelItems, RunsEachItemOnceOnNoMoreThreadsThanItems) {
    struct Case {
        std::size_t count;
        unsigned threads;
        std::size_t max_threads;
    };
    for (const Case c : {Case{0, 4, 0}, Case{1, 8, 1}, Case{10, 1, 1}, Case{7, 64, 7}, Case{1000, 4, 4}}) {
        std::vector<std::atomic<int>> visits(c.count);
        std::set<std::thread::id> threads;
        std::mutex lock;
        parallel_items(c.count, c.threads, [&](std::size_t i) {
            ++visits[i];
            std::lock_guard<std::mutex> hold(lock);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(visits[i].load(), 1) << "count " << c.count << " item " << i;
        EXPECT_LE(threads.size(), c.max_threads) << "count " << c.count;
        if (c.max_threads == 1) EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
}

// The caller's first item waits until every other item is done: only a
// thread that takes the next item as it finishes one can do them all
// meanwhile (equal blocks would leave half of them to the waiting caller).
TEST(ParallelItems, AFreeThreadTakesTheItemsOfABusyOne) {
    const std::size_t count = 20;
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable cv;
    std::size_t done = 0;
    bool waited = false, met = true;
    parallel_items(count, 2, [&](std::size_t) {
        std::unique_lock<std::mutex> hold(lock);
        if (std::this_thread::get_id() == caller && !waited) {
            waited = true;
            if (!cv.wait_for(hold, std::chrono::seconds(10), [&] { return done == count - 1; })) met = false;
        }
        ++done;
        cv.notify_all();
    });
    EXPECT_TRUE(waited);
    EXPECT_TRUE(met);
    EXPECT_EQ(done, count);
}

TEST(ParallelItems, AnItemsExceptionReachesTheCaller) {
    EXPECT_THROW(parallel_items(50, 4,
                                [](std::size_t i) {
                                    if (i == 17) throw std::invalid_argument("item 17");
                                }),
                 std::invalid_argument);
}

}  // namespace
