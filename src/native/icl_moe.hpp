// Kernels of the in-context mixture of experts: the local ridge of every
// query row on its gated neighbours (row-scaled normal equations, a
// Cholesky solve, the minimum-norm least-squares fallback), its values and
// its decomposition in input space, and the sums of the routed leaf experts.
// Needs no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native::icl_moe {

// The stored training rows: z is n x d row-major (stretch embeddings),
// targets holds one value per row (targets, logits or residuals).
struct TrainingSet {
    const double* z;
    const double* targets;
    std::size_t n;
    std::size_t d;
};

// The gated neighbours of each query row: indices (rows x k, row-major)
// into the training rows and their weights (rows x k).
struct Gating {
    const std::int64_t* indices;
    const double* weights;
    std::size_t rows;
    std::size_t k;
};

// How one row's system was solved.
enum class Solve : std::uint8_t {
    Cholesky = 0,      // A is positive definite
    LeastSquares = 1,  // the factorisation failed: minimum-norm least squares
    NotFinite = 2,     // A or b holds an infinity or NaN: theta is NaN, not to be used
};

// Per query row i the local ridge on its neighbours m with a_m = [1, z_m]:
//   A = sum_m w_m a_m a_m^T + lambda I,  b = sum_m w_m t_m a_m,
// theta_i (row i of `theta`, rows x (d + 1)) solves A theta = b by a
// Cholesky factorisation; where a pivot is not positive (A not positive
// definite, e.g. lambda <= 0 with too few weighted neighbours), or is no
// larger than eps * (d + 1) times A's largest diagonal entry (A singular to
// working precision), it is instead the minimum-norm least-squares solution with singular values at
// or below eps * (d + 1) times the largest cut off (the rule of numpy's
// lstsq with rcond=None). lambda stands on every diagonal entry, the
// intercept's included. Rows run on `threads` threads (0: one per
// processor); each row's result is independent of the others and of the
// thread count. An index outside the training rows throws
// std::out_of_range (no row is then to be used).
void local_ridge(const TrainingSet& train, const Gating& gating, double lambda, double* theta, Solve* status,
                 unsigned threads);

// out[i] = theta_i . [1, z_i] for rows x d query embeddings z.
void ridge_values(const double* theta, const double* z, std::size_t rows, std::size_t d, double* out);

// The local ridge read as a linear model of the input rows x (rows x d):
// intercept[i] += theta_i[0] and contributions[i, j] += (S theta_i[1:])[j]
// * x[i, j], S the d x d row-major stretch matrix (symmetric, so S theta
// applied to x equals theta applied to S'x).
void ridge_terms(const double* theta, const double* s, const double* x, std::size_t rows, std::size_t d,
                 double* intercept, double* contributions, unsigned threads);

// One tree's leaf experts: alpha[l] and the d slopes slopes[l * d ...] of
// leaf l (sequential leaf index), n_leaves of them; `column` is the tree's
// column in the region map.
struct LeafExperts {
    std::size_t column;
    const double* alpha;
    const double* slopes;
    std::size_t n_leaves;
};

// The routed leaves of a region map (rows x region_cols, row-major
// sequential leaf indices). A leaf outside its tree's experts throws
// std::out_of_range naming the row, tree and leaf.
struct Routing {
    const std::int64_t* regions;
    std::size_t rows;
    std::size_t region_cols;
};

// out[i] += alpha + slopes . z_i of the leaf row i reaches, tree after tree
// in the order given (one term per tree, the same sums on any thread count).
void leaf_expert_sum(const Routing& routing, const std::vector<LeafExperts>& trees, const double* z, std::size_t d,
                     double* out, unsigned threads);

// intercept[i] += alpha and contributions[i, j] += slopes[j] * x[i, j] of
// the leaf row i reaches, tree after tree; the slopes here are in input
// space (the leaf's z-space slopes times S).
void leaf_expert_terms(const Routing& routing, const std::vector<LeafExperts>& trees, const double* x, std::size_t d,
                       double* intercept, double* contributions, unsigned threads);

}  // namespace qv::native::icl_moe
