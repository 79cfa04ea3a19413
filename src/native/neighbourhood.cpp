// Kernel density, blade spectrum and forest-leaf kernels.
#include "native/neighbourhood.hpp"

#include "native/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qv::native::neighbourhood {

namespace {

// Computes row-against-row kernels and forest-leaf statistics over flat row-major arrays supplied
// by the caller. The threaded kernels size their blocks by estimated work and let each row write
// its own stretch of output, so they need no locks. For the forest embedding, leaf_incidence comes
// first: it numbers the leaves and counts their training rows, and leaf_degrees and leaf_embedding
// both read that structure. Leaf counts there stand in for the full row-by-row proximity matrix.
// This constant keeps logarithms finite and keeps the divisors of the spectrum shares and of the
// degrees above zero.
constexpr double kEps = 1e-10;

// Rows per block so that one block holds about `work` elementary steps.
std::size_t rows_per_block(std::size_t work_per_row, std::size_t work = std::size_t{1} << 21) {
    // The inner max avoids division by zero when a row has no work, and the outer one keeps at
    // least one row per block. At 1000 steps per row the default gives 2097152 / 1000 = 2097 rows.
    return std::max<std::size_t>(1, work / std::max<std::size_t>(1, work_per_row));
}

double det3(const double g[3][3]) {
    // Cofactor expansion along the first row. Rounding can push the result slightly below zero for
    // dependent vectors, so the caller clamps it before taking a root.
    return g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) - g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
           g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
}

}  // namespace

double median_distance(const float* ref, std::size_t m, std::size_t d, unsigned threads) {
    // Fewer than two rows form no pair, and returning here also keeps m - 1 from wrapping around
    // at m = 0.
    if (m < 2) return 1.0;
    std::vector<double> dist(m * (m - 1) / 2);
    // Row i's pairs (i, j > i) start at i * (2m - i - 1) / 2.
    parallel_for(m - 1, threads, rows_per_block(m * d), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // With m = 4, rows 0, 1 and 2 start at slots 0, 3 and 5 of 6, so blocks fill disjoint
            // parts of dist.
            std::size_t at = i * (2 * m - i - 1) / 2;
            for (std::size_t j = i + 1; j < m; ++j) {
                float s = 0.0f;
                for (std::size_t k = 0; k < d; ++k) {
                    const float diff = ref[i * d + k] - ref[j * d + k];
                    s += diff * diff;
                }
                dist[at++] = double(std::sqrt(s));
            }
        }
    });
    // Selection replaces a full sort. For 6 distances half is 3, so upper is the fourth smallest;
    // nth_element leaves nothing larger before it, and the maximum of that front part is the third
    // smallest. An odd count has a single middle value and needs no second search.
    const std::size_t half = dist.size() / 2;
    std::nth_element(dist.begin(), dist.begin() + std::ptrdiff_t(half), dist.end());
    const double upper = dist[half];
    if (dist.size() % 2) return upper;
    const double lower = *std::max_element(dist.begin(), dist.begin() + std::ptrdiff_t(half));
    return (lower + upper) / 2.0;
}

void kernel_density(const float* X, std::size_t n, std::size_t d, const float* ref, std::size_t m, double sigma,
                    bool log_density, float* out, unsigned threads) {
    const double scale = 1.0 / (2.0 * sigma * sigma);
    parallel_for(n, threads, rows_per_block(m * d), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* x = X + i * d;
            double total = 0.0;
            for (std::size_t r = 0; r < m; ++r) {
                double d2 = 0.0;
                for (std::size_t k = 0; k < d; ++k) {
                    const double diff = double(x[k]) - double(ref[r * d + k]);
                    d2 += diff * diff;
                }
                total += std::exp(-d2 * scale);
            }
            // Without reference rows the mean is undefined and comes out as NaN, in the log form
            // too. When all the exponentials underflow to 0, the log form yields log(1e-10), about
            // -23.03, instead of minus infinity.
            const double rho = m ? total / double(m) : std::nan("");
            out[i] = float(log_density ? std::log(rho + kEps) : rho);
        }
    });
}

void blade_spectrum(const double* train, std::size_t n_train, std::size_t d, const std::int64_t* neighbours,
                    std::size_t n, std::size_t k, const std::int64_t* triples, std::size_t n_sample, double scale,
                    float* out, unsigned threads) {
    // Both index arrays are checked in full before any thread starts, because the loops below cast
    // the entries to unsigned and use them as offsets without another test.
    for (std::size_t e = 0; e < n * k; ++e)
        if (neighbours[e] < 0 || std::size_t(neighbours[e]) >= n_train)
            throw std::out_of_range("neighbour index beyond the training rows");
    for (std::size_t e = 0; e < n_sample * 3; ++e)
        if (triples[e] < 0 || std::size_t(triples[e]) >= k)
            throw std::out_of_range("triple position beyond the neighbours");
    parallel_for(n, threads, rows_per_block(k * k * d + n_sample * 9), [&](std::size_t begin, std::size_t end) {
        // One scratch matrix per block, refilled for each row, so threads share nothing that is
        // written.
        std::vector<double> gram(k * k);
        for (std::size_t r = begin; r < end; ++r) {
            const std::int64_t* nb = neighbours + r * k;
            // Only pairs with b >= a are multiplied out and then mirrored, so gram is exactly
            // symmetric and the triple lookup may use positions in any order.
            for (std::size_t a = 0; a < k; ++a)
                for (std::size_t b = a; b < k; ++b) {
                    const double* va = train + std::size_t(nb[a]) * d;
                    const double* vb = train + std::size_t(nb[b]) * d;
                    double s = 0.0;
                    for (std::size_t c = 0; c < d; ++c) s += va[c] * vb[c];
                    gram[a * k + b] = gram[b * k + a] = s;
                }
            double e1 = 0.0, e2 = 0.0, e3 = 0.0;
            // The diagonal holds squared lengths, so e1 is the sum of the neighbours' norms.
            for (std::size_t a = 0; a < k; ++a) e1 += std::sqrt(gram[a * k + a]);
            for (std::size_t a = 0; a < k; ++a)
                for (std::size_t b = a + 1; b < k; ++b) {
                    // Squared area of the parallelogram spanned by two neighbours: squared lengths
                    // 4 and 9 with inner product 0 give 36, hence area 6. For nearly parallel
                    // vectors rounding can make it negative, which the clamp turns into 0 rather
                    // than a NaN root.
                    const double area2 = gram[a * k + a] * gram[b * k + b] - gram[a * k + b] * gram[a * k + b];
                    e2 += std::sqrt(std::max(area2, 0.0));
                }
            for (std::size_t t = 0; t < n_sample; ++t) {
                const std::int64_t* p = triples + 3 * t;
                double g[3][3];
                // Picks the 3 x 3 Gram matrix of the triple out of gram; the root of its
                // determinant is the volume the three vectors span. The entries of p are positions
                // within this row's neighbour list, not training rows.
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v < 3; ++v) g[u][v] = gram[std::size_t(p[u]) * k + std::size_t(p[v])];
                e3 += std::sqrt(std::max(det3(g), 0.0));
            }
            // With no sampled triples e3 is set to 0 whatever scale holds, so a non-finite scale
            // cannot leak into the shares.
            e3 *= n_sample ? scale : 0.0;
            const double total = e1 + e2 + e3 + kEps;
            const double lam[3] = {e1 / total, e2 / total, e3 / total};
            // least-squares slope of log shares over the grades 1, 2, 3
            const double alpha = (std::log(std::max(lam[2], kEps)) - std::log(std::max(lam[0], kEps))) / 2.0;
            // The strict comparison resolves ties to the lower grade, so a row whose shares are
            // all zero reports grade 1.
            std::size_t best = 0;
            for (std::size_t g3 = 1; g3 < 3; ++g3)
                if (lam[g3] > lam[best]) best = g3;
            float* o = out + r * 8;
            const double row[8] = {e1, e2, e3, lam[0], lam[1], lam[2], alpha, double(best + 1)};
            for (int c = 0; c < 8; ++c) o[c] = float(row[c]);
        }
    });
}

void leaf_proximity(const std::int64_t* a, std::size_t na, const std::int64_t* b, std::size_t nb, std::size_t T,
                    float* K, unsigned threads) {
    parallel_for(na, threads, rows_per_block(nb * T), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t* ra = a + i * T;
            for (std::size_t j = 0; j < nb; ++j) {
                const std::int64_t* rb = b + j * T;
                std::size_t same = 0;
                // Counting in integers keeps the tally exact; only the final share is rounded.
                for (std::size_t t = 0; t < T; ++t) same += ra[t] == rb[t];
                K[i * nb + j] = T ? float(double(same) / double(T)) : std::numeric_limits<float>::quiet_NaN();
            }
        }
    });
}

LeafIncidence leaf_incidence(const std::int64_t* leaves, std::size_t n, std::size_t T) {
    LeafIncidence z;
    z.n = n;
    z.T = T;
    z.first_leaf.assign(T, 0);
    z.offset.assign(T + 1, 0);
    std::vector<std::int64_t> last(T, -1);
    // Each tree receives a contiguous run of columns as wide as its range of leaf indices, gaps
    // included. If tree 0 spans leaves 3 to 5 and tree 1 spans 7 to 8, first_leaf is {3, 7} and
    // offset is {0, 3, 5}, so leaf 8 of tree 1 lands in column 3 + 8 - 7 = 4.
    for (std::size_t t = 0; t < T; ++t) {
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, leaves[i * T + t]);
            hi = std::max(hi, leaves[i * T + t]);
        }
        if (n && lo < 0) throw std::invalid_argument("negative leaf index");
        // With no rows lo and hi still hold their starting values, so the width is forced to 0
        // instead of being computed from them.
        z.first_leaf[t] = n ? lo : 0;
        z.offset[t + 1] = z.offset[t] + (n ? hi - lo + 1 : 0);
    }
    z.columns = std::size_t(z.offset[T]);
    z.count.assign(z.columns, 0.0);
    z.column.resize(n * T);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < T; ++t) {
            const std::int64_t col = z.offset[t] + leaves[i * T + t] - z.first_leaf[t];
            z.column[i * T + t] = col;
            z.count[std::size_t(col)] += 1.0;
        }
    return z;
}

std::int64_t LeafIncidence::leaf_column(std::size_t t, std::int64_t leaf) const {
    const std::int64_t local = leaf - first_leaf[t];
    // Rejects leaves outside the tree's range, which would otherwise fall into a neighbouring
    // tree's columns.
    if (local < 0 || offset[t] + local >= offset[t + 1]) return -1;
    const std::int64_t col = offset[t] + local;
    // A column inside the range may still be a gap that no training row reached; its zero count
    // tells it apart.
    return count[std::size_t(col)] > 0 ? col : -1;
}

std::vector<double> leaf_degrees(const LeafIncidence& z) {
    std::vector<double> deg(z.n);
    for (std::size_t i = 0; i < z.n; ++i) {
        double s = 0.0;
        // Each tree adds the size of the row's own leaf, the row itself included. Leaves of 3 and
        // 5 rows over 2 trees give a degree of 4 plus the constant, at a cost of T reads per row
        // instead of a pass over all other rows.
        for (std::size_t t = 0; t < z.T; ++t) s += z.count[std::size_t(z.column[i * z.T + t])];
        deg[i] = s / double(z.T) + kEps;
    }
    return deg;
}

void leaf_embedding(const LeafIncidence& z, const std::vector<double>& inv_sqrt_degree, const float* vecs,
                    const float* vals, std::size_t k, const std::int64_t* new_leaves, std::size_t m, float* out,
                    unsigned threads) {
    // W = Z^T (D^-1/2 V): one k-vector per leaf column; the leaf counts
    // give the new rows' degrees.
    std::vector<double> W(z.columns * k, 0.0);
    // Runs on one thread because rows in the same leaf add to the same part of W. inv_sqrt_degree
    // needs one entry per training row.
    for (std::size_t i = 0; i < z.n; ++i)
        for (std::size_t t = 0; t < z.T; ++t) {
            double* w = W.data() + std::size_t(z.column[i * z.T + t]) * k;
            for (std::size_t c = 0; c < k; ++c) w[c] += inv_sqrt_degree[i] * double(vecs[i * k + c]);
        }
    parallel_for(m, threads, rows_per_block(z.T * (k + 1)), [&](std::size_t begin, std::size_t end) {
        std::vector<double> acc(k);
        for (std::size_t i = begin; i < end; ++i) {
            std::fill(acc.begin(), acc.end(), 0.0);
            double degree = 0.0;
            for (std::size_t t = 0; t < z.T; ++t) {
                const std::int64_t col = z.leaf_column(t, new_leaves[i * z.T + t]);
                // A leaf unknown to training adds to neither the sum nor the degree, yet T stays
                // the divisor of both. A row with only unknown leaves keeps degree 1e-10 and a
                // zero sum, so its embedding is 0 for nonzero vals.
                if (col < 0) continue;
                degree += z.count[std::size_t(col)];
                const double* w = W.data() + std::size_t(col) * k;
                for (std::size_t c = 0; c < k; ++c) acc[c] += w[c];
            }
            const double T = double(z.T);
            degree = degree / T + kEps;
            for (std::size_t c = 0; c < k; ++c) out[i * k + c] = float(acc[c] / T / degree / double(vals[c]));
        }
    });
}

void leaf_stretch_gram(const float* X, std::size_t n, std::size_t d, const std::int64_t* leaves, std::size_t T,
                       double* G) {
    std::vector<double> sums, squares;
    std::vector<std::size_t> rows;
    for (std::size_t t = 0; t < T; ++t) {
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, leaves[i * T + t]);
            hi = std::max(hi, leaves[i * T + t]);
        }
        // Must precede the span: with no rows, lo and hi are still at their starting values and
        // describe no range.
        if (!n) continue;
        const std::size_t span = std::size_t(hi - lo + 1);
        // The buffers are reused from tree to tree, and assign both resizes and zeroes them, so
        // nothing carries over.
        sums.assign(span * d, 0.0);
        squares.assign(span, 0.0);
        rows.assign(span, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t leaf = std::size_t(leaves[i * T + t] - lo);
            ++rows[leaf];
            for (std::size_t c = 0; c < d; ++c) sums[leaf * d + c] += X[i * d + c];
        }
        // population variance of the leaf's m x d entries, two passes
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t leaf = std::size_t(leaves[i * T + t] - lo);
            double total = 0.0;
            for (std::size_t c = 0; c < d; ++c) total += sums[leaf * d + c];
            // One scalar mean over all entries of the leaf, not one per column, so differences
            // between columns count towards the variance.
            const double mean = total / double(rows[leaf] * d);
            for (std::size_t c = 0; c < d; ++c) {
                const double dev = double(X[i * d + c]) - mean;
                squares[leaf] += dev * dev;
            }
        }
        for (std::size_t leaf = 0; leaf < span; ++leaf) {
            const std::size_t m = rows[leaf];
            // Gaps in the leaf numbering have no rows and would divide by zero below.
            if (!m) continue;
            // Two rows (1, 3) and (1, 3) have mean 2, squares 4 and variance 4 / 4 = 1, so the
            // weight is 2. With column means (1, 3) the leaf adds 2, 6, 6 and 18 to G.
            const double weight = double(m) * (squares[leaf] / double(m * d));
            const double* s = sums.data() + leaf * d;
            for (std::size_t a = 0; a < d; ++a)
                for (std::size_t b = 0; b < d; ++b) G[a * d + b] += weight * (s[a] / double(m)) * (s[b] / double(m));
        }
    }
}

}  // namespace qv::native::neighbourhood
