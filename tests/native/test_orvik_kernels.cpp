// The geometric transformers' kernels against plain loops: combination
// enumeration, product variances and the choice of the largest (NaN
// lowest), leaf proximities over thread counts, and the leaf embedding
// against the dense proximity product.
#include "native/combinations.hpp"
#include "native/neighbourhood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace comb = qv::native::combinations;
namespace nb = qv::native::neighbourhood;

// A fixed seed gives the same n by d matrix on each run, stored row by row, so entry (i, j) is X[i
// * d + j].
std::vector<float> random_matrix(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> z;
    std::vector<float> X(n * d);
    for (float& v : X) v = z(rng);
    return X;
}

// The counts are binomial coefficients, for example 100 * 99 * 98 / 6 = 161700, and choosing 3 out
// of 2 gives 0 rather than an error. Positions follow lexicographic order: position 0 of (5, 3) is
// 0, 1, 2 and position 1 is 0, 1, 3.
TEST(Combinations, CountAndEnumerationOrder) {
    EXPECT_EQ(comb::count(100, 3), 161700u);
    EXPECT_EQ(comb::count(100, 4), 3921225u);
    EXPECT_EQ(comb::count(2, 3), 0u);
    std::vector<std::uint64_t> all(comb::count(5, 3));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<std::int64_t> flat = comb::at_positions(5, 3, all);
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            for (int k = j + 1; k < 5; ++k) expected.insert(expected.end(), {i, j, k});
    EXPECT_EQ(flat, expected);
}

// Column indices come back flat, order of them per combination, so combination c starts at cols[c
// * order]. The variances must come in that same order, whatever the thread count.
TEST(Combinations, VariancesMatchAPlainLoopOnAnyThreadCount) {
    const std::size_t n = 300, d = 9;
    std::vector<float> X = random_matrix(n, d, 1);
    for (int order : {2, 3, 4}) {
        std::vector<std::uint64_t> all(comb::count(d, order));
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        std::vector<std::int64_t> cols = comb::at_positions(d, order, all);
        for (unsigned threads : {1u, 3u}) {
            std::vector<double> v = comb::variances(X.data(), n, d, order, threads);
            ASSERT_EQ(v.size(), all.size());
            for (std::size_t c = 0; c < all.size(); ++c) {
                std::vector<double> p(n);
                double mean = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    // The product is multiplied up in float and widened to double only for the
                    // sums. A product formed in double would differ by float rounding, about 6e-8
                    // relative, which can exceed the tolerance below.
                    float prod = X[i * d + std::size_t(cols[c * order])];
                    for (int k = 1; k < order; ++k) prod *= X[i * d + std::size_t(cols[c * order + k])];
                    p[i] = prod;
                    mean += prod;
                }
                mean /= double(n);
                double var = 0;
                for (double x : p) var += (x - mean) * (x - mean);
                // The divisor is n, not n - 1. The tolerance is absolute for small variances and
                // relative for large ones.
                EXPECT_NEAR(v[c], var / double(n), 1e-9 * (1 + var / double(n)));
            }
        }
    }
}

// The result holds positions, not values, with the largest value last. Asking for 3 gives 5, 0, 3
// for the values 2, 3, 5. Asking for 5 has to take in one NaN, and of the two at positions 1 and 4
// the later one is kept.
TEST(Combinations, LargestListsAscendingWithNaNLowest) {
    const double nan = std::nan("");
    std::vector<double> v = {3.0, nan, 1.0, 5.0, nan, 2.0};
    EXPECT_EQ(comb::largest(v, 3), (std::vector<std::uint64_t>{5, 0, 3}));
    EXPECT_EQ(comb::largest(v, 5), (std::vector<std::uint64_t>{4, 2, 5, 0, 3}));
    EXPECT_TRUE(comb::largest(v, 0).empty());
}

TEST(LeafProximity, SharesOfEqualLeavesOnAnyThreadCount) {
    std::mt19937 rng(2);
    std::uniform_int_distribution<std::int64_t> leaf(0, 3);
    const std::size_t na = 450, nb = 37, T = 8;
    std::vector<std::int64_t> a(na * T), b(nb * T);
    for (auto& v : a) v = leaf(rng);
    for (auto& v : b) v = leaf(rng);
    for (unsigned threads : {1u, 4u}) {
        std::vector<float> K(na * nb);
        // The local count nb does not hide the namespace alias here, because a name before :: is
        // looked up only among namespaces, types and templates.
        nb::leaf_proximity(a.data(), na, b.data(), nb, T, K.data(), threads);
        for (std::size_t i = 0; i < na; ++i)
            for (std::size_t j = 0; j < nb; ++j) {
                int same = 0;
                for (std::size_t t = 0; t < T; ++t) same += a[i * T + t] == b[j * T + t];
                // Exact comparison works because a share of 8 trees is a multiple of 1/8, which
                // float holds without rounding.
                ASSERT_EQ(K[i * nb + j], float(same / 8.0));
            }
    }
}

TEST(LeafEmbedding, EqualsTheDenseProximityProduct) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::int64_t> leaf(3, 9);
    const std::size_t n = 60, m = 15, T = 5, k = 3;
    std::vector<std::int64_t> train(n * T), fresh(m * T);
    for (auto& v : train) v = leaf(rng);
    for (auto& v : fresh) v = leaf(rng);
    fresh[0] = 42;  // a leaf no training row reached counts for nothing
    nb::LeafIncidence z = nb::leaf_incidence(train.data(), n, T);
    // The same weights go to the kernel and into the plain sum below, so both sides scale training
    // row j by w[j].
    std::vector<double> deg = nb::leaf_degrees(z), w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 1 / std::sqrt(deg[i]);
    std::vector<float> vecs = random_matrix(n, k, 4), vals = {0.5f, 0.25f, 2.0f};
    std::vector<float> out(m * k);
    nb::leaf_embedding(z, w, vecs.data(), vals.data(), k, fresh.data(), m, out.data(), 2);
    for (std::size_t i = 0; i < m; ++i) {
        std::vector<double> K(n);
        // The small start value keeps the division defined for a row that shares no leaf with the
        // training rows.
        double D = 1e-10;
        for (std::size_t j = 0; j < n; ++j) {
            int same = 0;
            for (std::size_t t = 0; t < T; ++t) same += fresh[i * T + t] == train[j * T + t];
            K[j] = same / double(T);
            D += K[j];
        }
        for (std::size_t c = 0; c < k; ++c) {
            double e = 0;
            // Entry (i, c) is the proximity row divided by its sum, weighted by w, multiplied into
            // column c of vecs and finally divided by vals[c].
            for (std::size_t j = 0; j < n; ++j) e += K[j] / D * w[j] * vecs[j * k + c];
            EXPECT_NEAR(out[i * k + c], e / vals[c], 1e-4 * (1 + std::abs(e / vals[c])));
        }
    }
}

TEST(KernelDensity, MedianAndDensityOfTwoRows) {
    const float ref[] = {0.0f, 1.0f};
    EXPECT_DOUBLE_EQ(nb::median_distance(ref, 2, 1), 1.0);
    const float x[] = {0.0f};
    float out = 0;
    // This bandwidth h makes 1 / (2 h * h) equal to ln 2, so a Gaussian kernel gives 1 at distance
    // 0 and exp(-ln 2) = 0.5 at distance 1. Their mean is the expected 0.75.
    nb::kernel_density(x, 1, 1, ref, 2, 1.0 / std::sqrt(2 * std::log(2.0)), false, &out);
    EXPECT_NEAR(out, 0.75f, 1e-6);
}

}  // namespace
