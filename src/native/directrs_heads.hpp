// Per-tree ridge heads of the geometric post-processor, solved without the
// tree embedding: each leaf's normal equations on [1, z] (z = S'x), the
// centring of a ridge fitted with an intercept as a rank-one correction,
// backfitting passes over the trees, and the head sums of prediction and
// of the local decomposition. Needs no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qv::native::directrs {

// Rows in the stretched space with the leaf each reaches in one tree: z is
// n x d row-major, leaf[i * leaf_stride] the leaf of row i, 0 <= leaf <
// n_leaves (std::out_of_range otherwise).
struct TreeRows {
    const double* z;
    std::size_t n;
    std::size_t d;
    const std::int64_t* leaf;
    std::size_t leaf_stride;
    std::size_t n_leaves;
};

// A tree's head in the block layout of the embedding: coef holds n_leaves
// blocks of d + 1 (the leaf's offset, then its d slopes on z) and one
// intercept shared by the leaves.
struct TreeHead {
    std::vector<double> coef;
    double intercept = 0;
};

// The target-free part of one tree's ridge problem: the rows grouped by
// leaf and, per leaf, the Cholesky factor of M_l + alpha I (M_l the Gram
// matrix of [1, z] over the leaf's rows), the leaf's share mu_l of the
// embedding's column means and u_l = (M_l + alpha I)^-1 mu_l. alpha > 0.
class TreeSystem {
public:
    TreeSystem(const TreeRows& rows, double alpha, unsigned threads);
    ~TreeSystem();
    TreeSystem(const TreeSystem&) = delete;
    TreeSystem& operator=(const TreeSystem&) = delete;

    // The ridge with intercept on the dense embedding of these rows for
    // `target` (n values): blockdiag(M_l) - n mu mu^T + alpha I solved by
    // Sherman-Morrison; the correction's denominator 1 - n mu^T B^-1 mu is
    // formed as alpha * sum_l u_l[0], which has no cancellation.
    TreeHead solve(const double* target, unsigned threads) const;
    std::size_t bytes() const;

private:
    struct Leaf;
    TreeRows rows_;
    double alpha_;
    std::vector<std::size_t> order_, start_;
    std::vector<Leaf> leaves_;
    double denominator_ = 0;
};

// out[i] (= or +=) the head's value on row i: intercept + offset of its leaf
// + slopes . z_i.
void head_output(const TreeRows& rows, const TreeHead& head, double* out, bool accumulate, unsigned threads);

// Backfitting of every tree's head on one training set. `regions` is the
// n x n_trees row-major leaf map; leaf_values[t] the tree's own values
// (n_leaves[t] of them), the starting contribution of a tree without a head;
// a null entry starts the tree at 0.
struct BackfitProblem {
    const double* z;
    std::size_t n;
    std::size_t d;
    const std::int64_t* regions;
    std::size_t n_trees;
    std::vector<std::size_t> n_leaves;
    std::vector<const double*> leaf_values;
    const double* y;
    double alpha;
    bool classification;  // logit-space working response, probabilities clipped to [1e-07, 1 - 1e-07]
};

class Backfit {
public:
    // `total` starts as bias + the summed leaf values (the caller's start).
    // Tree systems are kept between passes while they fit in `cache_bytes`.
    Backfit(BackfitProblem problem, std::vector<double> total, std::size_t cache_bytes, unsigned threads);
    ~Backfit();

    // One pass over the trees in order: each tree's head refitted to the
    // partial residual (regression) or to its contribution plus y - p
    // (classification, p from the running total before each tree).
    void pass();

    const std::vector<std::optional<TreeHead>>& heads() const { return heads_; }
    const std::vector<double>& total() const { return total_; }

private:
    BackfitProblem problem_;
    std::vector<double> total_;
    std::vector<std::optional<TreeHead>> heads_;
    std::vector<std::unique_ptr<TreeSystem>> systems_;
    bool keep_systems_;
    unsigned threads_;

    TreeRows tree_rows(std::size_t t) const;
    void contribution(std::size_t t, double* out) const;
};

// One tree in a head sum: its head (coef of n_leaves * (d + 1) and an
// intercept) or, when coef is null, its own leaf values.
struct TreeTerm {
    const double* coef;
    double intercept;
    const double* leaf_values;
    std::size_t n_leaves;
};

// out[i] = bias + the sum over trees in order of each tree's term at the
// row's leaf; z is n x d, regions n x terms.size() row-major.
void predict_sum(const double* z, std::size_t n, std::size_t d, const std::int64_t* regions,
                 const std::vector<TreeTerm>& terms, double bias, double* out, unsigned threads);

// One tree in the local decomposition: per leaf its slopes in the original
// space (n_leaves x d) and intercept, or, when slopes is null, its own leaf
// values, which join the intercept.
struct LeafSlopes {
    const double* slopes;
    const double* intercepts;
    const double* leaf_values;
    std::size_t n_leaves;
};

// intercept[i] = bias + the trees' intercepts (or leaf values) at the row's
// leaves; contributions[i, j] = sum over trees of slope_j * x_ij.
void decompose(const double* x, std::size_t n, std::size_t d, const std::int64_t* regions,
               const std::vector<LeafSlopes>& trees, double bias, double* intercept, double* contributions,
               unsigned threads);

// The dense embedding of one tree (n x n_leaves * (d + 1), zeroed first):
// the row's leaf block holds 1 then z_i. The reference the heads equal.
void fill_embedding(const TreeRows& rows, double* phi);

}  // namespace qv::native::directrs
