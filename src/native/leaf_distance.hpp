// Hamming distances between the leaf-index vectors of a tree ensemble: the
// share of trees in which two rows fall into different leaves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

// out[i * m + j] = (number of trees t with a[i * trees + t] != b[j * trees + t]) / trees,
// for the n rows of `a` and the m rows of `b`, both row-major with `trees`
// leaf indices per row (trees > 0). Rows of `a` are dealt out to up to
// `threads` threads (0: one per processor the process may run on) through
// parallel_for; each output row is written by one thread, so the result
// does not depend on the thread count. Needs no Python.
void leaf_hamming(const std::int64_t* a, std::size_t n, const std::int64_t* b, std::size_t m, std::size_t trees,
                  double* out, unsigned threads = 0);

}  // namespace qv::native
