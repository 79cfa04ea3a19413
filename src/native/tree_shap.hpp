// Exact interventional Shapley values of a tree ensemble: the Shapley
// values of v(S) = mean over background rows b of g(base + F(x_S, b_~S)),
// where F sums the trees' leaves and g is the identity or the logistic
// function, together with the plain coalition enumeration they are tested
// against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

// A flat tree ensemble: every tree's nodes in one set of arrays of n_nodes
// entries (at most 2^31 - 1), indexes absolute. feature[k] < 0 marks a
// leaf, whose value[k] is summed; an inner node sends a value to `left`
// when it is <= threshold (less_equal) or < threshold (otherwise), else to
// `right`. A NaN goes by missing[k]: 1 left, 0 right, 2 compared as 0.0.
struct TreeEnsemble {
    const std::int64_t* feature;
    const double* threshold;
    const std::int64_t* left;
    const std::int64_t* right;
    const std::uint8_t* missing;
    const double* value;
    const std::int64_t* roots;
    std::size_t n_trees;
    std::size_t n_nodes;
    bool less_equal;
};

enum class ShapLink { identity, logistic };

// The logistic link enumerates the coalitions of the features on which a
// row and one background row part ways in some tree: at most this many.
constexpr std::size_t kLogisticMaxFeatures = 20;

// phi (n_x x p, row-major) = the Shapley values of each row of x (n_x x p)
// against the n_b rows of `background` (n_b < 2^31). Identity: the
// interventional tree walk, by the background rows together, linear in
// the trees' leaves. Logistic: per background row, every coalition of the
// features that matter for it (at most kLogisticMaxFeatures, else
// std::invalid_argument; needs p <= 64). Work runs
// on up to `threads` threads (0: every processor); the sums are taken in a
// fixed order, so the result does not depend on the thread count. Needs no
// Python.
void interventional_shap(const TreeEnsemble& trees, const double* x, std::size_t n_x, std::size_t p,
                         const double* background, std::size_t n_b, double base, ShapLink link, double* phi,
                         unsigned threads = 0);

// The same values by the definition: every coalition of all p features
// (p <= 20), the ensemble evaluated on each hybrid row. For tests.
void interventional_shap_naive(const TreeEnsemble& trees, const double* x, std::size_t p, const double* background,
                               std::size_t n_b, double base, ShapLink link, double* phi);

// The trees' sum F(row) at one row.
double ensemble_sum(const TreeEnsemble& trees, const double* row);

// g(margin): the ensemble's output at a margin base + F(row).
double linked_output(double margin, ShapLink link);

// The ensemble's output g(base + F(row)) at one row.
double ensemble_output(const TreeEnsemble& trees, const double* row, double base, ShapLink link);

}  // namespace qv::native
