// The histogram gradient-boosting prediction declared in histgb_predict.hpp.
#include "native/histgb_predict.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "native/parallel.hpp"

namespace qv::native {

namespace {

template <class T>
T field(const unsigned char* record, std::size_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof(T));
    return v;
}

// The leaf value a row reaches in one tree.
double leaf_value(const unsigned char* nodes, const HistNodeLayout& l, const double* row) {
    const unsigned char* node = nodes;
    while (!field<std::uint8_t>(node, l.leaf)) {
        const double v = row[field<std::int64_t>(node, l.feature)];
        const bool left = std::isnan(v) ? field<std::uint8_t>(node, l.missing_left) != 0
                                        : v <= field<double>(node, l.threshold);
        node = nodes + static_cast<std::size_t>(field<std::uint32_t>(node, left ? l.left : l.right)) * l.size;
    }
    return field<double>(node, l.value);
}

constexpr std::size_t kRowsPerBlock = 1024;

}  // namespace

void histgb_predict(const std::vector<const unsigned char*>& trees, const HistNodeLayout& layout, double baseline,
                    const double* x, std::size_t rows, std::size_t cols, double* out, unsigned threads) {
    parallel_for(rows, threads, kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) out[r] = baseline;
        // tree by tree over the block, so each tree's table stays in cache
        for (const unsigned char* nodes : trees)
            for (std::size_t r = begin; r < end; ++r) out[r] += leaf_value(nodes, layout, x + r * cols);
    });
}

}  // namespace qv::native
