// The neural-tree pair kernel: soft-split terms at rows and the threaded
// exact leave-one-out ridge purification of every pair (see the header).
#include "native/soft_split_pairs.hpp"

#include "native/parallel.hpp"
#include "native/tree_tables.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace qv::native::soft_split {

namespace {

// Saturates cleanly: for a very negative z the exponential overflows to infinity and the result is
// 0, for a large z it is 1.
double expit(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The gates of every leaf of a group at every row: rows x leaves, row-major.
std::vector<double> gates_of(const Group& g, const double* x, std::size_t stride, std::size_t rows) {
    const std::size_t L = g.leaves();
    std::vector<double> out(rows * L);
    for (std::size_t i = 0; i < rows; ++i) {
        // x is row-major with `stride` doubles a row; the gates of a group depend on its one split
        // feature only.
        const double v = x[i * stride + g.feature];
        for (std::size_t r = 0; r < L; ++r) out[i * L + r] = gate(g.lower[r], g.upper[r], v, g.temperature);
    }
    return out;
}

// A term from gates formed beforehand (rows x leaves of its group).
void term_from_gates(const Group& g, const double* gates, const double* x, std::size_t stride, std::size_t rows,
                     std::size_t a, std::size_t b, const double* d, double* out, bool accumulate) {
    const std::size_t L = g.leaves(), W = g.width;
    for (std::size_t i = 0; i < rows; ++i) {
        // Gate-weighted sums over the leaves of the two slopes and the intercept. With gates 0.75
        // and 0.25 and slopes 2 and 6 for feature a, ca is 3; d[0] = 2 and x = 4 then contribute
        // 6.
        double ca = 0, cb = 0, bias = 0;
        for (std::size_t r = 0; r < L; ++r) {
            const double gr = gates[i * L + r];
            ca += gr * g.coef[r * W + a];
            cb += gr * g.coef[r * W + b];
            bias += gr * g.intercept[r];
        }
        const double v = (ca / d[0]) * x[i * stride + a] + (cb / d[1]) * x[i * stride + b] + bias / d[2];
        // Accumulating lets several terms of a pair sum into one output; otherwise the old
        // contents of out are never read.
        out[i] = accumulate ? out[i] + v : v;
    }
}

// Guards the unchecked indexing in gates_of and term_from_gates, so it must run before either. A
// group may carry slopes for fewer columns than the input has, but not for more.
void check_group(const Group& g, std::size_t width) {
    const std::size_t L = g.leaves();
    if (g.lower.size() != L || g.upper.size() != L || g.coef.size() != L * g.width)
        throw std::invalid_argument("a split group's bounds, slopes and intercepts disagree on its number of leaves");
    if (g.feature >= width || g.width > width)
        throw std::invalid_argument("a split group names a column outside the inputs");
}

// One feature's basis at every row as compressed rows: at most degree + 1
// non-zeros a row (the Cox-de Boor basis of tree_tables, clamped to the knots).
struct SparseBasis {
    // The entries of row i lie at start[i] .. start[i + 1] - 1 of column and value.
    std::vector<std::size_t> start;  // rows + 1
    std::vector<std::uint32_t> column;
    std::vector<double> value;
    std::size_t columns = 0;
};

// x points at the feature's value in the first row, and the following ones are `stride` doubles
// apart. The basis is evaluated densely one chunk of rows at a time, so the dense buffer stays at
// 1024 rows however long the sample is.
SparseBasis sparse_basis(const double* x, std::size_t stride, std::size_t rows, const Knots& k) {
    constexpr std::size_t kChunk = 1024;
    SparseBasis out;
    out.columns = k.columns();
    out.start.reserve(rows + 1);
    out.start.push_back(0);
    std::vector<double> column(kChunk), dense(kChunk * out.columns);
    for (std::size_t first = 0; first < rows; first += kChunk) {
        const std::size_t n = std::min(kChunk, rows - first);
        // Gathers the strided values into consecutive ones, the form in which they are handed to
        // bspline_basis.
        for (std::size_t i = 0; i < n; ++i) column[i] = x[(first + i) * stride];
        bspline_basis(column.data(), n, k.degree, k.vector.data(), k.vector.size(), dense.data());
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < out.columns; ++c)
                if (const double v = dense[i * out.columns + c]; v != 0) {
                    out.column.push_back(static_cast<std::uint32_t>(c));
                    out.value.push_back(v);
                }
            // Pushed for every row, even one without non-zeros, so that start[i + 1] exists for
            // each row i.
            out.start.push_back(out.column.size());
        }
    }
    return out;
}

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// The exact leave-one-out fit of one pair from its two sparse bases and raw output y.
PairFit ridge_loo(const SparseBasis& ba, const SparseBasis& bb, const std::vector<double>& y,
                  const std::vector<double>& alphas) {
    // The columns of the first basis come first, 0 .. m1 - 1, then those of the second, m1 .. m -
    // 1. A, mu, w and the returned coefficients all share this layout.
    const std::size_t n = y.size(), m1 = ba.columns, m = m1 + bb.columns;
    const double rows = static_cast<double>(n);
    double y_mean = 0;
    for (double v : y) y_mean += v;
    y_mean /= rows;

    // Gram matrix, column sums and the cross products with the centred output.
    Matrix A = Matrix::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    Vector s = Vector::Zero(static_cast<Eigen::Index>(m)), xy = Vector::Zero(static_cast<Eigen::Index>(m));
    std::vector<std::pair<Eigen::Index, double>> row;
    // Loads the non-zeros of row i of the joined design into `row`, a shared buffer that the next
    // call overwrites.
    auto entries_of = [&](std::size_t i) {
        row.clear();
        for (std::size_t e = ba.start[i]; e < ba.start[i + 1]; ++e) row.emplace_back(ba.column[e], ba.value[e]);
        for (std::size_t e = bb.start[i]; e < bb.start[i + 1]; ++e)
            row.emplace_back(static_cast<Eigen::Index>(m1 + bb.column[e]), bb.value[e]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        entries_of(i);
        const double yc = y[i] - y_mean;
        // Touches only products of non-zeros: two cubic bases give at most 8 entries a row, thus
        // 64 updates of A instead of m * m.
        for (const auto& [ci, vi] : row) {
            s[ci] += vi;
            // The basis values need no centring here: yc sums to zero over the rows, so
            // subtracting the column means would not change the total.
            xy[ci] += vi * yc;
            for (const auto& [cj, vj] : row) A(ci, cj) += vi * vj;
        }
    }
    const Vector mu = s / rows;
    // Equals the Gram matrix of the mean-centred columns, without ever forming the centred design,
    // which would no longer be sparse.
    const Matrix centred = A - rows * mu * mu.transpose();
    // Decomposed once for all penalties: alpha only shifts the eigenvalues, so trying another one
    // costs no new factorisation.
    Eigen::SelfAdjointEigenSolver<Matrix> eigen(centred);
    if (eigen.info() != Eigen::Success) throw std::runtime_error("the eigen-decomposition of a pair's Gram matrix failed");
    const Vector& lambda = eigen.eigenvalues();
    const Matrix& V = eigen.eigenvectors();
    // The cross products and the column means in the eigenbasis, where the ridge system is
    // diagonal.
    const Vector q = V.transpose() * xy, v_mu = V.transpose() * mu;

    std::vector<Vector> inverse;
    // The diagonal of the inverse ridge system for each penalty: an eigenvalue of 3 with alpha 1
    // gives 0.25.
    for (double alpha : alphas) inverse.push_back((lambda.array() + alpha).inverse().matrix());
    std::vector<double> score(alphas.size(), 0.0);
    Vector z(static_cast<Eigen::Index>(m));
    for (std::size_t i = 0; i < n; ++i) {
        entries_of(i);
        // Builds the centred row in the eigenbasis, V' (row - mu), starting from the mean part and
        // adding one row of V per non-zero.
        z = -v_mu;
        for (const auto& [c, v] : row) z += v * V.row(c).transpose();
        const double yc = y[i] - y_mean;
        for (std::size_t k = 0; k < alphas.size(); ++k) {
            const Vector& inv = inverse[k];
            // Centred prediction for row i by the fit on all rows.
            const double fit = (z.array() * q.array() * inv.array()).sum();
            // How strongly row i pulls its own prediction; the 1 / rows part comes from the
            // intercept, which is not penalised.
            const double leverage = 1.0 / rows + (z.array().square() * inv.array()).sum();
            // The residual row i would have if the model, intercept included, were fitted without
            // it, obtained without refitting: a residual of 0.6 at leverage 0.25 becomes 0.8.
            const double e = (yc - fit) / (1.0 - leverage);
            score[k] += e * e;
        }
    }
    // The strict comparison keeps the earlier penalty on a tie, so the order of alphas matters.
    std::size_t best = 0;
    for (std::size_t k = 1; k < alphas.size(); ++k)
        if (score[k] < score[best]) best = k;

    // Turns the solution back from the eigenbasis to one weight per basis column.
    const Vector w = V * (inverse[best].array() * q.array()).matrix();
    PairFit fit;
    fit.coef.assign(w.data(), w.data() + m);
    fit.alpha = alphas[best];
    // The sample mean of each feature's part of the fit, taken from the column means. The
    // intercept is set so that intercept + mean_a + mean_b equals the mean of y.
    fit.mean_a = mu.head(static_cast<Eigen::Index>(m1)).dot(w.head(static_cast<Eigen::Index>(m1)));
    fit.mean_b = mu.tail(static_cast<Eigen::Index>(m - m1)).dot(w.tail(static_cast<Eigen::Index>(m - m1)));
    fit.intercept = y_mean - mu.dot(w);
    return fit;
}

}  // namespace

// A soft window: one sigmoid rises at lower, the other falls at upper. With bounds 0 and 2,
// temperature 1 and x = 1, both factors are 0.731 and the gate is 0.534. For a positive
// temperature and finite x, an infinite lower of -inf or upper of +inf makes its factor 1, leaving
// that side open.
double gate(double lower, double upper, double x, double temperature) {
    return expit((x - lower) / temperature) * (1.0 - expit((x - upper) / temperature));
}

void term_values(const Group& group, const double* x, std::size_t stride, std::size_t rows, std::size_t a,
                 std::size_t b, const double* denominators, double* out, bool accumulate) {
    // The stride doubles as the number of input columns, so the split feature and the slopes must
    // fit within one row.
    check_group(group, stride);
    if (a >= group.width || b >= group.width) throw std::invalid_argument("a term's pair names a feature without slopes");
    const std::vector<double> gates = gates_of(group, x, stride, rows);
    term_from_gates(group, gates.data(), x, stride, rows, a, b, denominators, out, accumulate);
}

// Checks all indices first, then prepares bases and gates shared by the pairs, and finally fits
// the pairs in parallel. The later stages index without checks and rely on this order.
std::vector<PairFit> purify_pairs(const double* sample, std::size_t rows, std::size_t width,
                                  const std::vector<Group>& groups, const std::vector<Knots>& knots,
                                  const std::vector<Pair>& pairs, const std::vector<double>& alphas, unsigned threads) {
    if (alphas.empty()) throw std::invalid_argument("the ridge fit needs at least one penalty");
    if (knots.size() != width) throw std::invalid_argument("every input feature needs its knot vector");
    for (const Group& g : groups) check_group(g, width);
    // Marks the features that occur in some pair. Others need an entry in knots, but its contents
    // are not checked and no basis is built from it.
    std::vector<bool> used(width, false);
    for (const Pair& p : pairs) {
        if (p.a >= width || p.b >= width) throw std::invalid_argument("a pair names a column outside the inputs");
        for (const Term& t : p.terms) {
            if (t.group >= groups.size()) throw std::invalid_argument("a term names an unknown split group");
            if (p.a >= groups[t.group].width || p.b >= groups[t.group].width)
                throw std::invalid_argument("a term's pair names a feature without slopes");
        }
        used[p.a] = used[p.b] = true;
    }
    for (std::size_t f = 0; f < width; ++f)
        if (used[f] && knots[f].vector.size() < knots[f].degree + 2)
            throw std::invalid_argument("a knot vector needs at least degree + 2 knots");

    // Once per feature and per group: the sparse bases and the gates.
    std::vector<SparseBasis> bases(width);
    // Each index writes only its own slot of a vector sized beforehand, so the threads need no
    // lock; the two loops below follow the same rule.
    parallel_for(width, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f)
            if (used[f]) bases[f] = sparse_basis(sample + f, width, rows, knots[f]);
    });
    std::vector<std::vector<double>> gates(groups.size());
    // Gates depend on the group and not on the pair, so terms of different pairs that name the
    // same group reuse them.
    parallel_for(groups.size(), threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) gates[g] = gates_of(groups[g], sample, width, rows);
    });

    std::vector<PairFit> fits(pairs.size());
    parallel_for(pairs.size(), threads, 1, [&](std::size_t begin, std::size_t end) {
        // One buffer per block of pairs. It must be zeroed for each pair because the terms add
        // into it; a pair without terms therefore fits an all-zero output.
        std::vector<double> y(rows);
        for (std::size_t p = begin; p < end; ++p) {
            const Pair& pair = pairs[p];
            std::fill(y.begin(), y.end(), 0.0);
            for (const Term& t : pair.terms)
                term_from_gates(groups[t.group], gates[t.group].data(), sample, width, rows, pair.a, pair.b,
                                t.denominators, y.data(), true);
            fits[p] = ridge_loo(bases[pair.a], bases[pair.b], y, alphas);
        }
    });
    return fits;
}

// Reaches the result of ridge_loo by brute force on a dense design: one full refit per left-out
// row and penalty. The choice of penalty and the meaning of the returned means match, so the two
// can be compared field by field.
PairFit ridge_loo_naive(const double* design, std::size_t rows, std::size_t columns, std::size_t columns_a,
                        const double* y, const std::vector<double>& alphas) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows), m = static_cast<Eigen::Index>(columns);
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> X(design, n, m);
    const Eigen::Map<const Vector> Y(y, n);
    struct Fit {
        Vector w;
        double intercept;
        Vector mu;
    };
    // Fits on the kept rows alone. The means are recomputed from them, so the left-out row
    // influences neither the slopes nor the intercept.
    auto fit_on = [&](const std::vector<Eigen::Index>& keep, double alpha) {
        Matrix Xs(static_cast<Eigen::Index>(keep.size()), m);
        Vector Ys(static_cast<Eigen::Index>(keep.size()));
        for (std::size_t r = 0; r < keep.size(); ++r) {
            Xs.row(static_cast<Eigen::Index>(r)) = X.row(keep[r]);
            Ys[static_cast<Eigen::Index>(r)] = Y[keep[r]];
        }
        const Vector mu = Xs.colwise().mean().transpose();
        const double y_mean = Ys.mean();
        const Matrix Xc = Xs.rowwise() - mu.transpose();
        // Alpha is added to the centred Gram matrix, so it penalises the slopes but not the
        // intercept.
        const Matrix G = Xc.transpose() * Xc + alpha * Matrix::Identity(m, m);
        const Vector w = G.ldlt().solve(Xc.transpose() * (Ys.array() - y_mean).matrix());
        return Fit{w, y_mean - mu.dot(w), mu};
    };
    std::size_t best = 0;
    double best_score = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < alphas.size(); ++k) {
        double score = 0;
        for (Eigen::Index out = 0; out < n; ++out) {
            std::vector<Eigen::Index> keep;
            for (Eigen::Index r = 0; r < n; ++r)
                if (r != out) keep.push_back(r);
            const Fit f = fit_on(keep, alphas[k]);
            // The left-out row is predicted in raw, uncentred coordinates, which is why the fit
            // returns an intercept.
            const double e = Y[out] - (f.intercept + X.row(out).dot(f.w));
            score += e * e;
        }
        // Strictly smaller, so a tie keeps the earlier penalty, as in ridge_loo.
        if (score < best_score) best_score = score, best = k;
    }
    // With the penalty chosen, the returned fit uses all rows again.
    std::vector<Eigen::Index> all(static_cast<std::size_t>(n));
    for (Eigen::Index r = 0; r < n; ++r) all[static_cast<std::size_t>(r)] = r;
    const Fit f = fit_on(all, alphas[best]);
    PairFit out;
    out.coef.assign(f.w.data(), f.w.data() + m);
    out.intercept = f.intercept;
    out.alpha = alphas[best];
    // The first columns_a columns of the design belong to the first feature, the rest to the
    // second.
    const Eigen::Index ma = static_cast<Eigen::Index>(columns_a);
    out.mean_a = f.mu.head(ma).dot(f.w.head(ma));
    out.mean_b = f.mu.tail(m - ma).dot(f.w.tail(m - ma));
    return out;
}

}  // namespace qv::native::soft_split
