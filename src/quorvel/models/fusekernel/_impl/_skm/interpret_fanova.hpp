// The penalised backfitting of the spectral interpreter's functional ANOVA
// on plain arrays: quantile bins, roughness penalties, the 1-D and 2-D
// smoothers with their purification, the sweeps and the final centring.
// Included by interpret.cpp only; no Python objects.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace quorvel::models::fusekernel::_impl::_skm::interpret {

// One fitted feature: its bins over the reference rows and the factored
// system of its smoother (the matrix is the same in every sweep).
struct FeatureBins {
    std::vector<long long> bin;    // bin of every row, 0 .. nb - 1
    std::vector<double> count;     // rows per bin
    std::vector<double> mass;      // count / N
    std::vector<double> center;    // mean value of the bin's rows, or the midpoint of its edges
    Eigen::MatrixXd penalty;       // second-difference roughness D^T D (zero below 3 bins)
    Eigen::PartialPivLU<Eigen::MatrixXd> system;
    long long nb = 0;
};

// One interaction pair: its cells and its factored smoother.
struct PairCells {
    long long j = 0, k = 0;        // positions in the fitted-feature table
    std::vector<long long> cell;   // flat cell of every row, bin_j * nb_k + bin_k
    std::vector<double> count;     // rows per cell
    Eigen::PartialPivLU<Eigen::MatrixXd> system;
};

struct FanovaSettings {
    double smooth_main = 1.0, smooth_pair = 4.0, tol = 1e-10, eps = 0.0;
    long long backfit_iters = 25, purify_iters = 40;
};

// The bins of one column from its sorted distinct quantile edges (at least
// one value): a value goes to the number of interior edges at or below it,
// so a value equal to an interior edge falls into the upper bin.
inline FeatureBins bin_column(const std::vector<double>& col, std::vector<double> edges) {
    if (edges.size() < 2) {
        const auto [lo, hi] = std::minmax_element(col.begin(), col.end());
        edges = {*lo, *hi + 1e-09};
    }
    FeatureBins f;
    f.nb = static_cast<long long>(edges.size()) - 1;
    const std::size_t N = col.size();
    f.bin.resize(N);
    f.count.assign(f.nb, 0.0);
    std::vector<double> sums(f.nb, 0.0);
    const auto inner_begin = edges.begin() + 1, inner_end = edges.end() - 1;
    for (std::size_t i = 0; i < N; ++i) {
        long long b = std::upper_bound(inner_begin, inner_end, col[i]) - inner_begin;
        b = std::clamp(b, 0LL, f.nb - 1);
        f.bin[i] = b;
        f.count[b] += 1.0;
        sums[b] += col[i];
    }
    f.mass.resize(f.nb);
    f.center.resize(f.nb);
    for (long long b = 0; b < f.nb; ++b) {
        f.mass[b] = f.count[b] / static_cast<double>(N);
        f.center[b] = f.count[b] > 0 ? sums[b] / f.count[b] : 0.5 * (edges[b] + edges[b + 1]);
    }
    return f;
}

// D^T D for the (nb - 2, nb) second-difference matrix D; zero for nb < 3.
inline Eigen::MatrixXd roughness(long long nb) {
    Eigen::MatrixXd pen = Eigen::MatrixXd::Zero(nb, nb);
    if (nb < 3) return pen;
    const double row[3] = {1.0, -2.0, 1.0};
    for (long long r = 0; r + 2 < nb; ++r)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) pen(r + a, r + b) += row[a] * row[b];
    return pen;
}

// (diag(count) + lam * penalty + eps * I), factored once.
inline Eigen::PartialPivLU<Eigen::MatrixXd> smoother(const std::vector<double>& count, const Eigen::MatrixXd& penalty,
                                                     double lam, double eps) {
    const long long n = static_cast<long long>(count.size());
    Eigen::MatrixXd A = lam * penalty;
    for (long long i = 0; i < n; ++i) A(i, i) += count[i] + eps;
    return Eigen::PartialPivLU<Eigen::MatrixXd>(A);
}

inline void prepare_feature(FeatureBins& f, const FanovaSettings& s) {
    f.penalty = roughness(f.nb);
    double mean_count = 0.0;
    for (double c : f.count) mean_count += c;
    mean_count /= static_cast<double>(f.nb);
    f.system = smoother(f.count, f.penalty, s.smooth_main * mean_count, s.eps);
}

inline PairCells prepare_pair(const std::vector<FeatureBins>& feats, long long j, long long k, const FanovaSettings& s) {
    const FeatureBins& fj = feats[j];
    const FeatureBins& fk = feats[k];
    PairCells p;
    p.j = j;
    p.k = k;
    const long long cells = fj.nb * fk.nb;
    p.cell.resize(fj.bin.size());
    p.count.assign(cells, 0.0);
    for (std::size_t i = 0; i < fj.bin.size(); ++i) {
        p.cell[i] = fj.bin[i] * fk.nb + fk.bin[i];
        p.count[p.cell[i]] += 1.0;
    }
    // Second differences along both axes of the row-major surface:
    // kron(pen_j, I_k) + kron(I_j, pen_k).
    Eigen::MatrixXd A2 = Eigen::MatrixXd::Zero(cells, cells);
    for (long long a = 0; a < fj.nb; ++a)
        for (long long a2 = 0; a2 < fj.nb; ++a2)
            if (fj.penalty(a, a2) != 0.0)
                for (long long b = 0; b < fk.nb; ++b) A2(a * fk.nb + b, a2 * fk.nb + b) += fj.penalty(a, a2);
    for (long long a = 0; a < fj.nb; ++a)
        for (long long b = 0; b < fk.nb; ++b)
            for (long long b2 = 0; b2 < fk.nb; ++b2) A2(a * fk.nb + b, a * fk.nb + b2) += fk.penalty(b, b2);
    const double N = static_cast<double>(fj.bin.size());
    const double lam = s.smooth_pair * (N / static_cast<double>(cells));
    p.system = smoother(p.count, A2, lam, s.eps);
    return p;
}

// Sums of `resid` over the groups `group` (0 .. groups - 1).
inline Eigen::VectorXd group_sums(const std::vector<long long>& group, const std::vector<double>& resid, long long groups) {
    Eigen::VectorXd b = Eigen::VectorXd::Zero(groups);
    for (std::size_t i = 0; i < group.size(); ++i) b[group[i]] += resid[i];
    return b;
}

// The penalised 1-D smoother of the partial residual, with mass-weighted mean zero.
inline std::vector<double> smooth1d(const FeatureBins& f, const std::vector<double>& resid) {
    Eigen::VectorXd s = f.system.solve(group_sums(f.bin, resid, f.nb));
    double mu = 0.0;
    for (long long b = 0; b < f.nb; ++b) mu += f.mass[b] * s[b];
    std::vector<double> out(f.nb);
    for (long long b = 0; b < f.nb; ++b) out[b] = s[b] - mu;
    return out;
}

// Sweeps the weighted row means, then the weighted column means, out of
// the row-major surface T (nr x nc) until both fall below tol.
inline void purify(std::vector<double>& T, const std::vector<double>& count, long long nr, long long nc, double N,
                   const FanovaSettings& s) {
    std::vector<double> wr(nr, 0.0), wc(nc, 0.0);
    for (long long r = 0; r < nr; ++r)
        for (long long c = 0; c < nc; ++c) {
            wr[r] += count[r * nc + c] / N;
            wc[c] += count[r * nc + c] / N;
        }
    for (long long it = 0; it < s.purify_iters; ++it) {
        double largest = 0.0;
        for (long long r = 0; r < nr; ++r) {
            if (!(wr[r] > 0)) continue;
            double acc = 0.0;
            for (long long c = 0; c < nc; ++c) acc += count[r * nc + c] / N * T[r * nc + c];
            const double rm = acc / std::max(wr[r], 1e-300);
            for (long long c = 0; c < nc; ++c) T[r * nc + c] -= rm;
            largest = std::max(largest, std::abs(rm));
        }
        for (long long c = 0; c < nc; ++c) {
            if (!(wc[c] > 0)) continue;
            double acc = 0.0;
            for (long long r = 0; r < nr; ++r) acc += count[r * nc + c] / N * T[r * nc + c];
            const double cm = acc / std::max(wc[c], 1e-300);
            for (long long r = 0; r < nr; ++r) T[r * nc + c] -= cm;
            largest = std::max(largest, std::abs(cm));
        }
        if (largest < s.tol) break;
    }
}

inline std::vector<double> smooth2d(const std::vector<FeatureBins>& feats, const PairCells& p,
                                    const std::vector<double>& resid, const FanovaSettings& s) {
    const long long nr = feats[p.j].nb, nc = feats[p.k].nb;
    Eigen::VectorXd t = p.system.solve(group_sums(p.cell, resid, nr * nc));
    std::vector<double> T(t.data(), t.data() + t.size());
    purify(T, p.count, nr, nc, static_cast<double>(p.cell.size()), s);
    return T;
}

// The fitted components: per bin (mains) and per cell (pairs), and f0.
struct Components {
    double f0 = 0.0;
    std::vector<std::vector<double>> main;   // one per fitted feature
    std::vector<std::vector<double>> pair;   // one per pair, row-major
    std::vector<double> recon;               // f0 + all components, per row
};

// Replaces `current` (a component read at every row) by `fresh`, keeping
// `recon` the sum of all components; returns the largest change.
inline double swap_in(std::vector<double>& current, const std::vector<double>& fresh, std::vector<double>& recon) {
    double delta = 0.0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        recon[i] += fresh[i] - current[i];
        delta = std::max(delta, std::abs(fresh[i] - current[i]));
        current[i] = fresh[i];
    }
    return delta;
}

inline std::vector<double> at_rows(const std::vector<double>& values, const std::vector<long long>& group) {
    std::vector<double> out(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) out[i] = values[group[i]];
    return out;
}

// Backfitting sweeps (every main effect, then every pair) until the
// largest row-level change falls below tol, then the final centring of
// the main effects into f0 and the reconstruction rebuilt from scratch.
inline Components backfit(const std::vector<FeatureBins>& feats, const std::vector<PairCells>& pairs,
                          const std::vector<double>& y, double f0, const FanovaSettings& s) {
    const std::size_t N = y.size();
    Components c;
    c.main.reserve(feats.size());
    for (const FeatureBins& f : feats) c.main.emplace_back(f.nb, 0.0);
    for (const PairCells& p : pairs) c.pair.emplace_back(feats[p.j].nb * feats[p.k].nb, 0.0);
    std::vector<std::vector<double>> fit_main(feats.size(), std::vector<double>(N, 0.0));
    std::vector<std::vector<double>> fit_pair(pairs.size(), std::vector<double>(N, 0.0));
    std::vector<double> recon(N, f0), partial(N);
    auto partial_residual = [&](const std::vector<double>& own) {
        for (std::size_t i = 0; i < N; ++i) partial[i] = y[i] - recon[i] + own[i];
    };
    for (long long sweep = 0; sweep < s.backfit_iters; ++sweep) {
        double delta = 0.0;
        for (std::size_t j = 0; j < feats.size(); ++j) {
            partial_residual(fit_main[j]);
            c.main[j] = smooth1d(feats[j], partial);
            delta = std::max(delta, swap_in(fit_main[j], at_rows(c.main[j], feats[j].bin), recon));
        }
        for (std::size_t q = 0; q < pairs.size(); ++q) {
            partial_residual(fit_pair[q]);
            c.pair[q] = smooth2d(feats, pairs[q], partial, s);
            delta = std::max(delta, swap_in(fit_pair[q], at_rows(c.pair[q], pairs[q].cell), recon));
        }
        if (delta < s.tol) break;
    }
    for (std::size_t j = 0; j < feats.size(); ++j) {
        double mu = 0.0;
        for (long long b = 0; b < feats[j].nb; ++b) mu += feats[j].mass[b] * c.main[j][b];
        for (double& v : c.main[j]) v -= mu;
        f0 += mu;
    }
    c.f0 = f0;
    c.recon.assign(N, f0);
    for (std::size_t j = 0; j < feats.size(); ++j)
        for (std::size_t i = 0; i < N; ++i) c.recon[i] += c.main[j][feats[j].bin[i]];
    for (std::size_t q = 0; q < pairs.size(); ++q)
        for (std::size_t i = 0; i < N; ++i) c.recon[i] += c.pair[q][pairs[q].cell[i]];
    return c;
}

// Mass-weighted second moment of per-group values.
inline double weighted_square(const std::vector<double>& values, const std::vector<double>& count, double N) {
    double acc = 0.0;
    for (std::size_t b = 0; b < values.size(); ++b) acc += count[b] / N * values[b] * values[b];
    return acc;
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::interpret
