// Energy distance from streamed pairwise means (see energy.hpp).
#include "native/energy.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "native/parallel.hpp"

namespace qv::native {

namespace {

constexpr std::size_t kChunk = 64;

inline double distance(const double* a, const double* b, std::size_t dims) {
    double s = 0;
    for (std::size_t k = 0; k < dims; ++k) {
        const double d = a[k] - b[k];
        s += d * d;
    }
    return std::sqrt(s);
}

// Sum over rows i in [begin, end) of a and every row j of b (j > i only
// when `upper`, a and b then being one sample).
double block_sum(const double* a, std::size_t begin, std::size_t end, const double* b, std::size_t n_b,
                 std::size_t dims, bool upper) {
    double total = 0;
    for (std::size_t i = begin; i < end; ++i) {
        double row = 0;
        for (std::size_t j = upper ? i + 1 : 0; j < n_b; ++j) row += distance(a + i * dims, b + j * dims, dims);
        total += row;
    }
    return total;
}

// The sum of all pairwise distances between the rows of a and b (each
// unordered pair of one sample once when `within`). Chunk c of rows and
// chunk C-1-c share one work item under `within`, so items weigh alike.
double pair_sum(const double* a, std::size_t n_a, const double* b, std::size_t n_b, std::size_t dims, bool within,
                unsigned threads) {
    const std::size_t chunks = (n_a + kChunk - 1) / kChunk;
    std::vector<double> partial(chunks, 0.0);
    auto chunk_sum = [&](std::size_t c) {
        const std::size_t begin = c * kChunk, end = std::min(n_a, begin + kChunk);
        partial[c] = block_sum(a, begin, end, b, n_b, dims, within);
    };
    const std::size_t items = within ? (chunks + 1) / 2 : chunks;
    parallel_for(items, threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            chunk_sum(item);
            if (within && chunks - 1 - item != item) chunk_sum(chunks - 1 - item);
        }
    });
    double total = 0;
    for (double p : partial) total += p;
    return total;
}

}  // namespace

double energy_distance(const double* x, std::size_t n_x, const double* y, std::size_t n_y, std::size_t dims,
                       unsigned threads) {
    if (n_x == 0 || n_y == 0) return std::numeric_limits<double>::quiet_NaN();
    const double fx = static_cast<double>(n_x), fy = static_cast<double>(n_y);
    const double xy = pair_sum(x, n_x, y, n_y, dims, false, threads) / (fx * fy);
    const double xx = 2.0 * pair_sum(x, n_x, x, n_x, dims, true, threads) / (fx * fx);
    const double yy = 2.0 * pair_sum(y, n_y, y, n_y, dims, true, threads) / (fy * fy);
    return 2.0 * xy - xx - yy;
}

double energy_distance_naive(const double* x, std::size_t n_x, const double* y, std::size_t n_y, std::size_t dims) {
    auto matrix_mean = [&](const double* a, std::size_t n_a, const double* b, std::size_t n_b) {
        std::vector<double> m(n_a * n_b);
        for (std::size_t i = 0; i < n_a; ++i)
            for (std::size_t j = 0; j < n_b; ++j) m[i * n_b + j] = distance(a + i * dims, b + j * dims, dims);
        double s = 0;
        for (double v : m) s += v;
        return s / static_cast<double>(m.size());
    };
    return 2.0 * matrix_mean(x, n_x, y, n_y) - matrix_mean(x, n_x, x, n_x) - matrix_mean(y, n_y, y, n_y);
}

}  // namespace qv::native
