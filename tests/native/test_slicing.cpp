// The segment kernels against their plain references: edge codes (in both
// lane builds) with ties, out-of-range values, NaN, the missing date and
// edges in any order; the value range; the counting sort and the row counts
// over several thread counts, with codes that name no segment.
#include "native/slicing.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::native::count_rows;
using qv::native::edge_codes;
using qv::native::edge_codes_naive;
using qv::native::group_rows;
using qv::native::group_rows_2d;
using qv::native::group_rows_naive;
using qv::native::Lanes;

// Compares the kernels that turn values into segment codes and codes into grouped row lists with
// simple references. Seeded generators supply awkward inputs, the expected result comes from a
// naive kernel or a loop in the test, and the fast kernel must match it exactly. The comparisons
// repeat over thread counts or lane builds where the kernel offers them, so neither choice may
// change a result. Codes that name no segment are dropped, so a grouping may place fewer rows than
// it was given.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest 64-bit integer lies below every ordinary date edge, so counting the edges at or
// below it gives code 0.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// Values drawn from the edges themselves (ties), from between and beyond
// them, and NaN.
std::vector<double> values_around(const std::vector<double>& edges, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> kind(0, 3);
    // With no edges, size() - 1 would wrap round to a huge number; the bound 0 keeps the
    // distribution valid, and the result is then not used as an index.
    std::uniform_int_distribution<std::size_t> pick(0, edges.empty() ? 0 : edges.size() - 1);
    std::uniform_real_distribution<double> u(-5.0, 15.0);
    std::vector<double> v(n);
    for (auto& x : v) {
        switch (kind(rng)) {
            case 0:
                x = edges.empty() ? 0.0 : edges[pick(rng)];
                break;
            case 1:
                x = kNaN;
                break;
            // Kinds 2 and 3 both land here, so about half the values are uniform. The range -5 to
            // 15 passes both ends of the finite hand-written edges, which span 0 to 10.
            default:
                x = u(rng);
        }
    }
    return v;
}

// The description labels failures and, through case_name, also names the test, so two cases must
// not reduce to the same letters and digits.
struct EdgeCase {
    const char* what;
    std::vector<double> inner;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EdgeCase.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.what; }

// The description as a test name: "a NaN edge" becomes "ANaNEdge".
std::string case_name(const char* what) {
    std::string name;
    bool upper = true;
    for (const char* c = what; *c; ++c) {
        // The cast matters because the character functions are undefined for negative char values.
        // Letters inside a word keep their case, so "NaN" survives.
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// n ascending edges with repeats, above the count the kernel counts edge by edge.
std::vector<double> many_edges(std::size_t n) {
    std::vector<double> e(n);
    // The integer division k / 2 gives each edge twice: -2, -2, -1.75, -1.75 and so on, up to 1.75
    // for 32 edges and 2.75 for 40.
    for (std::size_t k = 0; k < n; ++k) e[k] = static_cast<double>(k / 2) * 0.25 - 2.0;
    return e;
}

class EdgeCodes : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCodes, CountInnerEdgesAtOrBelow) {
    const auto& inner = GetParam().inner;
    // 17 and 37 are odd, so no vector width of two or more lanes divides them and a remainder is
    // left over; 200000 gives several threads real work.
    for (std::size_t n : {0u, 1u, 17u, 37u, 200000u}) {
        auto values = values_around(inner, n, 7 + n);
        std::vector<std::int64_t> want(n), got(n, -99);
        edge_codes_naive(values.data(), n, inner.data(), inner.size(), want.data());
        for (unsigned threads : {1u, 2u, 5u})
            for (Lanes lanes : {Lanes::Widest, Lanes::Baseline}) {
                edge_codes(values.data(), n, inner.data(), inner.size(), got.data(), threads, lanes);
                ASSERT_EQ(got, want) << GetParam().what << ", n " << n << ", threads " << threads << ", "
                                     << (lanes == Lanes::Widest ? "widest" : "baseline") << " lanes";
            }
    }
}

// A code is a count of edges, not a position in a sorted list, so descending edges still have a
// well-defined answer. The lists of 32 and 40 edges sit on either side of the kernel's switch of
// method.
INSTANTIATE_TEST_SUITE_P(Edges, EdgeCodes,
                         ::testing::Values(EdgeCase{"no inner edge", {}}, EdgeCase{"one", {2.5}},
                                           EdgeCase{"ascending", {0, 1, 2, 5, 10}},
                                           EdgeCase{"repeats", {1, 1, 1, 4, 4, 9}}, EdgeCase{"descending", {9, 4, 1}},
                                           EdgeCase{"a NaN edge", {1, kNaN, 4}},
                                           EdgeCase{"infinite", {-INFINITY, 3, INFINITY}},
                                           EdgeCase{"as many as are counted", many_edges(32)},
                                           EdgeCase{"more than are counted", many_edges(40)}),
                         [](const auto& info) { return case_name(info.param.what); });

TEST(EdgeCodes, TheRuleOnFixedValues) {
    // inner edges 1, 2, 2, 3: a value on an edge goes up, NaN above all
    const std::vector<double> inner{1, 2, 2, 3};
    const std::vector<double> values{-7, 0.999, 1, 1.5, 2, 2.5, 3, 99, kNaN, INFINITY, -INFINITY};
    // The value 2 has the edges 1, 2 and 2 at or below it and gets 3, so the repeated edge means
    // code 2 never occurs. NaN gets 4, the full edge count, as infinity does.
    const std::vector<std::int64_t> want{0, 0, 1, 1, 3, 3, 4, 4, 4, 4, 0};
    std::vector<std::int64_t> got(values.size());
    edge_codes(values.data(), values.size(), inner.data(), inner.size(), got.data(), 1);
    EXPECT_EQ(got, want);
}

TEST(EdgeCodes, DatesPutTheMissingDateFirst) {
    const std::vector<std::int64_t> inner{100, 200, 200, 300};
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<std::int64_t> u(0, 400);
    std::vector<std::int64_t> values(100000);
    // The test for 5 comes first, so index 35 is a missing date although 7 divides it too. Index 7
    // is the first to hold 200.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 5 == 0 ? kNaT : i % 7 == 0 ? 200 : u(rng);
    std::vector<std::int64_t> want(values.size()), got(values.size());
    edge_codes_naive(values.data(), values.size(), inner.data(), inner.size(), want.data());
    edge_codes(values.data(), values.size(), inner.data(), inner.size(), got.data(), 3);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0], 0);  // NaT
    // 100, 200 and 200 are at or below 200, hence 3.
    EXPECT_EQ(got[7], 3);  // on the repeated edge
}

// The value range against std::min and std::max value by value, over
// NaN, infinities and zeros of both signs (whose first one must win).
TEST(ValueRange, TheFirstExtremesOfTheNonNaNValues) {
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<int> kind(0, 7);
    std::uniform_real_distribution<double> u(-4.0, 4.0);
    for (std::size_t n : {0u, 1u, 3u, 8u, 17u, 1000u}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<double> v(n);
            for (auto& x : v) {
                const int k = kind(rng);
                // Infinity appears only in every third round, since otherwise it would be the
                // maximum of nearly every longer input and hide the finite cases.
                x = k == 0 ? kNaN : k == 1 ? 0.0 : k == 2 ? -0.0 : k == 3 && round % 3 == 0 ? INFINITY : u(rng);
            }
            // zero the smallest (round 0 of 5) or the largest (round 1 of 5),
            // both zeros kept: only +0.0 and -0.0 tie there
            if (round % 5 == 0)
                for (auto& x : v) x = x == x && x != 0 ? std::fabs(x) : x;
            // x == x fails only for NaN and x != 0 fails for both zeros, so those pass through
            // unchanged. All other values turn negative, which leaves any zero as the maximum.
            if (round % 5 == 1)
                for (auto& x : v) x = x == x && x != 0 ? -std::fabs(x) : x;
            double want_lo = INFINITY, want_hi = -INFINITY;
            bool want_any = false;
            for (double x : v) {
                if (std::isnan(x)) continue;
                want_any = true;
                // On a tie std::min and std::max return their first argument, so the running value
                // must come first for the earlier of two zeros to keep its sign.
                want_lo = std::min(want_lo, x);
                want_hi = std::max(want_hi, x);
            }
            for (Lanes lanes : {Lanes::Widest, Lanes::Baseline}) {
                // Starting from 0 checks that the kernel writes both ends even when it returns
                // false: empty or all-NaN input must give +infinity and -infinity.
                double lo = 0, hi = 0;
                ASSERT_EQ(qv::native::value_range(v.data(), n, lo, hi, lanes), want_any) << n;
                ASSERT_EQ(lo, want_lo) << n;
                ASSERT_EQ(hi, want_hi) << n;
                // 0.0 == -0.0 holds, so the equality checks above cannot tell the zeros apart; the
                // sign bit can.
                ASSERT_EQ(std::signbit(lo), std::signbit(want_lo)) << n << " round " << round;
                ASSERT_EQ(std::signbit(hi), std::signbit(want_hi)) << n << " round " << round;
            }
        }
    }
}

// Segment s owns rows[offsets[s]] up to but not including rows[offsets[s + 1]], and placed is the
// number of rows with a valid code.
struct Grouped {
    std::vector<std::int64_t> offsets, rows;
    std::size_t placed;
};

Grouped naive(const std::vector<std::int64_t>& codes, std::size_t segments) {
    // rows starts at the size needed if every code were valid and is cut to the placed count
    // afterwards.
    Grouped g{std::vector<std::int64_t>(segments + 1), std::vector<std::int64_t>(codes.size()), 0};
    g.placed = group_rows_naive(codes.data(), codes.size(), segments, g.offsets.data(), g.rows.data());
    g.rows.resize(g.placed);
    return g;
}

// Codes 0 .. segments-1 plus some that name no segment (-1, segments, far off).
std::vector<std::int64_t> random_codes(std::size_t n, std::size_t segments, unsigned seed) {
    std::mt19937_64 rng(seed);
    // Both ends of the range are invalid codes: -1 and segments itself.
    std::uniform_int_distribution<std::int64_t> u(-1, static_cast<std::int64_t>(segments));
    std::vector<std::int64_t> c(n);
    // Index 0 always gets the far-off code, so the case of one row and one segment places nothing.
    for (std::size_t i = 0; i < n; ++i) c[i] = i % 97 == 0 ? 1000000 : u(rng);
    return c;
}

struct SortCase {
    std::size_t n, segments;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.n << " rows, " << c.segments << " segments"; }

class GroupRows : public ::testing::TestWithParam<SortCase> {};

TEST_P(GroupRows, MatchesOneMaskPerSegment) {
    const auto [n, segments] = GetParam();
    const auto codes = random_codes(n, segments, unsigned(n + segments));
    const Grouped want = naive(codes, segments);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        std::vector<std::int64_t> offsets(segments + 1, -5), rows(n, -5);
        const std::size_t placed = group_rows(codes.data(), n, segments, offsets.data(), rows.data(), threads);
        // Entries past placed are cut off before comparing, so only the placed prefix is held to
        // the reference.
        rows.resize(placed);
        ASSERT_EQ(placed, want.placed) << "threads " << threads;
        ASSERT_EQ(offsets, want.offsets) << "threads " << threads;
        ASSERT_EQ(rows, want.rows) << "threads " << threads;

        // A segment's count must equal the gap between its neighbouring offsets, which ties the
        // two kernels together.
        std::vector<std::int64_t> counts(segments, -5);
        count_rows(codes.data(), n, segments, counts.data(), threads);
        for (std::size_t s = 0; s < segments; ++s)
            ASSERT_EQ(counts[s], want.offsets[s + 1] - want.offsets[s]) << "segment " << s << ", threads " << threads;
    }
}

// The sizes include no rows, no segments, fewer rows than threads, and 20000 segments for 3000
// rows, where most segments stay empty.
INSTANTIATE_TEST_SUITE_P(Sizes, GroupRows,
                         ::testing::Values(SortCase{0, 3}, SortCase{5, 0}, SortCase{1, 1}, SortCase{50, 7},
                                           SortCase{20003, 10}, SortCase{30, 9},
                                           SortCase{300000, 1}, SortCase{300000, 100}, SortCase{300000, 400},
                                           SortCase{3000, 20000}),
                         [](const auto& info) {
                             return std::to_string(info.param.n) + "Rows" + std::to_string(info.param.segments) +
                                    "Segments";
                         });

TEST(GroupRows2D, CellsInRowMajorOrder) {
    const std::size_t n = 250000, n1 = 20, n2 = 7;
    const auto c1 = random_codes(n, n1, 11), c2 = random_codes(n, n2, 12);
    std::vector<std::int64_t> cells(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Both codes must be checked before they are combined. With n2 = 7, the pair (0, 7) would
        // otherwise give 0 * 7 + 7 = 7, the number of the valid cell (1, 0).
        const bool in = c1[i] >= 0 && c1[i] < std::int64_t(n1) && c2[i] >= 0 && c2[i] < std::int64_t(n2);
        cells[i] = in ? c1[i] * std::int64_t(n2) + c2[i] : -1;
    }
    const Grouped want = naive(cells, n1 * n2);
    for (unsigned threads : {1u, 4u}) {
        std::vector<std::int64_t> offsets(n1 * n2 + 1), rows(n);
        const std::size_t placed = group_rows_2d(c1.data(), c2.data(), n, n1, n2, offsets.data(), rows.data(), threads);
        rows.resize(placed);
        ASSERT_EQ(offsets, want.offsets);
        ASSERT_EQ(rows, want.rows);
    }
}

TEST(GroupRows2D, RefusesACellCountThatOverflows) {
    std::int64_t none = 0;
    // Half the largest size times 3 does not fit in size_t. With no rows and one-element outputs,
    // the refusal has to come before any write sized by the cell count.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_THROW(group_rows_2d(&none, &none, 0, huge, 3, &none, &none), std::length_error);
}

}  // namespace
