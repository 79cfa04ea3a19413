// The row gather against the plain item-by-item loop: column layouts (a
// frame's block of columns, columns side by side in one row-major table,
// each column its own step, negative and zero steps, one column), item
// sizes with and without their own copy, positions out of order, repeated,
// negative and read with a step, on one thread and in many small blocks on
// several; positions out of range refused on every thread count; and a
// whole table copied in blocks.
#include "native/gather.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using qv::native::gather_rows;
using qv::native::gather_rows_naive;
using qv::native::GatherColumn;
using qv::native::GatherRows;

// The bytes behind a layout's columns: random, so every item differs.
std::vector<char> random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<char> out(count);
    for (auto& b : out) b = static_cast<char>(gen());
    return out;
}

enum class Layout { Block, SideBySide, OwnSteps, OneColumn };

// `k` columns of `n` rows of `size`-byte items laid out in `bytes`.
std::vector<GatherColumn> columns_of(Layout layout, const std::vector<char>& bytes, std::size_t n, std::size_t k,
                                     std::size_t size) {
    std::vector<GatherColumn> out;
    const char* at = bytes.data();
    const auto item = static_cast<std::ptrdiff_t>(size);
    switch (layout) {
        case Layout::Block:  // column after column, as a frame stores a block of one dtype
            for (std::size_t c = 0; c < k; ++c) out.push_back({at + c * n * size, item});
            break;
        case Layout::SideBySide:  // row after row
            for (std::size_t c = 0; c < k; ++c) out.push_back({at + c * size, static_cast<std::ptrdiff_t>(k) * item});
            break;
        case Layout::OwnSteps:  // every other item, backwards, one repeated item, then as a block
            out.push_back({at, 2 * item});
            out.push_back({at + (2 * n + n - 1) * size, -item});
            out.push_back({at + 3 * n * size, 0});
            for (std::size_t c = 3; c < k; ++c) out.push_back({at + (3 + c) * n * size, item});
            break;
        case Layout::OneColumn:
            out.push_back({at + size, 3 * item});
            break;
    }
    return out;
}

std::string name(Layout layout) {
    switch (layout) {
        case Layout::Block: return "block";
        case Layout::SideBySide: return "side by side";
        case Layout::OwnSteps: return "own steps";
        case Layout::OneColumn: return "one column";
    }
    return "?";
}

// Positions of `m` rows of `n`: out of order, repeated, a third negative.
std::vector<std::int64_t> positions(std::size_t m, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::int64_t> out(m);
    for (auto& v : out) {
        v = static_cast<std::int64_t>(gen() % n);
        if (gen() % 3 == 0) v -= static_cast<std::int64_t>(n);
    }
    out.front() = 0;
    out.back() = -1;
    return out;
}

TEST(Gather, EqualsThePlainLoopForEveryLayoutItemSizeAndThreadCount) {
    const std::size_t n = 97, m = 301;
    const auto picked = positions(m, n, 3);
    // The positions also read every other int64, from an odd address.
    std::vector<char> strided(2 * m * sizeof(std::int64_t) + 1);
    for (std::size_t i = 0; i < m; ++i)
        std::memcpy(strided.data() + 1 + 2 * i * sizeof(std::int64_t), &picked[i], sizeof(std::int64_t));
    const GatherRows row_sets[] = {
        {reinterpret_cast<const char*>(picked.data()), sizeof(std::int64_t), m},
        {strided.data() + 1, 2 * sizeof(std::int64_t), m},
    };
    struct Threads {
        unsigned threads;
        std::size_t bytes_per_thread;
    };
    // One thread; blocks of a few rows on two and three; the default.
    const Threads thread_cases[] = {{1, 1}, {2, 40}, {3, 1}, {0, qv::native::kGatherBytesPerThread}};
    for (const std::size_t size : {1, 2, 4, 8, 16, 12, 32})
        for (const Layout layout : {Layout::Block, Layout::SideBySide, Layout::OwnSteps, Layout::OneColumn}) {
            const std::size_t k = layout == Layout::OneColumn ? 1 : 5;
            const auto bytes = random_bytes((k + 3) * 3 * n * size, static_cast<unsigned>(size));
            const auto columns = columns_of(layout, bytes, n, k, size);
            for (const GatherRows& rows : row_sets) {
                std::vector<char> plain(m * k * size);
                gather_rows_naive(columns.data(), k, size, rows, n, plain.data());
                for (const Threads& t : thread_cases) {
                    std::vector<char> out(m * k * size, 0);
                    EXPECT_TRUE(gather_rows(columns.data(), k, size, rows, n, out.data(), t.threads,
                                            t.bytes_per_thread));
                    EXPECT_EQ(out, plain) << name(layout) << ", " << size << "-byte items, step " << rows.step
                                          << ", " << t.threads << " threads";
                }
            }
        }
}

TEST(Gather, FullSizeBlocksOnEveryThreadCount) {
    // 50,000 rows of a 20-column block (8 MB) in blocks of the default size:
    // each block's rows where they belong.
    const std::size_t n = 60000, m = 50000, k = 20;
    const auto bytes = random_bytes(n * k * 8, 11);
    const auto columns = columns_of(Layout::Block, bytes, n, k, 8);
    const auto picked = positions(m, n, 5);
    const GatherRows rows{reinterpret_cast<const char*>(picked.data()), sizeof(std::int64_t), m};
    std::vector<char> plain(m * k * 8), out(m * k * 8);
    gather_rows_naive(columns.data(), k, 8, rows, n, plain.data());
    for (unsigned threads : {0u, 2u, 4u}) {
        std::fill(out.begin(), out.end(), 0);
        EXPECT_TRUE(gather_rows(columns.data(), k, 8, rows, n, out.data(), threads));
        EXPECT_EQ(out, plain) << threads << " threads";
    }
}

TEST(Gather, RefusesPositionsOutOfRangeOnAnyThreadCount) {
    const std::int64_t n = 10;
    const auto bytes = random_bytes(4 * n * 8, 2);
    for (const Layout layout : {Layout::Block, Layout::SideBySide, Layout::OneColumn}) {
        const std::size_t k = layout == Layout::OneColumn ? 1 : 2;
        const auto columns = columns_of(layout, bytes, n, k, 8);
        // Each bad position once first, in the middle and last of many rows.
        for (const std::int64_t bad : {n, -n - 1, INT64_MAX, INT64_MIN})
            for (const std::size_t at : {std::size_t{0}, std::size_t{500}, std::size_t{999}}) {
                std::vector<std::int64_t> picked(1000, -n);  // -n is the first row: in range
                picked[at] = bad;
                const GatherRows rows{reinterpret_cast<const char*>(picked.data()), sizeof(std::int64_t),
                                      picked.size()};
                for (unsigned threads : {1u, 3u}) {
                    std::vector<char> out(picked.size() * k * 8);
                    EXPECT_FALSE(gather_rows(columns.data(), k, 8, rows, n, out.data(), threads, 64))
                        << name(layout) << ", position " << bad << " at " << at << ", " << threads << " threads";
                }
            }
    }
    // No rows of the columns: any position is out of range; no positions read nothing.
    const std::int64_t zero = 0;
    const GatherColumn column{bytes.data(), 8};
    char cell[8];
    EXPECT_FALSE(gather_rows(&column, 1, 8, {reinterpret_cast<const char*>(&zero), 8, 1}, 0, cell));
    EXPECT_TRUE(gather_rows(&column, 1, 8, {nullptr, 8, 0}, 0, nullptr));
}

}  // namespace

// A whole table copied in blocks: every byte, whatever the size (empty,
// shorter than a block, not a multiple of one), block size and thread count.
TEST(Gather, CopiesAWholeTableOnEveryThreadCount) {
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100003}})
        for (unsigned threads : {1u, 2u, 5u})
            for (std::size_t block : {std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
                const std::vector<char> from = random_bytes(bytes, static_cast<unsigned>(bytes + threads));
                std::vector<char> to(bytes + 1, '\x5a');  // one guard byte past the end
                qv::native::copy_table(from.data(), to.data(), bytes, threads, block);
                const std::string at =
                    std::to_string(bytes) + " bytes, " + std::to_string(threads) + " threads, blocks of " +
                    std::to_string(block);
                EXPECT_EQ(std::memcmp(from.data(), to.data(), bytes), 0) << at;
                EXPECT_EQ(to[bytes], '\x5a') << at;
            }
}
