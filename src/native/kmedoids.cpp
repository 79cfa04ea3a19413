// k-medoids by the alternate and pam methods (kmedoids.hpp).
#include "native/kmedoids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "native/parallel.hpp"

namespace qv::native {

double numpy_pairwise_sum(const double* values, std::size_t n, std::size_t stride) {
    // numpy's block below which it adds in eight partial sums.
    constexpr std::size_t kBlock = 128;
    auto at = [&](std::size_t i) { return values[i * stride]; };
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += at(i);
        return sum;
    }
    if (n <= kBlock) {
        double r[8];
        for (std::size_t t = 0; t < 8; ++t) r[t] = at(t);
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t t = 0; t < 8; ++t) r[t] += at(i + t);
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += at(i);
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return numpy_pairwise_sum(values, half, stride) + numpy_pairwise_sum(values + half * stride, n - half, stride);
}

namespace {

// A reduction along numpy's contiguous axis starts from the identity 0.0.
double numpy_row_sum(const double* values, std::size_t n) { return 0.0 + numpy_pairwise_sum(values, n, 1); }

void check_arguments(const double* D, std::size_t m, const std::int64_t* first, std::size_t k) {
    if (k == 0 || k > m)
        throw std::invalid_argument("k-medoids: " + std::to_string(k) + " medoids asked of " + std::to_string(m) +
                                    " rows; ask for 1 to " + std::to_string(m));
    std::vector<char> taken(m, 0);
    for (std::size_t p = 0; p < k; ++p) {
        const std::int64_t row = first[p];
        if (row < 0 || static_cast<std::size_t>(row) >= m)
            throw std::invalid_argument("k-medoids: first medoid " + std::to_string(row) + " is not a row of the " +
                                        std::to_string(m) + " x " + std::to_string(m) + " matrix");
        if (taken[static_cast<std::size_t>(row)]++)
            throw std::invalid_argument("k-medoids: first medoid " + std::to_string(row) + " is given twice");
    }
    for (std::size_t i = 0; i < m * m; ++i)
        if (!std::isfinite(D[i]))
            throw std::invalid_argument("k-medoids: the distance at row " + std::to_string(i / m) + ", column " +
                                        std::to_string(i % m) + " is not finite");
}

// The label of every column: the first position of its smallest medoid row
// value (numpy's argmin over the medoid rows).
std::vector<std::int64_t> nearest_medoids(const double* D, std::size_t m, const std::vector<std::int64_t>& medoids) {
    std::vector<std::int64_t> labels(m, 0);
    std::vector<double> best(D + static_cast<std::size_t>(medoids[0]) * m,
                             D + static_cast<std::size_t>(medoids[0]) * m + m);
    for (std::size_t p = 1; p < medoids.size(); ++p) {
        const double* row = D + static_cast<std::size_t>(medoids[p]) * m;
        for (std::size_t j = 0; j < m; ++j)
            if (row[j] < best[j]) {
                best[j] = row[j];
                labels[j] = static_cast<std::int64_t>(p);
            }
    }
    return labels;
}

// The members of every cluster, ascending.
std::vector<std::vector<std::size_t>> members_of(const std::vector<std::int64_t>& labels, std::size_t k) {
    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t j = 0; j < labels.size(); ++j) members[static_cast<std::size_t>(labels[j])].push_back(j);
    return members;
}

// The member that becomes cluster c's medoid after its costs are known:
// the first lowest cost, taken when it is strictly below the current
// medoid's (the first member's when the medoid is not a member).
std::int64_t chosen_medoid(const std::vector<std::size_t>& members, const std::vector<double>& cost,
                           std::int64_t current) {
    std::size_t lowest = 0, at_current = 0;
    for (std::size_t a = 1; a < cost.size(); ++a)
        if (cost[a] < cost[lowest]) lowest = a;
    for (std::size_t a = 0; a < members.size(); ++a)
        if (static_cast<std::int64_t>(members[a]) == current) {
            at_current = a;
            break;
        }
    return cost[lowest] < cost[at_current] ? static_cast<std::int64_t>(members[lowest]) : current;
}

// Column j's smallest and second smallest medoid distance (numpy's sort of
// the medoid rows, its first two rows).
void nearest_two(const double* D, std::size_t m, const std::vector<std::int64_t>& medoids, std::vector<double>& d1,
                 std::vector<double>& d2) {
    d1.assign(m, std::numeric_limits<double>::infinity());
    d2.assign(m, std::numeric_limits<double>::infinity());
    for (std::int64_t medoid : medoids) {
        const double* row = D + static_cast<std::size_t>(medoid) * m;
        for (std::size_t j = 0; j < m; ++j) {
            if (row[j] < d1[j]) {
                d2[j] = d1[j];
                d1[j] = row[j];
            } else if (row[j] < d2[j]) {
                d2[j] = row[j];
            }
        }
    }
}

// The rows that are no medoid, ascending.
std::vector<std::size_t> non_medoids(std::size_t m, const std::vector<std::int64_t>& medoids) {
    std::vector<char> is_medoid(m, 0);
    for (std::int64_t medoid : medoids) is_medoid[static_cast<std::size_t>(medoid)] = 1;
    std::vector<std::size_t> out;
    out.reserve(m - medoids.size());
    for (std::size_t j = 0; j < m; ++j)
        if (!is_medoid[j]) out.push_back(j);
    return out;
}

// The best swap found: medoid position `position` for row `row`, by `change`.
struct Swap {
    double change = 0.0;
    std::size_t position = 0, row = 0;
};

// Applies the best swap when its change is below zero; false when none is.
bool swap_if_lower(const Swap& best, std::vector<std::int64_t>& medoids) {
    if (!(best.change < 0.0)) return false;
    medoids[best.position] = static_cast<std::int64_t>(best.row);
    return true;
}

// The iterations shared by both forms, on checked arguments: `step` moves
// the medoids in place and says whether it moved one.
template <class Step>
KMedoidsFit iterate(const double* D, std::size_t m, const std::int64_t* first, std::size_t k, KMedoidsMethod method,
                    std::size_t max_iter, Step&& step) {
    KMedoidsFit fit;
    fit.medoids.assign(first, first + k);
    // The swap needs a second medoid: one medoid stays where it started.
    if (method == KMedoidsMethod::Pam && k == 1) max_iter = 0;
    for (std::size_t it = 0; it < max_iter; ++it) {
        ++fit.iterations;
        if (!step(fit.medoids)) break;
        if (it + 1 == max_iter) fit.converged = false;
    }
    fit.labels = nearest_medoids(D, m, fit.medoids);
    return fit;
}

// ---- the plain loops ------------------------------------------------------

bool alternate_step_naive(const double* D, std::size_t m, std::vector<std::int64_t>& medoids) {
    const auto members = members_of(nearest_medoids(D, m, medoids), medoids.size());
    bool moved = false;
    for (std::size_t c = 0; c < medoids.size(); ++c) {
        const auto& mine = members[c];
        if (mine.empty()) continue;
        const std::size_t n = mine.size();
        // cell (b, a) = D[a][b]: candidate b's distances from every member a.
        std::vector<double> block(n * n);
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t a = 0; a < n; ++a) block[b * n + a] = D[mine[a] * m + mine[b]];
        std::vector<double> cost(n);
        for (std::size_t b = 0; b < n; ++b) cost[b] = numpy_row_sum(block.data() + b * n, n);
        const std::int64_t chosen = chosen_medoid(mine, cost, medoids[c]);
        moved |= chosen != medoids[c];
        medoids[c] = chosen;
    }
    return moved;
}

bool pam_step_naive(const double* D, std::size_t m, std::vector<std::int64_t>& medoids) {
    std::vector<double> d1, d2;
    nearest_two(D, m, medoids, d1, d2);
    const auto others = non_medoids(m, medoids);
    auto at = [&](std::size_t row, std::size_t col) { return D[row * m + col]; };
    Swap best;
    for (std::size_t h : others)
        for (std::size_t p = 0; p < medoids.size(); ++p) {
            const auto i = static_cast<std::size_t>(medoids[p]);
            double change = 0.0;
            for (std::size_t j : others) {
                const bool of_i = at(i, j) == d1[j];
                if (of_i && at(h, j) < d2[j])
                    change += at(j, h) - d1[j];
                else if (of_i)
                    change += d2[j] - d1[j];
                else if (at(j, h) < d1[j])
                    change += at(j, h) - d1[j];
            }
            change += at(h, i) < d2[i] ? at(i, h) : d2[i];
            if (change < best.change) best = {change, p, h};
        }
    return swap_if_lower(best, medoids);
}

// ---- the kernel -----------------------------------------------------------

bool symmetric(const double* D, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j)
            if (D[i * m + j] != D[j * m + i]) return false;
    return true;
}

// The transposed matrix when D is not symmetric; columns of D are then rows here.
std::vector<double> transposed(const double* D, std::size_t m) {
    std::vector<double> out(m * m);
    constexpr std::size_t kTile = 64;
    for (std::size_t i0 = 0; i0 < m; i0 += kTile)
        for (std::size_t j0 = 0; j0 < m; j0 += kTile)
            for (std::size_t i = i0; i < std::min(m, i0 + kTile); ++i)
                for (std::size_t j = j0; j < std::min(m, j0 + kTile); ++j) out[j * m + i] = D[i * m + j];
    return out;
}

struct Kernel {
    const double* D;
    const double* columns;  // columns[h * m + j] = D[j][h]
    std::size_t m;
    unsigned threads;

    // Candidates of one cluster in blocks: each block gathers its candidates'
    // distances from every member (reading a member's row across the
    // block's columns) and sums each candidate's run in numpy's order.
    void cluster_costs(const std::vector<std::size_t>& mine, std::vector<double>& cost) const {
        const std::size_t n = mine.size();
        cost.assign(n, 0.0);
        constexpr std::size_t kGather = 32;
        const std::size_t min_block = std::max<std::size_t>(kGather, (std::size_t{1} << 15) / (n + 1));
        parallel_for(n, threads, min_block, [&](std::size_t begin, std::size_t end) {
            std::vector<double> runs(kGather * n);
            for (std::size_t b0 = begin; b0 < end; b0 += kGather) {
                const std::size_t width = std::min(kGather, end - b0);
                for (std::size_t a = 0; a < n; ++a) {
                    const double* row = D + mine[a] * m;
                    for (std::size_t t = 0; t < width; ++t) runs[t * n + a] = row[mine[b0 + t]];
                }
                for (std::size_t t = 0; t < width; ++t) cost[b0 + t] = numpy_row_sum(runs.data() + t * n, n);
            }
        });
    }

    bool alternate_step(std::vector<std::int64_t>& medoids) const {
        const auto members = members_of(nearest_medoids(D, m, medoids), medoids.size());
        bool moved = false;
        std::vector<double> cost;
        for (std::size_t c = 0; c < medoids.size(); ++c) {
            if (members[c].empty()) continue;
            cluster_costs(members[c], cost);
            const std::int64_t chosen = chosen_medoid(members[c], cost, medoids[c]);
            moved |= chosen != medoids[c];
            medoids[c] = chosen;
        }
        return moved;
    }

    // The cost change of every swap of candidate h, summed over the
    // non-medoids j in ascending order with one running sum per medoid: the
    // same additions in the same order as the pair-by-pair loop (adding +0.0
    // where it adds nothing leaves a sum that starts at +0.0 unchanged).
    bool pam_step(std::vector<std::int64_t>& medoids) const {
        const std::size_t k = medoids.size();
        std::vector<double> d1, d2;
        nearest_two(D, m, medoids, d1, d2);
        const auto others = non_medoids(m, medoids);
        const std::size_t n = others.size();
        std::vector<double> near1(n), near2(n);
        std::vector<char> of(n * k);  // of[j * k + p]: medoid p is at column j's smallest distance
        for (std::size_t j = 0; j < n; ++j) {
            near1[j] = d1[others[j]];
            near2[j] = d2[others[j]];
            for (std::size_t p = 0; p < k; ++p)
                of[j * k + p] = D[static_cast<std::size_t>(medoids[p]) * m + others[j]] == near1[j];
        }
        std::vector<Swap> per_candidate(n);
        const std::size_t min_block = std::max<std::size_t>(1, (std::size_t{1} << 16) / (n * k + 1));
        parallel_for(n, threads, min_block, [&](std::size_t begin, std::size_t end) {
            std::vector<double> change(k);
            for (std::size_t c = begin; c < end; ++c) {
                const std::size_t h = others[c];
                const double* from_h = D + h * m;        // D[h][j]
                const double* to_h = columns + h * m;    // D[j][h]
                std::fill(change.begin(), change.end(), 0.0);
                for (std::size_t j = 0; j < n; ++j) {
                    const double to = to_h[others[j]], from = from_h[others[j]];
                    const double if_of = from < near2[j] ? to - near1[j] : near2[j] - near1[j];
                    const double if_not = to < near1[j] ? to - near1[j] : 0.0;
                    const char* mark = of.data() + j * k;
                    for (std::size_t p = 0; p < k; ++p) change[p] += mark[p] ? if_of : if_not;
                }
                Swap best{std::numeric_limits<double>::infinity(), 0, h};
                for (std::size_t p = 0; p < k; ++p) {
                    const auto i = static_cast<std::size_t>(medoids[p]);
                    change[p] += from_h[i] < d2[i] ? to_h[i] : d2[i];
                    if (change[p] < best.change) best = {change[p], p, h};
                }
                per_candidate[c] = best;
            }
        });
        Swap best;
        for (const Swap& s : per_candidate)
            if (s.change < best.change) best = s;
        return swap_if_lower(best, medoids);
    }
};

}  // namespace

KMedoidsFit kmedoids(const double* D, std::size_t m, const std::int64_t* first, std::size_t k, KMedoidsMethod method,
                     std::size_t max_iter, unsigned threads) {
    check_arguments(D, m, first, k);
    std::vector<double> copy;
    const double* columns = D;
    if (method == KMedoidsMethod::Pam && !symmetric(D, m)) {
        copy = transposed(D, m);
        columns = copy.data();
    }
    const Kernel kernel{D, columns, m, threads};
    return iterate(D, m, first, k, method, max_iter, [&](std::vector<std::int64_t>& medoids) {
        return method == KMedoidsMethod::Pam ? kernel.pam_step(medoids) : kernel.alternate_step(medoids);
    });
}

KMedoidsFit kmedoids_naive(const double* D, std::size_t m, const std::int64_t* first, std::size_t k,
                           KMedoidsMethod method, std::size_t max_iter) {
    check_arguments(D, m, first, k);
    return iterate(D, m, first, k, method, max_iter, [&](std::vector<std::int64_t>& medoids) {
        return method == KMedoidsMethod::Pam ? pam_step_naive(D, m, medoids) : alternate_step_naive(D, m, medoids);
    });
}

}  // namespace qv::native
