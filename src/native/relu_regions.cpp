// The linear regions of a ReLU network; see relu_regions.hpp.
#include "native/relu_regions.hpp"

#include "native/parallel.hpp"
#include "native/segment_scores.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace qv::native {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using FloatMap = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using RowMap = Eigen::Map<const RowMatrix>;

// Used both as the grain passed to parallel_for and as the step of the loop inside it, so the
// dense temporaries of block_patterns never exceed 256 rows.
constexpr std::size_t kPatternRowsPerBlock = 256;

// The layers' weights and biases in double precision, made once per call.
struct DoubleLayers {
    std::vector<RowMatrix> weights;
    std::vector<Eigen::RowVectorXd> biases;

    // Reads widths[l] and widths[l + 1] for every weight matrix, so widths must hold one entry
    // more than weights. The casts copy the values, and later products need no conversion.
    explicit DoubleLayers(const ReluNetwork& net) {
        for (std::size_t l = 0; l < net.weights.size(); ++l) {
            const auto rows = static_cast<Eigen::Index>(net.widths[l]);
            const auto cols = static_cast<Eigen::Index>(net.widths[l + 1]);
            weights.push_back(FloatMap(net.weights[l], rows, cols).cast<double>());
            biases.push_back(Eigen::Map<const Eigen::RowVectorXf>(net.biases[l], cols).cast<double>());
        }
    }
};

// Unit 0 is the top bit of byte 0; unit 10 goes to byte 1 with mask 0x80 >> 2 = 0x20. It only
// turns bits on, so the bytes must be cleared beforehand.
void set_bit(std::uint8_t* packed, std::size_t unit) {
    packed[unit / 8] = static_cast<std::uint8_t>(packed[unit / 8] | (0x80u >> (unit % 8)));
}

// Mirrors set_bit: unit 10 is read from byte 1 shifted right by 5.
bool bit(const std::uint8_t* packed, std::size_t unit) { return (packed[unit / 8] >> (7 - unit % 8)) & 1u; }

// Patterns of rows [begin, end): each hidden layer of the block at once.
void block_patterns(const ReluNetwork& net, const DoubleLayers& layers, const double* x, std::size_t begin,
                    std::size_t end, std::uint8_t* packed, std::uint8_t* unpacked) {
    const std::size_t rows = end - begin, p = net.widths[0], units = net.units(), bytes = net.packed_bytes();
    // A copy rather than a view, because h is overwritten with each layer's output.
    RowMatrix h = RowMap(x + begin * p, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(p));
    // Clearing also fixes the unused bits of the last byte at 0, which distinct_patterns needs
    // because it compares whole bytes.
    std::fill(packed + begin * bytes, packed + end * bytes, std::uint8_t{0});
    std::size_t offset = 0;
    for (std::size_t l = 0; l < net.hidden_layers(); ++l) {
        RowMatrix z = h * layers.weights[l];
        z.rowwise() += layers.biases[l];
        const auto width = static_cast<std::size_t>(z.cols());
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint8_t* row_packed = packed + (begin + r) * bytes;
            for (std::size_t j = 0; j < width; ++j) {
                // Taken from z before the ReLU: afterwards a negative unit would be 0 and pass the
                // test too.
                const bool on = z(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) >= 0;
                if (on) set_bit(row_packed, offset + j);
                if (unpacked) unpacked[(begin + r) * units + offset + j] = on ? 1 : 0;
            }
        }
        h = z.cwiseMax(0.0);
        offset += width;
    }
}

// One pattern's local model by the backward recurrence.
void local_model(const ReluNetwork& net, const DoubleLayers& layers, const std::uint8_t* pattern, double* coef,
                 double* intercept) {
    const std::size_t L = net.hidden_layers();
    // With widths {3, 4, 5, 1}, L is 2 and start becomes {0, 4, 9}.
    std::vector<std::size_t> start(L + 1, 0);  // each hidden layer's first unit in the pattern
    for (std::size_t l = 1; l <= L; ++l) start[l] = start[l - 1] + net.widths[l];
    // v: the product of the masked layers above, for the units of hidden layer l (1-based).
    Eigen::VectorXd v = layers.weights[L].col(0);
    double b = layers.biases[L](0);
    // l is unsigned, so the loop stops at 1 and indexes with l - 1 instead of counting down past
    // 0.
    for (std::size_t l = L; l >= 1; --l) {
        // An inactive unit outputs 0, so its entry is cleared before v meets either the bias or
        // the weights of its layer.
        for (Eigen::Index j = 0; j < v.size(); ++j)
            if (!bit(pattern, start[l - 1] + static_cast<std::size_t>(j))) v(j) = 0.0;
        // Must precede the next line, while v still has one entry per unit of this layer.
        b += layers.biases[l - 1].dot(v);
        // Eigen evaluates the product into a temporary, so v can be on both sides; it now has
        // widths[l - 1] entries, and p after the last pass.
        v = layers.weights[l - 1] * v;
    }
    Eigen::Map<Eigen::VectorXd>(coef, v.size()) = v;
    *intercept = b;
}

struct PatternKeyHash {
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

}  // namespace

std::size_t ReluNetwork::units() const {
    std::size_t total = 0;
    // Skips the input and the output width: {3, 4, 5, 1} gives 9.
    for (std::size_t l = 1; l + 1 < widths.size(); ++l) total += widths[l];
    return total;
}

void relu_patterns(const ReluNetwork& net, const double* x, std::size_t n, std::uint8_t* packed,
                   std::uint8_t* unpacked, unsigned threads) {
    // Built before the threads start, which then only read it.
    const DoubleLayers layers(net);
    parallel_for(n, threads, kPatternRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; b += kPatternRowsPerBlock)
            block_patterns(net, layers, x, b, std::min(end, b + kPatternRowsPerBlock), packed, unpacked);
    });
}

DistinctPatterns distinct_patterns(const std::uint8_t* packed, std::size_t n, std::size_t bytes) {
    DistinctPatterns out;
    out.group.resize(n);
    // The keys are views into packed, so no pattern is copied; the map is dropped on return and no
    // view outlives the call.
    std::unordered_map<std::string_view, std::int64_t, PatternKeyHash> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view key(reinterpret_cast<const char*>(packed + i * bytes), bytes);
        // The next free number is offered, and emplace ignores it when the pattern is already
        // known. Patterns A, B, A give group {0, 1, 0}, first_row {0, 1} and count {2, 1}.
        auto [it, added] = seen.emplace(key, static_cast<std::int64_t>(out.first_row.size()));
        if (added) {
            out.first_row.push_back(static_cast<std::int64_t>(i));
            // Starts at 0 because the increment below also counts this first row.
            out.count.push_back(0);
        }
        out.group[i] = it->second;
        ++out.count[static_cast<std::size_t>(it->second)];
    }
    return out;
}

void relu_local_models(const ReluNetwork& net, const std::uint8_t* packed, std::size_t count, double* coef,
                       double* intercept, unsigned threads) {
    const DoubleLayers layers(net);
    const std::size_t p = net.widths[0], bytes = net.packed_bytes();
    parallel_for(count, threads, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) local_model(net, layers, packed + k * bytes, coef + k * p, intercept + k);
    });
}

bool region_scores(RegionMetric metric, const double* x, std::size_t n, std::size_t p, const double* coef,
                   const double* intercept, std::size_t regions, bool logistic, const double* y, const double* w,
                   const std::int64_t* rows_of_region, const std::int64_t* region_start, double* local,
                   double* global, unsigned threads) {
    const SegmentMetric scored = metric == RegionMetric::mse ? SegmentMetric::mse : SegmentMetric::auc;
    // Checked over all rows before anything is written, so the results of the segment_scores calls
    // below need no test. A NaN label fails both comparisons and is refused as well.
    if (metric == RegionMetric::auc)
        for (std::size_t i = 0; i < n; ++i)
            if (y[i] != 0 && y[i] != 1) return false;
    std::vector<std::int64_t> all_rows(n);
    std::iota(all_rows.begin(), all_rows.end(), std::int64_t{0});
    // A block's prediction buffer stays near 32 MiB whatever n is.
    const std::size_t per_block = std::clamp<std::size_t>((std::size_t{1} << 22) / std::max<std::size_t>(n, 1), 1, 64);
    // Rounded up, so 100 regions at 41 per block make 3 blocks, the last of 18.
    const std::size_t blocks = (regions + per_block - 1) / per_block;
    const RowMap X(x, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    const RowMap C(coef, static_cast<Eigen::Index>(regions), static_cast<Eigen::Index>(p));
    // Each block writes only its own regions' entries of local and global, so the threads need no
    // locking.
    parallel_for(blocks, threads, 1, [&](std::size_t first, std::size_t last) {
        RowMatrix prediction;
        for (std::size_t block = first; block < last; ++block) {
            const std::size_t r0 = block * per_block, r1 = std::min(regions, r0 + per_block), width = r1 - r0;
            const auto cols = static_cast<Eigen::Index>(width);
            // One column per region of the block, row-major as segment_scores indexes it.
            prediction = X * C.middleRows(static_cast<Eigen::Index>(r0), cols).transpose();
            prediction.rowwise() += Eigen::Map<const Eigen::RowVectorXd>(intercept + r0, cols);
            if (logistic) prediction = ((-prediction.array()).exp() + 1.0).inverse().matrix();
            segment_scores(scored, y, prediction.data(), w, width, all_rows.data(), n, global + r0);
            std::vector<double> one(width);
            for (std::size_t k = r0; k < r1; ++k) {
                const std::int64_t* rows = rows_of_region + region_start[k];
                const auto count = static_cast<std::size_t>(region_start[k + 1] - region_start[k]);
                // Scores every column of the block on this region's rows, though only the region's
                // own column, k - r0, is kept. A region without rows has total weight 0 and gets
                // NaN.
                segment_scores(scored, y, prediction.data(), w, width, rows, count, one.data());
                local[k] = one[k - r0];
            }
        }
    });
    return true;
}

}  // namespace qv::native
