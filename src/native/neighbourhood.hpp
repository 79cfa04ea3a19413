// Row neighbourhood kernels of the geometric transformers: Gaussian kernel
// density against reference rows, the blade-energy spectrum of neighbour
// vectors, and random-forest leaf proximities, stretch and spectral
// embedding. Plain C++; no Python. Matrices are row-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native::neighbourhood {

// The median Euclidean distance between distinct rows of the m x d matrix
// ref (squared differences summed in float, as the single-precision data
// are); 1.0 when m < 2.
double median_distance(const float* ref, std::size_t m, std::size_t d, unsigned threads = 0);

// out[i] = mean over the m reference rows of exp(-|x_i - ref_r|^2 / (2 sigma^2)),
// or log of that mean plus 1e-10 when `log_density`; distances exact
// (difference form, in double), the sum in double.
void kernel_density(const float* X, std::size_t n, std::size_t d, const float* ref, std::size_t m, double sigma,
                    bool log_density, float* out, unsigned threads = 0);

// The eight blade-spectrum columns (E1, E2, E3, lam1, lam2, lam3, alpha,
// k_star) of every row. train is the n_train x d whitened training matrix,
// neighbours the n x k training-row indices of each row (nearest first),
// triples the n_sample x 3 neighbour positions whose Gram determinants
// enter E3, scaled by `scale`. out is n x 8.
void blade_spectrum(const double* train, std::size_t n_train, std::size_t d, const std::int64_t* neighbours,
                    std::size_t n, std::size_t k, const std::int64_t* triples, std::size_t n_sample, double scale,
                    float* out, unsigned threads = 0);

// K[i, j] = the share of the T trees in which row i of a (na x T leaf
// indices) and row j of b (nb x T) reach the same leaf: the count divided
// by T in double, stored as float. Threads over rows of a; no temporary
// beyond K.
void leaf_proximity(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb, std::size_t T,
                    float* K, unsigned threads = 0);

// The stretch Gram matrix G (d x d, added into) of a forest: for each tree
// and each of its leaves, (m v) c c^T with m the rows of X (n x d) in the
// leaf, c their column means and v the population variance of all their
// m x d entries. leaves is n x T.
void leaf_stretch_gram(const float* X, std::size_t n, std::size_t d, const std::int64_t* leaves, std::size_t T,
                       double* G);

// The sparse leaf incidence of a forest's training rows: row i has one
// entry per tree, in the column leaf_column(t, leaf) of a compact
// numbering of the (tree, leaf) pairs that the training rows reach.
struct LeafIncidence {
    std::size_t n = 0, T = 0, columns = 0;
    std::vector<std::int64_t> first_leaf;  // per tree: smallest leaf index seen
    std::vector<std::int64_t> offset;      // per tree: first column of the tree (T + 1 entries)
    std::vector<std::int64_t> column;      // n x T: the column of each row's leaf
    std::vector<double> count;             // per column: training rows in the leaf
    // The column of `leaf` in tree t, or -1 for a leaf no training row reached.
    std::int64_t leaf_column(std::size_t t, std::int64_t leaf) const;
};
LeafIncidence leaf_incidence(const std::int64_t* leaves, std::size_t n, std::size_t T);

// The degrees of the proximity graph, d_i = sum_j K[i, j] + 1e-10 with
// K = Z Z^T / T, Z the incidence: sum over trees of the leaf's count / T.
std::vector<double> leaf_degrees(const LeafIncidence& z);

// The embedding of new rows (m x T leaf indices) through their proximity
// to the training rows: out[i, c] = sum_j K_x[i, j] / D_x[i] * w_j *
// vecs[j, c] / vals[c], K_x the proximities of new row i to the training
// rows, D_x their row sum plus 1e-10 and w = D^-1/2 of the training rows;
// formed without the m x n proximities as Z_x (Z^T (w * vecs)) / T.
void leaf_embedding(const LeafIncidence& z, const std::vector<double>& inv_sqrt_degree, const float* vecs,
                    const float* vals, std::size_t k, const std::int64_t* new_leaves, std::size_t m, float* out,
                    unsigned threads = 0);

}  // namespace qv::native::neighbourhood
