// The histogram gradient-boosting prediction on hand-made node tables in the
// library's record layout: thresholds taken as "at or below goes left",
// missing values routed by their flag, infinities compared as themselves,
// leaf values added to the baseline in tree order, the same on 1 or 3
// threads.
#include "native/histgb_predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using qv::native::histgb_predict;
using qv::native::HistNodeLayout;

// The library's node record, packed as it stores it (56 bytes).
#pragma pack(push, 1)
struct Node {
    double value;
    std::uint32_t count;
    std::int64_t feature_idx;
    double num_threshold;
    std::uint8_t missing_go_to_left;
    std::uint32_t left, right;
    double gain;
    std::uint32_t depth;
    std::uint8_t is_leaf, bin_threshold, is_categorical;
    std::uint32_t bitset_idx;
};
#pragma pack(pop)
static_assert(sizeof(Node) == 56);

const HistNodeLayout kLayout{sizeof(Node),          offsetof(Node, value), offsetof(Node, feature_idx),
                             offsetof(Node, num_threshold), offsetof(Node, missing_go_to_left),
                             offsetof(Node, left),  offsetof(Node, right), offsetof(Node, is_leaf)};

Node split(std::int64_t feature, double threshold, bool missing_left, std::uint32_t left, std::uint32_t right) {
    return Node{0.0, 0, feature, threshold, std::uint8_t(missing_left), left, right, 0.0, 0, 0, 0, 0, 0};
}
Node leaf(double value) { return Node{value, 0, 0, 0.0, 0, 0, 0, 0.0, 0, 1, 0, 0, 0}; }

TEST(HistgbPredict, WalksTheTreesAndAddsTheLeavesInOrder) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // tree 1: x0 <= 0.5 (missing right) -> [x1 <= -1 (missing left) -> 1 | 2] | 3
    const std::vector<Node> first{split(0, 0.5, false, 1, 2), split(1, -1.0, true, 3, 4), leaf(3.0), leaf(1.0),
                                  leaf(2.0)};
    // tree 2: x1 <= 0 (missing left) -> 0.25 | 0.5; tree 3: a lone leaf
    const std::vector<Node> second{split(1, 0.0, true, 1, 2), leaf(0.25), leaf(0.5)}, third{leaf(-0.125)};
    const std::vector<const unsigned char*> trees{reinterpret_cast<const unsigned char*>(first.data()),
                                                  reinterpret_cast<const unsigned char*>(second.data()),
                                                  reinterpret_cast<const unsigned char*>(third.data())};
    const std::vector<double> x{0.5, -1.0,   // ties go left twice: 1 + 0.25
                                0.6, 5.0,    // right: 3 + 0.5
                                nan, nan,    // x0 missing goes right: 3; x1 missing left: 0.25
                                -inf, inf,   // left, x1 = inf > -1: 2 + 0.5
                                0.0, nan};   // x1 missing goes left: 1 + 0.25
    const std::vector<double> want{10 + 1 + 0.25 - 0.125, 10 + 3 + 0.5 - 0.125, 10 + 3 + 0.25 - 0.125,
                                   10 + 2 + 0.5 - 0.125, 10 + 1 + 0.25 - 0.125};
    std::vector<double> out(5);
    histgb_predict(trees, kLayout, 10.0, x.data(), 5, 2, out.data(), 1);
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(out[r], want[r]) << "row " << r;

    // many rows over several blocks: the same doubles on 1 and 3 threads, and
    // each equal to the sum taken in tree order
    std::vector<double> many(2 * 5000), one(5000), three(5000);
    for (std::size_t k = 0; k < many.size(); ++k) many[k] = std::sin(double(k) * 0.37) * 2.0;
    histgb_predict(trees, kLayout, 0.1, many.data(), 5000, 2, one.data(), 1);
    histgb_predict(trees, kLayout, 0.1, many.data(), 5000, 2, three.data(), 3);
    EXPECT_EQ(one, three);
    for (std::size_t r = 0; r < 5000; ++r) {
        const double x0 = many[2 * r], x1 = many[2 * r + 1];
        const double a = x0 <= 0.5 ? (x1 <= -1.0 ? 1.0 : 2.0) : 3.0, b = x1 <= 0.0 ? 0.25 : 0.5;
        ASSERT_EQ(one[r], ((0.1 + a) + b) + -0.125) << "row " << r;
    }
}

}  // namespace
