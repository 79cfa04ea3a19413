// Hamming distances between leaf-index vectors (leaf_distance.hpp).
#include "native/leaf_distance.hpp"

#include <algorithm>

#include "native/parallel.hpp"

namespace qv::native {

void leaf_hamming(const std::int64_t* a, std::size_t n, const std::int64_t* b, std::size_t m, std::size_t trees,
                  double* out, unsigned threads) {
    // About 2^16 comparisons per block outweigh starting a thread.
    const std::size_t per_row = m * trees + 1;
    // The 1 added to per_row avoids a division by zero when m is 0. With m = 100 and trees = 100 a
    // block holds at least 65536 / 10001 = 6 rows.
    const std::size_t min_block = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_row);
    parallel_for(n, threads, min_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t* row = a + i * trees;
            double* dest = out + i * m;
            for (std::size_t j = 0; j < m; ++j) {
                const std::int64_t* ref = b + j * trees;
                std::size_t differ = 0;
                // A comparison adds 0 or 1, so no branch is needed.
                for (std::size_t t = 0; t < trees; ++t) differ += row[t] != ref[t];
                // `trees` must be above 0, as 0 / 0 would store a NaN. With 3 of 4 trees differing
                // the result is 0.75.
                dest[j] = static_cast<double>(differ) / static_cast<double>(trees);
            }
        }
    });
}

}  // namespace qv::native
