// Per-tree ridge heads of the geometric post-processor from per-leaf
// normal equations, backfitting, and the head sums.
#include "native/directrs_heads.hpp"

#include "native/parallel.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qv::native::directrs {

namespace {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using RowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using ConstVecMap = Eigen::Map<const Vec>;

// Rows per block of row-parallel loops: one block outweighs a thread start.
constexpr std::size_t kRowBlock = 4096;

// In the tree views built from a regions matrix the leaf pointer starts at column t and the stride
// is the tree count: with 3 trees, row 2 of tree 1 reads regions[1 + 2 * 3]. The sign is tested
// before the cast, since a negative leaf would turn into a huge unsigned index.
std::size_t leaf_of(const TreeRows& rows, std::size_t i) {
    const std::int64_t leaf = rows.leaf[i * rows.leaf_stride];
    if (leaf < 0 || static_cast<std::size_t>(leaf) >= rows.n_leaves)
        throw std::out_of_range("row " + std::to_string(i) + " reaches leaf " + std::to_string(leaf) +
                                " of a tree with " + std::to_string(rows.n_leaves) + " leaves");
    return static_cast<std::size_t>(leaf);
}

// Both branches call exp on a non-positive argument, so it cannot overflow. The second form alone
// would give inf / inf, a NaN, at v = 800.
double expit(double v) {
    if (v >= 0) return 1.0 / (1.0 + std::exp(-v));
    const double e = std::exp(v);
    return e / (1.0 + e);
}

}  // namespace

// Entry 0 of both vectors belongs to the constant column and entries 1 .. d to z. The factor is
// computed once and serves every later solve.
struct TreeSystem::Leaf {
    Eigen::LLT<Mat> factor;
    Vec mu;  // the leaf's block of the embedding's column means
    Vec u;   // (M_l + alpha I)^-1 mu
};

// Does all the work that does not depend on a target, so that solve needs only triangular solves
// per leaf. rows_ copies the pointers and not the data, and solve reads z again, so z must outlive
// this object.
TreeSystem::TreeSystem(const TreeRows& rows, double alpha, unsigned threads)
    : rows_(rows), alpha_(alpha), start_(rows.n_leaves + 1, 0), leaves_(rows.n_leaves) {
    // The negated comparison also rejects NaN. A positive alpha makes each leaf's matrix positive
    // definite, even with fewer rows than columns or no rows at all, which the Cholesky factor
    // needs.
    if (!(alpha > 0) || !std::isfinite(alpha)) throw std::invalid_argument("the ridge penalty must be positive");
    if (rows.n == 0) throw std::invalid_argument("a head needs at least one row");
    // Rows grouped by leaf, ascending within a leaf (a counting sort).
    for (std::size_t i = 0; i < rows.n; ++i) ++start_[leaf_of(rows, i) + 1];
    // Turns counts into start positions: leaf sizes 2, 0, 3 are held as 0, 2, 0, 3 and become 0,
    // 2, 2, 5. Equal neighbours mark an empty leaf.
    for (std::size_t l = 0; l < rows.n_leaves; ++l) start_[l + 1] += start_[l];
    order_.resize(rows.n);
    // A copy serves as the moving write position of each leaf, because start_ must keep the group
    // bounds for solve.
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    // Leaf indices are used unchecked here because the counting loop has already passed every row
    // through leaf_of.
    for (std::size_t i = 0; i < rows.n; ++i) order_[fill[static_cast<std::size_t>(rows.leaf[i * rows.leaf_stride])]++] = i;

    const std::size_t blk = rows.d + 1;
    const double n = static_cast<double>(rows.n);
    // Each index writes only its own entry of leaves_, so the leaves need no locking.
    parallel_for(rows.n_leaves, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t l = begin; l < end; ++l) {
            const std::size_t count = start_[l + 1] - start_[l];
            Mat block(count, blk);
            for (std::size_t k = 0; k < count; ++k) {
                const double* z = rows.z + order_[start_[l] + k] * rows.d;
                block(static_cast<Eigen::Index>(k), 0) = 1.0;
                for (std::size_t j = 0; j < rows.d; ++j)
                    block(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j + 1)) = z[j];
            }
            Mat gram = Mat::Zero(blk, blk);
            // Only the lower triangle is filled, which is the one LLT reads by default.
            gram.selfadjointView<Eigen::Lower>().rankUpdate(block.transpose());
            Leaf& leaf = leaves_[l];
            // The product with the first unit vector picks the Gram matrix's first column: the
            // leaf's row count, then its sums of z. Dividing by the n of the whole tree gives mu,
            // so 4 rows out of 10 make mu[0] = 0.4. This has to come before alpha is added to the
            // diagonal.
            leaf.mu = gram.selfadjointView<Eigen::Lower>() * Vec::Unit(static_cast<Eigen::Index>(blk), 0);
            leaf.mu /= n;
            gram.diagonal().array() += alpha;
            leaf.factor.compute(gram);
            leaf.u = leaf.factor.solve(leaf.mu);
        }
    });
    // As M_l e_0 = n mu_l and the mu_l[0] sum to 1, 1 - n mu^T B^-1 mu reduces to alpha times this
    // sum. With one leaf, d = 0, n = 4 and alpha = 1, u is 0.2 and both forms give 0.2.
    double sum_u0 = 0;
    for (const Leaf& leaf : leaves_) sum_u0 += leaf.u[0];
    denominator_ = alpha * sum_u0;
}

// Defined here because destroying the vector of Leaf needs the complete type, which the header
// only declares.
TreeSystem::~TreeSystem() = default;

std::size_t TreeSystem::bytes() const {
    const std::size_t blk = rows_.d + 1;
    return leaves_.size() * (blk * blk + 2 * blk) * sizeof(double) + (order_.size() + start_.size()) * sizeof(std::size_t);
}

// Solves each leaf on its own for v = B^-1 r, then couples the leaves through the single number
// scale.
TreeHead TreeSystem::solve(const double* target, unsigned threads) const {
    const std::size_t blk = rows_.d + 1, n_leaves = leaves_.size();
    double mean = 0;
    for (std::size_t i = 0; i < rows_.n; ++i) mean += target[i];
    mean /= static_cast<double>(rows_.n);

    std::vector<Vec> v(n_leaves);
    parallel_for(n_leaves, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t l = begin; l < end; ++l) {
            Vec r = Vec::Zero(blk);
            for (std::size_t k = start_[l]; k < start_[l + 1]; ++k) {
                const std::size_t i = order_[k];
                // Centring the target is enough: the centred values sum to zero, so subtracting
                // the column means from z as well would not change r.
                const double centred = target[i] - mean;
                r[0] += centred;
                const double* z = rows_.z + i * rows_.d;
                for (std::size_t j = 0; j < rows_.d; ++j) r[static_cast<Eigen::Index>(j + 1)] += z[j] * centred;
            }
            v[l] = leaves_[l].factor.solve(r);
        }
    });
    // q is mu^T B^-1 r, summed serially in leaf order so that the thread count cannot change the
    // rounding. Sherman-Morrison then adds n * q / denominator_ times u to v.
    double q = 0;
    for (std::size_t l = 0; l < n_leaves; ++l) q += leaves_[l].mu.dot(v[l]);
    const double scale = static_cast<double>(rows_.n) * q / denominator_;

    TreeHead head;
    head.coef.resize(n_leaves * blk);
    double offset = 0;
    for (std::size_t l = 0; l < n_leaves; ++l) {
        Eigen::Map<Vec> w(head.coef.data() + l * blk, static_cast<Eigen::Index>(blk));
        w = v[l] + scale * leaves_[l].u;
        // Sums the column means times the coefficients, the mean fitted value before the
        // intercept. Subtracting it from the target mean makes the fit's mean equal the target's.
        offset += leaves_[l].mu.dot(w);
    }
    head.intercept = mean - offset;
    return head;
}

// The head must come from a tree with the same d and leaf count, as both set the offsets into
// coef. Without accumulate, out is not read and may hold anything.
void head_output(const TreeRows& rows, const TreeHead& head, double* out, bool accumulate, unsigned threads) {
    const std::size_t blk = rows.d + 1;
    parallel_for(rows.n, threads, kRowBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double* w = head.coef.data() + leaf_of(rows, i) * blk;
            const double* z = rows.z + i * rows.d;
            double value = head.intercept + w[0];
            for (std::size_t j = 0; j < rows.d; ++j) value += w[j + 1] * z[j];
            out[i] = accumulate ? out[i] + value : value;
        }
    });
}

Backfit::Backfit(BackfitProblem problem, std::vector<double> total, std::size_t cache_bytes, unsigned threads)
    : problem_(std::move(problem)), total_(std::move(total)), heads_(problem_.n_trees), systems_(problem_.n_trees),
      threads_(threads) {
    std::size_t leaves = 0;
    for (std::size_t count : problem_.n_leaves) leaves += count;
    const std::size_t blk = problem_.d + 1;
    // The choice is all or nothing, from the size of the factors and vectors alone: 100 leaves
    // with d = 9 count as 100 * 120 * 8 = 96000 bytes. Row index arrays are left out of this sum.
    keep_systems_ = leaves * (blk * blk + 2 * blk) * sizeof(double) <= cache_bytes;
}

Backfit::~Backfit() = default;

TreeRows Backfit::tree_rows(std::size_t t) const {
    return {problem_.z, problem_.n, problem_.d, problem_.regions + t, problem_.n_trees, problem_.n_leaves[t]};
}

// The tree's current contribution on the training rows: its head, or its
// own leaf values before its first head (nothing on the legacy start).
void Backfit::contribution(std::size_t t, double* out) const {
    const TreeRows rows = tree_rows(t);
    if (heads_[t]) {
        head_output(rows, *heads_[t], out, false, threads_);
        return;
    }
    const double* values = problem_.leaf_values[t];
    for (std::size_t i = 0; i < rows.n; ++i) out[i] = values ? values[leaf_of(rows, i)] : 0.0;
}

// Keeps total_ equal to the start plus all changes in the trees' contributions, so each tree is
// fitted against the heads already renewed in this pass.
void Backfit::pass() {
    const std::size_t n = problem_.n;
    std::vector<double> old(n), target(n), fresh(n);
    for (std::size_t t = 0; t < problem_.n_trees; ++t) {
        const TreeRows rows = tree_rows(t);
        // Must run before heads_[t] is replaced, since the old contribution is recomputed from the
        // current head and not stored.
        contribution(t, old.data());
        for (std::size_t i = 0; i < n; ++i) {
            if (problem_.classification) {
                const double p = std::clamp(expit(total_[i]), 1e-07, 1.0 - 1e-07);
                // With total 0 and y = 1, p is 0.5 and the target is the old contribution plus
                // 0.5.
                target[i] = old[i] + (problem_.y[i] - p);
            } else {
                // Takes this tree out of the total first: y = 5, total 4 and old 1 leave a target
                // of 2.
                target[i] = problem_.y[i] - (total_[i] - old[i]);
            }
        }
        std::unique_ptr<TreeSystem> local;
        TreeSystem* system = systems_[t].get();
        if (!system) {
            local = std::make_unique<TreeSystem>(rows, problem_.alpha, threads_);
            system = local.get();
            // Moving the unique_ptr hands over ownership but leaves the object in place, so system
            // stays valid. Otherwise local frees it at the end of this iteration.
            if (keep_systems_) systems_[t] = std::move(local);
        }
        heads_[t] = system->solve(target.data(), threads_);
        head_output(rows, *heads_[t], fresh.data(), false, threads_);
        for (std::size_t i = 0; i < n; ++i) total_[i] += fresh[i] - old[i];
    }
}

void predict_sum(const double* z, std::size_t n, std::size_t d, const std::int64_t* regions,
                 const std::vector<TreeTerm>& terms, double bias, double* out, unsigned threads) {
    const std::size_t n_trees = terms.size(), blk = d + 1;
    // Blocks are a quarter of the usual size, 1024 rows, as each row here visits all the trees.
    parallel_for(n, threads, kRowBlock / 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double value = bias;
            const double* zi = z + i * d;
            for (std::size_t t = 0; t < n_trees; ++t) {
                const TreeTerm& term = terms[t];
                const TreeRows rows{z, n, d, regions + t, n_trees, term.n_leaves};
                const std::size_t leaf = leaf_of(rows, i);
                if (!term.coef) {
                    value += term.leaf_values[leaf];
                    continue;
                }
                // A leaf's block has d + 1 entries, offset first, so slope j sits at w[j + 1].
                const double* w = term.coef + leaf * blk;
                double head = term.intercept + w[0];
                for (std::size_t j = 0; j < d; ++j) head += w[j + 1] * zi[j];
                value += head;
            }
            out[i] = value;
        }
    });
}

void decompose(const double* x, std::size_t n, std::size_t d, const std::int64_t* regions,
               const std::vector<LeafSlopes>& trees, double bias, double* intercept, double* contributions,
               unsigned threads) {
    const std::size_t n_trees = trees.size();
    parallel_for(n, threads, kRowBlock / 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double base = bias;
            double* c = contributions + i * d;
            // The slopes of all trees are added into this row, so it has to start at zero whatever
            // the caller passed.
            std::fill(c, c + d, 0.0);
            const double* xi = x + i * d;
            for (std::size_t t = 0; t < n_trees; ++t) {
                const LeafSlopes& tree = trees[t];
                const TreeRows rows{x, n, d, regions + t, n_trees, tree.n_leaves};
                const std::size_t leaf = leaf_of(rows, i);
                if (!tree.slopes) {
                    base += tree.leaf_values[leaf];
                    continue;
                }
                base += tree.intercepts[leaf];
                // Slopes are spaced by d and not d + 1, because the leaf's offset is held apart in
                // intercepts.
                const double* w = tree.slopes + leaf * d;
                for (std::size_t j = 0; j < d; ++j) c[j] += w[j] * xi[j];
            }
            intercept[i] = base;
        }
    });
}

// With d = 2 and 3 leaves a row is 9 wide, and a row reaching leaf 1 fills columns 3 to 5.
void fill_embedding(const TreeRows& rows, double* phi) {
    const std::size_t blk = rows.d + 1, width = rows.n_leaves * blk;
    std::fill(phi, phi + rows.n * width, 0.0);
    for (std::size_t i = 0; i < rows.n; ++i) {
        double* block = phi + i * width + leaf_of(rows, i) * blk;
        block[0] = 1.0;
        std::copy(rows.z + i * rows.d, rows.z + (i + 1) * rows.d, block + 1);
    }
}

}  // namespace qv::native::directrs
