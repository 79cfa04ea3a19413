// The region kernels of a ReLU network: packing, the worked one-feature
// network, distinct patterns in first-appearance order, local models against
// the network's own output on random networks, and the streamed region
// scores against the plain formula.
#include "native/relu_regions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using qv::native::ReluNetwork;

// Checks the region kernels on networks whose answers are worked by hand or by a plain double
// forward pass. OwnedNetwork owns the weight and bias storage, while its net sees only raw
// pointers into it, so bind() has to follow any replacement of w or c. Input rows go through
// relu_patterns to become packed activation bits, which then feed distinct_patterns or
// relu_local_models. The scoring test stands apart: it hands region_scores random linear models
// that come from no network.
struct OwnedNetwork {
    std::vector<std::vector<float>> w, c;
    ReluNetwork net;

    // widths lists the input size, the hidden sizes and the output size: {3, 7, 5, 1} makes three
    // layers with 21, 35 and 5 weights. The fixed seed makes repeated runs in one build see the
    // same network.
    explicit OwnedNetwork(std::vector<std::size_t> widths, unsigned seed = 1) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        net.widths = widths;
        for (std::size_t l = 0; l + 1 < widths.size(); ++l) {
            w.emplace_back(widths[l] * widths[l + 1]);
            c.emplace_back(widths[l + 1]);
            for (auto& v : w.back()) v = normal(rng);
            for (auto& v : c.back()) v = normal(rng);
        }
        bind();
    }
    // Assigning new vectors to w or c can free the buffers the old pointers refer to, so the lists
    // are rebuilt from empty. The widths are left alone, so replacement vectors must keep the
    // original sizes.
    void bind() {
        net.weights.clear();
        net.biases.clear();
        for (std::size_t l = 0; l < w.size(); ++l) {
            net.weights.push_back(w[l].data());
            net.biases.push_back(c[l].data());
        }
    }
    // The plain forward pass in double precision.
    double output(const double* x) const {
        std::vector<double> h(x, x + net.widths[0]);
        for (std::size_t l = 0; l < w.size(); ++l) {
            std::vector<double> z(net.widths[l + 1]);
            for (std::size_t j = 0; j < z.size(); ++j) {
                z[j] = c[l][j];
                // Weights are stored input by input: the weight from input i to unit j sits at i *
                // (units in the next layer) + j.
                for (std::size_t i = 0; i < h.size(); ++i) z[j] += h[i] * w[l][i * z.size() + j];
                // Only hidden layers are clipped at zero. The last layer stays linear, so the
                // output can be negative.
                if (l + 1 < w.size()) z[j] = std::max(z[j], 0.0);
            }
            h = z;
        }
        return h[0];
    }
};

TEST(ReluRegions, PackingIsMostSignificantBitFirst) {
    // One feature, four hidden units with pre-activations 1, -1, 1, 0: pattern 1011.
    OwnedNetwork four({1, 4, 1});
    four.w = {{1, -1, 1, 0}, {1, 1, 1, 1}};
    four.c = {{0, 0, 0, 0}, {0}};
    four.bind();
    const double x = 1;
    std::uint8_t packed = 0, unpacked[4];
    qv::native::relu_patterns(four.net, &x, 1, &packed, unpacked, 1);
    // Bits 1011 fill the high end of the byte and the unused low bits stay zero: 128 + 32 + 16 =
    // 176. The fourth unit shows that a pre-activation of exactly 0 counts as active.
    EXPECT_EQ(packed, 176);
    EXPECT_EQ(std::vector<int>(unpacked, unpacked + 4), (std::vector<int>{1, 0, 1, 1}));
    // Twelve units: two bytes, the last four bits zero.
    OwnedNetwork twelve({1, 12, 1});
    for (auto& v : twelve.w[0]) v = 1;
    for (auto& v : twelve.c[0]) v = 0;
    twelve.bind();
    std::uint8_t two[2];
    qv::native::relu_patterns(twelve.net, &x, 1, two, nullptr, 1);
    EXPECT_EQ(two[0], 0xFF);
    EXPECT_EQ(two[1], 0xF0);
}

// The network computes 2 * max(x, 0) + 3 * max(-x, 0) + 1, so each expected value below can be
// worked by hand.
TEST(ReluRegions, WorkedOneFeatureNetwork) {
    OwnedNetwork net({1, 2, 1});
    net.w = {{1, -1}, {2, 3}};
    net.c = {{0, 0}, {1}};
    net.bind();
    const std::vector<double> x = {1, 2, -1, -2, -3, 0};
    std::vector<std::uint8_t> packed(x.size());
    qv::native::relu_patterns(net.net, x.data(), x.size(), packed.data(), nullptr, 1);
    // x = 1 activates only the first unit (10, or 0x80), x = -1 only the second (01, or 0x40). x =
    // 0 puts both at zero, which counts as active, giving 0xC0.
    EXPECT_EQ(packed, (std::vector<std::uint8_t>{0x80, 0x80, 0x40, 0x40, 0x40, 0xC0}));
    auto distinct = qv::native::distinct_patterns(packed.data(), x.size(), 1);
    EXPECT_EQ(distinct.group, (std::vector<std::int64_t>{0, 0, 1, 1, 1, 2}));
    EXPECT_EQ(distinct.first_row, (std::vector<std::int64_t>{0, 2, 5}));
    EXPECT_EQ(distinct.count, (std::vector<std::int64_t>{2, 3, 1}));
    // No input above yields 0x00; it is added to cover the region with every hidden unit off,
    // where only the output bias of 1 remains.
    const std::uint8_t patterns[] = {0x80, 0x40, 0xC0, 0x00};
    double coef[4], intercept[4];
    qv::native::relu_local_models(net.net, patterns, 4, coef, intercept, 1);
    // Each active unit adds input weight times output weight: 1 * 2 = 2 for 0x80, -1 * 3 = -3 for
    // 0x40, and their sum -1 for 0xC0.
    EXPECT_EQ(std::vector<double>(coef, coef + 4), (std::vector<double>{2, -3, -1, 0}));
    EXPECT_EQ(std::vector<double>(intercept, intercept + 4), (std::vector<double>{1, 1, 1, 1}));
}

// Within one activation pattern the network is linear, so the model built from a row's own pattern
// must give the network's output at that row.
TEST(ReluRegions, LocalModelsReproduceTheNetwork) {
    for (auto widths : {std::vector<std::size_t>{3, 7, 5, 1}, std::vector<std::size_t>{5, 9, 1},
                        std::vector<std::size_t>{2, 4, 4, 4, 1}}) {
        OwnedNetwork net(widths, 7);
        const std::size_t n = 300, p = widths[0];
        std::mt19937_64 rng(3);
        std::normal_distribution<double> normal;
        std::vector<double> x(n * p);
        for (auto& v : x) v = normal(rng);
        std::vector<std::uint8_t> packed(n * net.net.packed_bytes());
        qv::native::relu_patterns(net.net, x.data(), n, packed.data(), nullptr, 2);
        std::vector<double> coef(n * p), intercept(n);
        // Patterns are passed one per row without removing duplicates, so model i belongs to row
        // i.
        qv::native::relu_local_models(net.net, packed.data(), n, coef.data(), intercept.data(), 2);
        for (std::size_t i = 0; i < n; ++i) {
            double linear = intercept[i];
            for (std::size_t j = 0; j < p; ++j) linear += x[i * p + j] * coef[i * p + j];
            EXPECT_NEAR(linear, net.output(&x[i * p]), 1e-9);
        }
    }
}

TEST(ReluRegions, ScoresMatchThePlainFormula) {
    // 257 = 3 * 70 + 47, so regions 0 to 46 get four rows and the others three.
    const std::size_t n = 257, p = 3, regions = 70;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<double> x(n * p), coef(regions * p), intercept(regions), y(n), w(n), labels(n);
    for (auto& v : x) v = normal(rng);
    for (auto& v : coef) v = normal(rng);
    for (auto& v : intercept) v = normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = normal(rng);
        w[i] = 0.5 + (i % 3);
        labels[i] = i % 4 == 0 ? 1 : 0;
    }
    // Rows dealt to regions in turn: region k holds rows k, k + regions, ...
    std::vector<std::int64_t> rows, start{0};
    // start holds regions + 1 offsets: region k owns rows[start[k]] up to but not including
    // rows[start[k + 1]]. Here start begins 0, 4, 8.
    for (std::size_t k = 0; k < regions; ++k) {
        for (std::size_t i = k; i < n; i += regions) rows.push_back(static_cast<std::int64_t>(i));
        start.push_back(static_cast<std::int64_t>(rows.size()));
    }
    std::vector<double> local(regions), global(regions);
    ASSERT_TRUE(qv::native::region_scores(qv::native::RegionMetric::mse, x.data(), n, p, coef.data(),
                                          intercept.data(), regions, false, y.data(), w.data(), rows.data(),
                                          start.data(), local.data(), global.data(), 2));
    for (std::size_t k = 0; k < regions; ++k) {
        auto prediction = [&](std::size_t i) {
            double v = intercept[k];
            for (std::size_t j = 0; j < p; ++j) v += x[i * p + j] * coef[k * p + j];
            return v;
        };
        // The global score applies region k's model to all rows, the local score only to the rows
        // the region owns; both divide by the weight they cover.
        double all = 0, all_w = 0, own = 0, own_w = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = y[i] - prediction(i);
            all += w[i] * e * e;
            all_w += w[i];
            if (i % regions == k) {
                own += w[i] * e * e;
                own_w += w[i];
            }
        }
        EXPECT_NEAR(global[k], all / all_w, 1e-10);
        EXPECT_NEAR(local[k], own / own_w, 1e-10);
    }
    // AUC: NaN for a region whose rows hold one class; labels other than 0/1 refused.
    ASSERT_TRUE(qv::native::region_scores(qv::native::RegionMetric::auc, x.data(), n, p, coef.data(),
                                          intercept.data(), regions, true, labels.data(), nullptr, rows.data(),
                                          start.data(), local.data(), global.data(), 2));
    EXPECT_TRUE(std::isnan(local[1]));  // rows 1, 71, 141, 211: none divisible by 4
    // The same model scored over all rows meets both classes, so its global AUC exists.
    EXPECT_FALSE(std::isnan(global[1]));
    // Guarantees one label outside 0 and 1; the rest of y still holds the normal draws from the
    // MSE part.
    y[0] = 2;
    EXPECT_FALSE(qv::native::region_scores(qv::native::RegionMetric::auc, x.data(), n, p, coef.data(),
                                           intercept.data(), regions, true, y.data(), nullptr, rows.data(),
                                           start.data(), local.data(), global.data(), 1));
}

}  // namespace
