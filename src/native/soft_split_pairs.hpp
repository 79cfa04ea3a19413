// The pair kernel of the neural-tree decomposition: soft-split terms (one
// split feature's sigmoid-gated leaf models shared over a pair of features)
// evaluated at rows, and the purification of every pair: its raw output on
// a sample fitted by ridge regression on two B-spline bases with a free
// intercept, the penalty chosen by exact leave-one-out error. Pairs run on
// threads. Needs no Python.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::native::soft_split {

// The leaves of the trees that split one feature: each leaf's bounds (the
// leaf covers lower < x <= upper, one of them infinite for a depth-1 tree),
// its slopes (one per input feature, `width` to a leaf, row-major) and its
// intercept, all already scaled by the tree's factor.
struct Group {
    std::size_t feature = 0;
    std::vector<double> lower, upper, coef, intercept;
    std::size_t width = 0;
    double temperature = 1;
    std::size_t leaves() const { return intercept.size(); }
};

// The gate of a leaf at x: expit((x - lower) / T) * (1 - expit((x - upper) / T)),
// so 1 - expit((x - upper) / T) for a left leaf (lower -inf) and
// expit((x - lower) / T) for a right leaf (upper +inf), exactly.
double gate(double lower, double upper, double x, double temperature);

// One term: the split group's blended slopes C and intercept B at each row,
// then (C[a] / d[0]) * x_a + (C[b] / d[1]) * x_b + B / d[2]. Rows of
// `x` are `stride` apart; a, b and the group's feature are columns of it.
// out = (or +=, with `accumulate`) the term.
void term_values(const Group& group, const double* x, std::size_t stride, std::size_t rows, std::size_t a,
                 std::size_t b, const double* denominators, double* out, bool accumulate);

// A term of a pair: its group and its three denominators.
struct Term {
    std::size_t group;
    double denominators[3];
};

// One pair to purify: its two features (a < b is not required) and its terms.
struct Pair {
    std::size_t a, b;
    std::vector<Term> terms;
};

// The clamped knot vector of a feature's order-`degree` B-spline basis.
struct Knots {
    std::vector<double> vector;
    std::size_t degree = 1;
    std::size_t columns() const { return vector.size() - degree - 1; }
};

// The ridge fit of one pair: coefficients (the basis of a, then of b), the
// free intercept, the sample means of the two fitted curves, and the
// penalty chosen.
struct PairFit {
    std::vector<double> coef;
    double intercept = 0, mean_a = 0, mean_b = 0, alpha = 0;
};

// Every pair's raw output (the sum of its terms) at the `rows` rows of
// `sample` (row-major, `width` columns) fitted on [basis of a | basis of
// b] with an unpenalised intercept; for each penalty of `alphas` the mean
// squared exact leave-one-out residual is taken, and the first smallest
// wins. knots[f] is feature f's basis (only those of pair features are
// read). Gates are formed once per group; a row's basis has at most
// degree + 1 non-zeros, so a pair costs rows x (columns)^2 for its Gram
// matrix and rows x columns x penalties for the residuals; nothing rows x
// rows or rows x columns is held. Pairs are dealt out to up to `threads`
// threads (0: one per processor); each result depends on its pair alone.
std::vector<PairFit> purify_pairs(const double* sample, std::size_t rows, std::size_t width,
                                  const std::vector<Group>& groups, const std::vector<Knots>& knots,
                                  const std::vector<Pair>& pairs, const std::vector<double>& alphas, unsigned threads);

// The ridge fit of y on the dense design (rows x columns, row-major) with
// an unpenalised intercept, the penalty chosen by explicit leave-one-out
// refits: the plain reference the kernel is tested against.
PairFit ridge_loo_naive(const double* design, std::size_t rows, std::size_t columns, std::size_t columns_a,
                        const double* y, const std::vector<double>& alphas);

}  // namespace qv::native::soft_split
