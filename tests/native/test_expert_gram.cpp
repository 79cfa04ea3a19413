// The blocked weighted Gram matrix and the recombined kernel product against
// their plain loops: every mix, support sizes around the column tiles, row
// selections with repeats, more rows than one block, exact symmetry and
// thread-count independence.
#include "native/expert_gram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace qv::native {
// Found by argument-dependent lookup, so a failing case prints "radial"
// rather than the enum's raw bytes.
static void PrintTo(KernelMix mix, std::ostream* os) {
    *os << (mix == KernelMix::Tree ? "tree" : mix == KernelMix::Radial ? "radial" : "both");
}
}  // namespace qv::native

namespace {

using qv::native::KernelMix;
using qv::native::KernelParts;

// C and D are row-major n x m matrices, one column per support point; w and y hold one weight and
// one target per row.
struct Problem {
    std::vector<double> C, D, w, y;
    std::size_t n, m;

    // The matrix a mix does not use is passed as null, so a kernel that read it anyway would fail
    // instead of quietly mixing it in. The pointers borrow from this Problem, which must outlive
    // the parts.
    KernelParts parts(KernelMix mix) const {
        KernelParts p;
        p.C = mix == KernelMix::Radial ? nullptr : C.data();
        p.D = mix == KernelMix::Tree ? nullptr : D.data();
        p.m = m;
        p.alpha = 0.3;
        p.beta = 0.7;
        p.mix = mix;
        return p;
    }
};

Problem make_problem(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Problem p{std::vector<double>(n * m), std::vector<double>(n * m), std::vector<double>(n), std::vector<double>(n),
              n, m};
    // Draws below 1 become eighths from 0 to 1: 0.5 gives floor(4.5) / 8 = 0.5. Such values are
    // exact in binary and repeat often.
    for (double& v : p.C) v = std::floor(u(rng) * 9.0) / 8.0;
    for (double& v : p.D) v = 4.0 * u(rng);
    for (double& v : p.w) v = u(rng);
    for (double& v : p.y) v = 2.0 * u(rng) - 1.0;
    // Each problem has at least one row of weight zero, and row 0 is also part of the selections
    // below.
    p.w[0] = 0.0;
    return p;
}

// The largest magnitude, but at least 1, so a tolerance built from it cannot shrink to nothing
// when all the entries are small.
double scale_of(const std::vector<double>& v) {
    double s = 1.0;
    for (double x : v) s = std::max(s, std::fabs(x));
    return s;
}

class ExpertGram : public ::testing::TestWithParam<std::tuple<KernelMix, std::size_t, std::size_t>> {};

TEST_P(ExpertGram, MatchesThePlainLoopOnAnyThreadCount) {
    const auto [mix, n, m] = GetParam();
    const Problem p = make_problem(n, m, static_cast<unsigned>(n * 31 + m));
    const KernelParts parts = p.parts(mix);
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < n; i += 2) rows.push_back(static_cast<std::int64_t>(i));
    rows.push_back(1);  // a repeated row counts twice
    // A null selection stands for the rows 0 to count - 1 in order; otherwise count is the length
    // of the list, not n.
    const std::vector<const std::int64_t*> selections{nullptr, rows.data()};
    for (const std::int64_t* selection : selections) {
        const std::size_t count = selection ? rows.size() : n;
        std::vector<double> ref(m * m), ref_b(m);
        qv::native::weighted_gram_naive(parts, selection, count, p.w.data(), p.y.data(), ref.data(), ref_b.data());
        std::vector<double> one(m * m), one_b(m);
        qv::native::weighted_gram(parts, selection, count, p.w.data(), p.y.data(), one.data(), one_b.data(), 1);
        // Rounding error grows with the number of rows added and with the size of the entries, so
        // the bound scales with both.
        const double tol = 1e-12 * scale_of(ref) * static_cast<double>(count);
        for (std::size_t i = 0; i < m * m; ++i) ASSERT_NEAR(one[i], ref[i], tol) << i;
        for (std::size_t i = 0; i < m; ++i) ASSERT_NEAR(one_b[i], ref_b[i], tol) << i;
        // Compared exactly, since a solver may read either triangle: both must hold the same
        // numbers, not merely close ones.
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < m; ++j) ASSERT_EQ(one[i * m + j], one[j * m + i]);
        for (unsigned threads : {2u, 5u}) {
            std::vector<double> many(m * m), many_b(m);
            qv::native::weighted_gram(parts, selection, count, p.w.data(), p.y.data(), many.data(), many_b.data(),
                                      threads);
            // Whole vectors compared without tolerance: splitting the rows over threads must leave
            // each rounded sum as it is on one thread.
            EXPECT_EQ(many, one);
            EXPECT_EQ(many_b, one_b);
        }
    }
}

TEST_P(ExpertGram, ProductMatchesThePlainLoop) {
    const auto [mix, n, m] = GetParam();
    const Problem p = make_problem(n, m, static_cast<unsigned>(n + m));
    const KernelParts parts = p.parts(mix);
    const std::size_t q = 3;
    std::vector<double> coef(m * q);
    // Fixed coefficients of mixed sign for q = 3 outputs, stored as m x q, so that swapped rows
    // and columns would show.
    for (std::size_t i = 0; i < coef.size(); ++i) coef[i] = std::sin(static_cast<double>(i));
    // Out of order and with row 0 twice: n = 7 gives 6, 0, 3, 0. Each entry must fill its own
    // output row, repeats included.
    std::vector<std::int64_t> rows = {static_cast<std::int64_t>(n - 1), 0, static_cast<std::int64_t>(n / 2), 0};
    const std::vector<const std::int64_t*> selections{nullptr, rows.data()};
    for (const std::int64_t* selection : selections) {
        const std::size_t count = selection ? rows.size() : n;
        std::vector<double> ref(count * q), out(count * q);
        qv::native::recombined_product_naive(parts, selection, count, coef.data(), q, ref.data());
        qv::native::recombined_product(parts, selection, count, coef.data(), q, out.data(), 4);
        // Every output adds up m products, so the allowed error grows with the support size rather
        // than with the row count.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1e-11 * static_cast<double>(m)) << i;
    }
}

// Support sizes below, at and across the 128-column tiles; 700 rows pass
// more than one block of rows at every size.
INSTANTIATE_TEST_SUITE_P(Mixes, ExpertGram,
                         ::testing::Combine(::testing::Values(KernelMix::Tree, KernelMix::Radial, KernelMix::Both),
                                            ::testing::Values(std::size_t{7}, std::size_t{700}),
                                            ::testing::Values(std::size_t{1}, std::size_t{128}, std::size_t{301})),
                         [](const auto& info) {
                             // Builds names such as Tree7Rows1Support from the three parameters,
                             // using only characters GoogleTest accepts; all three are needed to
                             // keep the names unique.
                             const KernelMix mix = std::get<0>(info.param);
                             const char* name = mix == KernelMix::Tree     ? "Tree"
                                                : mix == KernelMix::Radial ? "Radial"
                                                                           : "Both";
                             return name + std::to_string(std::get<1>(info.param)) + "Rows" +
                                    std::to_string(std::get<2>(info.param)) + "Support";
                         });

TEST(ExpertGramEdges, NoRowsGiveZerosAndZeroWeightsAddNothing) {
    const Problem p = make_problem(5, 4, 1);
    // Filled with 7.0 so that a call which returned early on zero rows, or added to the old
    // contents, would leave a trace.
    std::vector<double> gram(16, 7.0), rhs(4, 7.0);
    qv::native::weighted_gram(p.parts(KernelMix::Both), nullptr, 0, p.w.data(), p.y.data(), gram.data(), rhs.data());
    EXPECT_EQ(gram, std::vector<double>(16, 0.0));
    EXPECT_EQ(rhs, std::vector<double>(4, 0.0));
    std::vector<double> zeros(5, 0.0);
    // All five rows are read but carry weight zero, and as C and D are finite each product is
    // exactly zero, so the matrix can be compared without a tolerance.
    qv::native::weighted_gram(p.parts(KernelMix::Both), nullptr, 5, zeros.data(), p.y.data(), gram.data(),
                              rhs.data());
    EXPECT_EQ(gram, std::vector<double>(16, 0.0));
}

}  // namespace
